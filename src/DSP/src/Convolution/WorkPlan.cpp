/*
 * Estimates the cost of convolution work, cuts it into jobs of limited size and derives the rate
 * at which work must be paid for to finish in time. planLevel() covers the merging of input
 * spectra, and planClass() the products and inverse transform of one partition size. The WorkPlan
 * constructor adds both up over one full cycle of the largest class to get the credit rate.
 * WorkScheduler holds the job lanes and a credit balance that starts at its cap.
 */
#include "DSP/Convolution/WorkPlan.h"

#include "Fft/Bits.h"

namespace Vesk::DSP
{
namespace
{
constexpr std::uint64_t singleJobLimit = 2'000'000;
// A transform that would cost more than one job in one piece is staged, so that
// no job, the largest size class's and the top level's included, outgrows the
// others.
constexpr std::uint64_t stagedThreshold = singleJobLimit;
// A staged level's and a staged class's largest step.
constexpr std::uint64_t stagedLevelStep = WorkPlan::levelStepUnits * 186;
constexpr std::uint64_t stagedClassStep = WorkPlan::classStepUnits * 100;

std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b)
{
    return (a + b - 1) / b;
}
} // namespace

std::uint64_t WorkCost::lg(std::uint64_t n) noexcept
{
    return n < 2 ? 0 : Fft::floorLog2(n);
}

// Chooses between one job, three jobs (prepare, transform, combine) and a staged transform, which
// is charged double. With n = 1024 there are 10240 units; the transform costs 952320 and the total
// 1539072, so it stays one job. With n = 2048 the transform alone would cost 2095104, over the
// limit, so it is staged. Outside lgn 4 to 16 a transform stays in one piece whatever it costs.
WorkPlan::LevelPlan WorkPlan::planLevel(std::uint64_t c)
{
    LevelPlan plan;
    const std::uint64_t n = WorkCost::half(c);
    plan.prepareCost = 191 * n;
    plan.combineCost = 382 * n;
    const std::uint64_t lgn = c >= 4 ? WorkCost::lg(n) : 0;
    const std::uint64_t units = n * std::max<std::uint64_t>(lgn, 1);
    plan.staged = lgn >= 4 && lgn <= 16 && 93 * units > stagedThreshold;
    plan.transformCost = units * (plan.staged ? 186 : 93);
    plan.totalCost = 573 * n + plan.transformCost;
    plan.single = !plan.staged && plan.totalCost <= singleJobLimit;
    if (plan.staged)
    {
        plan.jobCount = divideRoundingUp(units, levelStepUnits) + 4;
        plan.largestJobCost = std::max(382 * n, stagedLevelStep);
    }
    else if (plan.single)
    {
        plan.jobCount = 1;
        plan.largestJobCost = plan.totalCost;
    }
    else
    {
        plan.jobCount = 3;
        plan.largestJobCost = std::max(382 * n, plan.transformCost);
    }
    return plan;
}

// Groups as many partition products into a job as the limit allows, but at least one. For x = 10 a
// product costs 191 * 1025 = 195775, so a chunk holds 10 and 25 partitions take 3 jobs.
WorkPlan::ClassPlan WorkPlan::planClass(std::uint64_t x, std::uint64_t partitions)
{
    ClassPlan plan;
    const std::uint64_t length = std::uint64_t{1} << x;
    const std::uint64_t q = 191 * (length + 1);
    plan.chunk = q <= singleJobLimit ? std::max<std::uint64_t>(singleJobLimit / q, 1) : 1;
    plan.chunk = std::min(plan.chunk, partitions);
    // No partitions means a chunk of 0, which must not be divided by.
    plan.productJobs = plan.chunk == 0 ? 0 : divideRoundingUp(partitions, plan.chunk);
    // The cost of a full chunk, so an upper bound for a last, shorter one.
    plan.productJobCost = plan.chunk * q;
    const std::uint64_t n = 2 * length;
    const std::uint64_t units = n * WorkCost::lg(n);
    plan.staged = WorkCost::lg1(n) * n * 50 > stagedThreshold && x >= 4 && x <= 62;
    if (plan.staged)
    {
        plan.transformCost = units * 100;
        plan.transformJobCount = (units + classStepUnits - 1) / classStepUnits + 3;
    }
    else
    {
        plan.transformCost = units * 50;
        plan.transformJobCount = 1;
    }
    plan.outputCost = 41 * length;
    plan.totalCost = partitions * q + plan.outputCost + plan.transformCost;
    plan.single = plan.totalCost <= singleJobLimit;
    return plan;
}

