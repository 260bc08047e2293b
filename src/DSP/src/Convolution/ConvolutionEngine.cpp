/*
 * Convolves several inputs with a matrix of responses and sums the results per output, without
 * delaying the signal. The start of each response is handled at once by a HeadStage per path,
 * while the rest is cut into size classes of partitions multiplied as spectra. Input samples go
 * through a ring into an InputFFT, whose merges feed the products; these gather in a ClassOutput,
 * are transformed back and added to the output ring ahead of its read position. Merges, products
 * and inverse transforms are jobs with deadlines, run by a WorkScheduler from credit earned per
 * sample. Jobs must be queued in the order in which they depend on one another.
 */
#include "DSP/Convolution/ConvolutionEngine.h"

#include "Fft/Bits.h"
#include "BinProducts.h"
#include "WideProducts.h"
#include "Fft/KernelSet.h"

#include <algorithm>

namespace Vesk::DSP
{
namespace
{
// The input transform runs from exponent headExponent - 1 up to maxExponent, both included, as
// build sets it up. Head exponent 6 and maximum 10 give levels 5 to 10, which is 10 - 6 + 2 = 6.
std::uint64_t levelCountOf(const PartitionSchedule& schedule)
{
    return schedule.maxExponent() - schedule.headExponent() + 2;
}

// Spreads deadlines over [from, to] in proportion to the work queued so far,
// so that the work due in any one block is a slice of a window, not all of it.
class DeadlinePacer
{
public:
    // A start later than the end is pulled back to it, so the span cannot wrap below zero and each
    // deadline is then `to`. The total is at least 1 because next divides by it.
    DeadlinePacer(std::uint64_t from, std::uint64_t to, std::uint64_t total) noexcept
        : from_(std::min(from, to))
        , span_(to - from_)
        , total_(std::max<std::uint64_t>(total, 1))
    {
    }

