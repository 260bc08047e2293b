#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace Vesk::concurrency {

namespace this_thread {

// Makes the calling thread a real-time thread for work that recurs every
// `period` (one audio block). A period of zero or less is refused with the
// WARN "Refusing to set a non-positive real-time period"; when the operating
// system refuses, the WARN "Can't set thread priority" is written and the
// thread carries on at its previous priority. Never on the audio thread
// itself while it processes (it logs).
void setAsRealtime(std::chrono::nanoseconds period);

} // namespace this_thread

/// A thread's scheduling policy and priority, as sched_getscheduler gives
/// them (SCHED_OTHER is 0 with priority 0).
struct ThreadScheduling {
    int policy = 0;
    int priority = 0;
    bool operator==(ThreadScheduling const&) const = default;
};

/// The calling thread's scheduling.
ThreadScheduling callingThreadScheduling() noexcept;

/// What a helper of a thread with `host` scheduling runs at: the host's own
/// real-time policy and priority (never above it), or normal scheduling when
/// the host thread is not a real-time thread.
ThreadScheduling helperSchedulingFor(ThreadScheduling host) noexcept;

/// Gives the calling thread `scheduling`; false when the system refuses.
/// Writes no log, so workers may call it between blocks.
bool applyToCallingThread(ThreadScheduling scheduling) noexcept;

/// The scheduling of the host thread that drives an engine, seen from its
/// workers. The driving thread notes itself every block; the scheduling is
/// read again every `rereadInterval` blocks (a thread may change its
/// priority, and a new thread may reuse an ended one's handle) and when the
/// driving thread differs from the one noted at the last read, but at most
/// once in `threadChangeInterval` blocks: a host that hands its instances to
/// whichever of its process threads is free would otherwise cost two system
/// calls in nearly every block. A steady audio thread costs one comparison
/// per block. Workers read `current` at each wake-up.
class HostThreadScheduling {
public:
    static constexpr std::uint32_t rereadInterval = 256;
    static constexpr std::uint32_t threadChangeInterval = 16;

    /// The driving thread, every block.
    void noteCallingThread() noexcept;
    /// Any thread: the scheduling last noted, none before the first block.
    std::optional<ThreadScheduling> current() const noexcept;

private:
    std::atomic<std::uint64_t> m_Packed{0}; ///< 0: nothing noted yet
    unsigned long m_Thread = 0;             ///< driving thread only
    /// Driving thread only; the first block reads at once.
    std::uint32_t m_BlocksSinceRead = rereadInterval;
};

namespace detail {

// The time-constraint policy a period asks for, in the units of the OS
// clock: computation is three quarters of the period, the constraint the
// whole period, and the thread may be preempted.
struct TimeConstraintPolicy {
    std::uint32_t period = 0;
    std::uint32_t computation = 0;
    std::uint32_t constraint = 0;
    bool preemptible = true;
    bool operator==(TimeConstraintPolicy const&) const = default;
};

// OS clock units per nanosecond as numerator / denominator (Linux: 1/1).
struct Timebase {
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 1;
};

// Values are rounded to the nearest unit (halves away from zero) and kept
// within 32 bits.
TimeConstraintPolicy timeConstraintPolicy(std::chrono::nanoseconds period, Timebase timebase) noexcept;

// How the policy is applied to the calling thread; true on success. Tests
// replace it; returns the previous one. The default puts the thread at
// normal scheduling: a worker takes its real-time policy and priority from
// the host thread that drives it, once that thread is known, so it never
// starts above it (a thread created by a real-time thread would otherwise
// inherit its policy).
using RealtimePolicySetter = bool (*)(TimeConstraintPolicy const&) noexcept;
RealtimePolicySetter exchangeRealtimePolicySetter(RealtimePolicySetter setter) noexcept;
bool setNormalScheduling(TimeConstraintPolicy const& policy) noexcept;

} // namespace detail
} // namespace Vesk::concurrency
