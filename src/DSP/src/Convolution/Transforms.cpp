/*
 * Checks sizes and buffers for the FFT wrappers before a transform is built on them. Both checks
 * return the base-2 logarithm of the size and throw FFTException on a mismatch, so a constructor
 * that fails never reaches its FFT.
 */
#include "DSP/Convolution/Transforms.h"

#include "Fft/Bits.h"

namespace Vesk::DSP
{
std::uint64_t Convolution::detail::validatedRealSize(std::uint64_t size, std::uint64_t realCount, std::uint64_t binCount)
{
    // A real transform of size n has n / 2 + 1 bins: size 8 needs at least 8 samples and 5 bins.
    if (size < 4 || !Fft::isPowerOfTwo(size) || realCount < size || binCount <= size / 2)
        throw FFTException();
    return Fft::floorLog2(size);
}

// validated() reads size_, input_ and output_, so these must be initialised before fft_.
ComplexTransform::ComplexTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input,
                                   std::shared_ptr<ComplexArray> output, bool inverse)
    : size_(size)
    , inverse_(inverse)
    , input_(std::move(input))
    , output_(std::move(output))
    , fft_(validated(size_, input_, output_))
{
}

ComplexTransform::ComplexTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input,
                                   std::shared_ptr<ComplexArray> output, Forward)
    : ComplexTransform(size, std::move(input), std::move(output), false)
{
}

ComplexTransform::ComplexTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input,
                                   std::shared_ptr<ComplexArray> output, Inverse)
    : ComplexTransform(size, std::move(input), std::move(output), true)
{
}

std::uint64_t ComplexTransform::validated(std::uint64_t size, const std::shared_ptr<ComplexArray>& input,
                                          const std::shared_ptr<ComplexArray>& output)
{
    // The null tests come first because the size tests dereference the pointers.
    if (!Fft::isPowerOfTwo(size) || !input || !output || input->size() < size || output->size() < size)
        throw FFTException();
    return Fft::floorLog2(size);
}
} // namespace Vesk::DSP
