#include "DSP/Convolution/Transforms.h"

#include "Fft/Bits.h"

namespace Vesk::DSP
{
namespace
{
std::uint64_t validatedRealSize(std::uint64_t size, bool arraysPresent, std::uint64_t realCount,
                                std::uint64_t binCount)
{
    if (size < 4 || !Fft::isPowerOfTwo(size) || !arraysPresent || realCount < size || binCount <= size / 2)
        throw FFTException();
    return Fft::floorLog2(size);
}
} // namespace

RealForwardTransform::RealForwardTransform(std::uint64_t size)
    : RealForwardTransform(size, std::make_shared<FloatArray>(size), std::make_shared<ComplexArray>(size / 2 + 1))
{
}

RealForwardTransform::RealForwardTransform(std::uint64_t size, std::shared_ptr<FloatArray> input,
                                           std::shared_ptr<ComplexArray> output)
    : size_(size)
    , input_(std::move(input))
    , output_(std::move(output))
    , fft_(validated(size_, input_, output_))
{
}

std::uint64_t RealForwardTransform::validated(std::uint64_t size, const std::shared_ptr<FloatArray>& input,
                                              const std::shared_ptr<ComplexArray>& output)
{
    const bool present = input && output;
    return validatedRealSize(size, present, present ? input->size() : 0, present ? output->size() : 0);
}

RealInverseTransform::RealInverseTransform(std::uint64_t size)
    : RealInverseTransform(size, std::make_shared<ComplexArray>(size / 2 + 1), std::make_shared<FloatArray>(size))
{
}

RealInverseTransform::RealInverseTransform(std::uint64_t size, std::shared_ptr<ComplexArray> input,
                                           std::shared_ptr<FloatArray> output)
    : size_(size)
    , input_(std::move(input))
    , output_(std::move(output))
    , fft_(validated(size_, input_, output_))
{
}

std::uint64_t RealInverseTransform::validated(std::uint64_t size, const std::shared_ptr<ComplexArray>& input,
                                              const std::shared_ptr<FloatArray>& output)
{
    const bool present = input && output;
    return validatedRealSize(size, present, present ? output->size() : 0, present ? input->size() : 0);
}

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
    if (!Fft::isPowerOfTwo(size) || !input || !output || input->size() < size || output->size() < size)
        throw FFTException();
    return Fft::floorLog2(size);
}
} // namespace Vesk::DSP
