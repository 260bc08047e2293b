/*
 * Checks a MIDI pattern player from its JSON text down to the packets it emits. Texts made by
 * patternText go through the module's property, which either refuses them or replaces the pattern
 * and rebuilds the processor. Player owns that module and drives one processor block by block,
 * gathering output events on a single running frame clock. Because an accepted pattern creates a
 * new processor, tests call attach after setPattern unless they want to watch the old one.
 * Expected frame times rest on 0.4 ticks per frame, from 120 bpm, 9600 ticks per quarter note and
 * 48 kHz.
 */
#include "SynthTestSupport.h"

#include "Engine/Midi.h"
#include "Engine/Modules/MidiPatternPlayerModule.h"
#include "Engine/Processors/MidiPatternPlayerProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
using Vesk::Engine::MidiPatternPlayer::TimedMIDIMessage;

namespace {

constexpr std::size_t BlockSize = 64;

struct Message {
    std::uint64_t tick;
    std::string status;
    int note;
    int velocity;
};

/// A pattern text with the given header values and messages.
std::string patternText(std::vector<Message> const& messages, std::uint64_t length = 19200, double bpm = 120.0,
                        std::uint64_t tpqn = 9600, unsigned numerator = 4, unsigned denominator = 4)
{
    // The defaults make a loop of 19200 / 9600 = 2 quarter notes, which is one second, or 48000
    // frames, at 120 bpm. Nothing is checked here, so a caller can also build texts with a zero
    // length or a negative tempo.
    boost::json::array list;
    for (auto const& m : messages) {
        list.push_back(boost::json::object{
            {"timestamp", m.tick}, {"status", m.status}, {"note", m.note}, {"velocity", m.velocity}});
    }
    boost::json::object header{{"bpm", bpm},
                               {"tpqn", tpqn},
                               {"numerator", numerator},
                               {"denominator", denominator},
                               {"sequenceName", "riff"},
                               {"keySignature", 0},
                               {"selectionEndInTicks", length}};
    return boost::json::serialize(
        boost::json::object{{"version", 1}, {"midiHeader", header}, {"timedMidiMessages", list}});
}

/// A configured player module and its current processor, block by block.
struct Player {
    // The configuration has to come first: until then the module has no processor, and attach
    // dereferences the one it gets.
    explicit Player(std::size_t blockSize = BlockSize) : blockSize(blockSize)
    {
        module.updateProcessorConfiguration({48000.0f, blockSize});
        attach();
    }

    // Switches to the module's current processor with a fresh fixture. Input queued in the old
    // fixture is dropped, while events and elapsed carry on, so times still count from the first
    // block run. Call it after an accepted setPattern, since that replaces the module's processor
    // and run would otherwise keep driving the old one.
    void attach()
    {
        processor = module.getProcessor();
        block = std::make_unique<BlockFixture>(*processor, blockSize);
        events.reserve(4096);
    }

    JSONProperty& property() { return static_cast<JSONProperty&>(*module.getProperties().front()); }

    // Returns whether the text was accepted. With silent set, the context stands for a restore, in
    // which a refused text stays in the property instead of being replaced by the previous one.
    bool setPattern(std::string const& text, bool silent = false)
    {
        auto const context = sinks.context(module, property(), silent);
        return property().changeProperty(JSONString{text}, context);
    }

    // Queues 1 for play or 0 for stop, to take effect in the next block run; time is a frame
    // offset within that block. The pin is looked up from the parameter's place in the settings
    // list.
    void playbackState(unsigned value, std::uint64_t time = 0)
    {
        auto const& settings = *module.settings();
        block->parametersIn[pinOf(settings.parameters, *settings.playbackState)].push_back(time, value);
    }

    /// Runs `blocks` blocks; the events they emit, stamped in frames since the first block run.
    void run(std::size_t blocks = 1, std::optional<std::uint64_t> length = std::nullopt)
    {
        auto const frames = length.value_or(blockSize);
        for (std::size_t b = 0; b < blocks; ++b) {
            block->run(*processor, frames);
            for (auto const& event : block->midiOut[0]) {
                // Event times are relative to their block: an event at frame 10 of the second
                // 64-frame block is stored as 74.
                events.push_back({elapsed + event.time, event.value});
            }
            elapsed += frames;
        }
    }

    int currentBeat() const { return module.settings()->currentBeat->audioValue.load(); }