    // Adds the cost first, so a job is due when its own share is used up and the last one lands
    // exactly on the end. From 100 to 200 with costs 1, 1 and 2 of a total of 4, the deadlines are
    // 125, 150 and 200.
    std::uint64_t next(std::uint64_t cost) noexcept
    {
        done_ += cost;
        return from_ + span_ * done_ / total_;
    }

private:
    std::uint64_t from_;
    std::uint64_t span_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
};

WorkScheduler makeScheduler(const WorkPlan& plan, std::uint64_t inputs, std::uint64_t outputs)
{
    // One lane per input-transform level, then one per size class: a lane runs
    // its jobs in queue order, so the many steps of a large level's merge, due
    // far ahead, never hold back the smaller levels' merges queued after them.
    // Each level lane holds two merges per input.
    std::vector<std::uint64_t> capacities;
    for (const auto& level : plan.levelPlans())
        capacities.push_back(8 + 2 * inputs * level.jobCount);
    for (const auto& sizeClass : plan.classPlans())
    {
        // Per output: the product jobs of each input, the steps of the inverse transform and one
        // job that adds the result. With 2 outputs, 2 inputs, 3 product jobs and 4 transform steps
        // that is 2 * (6 + 4 + 1) = 22 jobs, and the lane gets room for two such rounds plus 8.
        const std::uint64_t jobs =
            sizeClass.single ? outputs
                             : outputs * (inputs * sizeClass.productJobs + sizeClass.transformJobCount + 1);
        capacities.push_back(2 * jobs + 8);
    }
    // The credit saved up while little work is queued, together with one base
    // period's credit, affords the largest job, so that every job can run from
    // credit before its deadline; it is half the largest job at least, so that
    // work arriving in lumps is still met by saved credit; and no more, so that
    // a burst of queued work is spread over the periods after it instead of
    // being spent in one block.
    const std::uint64_t scale = std::max<std::uint64_t>(plan.cycleLength(), 1);
    // Job cost and credit are compared in units of 1 / cycleLength, which avoids fractions. With a
    // largest cost of 1000, cycle length 64, rate 640 and base period 32, a period earns 20480 /
    // 64 = 320, so the headroom is max(500, 680) = 680. Testing largest > period first keeps the
    // unsigned difference from wrapping.
    const std::uint64_t largest = plan.largestJobCost() * scale;
    const std::uint64_t period = plan.creditRate() * plan.basePeriod();
    const std::uint64_t headroom =
        std::max(plan.largestJobCost() / 2, largest > period ? (largest - period + scale - 1) / scale : 0);
    return WorkScheduler(capacities, plan.creditRate(), plan.cycleLength(), headroom);
}
} // namespace

ResponseMatrix::ResponseMatrix(std::uint64_t inputs, std::uint64_t outputs)
    : inputs_(std::max<std::uint64_t>(inputs, 1))
    , outputs_(std::max<std::uint64_t>(outputs, 1))
    , responses_(inputs_ * outputs_)
{
}

// Responses are stored output by output: with 3 inputs, output 1 and input 2 share index 1 * 3 + 2
// = 5. The engine numbers its paths in the same way.
void ResponseMatrix::set(std::uint64_t input, std::uint64_t output, Response response)
{
    responses_[output * inputs_ + input] = std::move(response);
}

// The n entries share one response pointer, which lets build compute its spectra just once. The
// other entries stay null and cost no products. The loop follows the clamped size, so n = 0 gives
// a 1 x 1 matrix that holds the response.
ResponseMatrix ResponseMatrix::diagonal(std::uint64_t n, const Response& response)
{
    ResponseMatrix matrix(n, n);
    for (std::uint64_t k = 0; k < matrix.inputs_; ++k)
        matrix.set(k, k, response);
    return matrix;
}

// Null entries are skipped, and a matrix without responses has length 0. The engine builds its one
// schedule from this value, so shorter responses share the partition layout of the longest.
std::uint64_t ResponseMatrix::length() const noexcept
{
    std::uint64_t longest = 0;
    for (const auto& response : responses_)
        if (response)
            longest = std::max<std::uint64_t>(longest, response->size());
    return longest;
}

// Rounds down to a power of two and not below 4: 100 becomes 64, and 3 becomes 4. An explicit size
// also stops the head from growing with the block size.
ConvolutionEngine::Tuning& ConvolutionEngine::Tuning::setHeadSize(std::uint64_t n) noexcept
{
    headSize = std::uint64_t{1} << std::max<std::uint64_t>(Fft::floorLog2(n), 2);
    headFollowsBlock = false;
    return *this;
}

// Rounding down keeps a head that follows the block no longer than the block: with headSize 64, a
// block of 300 gives 256, while a block of 48 keeps 64.
std::uint64_t ConvolutionEngine::Tuning::headSizeFor(std::uint64_t blockSize) const noexcept
{
    if (!headFollowsBlock || blockSize <= headSize)
        return headSize;
    return std::uint64_t{1} << Fft::floorLog2(blockSize);
}

ConvolutionEngine::Tuning& ConvolutionEngine::Tuning::setMaxPartitionExponent(std::uint64_t x) noexcept
{
    maxPartitionExponent = std::max<std::uint64_t>(x, 2);
    return *this;
}

ConvolutionEngine::Tuning& ConvolutionEngine::Tuning::setHeadKind(HeadStage::Kind kind) noexcept
{
    automaticHead = false;
    headKind = kind;
    return *this;
}

ConvolutionEngine::Tuning& ConvolutionEngine::Tuning::setAutomaticHead() noexcept
{
    automaticHead = true;
    return *this;
}

// processBlock writes the whole block before the head stages and the input transforms read it, so
// the block needs room beside the samples that still wait for a full base period. Head 64 and
// block 128 give 128 + 64 + 32 = 224.
std::uint64_t inputRingSize(const PartitionSchedule& schedule, std::uint64_t blockSize)
{
    return blockSize + schedule.headSize() + schedule.headSize() / 2;
}

// Results are added well ahead of the read position, a size class starting at its offset into the
// response. The ring has to span that reach plus the block still to be read, or late partitions
// would wrap onto samples not yet output.
std::uint64_t outputRingSize(const PartitionSchedule& schedule, std::uint64_t blockSize)
{
    return schedule.headSize() + blockSize + schedule.coveredLength();
}

ConvolutionEngine::InputStage::InputStage(std::uint64_t ringSize, InputFFT transform)
    : ring(ringSize)
    , inputTransform(std::move(transform))
    , write(ring.start())
    , feed(ring.start())
{
}

void ConvolutionEngine::InputStage::reset() noexcept
{
    ring.clear();
    inputTransform.clear();
    write = ring.start();
    feed = ring.start();
}

// The transform is twice the partition length, hence length + 1 bins for a real signal. Whether
// wide products are used is settled here once, and needs both the build and the selected kernel
// set to offer them. Below a length of 16 the inverse is done in one go even if steps were asked
// for, so later code tests `staged` and not the plan.
ConvolutionEngine::ClassOutput::ClassOutput(const PartitionSchedule::SizeClass& sizeClass, std::uint64_t stepUnits)
    : exponent(sizeClass.exponent)
    , length(std::uint64_t{1} << sizeClass.exponent)
    , partitionCount(sizeClass.partitionCount)
    , firstOffset(sizeClass.offset)
    , bins(length + 1)
    , accumulator(bins)
    , transformSize(2 * length)
    , time(transformSize)
    , wideProducts(Convolution::detail::wideProductsBuilt() &&
                   Fft::selectedKernelSet() == Fft::KernelSet::Avx2Fma)
{
    if (stepUnits != 0 && length >= 16)
        staged.emplace(exponent + 1, stepUnits);
    else
        fft.emplace(exponent + 1);
}

// Partition j of the response meets the input spectrum j blocks older than the one at `delay`:
// delay 1 and partitions 0 to 3 read entries 1 to 4. Only the first product of a call can
// overwrite the accumulator, and only if the caller asks; the others add to it. This replaces a
// separate clearing pass for each block.
void ConvolutionEngine::ClassOutput::product(const SpectrumDelayLine& delayLine, const ResponseSpectra& spectra,
                                             std::uint64_t classIndex, std::uint64_t delay, std::uint64_t first,
                                             std::uint64_t end, bool overwrite) noexcept
{
    for (std::uint64_t j = first; j < end; ++j)
    {
        const std::complex<float>* input = delayLine.entry(delay + j);
        const std::complex<float>* response = spectra.spectrum(classIndex, j);
        if (wideProducts)
            Convolution::detail::multiplySpectraWide(accumulator.data(), input, response, bins,
                                                     j != first || !overwrite);
        else if (j == first && overwrite)
            Convolution::detail::multiplySpectra<false>(accumulator.data(), input, response, bins);
        else
            Convolution::detail::multiplySpectra<true>(accumulator.data(), input, response, bins);
    }
}

// Without a staged transform the step number is ignored and the whole inverse runs, so it must
// then be called just once per block.
void ConvolutionEngine::ClassOutput::inverseStep(std::uint64_t step) noexcept
{
    if (staged)
        staged->inverseStep(step, time.data(), accumulator.data());
    else
        fft->inverse(time.data(), accumulator.data());
}

void ConvolutionEngine::ClassOutput::wholeInverse() noexcept
{
    for (std::uint64_t s = 0; s < transformSteps(); ++s)
        inverseStep(s);
}

ConvolutionEngine::OutputStage::OutputStage(std::uint64_t ringSize, const PartitionSchedule& schedule,
                                            const WorkPlan& plan)
    : ring(ringSize)
    , read(ring.start())
{
    const auto& classes = schedule.sizeClasses();
    classOutputs.reserve(classes.size());
    // A class starts writing `offset` samples ahead of the read position, because its first
    // partition applies to input that much older. This lead is also the time its jobs have to
    // finish.
    for (std::uint64_t c = 0; c < classes.size(); ++c)
    {
        classOutputs.emplace_back(classes[c], plan.classPlans()[c].staged ? WorkPlan::classStepUnits : 0);
        Position position = ring.start();
        ring.advance(position, classes[c].offset);
        classWrite.push_back(position);
    }
}

void ConvolutionEngine::OutputStage::reset(const PartitionSchedule& schedule) noexcept
{
    ring.clear();
    read = ring.start();
    const auto& classes = schedule.sizeClasses();
    for (std::uint64_t c = 0; c < classes.size(); ++c)
    {
        classWrite[c] = ring.start();
        ring.advance(classWrite[c], classes[c].offset);
    }
}

// The initialisers build on one another: the schedule needs the tuned head size and the longest
// response, the plan needs the schedule, and the scheduler needs the plan. blockSize_ is at least
// 1 because process advances by it when it splits long calls.
ConvolutionEngine::ConvolutionEngine(const ResponseMatrix& matrix, std::uint64_t blockSize, const Tuning& tuning)
    : inputs_(matrix.inputs())
    , outputs_(matrix.outputs())
    , schedule_(Fft::floorLog2(tuning.headSizeFor(blockSize)), tuning.maxPartitionExponent, matrix.length())
    , plan_(schedule_, levelCountOf(schedule_), blockSize, inputs_, outputs_)
    , blockSize_(std::max<std::uint64_t>(blockSize, 1))
    , inputPointers_(inputs_)
    , outputPointers_(outputs_)
    , scheduler_(makeScheduler(plan_, inputs_, outputs_))
{
    build(matrix, tuning);
}

ConvolutionEngine::ConvolutionEngine(const std::valarray<double>& response, std::uint64_t blockSize,
                                     const Tuning& tuning)
    : ConvolutionEngine(
          [&] {
              ResponseMatrix matrix(1, 1);
              matrix.set(0, 0, std::make_shared<const std::valarray<double>>(response));
              return matrix;
          }(),
          blockSize, tuning)
{
}

ConvolutionEngine::ConvolutionEngine(const ResponseMatrix& matrix, std::uint64_t blockSize)
    : ConvolutionEngine(matrix, blockSize, Tuning())
{
}

ConvolutionEngine::ConvolutionEngine(const std::valarray<double>& response, std::uint64_t blockSize)
    : ConvolutionEngine(response, blockSize, Tuning())
{
}

void ConvolutionEngine::build(const ResponseMatrix& matrix, const Tuning& tuning)
{
    const std::uint64_t e = schedule_.headExponent();
    const std::uint64_t h = schedule_.headSize();
    const auto& classes = schedule_.sizeClasses();

    std::vector<std::uint64_t> ringLengths;
    // One spectrum more than there are partitions, so that the oldest is still held if the next
    // block's spectrum arrives before a product runs. With 4 partitions and a delay of 1, the
    // products read entries 1 to 4 of 5.
    for (const auto& sizeClass : classes)
        ringLengths.push_back(sizeClass.partitionCount + 1);
    std::vector<InputFFT::MergePlan> mergePlans;
    for (const auto& level : plan_.levelPlans())
        mergePlans.push_back({!level.single, level.staged ? WorkPlan::levelStepUnits : 0});

    inputStages_.reserve(inputs_);
    for (std::uint64_t i = 0; i < inputs_; ++i)
        inputStages_.emplace_back(inputRingSize(schedule_, blockSize_),
                                  InputFFT(e - 1, schedule_.maxExponent(), ringLengths, mergePlans));
    outputStages_.reserve(outputs_);
    for (std::uint64_t o = 0; o < outputs_; ++o)
        outputStages_.emplace_back(outputRingSize(schedule_, blockSize_), schedule_, plan_);

    headKind_ = tuning.automaticHead ? HeadStage::cheaperKind(h, blockSize_) : tuning.headKind;

    // Paths are matched by the address of their response, not by its content, so only paths given
    // the same pointer share spectra. Head stages are not shared, since each keeps the running
    // state of its own path.
    std::vector<std::pair<const std::valarray<double>*, std::shared_ptr<const ResponseSpectra>>> made;
    const std::uint64_t paths = inputs_ * outputs_;
    pathSpectra_.resize(paths);
    headStages_.resize(paths);
    for (std::uint64_t o = 0; o < outputs_; ++o)
    {
        for (std::uint64_t i = 0; i < inputs_; ++i)
        {
            const std::uint64_t p = o * inputs_ + i;
            // The positions are stored before the null test, so that these arrays stay indexed by
            // path number even where a path has no response.
            pathInput_.push_back(i);
            pathOutput_.push_back(o);
            headInput_.push_back(inputStages_[i].ring.start());
            headOutput_.push_back(outputStages_[o].ring.start());
            const auto& response = matrix.response(i, o);
            if (!response)
                continue;
            const auto known = std::find_if(made.begin(), made.end(),
                                            [&](const auto& entry) { return entry.first == response.get(); });
            if (known != made.end())
            {
                pathSpectra_[p] = known->second;
            }
            else
            {
                pathSpectra_[p] = std::make_shared<const ResponseSpectra>(schedule_, *response);
                made.emplace_back(response.get(), pathSpectra_[p]);
            }
            headStages_[p] = std::make_unique<HeadStage>(headKind_, h, *response, blockSize_);
        }
    }
    for (std::uint64_t o = 0; o < outputs_; ++o)
    {
        // Finds the lowest input with a response for this output, whose products open each block
        // by overwriting the accumulator. The value inputs_ stands for none, and such an output
        // gets no jobs at all.
        std::uint64_t first = inputs_;
        for (std::uint64_t i = 0; i < inputs_ && first == inputs_; ++i)
            if (pathSpectra_[o * inputs_ + i])
                first = i;
        firstInput_.push_back(first);
        outputHasWork_.push_back(first != inputs_);
    }
}

std::uint64_t ConvolutionEngine::pathCount() const noexcept
{
    return static_cast<std::uint64_t>(
        std::count_if(pathSpectra_.begin(), pathSpectra_.end(), [](const auto& spectra) { return bool(spectra); }));
}

void ConvolutionEngine::process(const float* input, float* output, std::uint64_t n) noexcept
{
    process(&input, &output, n);
}

void ConvolutionEngine::process(const float* const* inputs, float* const* outputs, std::uint64_t n) noexcept
{
    if (n <= blockSize_)
    {
        processBlock(inputs, outputs, n);
        return;
    }
    // Longer calls are split to what the rings and head stages were sized for: 1000 samples with a
    // block size of 256 run as 256, 256, 256 and 232. The pointer arrays are members, so nothing
    // is allocated here.
    for (std::uint64_t start = 0; start < n; start += blockSize_)
    {
        for (std::uint64_t i = 0; i < inputs_; ++i)
            inputPointers_[i] = inputs[i] + start;
        for (std::uint64_t o = 0; o < outputs_; ++o)
            outputPointers_[o] = outputs[o] + start;
        processBlock(inputPointers_.data(), outputPointers_.data(), std::min(blockSize_, n - start));
    }
}

// Copies all inputs into their rings before any output is written, then runs the heads, whose
// results are needed in this very block. After that, each full base period feeds the transforms
// and queues its jobs.
void ConvolutionEngine::processBlock(const float* const* inputs, float* const* outputs, std::uint64_t n) noexcept
{
    for (std::uint64_t i = 0; i < inputs_; ++i)
        inputStages_[i].ring.write(inputStages_[i].write, inputs[i], n);
    for (std::uint64_t p = 0; p < headStages_.size(); ++p)
        if (headStages_[p])
            headStages_[p]->process(inputStages_[pathInput_[p]].ring, headInput_[p],
                                    outputStages_[pathOutput_[p]].ring, headOutput_[p], n);
    total_ += n;
    pending_ += n;
    const std::uint64_t g = schedule_.basePeriod();
    while (pending_ >= g)
    {
        for (InputStage& stage : inputStages_)
            stage.inputTransform.basePeriod(stage.ring, stage.feed);
        ++period_;
        // The sample time at which this period ended, which may lie before total_ when one block
        // completes several periods. Deadlines are counted from it.
        const std::uint64_t now = period_ * g;
        pending_ -= g;
        queueJobs(now);
        creditAndDrain(now);
    }
    // Credits the samples after the last full period and drains up to total_ before the rings are
    // read. The read below takes and clears the samples before total_, so results due by then have
    // to be in place.
    creditAndDrain(total_);
    for (std::uint64_t o = 0; o < outputs_; ++o)
        outputStages_[o].ring.readAndClear(outputStages_[o].read, outputs[o], n);
}

void ConvolutionEngine::push(std::uint64_t lane, const Job& job) noexcept
{
    scheduler_.push(lane, job, [this](const Job& early) { runJob(early); });
}

void ConvolutionEngine::queueJobs(std::uint64_t now) noexcept
{
    const std::uint64_t g = schedule_.basePeriod();
    const std::uint64_t p = period_;
    const auto& levels = plan_.levelPlans();
    // The inputs advance by the same base periods, so the first one can tell for all of them
    // whether a level has a merge due.
    const InputFFT& reference = inputStages_[0].inputTransform;
    for (std::uint64_t k = 0; k < levels.size(); ++k)
    {
        if (k > 0 && reference.segment(k).blockCount() != 0)
            continue;
        // Levels 0 and 1 both count single base periods, and from there the period doubles per
        // level. At p = 8, level 3 is at block 8 >> 2 = 2 and has until now + 4g.
        const std::uint64_t blockIndex = k == 0 ? p : p >> (k - 1);
        const std::uint64_t deadline = k == 0 ? now + g : now + (g << (k - 1));
        const auto& level = levels[k];
        const std::uint64_t unitCost = level.staged ? 186 : 93;
        // Lists the steps of one merge with their costs: 0 prepares, the next ones transform and
        // the last combines, so 3 transform steps are numbered 0 to 4. It is used twice, to sum
        // the costs and then to push the jobs; sharing the list makes the pacer end exactly on the
        // deadline.
        auto forEachStep = [&](std::uint64_t i, auto&& visit) {
            const auto& segment = inputStages_[i].inputTransform.segment(k);
            if (!segment.deferred())
            {
                visit(0, level.totalCost);
            }
            else if (const auto* staged = segment.stagedTransform())
            {
                visit(0, level.prepareCost);
                for (std::uint64_t s = 1; s <= staged->stepCount(); ++s)
                    visit(s, staged->stepWorkUnits(s - 1) * unitCost);
                visit(staged->stepCount() + 1, level.combineCost);
            }
            else
            {
                const std::uint64_t m = segment.size() / 2;
                const std::uint64_t lgm = segment.size() < 4 ? 0 : WorkCost::lg(m);
                visit(0, level.prepareCost);
                visit(1, m * std::max<std::uint64_t>(lgm, 1) * unitCost);
                visit(2, level.combineCost);
            }
        };
        // A level's merge reads the spectra of the level below, so its steps are
        // paced from that level's last deadline up to its own.
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < inputs_; ++i)
            forEachStep(i, [&](std::uint64_t, std::uint64_t cost) { total += cost; });
        DeadlinePacer pacer(k == 0 ? now : lastDeadline(k - 1, now), deadline, total);
        for (std::uint64_t i = 0; i < inputs_; ++i)
            forEachStep(i, [&](std::uint64_t step, std::uint64_t cost) {
                push(k, Job(Job::Kind::Merge, i, k, step, step + 1, blockIndex, pacer.next(cost), cost));
            });
    }

