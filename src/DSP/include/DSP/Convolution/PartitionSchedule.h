#pragma once

#include "DSP/Convolution/AlignedArray.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <valarray>
#include <vector>

namespace Vesk::DSP
{
// One piece of an impulse response: 2^exponent samples from `offset`; the
// last piece may reach `overhang` samples beyond the response.
struct Partition
{
    Partition(std::uint64_t exponent, std::uint64_t offset, std::uint64_t overhang);

    std::uint64_t exponent;
    std::uint64_t size;
    std::uint64_t offset;
    std::uint64_t overhang;
};

// Where an engine cuts its responses: a head partition of H = 2^e samples,
// then partitions from H/2 upwards, each size twice before it doubles, up to
// 2^maxPartitionExponent; equal sizes are grouped into size classes. The base
// period G = H/2 is the engine's unit of time.
class PartitionSchedule
{
public:
    struct SizeClass
    {
        SizeClass(std::uint64_t exponent, std::uint64_t first, std::uint64_t count, std::uint64_t offset,
                  std::uint64_t headHalf);

        std::uint64_t exponent;
        std::uint64_t firstPartition;
        std::uint64_t partitionCount;
        std::uint64_t offset;
        std::uint64_t ratio;         // partition size / G, at least 1
        std::uint64_t phase;         // 0 when ratio < 2, else ratio/2 - 1
        std::uint64_t ratioExponent; // 0 when ratio < 2, else log2 ratio
    };

    PartitionSchedule(std::uint64_t headExponent, std::uint64_t maxPartitionExponent, std::uint64_t responseLength);

    std::uint64_t headExponent() const noexcept { return headExponent_; }
    std::uint64_t headSize() const noexcept { return std::uint64_t{1} << headExponent_; }
    std::uint64_t basePeriod() const noexcept { return headSize() / 2; }
    std::uint64_t coveredLength() const noexcept { return coveredLength_; }
    std::uint64_t maxExponent() const noexcept;
    std::uint64_t maxPartitionSize() const noexcept { return std::uint64_t{1} << maxExponent(); }
    const std::vector<Partition>& partitions() const noexcept { return partitions_; }
    const std::vector<SizeClass>& sizeClasses() const noexcept { return classes_; }

private:
    std::uint64_t headExponent_;
    std::uint64_t coveredLength_;
    std::vector<Partition> partitions_;
    std::vector<SizeClass> classes_;
};

// A response cut along a schedule: one zero-padded piece per partition.
class SplitResponse
{
public:
    SplitResponse(const PartitionSchedule& schedule, const std::valarray<double>& response);
    ~SplitResponse();
    SplitResponse(SplitResponse&&) noexcept;
    SplitResponse& operator=(SplitResponse&&) noexcept;

    const std::valarray<double>& getSplitArray(std::uint64_t i) const;
    std::uint64_t getNumArrays() const noexcept;

private:
    struct SplitResponseImpl;
    std::unique_ptr<SplitResponseImpl> impl_;
};

// Spectra of every non-head partition of one response: for a class of
// partition size L, partition j's L + 1 bins are the 2L-point transform of
// [L zeros, partition] scaled by 1/(2L), computed in double and stored as
// float from element j * stride(class).
class ResponseSpectra
{
public:
    ResponseSpectra(const PartitionSchedule& schedule, const std::valarray<double>& response);

    std::uint64_t classCount() const noexcept { return spectra_.size(); }
    std::uint64_t stride(std::uint64_t sizeClass) const noexcept { return strides_[sizeClass]; }
    const AlignedArray<std::complex<float>>& classSpectra(std::uint64_t sizeClass) const noexcept
    {
        return spectra_[sizeClass];
    }
    const std::complex<float>* spectrum(std::uint64_t sizeClass, std::uint64_t partition) const noexcept
    {
        return spectra_[sizeClass].data() + partition * strides_[sizeClass];
    }

    // L with its three lowest bits cleared, plus 8.
    static std::uint64_t strideFor(std::uint64_t bins) noexcept { return (bins & ~std::uint64_t{7}) + 8; }

private:
    std::vector<AlignedArray<std::complex<float>>> spectra_;
    std::vector<std::uint64_t> strides_;
};
} // namespace Vesk::DSP
