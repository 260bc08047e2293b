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

#include "Application/Dispatcher.h"
#include "Application/Testing/NullTarnProcessor.h"

#include "communication/Commands.h"

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>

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

std::map<std::string, double> timings; ///< ns per iteration, by name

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
                timings[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

void printRatio(char const* what, char const* measured, char const* reference)
{
    auto const m = timings.find(measured);
    auto const r = timings.find(reference);
    if (m == timings.end() || r == timings.end() || r->second <= 0)
        return;
    std::printf("%-44s %6.2fx\n", what, m->second / r->second);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios (goal: intake within 2x the Boost.JSON parse)\n");
    printRatio("changeParameter intake / Boost.JSON parse", "BM_IntakeChangeParameter", "BM_BoostParseChangeParameter");
    printRatio("changeParameter intake / simdjson parse", "BM_IntakeChangeParameter", "BM_SimdjsonParseChangeParameter");
    printRatio("changeParameter parseCommand / Boost.JSON parse", "BM_ParseCommandChangeParameter",
               "BM_BoostParseChangeParameter");
    printRatio("batch of 16 intake / Boost.JSON parse", "BM_IntakeBatch16", "BM_BoostParseBatch16");
    printRatio("batch of 16 intake / simdjson parse", "BM_IntakeBatch16", "BM_SimdjsonParseBatch16");
    printRatio("batch of 16 parseCommand / Boost.JSON parse", "BM_ParseCommandBatch16", "BM_BoostParseBatch16");
    benchmark::Shutdown();
    return 0;
}
