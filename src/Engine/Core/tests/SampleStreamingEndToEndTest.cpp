// Sample streaming through a real engine core: the process's registry from
// its singleton, the instance registered under the core's id, the path
// wrapper over three content roots, and a module kind whose processor is a
// miniature sampler: it drains its registration, keeps a fragment cache,
// reads from it, asks for the frames ahead and plays them to the host.

#include "Engine/Testing/EngineCoreFakes.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "SampleManagement/SampleDataRegistry.h"
#include "SampleManagement/Testing/StreamingVoice.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <thread>

namespace Vesk::Engine::Testing {
namespace {

namespace SM = SampleManagement;
constexpr std::size_t blockSize = 128;
constexpr std::uint64_t urgentFrames = 3360; // 0.07 s
constexpr std::uint64_t refillFrames = 8192;
// At 48 kHz this is 0.1 s. The rest of a file, 55200 of 60000 frames in the offline test, has to
// be streamed.
constexpr std::uint64_t preloadFrames = 4800;

/// Plays one stereo sample from its start, streaming what the preload lacks.
class StreamingProcessor final : public Processor {
public:
    explicit StreamingProcessor(std::shared_ptr<SM::SampleMapRegistration> registration)
        : m_registration(std::move(registration))
    {
        // Without a registration or with an empty sample map no voice is made, and process() then
        // outputs silence.
        if (m_registration && !m_registration->sampleMap.samples.empty()) {
            m_voice.emplace(m_registration, 0, this, urgentFrames, refillFrames);
        }
    }

    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::string name() const override { return "Streamer"; }

    // The order of the steps matters. Outputs are cleared first, so each later return leaves
    // silence; stream updates are delivered before reading, so data that arrived since the last
    // block can be played in this one; requesting ahead and evicting behind follow the read, when
    // the position has moved on. Nothing here may allocate, because the harness counts allocations
    // around it.
    void process(ProcessingInfo const& info) noexcept override
    {
        auto* left = detail::bufferForPin(info.audioOutputs, 0);
        auto* right = detail::bufferForPin(info.audioOutputs, 1);
        if (left == nullptr || right == nullptr) {
            return;
        }
        std::fill_n(left->data(), info.numFrames, 0.0f);
        std::fill_n(right->data(), info.numFrames, 0.0f);
        if (!m_voice) {
            return;
        }
        m_registration->processStreamUpdates(
            [this](SM::SampleMapRegistration::StreamMessage const& message) noexcept { m_voice->deliver(message); });
        // Tried again in each block until it succeeds; up to then the block stays silent.
        if (!m_voice->start()) {
            return;
        }
        // The voice may return fewer frames than asked for, when data is late or the sample has
        // ended. The remaining frames keep the zeros written above.
        std::uint64_t const got =
            m_voice->read(Audio::InterleavedStaticBufferView<float, 2>(info.numFrames, m_frames.data()));
        // Splits interleaved frames into two channels: frame 3 has its left sample at index 6 and
        // its right one at index 7.
        for (std::uint64_t i = 0; i < got; ++i) {
            left->data()[i] = m_frames[2 * i];
            right->data()[i] = m_frames[2 * i + 1];
        }
        m_voice->requestAhead();
        m_voice->evictBehind();
    }

private:
    std::shared_ptr<SM::SampleMapRegistration> m_registration;
    std::optional<SM::Testing::StreamingVoice> m_voice;
    // Interleaved scratch space for 4096 stereo frames, held as a member so that process() needs
    // no allocation. A block must not be longer than that.
    std::array<float, 2 * 4096> m_frames{};
};

/// "Test/Streamer": its "SAMPLE" property names a factory file.
class StreamingModule final : public FakeModuleBase {
public:
    StreamingModule()
    {
        outputs = {ModulePin(ModulePinType::Audio, "Out", "AO1")};
        auto sample = properties.addProperty<StringProperty>("Sample", "SAMPLE", std::string());
        // Runs when the "SAMPLE" property changes. It registers the new file and drops the
        // processor, which updateProcessorConfiguration() then rebuilds around the new
        // registration.
        sample->onChange = [this](std::string const& name, PropertyChangeContext const& change, auto) {
            SM::SampleRequest request;
            request.zoneCount = 1;
            // The preload range includes its last frame, hence the minus one: frames 0 to 4799 are
            // 4800 frames.
            request.addZone(0, {SM::SampleLocation::fromUri("factory://db/" + name),
                                {SM::PreloadFrameRange{0, preloadFrames - 1}}});
            m_registration = change.context.sampleRegistry.registerSamples(change.context.name, request);
            // Without this reset the existing processor would be kept and would go on playing the
            // previous registration. That processor shares ownership of its registration, so
            // replacing the member above does not pull it away.
            m_processor.reset();
            return true;
        };
    }

