#pragma once

#include "DSP/Modulation.h"
#include "DSP/detail/BlockLoop.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Fixed-capacity delay lines of the reverb and delay effects and of the
// compressor's look-ahead. All of them allocate only in their constructors and
// write their buffers there once (zero), so processing never touches fresh
// pages. One sample per call; delays are sample counts.
namespace Vesk::DSP
{
namespace detail
{
// Read/write positions and the cross-fade bookkeeping of a ring delay whose
// delay changes are cross-faded (PlainDelay, ModulatingPlainDelay and the
// reverb's all-pass stages): a delay change fades from the old read position
// to the new one over min(old delay / 2, 8192) samples; a change requested
// during a fade waits in one queued slot, where only the latest request
// survives. A pending delay of 0 means none, so delays of 0 are never faded to.
class FadingDelayPositions
{
public:
    static constexpr std::uint64_t kMaxFadeLength = 8192;

    // Delays are clamped to [minDelay, maxDelay]; the lines start at
    // initialDelay with the write index at initialWrite and the read index at 0.
    FadingDelayPositions(std::uint64_t capacity, std::uint64_t minDelay, std::uint64_t maxDelay,
                         std::uint64_t initialDelay, std::uint64_t initialWrite) noexcept
        : m_capacity(capacity), m_minDelay(minDelay), m_maxDelay(maxDelay), m_writeIndex(initialWrite),
          m_currentDelay(initialDelay)
    {
    }

    // Immediate: jump to the new delay now; the read index goes to the
    // stagger offset. Otherwise the change is faded to (or queued behind the
    // pending one). Returns whether the delay jumped.
    bool setDelay(std::uint64_t d, bool immediate) noexcept
    {
        d = std::clamp(d, m_minDelay, m_maxDelay);
        if (d == m_currentDelay)
            return false;
        if (immediate)
        {
            m_currentDelay = d;
            m_pendingDelay = 0;
            m_queuedDelay = 0;
            m_fadeRemaining = 0; // a running fade would switch to a stale position when it ends
            m_readIndex = m_offset % m_capacity;
            m_writeIndex = (m_offset + d) % m_capacity;
            return true;
        }
        if (m_pendingDelay != 0)
            m_queuedDelay = d;
        else
            m_pendingDelay = d;
        return false;
    }

    // Where an immediate change puts the read index (lets an owner stagger lines).
    void setOffset(std::uint64_t offset) noexcept { m_offset = offset; }

    std::uint64_t capacity() const noexcept { return m_capacity; }
    std::uint64_t currentDelay() const noexcept { return m_currentDelay; }
    std::uint64_t pendingDelay() const noexcept { return m_pendingDelay; }
    std::uint64_t queuedDelay() const noexcept { return m_queuedDelay; }
    std::uint64_t fadeRemaining() const noexcept { return m_fadeRemaining; }
    bool isFading() const noexcept { return m_fadeRemaining != 0; }

protected:
    // Starts the fade to the pending delay when one waits and none runs.
    bool startFadeIfPending() noexcept
    {
        if (m_pendingDelay == 0 || m_fadeRemaining != 0)
            return false;
        const std::uint64_t length = std::max<std::uint64_t>(1, std::min(m_currentDelay / 2, kMaxFadeLength));
        m_fadeIn = 0.0f;
        m_fadeOut = 1.0f;
        m_fadeStep = 1.0f / static_cast<float>(length);
        m_fadeReadIndex = (m_writeIndex + m_capacity - m_pendingDelay) % m_capacity;
        m_currentDelay = m_pendingDelay;
        m_fadeRemaining = length;
        return true;
    }

    std::uint64_t advanceWrite() noexcept { return advance(m_writeIndex); }

    std::uint64_t advance(std::uint64_t& index) const noexcept
    {
        const std::uint64_t i = index;
        index = i + 1 == m_capacity ? 0 : i + 1;
        return i;
    }

