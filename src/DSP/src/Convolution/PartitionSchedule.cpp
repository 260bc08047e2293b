/*
 * Cuts an impulse response into a head and a tail of partitions whose sizes grow with their
 * offset, then prepares the tail's spectra. PartitionSchedule decides the layout and groups equal
 * neighbouring sizes into classes. SplitResponse copies the samples into zero-padded pieces of
 * those sizes, and ResponseSpectra transforms the pieces class by class. The head, partition 0,
 * belongs to no class and so gets no spectrum here.
 */
#include "DSP/Convolution/PartitionSchedule.h"

#include "Fft/Bits.h"
#include "Fft/RealFft.h"

#include <algorithm>

namespace Vesk::DSP
{
Partition::Partition(std::uint64_t exponent_, std::uint64_t offset_, std::uint64_t overhang_)
    : exponent(exponent_)
    , size(std::uint64_t{1} << exponent_)
    , offset(offset_)
    , overhang(overhang_)
{
}

// ratio is the partition size in units of half the head, and phase is the period within each group
// of ratio periods in which the class runs. With a head of 8, size 16 gives ratio 4 and phase 1,
// while size 4 gives ratio 1 and phase 0.
PartitionSchedule::SizeClass::SizeClass(std::uint64_t exponent_, std::uint64_t first, std::uint64_t count,
                                        std::uint64_t offset_, std::uint64_t headHalf)
    : exponent(exponent_)
    , firstPartition(first)
    , partitionCount(count)
    , offset(offset_)
    , ratio(std::max<std::uint64_t>((std::uint64_t{1} << exponent_) / std::max<std::uint64_t>(headHalf, 1), 1))
    , phase(ratio < 2 ? 0 : ratio / 2 - 1)
    , ratioExponent(ratio < 2 ? 0 : Fft::floorLog2(ratio))
{
}

PartitionSchedule::PartitionSchedule(std::uint64_t headExponent, std::uint64_t maxPartitionExponent,
                                     std::uint64_t responseLength)
    : headExponent_(std::max<std::uint64_t>(headExponent, 1))
{
    const std::uint64_t e = headExponent_;
    const std::uint64_t limit = std::max(maxPartitionExponent, e);
    const std::uint64_t head = std::uint64_t{1} << e;
    partitions_.emplace_back(e, 0, 0);
    coveredLength_ = head;
    if (responseLength > head)
    {
        std::uint64_t remaining = responseLength - head;
        std::uint64_t offset = head;
        std::uint64_t x = e - 1;
        while (remaining > 0)
        {
            const std::uint64_t size = std::uint64_t{1} << x;
            if (remaining < size)
            {
                // The last partition keeps its full size and records the excess. For a head of 8
                // and a response of 30, sizes 8, 4, 4, 8 leave 6 samples, so another 8 is added
                // with an overhang of 2.
                partitions_.emplace_back(x, offset, size - remaining);
                coveredLength_ += size;
                break;
            }
            partitions_.emplace_back(x, offset, 0);
            coveredLength_ += size;
            offset += size;
            // The size doubles only once the next offset is at least twice the new size, so a
            // partition never starts earlier than two of its own lengths into the response. From a
            // head of 8 this gives 4, 4, 8, 8, 16, 16 until the limit is reached.
            if ((std::uint64_t{1} << (x + 2)) <= offset && x < limit)
                ++x;
            remaining -= size;
        }
    }
    const std::uint64_t headHalf = head / 2;
    for (std::uint64_t i = 1; i < partitions_.size(); ++i)
    {
        const Partition& p = partitions_[i];
        if (classes_.empty() || classes_.back().exponent != p.exponent)
            classes_.emplace_back(p.exponent, i, 1, p.offset, headHalf);
        else
            ++classes_.back().partitionCount;
    }
}

std::uint64_t PartitionSchedule::maxExponent() const noexcept
{
    return classes_.empty() ? headExponent_ : classes_.back().exponent;
}

struct SplitResponse::SplitResponseImpl
{
    std::vector<std::valarray<double>> pieces;
};

SplitResponse::SplitResponse(const PartitionSchedule& schedule, const std::valarray<double>& response)
    : impl_(std::make_unique<SplitResponseImpl>())
{
    std::uint64_t start = 0;
    for (const Partition& p : schedule.partitions())
    {
        std::valarray<double> piece(0.0, p.size);
        // Past the end of the response the piece keeps its zeros, so each piece has exactly its
        // partition's size.
        for (std::uint64_t k = 0; k < p.size && start + k < response.size(); ++k)
            piece[k] = response[start + k];
        impl_->pieces.push_back(std::move(piece));
        start += p.size;
    }
}

SplitResponse::~SplitResponse() = default;
SplitResponse::SplitResponse(SplitResponse&&) noexcept = default;
SplitResponse& SplitResponse::operator=(SplitResponse&&) noexcept = default;

const std::valarray<double>& SplitResponse::getSplitArray(std::uint64_t i) const
{
    return impl_->pieces.at(i);
}

std::uint64_t SplitResponse::getNumArrays() const noexcept
{
    return impl_->pieces.size();
}

ResponseSpectra::ResponseSpectra(const PartitionSchedule& schedule, const std::valarray<double>& response)
{
    const SplitResponse split(schedule, response);
    for (const auto& sizeClass : schedule.sizeClasses())
    {
        const std::uint64_t length = std::uint64_t{1} << sizeClass.exponent;
        const std::uint64_t stride = strideFor(length);
        strides_.push_back(stride);
        spectra_.emplace_back(stride * sizeClass.partitionCount);
        auto& destination = spectra_.back();

        Fft::RealFft<double> fft(sizeClass.exponent + 1);
        std::vector<double> time(2 * length, 0.0);
        std::vector<std::complex<double>> bins(length + 1);
        const double scale = 1.0 / static_cast<double>(2 * length);
        for (std::uint64_t j = 0; j < sizeClass.partitionCount; ++j)
        {
            const auto& piece = split.getSplitArray(sizeClass.firstPartition + j);
            // The piece fills the second half of a double-length frame and the first half stays
            // zero. This delay by length moves the part of the circular convolution that is free
            // of wrap-around into the first half of the result. The scale below cancels the gain
            // of an unnormalised forward and inverse pair.
            std::copy(std::begin(piece), std::end(piece), time.begin() + static_cast<std::ptrdiff_t>(length));
            fft.forward(bins.data(), time.data());
            std::complex<float>* out = destination.data() + j * stride;
            for (std::uint64_t k = 0; k <= length; ++k)
                out[k] = {static_cast<float>(bins[k].real() * scale), static_cast<float>(bins[k].imag() * scale)};
        }
    }
}
} // namespace Vesk::DSP
