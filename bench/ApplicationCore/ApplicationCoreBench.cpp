// Saving and loading an instrument of 300 modules (MIDI input, 298 signal and
// noise generators, audio output; MIDI CC and host mappings on 100 of their
// parameters) through the application core, each against its floor in the
// same run:
//
//   ProjectSave:  `projectSave`, which captures the engine as a state archive
//                 and writes the signed container in one transaction;
//   SaveFloor:    Boost.JSON serialisation of the same archive, one OpenSSL 3
//                 ECDSA P-521/SHA-512 signature of the text and a write of the
//                 same bytes with fsync;
//   SaveCapture, SaveContainerText: the two parts of a save before its
//                 files are written (capturing the archive; the signed
//                 container text), for the record;
//   ProjectLoad:  `projectLoad` of the saved instrument;
//   LoadFloor:    reading the same file, parsing its payload with Boost.JSON
//                 and verifying an OpenSSL 3 signature of it, plus the engine's
//                 own `onRestoreModuleGraph` and `updateGraph` on the same
//                 descriptors.
//
// Goal for both: at most 1.3 times the floor. The save's floor starts from
// an archive already captured, so the capture (SaveCapture) is all on the
// row's side. The table at the end prints each row's CPU time per save or
// load (the "ns" columns), the ratio, the goal and the verdict.

#include "Application/FactoryRelease.h"
#include "Application/TarnProcessor.h"
#include "Bench/Comparison.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/Keys.h"

#include "Application/Testing/FolderSettings.h"
#include "Persistency/Testing/FixedSigningKeySource.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/log/core.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;
using namespace Vesk;
using GridChange = Engine::Commands::GridChange;

constexpr std::size_t blockSize = 256;
constexpr int generators = 298;
constexpr int mappedParameters = 100;

/// One core holding the saved 300-module instrument.
struct Instrument {
    Instrument()
    {
        static constexpr std::string_view ids[] = {Persistency::Keys::instrumentUserKeyId,
                                                   Persistency::Keys::patchUserKeyId};
        auto deployment = Persistency::Keys::generateKeyDeployment(ids);
        Persistency::Keys::installVerificationKeys(deployment.verificationKeys);
        Persistency::Keys::installSigningKeySource(
            std::make_shared<PersistencyTesting::FixedSigningKeySource>(deployment.signingKeySet.view()));

        fs::create_directories(root / "instruments");
        fs::create_directories(root / "factory");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        core = std::make_unique<TarnProcessor>(
            [](Engine::MidiEventBuffer&) {}, [](Engine::HostParameterEventBuffer&) {},
            [](float const*, std::size_t, std::size_t) {}, [](bool) {}, [] {}, "1.2.3.4", "VST3",
            std::make_shared<Engine::SilentHostAutomation>(), nullptr, std::make_unique<Testing::FolderSettings>(root), nullptr);
        core->getCore().reset(48000.0f, blockSize);

        std::string const midiIn(Engine::NullGraph::midiInputInstanceId);
        std::string const audioOut(Engine::NullGraph::audioOutputInstanceId);
        GridChange change;
        change.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, "Io/MidiIn"),
                           gridVertex(GridChange::Vertex::Type::Io, audioOut, "Io/AudioOut")};
        for (int i = 0; i < generators; ++i) {
            auto const id = "generator-" + std::to_string(i);
            change.vertices.push_back(gridVertex(GridChange::Vertex::Type::NewInstance, id,
                                             i % 2 ? "Instrument/SignalGenerator" : "Instrument/NoiseGenerator"));
            change.edges.midi.push_back({midiIn, id, "MO1", "MI1"});
            change.edges.audio.push_back({id, audioOut, "AO1", "AI1"});
        }
        core->onChangeModuleGraph(change, {});
        settle();
        for (int i = 0; i < mappedParameters; ++i) {
            auto const id = "generator-" + std::to_string(i);
            core->onParameterMidiMappingMessage(id, "Volume", static_cast<std::uint8_t>(i % 120));
            core->onAssignHostParameterMessage(id, "Volume", static_cast<std::uint16_t>(i));
            core->onRenameHostParameterMessage(static_cast<std::uint16_t>(i), "Volume " + std::to_string(i));
        }
        settle();
        if (core->getInstantiatedModules().size() != generators + 2 ||
            core->getHostAutomationMap().size() != mappedParameters) {
            throw std::runtime_error("the instrument was not built");
        }
        core->projectSaveAs({}, {"Bench", "bench", "bench-uid"}, std::nullopt);
        auto const& context = core->projectContext().asInstrument();
        if (!context.id) {
            throw std::runtime_error("the instrument was not saved");
        }
        id = *context.id;
        container = *context.root / "instrumentContainer.json";
        drain();
    }
    ~Instrument()
    {
        core.reset();
        fs::remove_all(root);
    }

    /// The audio thread takes the new graph; the message thread disposes the old one.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            core->getCore().process(blockSize, Engine::Transport::PlayheadInfo{}, false);
            core->onTimer();
        }
    }
    void drain() { TarnProcessorAccess::getNotifications(*core); }

    fs::path root = fs::temp_directory_path() / fs::unique_path("application-core-bench-%%%%-%%%%");
    std::unique_ptr<TarnProcessor> core;
    std::string id;
    fs::path container;
};