    // Mixes one faded sample and moves the gains; ends the fade when due.
    float fadeMix(float oldValue, float newValue) noexcept
    {
        const float out = oldValue * m_fadeOut + newValue * m_fadeIn;
        m_fadeOut -= m_fadeStep;
        m_fadeIn += m_fadeStep;
        if (--m_fadeRemaining == 0)
        {
            m_readIndex = m_fadeReadIndex;
            m_pendingDelay = m_queuedDelay;
            m_queuedDelay = 0;
        }
        return out;
    }

    // Reads p moved forward by the LFO offset, linearly interpolated. The
    // buffer holds capacity + 2 cells, the last two mirroring cells 0 and 1
    // (see writeMirrored), so interpolation never wraps.
    float readModulated(const float* buffer, std::uint64_t p, const Modulation& modulation) const noexcept
    {
        if (!modulation.isActive())
            return buffer[p];
        std::uint64_t i = p + static_cast<std::uint64_t>(std::clamp<std::int64_t>(
                                  modulation.integerOffset(), 0, static_cast<std::int64_t>(m_capacity) - 1));
        if (i >= m_capacity)
            i -= m_capacity;
        const float a = buffer[i];
        return a + (buffer[i + 1] - a) * modulation.fractionalOffset();
    }

    // Writes x at the write index (and into its mirror cell) and advances.
    void writeMirrored(float* buffer, float x) noexcept
    {
        const std::uint64_t w = advanceWrite();
        buffer[w] = x;
        if (w < 2)
            buffer[w + m_capacity] = x;
    }

    std::uint64_t m_capacity;
    std::uint64_t m_minDelay;
    std::uint64_t m_maxDelay;
    std::uint64_t m_readIndex = 0;
    std::uint64_t m_fadeReadIndex = 0;
    std::uint64_t m_offset = 0;
    std::uint64_t m_writeIndex;
    std::uint64_t m_fadeRemaining = 0;
    float m_fadeIn = 0.0f;
    float m_fadeOut = 0.0f;
    float m_fadeStep = 0.0f;
    std::uint64_t m_pendingDelay = 0;
    std::uint64_t m_queuedDelay = 0;
    std::uint64_t m_currentDelay;
};

// The plain and modulated lines start with a delay of 12000 samples.
inline constexpr std::uint64_t kInitialLineDelay = 12000;
} // namespace detail

// A ring delay whose delay changes are cross-faded between two read
// positions. Starts with a delay of 12000 samples.
template <std::size_t Capacity>
class PlainDelay : public detail::FadingDelayPositions
{
    static_assert(Capacity > detail::kInitialLineDelay, "the lines start with a delay of 12000 samples");

public:
    PlainDelay()
        : FadingDelayPositions(Capacity, 0, Capacity - 1, detail::kInitialLineDelay, detail::kInitialLineDelay),
          m_buffer(Capacity, 0.0f)
    {
    }

    float step(float x) noexcept
    {
        startFadeIfPending();
        m_buffer[advanceWrite()] = x;
        const float out = m_buffer[advance(m_readIndex)];
        if (m_fadeRemaining == 0)
            return out;
        const float in = m_buffer[advance(m_fadeReadIndex)];
        return fadeMix(out, in);
    }

    // The first half of n steps, for an owner that needs the outputs before it
    // knows the inputs: reads the n outputs into out[0], out[stride], … and
    // returns the write position of the first step, which writeBehind then
    // fills. Gives exactly what n calls of step would while n is at most the
    // delay (and every pending and queued delay), since no step then reads a
    // cell that an earlier step of the n writes.
    std::uint64_t readAhead(float* out, std::size_t stride, std::size_t n) noexcept
    {
        const std::uint64_t first = m_writeIndex;
        if (m_pendingDelay == 0 && m_fadeRemaining == 0)
        {
            // Steady: a run of consecutive cells, wrapping at most once.
            std::uint64_t r = m_readIndex;
            for (std::size_t i = 0; i < n; ++i)
            {
                out[i * stride] = m_buffer[r];
                r = r + 1 == m_capacity ? 0 : r + 1;
            }
            m_readIndex = r;
            m_writeIndex = (m_writeIndex + n) % m_capacity;
            prefetchNext(n);
            return first;
        }
        for (std::size_t i = 0; i < n; ++i)
        {
            startFadeIfPending();
            advanceWrite();
            const float value = m_buffer[advance(m_readIndex)];
            out[i * stride] = m_fadeRemaining == 0 ? value : fadeMix(value, m_buffer[advance(m_fadeReadIndex)]);
        }
        prefetchNext(n);
        return first;
    }