    std::size_t blockSize;
    MidiPatternPlayerModule module;
    RecordingSinks sinks;
    // Shared ownership keeps a replaced processor alive after the module has dropped it, so a test
    // can go on running it.
    std::shared_ptr<Processor> processor;
    std::unique_ptr<BlockFixture> block;
    std::vector<Event<UniversalMidiPacket>> events;
    std::uint64_t elapsed = 0;
};

UniversalMidiPacket midi1(std::uint8_t status, std::uint8_t note, std::uint8_t velocity)
{
    return MIDI::ump::fromMidi1ChannelVoice(status, note, velocity, 0);
}

UniversalMidiPacket playerNoteOff(std::uint32_t note) { return {0x40800000u + 256u * note, 0}; }

// Keys come out in the order they stand in the object, so comparing the result also checks the
// order in which they were written.
std::vector<std::string> keysOf(boost::json::object const& object)
{
    std::vector<std::string> keys;
    for (auto const& member : object) {
        keys.emplace_back(member.key());
    }
    return keys;
}

} // namespace

TEST(PatternFormat, EachTextIsAcceptedOrRefusedAsTheFormatSays)
{
    // The tick is signed here, unlike in Message, so that a negative timestamp can be written. The
    // message is appended to a valid empty pattern, leaving it as the sole cause of a refusal.
    auto const one = [](std::string status, int note = 60, int velocity = 100, std::int64_t tick = 0) {
        boost::json::object message{{"timestamp", tick}, {"status", status}, {"note", note}, {"velocity", velocity}};
        auto value = boost::json::parse(patternText({}));
        value.as_object()["timedMidiMessages"].as_array().push_back(message);
        return boost::json::serialize(value);
    };
    auto const edit = [](auto&& change) {
        auto value = boost::json::parse(patternText({{0, "90", 60, 100}}));
        change(value.as_object());
        return boost::json::serialize(value);
    };
    struct Row {
        char const* name;
        std::string text;
        std::optional<std::uint8_t> status; ///< the first message's status when accepted
        char const* message;                ///< the refusal's text, when the format names one
    };
    // Status text is read as hexadecimal, so "100" is 256 and exceeds a byte. The kind of a number
    // matters for tpqn, where 9600.0 is refused, but not for bpm, where the integer 120 passes.
    // The length 1e30 is far beyond a 64-bit integer.
    std::vector<Row> const rows{
        {"prefixed hex", one("0x90"), 0x90, nullptr},
        {"plain hex", one("90"), 0x90, nullptr},
        {"trailing blank", one("90 "), 0x90, nullptr},
        {"upper case", one("9F"), 0x9F, nullptr},
        {"timestamp 0", one("90", 60, 100, 0), 0x90, nullptr},
        {"status above ff", one("100"), std::nullopt, "MIDI byte value out of range!"},
        {"letters beyond f", one("zz"), std::nullopt, nullptr},
        {"status as a number", edit([](auto& o) { o["timedMidiMessages"].as_array()[0].as_object()["status"] = 144; }),
         std::nullopt, "MIDI byte value not a string!"},
        {"negative timestamp", one("90", 60, 100, -1), std::nullopt, "Timestamp must be positive integer"},
        {"note 256", one("90", 256), std::nullopt, "MIDI byte value out of range!"},
        {"velocity 256", one("90", 60, 256), std::nullopt, "MIDI byte value out of range!"},
        {"negative note", one("90", -1), std::nullopt, "MIDI byte value out of range!"},
        {"tpqn 9600.0", edit([](auto& o) { o["midiHeader"].as_object()["tpqn"] = 9600.0; }), std::nullopt, nullptr},
        {"tpqn 0", edit([](auto& o) { o["midiHeader"].as_object()["tpqn"] = 0; }), std::nullopt,
         "Ticks per quarter note must be positive"},
        {"integer bpm", edit([](auto& o) { o["midiHeader"].as_object()["bpm"] = 120; }), 0x90, nullptr},
        {"version 7", edit([](auto& o) { o["version"] = 7; }), 0x90, nullptr},
        {"missing key", edit([](auto& o) { o["midiHeader"].as_object().erase("denominator"); }), std::nullopt,
         nullptr},
        {"wrong kind", edit([](auto& o) { o["timedMidiMessages"] = "none"; }), std::nullopt, nullptr},
        {"huge length", edit([](auto& o) { o["midiHeader"].as_object()["selectionEndInTicks"] = 1e30; }),
         std::nullopt, nullptr},
        {"syntax error", "{\"version\": 1,", std::nullopt, nullptr},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Player player;
        // Loads a pattern with status 0x80, which no row expects, so a refused text that still
        // altered the pattern would show.
        ASSERT_TRUE(player.setPattern(patternText({{0, "80", 1, 0}})));
        auto const before = player.property().value;
        auto const processor = player.module.getProcessor();
        player.sinks.clear();

        bool const accepted = player.setPattern(row.text);
        EXPECT_EQ(accepted, row.status.has_value());
        if (accepted) {
            EXPECT_EQ(player.module.pattern().timedMidiMessages.at(0).status, *row.status);
            EXPECT_EQ(player.property().value.value, row.text);
            EXPECT_TRUE(player.sinks.errors.records.empty());
            continue;
        }
        ASSERT_EQ(player.sinks.errors.records.size(), 1u);
        EXPECT_TRUE(player.sinks.changes.records.empty());
        auto const* error = player.sinks.errors.records[0].getIf<PropertyError<TypeMismatch>>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->error.propertyType, "json");
        EXPECT_FALSE(error->error.invalidType.empty());
        if (row.message != nullptr) {
            EXPECT_EQ(error->error.invalidType, row.message);
        }
        // Nothing is lost: the playing pattern's text comes back.
        EXPECT_EQ(player.property().value, before);
        EXPECT_EQ(player.module.getProcessor(), processor);
        EXPECT_EQ(player.module.pattern().timedMidiMessages.at(0).status, 0x80);
    }
}

