// The processor as a plug-in validator drives it: several instances at once,
// each with an audio thread of its own and the test's thread as the message
// thread, and random host calls for a bounded time. Prepares at random rates
// and maximum block sizes, now and then for an offline render; blocks of
// varying size with random MIDI and parameter automation; state saves and
// restores with good, truncated, bit-flipped, spliced and foreign chunks;
// editors opened and closed as the wrappers make and delete them (the web
// view is not started, and no window is put on a desktop); resources
// released and prepared again; instances replaced.
//
// Checked throughout: no audio-thread allocation in real-time rendering, no
// non-finite sample, and after every restore the instrument that plays is
// the chunk's (taken) or the last good one (refused, and the refused bytes
// are what the host gets back on its next save). The sanitizers add
// crashes, leaks and races.
//
// The run lasts MORVEL_STRESS_SECONDS (or --stress-seconds=N), seeded by
// MORVEL_STRESS_SEED (or --stress-seed=N; printed), with
// MORVEL_STRESS_INSTANCES (or --stress-instances=N) instances.

#include "ProcessorFixture.h"

#include "Engine/Modules/NoiseGeneratorModule.h"
#include "Engine/Modules/PluckSynthModule.h"
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "Engine/Modules/WavetableSynthModule.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "Persistency/PluginChunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef MORVEL_STRESS_DEFAULT_SECONDS
#define MORVEL_STRESS_DEFAULT_SECONDS 10
#endif

