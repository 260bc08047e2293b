// The command intake of the editor on the message thread.
//
//   changeParameter: one "module" / "changeParameter" message, parsed,
//   looked up, bound and handed to a core that does nothing.
//   Batch of 16: one message of 16 "module" / "changeProperty" commands
//   with one rpc id, through the batch path.
//
// References, in the same run: Boost.JSON's parse of the same text alone, and
// simdjson's (DOM) parse of it. Goal: the intake within 2x Boost.JSON's parse,
// so that binding, look-up and call cost less than the parse itself. The
// ratios are printed at the end of the run, with the share of the protocol's
// own parse into commands beside them.
//
//   Tick of 1000: the editor tick over the application core with 1000
//   changed parameters in its change store: visiting and draining them,
//   encoding the update array and handing it to a channel that drops it.
//   Reference: boost::json::serialize of the same array, already built.
//   Goal: at most 2x.

#include "Application/Dispatcher.h"
#include "Application/TarnProcessor.h"
#include "Application/TarnProcessorEditor.h"
#include "Application/Testing/NullTarnProcessor.h"

#include "communication/Commands.h"

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/log/core.hpp>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace A = Vesk::Application;

class NullEditor final : public A::TarnEditorInterface {
public:
    void sendFullStateDump() override {}
    void onShowCustomAudioSettingsPanel() const override {}
};

std::string const changeParameter =
    R"({"domain":"module","command":{"action":"changeParameter","parameters":)"
    R"({"instanceID":"sampler-1","parameterID":"filterCutoff","value":0.4375}}})";

std::string const propertyBatch = [] {
    std::string text = "[";
    for (int i = 0; i < 16; ++i) {
        if (i > 0)
            text += ",";
        text += R"({"domain":"module","command":{"action":"changeProperty","parameters":{"rpcid":"rpc-42",)"
                R"("instanceID":"sampler-1","propertyID":"zone-)" +
                std::to_string(i) + R"(-gain","value":)" + std::to_string(i * 0.125) + "}}}";
    }
    return text + "]";
}();

std::map<std::string, std::vector<double>> timings; ///< ns per iteration of each repetition, by name

struct Intake {
    A::Testing::NullTarnProcessor core;
    NullEditor editor;
    A::Dispatcher dispatcher{editor, core, [](std::string const&) {}};
};

void intake(benchmark::State& state, std::string const& text)
{
    Intake bridge;
    for (auto _ : state)
        bridge.dispatcher.doCommands(Vesk::communication::Protocol::parseCommand(text));
}

/// The share of the protocol's parse into commands, for the breakdown.
void parseCommands(benchmark::State& state, std::string const& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Vesk::communication::Protocol::parseCommand(text));
}

void boostParse(benchmark::State& state, std::string const& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(boost::json::parse(text));
}

void simdjsonParse(benchmark::State& state, std::string const& text)
{
    simdjson::dom::parser parser;
    simdjson::padded_string const padded(text);
    for (auto _ : state) {
        auto document = parser.parse(padded);
        benchmark::DoNotOptimize(document.error());
    }
}

void BM_IntakeChangeParameter(benchmark::State& state) { intake(state, changeParameter); }
void BM_ParseCommandChangeParameter(benchmark::State& state) { parseCommands(state, changeParameter); }
void BM_BoostParseChangeParameter(benchmark::State& state) { boostParse(state, changeParameter); }
void BM_SimdjsonParseChangeParameter(benchmark::State& state) { simdjsonParse(state, changeParameter); }
void BM_IntakeBatch16(benchmark::State& state) { intake(state, propertyBatch); }
void BM_ParseCommandBatch16(benchmark::State& state) { parseCommands(state, propertyBatch); }
void BM_BoostParseBatch16(benchmark::State& state) { boostParse(state, propertyBatch); }
void BM_SimdjsonParseBatch16(benchmark::State& state) { simdjsonParse(state, propertyBatch); }

// ---- the editor tick ------------------------------------------------------------

struct TempSettings final : Vesk::Persistency::Settings {
    explicit TempSettings(boost::filesystem::path folder) : root(std::move(folder)) {}
    boost::filesystem::path getFactoryContentDir() const override { return root / "factory"; }
    boost::filesystem::path getUserInstrumentDir() const override { return root / "instruments"; }
    boost::filesystem::path getUserResourceDir() const override { return root / "user-lib"; }
    boost::filesystem::path getPresetsDir() const override { return root / "presets"; }
    std::string getFrontendFlavorSetting() const override { return "ms"; }
    std::string getBackgroundServiceUrl() const override { return "http://127.0.0.1:1"; }
    boost::filesystem::path root;
};

class DroppingChannel final : public Vesk::communication::Channel {
public:
    explicit DroppingChannel(std::string* last) : last_(last) {}
    void sendToWebApp(std::string const& text) override { benchmark::DoNotOptimize(*last_ = text); }
    void replyToWebApp(std::string const&) override {}
    void pushToWebApp(std::string const&) override {}

private:
    std::string* last_;
};

constexpr std::size_t changedParameters = 1000;