    // The second half: writes the n inputs in[0], in[stride], … from the write
    // position readAhead returned.
    void writeBehind(std::uint64_t first, const float* in, std::size_t stride, std::size_t n) noexcept
    {
        std::uint64_t w = first;
        for (std::size_t i = 0; i < n; ++i)
        {
            m_buffer[w] = in[i * stride];
            w = w + 1 == m_capacity ? 0 : w + 1;
        }
    }

private:
    // Asks for the cells the next n steps read and write: the lines' cells
    // were last touched long ago, so a chunk's loads would otherwise wait on
    // memory.
    void prefetchNext(std::size_t n) const noexcept
    {
        constexpr std::size_t cellsPerLine = 64 / sizeof(float);
        for (std::size_t i = 0; i < n + cellsPerLine; i += cellsPerLine)
        {
            __builtin_prefetch(&m_buffer[(m_readIndex + i) % m_capacity], 0);
            __builtin_prefetch(&m_buffer[(m_writeIndex + i) % m_capacity], 1);
        }
    }

    std::vector<float> m_buffer;
};

// PlainDelay whose read position is moved forward by a triangle LFO and read
// with linear interpolation. The heard delay is the current delay minus the
// LFO offset; the effective depth is kept at most the delay - 3 samples.
template <std::size_t Capacity>
class ModulatingPlainDelay : public detail::FadingDelayPositions
{
    static_assert(Capacity > detail::kInitialLineDelay, "the lines start with a delay of 12000 samples");

public:
    // Two cells past the end mirror cells 0 and 1, so interpolation may read
    // one past the last cell without wrapping.
    ModulatingPlainDelay()
        : FadingDelayPositions(Capacity, 0, Capacity - 1, detail::kInitialLineDelay, detail::kInitialLineDelay),
          m_buffer(Capacity + 2, 0.0f)
    {
    }

    float step(float x) noexcept
    {
        m_modulation.tick();
        if (startFadeIfPending())
            applyDepth();

        writeMirrored(m_buffer.data(), x);

        if (m_fadeRemaining == 0)
            return read(advance(m_readIndex));
        const float oldValue = read(advance(m_readIndex));
        const float newValue = read(advance(m_fadeReadIndex));
        return fadeMix(oldValue, newValue);
    }

    void setModulationDepth(float samples) noexcept
    {
        m_modulation.setRequestedDepth(samples);
        applyDepth();
    }

    void setModulationRate(float hz) noexcept { m_modulation.setRate(hz); }

    // The owner sets the control rate (the sample rate) and the initial rate
    // and depth through this.
    Modulation& modulation() noexcept { return m_modulation; }
    const Modulation& modulation() const noexcept { return m_modulation; }

private:
    void applyDepth() noexcept
    {
        const float limit = static_cast<float>(m_currentDelay) - 3.0f;
        m_modulation.setDepth(std::min(m_modulation.requestedDepth(), limit));
    }

    float read(std::uint64_t p) const noexcept { return readModulated(m_buffer.data(), p, m_modulation); }

    Modulation m_modulation;
    std::vector<float> m_buffer;
};

// Two equal delay lines: a delay change first lets the idle line run at the
// new delay for as long as the longer of the two delays (so its output is
// valid), then fades over to it linearly in FadeLength samples. A change
// requested during a warm-up or fade waits and is replayed when the fade ends.
// At construction both lines delay by Length - 1 samples; requested delays are
// limited to Length - 1.
template <std::size_t Length, std::size_t FadeLength>
class CrossfadeDelay
{
public:
    static_assert(Length > 0 && FadeLength > 0);
    static constexpr std::size_t LineLength = Length;
    static constexpr std::size_t FadeSize = FadeLength;

