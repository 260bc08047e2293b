#include "Plugin/MessageThread.h"

#include "Logging/Logging.h"

#if JUCE_LINUX || JUCE_BSD
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Vesk::Plugin {

namespace {
constexpr auto answerPatience = std::chrono::milliseconds(5000);

/// The calls to the host in progress on the message thread, and the work
/// handed to the message thread, under one lock: who waits for work waits on
/// one signal for it to begin or end and for a call to the host to begin.
struct MessageThreadState {
    std::mutex mutex;
    std::condition_variable changed;
    int hostCalls = 0;

    /// Never destroyed: hosts may destroy instances after the process's statics.
    static MessageThreadState& instance()
    {
        static auto* const state = new MessageThreadState();
        return *state;
    }
};

std::exception_ptr runHere(std::function<void()> const& work)
{
    try {
        work();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr runOnMessageThread(std::function<void()> const& work,
                                      std::chrono::steady_clock::time_point hostCallPatience)
{
    if (isMessageThread()) {
        return runHere(work);
    }
    // The call and its result live until both sides are done with them.
    // Whoever claims the call runs it: the message thread, or the caller when
    // the message thread has not taken it within `answerPatience` (a
    // framework that stopped its message thread before destroying the
    // plug-in, as the VST3 wrapper does in a scanner, would otherwise hang),
    // or once `hostCallPatience` has passed while the thread is in a call to
    // the host.
    struct Call {
        std::function<void()> const* work;
        std::exception_ptr error;
        bool claimed = false; // both under the state's lock
        bool done = false;
    };
    auto& state = MessageThreadState::instance();
    auto call = std::make_shared<Call>();
    call->work = &work;
    bool const posted = juce::MessageManager::callAsync([call] {
        auto& shared = MessageThreadState::instance();
        {
            std::scoped_lock const lock(shared.mutex);
            if (std::exchange(call->claimed, true)) {
                return;
            }
        }
        call->error = runHere(*call->work);
        {
            std::scoped_lock const lock(shared.mutex);
            call->done = true;
        }
        shared.changed.notify_all();
    });
    std::unique_lock lock(state.mutex);
    if (posted) {
        auto const lastChance = std::chrono::steady_clock::now() + answerPatience;
        if (!state.changed.wait_until(lock, std::min(lastChance, hostCallPatience), [&] { return call->claimed; }) &&
            hostCallPatience < lastChance) {
            state.changed.wait_until(lock, lastChance, [&] { return call->claimed || state.hostCalls > 0; });
        }
    }
    if (!std::exchange(call->claimed, true)) {
        bool const heldInTheHost =
            posted && state.hostCalls > 0 && std::chrono::steady_clock::now() >= hostCallPatience;
        lock.unlock();
        if (heldInTheHost) {
            VESK_LOG_WARN << "The message thread is held in a call to the host: "
                             "the work handed to it runs on the calling thread while the call goes on";
        }
        return runHere(work);
    }
    state.changed.wait(lock, [&] { return call->done; }); // the message thread runs it now
    return call->error;
}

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
        // Every tick asks: once attached, the answer costs one load.
        if (m_ready < 0 || m_wake < 0 || m_thread.load() != nullptr) {
            return;
        }
        auto* thread = juce::Thread::getCurrentThread();
        if (thread == nullptr || thread->getThreadName() != "JUCE Plugin Message Thread" || thread->threadShouldExit()) {
            return;
        }
        m_thread.store(thread);
        thread->addListener(this);
        juce::LinuxEventLoop::registerFdCallback(m_ready, [this](int) { waitForWork(); });
    }

    /// Any thread: ends the current wait, so that the next one also waits on
    /// descriptors registered since it began.
    void wake() noexcept
    {
        std::uint64_t const one = 1;
        (void)!::write(m_wake, &one, sizeof one);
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
        wake();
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
        auto& fds = m_waitedFds; // kept between turns: a turn allocates no list of its own
        fds.clear();
        for (int const fd : juce::LinuxEventLoopInternal::getRegisteredFds()) {
            if (fd != m_ready) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
        }
        fds.push_back(pollfd{m_wake, POLLIN, 0});
        constexpr int longestWaitMs = 1000; // a backstop: every event above ends the wait
        if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), longestWaitMs) > 0 && fds.back().revents != 0) {
            std::uint64_t drained = 0;
            while (::read(m_wake, &drained, sizeof drained) > 0) {
            }
        }
    }

    int const m_ready;
    int const m_wake;
    std::atomic<juce::Thread*> m_thread{nullptr};
    std::vector<pollfd> m_waitedFds; // the message thread's only
};

/// The clocks of the running update timers, one per period: a periodic timer
/// descriptor in the framework's event loop, there while its period has a
/// running timer. Its tick runs every timer of the period, in the order they
/// started, on the thread that serves the loop (the message thread).
///
/// A clock knows a timer by its callback, which the timer shares with every
/// tick that runs it. A timer may be stopped on any thread (a host that tears
/// an instance down on its own thread when the message thread does not
/// answer): once the stop returns no callback of it begins, and a callback in
/// progress runs on to its end with its own share of what it captured. The
/// stop never waits for it: that callback may be calling the host, and the
/// host may hold a lock of its own while it destroys the timer's owner.
class SharedClocks final {
public:
    using Callback = std::shared_ptr<std::function<void()> const>;

    /// Never destroyed: a late turn of the loop may still call it.
    static SharedClocks& instance()
    {
        static auto* const clocks = new SharedClocks();
        return *clocks;
    }

