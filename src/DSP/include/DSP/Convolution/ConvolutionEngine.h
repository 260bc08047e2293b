#pragma once

#include "DSP/Convolution/AlignedArray.h"
#include "DSP/Convolution/CyclicBuffer.h"
#include "DSP/Convolution/HeadStage.h"
#include "DSP/Convolution/InputFFT.h"
#include "DSP/Convolution/PartitionSchedule.h"
#include "DSP/Convolution/WorkPlan.h"
#include "Fft/RealFft.h"
#include "Fft/StagedFft.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <valarray>
#include <vector>

namespace Vesk::DSP
{
// An inputs x outputs matrix of shared impulse responses; the response from
// input i to output o is entry o * inputs + i, an empty pointer meaning no path.
class ResponseMatrix
{
public:
    using Response = std::shared_ptr<const std::valarray<double>>;

    ResponseMatrix(std::uint64_t inputs, std::uint64_t outputs);

    // The indices must be below the matrix's sizes.
    void set(std::uint64_t input, std::uint64_t output, Response response);
    // n x n, every diagonal entry holding the same response object.
    static ResponseMatrix diagonal(std::uint64_t n, const Response& response);

    std::uint64_t inputs() const noexcept { return inputs_; }
    std::uint64_t outputs() const noexcept { return outputs_; }
    const Response& response(std::uint64_t input, std::uint64_t output) const noexcept
    {
        return responses_[output * inputs_ + input];
    }
    // The largest sample count over all present responses, 0 when none.
    std::uint64_t length() const noexcept;

private:
    std::uint64_t inputs_;
    std::uint64_t outputs_;
    std::vector<Response> responses_;
};

// Zero-latency, non-uniformly partitioned convolution of I inputs with an
// I x O response matrix into O outputs. The head of every response runs in
// the block its input arrives in; longer partitions are computed from cascaded
// input spectra as jobs with deadlines, spread over later blocks by a credit
// scheduler so that the cost per block stays flat. Built off the audio thread;
// process() never allocates, locks or throws.
class ConvolutionEngine
{
public:
    using Ring = Convolution::detail::CyclicBuffer<float>;
    using Position = Ring::BufferPosition;

    struct Tuning
    {
        std::uint64_t headSize = 64;
        std::uint64_t maxPartitionExponent = 13;
        bool automaticHead = true;
        HeadStage::Kind headKind = HeadStage::Kind::Fir; // used when automaticHead is false
        // The head grows to the largest power of two not above the block size
        // (never below headSize), so that a large block is met by one head
        // transform instead of a cascade of small partitions.
        bool headFollowsBlock = true;

        // A fixed head: the largest power of two not above n, at least 4.
        Tuning& setHeadSize(std::uint64_t n) noexcept;
        // The head size used with a given block size.
        std::uint64_t headSizeFor(std::uint64_t blockSize) const noexcept;
        Tuning& setMaxPartitionExponent(std::uint64_t x) noexcept;
        Tuning& setHeadKind(HeadStage::Kind kind) noexcept;
        Tuning& setAutomaticHead() noexcept;
    };

    struct InputStage
    {
        InputStage(std::uint64_t ringSize, InputFFT transform);
        void reset() noexcept;

        Ring ring;
        InputFFT inputTransform;
        Position write;
        Position feed;
    };

    struct ClassOutput
    {
        ClassOutput(const PartitionSchedule::SizeClass& sizeClass, std::uint64_t stepUnits);

        // accumulator (+)= input spectrum of block (d + j) * response partition j,
        // for j in [first, end); the first product replaces the accumulator when
        // `overwrite` is set.
        void product(const SpectrumDelayLine& delayLine, const ResponseSpectra& spectra, std::uint64_t classIndex,
                     std::uint64_t delay, std::uint64_t first, std::uint64_t end, bool overwrite) noexcept;
        void inverseStep(std::uint64_t step) noexcept;
        void wholeInverse() noexcept;
        std::uint64_t transformSteps() const noexcept { return staged ? staged->stepCount() : 1; }

        std::uint64_t exponent;
        std::uint64_t length;
        std::uint64_t partitionCount;
        std::uint64_t firstOffset;
        std::uint64_t bins;
        AlignedArray<std::complex<float>> accumulator;
        std::uint64_t transformSize;
        AlignedArray<float> time;
        std::optional<Fft::RealFft<float>> fft;
        std::optional<Fft::StagedRealFft<float>> staged;
        // The products run on AVX2 + FMA vectors (chosen with the FFT kernels).
        bool wideProducts;
    };

