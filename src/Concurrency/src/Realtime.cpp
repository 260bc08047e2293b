#include "Concurrency/Realtime.h"

#include "Logging/Logging.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace Vesk::concurrency {

namespace detail {

namespace {

std::uint32_t toUnits(double value) noexcept {
    double const rounded = std::round(value); // halves away from zero
    if (!(rounded > 0))
        return 0;
    return rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(rounded);
}

std::atomic<RealtimePolicySetter> g_Setter{&setFifoScheduling};

} // namespace

TimeConstraintPolicy timeConstraintPolicy(std::chrono::nanoseconds period, Timebase timebase) noexcept {
    double const units = static_cast<double>(period.count()) * timebase.denominator / timebase.numerator;
    std::uint32_t const p = toUnits(units);
    return {p, toUnits(0.75 * p), p, true};
}

RealtimePolicySetter exchangeRealtimePolicySetter(RealtimePolicySetter setter) noexcept {
    return g_Setter.exchange(setter);
}

// Linux has no time-constraint policy: the closest unprivileged-friendly
// choice is first-in-first-out scheduling at a fixed audio priority, allowed
// by RLIMIT_RTPRIO (the audio group) or CAP_SYS_NICE. The period does not
// change the priority.
bool setFifoScheduling(TimeConstraintPolicy const&) noexcept {
    constexpr int audioPriority = 70;
    sched_param param{};
    param.sched_priority = std::clamp(audioPriority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace detail

namespace this_thread {

void setAsRealtime(std::chrono::nanoseconds period) {
    if (period.count() <= 0) {
        VESK_LOG_WARN << "Refusing to set a non-positive real-time period";
        return;
    }
    auto const policy = detail::timeConstraintPolicy(period, detail::Timebase{});
    if (!detail::g_Setter.load()(policy))
        VESK_LOG_WARN << "Can't set thread priority";
}

} // namespace this_thread
} // namespace Vesk::concurrency