    /// False when there is no event loop to join or no descriptor to be had.
    bool add(Callback const& callback, int periodMs)
    {
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr) {
            return false;
        }
        bool madeClock = false;
        {
            std::scoped_lock const lock(m_mutex);
            auto clock = std::find_if(m_clocks.begin(), m_clocks.end(),
                                      [&](Clock const& c) { return c.periodMs == periodMs; });
            if (clock == m_clocks.end()) {
                int const fd = makeDescriptor(periodMs);
                if (fd < 0) {
                    return false;
                }
                auto const id = ++m_lastClockId;
                clock = m_clocks.insert(m_clocks.end(), Clock{id, fd, periodMs, {}});
                // The loop may still call a callback it copied before the
                // clock was removed, when the descriptor's number may already
                // be someone else's: the callback names its clock by an id
                // that is never used again.
                juce::LinuxEventLoop::registerFdCallback(fd, [this, id](int) { tick(id); });
                madeClock = true;
            }
            clock->timers.push_back(callback);
        }
        if (madeClock) {
            MessageLoopWaiter::instance().wake();
        }
        return true;
    }

    /// Any thread. Once this returns, no callback of the timer begins.
    void remove(std::function<void()> const* callback)
    {
        Callback dropped; // released after the lock: the last share may be this one
        std::scoped_lock const lock(m_mutex);
        for (auto clock = m_clocks.begin(); clock != m_clocks.end(); ++clock) {
            auto const found = std::find_if(clock->timers.begin(), clock->timers.end(),
                                            [&](Callback const& c) { return c.get() == callback; });
            if (found == clock->timers.end()) {
                continue;
            }
            dropped = std::move(*found);
            clock->timers.erase(found);
            if (clock->timers.empty()) {
                juce::LinuxEventLoop::unregisterFdCallback(clock->fd);
                ::close(clock->fd);
                m_clocks.erase(clock);
            }
            return;
        }
    }

private:
    struct Clock {
        std::uint64_t id;
        int fd;
        int periodMs;
        std::vector<Callback> timers;
    };

    static int makeDescriptor(int periodMs)
    {
        int const fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        itimerspec spec{};
        spec.it_interval.tv_sec = periodMs / 1000;
        spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
        spec.it_value = spec.it_interval;
        if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    /// Message thread. Periods that passed while the thread was busy give one
    /// tick, as the framework's timers do. A timer stopped before its turn in
    /// the tick (by an earlier callback, or on another thread) is skipped.
    void tick(std::uint64_t clockId)
    {
        std::vector<Callback> due;
        {
            // The descriptor is read under the lock that closes it.
            std::scoped_lock const lock(m_mutex);
            auto const* clock = find(clockId);
            std::uint64_t expirations = 0;
            if (clock == nullptr ||
                ::read(clock->fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) {
                return;
            }
            due = clock->timers;
        }
        MessageLoopWaiter::instance().attachToThisThread();
        for (auto const& callback : due) {
            if (*callback && isOnClock(clockId, callback)) {
                (*callback)();
            }
        }
    }

    bool isOnClock(std::uint64_t clockId, Callback const& callback)
    {
        std::scoped_lock const lock(m_mutex);
        auto const* clock = find(clockId);
        return clock != nullptr && std::find(clock->timers.begin(), clock->timers.end(), callback) != clock->timers.end();
    }

    Clock* find(std::uint64_t clockId)
    {
        auto const clock =
            std::find_if(m_clocks.begin(), m_clocks.end(), [&](Clock const& c) { return c.id == clockId; });
        return clock != m_clocks.end() ? &*clock : nullptr;
    }

    std::mutex m_mutex;
    std::vector<Clock> m_clocks;
    std::uint64_t m_lastClockId = 0;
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
    return runOnMessageThread(work, std::chrono::steady_clock::time_point::max());
}

std::exception_ptr runOnMessageThreadUnlessHeldInTheHost(std::function<void()> const& work,
                                                         std::chrono::steady_clock::time_point hostCallPatience)
{
    return runOnMessageThread(work, hostCallPatience);
}

ScopedHostCall::ScopedHostCall()
    : m_marked(isMessageThread())
{
    if (!m_marked) {
        return;
    }
    auto& state = MessageThreadState::instance();
    {
        std::scoped_lock const lock(state.mutex);
        ++state.hostCalls;
    }
    state.changed.notify_all();
}

ScopedHostCall::~ScopedHostCall()
{
    if (m_marked) {
        auto& state = MessageThreadState::instance();
        std::scoped_lock const lock(state.mutex);
        --state.hostCalls;
    }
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
    , m_callback(std::make_shared<std::function<void()> const>(std::move(callback)))
{
}

UpdateTimer::~UpdateTimer()
{
    stopTimer();
}

void UpdateTimer::start()
{
    auto const ms = static_cast<int>(std::clamp<std::int64_t>(m_period, 1, std::numeric_limits<int>::max()));
    stopTimer();
#if JUCE_LINUX || JUCE_BSD
    if (SharedClocks::instance().add(m_callback, ms)) {
        m_onSharedClock.store(true);
        return;
    }
#endif
    startTimer(ms);
}

void UpdateTimer::stopTimer()
{
#if JUCE_LINUX || JUCE_BSD
    m_onSharedClock.store(false);
    SharedClocks::instance().remove(m_callback.get());
#endif
    juce::Timer::stopTimer();
}

bool UpdateTimer::isRunning() const noexcept
{
    return m_onSharedClock.load() || isTimerRunning();
}

void UpdateTimer::timerCallback()
{
#if JUCE_LINUX || JUCE_BSD
    MessageLoopWaiter::instance().attachToThisThread();
#endif
    // The callback's own share: it may destroy this timer.
    auto const callback = m_callback;
    if (*callback) {
        (*callback)();
    }
}

} // namespace Vesk::Plugin
