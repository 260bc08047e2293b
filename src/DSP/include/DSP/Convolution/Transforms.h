#pragma once

#include "DSP/Convolution/AlignedArray.h"
#include "Fft/ComplexFft.h"
#include "Fft/RealFft.h"

#include <complex>
#include <cstdint>
#include <exception>
#include <memory>

namespace Vesk::DSP
{
// Thrown when a transform wrapper is given a size or arrays it cannot use.
class FFTException : public std::exception
{
};

using FloatArray = AlignedArray<float>;
using ComplexArray = AlignedArray<std::complex<float>>;

// A real forward FFT of `size` floats together with its input array (size
// floats) and output array (size/2 + 1 bins). Users run
// fft().forward(output()->data(), input()->data()).
class RealForwardTransform
{
public:
    explicit RealForwardTransform(std::uint64_t size);
    RealForwardTransform(std::uint64_t size, std::shared_ptr<FloatArray> input, std::shared_ptr<ComplexArray> output);

    // log2 size; throws FFTException unless size >= 4 is a power of two, both
    // arrays exist, input holds >= size floats and output > size/2 bins.
    static std::uint64_t validated(std::uint64_t size, const std::shared_ptr<FloatArray>& input,
                                   const std::shared_ptr<ComplexArray>& output);

    std::uint64_t size() const noexcept { return size_; }
    const std::shared_ptr<FloatArray>& input() const noexcept { return input_; }
    const std::shared_ptr<ComplexArray>& output() const noexcept { return output_; }
    Fft::RealFft<float>& fft() noexcept { return fft_; }

private:
    std::uint64_t size_;
    std::shared_ptr<FloatArray> input_;
    std::shared_ptr<ComplexArray> output_;
    Fft::RealFft<float> fft_;
};

// A real inverse FFT: input size/2 + 1 bins, output size floats. Users run
// fft().inverse(output()->data(), input()->data()).
class RealInverseTransform
{
public:
    explicit RealInverseTransform(std::uint64_t size);
    RealInverseTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input, std::shared_ptr<FloatArray> output);

    static std::uint64_t validated(std::uint64_t size, const std::shared_ptr<ComplexArray>& input,
                                   const std::shared_ptr<FloatArray>& output);

    std::uint64_t size() const noexcept { return size_; }
    const std::shared_ptr<ComplexArray>& input() const noexcept { return input_; }
    const std::shared_ptr<FloatArray>& output() const noexcept { return output_; }
    Fft::RealFft<float>& fft() noexcept { return fft_; }

private:
    std::uint64_t size_;
    std::shared_ptr<ComplexArray> input_;
    std::shared_ptr<FloatArray> output_;
    Fft::RealFft<float> fft_;
};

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