TEST(PatternFormat, ARefusalDuringARestoreKeepsTheStoredText)
{
    Player player;
    // Version 9 is not what gets this refused, as version 7 is accepted above; the header and
    // message keys are missing. The text survives in the property while the module keeps its
    // default pattern, so the two disagree after a silent refusal.
    std::string const newer = R"({"version": 9, "future": true})";
    EXPECT_FALSE(player.setPattern(newer, true));
    EXPECT_EQ(player.property().value.value, newer);
    EXPECT_EQ(player.sinks.errors.records.size(), 1u);
    EXPECT_EQ(player.module.pattern(), MidiPatternPlayer::PatternProperty{});
}

TEST(PatternFormat, WrittenPatternsHaveTheFormatsKeysAndValues)
{
    MidiPatternPlayerModule module;
    auto const value = boost::json::parse(
        static_cast<JSONProperty const&>(*module.getProperties().front()).value.value);
    auto const& object = value.as_object();
    EXPECT_EQ(keysOf(object), (std::vector<std::string>{"version", "midiHeader", "timedMidiMessages"}));
    EXPECT_EQ(object.at("version").as_int64(), 1);
    auto const& header = object.at("midiHeader").as_object();
    EXPECT_EQ(keysOf(header), (std::vector<std::string>{"bpm", "tpqn", "numerator", "denominator", "sequenceName",
                                                         "keySignature", "selectionEndInTicks"}));
    // as_double needs a value that parsed as floating point, so the tempo must be written as such
    // even when it is a whole number. to_number converts between integer kinds and suits the
    // counts.
    EXPECT_EQ(header.at("bpm").as_double(), 120.0);
    EXPECT_EQ(header.at("tpqn").to_number<std::uint64_t>(), 9600u);
    EXPECT_EQ(header.at("numerator").to_number<std::uint64_t>(), 4u);
    EXPECT_EQ(header.at("denominator").to_number<std::uint64_t>(), 4u);
    EXPECT_EQ(header.at("sequenceName").as_string(), "");
    EXPECT_EQ(header.at("keySignature").as_int64(), 0);
    EXPECT_EQ(header.at("selectionEndInTicks").to_number<std::uint64_t>(), 0u);
    EXPECT_TRUE(header.at("selectionEndInTicks").is_number());
    EXPECT_TRUE(object.at("timedMidiMessages").as_array().empty());

    auto const message = boost::json::value_from(TimedMIDIMessage{7, 9, 60, 100});
    EXPECT_EQ(keysOf(message.as_object()), (std::vector<std::string>{"timestamp", "status", "note", "velocity"}));
    EXPECT_EQ(message.at("status").as_string(), "09");

    // What is written reads back equal.
    MidiPatternPlayer::PatternProperty pattern;
    pattern.version = 7;
    pattern.midiHeader.bpm = 93.5;
    pattern.midiHeader.keySignature = -3;
    pattern.timedMidiMessages = {{0, 0x90, 60, 100}, {9599, 0xE3, 0, 64}};
    EXPECT_EQ(MidiPatternPlayer::readPattern(boost::json::serialize(boost::json::value_from(pattern))), pattern);
}

