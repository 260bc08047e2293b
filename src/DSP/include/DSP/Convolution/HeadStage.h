#pragma once

#include "DSP/Convolution/AlignedArray.h"
#include "DSP/Convolution/CyclicBuffer.h"
#include "Fft/RealFft.h"

#include <complex>
#include <cstdint>
#include <optional>
#include <valarray>

namespace Vesk::DSP
{
// Zero-latency convolution with the first H samples of a response: either a
// direct-form FIR or an overlap-add FFT convolution of each chunk of up to H
// samples, added straight into an output ring.
class HeadStage
{
public:
    using Ring = Convolution::detail::CyclicBuffer<float>;
    using Position = Ring::BufferPosition;

    enum class Kind : std::uint32_t
    {
        Fft = 0,
        Fir = 1
    };

    HeadStage(Kind kind, std::uint64_t headSize, const std::valarray<double>& response, std::uint64_t blockSize);

    static Kind cheaperKind(std::uint64_t headSize, std::uint64_t blockSize) noexcept;

    Kind kind() const noexcept { return kind_; }
    std::uint64_t headSize() const noexcept { return headSize_; }

    // Both take n <= the block size samples from the input ring and add the
    // head's contribution into the output ring; both positions advance by n.
    void processFir(Ring& input, Position& inputPosition, Ring& output, Position& outputPosition,
                    std::uint64_t n) noexcept;
    void processFft(Ring& input, Position& inputPosition, Ring& output, Position& outputPosition,
                    std::uint64_t n) noexcept;
    void process(Ring& input, Position& inputPosition, Ring& output, Position& outputPosition,
                 std::uint64_t n) noexcept
    {
        kind_ == Kind::Fir ? processFir(input, inputPosition, output, outputPosition, n)
                           : processFft(input, inputPosition, output, outputPosition, n);
    }

    void reset() noexcept;

private:
    Kind kind_;
    std::uint64_t headSize_;
    std::optional<Fft::RealFft<float>> fft_;
    AlignedArray<std::complex<float>> spectrum_;
    AlignedArray<std::complex<float>> accumulator_;
    AlignedArray<float> time_;
    AlignedArray<float> kernel_; // reversed
    AlignedArray<float> history_;
    AlignedArray<float> scratch_;
};
} // namespace Vesk::DSP