/// The application core (over an empty temporary folder) and a controller on it.
struct TickBench {
    TickBench()
    {
        char pattern[] = "/tmp/morvel-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        core = std::make_shared<Vesk::TarnProcessor>(
            [](Vesk::Engine::MidiEventBuffer&) {}, [](Vesk::Engine::HostParameterEventBuffer&) {},
            [](float const*, std::size_t, std::size_t) {}, [](bool) {}, [] {}, "1.0.0.0", "VST3",
            std::make_shared<Vesk::Engine::SilentHostAutomation>(), std::make_shared<Vesk::Application::IOImplementation>(),
            std::make_unique<TempSettings>(folder.string()), Vesk::SampleManagement::SampleDataRegistrySingleton::get());
        editor = std::make_unique<A::TarnProcessorEditor>(core, std::make_unique<DroppingChannel>(&last));
    }
    ~TickBench()
    {
        editor.reset();
        core.reset();
        std::filesystem::remove_all(folder);
    }

    /// One changed value for each of 1000 parameters (the records are keyed
    /// by the parameter's identity, which is never read through).
    void fill()
    {
        for (std::size_t i = 0; i < changedParameters; ++i)
            Vesk::Engine::push(core->getChangeCollection(),
                               Vesk::Engine::ParameterChanged<Vesk::Engine::NormalisedValue>{
                                   "sampler-1", "param-" + std::to_string(i),
                                   Vesk::Engine::NormalisedValue(static_cast<float>(i) / 1000.0f), "0.5 dB",
                                   reinterpret_cast<Vesk::Engine::BaseParameter const*>(&standIns[i])});
    }

    std::filesystem::path folder;
    std::array<int, changedParameters> standIns{};
    std::string last;
    std::shared_ptr<Vesk::TarnProcessor> core;
    std::unique_ptr<A::TarnProcessorEditor> editor;
};

void BM_Tick1000Parameters(benchmark::State& state)
{
    TickBench bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.fill();
        state.ResumeTiming();
        bench.editor->onTimer();
    }
    if (bench.last.find("param-999") == std::string::npos)
        state.SkipWithError("the tick did not send the changes");
}

void BM_SerializeTick1000Parameters(benchmark::State& state)
{
    TickBench bench;
    bench.fill();
    bench.editor->onTimer();
    auto const array = boost::json::parse(bench.last);
    for (auto _ : state)
        benchmark::DoNotOptimize(boost::json::serialize(array));
}

BENCHMARK(BM_Tick1000Parameters);
BENCHMARK(BM_SerializeTick1000Parameters);

BENCHMARK(BM_IntakeChangeParameter);
BENCHMARK(BM_ParseCommandChangeParameter);
BENCHMARK(BM_BoostParseChangeParameter);
BENCHMARK(BM_SimdjsonParseChangeParameter);
BENCHMARK(BM_IntakeBatch16);
BENCHMARK(BM_ParseCommandBatch16);
BENCHMARK(BM_BoostParseBatch16);
BENCHMARK(BM_SimdjsonParseBatch16);

/// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                timings[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// One row: the ratio of the medians over the repetitions, the range of the
/// repetitions' own ratios (taken in run order), and with a goal the verdict.
void printRatio(char const* what, char const* measured, char const* reference, double goal = 0)
{
    auto const m = timings.find(measured);
    auto const r = timings.find(reference);
    if (m == timings.end() || r == timings.end() || m->second.empty() || m->second.size() != r->second.size())
        return;
    double const ratio = median(m->second) / median(r->second);
    double low = 1e300, high = 0;
    for (std::size_t i = 0; i < m->second.size(); ++i) {
        double const each = m->second[i] / r->second[i];
        low = std::min(low, each);
        high = std::max(high, each);
    }
    std::printf("%-44s %6.2fx (%.2f-%.2f over %zu)", what, ratio, low, high, m->second.size());
    if (goal > 0)
        std::printf("  goal <= %.1f  %s", goal, ratio <= goal ? "met" : "MISSED");
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    boost::log::core::get()->set_logging_enabled(false);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios (goal: intake within 2x the Boost.JSON parse)\n");
    printRatio("changeParameter intake / Boost.JSON parse", "BM_IntakeChangeParameter", "BM_BoostParseChangeParameter",
               2.0);
    printRatio("changeParameter intake / simdjson parse", "BM_IntakeChangeParameter", "BM_SimdjsonParseChangeParameter");
    printRatio("changeParameter parseCommand / Boost.JSON parse", "BM_ParseCommandChangeParameter",
               "BM_BoostParseChangeParameter");
    printRatio("batch of 16 intake / Boost.JSON parse", "BM_IntakeBatch16", "BM_BoostParseBatch16", 2.0);
    printRatio("batch of 16 intake / simdjson parse", "BM_IntakeBatch16", "BM_SimdjsonParseBatch16");
    printRatio("batch of 16 parseCommand / Boost.JSON parse", "BM_ParseCommandBatch16", "BM_BoostParseBatch16");
    std::printf("\nratio (goal: the tick within 2x serialising its array)\n");
    printRatio("tick of 1000 parameters / serialize", "BM_Tick1000Parameters", "BM_SerializeTick1000Parameters", 2.0);
    benchmark::Shutdown();
    return 0;
}
