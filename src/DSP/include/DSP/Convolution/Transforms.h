#pragma once

#include "DSP/Convolution/AlignedArray.h"
#include "Fft/ComplexFft.h"
#include "Fft/RealFft.h"

#include <complex>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>

namespace Vesk::DSP
{
// Thrown when a transform wrapper is given a size or arrays it cannot use.
class FFTException : public std::exception
{
};

using FloatArray = AlignedArray<float>;
using ComplexArray = AlignedArray<std::complex<float>>;

namespace Convolution::detail
{
// log2 size of a real transform wrapper, or FFTException.
std::uint64_t validatedRealSize(std::uint64_t size, std::uint64_t realCount, std::uint64_t binCount);

// A real FFT of `size` floats together with its two arrays: `size` floats on
// the time side, size/2 + 1 bins on the spectrum side. Users run
// fft().forward(output()->data(), input()->data()) for the forward wrapper and
// fft().inverse(output()->data(), input()->data()) for the inverse one.
template <bool Forward>
class RealTransform
{
public:
    using InputArray = std::conditional_t<Forward, FloatArray, ComplexArray>;
    using OutputArray = std::conditional_t<Forward, ComplexArray, FloatArray>;

    explicit RealTransform(std::uint64_t size)
        : RealTransform(size, std::make_shared<InputArray>(Forward ? size : size / 2 + 1),
                        std::make_shared<OutputArray>(Forward ? size / 2 + 1 : size))
    {
    }
    RealTransform(std::uint64_t size, std::shared_ptr<InputArray> input, std::shared_ptr<OutputArray> output)
        : size_(size)
        , input_(std::move(input))
        , output_(std::move(output))
        , fft_(validated(size_, input_, output_))
    {
    }

    // log2 size; throws FFTException unless size >= 4 is a power of two, both
    // arrays exist, the time side holds >= size floats and the spectrum side > size/2 bins.
    static std::uint64_t validated(std::uint64_t size, const std::shared_ptr<InputArray>& input,
                                   const std::shared_ptr<OutputArray>& output)
    {
        if (!input || !output)
            throw FFTException();
        const std::uint64_t reals = Forward ? input->size() : output->size();
        const std::uint64_t bins = Forward ? output->size() : input->size();
        return validatedRealSize(size, reals, bins);
    }

    std::uint64_t size() const noexcept { return size_; }
    const std::shared_ptr<InputArray>& input() const noexcept { return input_; }
    const std::shared_ptr<OutputArray>& output() const noexcept { return output_; }
    Fft::RealFft<float>& fft() noexcept { return fft_; }

private:
    std::uint64_t size_;
    std::shared_ptr<InputArray> input_;
    std::shared_ptr<OutputArray> output_;
    Fft::RealFft<float> fft_;
};
} // namespace Convolution::detail

using RealForwardTransform = Convolution::detail::RealTransform<true>;
using RealInverseTransform = Convolution::detail::RealTransform<false>;

// A complex FFT of `size` points (1 allowed) over shared input and output arrays.
class ComplexTransform
{
public:
    struct Forward
    {
    };
    struct Inverse
    {
    };
    static constexpr Forward forward{};
    static constexpr Inverse inverse{};

    ComplexTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input, std::shared_ptr<ComplexArray> output,
                     bool inverse);
    ComplexTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input, std::shared_ptr<ComplexArray> output,
                     Forward);
    ComplexTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input, std::shared_ptr<ComplexArray> output,
                     Inverse);

    // log2 size (0 for size 1); throws FFTException unless size is a power of
    // two, both arrays exist and each holds at least size elements.
    static std::uint64_t validated(std::uint64_t size, const std::shared_ptr<ComplexArray>& input,
                                   const std::shared_ptr<ComplexArray>& output);

    std::uint64_t size() const noexcept { return size_; }
    bool isInverse() const noexcept { return inverse_; }
    const std::shared_ptr<ComplexArray>& input() const noexcept { return input_; }
    const std::shared_ptr<ComplexArray>& output() const noexcept { return output_; }
    Fft::ComplexFft<float>& fft() noexcept { return fft_; }

private:
    std::uint64_t size_;
    bool inverse_;
    std::shared_ptr<ComplexArray> input_;
    std::shared_ptr<ComplexArray> output_;
    Fft::ComplexFft<float> fft_;
};
} // namespace Vesk::DSP
