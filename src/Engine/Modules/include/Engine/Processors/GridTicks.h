#pragma once

#include "Engine/ProcessingTypes.h"
#include "ScriptEngine/Lua.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace Vesk::Engine::apiV3 {

/// A musical grid on the host's timeline: ticks at tickOffset + k × tickLength
/// quarter notes, for every integer k. Each block collects the ticks that lie
/// in it and hands them out in index order with the frame each falls on.
/// Audio thread only (the setters also while a script loads); never allocates.
class GridTicks {
public:
    static constexpr std::int64_t kBound = 256;

    void handler(ScriptEngine::ProtectedFunction function) { m_handler = std::move(function); }
    ScriptEngine::ProtectedFunction const& handler() const noexcept { return m_handler; }
    bool hasHandler() const noexcept { return m_handler.valid(); }

    /// Numerator and denominator in 1..256; otherwise std::invalid_argument and
    /// nothing changes. With a frame of the collected block, the pending ticks
    /// are recomputed from that frame at once.
    void division(std::int64_t numerator, std::int64_t denominator, std::optional<std::uint64_t> fromFrame);
    /// Numerator in -256..256, denominator in 1..256; as `division` otherwise.
    void offset(std::int64_t numerator, std::int64_t denominator, std::optional<std::uint64_t> fromFrame);

    /// Finds the block's ticks. No ticks without a playing transport and a
    /// handler (which also forgets the last fired tick), nor without usable
    /// timing (positive and finite rate and tempo, finite position, frames,
    /// indices that fit 64 bits; the last fired tick is then kept).
    void collectForBlock(Transport::PlayheadInfo const* playhead, std::uint64_t frames, double sampleRate) noexcept;

    bool empty() const noexcept { return m_nextIndex >= m_endIndex; }
    std::uint64_t frontFrame() const noexcept;
    std::int64_t frontIndex() const noexcept { return m_nextIndex; }
    /// Records the next tick as fired and moves on.
    void advance() noexcept;

    double tickPpq(std::int64_t index) const noexcept { return static_cast<double>(index) * m_tickLength + m_tickOffset; }
    /// `index`, or the one after when that tick was the last fired (or lies
    /// less than a tick before it).
    std::int64_t firstUnfiredTick(std::int64_t index) const noexcept;
    std::pair<double, double> deriveGrid() noexcept;
    void recollectFrom(std::uint64_t frame) noexcept;

    std::optional<double> lastFiredPpq() const noexcept { return m_lastFiredPpq; }

private:
    void setPending(double first, double end) noexcept;

    ScriptEngine::ProtectedFunction m_handler;
    std::uint32_t m_divisionNumerator = 1;
    std::uint32_t m_divisionDenominator = 4;
    std::int32_t m_offsetNumerator = 0;
    std::uint32_t m_offsetDenominator = 1;
    std::int64_t m_nextIndex = 0;
    std::int64_t m_endIndex = 0;
    double m_tickLength = 1.0;
    double m_tickOffset = 0.0;
    bool m_collected = false;
    double m_blockStartPpq = 0.0;
    double m_blockEndPpq = 0.0;
    double m_framesPerQuarterNote = 0.0;
    std::uint64_t m_lastFrame = 0;
    std::optional<double> m_lastFiredPpq;
};

} // namespace Vesk::Engine::apiV3
