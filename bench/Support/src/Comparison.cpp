#include "Bench/Comparison.h"

#include <cstdio>
#include <map>
#include <random>

namespace Vesk::Bench
{

namespace
{

struct Declared
{
    std::string row;
    std::string reference;
    double goal;
};

std::vector<Declared>& comparisons()
{
    static std::vector<Declared> list;
    return list;
}

// The console reporter, keeping each row's "per_sample" time on the way.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> perSample;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            if (auto c = run.counters.find("per_sample"); c != run.counters.end())
                perSample[run.benchmark_name()] = c->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

void reportPerChannelSample(benchmark::State& state, std::size_t channelSamplesPerIteration)
{
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(channelSamplesPerIteration),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

std::vector<float> noise(std::size_t frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> x(frames);
    for (float& v : x)
        v = sample(random);
    return x;
}

Comparison::Comparison(std::string row, std::string reference, double goal)
{
    comparisons().push_back({std::move(row), std::move(reference), goal});
}

int runBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool header = false;
    for (const Declared& c : comparisons())
    {
        const auto row = reporter.perSample.find(c.row);
        const auto reference = reporter.perSample.find(c.reference);
        if (row == reporter.perSample.end() || reference == reporter.perSample.end())
            continue;
        if (!header)
        {
            std::printf("\nns per channel sample at 48 kHz, against the reference in the same run\n"
                        "%-48s %-40s %9s %9s %7s %6s\n", "row", "reference", "row ns", "ref ns", "ratio", "goal");
            header = true;
        }
        const double ratio = row->second / reference->second;
        std::printf("%-48s %-40s %9.3f %9.3f %7.3f %s%5.2f\n", c.row.c_str(), c.reference.c_str(), row->second * 1e9,
                    reference->second * 1e9, ratio, ratio <= c.goal ? "<=" : "> ", c.goal);
    }
    return 0;
}

} // namespace Vesk::Bench
