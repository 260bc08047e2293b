#include "Plugin/MessageThread.h"

#if JUCE_LINUX || JUCE_BSD
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Vesk::Plugin {

namespace {
constexpr int patienceMs = 5000;

#if JUCE_LINUX || JUCE_BSD
/// The framework's own message thread for plug-ins (where the host gives it
/// no event loop) serves its queue by polling: when nothing is pending it
/// sleeps 1 ms and looks again, a thousand wake-ups a second in an idle host.
/// The waiter registers a descriptor that is always readable, so every turn
/// of that loop finds an event and calls it; the call waits in `poll` on
/// every other descriptor of the loop (the message queue's among them, which
/// posted messages and timers use) until one is ready, so the loop turns only
/// when there is work. The thread's exit signal ends a wait at once, and a
/// call on any other thread (a host that drives the loop itself) takes the
/// descriptor out again.
class MessageLoopWaiter final : private juce::Thread::Listener {
public:
    /// Never destroyed: a late turn of the loop may still call it.
    static MessageLoopWaiter& instance()
    {
        static auto* const waiter = new MessageLoopWaiter();
        return *waiter;
    }

    /// Message thread: starts waiting in the loop's turns when this is the
    /// framework's plug-in message thread and the waiter is not there yet.
    void attachToThisThread()
    {
        auto* thread = juce::Thread::getCurrentThread();
        if (m_ready < 0 || m_wake < 0 || thread == nullptr || m_thread.load() != nullptr ||
            thread->getThreadName() != "JUCE Plugin Message Thread" || thread->threadShouldExit()) {
            return;
        }
        m_thread.store(thread);
        thread->addListener(this);
        juce::LinuxEventLoop::registerFdCallback(m_ready, [this](int) { waitForWork(); });
    }

private:
    MessageLoopWaiter()
        : m_ready(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    /// On the thread that stops the message thread.
    void exitSignalSent() override
    {
        detach();
        std::uint64_t const one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }

    void detach()
    {
        if (auto* thread = m_thread.exchange(nullptr)) {
            thread->removeListener(this);
            juce::LinuxEventLoop::unregisterFdCallback(m_ready);
        }
    }

    void waitForWork()
    {
        auto* thread = juce::Thread::getCurrentThread();
        if (thread == nullptr || thread != m_thread.load() || thread->threadShouldExit()) {
            detach();
            return;
        }
        std::vector<pollfd> fds;
        for (int const fd : juce::LinuxEventLoopInternal::getRegisteredFds()) {
            if (fd != m_ready) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
        }
        fds.push_back(pollfd{m_wake, POLLIN, 0});
        constexpr int longestWaitMs = 1000; // a backstop: every event above ends the wait
        (void)::poll(fds.data(), static_cast<nfds_t>(fds.size()), longestWaitMs);
        std::uint64_t drained = 0;
        while (::read(m_wake, &drained, sizeof drained) > 0) {
        }
    }

    int const m_ready;
    int const m_wake;
    std::atomic<juce::Thread*> m_thread{nullptr};
};
#endif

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
#if JUCE_LINUX || JUCE_BSD
    MessageLoopWaiter::instance().attachToThisThread();
#endif
    if (m_callback) {
        m_callback();
    }
}

} // namespace Vesk::Plugin
