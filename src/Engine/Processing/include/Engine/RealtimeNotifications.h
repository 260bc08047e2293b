#pragma once

#include "Audio/GenericAudioBuffer.h"
#include "Engine/FixedRing.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <boost/variant2/variant.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>

namespace Vesk::Engine {

class Module;

/// Text stored inline in N bytes (at most N - 1 characters and a NUL), so that
/// posting it never allocates; longer text is truncated.
template <std::size_t N>
struct InlineText {
    std::array<char, N> chars{};

    InlineText() = default;
    InlineText(std::string_view text) noexcept { assign(text); }

    void assign(std::string_view text) noexcept
    {
        std::size_t const n = text.size() < N - 1 ? text.size() : N - 1;
        for (std::size_t i = 0; i < n; ++i) {
            chars[i] = text[i];
        }
        chars[n] = '\0';
    }
    std::string_view view() const noexcept { return std::string_view(chars.data()); }
};

struct MidiLearnCompleted {
    std::uint8_t controller = 0;
};

template <typename T>
struct RealtimeParameterChanged {
    BaseParameter* parameter = nullptr;
    T value{};
};

template <typename T>
struct RealtimeObservableChanged {
    BaseObservable* observable = nullptr;
    T value{};
};

/// A script failed on the audio thread; the message is kept inline.
struct LuaScriptError {
    static constexpr std::size_t MessageCapacity = 256;
    Module const* module = nullptr;
    InlineText<MessageCapacity> message;
    std::uint64_t line = 0;
};

/// One printed value of a script's real-time print handler.
struct LuaScriptMessage {
    Module const* module = nullptr;
    InlineText<16> text;
};

/// The memory a module's script states use, as its processor reports it.
struct LuaMemoryMessage {
    Module const* module = nullptr;
    std::uint64_t bytesInUse = 0;
};

struct CurrentVoiceCount {
    std::uint64_t count = 0;
};

struct DfdDeadlineMissed {};

/// What processing threads tell the message thread. Every alternative is
/// stored inline: posting and transferring never allocate.
using RealtimeNotification = boost::variant2::variant<
    boost::variant2::monostate, MidiLearnCompleted, RealtimeParameterChanged<DenormalisedValue<float>>,
    RealtimeParameterChanged<unsigned int>, RealtimeParameterChanged<int>, RealtimeParameterChanged<bool>,
    RealtimeObservableChanged<DenormalisedValue<float>>, RealtimeObservableChanged<int>,
    RealtimeObservableChanged<bool>, RealtimeObservableChanged<ArrayObservable::Delta>, LuaScriptError,
    LuaScriptMessage, LuaMemoryMessage, CurrentVoiceCount, DfdDeadlineMissed>;

static_assert(std::is_trivially_copyable_v<RealtimeNotification>);

namespace detail {
inline constexpr std::size_t CacheLine = 128;

/// Places every block on its own 128-byte lines, so that the rings of two
/// threads never share a cache line.
template <typename T>
struct CacheLineIsolatedAllocator {
    using value_type = T;

    CacheLineIsolatedAllocator() = default;
    template <typename U>
    CacheLineIsolatedAllocator(CacheLineIsolatedAllocator<U> const&) noexcept
    {
    }

    static std::size_t roundedBytes(std::size_t n) noexcept
    {
        return (n * sizeof(T) + CacheLine - 1) / CacheLine * CacheLine;
    }
    T* allocate(std::size_t n)
    {
        return static_cast<T*>(::operator new(roundedBytes(n), std::align_val_t{CacheLine}));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        ::operator delete(p, roundedBytes(n), std::align_val_t{CacheLine});
    }
    template <typename U>
    friend bool operator==(CacheLineIsolatedAllocator const&, CacheLineIsolatedAllocator<U> const&) noexcept
    {
        return true;
    }
};

} // namespace detail

/// Single-producer single-consumer lock-free ring of 128 notifications from
/// the audio thread (block end) to the message thread.
using RealtimeNotificationTransferQueue =
    boost::lockfree::spsc_queue<RealtimeNotification, boost::lockfree::capacity<128>>;

/// One processing thread's ring of 128 notifications; full, it overwrites the
/// oldest. Written by its thread during a block, drained after it.
class RealtimeNotificationQueue
    : public detail::FixedRing<RealtimeNotification, 128, detail::CacheLineIsolatedAllocator<RealtimeNotification>> {
public:
    template <typename T>
    void push(T&& notification) noexcept
    {
        push_back(RealtimeNotification(std::forward<T>(notification)));
    }

    /// Moves the queued notifications, oldest first, into the transfer ring
    /// (what does not fit is dropped) and empties this queue.
    void transferTo(RealtimeNotificationTransferQueue& transfer) noexcept;
};

struct WireActivityReport {
    std::int32_t generation = 0;
    std::int32_t wireActivityId = 0; ///< never -1 in a report
    std::uint32_t activeOutputPins = 0;
    std::uint32_t activeSignals = 0;
};

/// Shared between the engine core and every plan.
struct WireActivitySwitch {
    std::atomic<std::int32_t> state{0};       ///< 0: off; otherwise identifies the switch-on
    std::atomic<std::int32_t> enableCount{0}; ///< switch-ons so far, never 0 after the first
};

/// Single-producer single-consumer lock-free ring of wire-activity reports,
/// 64-byte aligned storage allocated once.
class WireActivityTransferQueue
    : public boost::lockfree::spsc_queue<
          WireActivityReport, boost::lockfree::allocator<Audio::AlignedAllocator<WireActivityReport, 64>>> {
public:
    static constexpr std::size_t Capacity = 1024;
    WireActivityTransferQueue() : spsc_queue(Capacity) {}
};

} // namespace Vesk::Engine
