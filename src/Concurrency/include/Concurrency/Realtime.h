#pragma once

#include <chrono>
#include <cstdint>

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

// How the policy is applied to the calling thread; true on success. The
// default asks for SCHED_FIFO. Tests replace it; returns the previous one.
using RealtimePolicySetter = bool (*)(TimeConstraintPolicy const&) noexcept;
RealtimePolicySetter exchangeRealtimePolicySetter(RealtimePolicySetter setter) noexcept;
bool setFifoScheduling(TimeConstraintPolicy const& policy) noexcept;

} // namespace detail
} // namespace Vesk::concurrency