Instrument& instrument()
{
    static Instrument instance;
    return instance;
}

// ---- the floor's tools --------------------------------------------------------

// An ECDSA P-521 / SHA-512 key of OpenSSL 3, signing and verifying through EVP.
struct FloorKey {
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct ContextDeleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

    FloorKey() : key(EVP_EC_gen("P-521"))
    {
        if (!key)
            throw std::runtime_error("EVP_EC_gen failed");
    }
    std::string sign(std::string const& text)
    {
        Context const context(EVP_MD_CTX_new());
        std::size_t length = 0;
        if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), nullptr, &length, nullptr, 0) != 1)
            throw std::runtime_error("EVP_DigestSign failed");
        std::string signature(length, '\0');
        if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<unsigned char const*>(text.data()), text.size()) != 1)
            throw std::runtime_error("EVP_DigestSign failed");
        signature.resize(length);
        return signature;
    }
    bool verify(std::string_view text, std::string const& signature) const
    {
        Context const context(EVP_MD_CTX_new());
        if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1)
            throw std::runtime_error("EVP_DigestVerifyInit failed");
        return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()),
                                signature.size(), reinterpret_cast<unsigned char const*>(text.data()),
                                text.size()) == 1;
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key;
};

FloorKey& floorKey()
{
    static FloorKey key;
    return key;
}

void writeSynced(fs::path const& path, std::string const& bytes)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
        throw std::runtime_error("synced write failed");
    }
    ::close(fd);
}

std::string readFile(fs::path const& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// ---- rows -------------------------------------------------------------------------

void ProjectSave(benchmark::State& state)
{
    auto& bench = instrument();
    for (auto _ : state) {
        bench.core->projectSave("Bench", {});
    }
    bench.drain();
    state.counters["bytes"] = static_cast<double>(fs::file_size(bench.container));
    Vesk::Bench::reportPerChannelSample(state, 1);
}

void SaveFloor(benchmark::State& state)
{
    auto& bench = instrument();
    auto const archive = json::value_from(bench.core->getInstrumentArchive());
    auto const target = bench.root / "floor.json";
    for (auto _ : state) {
        auto const text = json::serialize(archive);
        auto const signature = floorKey().sign(text);
        writeSynced(target, signature + text);
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(target));
    Vesk::Bench::reportPerChannelSample(state, 1);
}

// Where a save's time goes: the engine's state captured as an archive, and
// the signed container text written from it into memory.
void SaveCapture(benchmark::State& state)
{
    auto& bench = instrument();
    for (auto _ : state) {
        // As a save captures it: on a monotonic resource dropped with it.
        boost::json::monotonic_resource storage;
        benchmark::DoNotOptimize(bench.core->getInstrumentArchive(&storage));
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}

void SaveContainerText(benchmark::State& state)
{
    auto& bench = instrument();
    auto const archive = bench.core->getInstrumentArchive();
    Persistency::Instrument::Metadata metadata;
    metadata.name = "Bench";
    for (auto _ : state) {
        std::ostringstream out;
        Persistency::Instrument::Writer::writeContainer(out, archive, json::object{}, metadata, {}, {});
        benchmark::DoNotOptimize(std::move(out).str());
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}

void ProjectLoad(benchmark::State& state)
{
    auto& bench = instrument();
    for (auto _ : state) {
        bench.core->projectLoad(bench.id, std::nullopt);
        state.PauseTiming();
        bench.settle();
        state.ResumeTiming();
    }
    bench.drain();
    if (bench.core->getInstantiatedModules().size() != generators + 2) {
        state.SkipWithError("the instrument did not load");
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}

void LoadFloor(benchmark::State& state)
{
    auto& bench = instrument();
    auto const file = readFile(bench.container);
    auto const payload = file.substr(file.find('@') + 1);
    auto const signature = floorKey().sign(payload);
    auto const chunks = Application::unarchive(bench.core->getInstrumentArchive());
    auto& engine = bench.core->getCore();
    for (auto _ : state) {
        auto const text = readFile(bench.container);
        auto const body = std::string_view(text).substr(text.find('@') + 1);
        benchmark::DoNotOptimize(json::parse(body));
        if (!floorKey().verify(body, signature)) {
            state.SkipWithError("the floor's signature did not verify");
            return;
        }
        if (!engine.onRestoreModuleGraph(*chunks.grid, *chunks.instances, {}, *chunks.ccMapping, *chunks.connections,
                                         *chunks.hostAutomation)) {
            state.SkipWithError("the engine refused the instrument");
            return;
        }
        engine.updateGraph(true);
        state.PauseTiming();
        bench.settle();
        state.ResumeTiming();
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}

BENCHMARK(ProjectSave)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveContainerText)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadFloor)->Unit(benchmark::kMillisecond);

Vesk::Bench::Comparison const save{"ProjectSave", "SaveFloor", 1.3};
Vesk::Bench::Comparison const load{"ProjectLoad", "LoadFloor", 1.3};

} // namespace

int main(int argc, char** argv)
{
    boost::log::core::get()->set_logging_enabled(false);
    instrument();
    return Vesk::Bench::runBenchmarks(argc, argv);
}