TEST(PatternModule, AnAcceptedPatternSetsTheBeatRangeAndRebuildsTheProcessor)
{
    {
        MidiPatternPlayerModule module;
        // A new module holds an empty pattern but has not applied it to the beat range: loading a
        // pattern of length 0 gives a maximum of 0, not 100.
        EXPECT_EQ(module.settings()->currentBeat->maximum, 100) << "a new module";
        EXPECT_EQ(module.getProcessor(), nullptr);
    }
    struct Row {
        std::uint64_t length;
        unsigned numerator, denominator;
        int beats;
    };
    // Beats are counted in units of the denominator and rounded down: 57600 ticks are 6 quarter
    // notes, hence 12 eighths in 6/8, and 9599 ticks fall one short of a beat. The numerator has
    // no part in it.
    for (auto const& row : {Row{153600, 4, 4, 16}, Row{57600, 6, 8, 12}, Row{153600, 4, 8, 32}, Row{0, 4, 4, 0},
                            Row{9599, 4, 4, 0}}) {
        Player player;
        auto const old = player.module.getProcessor();
        setParameterValue(*player.module.settings()->playbackState, 1u);
        player.sinks.clear();
        ASSERT_TRUE(player.setPattern(patternText({}, row.length, 120.0, 9600, row.numerator, row.denominator)));
        auto const& settings = *player.module.settings();
        EXPECT_EQ(settings.currentBeat->maximum, row.beats);
        EXPECT_EQ(settings.playbackState->controlValue.load(), 0u) << "a new pattern starts stopped";
        EXPECT_EQ(settings.currentBeat->controlValue.load(), 0);
        EXPECT_EQ(&player.module.getParameters(), &settings.parameters);

        // The property-changed record comes before the module-descriptor-changed record.
        ASSERT_EQ(player.sinks.changes.records.size(), 2u);
        EXPECT_NE(player.sinks.changes.records[0].getIf<PropertyChanged<JSONString>>(), nullptr);
        EXPECT_NE(player.sinks.changes.records[1].getIf<ModuleDescriptorChanged>(), nullptr);

        // Rebuilt with the old processing settings: the next configuration keeps it.
        auto const rebuilt = player.module.getProcessor();
        EXPECT_NE(rebuilt, old);
        player.module.updateProcessorConfiguration({48000.0f, BlockSize});
        EXPECT_EQ(player.module.getProcessor(), rebuilt);
    }
}

TEST(PatternPlayer, PlaysMessagesAtTheirTicksAndCountsBeats)
{
    Player player(400); // blocks of 400 frames start at whole ticks (160 each)
    // 120 bpm at tpqn 9600 and 48 kHz: 0.4 ticks per sample; 19200 ticks = 48000 samples.
    ASSERT_TRUE(player.setPattern(patternText({{100, "90", 60, 100},
                                               {256, "91", 62, 100}, // channel 2: played, not tracked
                                               {9600 + 25, "80", 60, 0},
                                               {19200, "90", 70, 100}}))); // at the loop length: never played
    player.attach();
    EXPECT_EQ(static_cast<MidiPatternPlayerProcessor&>(*player.processor).player().ticksPerSample(), 0.4f);

    player.run(4);
    EXPECT_TRUE(player.events.empty()) << "stopped until PlaybackState says play";
    EXPECT_EQ(player.currentBeat(), 0);
    // A stopped player does not advance the pattern, so resetting the clock makes frame 0 and tick
    // 0 coincide.
    player.elapsed = 0;

    player.block->midiIn[0].push_back(0, midi1(0x90, 40, 100)); // MIDI input is not forwarded
    player.playbackState(1);
    player.run(60); // 24000 samples
    EXPECT_EQ(player.currentBeat(), 1);
    player.run(60); // ends exactly at tick 19200
    // At the exact end the count stands at the maximum of 2 and has not wrapped to 0.
    EXPECT_EQ(player.currentBeat(), 2);
    // Frames are ticks divided by 0.4: 100 gives 250, 256 gives 640, and 9625 gives 24062.5, which
    // is cut down to 24062.
    std::vector<Event<UniversalMidiPacket>> const expected{
        {250, midi1(0x90, 60, 100)}, {640, midi1(0x91, 62, 100)}, {24062, midi1(0x80, 60, 0)}};
    // The message at the loop length never plays.
    ASSERT_EQ(player.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(player.events[i].time, expected[i].time) << i;
        EXPECT_EQ(player.events[i].value, expected[i].value) << i;
    }
}

