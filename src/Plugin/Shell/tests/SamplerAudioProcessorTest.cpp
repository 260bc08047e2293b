// The processor as the host sees it, around the real application core: the
// fixed answers and bus layouts, the plug-in type texts, when the host is
// told of changes, the state chunk and its failures, the editor's size
// restore and resize slot, logging set up once per process, and the update
// timers' shared clock.

#include "ProcessorFixture.h"

#include "Plugin/SamplerAudioProcessorEditor.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace Vesk;
using namespace Vesk::Plugin::Testing;
using juce::AudioChannelSet;
using juce::AudioProcessor;
namespace fs = boost::filesystem;

// The empty subclass adds nothing to ProcessorSuite; it only gives these tests the suite name
// Processor.
class Processor : public ProcessorSuite {};

TEST_F(Processor, FixedAnswersAndBusLayouts)
{
    auto processor = makeProcessor();
    auto& p = *processor;
    EXPECT_EQ(p.getName(), "MORVEL");
    EXPECT_TRUE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    // There is one program, so index 3 is out of range and must be ignored; the rename below must
    // be ignored in the same way.
    p.setCurrentProgram(3);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "");
    p.changeProgramName(0, "renamed");
    EXPECT_EQ(p.getProgramName(0), "");
    EXPECT_TRUE(p.hasEditor());
    EXPECT_FALSE(p.supportsDoublePrecisionProcessing());
    EXPECT_EQ(p.getBypassParameter(), nullptr);
    EXPECT_EQ(p.getTotalNumInputChannels(), 0);
    // A fatal check, because the next lines dereference bus 0.
    ASSERT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(false, 0)->getName(), "1/2");
    EXPECT_EQ(p.getBus(false, 0)->getDefaultLayout(), AudioChannelSet::stereo());
    EXPECT_TRUE(p.getBus(false, 0)->isEnabledByDefault());
    EXPECT_EQ(p.core().version(), "1.5.1.7838");

    struct Row {
        char const* what;
        juce::Array<AudioChannelSet> inputs;
        juce::Array<AudioChannelSet> outputs;
        bool accepted;
    };
    // The two accepted rows have one output bus of two channels, whether labelled stereo or
    // discrete. An input bus is refused even when it is disabled and carries no channels, so the
    // input list has to be empty.
    Row const rows[] = {
        {"stereo out", {}, {AudioChannelSet::stereo()}, true},
        {"two discrete channels", {}, {AudioChannelSet::discreteChannels(2)}, true},
        {"mono out", {}, {AudioChannelSet::mono()}, false},
        {"5.1 out", {}, {AudioChannelSet::create5point1()}, false},
        {"no output", {}, {}, false},
        {"two stereo outs", {}, {AudioChannelSet::stereo(), AudioChannelSet::stereo()}, false},
        {"a stereo input", {AudioChannelSet::stereo()}, {AudioChannelSet::stereo()}, false},
        {"a disabled input", {AudioChannelSet::disabled()}, {AudioChannelSet::stereo()}, false},
    };
    for (auto const& row : rows) {
        AudioProcessor::BusesLayout layout;
        layout.inputBuses = row.inputs;
        layout.outputBuses = row.outputs;
        EXPECT_EQ(p.isBusesLayoutSupported(layout), row.accepted) << row.what;
    }
}

