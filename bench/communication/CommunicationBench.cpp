// The UI protocol's load on the message thread.
//
//   Heavy tick: 2000 parameters pushed 10 times each, 50 MIDI-state
//   observables of 128 bytes and 20 script messages, then one drain (visit,
//   builder, encode, serialise). Reference: a naive pass over the same records
//   that appends each to a vector and serialises each with plain boost.json,
//   without de-duplication. Goal: at most 0.5x the naive time, and under 2 ms
//   per tick (the timer ticks every 25 ms).
//
//   Full state: 100 instances with 50 parameters each and a sample-map-sized
//   JSON property, as one "structure" / "instances" notification: builder,
//   encode and serialise, against a plain boost::json::serialize of the
//   resulting document. Goal: within 2x. Beside it, the share of parsing the
//   instances' JSON property documents into trees and freeing them.
//
// The ratios are printed at the end of the run: the ratio of the medians over
// the repetitions, the range of the repetitions' own ratios, the goal and the
// verdict. Both sides allocate their large texts and trees from the heap: the
// allocator's mmap threshold is fixed at start, so that the reference's time
// does not depend on whether an earlier benchmark had raised it.

#include "communication/Drain.h"

#include "Json/Json.h"

#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/log/core.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

namespace E = Vesk::Engine;
namespace C = Vesk::communication;
namespace json = boost::json;

constexpr std::size_t parameterCount = 2000;
constexpr std::size_t pushesPerParameter = 10;
constexpr std::size_t observableCount = 50;
constexpr std::size_t messageCount = 20;

/// Element identities; never read through.
std::array<int, parameterCount + observableCount> standIns{};

/// Every record of one heavy tick, in push order.
std::vector<E::ChangeRecord> const& heavyTick()
{
    static auto const records = [] {
        std::vector<E::ChangeRecord> out;
        for (std::size_t round = 0; round < pushesPerParameter; ++round)
            for (std::size_t p = 0; p < parameterCount; ++p) {
                float const value = static_cast<float>((p * 7 + round) % 1000) / 1000.0f;
                out.emplace_back(E::ParameterChanged<E::NormalisedValue>{
                    "instance-" + std::to_string(p / 50), "parameter-" + std::to_string(p % 50),
                    E::NormalisedValue(value), std::to_string(value * 24.0f - 12.0f) + " dB",
                    reinterpret_cast<E::BaseParameter const*>(&standIns[p])});
            }
        for (std::size_t o = 0; o < observableCount; ++o) {
            std::vector<std::uint8_t> notes(128, 0);
            for (std::size_t n = 36 + o % 12; n < 128; n += 12)
                notes[n] = static_cast<std::uint8_t>(40 + n % 80);
            out.emplace_back(E::ObservableChanged<std::vector<std::uint8_t>>{
                "instance-" + std::to_string(o % 40), "MIDI_STATE", std::move(notes), "",
                reinterpret_cast<E::BaseObservable const*>(&standIns[parameterCount + o])});
        }
        for (std::size_t m = 0; m < messageCount; ++m)
            out.emplace_back(E::ScriptMessage{"script-1", "note " + std::to_string(60 + m) + " velocity 100 at beat 3.25"});
        return out;
    }();
    return records;
}

std::map<std::string, std::vector<double>> timings; ///< ns per iteration of each repetition, by name
std::map<std::string, double> sizes;   ///< bytes per iteration, by name

void remember(benchmark::State& state, char const* name, std::size_t bytes)
{
    state.counters["bytes"] = static_cast<double>(bytes);
    sizes[name] = static_cast<double>(bytes);
}

// ---- heavy tick ------------------------------------------------------------------

void BM_HeavyTick_Push(benchmark::State& state)
{
    auto const& records = heavyTick();
    E::ChangeCollection changes;
    for (auto _ : state) {
        for (auto const& record : records)
            changes.push(record);
        state.PauseTiming();
        changes.store().clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_HeavyTick_Push)->Unit(benchmark::kMicrosecond);

/// The drain of one tick's records: visit, builder, encode and the two texts
/// the editor sends.
void BM_HeavyTick_Drain(benchmark::State& state)
{
    auto const& records = heavyTick();
    E::ChangeCollection changes;
    E::ErrorCollection errors;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto const& record : records)
            changes.push(record);
        state.ResumeTiming();
        auto const builder = C::drain(changes, errors, nullptr);
        auto const updates = C::serializeNotifications(builder.updates.notifications);
        auto const pushes = C::serializeNotifications(builder.pushes.notifications);
        bytes = updates.size() + pushes.size();
        benchmark::DoNotOptimize(bytes);
    }
    remember(state, "tick", bytes);
}
BENCHMARK(BM_HeavyTick_Drain)->Unit(benchmark::kMicrosecond);

