/*
 * Convolves the input with the first headSize samples of a response and adds the result to the
 * output ring within the same call. The constructor prepares either a reversed kernel for direct
 * summation or a spectrum for FFT blocks, and cheaperKind picks between them by size. The direct
 * form carries past input in history_, while the FFT form leaves its tails in the output ring.
 */
#include "DSP/Convolution/HeadStage.h"

#include "Fft/Bits.h"
#include "BinProducts.h"

#include <algorithm>
#include <vector>

namespace Vesk::DSP
{
namespace
{
bool isFir(HeadStage::Kind kind)
{
    return kind == HeadStage::Kind::Fir;
}
} // namespace

// Buffers of the unused kind get size 0. The direct form computes 8 outputs at a time, so its
// history holds headSize - 1 old samples plus a block rounded up by at most 7, which makes
// blockSize + headSize + 6.
HeadStage::HeadStage(Kind kind, std::uint64_t headSize, const std::valarray<double>& response, std::uint64_t blockSize)
    : kind_(kind)
    , headSize_(headSize)
    , spectrum_(isFir(kind) ? 0 : headSize + 1)
    , accumulator_(isFir(kind) ? 0 : headSize + 1)
    , time_(isFir(kind) ? 0 : 2 * headSize)
    , kernel_(isFir(kind) ? headSize : 0)
    , history_(isFir(kind) ? std::max<std::uint64_t>(blockSize, 1) + headSize + 6 : 0)
    , scratch_(isFir(kind) ? std::max(2 * headSize, std::max<std::uint64_t>(blockSize, 1) + 7)
                           : std::max(2 * headSize, std::max<std::uint64_t>(blockSize, 1)))
{
    const std::uint64_t taps = std::min<std::uint64_t>(response.size(), headSize);
    if (isFir(kind))
    {
        for (std::uint64_t k = 0; k < taps; ++k)
            kernel_[headSize - 1 - k] = static_cast<float>(response[k]);
        return;
    }
    fft_.emplace(Fft::floorLog2(headSize) + 1);
    Fft::RealFft<double> fft(Fft::floorLog2(headSize) + 1);
    std::vector<double> time(2 * headSize, 0.0);
    std::copy(std::begin(response), std::begin(response) + static_cast<std::ptrdiff_t>(taps), time.begin());
    std::vector<std::complex<double>> bins(headSize + 1);
    fft.forward(bins.data(), time.data());
    // The transform pair's scale factor is folded into the spectrum, so processFft needs no
    // scaling pass.
    const double scale = 1.0 / static_cast<double>(2 * headSize);
    for (std::uint64_t k = 0; k <= headSize; ++k)
        spectrum_[k] = {static_cast<float>(bins[k].real() * scale), static_cast<float>(bins[k].imag() * scale)};
}

HeadStage::Kind HeadStage::cheaperKind(std::uint64_t headSize, std::uint64_t blockSize) noexcept
{
    if (headSize <= 32 || (headSize <= 64 && blockSize < 56) || (headSize > 64 && blockSize < 40))
        return Kind::Fir;
    return Kind::Fft;
}

void HeadStage::processFir(Ring& input, Position& inputPosition, Ring& output, Position& outputPosition,
                           std::uint64_t n) noexcept
{
    if (n == 0)
        return;
    const std::uint64_t h = headSize_;
    float* history = history_.data();
    input.read(inputPosition, history + (h - 1), n);
    const float* __restrict kernel = kernel_.data();
    float* __restrict out = scratch_.data();
    // Works in groups of 8: n = 10 computes 16 outputs. The surplus ones come from leftover
    // history and are dropped, as only n are added to the ring.
    const std::uint64_t rounded = (n + 7) / 8 * 8;
    for (std::uint64_t i = 0; i < rounded; i += 8)
    {
        float acc[8] = {};
        const float* x = history + i;
        for (std::uint64_t j = 0; j < h; ++j)
        {
            const float k = kernel[j];
            for (std::uint64_t t = 0; t < 8; ++t)
                acc[t] += k * x[j + t];
        }
        std::copy(acc, acc + 8, out + i);
    }
    output.add(outputPosition, out, n);
    // Keeps the last headSize - 1 samples as the past of the next call.
    std::copy(history + n, history + n + (h - 1), history);
}

void HeadStage::processFft(Ring& input, Position& inputPosition, Ring& output, Position& outputPosition,
                           std::uint64_t n) noexcept
{
    const std::uint64_t h = headSize_;
    float* time = time_.data();
    while (n > 0)
    {
        const std::uint64_t m = std::min(n, h);
        input.read(inputPosition, time, m);
        std::fill(time + m, time + h, 0.0f);
        fft_->forward(accumulator_.data(), time);
        Convolution::detail::multiplySpectraInPlace(accumulator_.data(), spectrum_.data(), h + 1);
        fft_->inverse(scratch_.data(), accumulator_.data());
        // m samples through h taps give m + h - 1 outputs, which fit in 2h without wrapping round.
        // Moving back by h - 1 lets the next piece overlap the tail: h = 64 and m = 48 add 111 and
        // advance by 48.
        output.add(outputPosition, scratch_.data(), m + h - 1);
        output.moveBack(outputPosition, h - 1);
        n -= m;
    }
}

void HeadStage::reset() noexcept
{
    scratch_.clear();
    history_.clear();
    time_.clear();
    accumulator_.clear();
}
} // namespace Vesk::DSP