// Each stretch covers the ticks from its start up to but excluding its end, so a message on the
// border is played once, neither skipped nor repeated.
TEST(PatternPlayer, AMessageAtAStretchEndPlaysInTheNextStretch)
{
    Player player;
    ASSERT_TRUE(player.setPattern(patternText({{25, "90", 60, 100}})));
    player.attach();
    player.playbackState(1);
    player.run(1, 62); // ends at tick 24 (62 * 0.4 = 24.8)
    EXPECT_TRUE(player.events.empty());
    player.run(1, 1); // ends at tick 25: still not played (strictly below the end tick)
    EXPECT_TRUE(player.events.empty());
    player.run(1, 10);
    ASSERT_EQ(player.events.size(), 1u);
    // The event lands on the first frame of the third stretch, 62 + 1 = 63, even though 25 / 0.4
    // is 62.5.
    EXPECT_EQ(player.events[0].time, 63u);
}

TEST(PatternPlayer, AStopReleasesHeldNotesInAscendingOrderAndRestartsThePattern)
{
    Player player;
    ASSERT_TRUE(player.setPattern(patternText(
        {{0, "90", 67, 100}, {0, "90", 60, 100}, {0, "91", 50, 100}, {4, "90", 200, 100}})));
    player.attach();
    player.playbackState(1);
    player.run(1);
    ASSERT_EQ(player.events.size(), 4u);
    player.events.clear();
    player.playbackState(0, 10);
    player.run(1);
    // 200 is tracked as its low seven bits, 72; the channel-2 note is not tracked.
    std::vector<Event<UniversalMidiPacket>> const released{
        {74, playerNoteOff(60)}, {74, playerNoteOff(67)}, {74, playerNoteOff(72)}};
    ASSERT_EQ(player.events.size(), released.size());
    for (std::size_t i = 0; i < released.size(); ++i) {
        EXPECT_EQ(player.events[i].time, released[i].time);
        EXPECT_EQ(player.events[i].value, released[i].value);
    }
    // A repeated stop changes nothing; play starts from the beginning again.
    player.events.clear();
    // Both events reach the same block; the stop finds the player stopped and releases nothing,
    // and the play at frame 3 begins at tick 0. Tick 4 is 10 frames later, so the four messages
    // fit in this block.
    player.playbackState(0, 0);
    player.playbackState(1, 3);
    player.run(1);
    ASSERT_EQ(player.events.size(), 4u);
    EXPECT_EQ(player.events[0].time, 128u + 3u);
}

TEST(PatternPlayer, AVelocityZeroNoteOnLeavesAsANoteOffAndReleasesTheNote)
{
    Player player;
    ASSERT_TRUE(player.setPattern(patternText({{0, "90", 60, 100}, {10, "90", 60, 0}})));
    player.attach();
    player.playbackState(1);
    player.run(1);
    ASSERT_EQ(player.events.size(), 2u);
    EXPECT_EQ(player.events[1].value, MIDI::ump::velocityZeroNoteOnAsNoteOff(midi1(0x90, 60, 0)));
    EXPECT_EQ((player.events[1].value.word0 >> 20) & 0xFu, 8u);
    player.events.clear();
    // A stop releases whatever is still tracked, so silence here proves that the zero-velocity
    // message cleared note 60.
    player.playbackState(0);
    player.run(1);
    EXPECT_TRUE(player.events.empty()) << "nothing is held";
}