TEST_F(Processor, PluginTypeTexts)
{
    // A wrapper type with no text of its own must give "unknown" and not an empty string, so those
    // types are listed beside the named ones.
    struct Row {
        AudioProcessor::WrapperType type;
        std::string_view text;
    };
    Row const rows[] = {
        {AudioProcessor::wrapperType_VST3, "VST3"},        {AudioProcessor::wrapperType_LV2, "LV2"},
        {AudioProcessor::wrapperType_Standalone, "Standalone"}, {AudioProcessor::wrapperType_AudioUnit, "AU"},
        {AudioProcessor::wrapperType_AAX, "AAX"},          {AudioProcessor::wrapperType_AudioUnitv3, "unknown"},
        {AudioProcessor::wrapperType_VST, "unknown"},      {AudioProcessor::wrapperType_Unity, "unknown"},
        {AudioProcessor::wrapperType_Undefined, "unknown"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(SamplerAudioProcessor::pluginTypeText(row.type), row.text) << row.text;
    }
    // The table checks the static mapping; this loop checks that the core of a processor built
    // under a given wrapper receives the same text.
    for (auto type : {AudioProcessor::wrapperType_LV2, AudioProcessor::wrapperType_Standalone}) {
        auto processor = makeProcessor(type);
        EXPECT_EQ(processor->core().pluginType(), SamplerAudioProcessor::pluginTypeText(type));
    }
    // Under LV2 the IDs cannot begin with a digit: the Turtle writer would
    // turn "0" to "9" into one parameter "_".
    auto lv2 = makeProcessor(AudioProcessor::wrapperType_LV2);
    // A set drops duplicates, so a size of 512 proves that no two parameters share an ID.
    std::set<juce::String> ids;
    for (auto* parameter : lv2->getParameters()) {
        // The cast is to a reference, so a parameter without an ID throws and fails the test
        // instead of being left out of the count.
        ids.insert(dynamic_cast<juce::AudioProcessorParameterWithID const&>(*parameter).getParameterID());
    }
    EXPECT_EQ(ids.size(), 512u);
    EXPECT_EQ(ids.count("p0"), 1u);
    EXPECT_EQ(ids.count("p511"), 1u);
}

// The hostNotified flag decides who gets told: any notification leaves it set, a save clears it,
// and a parameter edit tells the host only while it is clear. The expected counts run 1 for the
// graph, 2 for four edits after a save, 3 for the second graph, still 3 for one more edit, then 4
// for two edits after another save.
TEST_F(Processor, HostIsToldOnceForParameterEditsAndEveryTimeForStructuralOnes)
{
    auto processor = makeProcessor();
    // The recorder is declared after the processor and so destroyed before it, which is why the
    // test removes it as a listener at the end.
    HostDisplayRecorder host;
    processor->addListener(&host);
    auto& core = processor->core();

    core.onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
    ASSERT_EQ(host.details.size(), 1u); // a structural edit
    auto const structural = host.details.back();
    EXPECT_TRUE(structural.parameterInfoChanged);
    EXPECT_TRUE(structural.programChanged);
    EXPECT_TRUE(structural.nonParameterStateChanged);
    EXPECT_FALSE(structural.latencyChanged);
    EXPECT_TRUE(processor->hostNotified());

    saveState(*processor); // the host saved: the next edit tells it again
    EXPECT_FALSE(processor->hostNotified());
    // Four edits follow one save. The first tells the host and sets the flag, and the other three
    // stay silent, so the count rises by one and not by four.
    for (double volume : {0.1, 0.2, 0.3, 0.4}) {
        core.onParameterMessage(Vesk::Testing::tone, "Volume", volume);
    }
    ASSERT_EQ(host.details.size(), 2u);
    EXPECT_FALSE(host.details.back().latencyChanged);
    EXPECT_TRUE(host.details.back().nonParameterStateChanged);

    core.onChangeModuleGraph(Vesk::Testing::toneGraph(), {}); // structural: told whatever the flag
    EXPECT_EQ(host.details.size(), 3u);
    // No save came since the last notification, so the flag is still set and this edit adds
    // nothing.
    core.onParameterMessage(Vesk::Testing::tone, "Volume", 0.5);
    EXPECT_EQ(host.details.size(), 3u);

    saveState(*processor);
    core.onParameterMessage(Vesk::Testing::tone, "Volume", 0.6);
    core.onParameterMessage(Vesk::Testing::tone, "Volume", 0.7);
    EXPECT_EQ(host.details.size(), 4u);
    processor->removeListener(&host);
}

TEST_F(Processor, HostParameterNamesAndValuesReachTheHost)
{
    auto processor = makeProcessor();
    HostDisplayRecorder host;
    processor->addListener(&host);
    auto const& parameters = processor->getParameters();
    ASSERT_EQ(parameters.size(), 512);
    // These are both ends of the range and both sides of the group border: 7 is the last parameter
    // held directly by the root group, 8 the first in the extra group.
    for (int k : {0, 7, 8, 511}) {
        EXPECT_EQ(Vesk::Plugin::getHostParameterIndex(*parameters[k]), k);
        auto const* withId = dynamic_cast<juce::AudioProcessorParameterWithID const*>(parameters[k]);
        ASSERT_NE(withId, nullptr);
        // Outside LV2 the ID is the bare number, without the "p" prefix.
        EXPECT_EQ(withId->getParameterID(), juce::String(k));
        EXPECT_EQ(withId->getDefaultValue(), 0.0f);
        EXPECT_TRUE(withId->isAutomatable());
    }
    EXPECT_EQ(parameters[7]->getName(100), "7 - Unassigned");
    // A maximum length of 0 does not shorten the text: all eight characters come back.
    EXPECT_EQ(parameters[7]->getText(0.25f, 0), "0.250000");
    auto const& tree = processor->getParameterTree();
    ASSERT_EQ(tree.getSubgroups(false).size(), 1);
    auto const* root = tree.getSubgroups(false)[0];
    EXPECT_EQ(root->getID(), "hostParameters");
    EXPECT_EQ(root->getName(), "hostParameterGroup");
    ASSERT_EQ(root->getSubgroups(false).size(), 1);
    auto const* extra = root->getSubgroups(false)[0];
    EXPECT_EQ(extra->getID(), "extraParameters");
    EXPECT_EQ(extra->getName(), "Extra Parameters");
    // getParameters(false) does not descend into subgroups, so the first entry here is parameter 8
    // and the root's own count below is 8, not 512.
    EXPECT_EQ(extra->getParameters(false)[0], parameters[8]);
    EXPECT_EQ(root->getParameters(false).size(), 8);

    auto& core = processor->core();
    core.onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
    core.onAssignHostParameterMessage(Vesk::Testing::tone, "Volume", 7);
    core.onRenameHostParameterMessage(7, "Main Volume");
    EXPECT_EQ(parameters[7]->getName(100), "7 - Main Volume");
    // The name is cut to the requested length: the first four characters of "7 - Main Volume" are
    // "7 - ", with the trailing space.
    EXPECT_EQ(parameters[7]->getName(4), "7 - ");
    // A graph change reports both flags, as the structural test shows. Requiring programChanged to
    // be false picks out a notification that came from the assignment or the rename.
    EXPECT_TRUE(std::any_of(host.details.begin(), host.details.end(), [](auto const& d) {
        return d.parameterInfoChanged && !d.programChanged;
    }));

    // A value the web UI sets on a mapped parameter moves the host parameter.
    host.values.clear();
    core.onParameterMessage(Vesk::Testing::tone, "Volume", 0.0);
    EXPECT_NE(std::find(host.values.begin(), host.values.end(), 7), host.values.end());
    processor->removeListener(&host);
}

TEST_F(Processor, AHostValueAfterManyQuietBlocksReachesTheEngineInItsBlock)
{
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 128);
    auto& core = processor->core();
    core.onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
    core.onAssignHostParameterMessage(Vesk::Testing::tone, "Volume", 7);
    juce::AudioBuffer<float> buffer(2, 128);
    juce::MidiBuffer midi;
    // Fetches the descriptor anew on each call and returns a copy, so every check sees the
    // engine's current value. If Volume is missing, it records a failure and returns a default
    // descriptor, which lets the caller go on without a null pointer.
    auto const volume = [&] {
        auto const descriptor = core.getCore().getModuleInstanceDescriptor(Vesk::Testing::tone);
        for (auto const& parameter : descriptor->parameters) {
            if (auto const* f = std::get_if<Engine::FloatParameterDescriptor>(&parameter);
                f != nullptr && f->parameterID == "Volume") {
                return *f;
            }
        }
        ADD_FAILURE() << "no Volume";
        return Engine::FloatParameterDescriptor{};
    };
    // 2000 blocks of 128 frames at 48 kHz are 256000 frames, about 5.3 seconds of audio with no
    // host change. The core's timer runs on every tenth block, 200 times in all.
    for (int block = 0; block < 2000; ++block) {
        processor->processBlock(buffer, midi);
        if (block % 10 == 0) {
            core.onTimer();
        }
    }
    core.onTimer();
    // The volume must not be at its maximum yet, or the equality at the end would hold without the
    // host's change having done anything.
    ASSERT_NE(volume().value, volume().max);

    processor->hostParameter(7).setValueNotifyingHost(1.0f);
    // Exactly one block runs between the host's change and the check, so a value applied a block
    // late fails the test.
    processor->processBlock(buffer, midi);
    core.onTimer();
    EXPECT_EQ(volume().value, volume().max) << "the block after the host's change applied it";
}

