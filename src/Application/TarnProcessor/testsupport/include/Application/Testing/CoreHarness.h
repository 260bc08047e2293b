#pragma once

// A core over temporary folders with the registry's module kinds, counting
// its host callbacks and recording its output, and the fakes around it.

#include "Application/TarnProcessor.h"
#include "Application/Testing/FolderSettings.h"

#include "Application/SoftwareInfo.h"
#include "Engine/ModuleCreator.h"
#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Modules/SignalGeneratorModule.h"
#include "Engine/Testing/LogCapture.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Persistency/PluginChunk.h"
#include "Platform/Platform.h"
#include "communication/Messages.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>

namespace Vesk::Testing {

namespace fs = boost::filesystem;
using Engine::Commands::GridChange;

/// Every folder of the process's platform services below one temporary
/// folder, set before any test runs: the settings, the preferences and the log.
struct Environment {
    Morvel::Testing::TemporaryDirectory folder;
    Environment()
    {
        fs::create_directories(fs::path((folder / "data").string()));
        fs::create_directories(fs::path((folder / "config").string()));
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    }
};
inline Environment& environment()
{
    static Environment instance;
    return instance;
}
inline Environment& environmentAtStart = environment();

using FakeSettings = FolderSettings;

/// The real file system, with the drive test answered by the test.
struct TestIo final : Application::IOInterface {
    bool createDirectory(fs::path const& p) override
    {
        auto const answer = createAnswer ? createAnswer(p) : std::nullopt;
        return answer ? *answer : real.createDirectory(p);
    }
    bool createDirectories(fs::path const& p) override
    {
        auto const answer = createAnswer ? createAnswer(p) : std::nullopt;
        return answer ? *answer : real.createDirectories(p);
    }
    bool directoryExists(fs::path const& p) override
    {
        auto const answer = directoryAnswer ? directoryAnswer(p) : std::nullopt;
        return answer ? *answer : real.directoryExists(p);
    }
    bool fileExists(fs::path const& p) override
    {
        auto const answer = fileAnswer ? fileAnswer(p) : std::nullopt;
        return answer ? *answer : real.fileExists(p);
    }
    std::vector<fs::path> enumerateFilesWithExtension(fs::path const& folder, std::string_view extension) override
    {
        return real.enumerateFilesWithExtension(folder, extension);
    }
    std::unique_ptr<std::istream> openFileRead(fs::path const& p) override
    {
        if (openAnswer) {
            if (auto stream = openAnswer(p)) {
                return stream;
            }
        }
        return real.openFileRead(p);
    }
    bool writeMultipleFiles(Application::FileList const& files) override
    {
        ++writes;
        if (write) {
            return write(files);
        }
        return !failWrites && real.writeMultipleFiles(files);
    }
    bool isOnLocalDrive(fs::path const&) override { return local; }
    Application::IOImplementation real;
    bool local = true;
    bool failWrites = false; ///< every transaction fails, writing nothing
    std::function<bool(Application::FileList const&)> write; ///< replaces the transaction when set
    /// Answers the existence tests in place of the file system where they give an answer.
    std::function<std::optional<bool>(fs::path const&)> directoryAnswer;
    std::function<std::optional<bool>(fs::path const&)> fileAnswer;
    /// Answers folder creation in place of the file system (creating nothing) where it gives an answer.
    std::function<std::optional<bool>(fs::path const&)> createAnswer;
    /// Opens files in place of the file system where it gives a stream.
    std::function<std::unique_ptr<std::istream>(fs::path const&)> openAnswer;
    int writes = 0;
};

struct Host final : Engine::HostAutomationInterface {
    void updateParameterFormatters(Formatters const&) const override {}
    void updateParameterNames(Names const&) const override {}
    void updateParameterName(std::uint16_t, std::optional<std::string> const&) const override {}
    void beginChangeGesture(std::uint16_t index) const override { gestures.emplace_back(index, true); }
    void endChangeGesture(std::uint16_t index) const override { gestures.emplace_back(index, false); }
    void changeParameter(std::uint16_t index, float) const override { changes.push_back(index); }
    mutable std::vector<std::pair<std::uint16_t, bool>> gestures;
    mutable std::vector<std::uint16_t> changes;
};

inline constexpr std::size_t blockSize = 256;
inline constexpr float sampleRate = 48000.0f;
inline std::string const midiIn(Engine::NullGraph::midiInputInstanceId);
inline std::string const audioOut(Engine::NullGraph::audioOutputInstanceId);
inline std::string const tone = "tone";

using Engine::Commands::gridVertex;

/// MIDI input -> an instrument of `kind` named `instance` -> audio output.
inline GridChange instrumentGraph(std::string const& instance, std::string_view kind)
{
    GridChange grid;
    grid.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                     gridVertex(GridChange::Vertex::Type::NewInstance, instance, kind),
                     gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
    grid.edges.midi = {{midiIn, instance, "MO1", "MI1"}};
    grid.edges.audio = {{instance, audioOut, "AO1", "AI1"}};
    return grid;
}

/// MIDI input -> signal generator "tone" -> audio output.
inline GridChange toneGraph()
{
    return instrumentGraph(tone, Engine::SignalGeneratorModule::kindId);
}

/// A core over temporary folders that counts its host callbacks and records
/// the left output channel into storage reserved up front.
struct Harness {
    /// Over its own temporary folder, or over `root` when one is given.
    explicit Harness(std::string_view pluginType = "VST3", MessageThreadRunner runner = {},
                     std::optional<fs::path> root = std::nullopt)
        : settings(new FakeSettings(root.value_or(fs::path(folder.path().string())))),
          io(std::make_shared<TestIo>()),
          host(std::make_shared<Host>()),
          core([](Engine::MidiEventBuffer&) {}, [](Engine::HostParameterEventBuffer&) {},
               [this](float const* samples, std::size_t count, std::size_t channel) {
                   if (channel == 0 && recorded + count <= recording.size()) {
                       std::copy_n(samples, count, recording.begin() + static_cast<std::ptrdiff_t>(recorded));
                       recorded += count;
                   }
               },
               [this](bool changed) { notified.push_back(changed); }, [this] { ++dirty; }, "1.2.3.4", pluginType,
               host, io, std::unique_ptr<Persistency::Settings>(settings), registry, std::move(runner))
    {
        recording.assign(48000 * 4, 0.0f);
        core.getCore().reset(sampleRate, blockSize);
    }

