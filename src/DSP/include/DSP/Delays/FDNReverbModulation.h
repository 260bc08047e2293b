#pragma once

#include "DSP/DelayLines.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vesk::DSP
{
namespace detail
{
// In-place unscaled fast Walsh-Hadamard transform: values = H * values with
// the Sylvester matrix H[r][c] = (-1)^popcount(r & c), butterflies of
// distance 1, 2, 4, … in turn.
template <std::size_t Size>
void fastWalshHadamardScalar(std::array<float, Size>& values) noexcept
{
    static_assert(std::has_single_bit(Size), "the transform needs a power-of-two size");
    for (std::size_t half = 1; half < Size; half *= 2)
        for (std::size_t start = 0; start < Size; start += 2 * half)
            for (std::size_t i = start; i < start + half; ++i)
            {
                const float a = values[i];
                const float b = values[i + half];
                values[i] = a + b;
                values[i + half] = a - b;
            }
}

// The same butterflies in the same order on four lanes at a time, so every
// value equals the scalar transform's bit for bit (a - b is a + (-b)).
template <std::size_t Size>
[[gnu::always_inline]] inline void fastWalshHadamard(std::array<float, Size>& values) noexcept
{
#if defined(__SSE2__)
    if constexpr (Size >= 4)
    {
        constexpr std::size_t vectors = Size / 4;
        __m128 v[vectors];
        for (std::size_t i = 0; i < vectors; ++i)
            v[i] = _mm_loadu_ps(&values[4 * i]);
        const __m128 negateOdd = _mm_castsi128_ps(_mm_set_epi32(int(0x80000000u), 0, int(0x80000000u), 0));
        const __m128 negateHigh = _mm_castsi128_ps(_mm_set_epi32(int(0x80000000u), int(0x80000000u), 0, 0));
        for (std::size_t i = 0; i < vectors; ++i) // distance 1: (a0 + a1, a0 - a1, a2 + a3, a2 - a3)
        {
            const __m128 a = _mm_shuffle_ps(v[i], v[i], _MM_SHUFFLE(2, 2, 0, 0));
            const __m128 b = _mm_shuffle_ps(v[i], v[i], _MM_SHUFFLE(3, 3, 1, 1));
            v[i] = _mm_add_ps(a, _mm_xor_ps(b, negateOdd));
        }
        for (std::size_t i = 0; i < vectors; ++i) // distance 2: (a0 + a2, a1 + a3, a0 - a2, a1 - a3)
        {
            const __m128 a = _mm_shuffle_ps(v[i], v[i], _MM_SHUFFLE(1, 0, 1, 0));
            const __m128 b = _mm_shuffle_ps(v[i], v[i], _MM_SHUFFLE(3, 2, 3, 2));
            v[i] = _mm_add_ps(a, _mm_xor_ps(b, negateHigh));
        }
        for (std::size_t half = 1; half < vectors; half *= 2) // distance 4, 8, …: whole vectors
            for (std::size_t start = 0; start < vectors; start += 2 * half)
                for (std::size_t i = start; i < start + half; ++i)
                {
                    const __m128 a = v[i];
                    const __m128 b = v[i + half];
                    v[i] = _mm_add_ps(a, b);
                    v[i + half] = _mm_sub_ps(a, b);
                }
        for (std::size_t i = 0; i < vectors; ++i)
            _mm_storeu_ps(&values[4 * i], v[i]);
        return;
    }
#endif
    fastWalshHadamardScalar(values);
}
} // namespace detail

// The late reverberation of the reverb effect: Lines delay lines whose outputs
// are mixed by the Hadamard matrix and fed back with per-line gains chosen for
// a decay time. Lines 0 to 3 are slowly modulated; every line can be damped by
// a one-pole low-pass. Even-numbered lines feed the first output, odd-numbered
// lines the second.
template <std::size_t Capacity, std::size_t Lines>
class FDNReverbModulation
{
public:
    static constexpr std::size_t modulatedLines = 4;
    static_assert(Lines >= modulatedLines && std::has_single_bit(Lines), "the network needs a power-of-two number of lines, at least 4");
    static constexpr std::uint64_t minimumDelay = 48;
    static constexpr std::uint64_t maximumDelay = Capacity - 1;
    static constexpr float freezeDecay = 170000.0f;
    static constexpr float referenceRate = 48000.0f;

    explicit FDNReverbModulation(float sampleRate)
        : sampleRate_(sampleRate)
        , dampingTarget_(float(std::exp(-2.0 * std::numbers::pi * 8000.0 / double(sampleRate))))
    {
        for (std::size_t k = 0; k < Lines; ++k)
        {
            // Stagger the wrap points: read at 16 k, write 12000 further on.
            forLine(k, [k](auto& line) {
                line.setOffset(16 * k);
                line.setDelay(line.currentDelay() + 1, true);
                line.setDelay(line.currentDelay() - 1, true);
            });
        }
        for (std::size_t k = 0; k < modulatedLines; ++k)
        {
            Modulation& modulation = modulated_[k].modulation();
            modulation.setControlRate(sampleRate);
            modulation.setRequestedDepth(5.0f);
            modulation.setDepth(5.0f);
            modulation.setRate(0.2f + 0.1f * float(k));
        }
    }

    void setDecayInMilliseconds(float milliseconds) noexcept
    {
        decay_ = milliseconds;
        for (std::size_t k = 0; k < Lines; ++k)
            gains_[k] = milliseconds > freezeDecay ? normalisation : gainFor(lengths_[k]);
    }

    // The delay is the length clamped to [48, Capacity - 1]; the gain follows
    // the unclamped length (without the freeze rule).
    void setLineLength(std::size_t k, std::uint64_t length, bool immediate) noexcept
    {
        if (k >= Lines)
            return;
        lengths_[k] = length;
        const std::uint64_t delay = std::clamp(length, minimumDelay, maximumDelay);
        forLine(k, [&](auto& line) { line.setDelay(delay, immediate); });
        gains_[k] = gainFor(length);
    }

    // Damping on at or below 19990 Hz; the coefficient glides to its target.
    void setDamping(float hz) noexcept
    {
        if (std::isnan(hz))
            return;
        dampingFrequency_ = hz;
        dampingEnabled_ = hz <= 19990.0f;
        if (dampingEnabled_)
            dampingTarget_ = float(std::exp(-2.0 * std::numbers::pi * double(std::max(hz, 0.5f)) / double(sampleRate_)));
    }

    // Adds the sum of the even lines to firstOut and of the odd lines to secondOut.
    //
    // Works in chunks of at most minimumDelay samples: no line's delay (nor
    // any delay a fade is heading for) is shorter, so within a chunk the plain
    // lines only ever read cells written before it. Their outputs are read for
    // the whole chunk first, the network runs sample by sample on those
    // (modulated lines stepped in place, as they read between cells), and the
    // plain lines' inputs are written last. Each value is computed as a
    // sample-by-sample run computes it.
    void processBlockSplitAndSum(const float* input, float* firstOut, float* secondOut, std::size_t n) noexcept
    {
        constexpr std::size_t plainLines = Lines - modulatedLines;
        for (std::size_t at = 0; at < n; at += chunk)
        {
            const std::size_t count = std::min(chunk, n - at);
            std::array<std::uint64_t, plainLines> writeFrom;
            for (std::size_t k = 0; k < plainLines; ++k)
                writeFrom[k] = plain_[k].readAhead(&plainRead_[k], plainLines, count);

            for (std::size_t i = 0; i < count; ++i)
            {
                std::array<float, Lines> mixed = outputs_;
                detail::fastWalshHadamard(mixed);
                const float x = input[at + i];
                for (std::size_t k = 0; k < modulatedLines; ++k)
                    outputs_[k] = modulated_[k].step(x - gains_[k] * mixed[k]);
                const float* read = &plainRead_[i * plainLines];
                float* write = &plainWrite_[i * plainLines];
                for (std::size_t k = modulatedLines; k < Lines; ++k)
                {
                    write[k - modulatedLines] = x - gains_[k] * mixed[k];
                    outputs_[k] = read[k - modulatedLines];
                }

                if (dampingEnabled_)
                {
                    dampingCurrent_ = dampingTarget_ + 0.997f * (dampingCurrent_ - dampingTarget_);
                    const float c = dampingCurrent_;
                    for (std::size_t k = 0; k < Lines; ++k)
                    {
                        dampingStates_[k] = outputs_[k] * (1.0f - c) + dampingStates_[k] * c;
                        outputs_[k] = dampingStates_[k];
                    }
                }

                float first = firstOut[at + i];
                float second = secondOut[at + i];
                for (std::size_t k = 0; k < Lines; k += 2)
                {
                    first += outputs_[k];
                    second += outputs_[k + 1];
                }
                firstOut[at + i] = first;
                secondOut[at + i] = second;
            }

            for (std::size_t k = 0; k < plainLines; ++k)
                plain_[k].writeBehind(writeFrom[k], &plainWrite_[k], plainLines, count);
        }
    }

    ModulatingPlainDelay<Capacity>& modulatedLine(std::size_t k) noexcept { return modulated_[std::min(k, modulatedLines - 1)]; }
    float gain(std::size_t k) const noexcept { return gains_[k]; }
    float dampingFrequency() const noexcept { return dampingFrequency_; }
    std::uint64_t lineLength(std::size_t k) const noexcept { return lengths_[k]; }
    std::uint64_t lineDelay(std::size_t k) const noexcept
    {
        return k < modulatedLines ? modulated_[k].currentDelay() : plain_[k - modulatedLines].currentDelay();
    }
    const std::array<float, Lines>& lineOutputs() const noexcept { return outputs_; }
    float decay() const noexcept { return decay_; }
    bool dampingEnabled() const noexcept { return dampingEnabled_; }
    float dampingCoefficient() const noexcept { return dampingCurrent_; }
    float dampingTarget() const noexcept { return dampingTarget_; }

    // 1 / sqrt(Lines) (0.176776692 for 32 lines), folded into the gains.
    static inline const float normalisation = 1.0f / std::sqrt(float(Lines));

private:
    template <typename Function>
    void forLine(std::size_t k, Function&& function)
    {
        if (k < modulatedLines)
            function(modulated_[k]);
        else
            function(plain_[k - modulatedLines]);
    }

    // normalisation * 0.001^((length / 48000) / (decay / 1000)): a signal
    // circulating through this line alone falls by 60 dB in the decay time.
    float gainFor(std::uint64_t length) const noexcept
    {
        if (!(decay_ > 0.0f))
            return 0.0f;
        const float seconds = float(length) / referenceRate;
        return normalisation * std::pow(0.001f, seconds / (decay_ / 1000.0f));
    }

    float dampingFrequency_ = 20000.0f;
    std::array<std::uint64_t, Lines> lengths_{};
    std::array<float, Lines> outputs_{};
    float decay_ = 100.0f;
    std::array<float, Lines> gains_{};
    std::array<ModulatingPlainDelay<Capacity>, modulatedLines> modulated_;
    std::array<PlainDelay<Capacity>, Lines - modulatedLines> plain_;
    float sampleRate_;
    float dampingTarget_;
    std::array<float, Lines> dampingStates_{};
    // One chunk of the plain lines' outputs and inputs, sample-major.
    static constexpr std::size_t chunk = std::size_t(minimumDelay);
    std::array<float, chunk*(Lines - modulatedLines)> plainRead_{};
    std::array<float, chunk*(Lines - modulatedLines)> plainWrite_{};
    float dampingCurrent_ = 0.0f;
    bool dampingEnabled_ = false;
};
} // namespace Vesk::DSP