/// Sixteen plucked notes held on channel 1, then a host's panic in one block
/// as the host hands it over: a note-off for every key of 2 or 16 channels,
/// in channel order, more than the shell's ring holds. Every note is
/// released: half a second later the pluck is silent, where without the
/// note-offs it still sounds.
TEST_F(Processor, AHostsPanicOfANoteOffForEveryKeyEndsEveryHeldNote)
{
    /// The RMS of the left channel from 0.4 to 0.5 s after the block of
    /// `channels` channels' note-offs (none: no block of note-offs).
    auto const rmsAfter = [](int frames, int channels) {
        // Each call builds its own processor, so no note or tail from one measurement leaks into
        // the next.
        auto processor = makeProcessor();
        processor->prepareToPlay(48000.0, frames);
        processor->core().onChangeModuleGraph(Vesk::Testing::instrumentGraph("pluck", "Instrument/PluckSynth"), {});
        juce::AudioBuffer<float> buffer(2, frames);
        juce::MidiBuffer midi;
        // The events are cleared after the block, so whatever was queued is delivered in one block
        // only. The audio is cleared before it, so no output of the previous block is passed in.
        auto const block = [&] {
            buffer.clear();
            processor->processBlock(buffer, midi);
            midi.clear();
        };
        for (int k = 0; k < 3; ++k) {
            block();
            processor->core().onTimer();
        }
        // Keys 48 to 63, sixteen notes, all at the first frame of one block.
        for (int key = 48; key < 64; ++key) {
            midi.addEvent(juce::MidiMessage::noteOn(1, key, std::uint8_t{100}), 0);
        }
        block();
        int const count = channels * 128;
        // Event i goes to channel 1 + i / 128 and key i % 128, so event 128 opens channel 2 with
        // key 0. The offsets spread evenly over the block: with 2048 events in 256 frames, eight
        // share each frame and the last lands on 2047 * 256 / 2048 = 255, still inside the block.
        // With no channels the loop body never runs, so there is no division by zero.
        for (int i = 0; i < count; ++i) {
            midi.addEvent(juce::MidiMessage::noteOff(1 + i / 128, i % 128), i * frames / count);
        }
        block();
        double sum = 0.0;
        int summed = 0;
        // Counting starts at one block because the note-off block has already been rendered. At 48
        // kHz, 19200 frames are 0.4 s and 24000 are 0.5 s.
        for (int done = frames; done < 24000; done += frames) {
            block();
            if (done >= 19200) {
                for (int i = 0; i < frames; ++i) {
                    sum += double(buffer.getSample(0, i)) * buffer.getSample(0, i);
                }
                summed += frames;
            }
        }
        // The divisor cannot be zero with the sizes used here: the window is 4800 frames long and
        // the largest block 2048, so at least one block starts inside it. At 2048 frames the
        // blocks at 20480 and 22528 are summed.
        return std::sqrt(sum / summed);
    };
    // The control run: without note-offs the level is still above 0.01, so the silence demanded
    // below cannot come from the pluck's own decay.
    EXPECT_GT(rmsAfter(256, 0), 0.01) << "the held notes still sound";
    // The sizes take the same events from densely packed to widely spaced: 2048 note-offs in 64
    // frames are 32 per frame, while 256 in 2048 frames are one every eight.
    for (int const frames : {64, 256, 1024, 2048}) {
        for (int const channels : {2, 16}) {
            SCOPED_TRACE(std::to_string(channels * 128) + " note-offs at " + std::to_string(frames) + " frames");
            EXPECT_LT(rmsAfter(frames, channels), 1e-4);
        }
    }
}