    struct OutputStage
    {
        OutputStage(std::uint64_t ringSize, const PartitionSchedule& schedule, const WorkPlan& plan);
        void reset(const PartitionSchedule& schedule) noexcept;

        Ring ring;
        Position read;
        std::vector<ClassOutput> classOutputs;
        std::vector<Position> classWrite;
    };

    // Throw FFTException for a head size of 4; the short forms use the default tuning.
    ConvolutionEngine(const ResponseMatrix& matrix, std::uint64_t blockSize, const Tuning& tuning);
    ConvolutionEngine(const ResponseMatrix& matrix, std::uint64_t blockSize);
    ConvolutionEngine(const std::valarray<double>& response, std::uint64_t blockSize, const Tuning& tuning);
    ConvolutionEngine(const std::valarray<double>& response, std::uint64_t blockSize);

    // inputs: I pointers to n samples; outputs: O pointers to n samples,
    // overwritten. Any n; calls above the block size are cut into blocks.
    void process(const float* const* inputs, float* const* outputs, std::uint64_t n) noexcept;
    // One input, one output.
    void process(const float* input, float* output, std::uint64_t n) noexcept;
    void reset() noexcept;

    std::uint64_t inputCount() const noexcept { return inputs_; }
    std::uint64_t outputCount() const noexcept { return outputs_; }
    std::uint64_t blockSize() const noexcept { return blockSize_; }
    std::uint64_t pathCount() const noexcept;
    std::uint64_t firstInputFor(std::uint64_t output) const noexcept { return firstInput_[output]; }
    bool outputHasWork(std::uint64_t output) const noexcept { return outputHasWork_[output]; }
    HeadStage::Kind headKind() const noexcept { return headKind_; }
    const PartitionSchedule& schedule() const noexcept { return schedule_; }
    const WorkPlan& plan() const noexcept { return plan_; }
    const std::shared_ptr<const ResponseSpectra>& pathSpectra(std::uint64_t path) const noexcept
    {
        return pathSpectra_[path];
    }

private:
    void build(const ResponseMatrix& matrix, const Tuning& tuning);
    void processBlock(const float* const* inputs, float* const* outputs, std::uint64_t n) noexcept;
    void queueJobs(std::uint64_t now) noexcept;
    void push(std::uint64_t lane, const Job& job) noexcept;
    // The latest deadline queued in a lane, or now if it is later or the lane is empty.
    std::uint64_t lastDeadline(std::uint64_t lane, std::uint64_t now) const noexcept;
    // Where the product job that overwrites a class's accumulator starts.
    std::uint64_t firstProductStart(std::uint64_t sizeClass) const noexcept;
    void creditAndDrain(std::uint64_t now) noexcept;
    void runJob(const Job& job) noexcept;
    void addClassOutput(std::uint64_t output, std::uint64_t sizeClass) noexcept;
    std::uint64_t delayOf(std::uint64_t input, std::uint64_t sizeClass, std::uint64_t blockIndex) const noexcept;

    std::uint64_t inputs_;
    std::uint64_t outputs_;
    PartitionSchedule schedule_;
    WorkPlan plan_;
    std::vector<InputStage> inputStages_;
    std::vector<OutputStage> outputStages_;
    std::vector<std::shared_ptr<const ResponseSpectra>> pathSpectra_;
    std::vector<std::uint64_t> pathInput_;
    std::vector<std::uint64_t> pathOutput_;
    std::vector<std::uint64_t> firstInput_;
    std::vector<bool> outputHasWork_;
    std::vector<std::unique_ptr<HeadStage>> headStages_;
    std::vector<Position> headInput_;
    std::vector<Position> headOutput_;
    HeadStage::Kind headKind_ = HeadStage::Kind::Fir;
    std::uint64_t pending_ = 0;
    std::uint64_t period_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t blockSize_;
    std::vector<const float*> inputPointers_;
    std::vector<float*> outputPointers_;
    std::uint64_t lastCredited_ = 0;
    WorkScheduler scheduler_;
};

std::uint64_t inputRingSize(const PartitionSchedule& schedule, std::uint64_t blockSize);
std::uint64_t outputRingSize(const PartitionSchedule& schedule, std::uint64_t blockSize);
} // namespace Vesk::DSP
