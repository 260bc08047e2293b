/*
 * Finds the ticks of a musical grid that fall within an audio block and gives the frame at which
 * each is due. collectForBlock sets up the pending index range for a block; frontFrame and advance
 * then consume it tick by tick. Changing the division or offset in mid-block rebuilds the rest of
 * the range from a given frame. The position of the last fired tick is carried across blocks and
 * grid changes so that a tick doesn't fire twice.
 */
#include "Engine/Processors/GridTicks.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace Vesk::Engine::apiV3 {
namespace {

constexpr double kFiredTolerance = 0.000001;
constexpr double kQuarterNotesPerWhole = 4.0;
constexpr double kSecondsPerMinute = 60.0;
constexpr double kInt64Limit = 9223372036854775808.0; // 2^63

// The upper bound is exclusive because 2^63 itself doesn't fit. NaN fails both comparisons and is
// rejected.
bool fitsInt64(double x) noexcept
{
    return x >= -kInt64Limit && x < kInt64Limit;
}

} // namespace

// Throws before any member changes, so a rejected call leaves the old grid in force. Without
// fromFrame, the new grid first counts at the next collection.
void GridTicks::division(std::int64_t numerator, std::int64_t denominator, std::optional<std::uint64_t> fromFrame)
{
    if (numerator < 1 || numerator > kBound || denominator < 1 || denominator > kBound) {
        throw std::invalid_argument("Invalid grid division: " + std::to_string(numerator) + "/" +
                                    std::to_string(denominator) + ". Numerator and denominator must be between 1 and " +
                                    std::to_string(kBound) + " (1/" + std::to_string(kBound) +
                                    " is the finest grid, 64 ticks per quarter note).");
    }
    m_divisionNumerator = static_cast<std::uint32_t>(numerator);
    m_divisionDenominator = static_cast<std::uint32_t>(denominator);
    if (fromFrame) {
        recollectFrom(*fromFrame);
    }
}

void GridTicks::offset(std::int64_t numerator, std::int64_t denominator, std::optional<std::uint64_t> fromFrame)
{
    if (numerator < -kBound || numerator > kBound || denominator < 1 || denominator > kBound) {
        throw std::invalid_argument("Invalid grid offset: " + std::to_string(numerator) + "/" +
                                    std::to_string(denominator) + ". The numerator must be between -" +
                                    std::to_string(kBound) + " and " + std::to_string(kBound) +
                                    ", the denominator between 1 and " + std::to_string(kBound) + ".");
    }
    m_offsetNumerator = static_cast<std::int32_t>(numerator);
    m_offsetDenominator = static_cast<std::uint32_t>(denominator);
    if (fromFrame) {
        recollectFrom(*fromFrame);
    }
}

// Lengths are in quarter notes: 1/16 gives 4 * 1 / 16 = 0.25. The offset is folded into one tick
// length, so -1/32 is -0.125 and becomes 0.125.
std::pair<double, double> GridTicks::deriveGrid() noexcept
{
    m_tickLength = kQuarterNotesPerWhole * static_cast<double>(m_divisionNumerator) /
                   static_cast<double>(m_divisionDenominator);
    double const raw =
        kQuarterNotesPerWhole * static_cast<double>(m_offsetNumerator) / static_cast<double>(m_offsetDenominator);
    m_tickOffset = std::fmod(raw, m_tickLength);
    if (m_tickOffset < 0.0) {
        m_tickOffset += m_tickLength;
    }
    return {m_tickLength, m_tickOffset};
}

std::int64_t GridTicks::firstUnfiredTick(std::int64_t index) const noexcept
{
    if (!m_lastFiredPpq) {
        return index;
    }
    double const t = tickPpq(index);
    // Ticks within one length before the last fired one count as fired, with a small tolerance for
    // rounding. With a length of 0.25 and a last tick at 1.0, a tick at 1.0 is skipped, while one
    // at 0.75 or earlier fires again after a jump back.
    bool const fired = *m_lastFiredPpq - m_tickLength < t && t <= *m_lastFiredPpq + kFiredTolerance * m_tickLength;
    return fired && index < INT64_MAX ? index + 1 : index;
}

// Covers first up to but not including end, so a tick on the block boundary belongs to the next
// block. With a length of 0.25 and no offset, 0.9 to 1.3 gives indices 4 and 5, at 1.0 and 1.25.
void GridTicks::setPending(double first, double end) noexcept
{
    double const a = std::ceil((first - m_tickOffset) / m_tickLength);
    double const b = std::ceil((end - m_tickOffset) / m_tickLength);
    if (!fitsInt64(a) || !fitsInt64(b)) {
        m_nextIndex = m_endIndex = 0;
        m_collected = false;
        return;
    }
    m_nextIndex = firstUnfiredTick(static_cast<std::int64_t>(a));
    m_endIndex = static_cast<std::int64_t>(b);
    m_collected = true;
}

void GridTicks::collectForBlock(Transport::PlayheadInfo const* playhead, std::uint64_t frames,
                                double sampleRate) noexcept
{
    m_collected = false;
    m_nextIndex = m_endIndex = 0;
    if (playhead == nullptr || !hasHandler() || !playhead->isPlaying) {
        // Forgetting the last tick lets playback restarted at the same position fire it again. The
        // early returns below keep it.
        m_lastFiredPpq.reset();
        return;
    }
    if (!(sampleRate > 0.0) || frames == 0 || !(playhead->bpm > 0.0)) {
        return;
    }
    double const start = playhead->ppqPosition;
    double const end = start + (static_cast<double>(frames) / sampleRate) * playhead->beatsPerSecond;
    double const framesPerQuarterNote = kSecondsPerMinute * sampleRate / playhead->bpm;
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(framesPerQuarterNote) ||
        !(framesPerQuarterNote > 0.0)) {
        return;
    }
    deriveGrid();
    m_framesPerQuarterNote = framesPerQuarterNote;
    m_lastFrame = frames - 1;
    m_blockStartPpq = start;
    m_blockEndPpq = end;
    setPending(start, end);
}

// Needs a pending tick. Rounding can put a tick just outside the block, so the frame is held
// between 0 and the last one. At 24000 frames per quarter note, a tick 0.01 after the block start
// lands on frame 240.
std::uint64_t GridTicks::frontFrame() const noexcept
{
    double const x = (tickPpq(m_nextIndex) - m_blockStartPpq) * m_framesPerQuarterNote;
    if (!(x > 0.0)) {
        return 0;
    }
    if (x >= static_cast<double>(m_lastFrame)) {
        return m_lastFrame;
    }
    return static_cast<std::uint64_t>(x);
}

void GridTicks::advance() noexcept
{
    // Stored as a position rather than an index, because indices change their meaning when the
    // grid changes.
    m_lastFiredPpq = tickPpq(m_nextIndex);
    ++m_nextIndex;
}

void GridTicks::recollectFrom(std::uint64_t frame) noexcept
{
    if (!m_collected) {
        return;
    }
    // The new tick length must be in place before setPending, which uses it both for the indices
    // and for the already-fired test.
    deriveGrid();
    setPending(static_cast<double>(frame) / m_framesPerQuarterNote + m_blockStartPpq, m_blockEndPpq);
}

} // namespace Vesk::Engine::apiV3