TEST_F(Processor, StateRoundTripThroughTheCore)
{
    auto first = makeProcessor();
    auto& core = first->core();
    core.onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
    core.onParameterMessage(Vesk::Testing::tone, "Volume", 0.25);
    core.onAssignHostParameterMessage(Vesk::Testing::tone, "Volume", 3);
    core.onRenameHostParameterMessage(3, "Level");
    auto const chunk = saveState(*first);
    ASSERT_FALSE(chunk.empty());

    auto second = makeProcessor();
    HostDisplayRecorder host;
    second->addListener(&host);
    restoreState(*second, chunk);
    EXPECT_FALSE(second->stateLoading());
    EXPECT_EQ(second->core().getInstrumentArchive(), core.getInstrumentArchive());
    EXPECT_EQ(second->core().getHostAutomationMap(), core.getHostAutomationMap());
    EXPECT_EQ(second->getParameters()[3]->getName(100), "3 - Level");

    // A second generation, saved from the restored processor, shows that what was loaded can be
    // saved again without losing anything.
    auto third = makeProcessor();
    restoreState(*third, saveState(*second));
    EXPECT_EQ(third->core().getInstrumentArchive(), core.getInstrumentArchive());
    second->removeListener(&host);

    // No data changes nothing.
    second->setStateInformation(nullptr, 0);
    second->setStateInformation(chunk.data(), 0);
    EXPECT_EQ(second->core().getInstrumentArchive(), core.getInstrumentArchive());
}