    const auto& classes = schedule_.sizeClasses();
    for (std::uint64_t n = 0; n < classes.size(); ++n)
    {
        const auto& sizeClass = classes[n];
        // A class comes up once every `ratio` periods, shifted by its phase. With ratio 4 and
        // phase 1 it is queued at p = 5, 9 and 13, for blocks 1, 2 and 3. The mask needs the ratio
        // to be a power of two.
        if (p < sizeClass.ratio || (p & (sizeClass.ratio - 1)) != sizeClass.phase)
            continue;
        const auto& plan = plan_.classPlans()[n];
        const std::uint64_t length = std::uint64_t{1} << sizeClass.exponent;
        const std::uint64_t f = (p - sizeClass.phase) >> sizeClass.ratioExponent;
        // now - phase * g is the end of the input block and a further `length` back is its start;
        // adding the offset gives the output position where its result begins. With g = 32, length
        // 128, offset 384 and phase 1, p = 5 gives 160 + 384 - 32 - 128 = 384.
        const std::uint64_t deadline = now + sizeClass.offset - sizeClass.phase * g - length;
        // Class lanes follow the level lanes, in the order in which makeScheduler lists the
        // capacities.
        const std::uint64_t lane = levels.size() + n;
        if (plan.single)
        {
            for (std::uint64_t o = 0; o < outputs_; ++o)
                if (outputHasWork_[o])
                    push(lane, Job(Job::Kind::ClassWhole, o, n, 0, sizeClass.partitionCount, f, deadline,
                                   plan.totalCost));
            continue;
        }
        // The products of the older partitions need no new input and are queued
        // first; partition 0's products, which read the spectrum that the level's
        // latest merge produces, the inverse transform and the output follow.
        const std::uint64_t merged = std::min(lastDeadline(n, now), deadline);
        auto forEachOlderProduct = [&](std::uint64_t o, auto&& visit) {
            for (std::uint64_t i = 0; i < inputs_; ++i)
                if (pathSpectra_[o * inputs_ + i])
                    for (std::uint64_t q = 1; q < plan.productJobs; ++q)
                        visit(i, q);
        };
        auto forEachNewerJob = [&](std::uint64_t o, auto&& visit) {
            for (std::uint64_t i = 0; i < inputs_; ++i)
                if (pathSpectra_[o * inputs_ + i])
                    visit(Job::Kind::Product, i, std::uint64_t{0}, plan.productJobCost);
            const ClassOutput& out = outputStages_[o].classOutputs[n];
            if (out.staged)
                for (std::uint64_t s = 0; s < out.staged->stepCount(); ++s)
                    visit(Job::Kind::Transform, 0, s, out.staged->stepWorkUnits(s) * 100);
            else
                visit(Job::Kind::Transform, 0, std::uint64_t{0}, plan.transformCost);
            visit(Job::Kind::Output, 0, std::uint64_t{0}, plan.outputCost);
        };
        std::uint64_t olderTotal = 0, newerTotal = 0;
        for (std::uint64_t o = 0; o < outputs_; ++o)
        {
            if (!outputHasWork_[o])
                continue;
            forEachOlderProduct(o, [&](std::uint64_t, std::uint64_t) { olderTotal += plan.productJobCost; });
            forEachNewerJob(o, [&](Job::Kind, std::uint64_t, std::uint64_t, std::uint64_t cost) { newerTotal += cost; });
        }
        // The window is shared in proportion to the work, but the newer jobs
        // start no earlier than the merge.
        const std::uint64_t split =
            std::max(merged, DeadlinePacer(now, deadline, olderTotal + newerTotal).next(olderTotal));
        DeadlinePacer older(now, split, olderTotal);
        DeadlinePacer newer(split, deadline, newerTotal);
        // Job q covers partitions q * chunk up to the next chunk, cut at the end: 10 partitions in
        // chunks of 4 give 0-3, 4-7 and 8-9.
        auto product = [&](std::uint64_t o, std::uint64_t i, std::uint64_t q, std::uint64_t jobDeadline) {
            push(lane, Job(Job::Kind::Product, o * inputs_ + i, n, q * plan.chunk,
                           std::min((q + 1) * plan.chunk, sizeClass.partitionCount), f, jobDeadline,
                           plan.productJobCost));
        };
        for (std::uint64_t o = 0; o < outputs_; ++o)
        {
            if (!outputHasWork_[o])
                continue;
            forEachOlderProduct(o, [&](std::uint64_t i, std::uint64_t q) {
                product(o, i, q, older.next(plan.productJobCost));
            });
            forEachNewerJob(o, [&](Job::Kind kind, std::uint64_t i, std::uint64_t step, std::uint64_t cost) {
                const std::uint64_t jobDeadline = newer.next(cost);
                if (kind == Job::Kind::Product)
                    product(o, i, 0, jobDeadline);
                else
                    push(lane, Job(kind, o, n, step, step + 1, f, jobDeadline, cost));
            });
        }
    }
}