namespace {

// Without a display named the framework opens ":0.0", which in a parallel
// test run can be another suite's virtual display, stopped in the middle of
// this run and taking this process with it. A display that no suite starts
// lets the editors run without one, as they do on a machine with none.
[[maybe_unused]] bool const noBorrowedDisplay = [] {
    if (char const* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
        ::setenv("DISPLAY", ":9999", 1);
    }
    return true;
}();

using namespace Vesk;
using namespace Vesk::Plugin::Testing;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Settings of the run

/// `--name=value` from the command line, else the environment variable, else the default.
std::uint64_t setting(char const* flag, char const* variable, std::uint64_t fallback)
{
    std::string const prefix = std::string("--") + flag + "=";
    for (auto const& argument : ::testing::internal::GetArgvs()) {
        if (argument.rfind(prefix, 0) == 0) {
            return std::stoull(argument.substr(prefix.size()));
        }
    }
    if (auto const* value = std::getenv(variable); value != nullptr && *value != '\0') {
        return std::stoull(value);
    }
    return fallback;
}

struct RunSettings {
    std::uint64_t seconds;
    std::uint64_t seed;
    int instances;
};

RunSettings runSettings()
{
    RunSettings run{};
    run.seconds = setting("stress-seconds", "MORVEL_STRESS_SECONDS", MORVEL_STRESS_DEFAULT_SECONDS);
    run.seed = setting("stress-seed", "MORVEL_STRESS_SEED", std::random_device{}());
    run.instances = static_cast<int>(
        std::clamp<std::uint64_t>(setting("stress-instances", "MORVEL_STRESS_INSTANCES", 3), 1, 16));
    return run;
}

// ---------------------------------------------------------------------------
// What plays: the graph's modules, the host mapping and the UI state. These
// never move with automation, so they tell instruments apart while the audio
// thread automates parameter values.

struct Fingerprint {
    std::vector<std::pair<std::string, std::string>> modules; // instance, kind
    std::map<std::uint16_t, Engine::ParameterMappingKey> automation;
    boost::json::object uiState;
    friend bool operator==(Fingerprint const&, Fingerprint const&) = default;
};

/// Message thread.
Fingerprint fingerprint(SamplerAudioProcessor& processor)
{
    Fingerprint print;
    auto& core = processor.core();
    for (auto const& module : core.getInstantiatedModules()) {
        print.modules.emplace_back(module.instanceID, module.moduleID);
    }
    std::sort(print.modules.begin(), print.modules.end());
    print.automation = core.getHostAutomationMap();
    print.uiState = core.uiState();
    return print;
}

std::string describe(Fingerprint const& print)
{
    std::ostringstream out;
    out << "modules";
    for (auto const& [instance, kind] : print.modules) {
        out << " " << instance << "(" << kind << ")";
    }
    out << "; host mappings " << print.automation.size() << "; UI state " << boost::json::serialize(print.uiState);
    return out.str();
}

// ---------------------------------------------------------------------------
// Chunks

void put32(Bytes& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

/// A RIFF file of the given form type and chunks, as any RIFF writer makes it.
Bytes riff(std::string_view form, std::vector<std::pair<std::string_view, std::string>> const& chunks)
{
    Bytes body(form.begin(), form.end());
    for (auto const& [id, payload] : chunks) {
        body.insert(body.end(), id.begin(), id.end());
        put32(body, static_cast<std::uint32_t>(payload.size()));
        body.insert(body.end(), payload.begin(), payload.end());
        if (payload.size() % 2 != 0) {
            body.push_back(0);
        }
    }
    Bytes file{'R', 'I', 'F', 'F'};
    put32(file, static_cast<std::uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

/// States other software leaves in a host's project for this plug-in's slot,
/// and blocks that only look like this plug-in's.
std::vector<Bytes> foreignChunks()
{
    // The framework's XML-in-binary state of another plug-in.
    std::string const xml = R"(<?xml version="1.0" encoding="UTF-8"?><PARAMS gain="0.5" mix="1"/>)";
    Bytes juceXml = bytesOf("VC2!");
    put32(juceXml, static_cast<std::uint32_t>(xml.size() + 1));
    juceXml.insert(juceXml.end(), xml.begin(), xml.end());
    juceXml.push_back(0);
    // A RIFF header that promises 2 GiB.
    Bytes hugeRiff = bytesOf("RIFF");
    put32(hugeRiff, 0x7ffffff0u);
    for (auto byte : bytesOf("PCnkVERS")) {
        hugeRiff.push_back(byte);
    }
    using namespace std::string_view_literals;
    return {
        juceXml,
        bytesOf("CcnK\0\0\0\x30" "FPChVstW\0\0\0\x01\0\0\0\x02"sv),
        riff("WAVE", {{"fmt ", std::string(16, '\1')}, {"data", std::string(64, '\0')}}),
        riff("PCnk", {{"VERS", R"({"format_version":1})"}}), // unsigned
        riff("PCnk", {{"VERS", R"({"format_version":2})"}}), // a newer format
        riff("PCnk", {{"VERS", R"({"format_version":1})"}, {"META", "null"}, {"INST", "not packed"},
                      {"Sign", "e30..AAAA"}}), // a made-up signature
        hugeRiff,
        bytesOf(R"({"instances":[]})"),
        Bytes{0},
    };
}

/// An instrument a host may hand over, with what plays once it is loaded.
struct GoodChunk {
    Bytes bytes;
    Fingerprint print;
};

/// Distinct signed instruments, made by instances of their own.
std::vector<GoodChunk> sourceChunks()
{
    struct Source {
        Engine::Commands::GridChange graph;
        std::string instance;
        std::string parameter;
        std::uint16_t hostIndex;
        boost::json::object uiState;
    };
    std::vector<Source> const sources = {
        {Vesk::Testing::toneGraph(), Vesk::Testing::tone, "Volume", 3,
         {{"source", 0}, {"windowSize", {{"h", 600}, {"w", 900}}}}},
        {Vesk::Testing::instrumentGraph("pluck", Engine::KarplusStrongGeneratorModule::kindId), "pluck",
         std::string(Engine::karplusstrongmodule::param_ids::volume), 0, {{"source", 1}}},
        {Vesk::Testing::instrumentGraph("wave", Engine::WavetableSynthModule::kindId), "wave", "", 0,
         {{"source", 2}, {"windowSize", {{"h", 500}, {"w", 700}}}}},
        {Vesk::Testing::instrumentGraph("noise", Engine::NoiseGeneratorModule::kindId), "noise",
         std::string(Engine::noisegeneratormodule::param_ids::volume), 511, {{"source", 3}}},
        {Vesk::Testing::instrumentGraph("sampler", Engine::ScriptableSamplerModule::kindId), "sampler", "", 0,
         {{"source", 4}}},
    };
    std::vector<GoodChunk> chunks;
    for (auto const& source : sources) {
        auto processor = makeProcessor();
        auto& core = processor->core();
        core.onChangeModuleGraph(source.graph, {});
        if (!source.parameter.empty()) {
            core.onAssignHostParameterMessage(source.instance, source.parameter, source.hostIndex);
            core.onRenameHostParameterMessage(source.hostIndex, "Level " + source.instance);
        }
        core.onUpdateUiState(source.uiState);
        chunks.push_back({saveState(*processor), fingerprint(*processor)});
    }
    // A fresh instance's state: what a host saves before anyone played.
    auto fresh = makeProcessor();
    chunks.push_back({saveState(*fresh), fingerprint(*fresh)});
    return chunks;
}

// ---------------------------------------------------------------------------
// Random choices

using Random = std::mt19937_64;

int uniform(Random& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

template <typename Container> std::size_t anyIndex(Random& random, Container const& container)
{
    return static_cast<std::size_t>(uniform(random, 0, static_cast<int>(container.size()) - 1));
}

bool chance(Random& random, double p)
{
    return std::bernoulli_distribution(p)(random);
}

double randomRate(Random& random)
{
    static constexpr std::array<double, 8> common{22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    if (chance(random, 0.7)) {
        return common[anyIndex(random, common)];
    }
    return std::uniform_real_distribution<double>(22050.0, 192000.0)(random);
}

int randomMaximumBlock(Random& random)
{
    static constexpr std::array<int, 11> common{16, 32, 64, 128, 256, 441, 480, 512, 1024, 2048, 4096};
    if (chance(random, 0.6)) {
        return common[anyIndex(random, common)];
    }
    return uniform(random, 1, 4096);
}

// ---------------------------------------------------------------------------
// One instance: the processor, its audio thread and what that thread found

constexpr int largestBlock = 4096;

struct AudioFindings {
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> allocatingBlocks{0};
    std::atomic<std::uint64_t> nonFiniteBlocks{0};
    std::mutex mutex; // the first finding's text, written by the audio threads after their checks
    std::string first;

    void record(std::string text)
    {
        std::lock_guard const lock(mutex);
        if (first.empty()) {
            first = std::move(text);
        }
    }
};

class Instance {
public:
    Instance(int number, std::uint64_t seed, AudioFindings& findings)
        : m_number(number), m_random(seed), m_findings(findings)
    {
        auto const type =
            chance(m_random, 0.5) ? juce::AudioProcessor::wrapperType_VST3 : juce::AudioProcessor::wrapperType_LV2;
        processor = makeProcessor(type);
        lastGood = fingerprint(*processor);
        m_audio = std::thread([this, audioSeed = m_random()] { renderLoop(audioSeed); });
    }

    ~Instance()
    {
        stopAudio();
        editor.reset();
    }

    /// Ends the audio thread for good.
    void stopAudio()
    {
        m_stop.store(true);
        if (m_audio.joinable()) {
            m_audio.join();
        }
    }

    Instance(Instance const&) = delete;
    Instance& operator=(Instance const&) = delete;

    /// Stops the audio thread between blocks, as a host does around prepare and release.
    template <typename Work> void withAudioStopped(Work&& work)
    {
        m_pause.store(true);
        while (!m_paused.load()) {
            std::this_thread::yield();
        }
        work();
        m_pause.store(false);
        while (m_paused.load()) {
            std::this_thread::yield();
        }
    }

    /// Audio stopped: the largest block the next blocks may have (0: none).
    void setPreparedMaximum(int frames) { m_preparedMaximum.store(frames); }
    /// Audio stopped: whether the next blocks are an offline render, whose
    /// thread runs the sample transfer itself and may allocate and wait.
    void setOffline(bool offline) { m_offline.store(offline); }

    int number() const { return m_number; }

    std::unique_ptr<SamplerAudioProcessor> processor;
    OpenEditor editor;
    Fingerprint lastGood;

private:
    void addRandomEvent(Random& random, juce::MidiBuffer& midi, int frames)
    {
        int const at = uniform(random, 0, frames - 1);
        int const channel = uniform(random, 1, 16);
        auto const byte = [&] { return uniform(random, 0, 127); };
        switch (uniform(random, 0, 7)) {
        case 0:
        case 1:
            midi.addEvent(juce::MidiMessage::noteOn(channel, byte(), static_cast<juce::uint8>(byte())), at);
            break;
        case 2:
            midi.addEvent(juce::MidiMessage::noteOff(channel, byte()), at);
            break;
        case 3:
            midi.addEvent(juce::MidiMessage::controllerEvent(channel, byte(), byte()), at);
            break;
        case 4:
            midi.addEvent(juce::MidiMessage::pitchWheel(channel, uniform(random, 0, 16383)), at);
            break;
        case 5:
            midi.addEvent(juce::MidiMessage::channelPressureChange(channel, byte()), at);
            break;
        case 6:
            midi.addEvent(juce::MidiMessage::allNotesOff(channel), at);
            break;
        default: {
            std::array<std::uint8_t, 6> const sysex{0x7e, 0x7f, 0x09, 0x01, 0x12, static_cast<std::uint8_t>(byte())};
            midi.addEvent(juce::MidiMessage::createSysExMessage(sysex.data(), static_cast<int>(sysex.size())), at);
            break;
        }
        }
    }

    void renderLoop(std::uint64_t seed)
    {
        Random random(seed);
        std::vector<float> left(largestBlock), right(largestBlock);
        std::array<float*, 2> channels{left.data(), right.data()};
        juce::MidiBuffer midi;
        midi.ensureSize(8192);
        auto const& parameters = processor->getParameters();
        std::vector<std::pair<int, float>> automation;
        automation.reserve(64);
        std::array<int, 6> const mapped{0, 3, 511, 1, 7, 300}; // the sources' mappings and a few others

        while (!m_stop.load()) {
            if (m_pause.load()) {
                m_paused.store(true);
                while (m_pause.load() && !m_stop.load()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                m_paused.store(false);
                continue;
            }
            int const maximum = m_preparedMaximum.load();
            if (maximum == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            int frames = maximum;
            if (auto const pick = uniform(random, 0, 3); pick == 0) {
                frames = uniform(random, 1, maximum);
            } else if (pick == 1) {
                frames = std::min(maximum, uniform(random, 1, 64));
            }

            // What the host hands over: MIDI within the block, parameter changes.
            midi.clear();
            for (int event = uniform(random, 0, 6); event > 0; --event) {
                addRandomEvent(random, midi, frames);
            }
            automation.clear();
            for (int change = uniform(random, 0, 3); change > 0; --change) {
                int const index =
                    chance(random, 0.7) ? mapped[anyIndex(random, mapped)] : uniform(random, 0, parameters.size() - 1);
                automation.emplace_back(index, std::uniform_real_distribution<float>(0.0f, 1.0f)(random));
            }
            std::fill_n(left.begin(), frames, 0.0f);
            std::fill_n(right.begin(), frames, 0.0f);
            juce::AudioBuffer<float> buffer(channels.data(), 2, frames);

            std::size_t allocations = 0;
            {
                // The wrapper sets the host's values on the audio thread, then processes.
                Morvel::Testing::NoAllocationGuard const guard;
                for (auto const& [index, value] : automation) {
                    parameters[index]->setValue(value);
                    parameters[index]->sendValueChangedMessageToListeners(value);
                }
                processor->processBlock(buffer, midi);
                allocations = guard.allocations() + guard.deallocations();
            }

            m_findings.blocks.fetch_add(1);
            m_findings.frames.fetch_add(static_cast<std::uint64_t>(frames));
            // The text first: the message thread reads it once it sees a count.
            if (allocations != 0 && !m_offline.load()) {
                m_findings.record("instance " + std::to_string(m_number) + ": a block of " + std::to_string(frames) +
                                  " frames allocated or freed " + std::to_string(allocations) + " times");
                m_findings.allocatingBlocks.fetch_add(1);
            }
            auto const finite = [frames](std::vector<float> const& samples) {
                return std::all_of(samples.begin(), samples.begin() + frames,
                                   [](float sample) { return std::isfinite(sample); });
            };
            if (!finite(left) || !finite(right)) {
                m_findings.record("instance " + std::to_string(m_number) + ": a non-finite sample in a block of " +
                                  std::to_string(frames) + " frames");
                m_findings.nonFiniteBlocks.fetch_add(1);
            }
        }
    }

    int m_number;
    Random m_random;
    AudioFindings& m_findings;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_pause{false};
    std::atomic<bool> m_paused{false};
    std::atomic<int> m_preparedMaximum{0};
    std::atomic<bool> m_offline{false};
    std::thread m_audio;
};

// ---------------------------------------------------------------------------
// The host's side

/// Runs `work` on a host thread of its own while this, the message thread,
/// serves messages. A host thread that has not ended within the bound ends
/// the process: it still uses the test's objects.
void onHostThread(std::function<void()> const& work)
{
    std::atomic<bool> finished{false};
    std::thread host([&] {
        work();
        finished.store(true);
    });
    auto const deadline = Clock::now() + std::chrono::seconds(120);
    while (!finished.load()) {
        if (Clock::now() > deadline) {
            std::fputs("a host call did not end within 120 s\n", stderr);
            std::abort();
        }
        serveOneMessage();
    }
    host.join();
}

enum class ChunkKind { good, truncated, flipped, spliced, foreign, count };
constexpr std::size_t chunkKinds = static_cast<std::size_t>(ChunkKind::count);
constexpr std::array<char const*, chunkKinds> chunkKindNames{"good", "truncated", "bit-flipped", "spliced", "foreign"};

struct Figures {
    std::map<std::string, std::uint64_t> calls;
    std::array<std::uint64_t, chunkKinds> tried{};
    std::array<std::uint64_t, chunkKinds> taken{};
    std::uint64_t instancesMade = 0;
    std::uint64_t findings = 0;
};

class Host {
public:
    Host(RunSettings const& run, std::vector<GoodChunk> sources)
        : m_random(run.seed), m_good(std::move(sources)), m_foreign(foreignChunks())
    {
        for (int i = 0; i < run.instances; ++i) {
            m_instances.push_back(makeInstance());
        }
    }

    Host(Host const&) = delete;
    Host& operator=(Host const&) = delete;

    /// One host call on a random instance; false once a finding ended the run.
    bool step()
    {
        auto& instance = *m_instances[anyIndex(m_random, m_instances)];
        bool const hostThread = chance(m_random, 0.5);
        switch (uniform(m_random, 0, 19)) {
        case 0:
        case 1:
        case 2:
            prepare(instance, hostThread);
            break;
        case 3:
            call("releaseResources", [&] {
                instance.withAudioStopped([&] {
                    instance.processor->releaseResources();
                    instance.setPreparedMaximum(0);
                });
            });
            break;
        case 4:
        case 5:
        case 6:
            save(instance, hostThread);
            break;
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
            restore(instance, hostThread);
            break;
        case 14:
        case 15:
            toggleEditor(instance);
            break;
        case 16:
            replace(instance, hostThread);
            break;
        default:
            // The host's message loop runs a while; the audio threads render.
            for (int turn = uniform(m_random, 1, 20); turn > 0; --turn) {
                serveOneMessage();
            }
            ++m_figures.calls["message-loop turns"];
            break;
        }
        return !m_stopped && audioClean();
    }

    Figures const& figures() const { return m_figures; }
    AudioFindings const& audio() const { return m_audio; }
    std::size_t instances() const { return m_instances.size(); }

private:
    std::unique_ptr<Instance> makeInstance()
    {
        ++m_figures.instancesMade;
        auto instance = std::make_unique<Instance>(static_cast<int>(m_figures.instancesMade), m_random(), m_audio);
        prepare(*instance, false);
        return instance;
    }

    template <typename Work> void call(std::string const& name, Work&& work)
    {
        ++m_figures.calls[name];
        work();
    }

    static void maybeOnHostThread(bool hostThread, std::function<void()> const& work)
    {
        if (hostThread) {
            onHostThread(work);
        } else {
            work();
        }
    }

    void prepare(Instance& instance, bool hostThread)
    {
        double const rate = randomRate(m_random);
        int const maximum = randomMaximumBlock(m_random);
        bool const releaseFirst = chance(m_random, 0.3);
        bool const offline = chance(m_random, 0.15); // a bounce
        call("prepareToPlay", [&] {
            instance.withAudioStopped([&] {
                maybeOnHostThread(hostThread, [&] {
                    if (releaseFirst) {
                        instance.processor->releaseResources();
                    }
                    instance.processor->setNonRealtime(offline);
                    instance.processor->setRateAndBufferSizeDetails(rate, maximum);
                    instance.processor->prepareToPlay(rate, maximum);
                });
                instance.setPreparedMaximum(maximum);
                instance.setOffline(offline);
            });
        });
    }

    static bool readable(Bytes const& chunk)
    {
        try {
            std::istringstream in(std::string(chunk.begin(), chunk.end()));
            Persistency::PluginChunk::Reader::read(in);
            return true;
        } catch (std::exception const&) {
            return false;
        }
    }

    void save(Instance& instance, bool hostThread)
    {
        Bytes chunk;
        call("getStateInformation",
             [&] { maybeOnHostThread(hostThread, [&] { chunk = saveState(*instance.processor); }); });
        if (chunk.empty()) {
            finding(instance, "getStateInformation gave an empty chunk");
            return;
        }
        // What the host saved it may restore later, into any instance: a good
        // chunk, unless the instance holds refused bytes.
        auto const print = fingerprint(*instance.processor);
        if (print == instance.lastGood && readable(chunk)) {
            if (m_saved.size() < 12) {
                m_saved.push_back({std::move(chunk), print});
            } else {
                m_saved[anyIndex(m_random, m_saved)] = {std::move(chunk), print};
            }
        }
    }

    GoodChunk const& anyGood()
    {
        auto const count = static_cast<int>(m_good.size() + m_saved.size());
        auto const pick = static_cast<std::size_t>(uniform(m_random, 0, count - 1));
        return pick < m_good.size() ? m_good[pick] : m_saved[pick - m_good.size()];
    }

    /// A chunk of the kind, with the instruments that may play if it is taken.
    std::pair<Bytes, std::vector<Fingerprint>> makeChunk(ChunkKind kind)
    {
        switch (kind) {
        case ChunkKind::good: {
            auto const& good = anyGood();
            return {good.bytes, {good.print}};
        }
        case ChunkKind::truncated: {
            auto const& good = anyGood();
            auto const size = static_cast<int>(good.bytes.size());
            int const kept = chance(m_random, 0.5) ? uniform(m_random, std::max(1, size - 300), size - 1)
                                                   : uniform(m_random, 1, size - 1);
            return {Bytes(good.bytes.begin(), good.bytes.begin() + kept), {good.print}};
        }
        case ChunkKind::flipped: {
            auto const& good = anyGood();
            auto chunk = good.bytes;
            for (int flip = uniform(m_random, 1, 8); flip > 0; --flip) {
                chunk[anyIndex(m_random, chunk)] ^= static_cast<std::uint8_t>(1u << uniform(m_random, 0, 7));
            }
            return {std::move(chunk), {good.print}};
        }
        case ChunkKind::spliced: {
            auto const& head = anyGood();
            auto const& tail = anyGood();
            auto const cut = uniform(m_random, 1, static_cast<int>(std::min(head.bytes.size(), tail.bytes.size())) - 1);
            Bytes chunk(head.bytes.begin(), head.bytes.begin() + cut);
            chunk.insert(chunk.end(), tail.bytes.begin() + cut, tail.bytes.end());
            return {std::move(chunk), {head.print, tail.print}};
        }
        default:
            if (chance(m_random, 0.3)) {
                Bytes noise(static_cast<std::size_t>(uniform(m_random, 1, 2048)));
                for (auto& byte : noise) {
                    byte = static_cast<std::uint8_t>(m_random());
                }
                return {std::move(noise), {}};
            }
            return {m_foreign[anyIndex(m_random, m_foreign)], {}};
        }
    }

    void restore(Instance& instance, bool hostThread)
    {
        auto const kind = static_cast<ChunkKind>(uniform(m_random, 0, static_cast<int>(chunkKinds) - 1));
        auto const name = std::string(chunkKindNames[static_cast<std::size_t>(kind)]);
        auto const made = makeChunk(kind);
        auto const& chunk = made.first;
        auto const& sources = made.second;
        ++m_figures.tried[static_cast<std::size_t>(kind)];
        call("setStateInformation",
             [&] { maybeOnHostThread(hostThread, [&] { restoreState(*instance.processor, chunk); }); });

        if (instance.processor->stateLoading()) {
            finding(instance, "the processor still reports a state load after setStateInformation returned");
        }
        auto const now = fingerprint(*instance.processor);
        Bytes saved;
        call("getStateInformation", [&] { saved = saveState(*instance.processor); });

        bool const taken = kind == ChunkKind::good || saved != chunk;
        if (!taken) {
            // Refused: the last good instrument plays on, and the host gets
            // its own bytes back until it loads another chunk.
            if (now != instance.lastGood) {
                finding(instance, "after a refused " + name + " chunk the instrument changed: plays " + describe(now) +
                                      ", last good " + describe(instance.lastGood));
            }
            return;
        }
        // Taken: only the chunk's own instrument may play, and it saves as it plays.
        if (std::find(sources.begin(), sources.end(), now) == sources.end()) {
            finding(instance, "a " + name + " chunk of " + std::to_string(chunk.size()) +
                                  " bytes was not handed back by the next save, so it was taken, but the instance"
                                  " plays " + describe(now));
            return;
        }
        if (!readable(saved)) {
            finding(instance, "after a " + name + " chunk was taken the next save is not a readable chunk");
            return;
        }
        ++m_figures.taken[static_cast<std::size_t>(kind)];
        instance.lastGood = now;
    }

    void toggleEditor(Instance& instance)
    {
        if (instance.editor) {
            call("editor closed", [&] { instance.editor.reset(); });
            return;
        }
        call("editor opened", [&] {
            instance.editor = openEditor(*instance.processor);
            if (instance.editor == nullptr) {
                finding(instance, "createEditorIfNeeded gave no editor");
            }
        });
        // The editor takes its size from the state and leaves the state alone.
        if (auto const now = fingerprint(*instance.processor); now != instance.lastGood) {
            finding(instance, "opening the editor changed the state to " + describe(now));
        }
    }

    void replace(Instance& instance, bool hostThread)
    {
        auto const slot = std::find_if(m_instances.begin(), m_instances.end(),
                                       [&](auto const& held) { return held.get() == &instance; });
        call("instance replaced", [&] {
            auto old = std::move(*slot);
            old->editor.reset();
            // Its audio thread stops first; the processor goes on a host
            // thread or on the message thread.
            old->stopAudio();
            auto processor = std::move(old->processor);
            old.reset();
            maybeOnHostThread(hostThread, [&] { processor.reset(); });
            *slot = makeInstance();
        });
    }

    void finding(Instance const& instance, std::string const& text)
    {
        ++m_figures.findings;
        ADD_FAILURE() << "instance " << instance.number() << ": " << text;
        m_stopped = true;
    }

    bool audioClean()
    {
        if (m_audio.allocatingBlocks.load() == 0 && m_audio.nonFiniteBlocks.load() == 0) {
            return true;
        }
        std::lock_guard const lock(m_audio.mutex);
        ADD_FAILURE() << m_audio.first;
        ++m_figures.findings;
        return false;
    }

    // Declared before the instances, whose audio threads report into it.
    AudioFindings m_audio;
    Random m_random;
    std::vector<GoodChunk> m_good;
    std::vector<GoodChunk> m_saved;
    std::vector<Bytes> m_foreign;
    Figures m_figures;
    bool m_stopped = false;
    std::vector<std::unique_ptr<Instance>> m_instances;
};

class ProcessorStress : public ProcessorSuite {};

TEST_F(ProcessorStress, RandomHostCallsOnSeveralInstances)
{
    ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
    auto const run = runSettings();
    std::printf("stress run: %llu s, %d instances, seed %llu (repeat with --stress-seed=%llu)\n",
                static_cast<unsigned long long>(run.seconds), run.instances,
                static_cast<unsigned long long>(run.seed), static_cast<unsigned long long>(run.seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(run.seed));

    auto const start = Clock::now();
    auto const end = start + std::chrono::seconds(run.seconds);
    std::uint64_t blocks = 0;
    std::uint64_t frames = 0;
    std::size_t concurrent = 0;
    Figures figures;
    {
        Host host(run, sourceChunks());
        concurrent = host.instances();
        for (bool going = true; going && Clock::now() < end;) {
            going = host.step();
        }
        blocks = host.audio().blocks.load();
        frames = host.audio().frames.load();
        figures = host.figures();
    }
    auto const minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;

    std::uint64_t calls = 0;
    std::printf("stress figures: %.2f min, seed %llu, %zu instances at once, %llu made\n", minutes,
                static_cast<unsigned long long>(run.seed), concurrent,
                static_cast<unsigned long long>(figures.instancesMade));
    for (auto const& [name, count] : figures.calls) {
        std::printf("  %-22s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
        if (name != "message-loop turns") {
            calls += count;
        }
    }
    std::printf("  %-22s %llu (%llu frames)\n", "processBlock", static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(frames));
    std::uint64_t states = 0;
    for (std::size_t kind = 0; kind < chunkKinds; ++kind) {
        states += figures.tried[kind];
        std::printf("  states %-15s %llu tried, %llu taken\n", chunkKindNames[kind],
                    static_cast<unsigned long long>(figures.tried[kind]),
                    static_cast<unsigned long long>(figures.taken[kind]));
    }
    std::printf("  host calls %llu (and %llu blocks), states tried %llu, findings %llu\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(states), static_cast<unsigned long long>(figures.findings));
    std::fflush(stdout);

    EXPECT_GT(blocks, 0u);
    // No foreign block is ever taken for an instrument.
    EXPECT_EQ(figures.taken[static_cast<std::size_t>(ChunkKind::foreign)], 0u);
}

} // namespace