/// While it lives, signing fails, so the core's save throws.
class NoSigningKeys {
public:
    // Replaces the signing key source for the whole process, not for one processor, so every save
    // fails while the guard exists.
    explicit NoSigningKeys(PersistencyTesting::InstalledTestKeys const& keys) : m_keys(keys)
    {
        Vesk::Persistency::Keys::installSigningKeySource(std::make_shared<Failing>());
    }
    ~NoSigningKeys()
    {
        // Installs a new source over the same key set, so saves made after the guard's scope work
        // again.
        Vesk::Persistency::Keys::installSigningKeySource(
            std::make_shared<PersistencyTesting::FixedSigningKeySource>(m_keys.keySet()));
    }

private:
    struct Failing final : Vesk::Persistency::Keys::SigningKeySource {
        Vesk::Persistency::Keys::SecretText readKeySet() const override
        {
            throw std::runtime_error("no signing keys here");
        }
    };
    // Held by reference and read in the destructor, so the keys must outlive the guard.
    PersistencyTesting::InstalledTestKeys const& m_keys;
};

TEST_F(Processor, FailingSaveHandsTheHostTheLastGoodChunk)
{
    auto processor = makeProcessor();
    processor->core().onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
    Vesk::Engine::Testing::LogCapture log;
    {
        // The inner scope limits the failure to this one save; signing works again at the closing
        // brace, which the good save below needs.
        NoSigningKeys failing(*keys);
        EXPECT_TRUE(saveState(*processor).empty()); // nothing saved yet: nothing to hand back
    }
    EXPECT_NE(log.text().find("Plugin state save failed: "), std::string::npos);

    auto const good = saveState(*processor);
    ASSERT_FALSE(good.empty());
    // Changes the state after the good save, so that getting the same bytes back proves the old
    // chunk was returned and not a fresh one.
    processor->core().onParameterMessage(Vesk::Testing::tone, "Volume", 0.75);
    auto other = makeProcessor();
    restoreState(*other, good);
    // This guard lives to the end of the test, so both saves below fail and must fall back to a
    // stored chunk.
    NoSigningKeys failing(*keys);
    EXPECT_EQ(saveState(*processor), good);
    EXPECT_EQ(saveState(*other), good); // a restored chunk counts as good too
}

TEST_F(Processor, BrokenChunkKeepsTheInstrument)
{
    auto processor = makeProcessor();
    processor->core().onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
    auto const before = processor->core().getInstantiatedModules().size();
    std::vector<std::uint8_t> const garbage{'R', 'I', 'F', 'F', 1, 2, 3};
    restoreState(*processor, garbage);
    // The loading flag must drop after a failed restore too, not only after a successful one.
    EXPECT_FALSE(processor->stateLoading());
    EXPECT_EQ(processor->core().getInstantiatedModules().size(), before);
}