/// The naive reference: every record kept and serialised on its own.
struct NaiveWriter {
    std::string& text;

    void operator()(E::ParameterChanged<E::NormalisedValue> const& r) const
    {
        json::object o{{"instanceID", r.instanceId},
                       {"parameterID", r.parameterId},
                       {"value", static_cast<double>(r.value.value)},
                       {"displayValue", r.displayValue}};
        text += json::serialize(o);
    }
    void operator()(E::ObservableChanged<std::vector<std::uint8_t>> const& r) const
    {
        json::array bytes;
        for (auto b : r.value)
            bytes.emplace_back(b);
        json::object o{{"instanceID", r.instanceId}, {"observableID", r.observableId}, {"value", std::move(bytes)}};
        text += json::serialize(o);
    }
    void operator()(E::ScriptMessage const& r) const
    {
        text += json::serialize(json::object{{"instanceID", r.instanceId}, {"message", r.message}});
    }
    template <typename K>
    void operator()(K const&) const
    {
    }
};

void BM_HeavyTick_Naive(benchmark::State& state)
{
    auto const& records = heavyTick();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<E::ChangeRecord> kept;
        for (auto const& record : records)
            kept.push_back(record);
        std::string text;
        for (auto const& record : kept)
            std::visit(NaiveWriter{text}, record.record());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    remember(state, "naive", bytes);
}
BENCHMARK(BM_HeavyTick_Naive)->Unit(benchmark::kMicrosecond);

// ---- full state --------------------------------------------------------------------

std::string sampleMapText()
{
    json::array zones;
    for (int z = 0; z < 128; ++z)
        zones.emplace_back(json::object{{"id", "zone-" + std::to_string(z)},
                                        {"rootNote", z},
                                        {"lowNote", z},
                                        {"highNote", z},
                                        {"lowVelocity", 0},
                                        {"highVelocity", 127},
                                        {"gain", -1.5},
                                        {"sample", "factory://Keys/Grand/C" + std::to_string(z) + "-mf.flac"}});
    return json::serialize(json::object{{"version", 3}, {"zones", std::move(zones)}});
}

std::vector<E::ModuleInstanceDescriptor> const& largeInstrument()
{
    static auto const instances = [] {
        auto const map = sampleMapText();
        std::vector<E::ModuleInstanceDescriptor> out;
        for (int i = 0; i < 100; ++i) {
            E::ModuleInstanceDescriptor d;
            d.moduleID = "Instrument/Sampler";
            d.instanceID = "sampler-" + std::to_string(i);
            d.moduleName = "Sampler";
            d.moduleVersion = 2;
            for (int p = 0; p < 50; ++p) {
                auto const id = "parameter-" + std::to_string(p);
                float const value = static_cast<float>(p) / 50.0f;
                d.parameters.emplace_back(E::FloatParameterDescriptor(
                    id, id + " name", E::NormalisedValue(value), E::DenormalisedValue<float>(value * 24.0f - 12.0f),
                    E::DenormalisedValue<float>(-12.0f), E::DenormalisedValue<float>(12.0f), "-12 dB", "12 dB", "dB",
                    std::to_string(value * 24.0f - 12.0f) + " dB"));
            }
            d.properties.emplace_back(E::JSONPropertyDescriptor{"SAMPLE_MAP", "Sample map", map});
            d.properties.emplace_back(E::StringPropertyDescriptor{"NAME", "Name", "Grand " + std::to_string(i)});
            d.outputs = {{E::ModulePinType::Audio, "Audio Output 1", "AO1"}};
            d.inputs = {{E::ModulePinType::Midi, "MIDI Input 1", "MI1"}};
            out.push_back(std::move(d));
        }
        return out;
    }();
    return instances;
}

