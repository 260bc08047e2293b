// A sampled instrument in the processor after its files went bad: a sample
// file missing, unreadable or truncated after the instrument was saved, and a
// state chunk or instrument container with one byte changed. FLAC files that
// libsndfile writes into the user library stand in for recorded samples.

#include "ProcessorFixture.h"

#include "Morvel/Testing/TemporaryDirectory.h"
#include "SampleManagement/SampleDataRegistry.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Vesk;
using namespace Vesk::Plugin::Testing;
namespace fs = boost::filesystem;
namespace json = boost::json;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kKick = 36;
constexpr int kTone = 60;

/// A 48 kHz mono 16-bit FLAC of `seconds` of a decaying 220 Hz sine of
/// `amplitude` (0: silence).
void writeFlac(fs::path const& path, double seconds, double amplitude = 0.5)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    auto const frames = static_cast<std::size_t>(seconds * info.samplerate);
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double const t = static_cast<double>(i) / info.samplerate;
        samples[i] = static_cast<float>(amplitude * std::exp(-t) * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    ASSERT_EQ(sf_close(file), 0);
}

std::vector<char> readBytes(fs::path const& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(fs::path const& path, std::vector<char> const& bytes)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Waits until the loader threads delivered every load asked for so far: the
/// preloads of the last mapping or restore, which a first note plays from.
void waitForSampleLoads()
{
    auto const registry = SampleManagement::SampleDataRegistrySingleton::get();
    for (auto s = registry->statistics(); s.loadsCompleted < s.loadsIssued; s = registry->statistics()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// MIDI input -> Multi Sampler "sampler" (the kick on key 36, the tone on key 60) -> audio output.
void buildSampler(TarnProcessor& core, std::string const& kickUri, std::string const& toneUri)
{
    core.onChangeModuleGraph(Vesk::Testing::instrumentGraph("sampler", "Instrument/ScriptableSampler"), {});
    core.onPropertyMessage("sampler", "SampleMappings",
                           Engine::PropertyValue{Engine::JSONString{
                               R"({"version":1,"zones":[)"
                               R"({"id":"kick","sample":")" + kickUri + R"(","lokey":36,"hikey":36,"pitch_keycenter":36},)"
                               R"({"id":"tone","sample":")" + toneUri + R"(","lokey":60,"hikey":60,"pitch_keycenter":60}],)"
                               R"("velocitycrossfades":[]})"}});
    waitForSampleLoads();
}

/// The peak of the left channel while `key` sounds for a quarter of a second.
float peakOfNote(SamplerAudioProcessor& processor, int key)
{
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    float peak = 0.0F;
    for (int i = 0; i < 24; ++i) {
        midi.clear();
        if (i == 0) {
            midi.addEvent(juce::MidiMessage::noteOn(1, key, std::uint8_t{100}), 0);
        } else if (i == 23) {
            midi.addEvent(juce::MidiMessage::noteOff(1, key), 0);
        }
        buffer.clear();
        processor.processBlock(buffer, midi);
        peak = std::max(peak, buffer.getMagnitude(0, 0, kBlock));
        processor.core().onTimer();
    }
    return peak;
}

/// Where `key`, played at `offset` of the next block, starts to sound: the
/// first sample of the left channel above 1e-4, counted from that block's
/// start; -1 when four blocks stay silent.
int onsetOfNote(SamplerAudioProcessor& processor, int key, int offset)
{
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, key, std::uint8_t{100}), offset);
    for (int block = 0; block < 4; ++block) {
        buffer.clear();
        processor.processBlock(buffer, midi);
        midi.clear();
        for (int i = 0; i < kBlock; ++i) {
            if (std::abs(buffer.getSample(0, i)) > 1e-4F) {
                return block * kBlock + i;
            }
        }
    }
    return -1;
}

std::unique_ptr<SamplerAudioProcessor> preparedProcessor(bool offline = true)
{
    auto processor = makeProcessor();
    processor->setNonRealtime(offline);
    processor->setRateAndBufferSizeDetails(kRate, kBlock);
    processor->prepareToPlay(kRate, kBlock);
    return processor;
}

/// "action {parameters}" of every error notification since the last drain.
std::vector<std::string> errorsOf(TarnProcessor& core)
{
    std::vector<std::string> errors;
    for (auto const& n : Vesk::Testing::drain(core)) {
        if (n.key.domain == "error") {
            json::object parameters;
            for (auto const& [key, value] : n.parameters) {
                parameters[key] = value;
            }
            errors.push_back(n.key.action + " " + json::serialize(parameters));
        }
    }
    return errors;
}

std::string fullState(TarnProcessor& core)
{
    return json::serialize(
        communication::encodeNotifications(TarnProcessorAccess::createFullStateDump(core)));
}

/// The two files in a library of their own: the registry keeps what it read
/// of a file, so every case names files no other case has named.
class SampledInstrument : public ProcessorSuite {
protected:
    void useLibrary(std::string const& user)
    {
        auto probe = makeProcessor();
        library = probe->core().userResourceDir() / user;
        fs::remove_all(library);
        fs::create_directories(library);
        writeFlac(library / "kick.flac", 0.5);
        writeFlac(library / "tone.flac", 2.0);
        kickUri = "user://" + user + "/kick.flac";
        toneUri = "user://" + user + "/tone.flac";
    }
    void TearDown() override { fs::remove_all(library); }

    fs::path library;
    std::string kickUri;
    std::string toneUri;
};

TEST_F(SampledInstrument, ADamagedSampleLeavesTheOtherZonesPlayingAndItsUriInTheSavedState)
{
    struct Row {
        char const* damage;
        std::function<void(fs::path const&)> apply;
        bool reportedOnLoad; // a truncated file scans as whole: its header is intact
    };
    Row const rows[] = {
        {"missing", [](fs::path const& file) { fs::remove(file); }, true},
        {"unreadable", [](fs::path const& file) { // a folder where the file was
             fs::remove(file);
             fs::create_directory(file);
         },
         true},
        {"truncated", [](fs::path const& file) {
             auto bytes = readBytes(file);
             bytes.resize(bytes.size() / 3);
             writeBytes(file, bytes);
         },
         false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.damage);
        useLibrary(std::string("damaged-") + row.damage);
        std::vector<std::uint8_t> chunk;
        float kick = 0.0F;
        {
            auto saved = preparedProcessor();
            buildSampler(saved->core(), kickUri, toneUri);
            ASSERT_GT(peakOfNote(*saved, kTone), 0.05F);
            kick = peakOfNote(*saved, kKick);
            ASSERT_GT(kick, 0.05F);
            chunk = saveState(*saved);
            ASSERT_FALSE(chunk.empty());
        }
        auto const tone = library / "tone.flac";
        auto const written = fs::last_write_time(tone);
        row.apply(tone);
        // Damage comes later than the save: the registry tells a changed
        // file by its modification time, in whole seconds.
        boost::system::error_code ignored;
        if (fs::exists(tone, ignored)) {
            fs::last_write_time(tone, written - 60);
        }

        auto restored = preparedProcessor();
        (void)Vesk::Testing::drain(restored->core());
        restoreState(*restored, chunk);
        waitForSampleLoads();
        restored->core().onTimer();
        EXPECT_EQ(restored->core().getInstantiatedModules().size(), 3u) << "the instrument loads";
        auto const reported = errorsOf(restored->core());
        if (row.reportedOnLoad) {
            ASSERT_EQ(reported.size(), 1u) << "one report for the one damaged zone";
            EXPECT_NE(reported[0].find("samples-not-found"), std::string::npos) << reported[0];
            EXPECT_NE(reported[0].find(toneUri), std::string::npos) << reported[0];
            EXPECT_EQ(reported[0].find(kickUri), std::string::npos) << reported[0];
        } else {
            EXPECT_TRUE(reported.empty()) << reported.front();
        }

        EXPECT_FLOAT_EQ(peakOfNote(*restored, kKick), kick) << "the other zone plays as before, from the first note";
        EXPECT_FLOAT_EQ(peakOfNote(*restored, kKick), kick);
        (void)peakOfNote(*restored, kTone); // the damaged zone plays what it can, or nothing

        auto const resaved = saveState(*restored);
        auto reopened = preparedProcessor();
        restoreState(*reopened, resaved);
        auto const state = fullState(reopened->core());
        EXPECT_NE(state.find(toneUri), std::string::npos) << "the damaged zone's URI is kept";
        EXPECT_NE(state.find(kickUri), std::string::npos);
        fs::remove_all(library);
    }
}

// A switch to a new instrument fades in real time: the outgoing engine
// renders one more, muted block, and the incoming one plays that block's notes
// from its first sample on. Offline there is no fade block.
TEST_F(SampledInstrument, TheFirstNoteAfterARestoreOrInAPropertyChangesFadeSoundsOfflineAtItsSampleElseABlockLater)
{
    useLibrary("onset");
    writeFlac(library / "hush.flac", 1.0, 0.0);
    std::string const hushUri = "user://onset/hush.flac";
    std::vector<std::uint8_t> chunk;
    {
        auto source = preparedProcessor();
        buildSampler(source->core(), kickUri, toneUri);
        chunk = saveState(*source);
    }
    constexpr int offset = 100;
    constexpr int rise = 8; // the decaying sine starts at 0: a few samples stay below the threshold
    for (bool const offline : {true, false}) {
        SCOPED_TRACE(offline ? "offline" : "real time");
        int const expected = offline ? offset : kBlock;
        {
            auto restored = preparedProcessor(offline);
            restoreState(*restored, chunk);
            waitForSampleLoads();
            EXPECT_NEAR(onsetOfNote(*restored, kTone, offset), expected + rise / 2, rise / 2) << "the first note after a restore";
        }
        // A held note (of a silent sample) makes the sampler ask for a fade.
        auto edited = preparedProcessor(offline);
        buildSampler(edited->core(), hushUri, toneUri);
        EXPECT_EQ(onsetOfNote(*edited, kKick, 0), -1);
        edited->core().onPropertyMessage(
            "sampler", "SampleMappings",
            Engine::PropertyValue{Engine::JSONString{R"({"version":1,"zones":[{"id":"tone","sample":")" + toneUri +
                                                     R"(","lokey":60,"hikey":60,"pitch_keycenter":60}],"velocitycrossfades":[]})"}});
        waitForSampleLoads();
        EXPECT_NEAR(onsetOfNote(*edited, kTone, offset), expected + rise / 2, rise / 2) << "a note in the property change's fade block";
    }
}