TEST_F(Processor, SizeRestoreFromTheUiState)
{
    struct Row {
        char const* what;
        boost::json::object uiState;
        int width;
        int height;
    };
    int const w0 = SamplerAudioProcessorEditor::defaultWidth;
    int const h0 = SamplerAudioProcessorEditor::defaultHeight;
    // A size is taken or refused as a whole: one bad side discards the good one too, so height 0
    // beside width 900 gives both defaults. The upper border is tested on both sides: 2147483647
    // is refused, while 2147483646 is accepted and then clamped.
    Row const rows[] = {
        {"a size", {{"windowSize", {{"h", 600}, {"w", 900}}}}, 900, 600},
        {"height 0", {{"windowSize", {{"h", 0}, {"w", 900}}}}, w0, h0},
        {"a string", {{"windowSize", "900x600"}}, w0, h0},
        {"a text width", {{"windowSize", {{"h", 600}, {"w", "900"}}}}, w0, h0},
        {"too large", {{"windowSize", {{"h", 600}, {"w", 2147483647}}}}, w0, h0},
        // The window clamps what it gets to the largest side X11 holds.
        {"the largest", {{"windowSize", {{"h", 2147483646}, {"w", 300}}}}, 300, SamplerAudioProcessorEditor::largestSide},
        {"no windowSize", {{"other", 1}}, w0, h0},
    };
    auto target = makeProcessor();
    auto editor = openEditor(*target);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), w0);
    EXPECT_EQ(editor->getHeight(), h0);
    for (auto const& row : rows) {
        // One editor serves all rows, so each row starts from the default size again. The position
        // 10, 20 is set so that the check below also proves that a restore changes the size only.
        editor->setBounds(10, 20, w0, h0);
        auto source = makeProcessor();
        // The size travels the whole way: into the source's UI state, through its saved chunk, and
        // into the target, whose editor is already open.
        source->core().onUpdateUiState(row.uiState);
        restoreState(*target, saveState(*source));
        EXPECT_EQ(editor->getBounds(), juce::Rectangle<int>(10, 20, row.width, row.height)) << row.what;
    }
    editor.reset();

    // A new editor takes the size the state holds.
    auto source = makeProcessor();
    source->core().onUpdateUiState(rows[0].uiState);
    auto sized = openEditor(*source);
    EXPECT_EQ(sized->getWidth(), 900);
    EXPECT_EQ(sized->getHeight(), 600);
}

TEST_F(Processor, ResizingTheEditorIsRecordedInTheUiStateAndTheChunk)
{
    auto processor = makeProcessor();
    // Starts with a different size and an unrelated key: resizing must replace windowSize and
    // leave its neighbour alone.
    processor->core().onUpdateUiState({{"windowSize", {{"h", 1}, {"w", 2}}}, {"kept", true}});
    auto editor = openEditor(*processor);
    editor->setSize(1200, 800);
    boost::json::value const expected{{"h", 800}, {"w", 1200}};
    EXPECT_EQ(processor->core().uiState().at("windowSize"), expected);
    EXPECT_EQ(processor->core().uiState().at("kept"), boost::json::value(true));

    auto other = makeProcessor();
    restoreState(*other, saveState(*processor));
    EXPECT_EQ(other->core().uiState().at("windowSize"), expected);
    editor.reset();
    // The slot went with the editor.
    processor->core().onUpdateUiState({{"windowSize", {{"h", 5}, {"w", 6}}}});
    EXPECT_EQ(processor->core().uiState().at("windowSize"), (boost::json::value{{"h", 5}, {"w", 6}}));
}

TEST_F(Processor, EditorPlaceholderPaintsItsBackground)
{
    auto processor = makeProcessor();
    auto editor = openEditor(*processor);
    auto* placeholder = dynamic_cast<SamplerAudioProcessorEditor*>(editor.get());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->frontendFlavor(), processor->core().frontendFlavor);
    auto const image = editor->createComponentSnapshot(editor->getLocalBounds());
    EXPECT_EQ(image.getPixelAt(5, 5).getARGB(), SamplerAudioProcessorEditor::background);
    // The corner opposite the first sample, at the last valid pixel, shows that the fill reaches
    // the far edges.
    EXPECT_EQ(image.getPixelAt(image.getWidth() - 1, image.getHeight() - 1).getARGB(),
              SamplerAudioProcessorEditor::background);
}

