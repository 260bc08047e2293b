#include "Plugin/MessageThread.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace Vesk::Plugin {

namespace {
constexpr int patienceMs = 5000;
} // namespace

bool isMessageThread()
{
    // A thread holding the MessageManagerLock stands in for the message
    // thread, which waits for the lock: work posted there could not run
    // before the lock is released.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager == nullptr || manager->currentThreadHasLockedMessageManager();
}

std::exception_ptr runOnMessageThreadAndWait(std::function<void()> const& work)
{
    auto runHere = [&work]() -> std::exception_ptr {
        try {
            work();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    if (isMessageThread()) {
        return runHere();
    }
    // The call and its result live until both sides are done with them.
    // Whoever claims the call runs it: the message thread, or the caller when
    // the message thread has not taken it within the patience below (a
    // framework that stopped its message thread before destroying the
    // plug-in, as the VST3 wrapper does in a scanner, would otherwise hang).
    struct Call {
        std::function<void()> const* work;
        std::exception_ptr error;
        std::atomic<bool> claimed{false};
        juce::WaitableEvent done;
    };
    auto call = std::make_shared<Call>();
    call->work = &work;
    bool const posted = juce::MessageManager::callAsync([call] {
        if (call->claimed.exchange(true)) {
            return;
        }
        try {
            (*call->work)();
        } catch (...) {
            call->error = std::current_exception();
        }
        call->done.signal();
    });
    if (!posted || !call->done.wait(patienceMs)) {
        if (!call->claimed.exchange(true)) {
            return runHere();
        }
        call->done.wait(-1); // the message thread runs it now
    }
    return call->error;
}

MessageThreadRunner makeMessageThreadRunner()
{
    return MessageThreadRunner{&isMessageThread, &runOnMessageThreadAndWait};
}

void onMessageThread(std::function<void()> const& work)
{
    if (auto error = runOnMessageThreadAndWait(work)) {
        std::rethrow_exception(error);
    }
}

UpdateTimer::UpdateTimer(std::int64_t periodMs, std::function<void()> callback)
    : m_period(periodMs)
    , m_callback(std::move(callback))
{
}

UpdateTimer::~UpdateTimer()
{
    stopTimer();
}

void UpdateTimer::start()
{
    auto const ms = std::clamp<std::int64_t>(m_period, 1, std::numeric_limits<int>::max());
    startTimer(static_cast<int>(ms));
}

void UpdateTimer::timerCallback()
{
    if (m_callback) {
        m_callback();
    }
}

} // namespace Vesk::Plugin