TEST(PatternPlayer, EveryPassLastsTheLoopLengthAndEveryWrapReleasesTheHeldNotes)
{
    // 19201 ticks: 48002.5 samples a pass, so wraps fall inside blocks.
    constexpr std::uint64_t length = 19201;
    Player player;
    // Note 60 is released by the pattern on the last tick of the loop, while note 64 has no
    // note-off and is left for the wrap to release.
    ASSERT_TRUE(player.setPattern(patternText(
        {{0, "90", 60, 100}, {100, "90", 64, 100}, {length - 1, "80", 60, 0}}, length)));
    player.attach();
    player.playbackState(1);
    // The long constant is 0.4 as a float holds it, which is what the player steps by. A run of
    // 8.2 passes contains the start of nine passes and eight wraps.
    double const pass = static_cast<double>(length) / 0.4000000059604645;
    player.run(static_cast<std::size_t>(8.2 * pass / BlockSize));

    std::vector<std::uint64_t> noteOns, wrapReleases;
    std::optional<std::uint64_t> lastNoteOff;
    for (auto const& event : player.events) {
        auto const status = (event.value.word0 >> 20) & 0xFu;
        auto const note = (event.value.word0 >> 8) & 0x7Fu;
        if (status == 9 && note == 60) {
            noteOns.push_back(event.time);
            if (lastNoteOff) {
                EXPECT_LE(*lastNoteOff, event.time) << "a note-on follows the previous note-off of its note";
            }
        } else if (status == 8 && note == 60) {
            lastNoteOff = event.time;
        } else if (event.value == playerNoteOff(64)) {
            wrapReleases.push_back(event.time);
        }
    }
    ASSERT_EQ(noteOns.size(), 9u);
    for (std::size_t k = 0; k < noteOns.size(); ++k) {
        // The tolerance does not grow with k, so fractions must carry over between passes:
        // rounding each 48002.5-frame pass would be off by about 4 frames after eight.
        EXPECT_NEAR(static_cast<double>(noteOns[k]), k * pass, 1.0) << "pass " << k;
    }
    ASSERT_EQ(wrapReleases.size(), 8u);
    for (std::size_t k = 0; k < wrapReleases.size(); ++k) {
        EXPECT_EQ(wrapReleases[k], noteOns[k + 1]) << "released at the wrap, before the next pass";
    }
}

TEST(PatternPlayer, PatternsWithoutTimePlayNothing)
{
    struct Row {
        char const* name;
        std::uint64_t length;
        double bpm;
    };
    // All four are accepted as patterns, so the player has to cope with them. In the last row 1e9
    // bpm moves about 3.3 million ticks per frame through a loop of 1 tick, so a player that
    // wrapped pass by pass would have millions of passes to handle in every frame.
    for (auto const& row : {Row{"loop length 0", 0, 120.0}, Row{"tempo 0", 19200, 0.0},
                            Row{"negative tempo", 19200, -120.0}, Row{"a pass shorter than a sample", 1, 1.0e9}}) {
        SCOPED_TRACE(row.name);
        Player player;
        ASSERT_TRUE(player.setPattern(patternText({{0, "90", 60, 100}}, row.length, row.bpm)));
        player.attach();
        player.playbackState(1);
        player.run(100);
        EXPECT_TRUE(player.events.empty());
        EXPECT_EQ(player.currentBeat(), 0);
    }
}

TEST(PatternPlayer, AReplacedProcessorReleasesItsNotesOnceAndFallsSilent)
{
    Player player;
    ASSERT_TRUE(player.setPattern(patternText({{0, "90", 60, 100}, {0, "90", 62, 100}})));
    player.attach();
    player.playbackState(1);
    player.run(1);
    ASSERT_EQ(player.events.size(), 2u);
    player.events.clear();

    ASSERT_TRUE(player.setPattern(patternText({{0, "90", 70, 100}})));
    // No attach here, so this still drives the old processor. The new one never played 60 or 62,
    // so their releases must come from the old one.
    player.run(1); // the old processor's last blocks
    ASSERT_EQ(player.events.size(), 2u);
    EXPECT_EQ(player.events[0].value, playerNoteOff(60));
    EXPECT_EQ(player.events[0].time, 64u);
    EXPECT_EQ(player.events[1].value, playerNoteOff(62));
    player.events.clear();
    player.run(10);
    EXPECT_TRUE(player.events.empty());
}

TEST(PatternPlayer, ProcessingAllocatesNothing)
{
    Player player;
    ASSERT_TRUE(player.setPattern(patternText({{0, "90", 60, 100}, {50, "90", 62, 100}, {9000, "80", 60, 0}}, 9601)));
    player.attach();
    // Gathered events would otherwise grow the vector and be counted by the guard, which is
    // created after everything is set up.
    player.events.reserve(100000);
    Morvel::Testing::NoAllocationGuard guard;
    player.playbackState(1);
    // 64000 frames cover two wraps of the 24002.5-frame loop, so releasing note 62 at a wrap is
    // part of the measurement.
    player.run(1000); // wraps
    player.playbackState(0, 5);
    player.playbackState(1, 9);
    player.run(100);
    player.run(1, 0);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}