void BM_FullState_Builder(benchmark::State& state)
{
    E::ModuleInstancesChanged const record{largeInstrument()};
    std::size_t bytes = 0;
    for (auto _ : state) {
        C::NotificationBuilder builder;
        builder(record);
        auto const text = C::serializeNotifications(builder.updates.notifications);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    remember(state, "full", bytes);
}
BENCHMARK(BM_FullState_Builder)->Unit(benchmark::kMillisecond);

/// The share of the state's JSON property documents: parsing each onto a
/// shared arena as the writers do, and freeing them, without writing anything.
void BM_FullState_PropertyDocuments(benchmark::State& state)
{
    auto const& instances = largeInstrument();
    for (auto _ : state) {
        auto const storage = json::make_shared_resource<json::monotonic_resource>();
        json::array documents(storage);
        for (auto const& instance : instances)
            for (auto const& property : instance.properties)
                if (auto const* document = std::get_if<E::JSONPropertyDescriptor>(&property))
                    documents.emplace_back(Vesk::Json::parseDocument(document->value, storage));
        benchmark::DoNotOptimize(documents.data());
    }
}
BENCHMARK(BM_FullState_PropertyDocuments)->Unit(benchmark::kMillisecond);

void BM_FullState_PlainSerialize(benchmark::State& state)
{
    C::NotificationBuilder builder;
    builder(E::ModuleInstancesChanged{largeInstrument()});
    auto const document = C::encodeNotifications(builder.updates.notifications);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto const text = json::serialize(document);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    remember(state, "plain", bytes);
}
BENCHMARK(BM_FullState_PlainSerialize)->Unit(benchmark::kMillisecond);

/// Keeps each benchmark's time per iteration for the ratios.
class Reporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
                timings[run.benchmark_name()].push_back(run.GetAdjustedRealTime() * toNanoseconds(run.time_unit));
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double toNanoseconds(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kNanosecond: return 1.0;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kSecond: return 1e9;
        }
        return 1.0;
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double timeOf(char const* name)
{
    auto const found = timings.find(name);
    return found == timings.end() ? 0.0 : median(found->second);
}

/// The repetitions' times of one benchmark (several summed for a composite
/// row), in run order.
std::vector<double> runsOf(std::initializer_list<char const*> names)
{
    std::vector<double> sums;
    for (auto const* name : names) {
        auto const found = timings.find(name);
        if (found == timings.end())
            return {};
        if (sums.empty())
            sums.assign(found->second.size(), 0.0);
        if (found->second.size() != sums.size())
            return {};
        for (std::size_t i = 0; i < sums.size(); ++i)
            sums[i] += found->second[i];
    }
    return sums;
}

/// One row: the ratio of the medians, the range of the repetitions' ratios
/// and the verdict against the goal (at most `goal`).
void printRatio(char const* what, std::vector<double> const& measured, std::vector<double> const& reference,
                double goal)
{
    if (measured.empty() || measured.size() != reference.size())
        return;
    double const ratio = median(measured) / median(reference);
    double low = 1e300, high = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        double const each = measured[i] / reference[i];
        low = std::min(low, each);
        high = std::max(high, each);
    }
    std::printf("%-44s %6.2fx (%.2f-%.2f over %zu)  goal <= %.1f  %s\n", what, ratio, low, high, measured.size(), goal,
                ratio <= goal ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    // Large blocks from the heap, kept when freed, for every benchmark alike.
    ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
    boost::log::core::get()->set_logging_enabled(false);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    double const push = timeOf("BM_HeavyTick_Push");
    double const drain = timeOf("BM_HeavyTick_Drain");
    double const naive = timeOf("BM_HeavyTick_Naive");
    double const full = timeOf("BM_FullState_Builder");
    double const plain = timeOf("BM_FullState_PlainSerialize");
    auto const records = static_cast<double>(heavyTick().size());
    std::printf("\n");
    if (push > 0)
        std::printf("heavy tick: %.1f ns per push\n", push / records);
    if (push > 0 && drain > 0 && naive > 0) {
        double const tick = push + drain;
        std::printf("heavy tick: %.3f ms per tick (pushes %.3f ms, drain %.3f ms; goal < 2 ms: %s), %.0f bytes per tick; "
                    "naive %.3f ms, %.0f bytes\n",
                    tick / 1e6, push / 1e6, drain / 1e6, tick < 2e6 ? "met" : "MISSED", sizes["tick"], naive / 1e6,
                    sizes["naive"]);
        printRatio("heavy tick / naive serialisation", runsOf({"BM_HeavyTick_Push", "BM_HeavyTick_Drain"}),
                   runsOf({"BM_HeavyTick_Naive"}), 0.5);
    }
    if (full > 0 && plain > 0) {
        std::printf("full state: %.2f ms, %.0f bytes; plain serialise %.2f ms\n", full / 1e6, sizes["full"],
                    plain / 1e6);
        printRatio("full state dump / plain boost::json::serialize", runsOf({"BM_FullState_Builder"}),
                   runsOf({"BM_FullState_PlainSerialize"}), 2.0);
        auto const documents = runsOf({"BM_FullState_PropertyDocuments"});
        auto const reference = runsOf({"BM_FullState_PlainSerialize"});
        if (!documents.empty() && documents.size() == reference.size())
            std::printf("  of it, parsing and freeing the property documents alone: %.2fx the plain serialise\n",
                        median(documents) / median(reference));
    }
    return 0;
}
