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

std::atomic<RealtimePolicySetter> g_Setter{&setNormalScheduling};

} // namespace

TimeConstraintPolicy timeConstraintPolicy(std::chrono::nanoseconds period, Timebase timebase) noexcept {
    double const units = static_cast<double>(period.count()) * timebase.denominator / timebase.numerator;
    std::uint32_t const p = toUnits(units);
    return {p, toUnits(0.75 * p), p, true};
}

RealtimePolicySetter exchangeRealtimePolicySetter(RealtimePolicySetter setter) noexcept {
    return g_Setter.exchange(setter);
}

// Linux has no time-constraint policy, and a helper thread above the host's
// own audio threads could starve them: the period does not choose the
// priority, the host's thread does (HostThreadScheduling).
bool setNormalScheduling(TimeConstraintPolicy const&) noexcept {
    return applyToCallingThread(ThreadScheduling{SCHED_OTHER, 0});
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

// The audio thread asks this every few hundred blocks: sched_getscheduler and
// sched_getparam are plain system calls on the calling thread, where
// pthread_getschedparam would also take the thread descriptor's lock.
ThreadScheduling callingThreadScheduling() noexcept {
    int const policy = sched_getscheduler(0);
    sched_param param{};
    if (policy < 0 || sched_getparam(0, &param) != 0)
        return {};
    return {policy & ~SCHED_RESET_ON_FORK, param.sched_priority};
}

ThreadScheduling helperSchedulingFor(ThreadScheduling host) noexcept {
    if (host.policy != SCHED_FIFO && host.policy != SCHED_RR)
        return {SCHED_OTHER, 0};
    return host;
}

bool applyToCallingThread(ThreadScheduling scheduling) noexcept {
    sched_param param{};
    param.sched_priority = scheduling.priority;
    return pthread_setschedparam(pthread_self(), scheduling.policy, &param) == 0;
}

namespace {

// Policy and priority in one word, with a marker bit so that 0 means "none".
constexpr std::uint64_t notedBit = std::uint64_t{1} << 63;

std::uint64_t pack(ThreadScheduling s) noexcept {
    return notedBit | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(s.policy)) << 32) |
           static_cast<std::uint32_t>(s.priority);
}

ThreadScheduling unpack(std::uint64_t packed) noexcept {
    return {static_cast<int>(static_cast<std::uint32_t>((packed & ~notedBit) >> 32)),
            static_cast<int>(static_cast<std::uint32_t>(packed))};
}

} // namespace

void HostThreadScheduling::noteCallingThread() noexcept {
    static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
    auto const self = static_cast<unsigned long>(pthread_self());
    ++m_BlocksSinceRead;
    if (m_BlocksSinceRead < (m_Thread == self ? rereadInterval : threadChangeInterval))
        return;
    m_Thread = self;
    m_BlocksSinceRead = 0;
    std::uint64_t const packed = pack(callingThreadScheduling());
    if (m_Packed.load(std::memory_order_relaxed) != packed)
        m_Packed.store(packed, std::memory_order_release);
}

std::optional<ThreadScheduling> HostThreadScheduling::current() const noexcept {
    std::uint64_t const packed = m_Packed.load(std::memory_order_acquire);
    if (packed == 0)
        return std::nullopt;
    return unpack(packed);
}

} // namespace Vesk::concurrency
