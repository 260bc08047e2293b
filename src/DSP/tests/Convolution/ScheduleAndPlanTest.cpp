/*
 * Tests the planning side of the convolution, from partition layout to job order. A
 * PartitionSchedule cuts a response length into partitions grouped in size classes; responses are
 * split or transformed along it, and a WorkPlan prices the resulting jobs and derives the credit
 * rate that pays for them. The scheduler tests push small jobs whose ids record the order they ran
 * in, and compare that with hand-worked sequences or a simple model. Many expectations are literal
 * numbers, so a changed layout or price shows up here.
 */
#include "DSP/Convolution/PartitionSchedule.h"
#include "DSP/Convolution/WorkPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

namespace Vesk::DSP
{
namespace
{
// The overhang is the number of samples by which a partition reaches past the end of the response,
// which only the last one can do.
struct ExpectedPartition
{
    std::uint64_t size, offset, overhang;
};

std::vector<ExpectedPartition> partitionsOf(const PartitionSchedule& schedule)
{
    std::vector<ExpectedPartition> result;
    for (const auto& p : schedule.partitions())
    {
        EXPECT_EQ(p.size, std::uint64_t{1} << p.exponent);
        result.push_back({p.size, p.offset, p.overhang});
    }
    return result;
}

// gtest finds this and PrintTo by argument-dependent lookup when it compares and prints vectors of
// partitions, so both must stay in the type's own namespace.
bool operator==(const ExpectedPartition& a, const ExpectedPartition& b)
{
    return a.size == b.size && a.offset == b.offset && a.overhang == b.overhang;
}

void PrintTo(const ExpectedPartition& p, std::ostream* os)
{
    *os << "{" << p.size << " at " << p.offset << ", overhang " << p.overhang << "}";
}

// After the head of 64, the sizes 32 to 4096 appear twice each and end at 16384. The remaining
// 79616 samples need ten partitions of 8192, as nine hold only 73728; the last starts at 90112 and
// ends at 98304, 2304 past the response.
TEST(PartitionSchedule, WorkedExampleOf96000Samples)
{
    const PartitionSchedule schedule(6, 13, 96000);
    std::vector<ExpectedPartition> expected{{64, 0, 0}};
    for (std::uint64_t x = 5; x <= 12; ++x) // each size twice, from offset 2^(x+1)
    {
        expected.push_back({std::uint64_t{1} << x, std::uint64_t{2} << x, 0});
        expected.push_back({std::uint64_t{1} << x, std::uint64_t{3} << x, 0});
    }
    for (std::uint64_t k = 0; k < 10; ++k)
        expected.push_back({8192, 16384 + 8192 * k, k == 9 ? 2304u : 0u});
    EXPECT_EQ(partitionsOf(schedule), expected);
    EXPECT_EQ(schedule.coveredLength(), 98304u);
    EXPECT_EQ(schedule.headSize(), 64u);
    EXPECT_EQ(schedule.maxExponent(), 13u);
    EXPECT_EQ(schedule.maxPartitionSize(), 8192u);

    const auto& classes = schedule.sizeClasses();
    ASSERT_EQ(classes.size(), 9u);
    // Beyond class 0 the phase is half the ratio less one: class 4 has ratio 16 and phase 7.
    const std::uint64_t phases[] = {0, 0, 1, 3, 7, 15, 31, 63, 127};
    for (std::uint64_t c = 0; c < classes.size(); ++c)
    {
        SCOPED_TRACE("class " + std::to_string(c));
        EXPECT_EQ(classes[c].exponent, 5 + c);
        EXPECT_EQ(classes[c].firstPartition, 1 + 2 * c);
        EXPECT_EQ(classes[c].partitionCount, c == 8 ? 10u : 2u);
        EXPECT_EQ(classes[c].offset, std::uint64_t{64} << c);
        EXPECT_EQ(classes[c].ratio, std::uint64_t{1} << c);
        EXPECT_EQ(classes[c].phase, phases[c]);
        EXPECT_EQ(classes[c].ratioExponent, c);
    }
}

TEST(PartitionSchedule, EdgeCases)
{
    struct Case
    {
        std::uint64_t head, max, length;
        std::vector<ExpectedPartition> partitions;
    };
    // The lengths sit where the layout changes. An empty response still gets its head, and one
    // sample past the head, 65, adds a single partition of 32 with 31 samples overhanging, not a
    // pair.
    const Case cases[] = {
        {6, 13, 0, {{64, 0, 0}}},
        {6, 13, 64, {{64, 0, 0}}},
        {6, 13, 65, {{64, 0, 0}, {32, 64, 31}}},
        // remainder equal to the current size: no overhang, no extra partition
        {6, 13, 128, {{64, 0, 0}, {32, 64, 0}, {32, 96, 0}}},
        // a maximum below the head exponent is raised to it
        {3, 1, 80, {{8, 0, 0}, {4, 8, 0}, {4, 12, 0}, {8, 16, 0}, {8, 24, 0}, {8, 32, 0}, {8, 40, 0},
                    {8, 48, 0}, {8, 56, 0}, {8, 64, 0}, {8, 72, 0}}},
        // head exponent 0 counts as 1
        {0, 1, 5, {{2, 0, 0}, {1, 2, 0}, {1, 3, 0}, {2, 4, 1}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("head " + std::to_string(c.head) + " length " + std::to_string(c.length));
        const PartitionSchedule schedule(c.head, c.max, c.length);
        EXPECT_EQ(partitionsOf(schedule), c.partitions);
        std::uint64_t covered = 0;
        for (const auto& p : c.partitions)
            covered += p.size;
        EXPECT_EQ(schedule.coveredLength(), covered);
    }

    // With nothing beyond the head there are no classes, and the maximum exponent reported is the
    // head's 6, not the 13 asked for.
    const PartitionSchedule shortOne(6, 13, 64);
    EXPECT_TRUE(shortOne.sizeClasses().empty());
    EXPECT_EQ(shortOne.maxExponent(), 6u);

    const PartitionSchedule oneMore(6, 13, 65);
    ASSERT_EQ(oneMore.sizeClasses().size(), 1u);
    const auto& only = oneMore.sizeClasses()[0];
    EXPECT_EQ(only.exponent, 5u);
    EXPECT_EQ(only.firstPartition, 1u);
    EXPECT_EQ(only.partitionCount, 1u);
    EXPECT_EQ(only.offset, 64u);
    EXPECT_EQ(only.ratio, 1u);
    EXPECT_EQ(only.phase, 0u);
    EXPECT_EQ(only.ratioExponent, 0u);
}

TEST(SplitResponse, PiecesFollowTheScheduleZeroPadded)
{
    // The size 8 allowed by the maximum is never reached: 4 + 2 + 2 + 4 leaves one sample, which
    // the second partition of 4 takes.
    const PartitionSchedule schedule(2, 3, 13); // 4 | 2 2 | 4 | 4 (overhang 3)
    std::valarray<double> response(13);
    for (std::size_t i = 0; i < 13; ++i)
        response[i] = static_cast<double>(i + 1);
    const SplitResponse split(schedule, response);
    ASSERT_EQ(split.getNumArrays(), schedule.partitions().size());
    std::vector<double> joined;
    for (std::uint64_t i = 0; i < split.getNumArrays(); ++i)
    {
        const auto& piece = split.getSplitArray(i);
        EXPECT_EQ(piece.size(), schedule.partitions()[i].size);
        joined.insert(joined.end(), std::begin(piece), std::end(piece));
    }
    std::vector<double> expected(std::begin(response), std::end(response));
    expected.resize(schedule.coveredLength(), 0.0);
    EXPECT_EQ(joined, expected);
}

// Each transform covers twice the partition length, with the partition in the second half. The
// zero half adds nothing, so the reference sums only the partition's samples and puts their
// position in the angle as length + t. The spectra already contain the factor 1 / (2 * length).
TEST(ResponseSpectra, EachPartitionSpectrumIsTheScaledDftOfZerosThenPartition)
{
    const PartitionSchedule schedule(4, 6, 300);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-1, 1);
    std::valarray<double> response(300);
    for (auto& v : response)
        v = value(random);
    const ResponseSpectra spectra(schedule, response);
    const auto& classes = schedule.sizeClasses();
    ASSERT_EQ(spectra.classCount(), classes.size());
    const long double pi = 3.141592653589793238462643383279502884L;
    for (std::uint64_t c = 0; c < classes.size(); ++c)
    {
        const std::uint64_t length = std::uint64_t{1} << classes[c].exponent;
        // A spectrum has length + 1 bins, and strides are multiples of 8: for length 8 the stride
        // cannot be less than 16.
        EXPECT_EQ(spectra.stride(c) % 8, 0u);
        EXPECT_GT(spectra.stride(c), length);
        EXPECT_EQ(spectra.classSpectra(c).size(), spectra.stride(c) * classes[c].partitionCount);
        for (std::uint64_t j = 0; j < classes[c].partitionCount; ++j)
        {
            const auto& partition = schedule.partitions()[classes[c].firstPartition + j];
            for (std::uint64_t k = 0; k <= length; ++k)
            {
                std::complex<long double> sum = 0;
                for (std::uint64_t t = 0; t < length; ++t)
                {
                    const std::uint64_t sample = partition.offset + t;
                    if (sample >= response.size())
                        break;
                    const long double theta = -2 * pi * static_cast<long double>((length + t) * k % (2 * length)) /
                                              static_cast<long double>(2 * length);
                    sum += static_cast<long double>(response[sample]) *
                           std::complex<long double>(cosl(theta), sinl(theta));
                }
                sum /= static_cast<long double>(2 * length);
                const auto got = spectra.spectrum(c, j)[k];
                EXPECT_NEAR(got.real(), static_cast<double>(sum.real()), 1e-7) << "class " << c << " bin " << k;
                EXPECT_NEAR(got.imag(), static_cast<double>(sum.imag()), 1e-7) << "class " << c << " bin " << k;
            }
        }
    }
}

TEST(ResponseSpectra, PartitionsBeyondTheResponseAreZero)
{
    // The longest response of an engine sets the schedule; a shorter one sharing it.
    const PartitionSchedule schedule(4, 6, 400);
    // valarray takes the value first, then the count: twenty ones. The last class starts at sample
    // 128, well past them, and its bins must be exactly zero, padding included.
    const ResponseSpectra spectra(schedule, std::valarray<double>(1.0, 20));
    const auto& last = spectra.classSpectra(spectra.classCount() - 1);
    for (const auto& bin : last)
        EXPECT_EQ(bin, std::complex<float>(0, 0));
}

// A transform costs size * lg(size) * rate, as in 8 * 3 * 3 = 72. Cascade prices use half the
// size, and lg1 keeps the logarithm at 1 or more so that the transform of size 2 is not free: 93 *
// 1 * 1. A merge is prepare, combine and transform together, 191 + 382 + 93 = 666.
TEST(WorkCost, Prices)
{
    EXPECT_EQ(WorkCost::lg(0), 0u);
    EXPECT_EQ(WorkCost::lg(1), 0u);
    EXPECT_EQ(WorkCost::lg1(1), 1u);
    EXPECT_EQ(WorkCost::lg(1023), 9u);
    EXPECT_EQ(WorkCost::half(1), 1u);
    EXPECT_EQ(WorkCost::transform(8, 3), 72u);
    EXPECT_EQ(WorkCost::cascadePrepare(2), 191u);
    EXPECT_EQ(WorkCost::cascadeTransform(2), 93u);
    EXPECT_EQ(WorkCost::cascadeTransform(64), 93u * 32 * 5);
    EXPECT_EQ(WorkCost::cascadeCombine(64), 382u * 32);
    EXPECT_EQ(WorkCost::cascadeMerge(2), 666u);
    EXPECT_EQ(WorkCost::cascadeMerge(64), 32u * (573 + 93 * 5));
    EXPECT_EQ(WorkCost::classProduct(33, 2), 12606u);
    EXPECT_EQ(WorkCost::classTransform(0), 0u);
    EXPECT_EQ(WorkCost::classTransform(32), 19200u);
    EXPECT_EQ(WorkCost::classOutput(32), 1312u);
    // The flag doubles the rate, 100 for 50 and 186 for 93. The staged plans below are priced at
    // the doubled rates.
    EXPECT_EQ(WorkCost::transformStep(10, true), 1000u);
    EXPECT_EQ(WorkCost::transformStep(10, false), 500u);
    EXPECT_EQ(WorkCost::mergeStep(10, true), 1860u);
    EXPECT_EQ(WorkCost::mergeStep(10, false), 930u);
}

TEST(WorkPlan, ClassAndLevelPlans)
{
    // Small enough for one job, whose cost is the sum of product, transform and output: 12606 +
    // 19200 + 1312 = 33118.
    const auto small = WorkPlan::planClass(5, 2);
    EXPECT_EQ(small.chunk, 2u);
    EXPECT_EQ(small.productJobs, 1u);
    EXPECT_EQ(small.productJobCost, 12606u);
    EXPECT_EQ(small.transformCost, 19200u);
    EXPECT_EQ(small.outputCost, 1312u);
    EXPECT_EQ(small.totalCost, 33118u);
    EXPECT_TRUE(small.single);
    EXPECT_FALSE(small.staged);
    EXPECT_EQ(small.transformJobCount, 1u);

    // 2 x 32768 points: a staged inverse transform, one partition per product job.
    const auto big = WorkPlan::planClass(15, 3);
    EXPECT_TRUE(big.staged);
    EXPECT_FALSE(big.single);
    EXPECT_EQ(big.chunk, 1u);
    EXPECT_EQ(big.productJobs, 3u);
    EXPECT_EQ(big.transformCost, 65536u * 16 * 100);
    EXPECT_EQ(big.transformJobCount, 53u + 3);

    const auto tiny = WorkPlan::planLevel(2);
    EXPECT_EQ(tiny.totalCost, 666u);
    EXPECT_TRUE(tiny.single);
    EXPECT_FALSE(tiny.staged);
    EXPECT_EQ(tiny.jobCount, 1u);

    // A 131072-point transform is beyond the staged sizes: three jobs.
    const auto split = WorkPlan::planLevel(std::uint64_t{1} << 18);
    EXPECT_FALSE(split.single);
    EXPECT_FALSE(split.staged);
    EXPECT_EQ(split.jobCount, 3u);
    // The transform is the largest of the three jobs: 17 * 93 = 1581 per point, against 382 for
    // the combine.
    EXPECT_EQ(split.largestJobCost, 131072u * 17 * 93);

    // A 4096-point transform would outgrow one job in one piece: staged.
    const auto top = WorkPlan::planLevel(8192);
    EXPECT_TRUE(top.staged);
    EXPECT_FALSE(top.single);
    EXPECT_EQ(top.transformCost, 4096u * 12 * 186);
    EXPECT_EQ(top.jobCount, 5u + 4);
    EXPECT_EQ(top.largestJobCost, WorkPlan::levelStepUnits * 186);

    const auto staged = WorkPlan::planLevel(32768); // 16384-point transform
    EXPECT_TRUE(staged.staged);
    EXPECT_FALSE(staged.single);
    EXPECT_EQ(staged.transformCost, 16384u * 14 * 186);
    EXPECT_EQ(staged.jobCount, 22u + 4);
    // The combine is not cut into steps. At this size its 382 * 16384 = 6258688 exceeds one
    // transform step, unlike in the plan for 8192 above.
    EXPECT_EQ(staged.largestJobCost, 382u * 16384);
}

TEST(WorkPlan, CreditCoversTheBusiestCycle)
{
    for (const std::uint64_t length : {65u, 3000u, 96000u, 480000u})
    {
        const PartitionSchedule schedule(6, 13, length);
        const std::uint64_t levels = schedule.maxExponent() - schedule.headExponent() + 2;
        const WorkPlan plan(schedule, levels, 64, 2, 2);
        ASSERT_EQ(plan.levelPlans().size(), levels);
        ASSERT_EQ(plan.classPlans().size(), schedule.sizeClasses().size());
        EXPECT_EQ(plan.basePeriod(), 32u);
        // The class with the largest ratio sets the cycle: for 96000 samples, 256 * 32 = 8192.
        EXPECT_EQ(plan.cycleLength(), schedule.sizeClasses().back().ratio * 32);
        // Credit added over one cycle pays at least 9/8 of the cycle's work at cost scale = cycle.
        EXPECT_GE(plan.creditRate() * plan.cycleLength() * 8, (plan.costPerCycle() - 64) * plan.cycleLength() * 9);
        EXPECT_GT(plan.largestJobCost(), 0u);
    }
}

// Long responses under the default tuning: the largest class's inverse
// transform and the top level's merge are staged like the smaller ones, so
// no job of the busiest cycle outgrows the single-job size.
TEST(WorkPlan, DefaultPlanCutsTheLargestTransformsIntoSteps)
{
    for (const std::uint64_t length : {96000u, 480000u})
        for (const std::uint64_t channels : {1u, 2u})
        {
            const PartitionSchedule schedule(6, 13, length);
            const WorkPlan plan(schedule, schedule.maxExponent() - schedule.headExponent() + 2, 32, channels,
                                channels);
            EXPECT_TRUE(plan.classPlans().back().staged) << length;
            EXPECT_TRUE(plan.levelPlans().back().staged) << length;
            // In one piece, the inverse transform for partitions of 8192 would cost at least 16384
            // * 14 * 50 = 11468800. The combine of a level of 8192 stays whole but fits, at 382 *
            // 4096 = 1564672.
            EXPECT_LE(plan.largestJobCost(), 2'000'000u) << length << " " << channels;
        }
}

// Takes the place of the code that executes jobs. It only notes the id, which job() puts in field
// a, so ran is the order of execution.
struct Recorder
{
    std::vector<std::uint64_t> ran;
    void operator()(const Job& job) { ran.push_back(job.a); }
};

Job job(std::uint64_t id, std::uint64_t deadline, std::uint64_t cost = 1)
{
    return Job(Job::Kind::Product, id, 0, 0, 0, 0, deadline, cost);
}

TEST(WorkScheduler, FullLaneRunsItsOldestJobAtOnce)
{
    // The arguments are lane capacities, credit per sample, cost scale and headroom. Lane 0 holds
    // one job, so the second push has to run the first, although its deadline is far off and there
    // is no credit.
    WorkScheduler scheduler({1, 2}, 0, 1, 0);
    Recorder recorder;
    scheduler.push(0, job(1, 100), recorder);
    EXPECT_TRUE(recorder.ran.empty());
    scheduler.push(0, job(2, 100), recorder);
    EXPECT_EQ(recorder.ran, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(scheduler.queued(), 1u);
    EXPECT_EQ(scheduler.credit(), 0u); // uncharged, and never below zero
}

TEST(WorkScheduler, ZeroCreditRunsOnlyDueJobsAndThoseQueuedBeforeThem)
{
    WorkScheduler scheduler({4, 4}, 0, 1, 0);
    Recorder recorder;
    scheduler.push(0, job(1, 5), recorder);
    scheduler.push(0, job(2, 20), recorder);
    scheduler.push(0, job(3, 8), recorder);
    scheduler.push(0, job(4, 30), recorder);
    scheduler.push(1, job(5, 50), recorder);
    scheduler.push(1, job(6, 10), recorder);
    // Lane 0 runs up to job 3, the last one due at 10. Job 2 is not due but sits ahead of it, and
    // a lane runs only from its front; job 4 waits behind. In lane 1, job 6 brings job 5 along in
    // the same way.
    scheduler.drain(10, recorder);
    EXPECT_EQ(recorder.ran, (std::vector<std::uint64_t>{1, 2, 3, 5, 6}));
    EXPECT_EQ(scheduler.queued(), 1u);
    EXPECT_EQ(scheduler.credit(), 0u);
}

TEST(WorkScheduler, CreditPassPicksTheEarliestDeadlineLowerLaneOnTies)
{
    // Credit for exactly one job of cost 10 at scale 3.
    WorkScheduler scheduler({4, 4, 4}, 0, 3, 10);
    EXPECT_EQ(scheduler.credit(), 30u);
    Recorder recorder;
    scheduler.push(2, job(1, 40, 10), recorder);
    scheduler.push(1, job(2, 40, 10), recorder);
    // A job costs 10 * 3 = 30, the whole starting credit, so one runs and the other waits. The
    // deadlines tie, and lane 1 comes before lane 2.
    scheduler.drain(0, recorder);
    EXPECT_EQ(recorder.ran, (std::vector<std::uint64_t>{2}));

    // The earliest deadline anywhere in a lane chooses it; its head job runs.
    WorkScheduler other({4, 4}, 0, 1, 10);
    Recorder second;
    other.push(0, job(1, 50, 10), second);
    other.push(1, job(2, 100, 10), second);
    other.push(1, job(3, 5, 10), second);
    // Job 3's deadline of 5 selects lane 1, but job 2 is in front there and spends the whole
    // credit of 10, although its own deadline is the latest.
    other.drain(0, second);
    EXPECT_EQ(second.ran, (std::vector<std::uint64_t>{2}));
    // A due job runs even without credit.
    other.drain(5, second);
    EXPECT_EQ(second.ran, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(other.credit(), 0u);
}

// The scheduler against a plain model of its rules that scans every queued
// job, on random streams of mostly ordered deadlines with some out of order.
TEST(WorkScheduler, RunsWhatAFullScanOfItsRulesRuns)
{
    struct Model
    {
        std::vector<std::deque<Job>> lanes;
        std::vector<std::uint64_t> capacities;
        std::uint64_t rate, scale, cap, credit;
        std::vector<std::uint64_t> ran;

        // Credit is unsigned, so a job costing more than is left takes it to zero instead of
        // wrapping round. Due jobs rely on this, as they run whatever they cost.
        void charge(const Job& j) { credit = credit > j.cost * scale ? credit - j.cost * scale : 0; }
        // Making room runs the front job without charging it or looking at its deadline.
        void push(std::uint64_t lane, const Job& j)
        {
            if (lanes[lane].size() == capacities[lane])
            {
                ran.push_back(lanes[lane].front().a);
                lanes[lane].pop_front();
            }
            lanes[lane].push_back(j);
        }
        void drain(std::uint64_t now)
        {
            // First pass, regardless of credit: each lane runs from its front up to its last due
            // job, which keeps the order within the lane.
            for (auto& lane : lanes)
            {
                std::size_t due = 0;
                for (std::size_t i = 0; i < lane.size(); ++i)
                    if (lane[i].deadline <= now)
                        due = i + 1;
                for (; due > 0; --due)
                {
                    charge(lane.front());
                    ran.push_back(lane.front().a);
                    lane.pop_front();
                }
            }
            // Second pass: spends the remaining credit one job at a time. The strict comparison
            // leaves ties to the lower lane. When the chosen lane's front job cannot be paid for,
            // draining stops, even if another lane has a cheaper one.
            for (;;)
            {
                std::deque<Job>* best = nullptr;
                std::uint64_t bestDeadline = 0;
                for (auto& lane : lanes)
                    for (const Job& j : lane)
                        if (best == nullptr || j.deadline < bestDeadline)
                            best = &lane, bestDeadline = j.deadline;
                if (best == nullptr || credit < best->front().cost * scale)
                    return;
                charge(best->front());
                ran.push_back(best->front().a);
                best->pop_front();
            }
        }
    };

    std::mt19937 random(99);
    for (int round = 0; round < 40; ++round)
    {
        const std::vector<std::uint64_t> capacities{3, 6, 12};
        const std::uint64_t rate = random() % 40, scale = 1 + random() % 4, headroom = random() % 60;
        WorkScheduler scheduler(capacities, rate, scale, headroom);
        Model model{std::vector<std::deque<Job>>(3), capacities, rate, scale, headroom * scale, headroom * scale, {}};
        Recorder recorder;
        std::uint64_t now = 0, id = 0;
        std::vector<std::uint64_t> last(3, 0);
        for (int step = 0; step < 400; ++step)
        {
            if (random() % 3 != 0)
            {
                const std::uint64_t lane = random() % 3;
                // Mostly non-decreasing per lane; now and then an earlier one.
                const std::uint64_t deadline =
                    random() % 8 == 0 ? now + random() % 20 : std::max(last[lane], now) + random() % 30;
                // This never falls, so an early deadline does not pull later ones back: after 50
                // and then 20, the next ordered one is again at least 50.
                last[lane] = std::max(last[lane], deadline);
                const Job j = job(++id, deadline, 1 + random() % 12);
                scheduler.push(lane, j, recorder);
                model.push(lane, j);
            }
            else
            {
                const std::uint64_t samples = random() % 16;
                now += samples;
                scheduler.advance(samples);
                // The cap is applied before the new credit is added, not after, so a long advance
                // may exceed it until the next one.
                model.credit = std::min(model.credit, model.cap) + samples * rate;
                scheduler.drain(now, recorder);
                model.drain(now);
                // The whole history is compared, which also covers jobs that pushes into full
                // lanes ran since the last drain.
                ASSERT_EQ(recorder.ran, model.ran) << "round " << round << " step " << step;
                ASSERT_EQ(scheduler.credit(), model.credit);
            }
        }
    }
}

TEST(WorkScheduler, AdvanceCapsAndResetRefills)
{
    WorkScheduler scheduler({}, 5, 2, 7);
    EXPECT_EQ(scheduler.laneCount(), 1u);
    EXPECT_EQ(scheduler.creditCap(), 14u);
    // The return value is the capped credit before earning, 7 * 2 = 14; adding 10 * 5 then makes
    // 64. Advancing by zero earns nothing but trims the excess.
    EXPECT_EQ(scheduler.advance(10), 14u);
    EXPECT_EQ(scheduler.credit(), 64u);
    scheduler.advance(0);
    EXPECT_EQ(scheduler.credit(), 14u);
    Recorder recorder;
    scheduler.push(0, job(1, 0, 7), recorder);
    scheduler.drain(0, recorder);
    EXPECT_EQ(scheduler.credit(), 0u);
    scheduler.push(0, job(2, 9, 1), recorder);
    // reset is given no callback, so the waiting job 2 is dropped without running, and the credit
    // returns to its full 14.
    scheduler.reset();
    EXPECT_EQ(scheduler.queued(), 0u);
    EXPECT_EQ(scheduler.lane(0).count, 0u);
    EXPECT_EQ(scheduler.credit(), 14u);
    // A scale of zero is raised to one; multiplying by zero would make every job free.
    EXPECT_EQ(WorkScheduler({}, 1, 0, 3).costScale(), 1u);
}
} // namespace
} // namespace Vesk::DSP