    /// MIDI input -> signal generator -> audio output, running.
    void build()
    {
        core.onChangeModuleGraph(toneGraph(), {});
        for (int i = 0; i < 3; ++i) {
            render(1);
            core.onTimer();
        }
        notified.clear();
    }

    void render(int blocks)
    {
        Morvel::Testing::NoAllocationGuard guard;
        for (int i = 0; i < blocks; ++i) {
            core.getCore().process(blockSize, Engine::Transport::PlayheadInfo{}, false);
            core.afterBlockProcessing(false);
        }
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }

    double rmsOfLast(std::size_t frames) const
    {
        double sum = 0.0;
        for (std::size_t i = recorded - frames; i < recorded; ++i) {
            sum += double{recording[i]} * recording[i];
        }
        return std::sqrt(sum / static_cast<double>(frames));
    }

    Morvel::Testing::TemporaryDirectory folder;
    FakeSettings* settings;
    std::shared_ptr<TestIo> io;
    std::shared_ptr<Host> host;
    std::shared_ptr<SampleManagement::SampleDataRegistry> registry = SampleManagement::SampleDataRegistrySingleton::get();
    std::vector<bool> notified;
    int dirty = 0;
    std::vector<float> recording;
    std::size_t recorded = 0;
    TarnProcessor core;
};

/// A JSON string's text, or the serialised value.
inline std::string text(boost::json::value const& value)
{
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

using Bytes = std::vector<std::uint8_t>;

/// What the host stores when it saves the core's state.
inline Bytes saveToHost(TarnProcessor& core)
{
    std::ostringstream out;
    core.projectSaveToHost(out);
    auto const text = std::move(out).str();
    return Bytes(text.begin(), text.end());
}

/// A signed host chunk of the given content.
inline Bytes chunkOf(Persistency::PluginChunk::Content const& content)
{
    std::ostringstream out;
    Persistency::PluginChunk::Writer::write(out, content);
    auto const text = std::move(out).str();
    return Bytes(text.begin(), text.end());
}

inline Persistency::PluginChunk::Content readChunk(Bytes const& chunk)
{
    std::istringstream in(std::string(chunk.begin(), chunk.end()));
    return Persistency::PluginChunk::Reader::read(in);
}

/// The notifications the core collected since the last drain.
inline std::vector<communication::Notification> drain(TarnProcessor& core)
{
    return TarnProcessorAccess::getNotifications(core).updates.notifications;
}

/// A core playing the tone with a CC and a named host mapping and a UI
/// state, saved as an instrument whose current patch is "Soft".
inline void prepareSavedInstrument(Harness& h)
{
    fs::create_directories(h.core.instrumentsDir());
    h.build();
    h.core.onParameterMessage(tone, "OnOff", true);
    h.core.onParameterMessage(tone, "Volume", 0.5);
    for (int i = 0; i < 3; ++i) { // the audio thread hands the values back to the graph
        h.render(1);
        h.core.onTimer();
    }
    h.core.onParameterMidiMappingMessage(tone, "Volume", 7);
    h.core.onAssignHostParameterMessage(tone, "Volume", 2);
    h.core.onRenameHostParameterMessage(2, "Loud");
    h.core.onUpdateUiState(boost::json::object{{"width", 800}});
    h.core.projectSaveAs(boost::json::object{{"view", 1}}, {"Lead", "maker", "uid-1"}, std::nullopt);
    h.core.patchSaveAs({"Soft", "maker", "uid-1"});
    drain(h.core);
}

/// Integer PCM of 16 or 24 bits in a plain RIFF/WAVE file.
inline void writeWav(fs::path const& file, unsigned channels, std::vector<std::int32_t> const& samples, unsigned bits)
{
    auto const word = [](std::ostream& out, std::uint32_t value, unsigned bytes) {
        for (unsigned i = 0; i < bytes; ++i) {
            out.put(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    unsigned const bytes = bits / 8;
    auto const dataBytes = static_cast<std::uint32_t>(samples.size() * bytes);
    std::ofstream out(file.string(), std::ios::binary);
    out << "RIFF";
    word(out, 36 + dataBytes, 4);
    out << "WAVEfmt ";
    word(out, 16, 4);
    word(out, 1, 2);
    word(out, channels, 2);
    word(out, 48000, 4);
    word(out, 48000 * channels * bytes, 4);
    word(out, channels * bytes, 2);
    word(out, bits, 2);
    out << "data";
    word(out, dataBytes, 4);
    for (auto const sample : samples) {
        word(out, static_cast<std::uint32_t>(sample), bytes);
    }
}

inline void writeWav(fs::path const& file, unsigned channels, std::vector<std::int16_t> const& samples)
{
    writeWav(file, channels, std::vector<std::int32_t>(samples.begin(), samples.end()), 16);
}

inline std::vector<std::string> keysOf(communication::Notification const& n)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : n.parameters) {
        keys.push_back(key);
    }
    return keys;
}

} // namespace Vesk::Testing