// Together with firstInput_ this identifies the product job that runs first for a block and so
// must overwrite the accumulator. If the queueing order changes, this has to change with it, or
// the sums of two blocks would mix.
std::uint64_t ConvolutionEngine::firstProductStart(std::uint64_t sizeClass) const noexcept
{
    // queueJobs queues the older partitions' products first.
    const auto& plan = plan_.classPlans()[sizeClass];
    return plan.productJobs > 1 ? plan.chunk : 0;
}

// An empty lane has nothing to wait for and gives `now`, which is also the lower limit for a queue
// whose last deadline has passed.
std::uint64_t ConvolutionEngine::lastDeadline(std::uint64_t lane, std::uint64_t now) const noexcept
{
    const WorkLane& l = scheduler_.lane(lane);
    return l.count == 0 ? now : std::max(now, l.at(l.count - 1).deadline);
}

// lastCredited_ makes each sample earn credit once, although processBlock calls this at period
// ends and again at the block's end. With g = 32 and 20 samples already credited, a block of 100
// earns 12, 32, 32 and then 24.
void ConvolutionEngine::creditAndDrain(std::uint64_t now) noexcept
{
    if (now > lastCredited_)
    {
        scheduler_.advance(now - lastCredited_);
        lastCredited_ = now;
    }
    scheduler_.drain(now, [this](const Job& job) { runJob(job); });
}