WorkPlan::WorkPlan(const PartitionSchedule& schedule, std::uint64_t levelCount, std::uint64_t /*blockSize*/,
                   std::uint64_t inputs, std::uint64_t outputs)
    : basePeriod_(schedule.basePeriod())
{
    const std::uint64_t g = basePeriod_;
    for (std::uint64_t k = 0; k < levelCount; ++k)
        levelPlans_.push_back(planLevel(g << k));
    const auto& classes = schedule.sizeClasses();
    for (const auto& sizeClass : classes)
        classPlans_.push_back(planClass(sizeClass.exponent, sizeClass.partitionCount));

    // The busiest cycle: the second one, when every class runs in its rhythm.
    std::uint64_t firstPeriod = 1, endPeriod = 2;
    if (!classes.empty())
    {
        // Classes are in order of growing size, so the last one has the largest ratio, and the
        // smaller power-of-two ratios divide it. One such cycle therefore contains complete rounds
        // of all classes.
        const std::uint64_t r = classes.back().ratio;
        cycleLength_ = r * g;
        firstPeriod = r;
        endPeriod = 2 * r;
    }
    else
    {
        cycleLength_ = g;
    }
    for (std::uint64_t j = firstPeriod; j < endPeriod; ++j)
    {
        for (std::uint64_t k = 0; k < levelCount; ++k)
        {
            if (k == 0 || j % (std::uint64_t{1} << k) == 0)
            {
                costPerCycle_ += inputs * levelPlans_[k].totalCost;
                largestJobCost_ = std::max(largestJobCost_, levelPlans_[k].largestJobCost);
            }
        }
        for (std::uint64_t c = 0; c < classes.size(); ++c)
        {
            const auto& sizeClass = classes[c];
            // ratio is a power of two, so the mask takes j modulo ratio. A class with ratio 4 and
            // phase 1 runs at j = 5 in the cycle 4 to 7.
            if (j < sizeClass.ratio || (j & (sizeClass.ratio - 1)) != sizeClass.phase)
                continue;
            const ClassPlan& plan = classPlans_[c];
            const std::uint64_t q = 191 * ((std::uint64_t{1} << sizeClass.exponent) + 1);
            if (plan.single)
            {
                // totalCost already includes the products of one input; the other inputs add only
                // products, since they share the output's inverse transform.
                const std::uint64_t job = plan.totalCost + (inputs - 1) * sizeClass.partitionCount * q;
                costPerCycle_ += outputs * job;
                largestJobCost_ = std::max(largestJobCost_, job);
            }
            else
            {
                costPerCycle_ +=
                    outputs * (inputs * plan.productJobs * plan.productJobCost + plan.transformCost + plan.outputCost);
                largestJobCost_ = std::max({largestJobCost_, plan.productJobCost, plan.outputCost,
                                            plan.staged ? stagedClassStep : plan.transformCost});
            }
        }
    }

    // Credit rate: fast enough (in 64ths, plus one) for every class's own work
    // to fit into its window, and 9/8 of the cycle's work on top.
    const std::uint64_t k = costPerCycle_;
    // The rate is credit per cycleLength_ samples, and d is the time a class has for its work. For
    // a cost of 6000000 per cycle, a class cost of 3000000, a cycle of 32 and d = 8, m is 128 + 64
    // = 192 and the rate 216 * 93750 = 20250000. When 64 suffices, the rate is 72/64 of k.
    std::uint64_t m = 64;
    for (std::uint64_t c = 0; c < classes.size(); ++c)
    {
        const std::uint64_t length = std::uint64_t{1} << classes[c].exponent;
        const std::uint64_t d = length - classes[c].phase * g;
        if (d != 0 && k != 0)
            m = std::max(m, (classPlans_[c].totalCost * cycleLength_ * 64 + k * d - 1) / (k * d) + 64);
    }
    creditRate_ = (m + m / 8) * (k / 64);
}

// The scale is raised to at least 1 before the cap is computed from it, and an empty capacity list
// still gives one lane, of capacity 1.
WorkScheduler::WorkScheduler(const std::vector<std::uint64_t>& laneCapacities, std::uint64_t creditRate,
                             std::uint64_t costScale, std::uint64_t headroom)
    : creditRate_(creditRate)
    , costScale_(std::max<std::uint64_t>(costScale, 1))
    , cap_(headroom * costScale_)
    , credit_(cap_)
{
    if (laneCapacities.empty())
        lanes_.emplace_back(1);
    for (const std::uint64_t capacity : laneCapacities)
        lanes_.emplace_back(capacity);
}

void WorkScheduler::reset() noexcept
{
    for (WorkLane& l : lanes_)
        l.clear();
    queued_ = 0;
    credit_ = cap_;
}
} // namespace Vesk::DSP
