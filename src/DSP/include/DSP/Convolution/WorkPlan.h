#pragma once

#include "DSP/Convolution/PartitionSchedule.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Vesk::DSP
{
// Integer cost model of the engine's work, in abstract cost units.
// lg(n) = floor(log2 n) for n >= 2, else 0; lg1(n) = max(lg(n), 1); half(c) = max(c/2, 1).
struct WorkCost
{
    static std::uint64_t lg(std::uint64_t n) noexcept;
    static std::uint64_t lg1(std::uint64_t n) noexcept { return std::max<std::uint64_t>(lg(n), 1); }
    static std::uint64_t half(std::uint64_t c) noexcept { return std::max<std::uint64_t>(c / 2, 1); }

    static std::uint64_t transform(std::uint64_t n, std::uint64_t unitCost) noexcept { return n * unitCost * lg1(n); }
    static std::uint64_t cascadePrepare(std::uint64_t c) noexcept { return 191 * half(c); }
    static std::uint64_t cascadeTransform(std::uint64_t c) noexcept
    {
        return 93 * half(c) * (c < 4 ? 1 : lg1(half(c)));
    }
    static std::uint64_t cascadeCombine(std::uint64_t c) noexcept { return 382 * half(c); }
    static std::uint64_t cascadeMerge(std::uint64_t c) noexcept
    {
        return cascadePrepare(c) + cascadeTransform(c) + cascadeCombine(c);
    }
    static std::uint64_t classProduct(std::uint64_t bins, std::uint64_t partitions) noexcept
    {
        return 191 * bins * partitions;
    }
    static std::uint64_t classTransform(std::uint64_t length) noexcept
    {
        return length == 0 ? 0 : 100 * length * lg1(2 * length);
    }
    static std::uint64_t classOutput(std::uint64_t length) noexcept { return 41 * length; }
    static std::uint64_t transformStep(std::uint64_t units, bool staged) noexcept { return units * (staged ? 100 : 50); }
    static std::uint64_t mergeStep(std::uint64_t units, bool staged) noexcept { return units * (staged ? 186 : 93); }
};

// The work of one engine, priced once at build time: per input-transform level
// and per size class the job sizes, the busiest cycle's cost and the credit rate.
class WorkPlan
{
public:
    // Work units per step of a staged input transform and of a staged output transform.
    static constexpr std::uint64_t levelStepUnits = 10752;
    static constexpr std::uint64_t classStepUnits = 20000;

    struct LevelPlan
    {
        std::uint64_t totalCost = 0;
        std::uint64_t prepareCost = 0;
        std::uint64_t transformCost = 0;
        std::uint64_t combineCost = 0;
        std::uint64_t jobCount = 1;
        std::uint64_t largestJobCost = 0;
        bool single = true;
        bool staged = false;
    };

    struct ClassPlan
    {
        std::uint64_t chunk = 1;
        std::uint64_t productJobs = 0;
        std::uint64_t productJobCost = 0;
        std::uint64_t transformCost = 0;
        std::uint64_t outputCost = 0;
        std::uint64_t totalCost = 0;
        bool single = true;
        bool staged = false;
        std::uint64_t transformJobCount = 1;
    };

    WorkPlan(const PartitionSchedule& schedule, std::uint64_t levelCount, std::uint64_t blockSize,
             std::uint64_t inputs, std::uint64_t outputs);

    const std::vector<ClassPlan>& classPlans() const noexcept { return classPlans_; }
    const std::vector<LevelPlan>& levelPlans() const noexcept { return levelPlans_; }
    std::uint64_t costPerCycle() const noexcept { return costPerCycle_; }
    std::uint64_t creditRate() const noexcept { return creditRate_; }
    std::uint64_t cycleLength() const noexcept { return cycleLength_; }
    std::uint64_t largestJobCost() const noexcept { return largestJobCost_; }
    std::uint64_t basePeriod() const noexcept { return basePeriod_; }

    static LevelPlan planLevel(std::uint64_t segmentSize);
    static ClassPlan planClass(std::uint64_t exponent, std::uint64_t partitionCount);

private:
    std::vector<ClassPlan> classPlans_;
    std::vector<LevelPlan> levelPlans_;
    std::uint64_t costPerCycle_ = 0;
    std::uint64_t creditRate_ = 0;
    std::uint64_t cycleLength_ = 0;
    std::uint64_t largestJobCost_ = 0;
    std::uint64_t basePeriod_ = 0;
};

struct Job
{
    enum class Kind : std::uint32_t
    {
        Merge = 0,      // a: input, b: level, c: step, d: step + 1 (lane 0)
        ClassWhole = 1, // a: output, b: size class, c: 0, d: partition count (lane class + 1)
        Product = 2,    // a: path, b: size class, c: first partition, d: end partition
        Transform = 3,  // a: output, b: size class, c: step, d: step + 1
        Output = 4      // a: output, b: size class
    };

    Job() = default;
    Job(Kind kind_, std::uint64_t a_, std::uint64_t b_, std::uint64_t c_, std::uint64_t d_, std::uint64_t blockIndex_,
        std::uint64_t deadline_, std::uint64_t cost_) noexcept
        : kind(kind_), a(a_), b(b_), c(c_), d(d_), blockIndex(blockIndex_), deadline(deadline_), cost(cost_)
    {
    }

    Kind kind = Kind::Merge;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    std::uint64_t d = 0;
    std::uint64_t blockIndex = 0;
    std::uint64_t deadline = 0; // absolute sample time
    std::uint64_t cost = 0;
};

// A fixed ring of queued jobs, run strictly in the order they were queued.
// Beside the ring it keeps the running minimum of the queued deadlines (the
// ascending minima of the queue's suffixes, oldest first), so that finding
// the earliest deadline or the due jobs never scans the queue.
struct WorkLane
{
    explicit WorkLane(std::uint64_t capacity)
        : jobs(std::max<std::uint64_t>(capacity, 1))
        , minima(jobs.size())
    {
    }

    std::uint64_t capacity() const noexcept { return jobs.size(); }
    const Job& at(std::uint64_t i) const noexcept { return jobs[(head + i) % jobs.size()]; }
    // Queues behind the others; the lane must not be full.
    void append(const Job& job) noexcept
    {
        jobs[(head + count) % jobs.size()] = job;
        ++count;
        while (minimumCount > 0 && minima[(minimumHead + minimumCount - 1) % minima.size()].deadline > job.deadline)
            --minimumCount;
        minima[(minimumHead + minimumCount) % minima.size()] = {appended, job.deadline};
        ++minimumCount;
        ++appended;
    }
    Job pop() noexcept
    {
        const Job job = jobs[head];
        head = (head + 1) % jobs.size();
        --count;
        if (minima[minimumHead].sequence == appended - count - 1)
        {
            minimumHead = (minimumHead + 1) % minima.size();
            --minimumCount;
        }
        return job;
    }
    // The earliest deadline of the queued jobs; the lane must not be empty.
    std::uint64_t earliestDeadline() const noexcept { return minima[minimumHead].deadline; }
    void clear() noexcept
    {
        head = count = 0;
        minimumHead = minimumCount = 0;
        appended = 0;
    }

    struct Minimum
    {
        std::uint64_t sequence; // the job's place in the order of appends
        std::uint64_t deadline;
    };

    std::vector<Job> jobs;
    std::uint64_t head = 0;
    std::uint64_t count = 0;
    std::vector<Minimum> minima;
    std::uint64_t minimumHead = 0;
    std::uint64_t minimumCount = 0;
    std::uint64_t appended = 0;
};

// Runs queued jobs by deadline within a credit budget: every job whose
// deadline has come runs whatever the credit; earlier jobs run when the
// credit (added per sample, consumed cost x scale per job) affords them.
class WorkScheduler
{
public:
    WorkScheduler(const std::vector<std::uint64_t>& laneCapacities, std::uint64_t creditRate,
                  std::uint64_t costScale, std::uint64_t headroom);

    std::uint64_t laneCount() const noexcept { return lanes_.size(); }
    const WorkLane& lane(std::uint64_t i) const noexcept { return lanes_[i]; }
    std::uint64_t queued() const noexcept { return queued_; }
    std::uint64_t credit() const noexcept { return credit_; }
    std::uint64_t creditCap() const noexcept { return cap_; }
    std::uint64_t creditRate() const noexcept { return creditRate_; }
    std::uint64_t costScale() const noexcept { return costScale_; }

    // Queues a job; a full lane first runs its oldest job at once, uncharged.
    template <typename Run>
    void push(std::uint64_t laneIndex, const Job& job, Run&& run) noexcept
    {
        WorkLane& l = lanes_[laneIndex];
        if (l.count == l.capacity())
        {
            --queued_;
            run(l.pop());
        }
        l.append(job);
        ++queued_;
    }

    // credit = min(credit, cap) + samples * rate; returns the cap.
    std::uint64_t advance(std::uint64_t samples) noexcept
    {
        credit_ = std::min(credit_, cap_) + samples * creditRate_;
        return cap_;
    }

    template <typename Run>
    void drain(std::uint64_t now, Run&& run) noexcept
    {
        // Due pass: per lane, everything up to its last due job, in queue order.
        // Running the head while any queued deadline has come runs exactly
        // the jobs up to the last due one.
        for (WorkLane& l : lanes_)
            while (l.count > 0 && l.earliestDeadline() <= now)
                runCharged(l, run);
        // Credit pass: the lane with the earliest deadline, while affordable.
        while (queued_ > 0)
        {
            WorkLane* best = nullptr;
            std::uint64_t bestDeadline = 0;
            for (WorkLane& l : lanes_)
            {
                if (l.count == 0)
                    continue;
                const std::uint64_t deadline = l.earliestDeadline();
                if (best == nullptr || deadline < bestDeadline)
                {
                    best = &l;
                    bestDeadline = deadline;
                }
            }
            if (credit_ < best->at(0).cost * costScale_)
                return;
            runCharged(*best, run);
        }
    }

    void reset() noexcept;

private:
    template <typename Run>
    void runCharged(WorkLane& l, Run& run) noexcept
    {
        const Job job = l.pop();
        --queued_;
        const std::uint64_t charge = job.cost * costScale_;
        credit_ = credit_ > charge ? credit_ - charge : 0;
        run(job);
    }

    std::vector<WorkLane> lanes_;
    std::uint64_t queued_ = 0;
    std::uint64_t creditRate_;
    std::uint64_t costScale_;
    std::uint64_t cap_;
    std::uint64_t credit_;
};
} // namespace Vesk::DSP