TEST_F(Processor, TwoProcessorsSetLoggingUpOnce)
{
    // Read before the variable is redirected below. It has to be set already, since a path cannot
    // be built from a null pointer.
    auto const data = fs::path(std::getenv("XDG_DATA_HOME"));
    auto first = makeProcessor();
    EXPECT_TRUE(fs::exists(data / "MORVEL" / "logs"));
    Morvel::Testing::TemporaryDirectory elsewhere;
    // Logging set up a second time would create its directory under this new location, so its
    // absence there proves that the second processor skipped the setup.
    PersistencyTesting::ScopedEnvironment moved("XDG_DATA_HOME", elsewhere.path().c_str());
    auto second = makeProcessor();
    EXPECT_FALSE(fs::exists(fs::path(elsewhere.path().string()) / "MORVEL" / "logs"));
}

/// The ids of this process's threads.
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        ids.insert(task.path().filename().string());
    }
    return ids;
}

/// Whether a thread of this process that is not one of `earlier` has the given name.
bool newThreadNamed(std::string const& name, std::set<std::string> const& earlier)
{
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and the opening of its file. The read then fails
        // and the thread counts as not matching.
        std::ifstream comm((task.path() / "comm").string());
        std::string line;
        if (!earlier.contains(task.path().filename().string()) && std::getline(comm, line) && line == name) {
            return true;
        }
    }
    return false;
}

/// Serves the message loop until `done` holds (a generous deadline only ends a hung test).
bool serveUntil(std::function<bool()> const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before each message, so one that already holds serves none. The
    // deadline is looked at only between messages and cannot interrupt a callback that blocks.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        serveOneMessage();
    }
    return true;
}

TEST_F(Processor, UpdateTimersTickOnTheMessageThreadAndStopForGood)
{
    // An earlier editor's timer has the framework start its timer thread from
    // a queued message: served first, that thread is one of those before.
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
    auto const threadsBefore = threadIds();
    auto processor = makeProcessor(AudioProcessor::wrapperType_LV2);
    auto const here = std::this_thread::get_id();
    int first = 0, second = 0, third = 0;
    bool elsewhere = false;
    // Optionals let the test destroy these timers at a chosen moment. They are declared before the
    // first timer because its callback captures one of them by reference.
    std::optional<Plugin::UpdateTimer> b, c;
    Plugin::UpdateTimer a(5, [&] {
        elsewhere = elsewhere || std::this_thread::get_id() != here;
        ++first;
        // All four timers share one period and tick in the order they were started, so on the
        // sixth tick this callback runs before the third timer's turn. That timer has then ticked
        // in rounds one to five, which is why its count must end at exactly 5.
        if (first == 6) {
            c.reset(); // destroyed in the tick that is about to run it
        }
    });
    b.emplace(5, [&] { ++second; });
    c.emplace(5, [&] { ++third; });
    int selfStopped = 0;
    std::optional<Plugin::UpdateTimer> d;
    d.emplace(5, [&] {
        ++selfStopped;
        // A stop that waited for the running callback to finish would wait for itself here and
        // never return.
        d->stopTimer(); // from its own callback: returns at once
    });
    a.start();
    b->start();
    c->start();
    d->start();
    EXPECT_TRUE(a.isRunning());
    ASSERT_TRUE(serveUntil([&] { return first >= 3 && second >= 3; }));
    b->stopTimer();
    EXPECT_FALSE(b->isRunning());
    // Ticks run only while messages are served, so the count cannot move between the stop and this
    // read. Serving until the first timer reaches 10 then gives a wrongly kept timer several
    // chances to show itself.
    int const stoppedAt = second;
    ASSERT_TRUE(serveUntil([&] { return first >= 10; }));
    EXPECT_EQ(second, stoppedAt);
    EXPECT_FALSE(c.has_value());
    EXPECT_EQ(third, 5);
    EXPECT_EQ(selfStopped, 1);
    EXPECT_FALSE(d->isRunning());
    EXPECT_FALSE(elsewhere);

    // Restarted, it ticks again; destroyed, it is gone from the clock.
    b->start();
    ASSERT_TRUE(serveUntil([&] { return second >= stoppedAt + 2; }));
    // Destroyed while still running. The first timer's two further ticks show that the shared
    // clock goes on without calling the removed callback.
    b.reset();
    int const before = first;
    ASSERT_TRUE(serveUntil([&] { return first >= before + 2; }));

    // An instance with no editor ticks without the framework's timer thread.
    EXPECT_FALSE(newThreadNamed("JUCE Timer", threadsBefore));
}

