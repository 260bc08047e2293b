#pragma once

// Timed callbacks of a running script: kept in time order, run when they fall
// due while the owner walks through a block, movable and cancellable. All
// memory comes from a page-locked pool of the scheduler's own; running out of
// it is reported as id 0, never as an exception.

#include "ScriptEngine/Lua.h"
#include "ScriptEngine/ScriptTools.h"

#include "Memory/MemoryPool.h"

#include <boost/intrusive/set.hpp>

#include <cstdint>
#include <optional>

namespace Vesk::ScriptEngine
{
// The owner's "now" while it processes a block.
struct ProcessingState
{
    std::uint64_t offset = 0;     // frames from the block's first frame
    std::uint64_t blockStart = 0; // absolute frame of the block's first frame
};

// Null while no block is being processed (in particular while a script loads).
struct ProcessingStateStub
{
    ProcessingState* state = nullptr;
};

inline constexpr const char* kNoCurrentTimeMessage =
    "Cannot use functions that depend on the current time while the script is loading.";
inline constexpr const char* kInvalidDelayMessage = "Callback delay must be a finite number";

// current + round(delay / framePeriod) (half away from zero), saturated to
// [0, 2^64 - 1]. A delay or quotient that is not finite throws
// std::invalid_argument.
std::uint64_t timeAfterDelay(std::uint64_t current, double framePeriod, double delay);

struct CallbackClosure : boost::intrusive::set_base_hook<>
{
    std::uint64_t time = 0;
    std::uint64_t id = 0;
    ProtectedFunction function;
    Reference* arguments = nullptr;
    std::size_t argumentCount = 0;
};

class ScriptCallbacks
{
public:
    static constexpr std::size_t kPoolBytes = 524288;

    ScriptCallbacks();
    ScriptCallbacks(const ScriptCallbacks&) = delete;
    ScriptCallbacks& operator=(const ScriptCallbacks&) = delete;
    ~ScriptCallbacks();

    // Schedules `function` with the values of `arguments` after `delay`
    // (units of framePeriod) from the current time. Returns the new id, or 0
    // when the pool can't hold the entry. Without a current time throws
    // std::runtime_error; a delay that is not finite, std::invalid_argument.
    std::uint64_t insert(const ProcessingStateStub& stub, double framePeriod, double delay, ProtectedFunction function,
                         VariadicArgs arguments);
    // Moves an entry to the time `delay` after now; false for an unknown id or
    // the running callback.
    bool reschedule(const ProcessingStateStub& stub, double framePeriod, std::uint64_t id, double delay);
    bool cancel(std::uint64_t id) noexcept;
    // Removes every entry; the running callback completes and is removed by
    // callCallbacksUpTo after it returns.
    void clear() noexcept;

    // Runs, in time order, every entry due at or before blockStart + offset,
    // with state.offset set to the entry's time (offset 0 for an overdue one).
    // Returns the error of the first callback that fails; it and the entries
    // not yet run stay. All callbacks of one call share one instruction
    // budget (Refill starts it here; Continue spends what the owner started
    // earlier, for owners that give a whole block one budget), so a chain of
    // callbacks that keep scheduling each other for now ends with the
    // budget's error.
    std::optional<LuaError> callCallbacksUpTo(std::uint64_t offset, std::uint64_t blockStart, ProcessingState& state,
                                              InstructionBudget budget = InstructionBudget::Refill);

    std::size_t size() const noexcept { return entries_.size(); }
    std::uint64_t nextId() const noexcept { return nextId_; }

private:
    struct ByTime
    {
        bool operator()(const CallbackClosure& a, const CallbackClosure& b) const noexcept { return a.time < b.time; }
    };
    using Entries = boost::intrusive::multiset<CallbackClosure, boost::intrusive::compare<ByTime>>;

    void destroy(CallbackClosure* closure) noexcept;
    CallbackClosure* find(std::uint64_t id) noexcept;

    Memory::MemoryPool pool_;
    Entries entries_;
    std::uint64_t nextId_ = 1;
    CallbackClosure* running_ = nullptr;
};
} // namespace Vesk::ScriptEngine
