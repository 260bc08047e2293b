/*
 * Keeps Lua functions that are due at a given frame and runs them in order of time. insert turns a
 * delay into an absolute time and stores the function and its arguments in pool memory;
 * callCallbacksUpTo calls what is due and then destroys it. Callbacks may call back into this
 * class, so running_ marks the entry being executed, and cancel, reschedule and clear leave that
 * entry alone.
 */
#include "ScriptEngine/ScriptCallbacks.h"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace Vesk::ScriptEngine
{
// Rounds the delay to whole frames and clamps the result to the range of std::uint64_t. With
// current 100 and a period of 0.5, a delay of 1.2 is 2.4 frames, so 102; a delay of -60 is -120
// frames, so 0.
std::uint64_t timeAfterDelay(std::uint64_t current, double framePeriod, double delay)
{
    double frames = std::round(delay / framePeriod);
    // This also catches a zero frame period, which makes the quotient infinite or NaN.
    if (!std::isfinite(delay) || !std::isfinite(frames))
        throw std::invalid_argument(kInvalidDelayMessage);
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (frames >= 0.0)
    {
        // This is 2^64. Converting a double that large to std::uint64_t is undefined, so the test
        // has to come before the cast.
        if (frames >= 18446744073709551616.0)
            return last;
        auto later = static_cast<std::uint64_t>(frames);
        // Comparing with the room that is left avoids a sum that wraps round.
        return later > last - current ? last : current + later;
    }
    if (-frames >= 18446744073709551616.0)
        return 0;
    auto earlier = static_cast<std::uint64_t>(-frames);
    return earlier > current ? 0 : current - earlier;
}

ScriptCallbacks::ScriptCallbacks() : pool_(kPoolBytes) {}

ScriptCallbacks::~ScriptCallbacks()
{
    // clear skips the running entry, so the mark is dropped first to have every entry freed.
    running_ = nullptr;
    clear();
}

// The closure must already be out of entries_. argumentCount counts the references actually
// constructed, so an array that was only partly filled is undone correctly too.
void ScriptCallbacks::destroy(CallbackClosure* closure) noexcept
{
    for (std::size_t i = closure->argumentCount; i-- > 0;)
        closure->arguments[i].~Reference();
    pool_.free(closure->arguments);
    closure->~CallbackClosure(); // the handler reference, then the function reference
    pool_.free(closure);
}

// entries_ is ordered by time, so finding an id takes a linear scan.
CallbackClosure* ScriptCallbacks::find(std::uint64_t id) noexcept
{
    for (auto& entry : entries_)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

// Returns the new id, or 0 when the pool has no room. A missing state or a delay that is not
// finite throws before any memory is taken.
std::uint64_t ScriptCallbacks::insert(const ProcessingStateStub& stub, double framePeriod, double delay,
                                      ProtectedFunction function, VariadicArgs arguments)
{
    if (stub.state == nullptr)
        throw std::runtime_error(kNoCurrentTimeMessage);
    std::uint64_t time = timeAfterDelay(stub.state->blockStart + stub.state->offset, framePeriod, delay);

    void* memory = pool_.malloc(sizeof(CallbackClosure));
    if (memory == nullptr)
        return 0;
    auto* closure = new (memory) CallbackClosure();
    // Frees what was taken if a reference can't be made (a Lua memory error).
    struct Undo
    {
        ScriptCallbacks* self;
        CallbackClosure* closure;
        ~Undo()
        {
            if (closure != nullptr)
                self->destroy(closure);
        }
    } undo{this, closure};

    std::size_t count = static_cast<std::size_t>(arguments.size());
    if (count > 0)
    {
        closure->arguments = static_cast<Reference*>(pool_.malloc(count * sizeof(Reference)));
        if (closure->arguments == nullptr)
            return 0;
        for (int i = arguments.first(); i <= arguments.last(); ++i)
        {
            new (closure->arguments + closure->argumentCount) Reference();
            // Counted before the stack value is fetched: if fromStack throws, Undo still destroys
            // this reference.
            ++closure->argumentCount;
            closure->arguments[closure->argumentCount - 1] = Reference::fromStack(arguments.state(), i);
        }
    }
    closure->function = std::move(function);
    closure->time = time;
    closure->id = nextId_;
    entries_.insert(*closure); // after every entry with the same time
    // The closure now belongs to entries_, so Undo must not free it.
    undo.closure = nullptr;
    return nextId_++;
}

bool ScriptCallbacks::reschedule(const ProcessingStateStub& stub, double framePeriod, std::uint64_t id, double delay)
{
    // The running entry is destroyed when its callback returns, so a new time would have no
    // effect.
    if (running_ != nullptr && running_->id == id)
        return false;
    CallbackClosure* closure = find(id);
    if (closure == nullptr)
        return false;
    if (stub.state == nullptr)
        throw std::runtime_error(kNoCurrentTimeMessage);
    // Worked out before the entry is unlinked: if the delay is rejected, the entry keeps its old
    // place.
    std::uint64_t time = timeAfterDelay(stub.state->blockStart + stub.state->offset, framePeriod, delay);
    // Time is the sort key, so it may only change while the entry is outside entries_. The id
    // stays the same.
    entries_.erase(entries_.iterator_to(*closure));
    closure->time = time;
    entries_.insert(*closure);
    return true;
}

bool ScriptCallbacks::cancel(std::uint64_t id) noexcept
{
    // Destroying the running closure would free its function and arguments in the middle of the
    // call.
    if (running_ != nullptr && running_->id == id)
        return false;
    CallbackClosure* closure = find(id);
    if (closure == nullptr)
        return false;
    entries_.erase(entries_.iterator_to(*closure));
    destroy(closure);
    return true;
}

void ScriptCallbacks::clear() noexcept
{
    for (auto it = entries_.begin(); it != entries_.end();)
    {
        CallbackClosure* closure = &*it;
        if (closure == running_)
        {
            ++it;
            continue;
        }
        // The links are part of the closure, so the iterator must move on before the memory is
        // freed.
        it = entries_.erase(it);
        destroy(closure);
    }
}

// Runs entries with a time up to and including blockStart + offset. With blockStart 1000 and
// offset 63, an entry at 1010 runs with state.offset 10, and an overdue one at 990 with 0. The
// first error ends the pass and is returned; that entry and the later ones stay queued.
std::optional<LuaError> ScriptCallbacks::callCallbacksUpTo(std::uint64_t offset, std::uint64_t blockStart,
                                                            ProcessingState& state, InstructionBudget budget)
{
    std::uint64_t limit = blockStart + offset;
    auto it = entries_.begin();
    // The whole pass shares one budget: a callback that schedules itself
    // again with delay 0 would otherwise keep the pass running for ever.
    if (budget == InstructionBudget::Refill && it != entries_.end())
        startInstructionBudget(it->function.function().state());
    while (it != entries_.end() && it->time <= limit)
    {
        CallbackClosure& entry = *it;
        state.offset = entry.time > blockStart ? entry.time - blockStart : 0;
        running_ = &entry;
        {
            // The budget was settled for the whole pass, hence Continue. The inner block ends the
            // CallResult before the entry's function is destroyed.
            CallResult result = entry.function.invoke([&entry](lua_State* L) {
                if (!lua_checkstack(L, static_cast<int>(entry.argumentCount) + 1))
                    return -1;
                for (std::size_t i = 0; i < entry.argumentCount; ++i)
                    entry.arguments[i].push();
                return static_cast<int>(entry.argumentCount);
            }, InstructionBudget::Continue);
            running_ = nullptr;
            if (!result)
                return errorOf(result);
        }
        // Taken only after the call, since the callback may have inserted or cancelled neighbours.
        // New entries that are already due therefore run in this same pass.
        auto next = std::next(entries_.iterator_to(entry));
        entries_.erase(entries_.iterator_to(entry));
        destroy(&entry);
        it = next;
    }
    return std::nullopt;
}
} // namespace Vesk::ScriptEngine