// Counts the spectra produced after the wanted block: 7 produced and block 5 give 2. For older
// partitions the block's own merge may still be pending, and produced is then one less than
// blockIndex. The unsigned result wraps, but adding a partition number of 1 or more wraps it back
// to the right entry.
std::uint64_t ConvolutionEngine::delayOf(std::uint64_t input, std::uint64_t sizeClass,
                                         std::uint64_t blockIndex) const noexcept
{
    return inputStages_[input].inputTransform.segment(sizeClass).spectra().produced - blockIndex;
}

// Takes the first half of the inverse transform. The write position moves on by one partition
// length per call and does not depend on the job's block number, so blocks must be added once each
// and in order.
void ConvolutionEngine::addClassOutput(std::uint64_t output, std::uint64_t sizeClass) noexcept
{
    OutputStage& stage = outputStages_[output];
    ClassOutput& out = stage.classOutputs[sizeClass];
    stage.ring.add(stage.classWrite[sizeClass], out.time.data(), out.length);
}

// The meaning of job.a depends on the kind: an input for Merge, a path for Product and an output
// for the others. job.b is the level or size class, and job.c the step or first partition.
void ConvolutionEngine::runJob(const Job& job) noexcept
{
    switch (job.kind)
    {
    case Job::Kind::Merge:
        inputStages_[job.a].inputTransform.mergeLevelStep(job.b, job.c, job.blockIndex);
        break;
    case Job::Kind::ClassWhole:
    {
        ClassOutput& out = outputStages_[job.a].classOutputs[job.b];
        // Stays true past inputs without a response, so that the first product actually made
        // clears out the previous block.
        bool first = true;
        for (std::uint64_t i = 0; i < inputs_; ++i)
        {
            const auto& spectra = pathSpectra_[job.a * inputs_ + i];
            if (!spectra)
                continue;
            out.product(inputStages_[i].inputTransform.segment(job.b).spectra(), *spectra, job.b,
                        delayOf(i, job.b, job.blockIndex), 0, out.partitionCount, first);
            first = false;
        }
        out.wholeInverse();
        addClassOutput(job.a, job.b);
        break;
    }
    case Job::Kind::Product:
    {
        const std::uint64_t i = pathInput_[job.a];
        const std::uint64_t o = pathOutput_[job.a];
        outputStages_[o].classOutputs[job.b].product(inputStages_[i].inputTransform.segment(job.b).spectra(),
                                                     *pathSpectra_[job.a], job.b, delayOf(i, job.b, job.blockIndex),
                                                     job.c, job.d, i == firstInput_[o] && job.c == firstProductStart(job.b));
        break;
    }
    case Job::Kind::Transform:
        outputStages_[job.a].classOutputs[job.b].inverseStep(job.c);
        break;
    case Job::Kind::Output:
        addClassOutput(job.a, job.b);
        break;
    }
}

// Restarts the stream while keeping the response spectra. Rings, positions, counters and queued
// jobs must go together, since deadlines and block numbers are counted from sample 0. The class
// accumulators need no clearing, as a block's first product overwrites them.
void ConvolutionEngine::reset() noexcept
{
    for (InputStage& stage : inputStages_)
        stage.reset();
    for (OutputStage& stage : outputStages_)
        stage.reset(schedule_);
    for (std::uint64_t p = 0; p < headStages_.size(); ++p)
    {
        headInput_[p] = inputStages_[pathInput_[p]].ring.start();
        headOutput_[p] = outputStages_[pathOutput_[p]].ring.start();
        if (headStages_[p])
            headStages_[p]->reset();
    }
    lastCredited_ = 0;
    pending_ = 0;
    period_ = 0;
    total_ = 0;
    scheduler_.reset();
}
} // namespace Vesk::DSP
