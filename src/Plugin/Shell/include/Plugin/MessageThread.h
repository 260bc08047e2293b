#pragma once

// The plug-in's way onto the framework's message thread: the runner the
// application core takes for calls that hosts make on their own threads, and
// the timer that drives the core there.

#include "Application/TarnProcessor.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace Vesk::Plugin {

/// True on the framework's message thread, on a thread that holds the
/// framework's MessageManagerLock (the message thread waits for it), and where
/// no message manager exists (then the calling thread is the only one that
/// can serve).
bool isMessageThread();

/// Runs `work` on the message thread and waits for it: at once where
/// `isMessageThread` holds, otherwise posted there. What it raises is handed back. When the
/// message manager cannot take the call (none exists, or it is shutting
/// down), or its thread has not begun it within five seconds (a framework
/// that stopped it), the work runs on the calling thread.
std::exception_ptr runOnMessageThreadAndWait(std::function<void()> const& work);

/// As `runOnMessageThreadAndWait`, except that once `hostCallPatience` has
/// passed, work the message thread has not begun runs on the calling thread as
/// soon as the message thread is in a call to the host (a `ScopedHostCall`),
/// with a warning logged: a host that holds a lock of its own while it waits
/// here may keep that call waiting for the lock until this returns, whichever
/// instance made it.
std::exception_ptr runOnMessageThreadUnlessHeldInTheHost(std::function<void()> const& work,
                                                         std::chrono::steady_clock::time_point hostCallPatience);

/// Marks, while it lives, a call to the host made on the message thread (or
/// on a thread standing in for it, see `isMessageThread`); made on any other
/// thread it marks nothing. The message thread serves every instance of the
/// process: what waits for it learns from the marks that it is in a call to
/// the host, whichever instance made it.
class ScopedHostCall final {
public:
    ScopedHostCall();
    ~ScopedHostCall();
    ScopedHostCall(ScopedHostCall const&) = delete;
    ScopedHostCall& operator=(ScopedHostCall const&) = delete;

private:
    bool const m_marked;
};

/// The runner handed to the application core.
MessageThreadRunner makeMessageThreadRunner();

/// Runs `work` through the runner and rethrows what it raised.
void onMessageThread(std::function<void()> const& work);

/// A timer with a period and a callback; constructing it does not start it,
/// destroying it stops it. Start, stop and destroy it on the message thread
/// (starting from another thread is safe too).
///
/// The callback is shared with every tick that runs it: a callback may stop
/// and destroy its own timer and runs on to its end with what it captured.
///
/// On Linux every running timer of one period shares one clock: a timer
/// descriptor in the framework's event loop wakes the message thread once per
/// period for all of them, and no other thread wakes. (The framework's own
/// timers wake their timer thread two or three times per period and the
/// message thread once per timer.) There a timer may also be stopped and
/// destroyed on another thread: once that returns no callback of it begins,
/// and it never waits for one in progress, which runs on to its end (so a
/// callback owns, or shares, everything it uses). Where there is no event
/// loop to join, and on other systems, the framework's timer serves, with the
/// framework's rules.
class UpdateTimer final : private juce::Timer {
public:
    UpdateTimer(std::int64_t periodMs, std::function<void()> callback);
    ~UpdateTimer() override;

    std::int64_t period() const noexcept { return m_period; }
    /// Starts the timer with its period (at least 1 ms).
    void start();
    void stopTimer();
    bool isRunning() const noexcept;
    /// One tick: runs the callback.
    void timerCallback() override;

private:
    std::int64_t m_period;
    std::shared_ptr<std::function<void()> const> m_callback;
    std::atomic<bool> m_onSharedClock{false};
};

} // namespace Vesk::Plugin