TEST_F(SampledInstrument, AChunkOrContainerWithOneByteChangedIsRefusedAndThePreviousInstrumentKeepsPlaying)
{
    useLibrary("refused");
    auto source = preparedProcessor();
    buildSampler(source->core(), kickUri, toneUri);
    auto const chunk = saveState(*source);
    ASSERT_FALSE(chunk.empty());
    fs::create_directories(source->core().instrumentsDir());
    source->core().projectSaveAs({}, {"Kit", "maker", "alice"}, std::nullopt);
    auto const id = *source->core().projectContext().asInstrument().id;
    auto const container = source->core().instrumentsDir() / id / "instrumentContainer.json";
    auto const original = readBytes(container);
    ASSERT_FALSE(original.empty());

    // The instrument that must keep playing: the kick alone.
    auto playing = preparedProcessor();
    playing->core().onChangeModuleGraph(Vesk::Testing::instrumentGraph("sampler", "Instrument/ScriptableSampler"), {});
    playing->core().onPropertyMessage(
        "sampler", "SampleMappings",
        Engine::PropertyValue{Engine::JSONString{R"({"version":1,"zones":[{"id":"kick","sample":")" + kickUri +
                                                 R"(","lokey":0,"hikey":127,"pitch_keycenter":36}],"velocitycrossfades":[]})"}});
    waitForSampleLoads();
    float const before = peakOfNote(*playing, kTone);
    ASSERT_GT(before, 0.05F);
    auto const archive = playing->core().getInstrumentArchive();

    for (std::size_t at : {chunk.size() / 5, chunk.size() / 2, chunk.size() - 10}) {
        SCOPED_TRACE("chunk byte " + std::to_string(at));
        auto changed = chunk;
        changed[at] ^= 0x20;
        Vesk::Engine::Testing::LogCapture log;
        restoreState(*playing, changed);
        EXPECT_NE(log.text().find("Invalid plugin chunk; signature broken"), std::string::npos) << log.text();
        EXPECT_EQ(playing->core().getInstrumentArchive(), archive);
        EXPECT_FLOAT_EQ(peakOfNote(*playing, kTone), before);
    }
    for (std::size_t at : {original.size() / 5, original.size() / 2, original.size() - 10}) {
        SCOPED_TRACE("container byte " + std::to_string(at));
        auto changed = original;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        writeBytes(container, changed);
        (void)Vesk::Testing::drain(playing->core());
        Vesk::Engine::Testing::LogCapture log;
        playing->core().projectLoad(id, std::nullopt);
        EXPECT_NE(log.text().find("project state is invalid, can't load"), std::string::npos) << log.text();
        EXPECT_EQ(playing->core().getInstrumentArchive(), archive);
        EXPECT_FLOAT_EQ(peakOfNote(*playing, kTone), before);
    }
}

} // namespace
