/*
 * Runs the selected benchmarks and then checks their counters against the declared goals.
 * `Comparison` and `CounterGoal` objects fill two process-wide lists, which `runBenchmarks` walks
 * once the run is over. In between, the reporter files each successful run's counters under its
 * row name, which is how a declared name finds its numbers. The "per_sample" counter set by
 * `reportPerChannelSample` links a benchmark body to the ratio table. A missed goal is only
 * printed and leaves the exit code at 0.
 */
#include "Bench/Comparison.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <map>
#include <random>

namespace Vesk::Bench
{

namespace
{

struct Declared
{
    // Looked up as a whole key, so it must equal the printed benchmark name, arguments included.
    std::string row;
    std::string reference;
    double goal;
};

std::vector<Declared>& comparisons()
{
    // Built on first use, so a declaration in another source file can append during static
    // initialization, whatever order the files are initialized in.
    static std::vector<Declared> list;
    return list;
}

// A counter goal: `reference` holds the counter's name.
std::vector<Declared>& counterGoals()
{
    static std::vector<Declared> list;
    return list;
}

// Works on a copy because sorting reorders the values. `v` must not be empty; the caller skips
// empty lists first. The values 1, 2, 4, 9 give 0.5 * (2 + 4) = 3.
double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The console reporter, keeping each row's "per_sample" times on the way
// (one per repetition).
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, std::vector<double>> perSample;
    std::map<std::string, double> aggregateMedian;
    std::map<std::string, std::map<std::string, std::vector<double>>> counters; // row -> counter -> repetitions
    std::map<std::string, std::map<std::string, double>> counterMedian;        // from the aggregates alone

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            // With --benchmark_report_aggregates_only only the aggregates
            // come here: keep the median's.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                if (auto c = run.counters.find("per_sample"); c != run.counters.end())
                    aggregateMedian[run.run_name.str()] = c->second.value;
            // `run_name` leaves out the aggregate's suffix, so the median lands under the same key
            // as the repetitions would.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                for (const auto& [name, counter] : run.counters)
                    counterMedian[run.run_name.str()][name] = counter.value;
            // Aggregates stop here; otherwise a mean or a standard deviation would count as one
            // more repetition. Runs that ended in an error are dropped too.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            for (const auto& [name, counter] : run.counters)
                counters[run.run_name.str()][name].push_back(counter.value);
            if (auto c = run.counters.find("per_sample"); c != run.counters.end())
                perSample[run.run_name.str()].push_back(c->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median of a row's repetitions, or nothing when it did not run.
    std::optional<double> median(const std::string& row) const
    {
        const auto it = perSample.find(row);
        if (it == perSample.end() || it->second.empty())
        {
            if (const auto aggregate = aggregateMedian.find(row); aggregate != aggregateMedian.end())
                return aggregate->second;
            return std::nullopt;
        }
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
};

} // namespace

void reportPerChannelSample(benchmark::State& state, std::size_t channelSamplesPerIteration)
{
    // The two flags make the library report time / (iterations * samples). With the default 2 *
    // 48000 = 96000 samples, an iteration of 0.96 ms gives 1e-8 s, printed later as 10 ns.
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

std::vector<float> interleavedStereoNoise(std::size_t frames, unsigned seed)
{
    auto const left = noise(frames, seed);
    auto const right = noise(frames, seed + 1);
    std::vector<float> interleaved(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = 0.5f * left[i];
        interleaved[2 * i + 1] = 0.5f * right[i];
    }
    return interleaved;
}

Comparison::Comparison(std::string row, std::string reference, double goal)
{
    comparisons().push_back({std::move(row), std::move(reference), goal});
}

CounterGoal::CounterGoal(std::string row, std::string counter, double goal)
{
    counterGoals().push_back({std::move(row), std::move(counter), goal});
}

int runBenchmarks(int argc, char** argv)
{
    // Removes the flags the library knows from argv, so whatever is left is unrecognized and ends
    // the program with 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool header = false;
    for (const Declared& c : comparisons())
    {
        const auto row = reporter.median(c.row);
        const auto reference = reporter.median(c.reference);
        // A row left out by a filter or stopped by an error has no median, and neither has a name
        // that matches no row; the comparison is then passed over without a message.
        if (!row || !reference)
            continue;
        if (!header)
        {
            std::printf("\nns per channel sample at 48 kHz (median of the repetitions), against the reference in the "
                        "same run\n"
                        "%-48s %-40s %9s %9s %7s %6s  %s\n", "row", "reference", "row ns", "ref ns", "ratio", "goal",
                        "verdict");
            header = true;
        }
        // Equality meets the goal. 20 ns against 4 ns is 5.000 and meets a goal of 7.00; 30 ns
        // against 4 ns is 7.500 and misses it.
        const double ratio = *row / *reference;
        std::printf("%-48s %-40s %9.3f %9.3f %7.3f %s%5.2f  %s\n", c.row.c_str(), c.reference.c_str(), *row * 1e9,
                    *reference * 1e9, ratio, ratio <= c.goal ? "<=" : "> ", c.goal, ratio <= c.goal ? "met" : "missed");
    }
    header = false;
    for (const Declared& c : counterGoals())
    {
        std::vector<double> values;
        if (const auto row = reporter.counters.find(c.row); row != reporter.counters.end())
            if (const auto counter = row->second.find(c.reference); counter != row->second.end())
                values = counter->second;
        // With the aggregate alone there is one value, so both ends of the printed spread equal
        // the median.
        if (values.empty())
            if (const auto row = reporter.counterMedian.find(c.row); row != reporter.counterMedian.end())
                if (const auto counter = row->second.find(c.reference); counter != row->second.end())
                    values.push_back(counter->second); // only the median was reported
        if (values.empty())
            continue;
        if (!header)
        {
            std::printf("\ncounters against their goals (median of the repetitions; min .. max)\n"
                        "%-48s %-28s %9s %19s %6s\n", "row", "counter", "median", "spread", "goal");
            header = true;
        }
        const double median = medianOf(values);
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        std::printf("%-48s %-28s %9.3f %9.3f..%-9.3f %s%5.2f\n", c.row.c_str(), c.reference.c_str(), median, *lo, *hi,
                    median <= c.goal ? "<=" : "> ", c.goal);
    }
    return 0;
}

} // namespace Vesk::Bench
