#pragma once

// Where block processing reads the block's host automation from. The host
// framework has no automation buffer, so the plug-in's source is the poll of
// its 512 host parameters (`HostParameterPoll`); tests give timed events.

#include "Engine/HostAutomation.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Vesk::Plugin {

/// Receives one automation event: host parameter index, sample offset in the
/// host block, normalised value.
class HostAutomationSink {
public:
    virtual void onAutomationEvent(std::uint16_t index, std::int32_t sampleOffset, float value) noexcept = 0;

protected:
    ~HostAutomationSink() = default;
};

class HostAutomationSource {
public:
    /// Audio thread: hands every event of this block to the sink, oldest first.
    virtual void copyEvents(HostAutomationSink& sink) noexcept = 0;

protected:
    ~HostAutomationSource() = default;
};

/// The values of the 512 host parameters as the host last set them, and the
/// per-block comparison with the values last passed on to the engine: each
/// change becomes one event at time 0, in index order (bit patterns compared,
/// so a NaN is passed on once). `store` may come from any thread; `copyEvents`
/// belongs to the audio thread. No allocation, no lock.
///
/// `store` writes the value, then marks its slot in a word of dirty bits;
/// `copyEvents` takes each marked word whole and looks at its slots only, so a
/// block without host edits costs eight loads of one cache line instead of 512.
class HostParameterPoll final : public HostAutomationSource {
public:
    HostParameterPoll() noexcept;

    /// The host's new normalised value of a slot; an index of 512 or more is ignored.
    void store(std::uint16_t index, float value) noexcept;
    float value(std::uint16_t index) const noexcept;

    void copyEvents(HostAutomationSink& sink) noexcept override;

private:
    static constexpr std::size_t slotsPerWord = 64;
    static constexpr std::size_t wordCount = (Engine::hostParameterCount + slotsPerWord - 1) / slotsPerWord;

    [[gnu::noinline]] void passOnMarked(HostAutomationSink& sink) noexcept;

    static constexpr std::size_t cacheLine = 64;

    /// What a block without host edits reads: one line of its own.
    alignas(cacheLine) std::array<std::atomic<std::uint64_t>, wordCount> m_dirty;
    std::array<std::atomic<float>, Engine::hostParameterCount> m_values;
    std::array<float, Engine::hostParameterCount> m_passedOn{}; // audio thread only
};

} // namespace Vesk::Plugin