/// The timer descriptors this process holds.
std::set<int> timerDescriptors()
{
    std::set<int> fds;
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        boost::system::error_code error;
        // A descriptor can close between the listing and this read. The overload with an error
        // code lets such an entry be skipped instead of throwing.
        auto const target = fs::read_symlink(entry.path(), error);
        if (!error && target.string() == "anon_inode:[timerfd]") {
            fds.insert(std::stoi(entry.path().filename().string()));
        }
    }
    return fds;
}

TEST_F(Processor, AClockRemovedInATurnOfTheLoopNeverReadsTheDescriptorThatTookItsNumber)
{
    // Two clocks are due in one turn of the loop, which copies both their
    // callbacks before it calls the first. That one's timer stops the other
    // clock's only timer, and a descriptor of someone else (an event counter
    // holding 1) takes the number of the clock's closed descriptor before
    // the loop calls the callback it copied for it.
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
    struct Side {
        std::optional<Plugin::UpdateTimer> timer;
        int fd = -1;
        int ticks = 0;
    };
    std::array<Side, 2> sides;
    // Does two jobs: it holds the number of the reused descriptor, and while negative it says that
    // no callback has acted yet.
    int reused = -1;
    auto tick = [&](std::size_t self) {
        ++sides[self].ticks;
        // A second callback, if one ran, would still be counted above, but it must not stop a
        // timer or move descriptors again.
        if (reused >= 0) {
            return;
        }
        auto& other = sides[1 - self];
        other.timer->stopTimer();
        int const counter = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK); // often given that number already
        // The kernel hands out the lowest free number, which may be lower than the one just
        // closed. If the closed one was 12 and the counter got 9, dup2 places a copy at 12 and the
        // original 9 is closed below; if the counter got 12 itself, it must stay open.
        reused = counter == other.fd ? counter : ::dup2(counter, other.fd);
        if (counter != reused) {
            ::close(counter);
        }
    };
    // Timers of equal period share a clock, so the periods differ to get two clocks with a
    // descriptor each.
    std::array<int, 2> const periods{3, 7};
    for (std::size_t i = 0; i < sides.size(); ++i) {
        // The clock does not expose its descriptor, so it is found as the one timer descriptor
        // that exists after the start but not before.
        auto const before = timerDescriptors();
        sides[i].timer.emplace(periods[i], [&tick, i] { tick(i); });
        sides[i].timer->start();
        auto const after = timerDescriptors();
        ASSERT_EQ(after.size(), before.size() + 1) << "a clock of its own";
        for (int const fd : after) {
            if (!before.contains(fd)) {
                sides[i].fd = fd;
            }
        }
    }
    for (auto const& side : sides) {
        pollfd due{side.fd, POLLIN, 0};
        // Waits outside the message loop, so nothing is served yet. An expired timer descriptor
        // stays readable until it is read, so after both waits the two clocks are due together.
        ASSERT_EQ(::poll(&due, 1, 20000), 1); // the deadline only ends a hung test
    }

    // Exactly one turn of the loop, in which both callbacks are pending.
    ASSERT_TRUE(juce::dispatchNextMessageOnSystemQueue(true));
    // Still negative if no callback ran or if the number could not be taken over; the read below
    // would then prove nothing.
    ASSERT_GE(reused, 0);
    std::uint64_t count = 0;
    // Had the removed clock's callback read this number, the counter would be drained to 0, and
    // this non-blocking read would fail instead of returning eight bytes.
    EXPECT_EQ(::read(reused, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(count, 1u);
    // Which clock the loop calls first is not fixed, so the sum is checked: one side ticked and
    // the stopped one did not.
    EXPECT_EQ(sides[0].ticks + sides[1].ticks, 1);
    ::close(reused);
}

} // namespace