    std::string moduleId() const override { return "Test/Streamer"; }
    std::string moduleName() const override { return "Streamer"; }
    ModuleCategory moduleCategory() const override { return ModuleCategory::Instrument; }
    std::uint32_t version() const override { return 1; }
    std::shared_ptr<Processor> getProcessor() const override { return m_processor; }
    void updateProcessorConfiguration(ProcessingSettings) override
    {
        // An existing processor is kept, so a repeated configuration call does not restart the
        // voice.
        if (!m_processor) {
            m_processor = std::make_shared<StreamingProcessor>(m_registration);
        }
    }
    // The tests compare output with the file's sample values, and a gain ramp over the first
    // frames would show up as differences.
    bool processorReplacementNeedsAudioFade() const override { return false; }

private:
    std::shared_ptr<SM::SampleMapRegistration> m_registration;
    std::shared_ptr<StreamingProcessor> m_processor;
};

std::unique_ptr<Module> createModule(std::string const& kindId, ModuleVersionTag const& version)
{
    if (kindId == "Test/Streamer") {
        return std::make_unique<StreamingModule>();
    }
    return createFakeModule(kindId, version);
}

/// Writes stereo noise with libsndfile; returns the frames as the loader
/// converts them (libsndfile's integers times the format's factor).
std::vector<float> writeNoise(std::filesystem::path const& path, int format, int frames)
{
    // The fixed seed gives the same noise in each run.
    std::mt19937 random(99);
    std::vector<int> samples(static_cast<std::size_t>(frames) * 2);
    for (auto& s : samples) {
        // Clears the low 8 bits, since the files store 24 bits and libsndfile keeps those in the
        // upper part of a 32-bit integer.
        s = static_cast<int>(random() & 0xFFFFFF00u);
    }
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    sf_writef_int(file, samples.data(), frames);
    sf_close(file);
    // Reads the file back, so the expected values come from what was really stored and not from
    // the generator.
    file = sf_open(path.c_str(), SFM_READ, &info);
    sf_readf_int(file, samples.data(), frames);
    sf_close(file);
    std::vector<float> expected(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Both branches scale to the range -1 to 1. The integer 0x40000000 gives 2^30 * 2^-31 =
        // 0.5 for FLAC, and shifted right by 8 it gives 2^22 * 2^-23 = 0.5 for WAV. With only 24
        // significant bits the conversion to float is exact, which the real-time test needs for
        // its comparison with ==.
        expected[i] = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC
                          ? static_cast<float>(samples[i]) * 0x1p-31f
                          : static_cast<float>(samples[i] >> 8) * 0x1p-23f;
    }
    return expected;
}

/// An engine core built the way the application core builds it.
struct StreamingHarness {
    StreamingHarness()
        : registry(SM::SampleDataRegistrySingleton::get())
        , handle(registry->registerInstance(instanceId))
        , wrapper(registry, [this] { return boost::filesystem::path(factory.path().string()); },
                  [this] { return boost::filesystem::path(user.path().string()); },
                  [this] { return boost::filesystem::path(defaults.path().string()); })
        , changes(std::make_shared<RecordingChanges>())
        , errors(std::make_shared<RecordingErrors>())
        , host(std::make_shared<FakeHost>())
        , core([](MidiEventBuffer&) {}, [](HostParameterEventBuffer&) {},
               [this](float const* samples, std::size_t count, std::size_t channel) {
                   // Keeps the first two channels of the core's output for run() to collect;
                   // further channels are ignored.
                   if (channel < 2) {
                       std::copy_n(samples, count, block[channel].begin());
                   }
               },
               changes, errors, host, EngineCore::Identity{instanceId, false}, wrapper, &createModule,
               &migrateFakeModule, [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
        // The rate equals that of the written files, so one file frame corresponds to one output
        // frame.
        core.reset(48000.0f, blockSize);
        using Type = Commands::GridChange::Vertex::Type;
        Commands::GridChange change;
        change.vertices = {gridVertex(Type::Io, midiInputId, "Io/MidiIn"),
                           gridVertex(Type::NewInstance, "streamer", "Test/Streamer"),
                           gridVertex(Type::Io, audioOutputId, "Io/AudioOut")};
        // "AO1" is the pin id StreamingModule declares. This one edge carries both channels of the
        // processor.
        change.edges.audio = {{"streamer", audioOutputId, "AO1", "AI1"}};
        core.onChangeModuleGraph(change, {});
        // A few blocks and timer calls run on the new graph before a test starts. What they record
        // in "played" is cleared by the tests.
        for (int i = 0; i < 4; ++i) {
            run(false);
        }
    }
    // This body runs before the members are destroyed, so the core still exists when the instance
    // is unregistered. The id has to be released here because the next harness registers the same
    // one. The handle is given up and must not be used afterwards.
    ~StreamingHarness() { registry->unregisterInstance(instanceId, std::move(handle)); }

    /// One block under the allocation trap, then the registry's signal.
    void run(bool offline)
    {
        // A channel the core does not deliver in this block then counts as silence, not as a
        // repeat of the previous block.
        block = {};
        {
            Morvel::Testing::NoAllocationGuard guard;
            core.process(blockSize, Transport::PlayheadInfo{}, offline);
            // In real time the signal belongs to the audio callback and must not allocate either.
            // The offline signal is sent after the guard's scope, where allocations are not
            // counted.
            if (!offline) {
                handle->afterProcess(false);
            }
            EXPECT_EQ(guard.allocations(), 0u);
            EXPECT_EQ(guard.deallocations(), 0u);
        }
        if (offline) {
            handle->afterProcess(true);
        }
        // Interleaves the channels so that "played" has the same layout as the result of
        // writeNoise().
        for (std::size_t i = 0; i < blockSize; ++i) {
            played.push_back(block[0][i]);
            played.push_back(block[1][i]);
        }
        core.onTimer();
    }

    void play(std::string const& file) { core.onPropertyMessage("streamer", "SAMPLE", PropertyValue(file)); }

    static inline std::string const instanceId = "streaming-instance";
    Morvel::Testing::TemporaryDirectory factory;
    Morvel::Testing::TemporaryDirectory user;
    Morvel::Testing::TemporaryDirectory defaults;
    std::shared_ptr<SM::SampleDataRegistry> registry;
    std::unique_ptr<SM::AbstractInstanceHandle> handle;
    SM::SampleRegistryPathWrapper wrapper;
    std::shared_ptr<RecordingChanges> changes;
    std::shared_ptr<RecordingErrors> errors;
    std::shared_ptr<FakeHost> host;
    std::array<std::array<float, 4096>, 2> block{};
    std::vector<float> played;
    // Declared last, so it is built after the wrapper and recorders it receives and destroyed
    // before them and before the buffer its output callback writes to.
    EngineCore core;
};

/// Where the first file frame appears in what the host received.
std::size_t firstSounding(std::vector<float> const& played)
{
    // Steps by whole frames, so "played" must hold an even number of values. If everything is
    // silent the result is its size.
    std::size_t i = 0;
    while (i < played.size() && played[i] == 0.0f && played[i + 1] == 0.0f) {
        i += 2;
    }
    return i;
}

TEST(SampleStreamingEndToEnd, OfflineRenderingDeliversEveryFrameInOrder)
{
    for (int const format : {SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24}) {
        StreamingHarness h;
        bool const flac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        std::string const name = flac ? "tone.flac" : "tone.wav";
        constexpr int frames = 60000;
        std::vector<float> const expected = writeNoise(h.factory / name, format, frames);
        h.played.clear();
        h.play(name);
        // Leaves room for silence before and after the file: 2 * (60000 + 512) = 121024 values are
        // reached after 473 blocks, which is 60544 frames.
        while (h.played.size() < 2 * (frames + 4 * blockSize)) {
            h.run(true);
        }
        std::size_t const start = firstSounding(h.played);
        ASSERT_LT(start, h.played.size()) << name;
        // Keeps the comparison below within bounds and fails if the file was cut short.
        ASSERT_GE(h.played.size() - start, expected.size()) << name;
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Values are compared position by position, so one lost or inserted frame would shift
            // everything after it and give many mismatches. The absolute term keeps the tolerance
            // above zero for a zero sample.
            if (std::abs(h.played[start + i] - expected[i]) > 1e-6f * std::abs(expected[i]) + 1e-9f) {
                ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0u) << name;
        for (std::size_t i = start + expected.size(); i < h.played.size(); ++i) {
            ASSERT_EQ(h.played[i], 0.0f) << name << ": silence after the end";
        }
    }
}

TEST(SampleStreamingEndToEnd, RealTimeRenderingPlaysTheFileOrSilence)
{
    StreamingHarness h;
    constexpr int frames = 48000;
    std::vector<float> const expected = writeNoise(h.factory / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, frames);
    h.played.clear();
    h.play("tone.wav");
    auto next = std::chrono::steady_clock::now();
    // 48000 / 128 = 375 blocks hold the file; the other 200, about half a second, make up for
    // silence while data is late.
    std::size_t const blocks = frames / blockSize + 200;
    for (std::size_t b = 0; b < blocks; ++b) {
        // Deadlines are absolute, so a late block does not delay the ones after it. The integer
        // division gives 2666 microseconds per block.
        next += std::chrono::microseconds(1000000 * blockSize / 48000);
        std::this_thread::sleep_until(next);
        h.run(false);
    }
    // Every frame is the file's next frame or silence (data that came late).
    std::size_t p = 0;
    std::size_t late = 0;
    std::size_t foreign = 0;
    for (std::size_t i = firstSounding(h.played); i + 1 < h.played.size(); i += 2) {
        float const l = h.played[i];
        float const r = h.played[i + 1];
        // The file position advances only on an exact match, so a gap of silence is accepted but a
        // skipped file frame makes what follows count as foreign. Testing this before silence lets
        // a file frame of zeros count as played.
        if (p < static_cast<std::size_t>(frames) && l == expected[2 * p] && r == expected[2 * p + 1]) {
            ++p;
        } else if (l == 0.0f && r == 0.0f) {
            // Silence after the file's last frame is not lateness.
            late += p < static_cast<std::size_t>(frames) ? 1 : 0;
        } else {
            ++foreign;
        }
    }
    EXPECT_EQ(foreign, 0u) << "a frame that is neither the file's nor silence";
    // How much is played in time depends on the machine, so the test demands only that something
    // was.
    EXPECT_GT(p, 0u);
    std::cout << "real-time rendering: " << p << " of " << frames << " frames played, " << late
              << " silent frames while data came late\n";
}

} // namespace
} // namespace Vesk::Engine::Testing