    CrossfadeDelay() : m_lines{Line(), Line()} {}

    float step(float x) noexcept
    {
        if (m_fadeRemaining != 0)
        {
            if (--m_fadeRemaining != 0)
            {
                const float active = m_lines[m_active].step(x);
                const float idle = m_lines[1 - m_active].step(x);
                m_fadeIn += m_fadeStep;
                m_fadeOut -= m_fadeStep;
                return m_fadeOut * active + m_fadeIn * idle;
            }
            m_active = 1 - m_active;
            if (m_changePending)
            {
                m_changePending = false;
                fadeToNewDelta(m_pendingDelay);
            }
        }
        else if (m_warmUpRemaining != 0)
        {
            (void)m_lines[1 - m_active].step(x);
            if (--m_warmUpRemaining == 0)
            {
                m_fadeRemaining = FadeLength;
                m_fadeIn = 0.0f;
                m_fadeOut = 1.0f;
            }
        }
        return m_lines[m_active].step(x);
    }

    void processBlock(float* buffer, std::size_t count) noexcept { detail::processEach(*this, buffer, buffer, count); }

    // Prepares the idle line for delay d and starts its warm-up.
    void fadeToNewDelta(std::uint64_t d) noexcept
    {
        d = clampDelay(d);
        Line& idle = m_lines[1 - m_active];
        idle.setDelay(d);
        m_rememberedDelay[1 - m_active] = d;
        m_warmUpRemaining = std::max(m_rememberedDelay[0], m_rememberedDelay[1]) + 1;
    }

    void setDelayInSamples(std::uint64_t d, bool immediate) noexcept
    {
        if (immediate)
        {
            m_changePending = false;
            d = clampDelay(d);
            m_lines[0].setDelay(d);
            m_lines[1].setDelay(d);
        }
        else if (m_warmUpRemaining != 0 || m_fadeRemaining != 0)
        {
            m_changePending = true;
            m_pendingDelay = d;
        }
        else
        {
            fadeToNewDelta(d);
        }
    }

    bool isChanging() const noexcept { return m_warmUpRemaining != 0 || m_fadeRemaining != 0 || m_changePending; }
    std::uint64_t warmUpRemaining() const noexcept { return m_warmUpRemaining; }
    std::uint64_t fadeRemaining() const noexcept { return m_fadeRemaining; }

private:
    static std::uint64_t clampDelay(std::uint64_t d) noexcept { return std::min<std::uint64_t>(d, Length - 1); }

    struct Line
    {
        Line() : buffer(Length, 0.0f) {}

        // Write first, then read: a delay of d returns the input of d samples ago.
        float step(float x) noexcept
        {
            buffer[writeIndex] = x;
            writeIndex = writeIndex + 1 == Length ? 0 : writeIndex + 1;
            const float y = buffer[readIndex];
            readIndex = readIndex + 1 == Length ? 0 : readIndex + 1;
            return y;
        }
        void setDelay(std::uint64_t d) noexcept { readIndex = (writeIndex + Length - d) % Length; }

        std::uint64_t writeIndex = 0;
        std::uint64_t readIndex = Length > 1 ? 1 : 0;
        std::vector<float> buffer;
    };

    float m_fadeIn = 0.0f;
    float m_fadeOut = 1.0f;
    float m_fadeStep = 1.0f / static_cast<float>(FadeLength);
    std::uint64_t m_warmUpRemaining = 0;
    std::uint64_t m_fadeRemaining = 0;
    std::size_t m_active = 0;
    bool m_changePending = false;
    std::uint64_t m_pendingDelay = 0;
    std::uint64_t m_rememberedDelay[2] = {Length - 1, Length - 1};
    Line m_lines[2];
};
} // namespace Vesk::DSP
