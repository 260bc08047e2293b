#include "SamplerProcessorFixture.h"

#include "Engine/Records.h"
#include "Memory/RtAllocator.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
namespace ScriptEngine = Vesk::ScriptEngine;
namespace DSP = Vesk::DSP;

namespace {

/// The level a lone centred voice of the constant sample reaches at full
/// velocity with a script that leaves the set-up alone: the sample times the
/// zone gain twice (the table and the set-up's volume) times the centre's pan gain.
float steadyLevel(SamplerRig const& rig)
{
    auto const gains = panGains(0.0F, 1.0F);
    return kSampleLevel * rig.zones[0].gain * rig.zones[0].gain * gains[0];
}

} // namespace

TEST(SamplerProcessor, PinsNameAndParametersFollowTheBinding)
{
    SamplerRig rig;
    auto& plain = rig.build("");
    EXPECT_EQ(plain.numAudioOutputPins(), 2u);
    EXPECT_EQ(plain.numMidiInputPins(), 1u);
    EXPECT_EQ(plain.numParameterInputPins(), 2u);
    EXPECT_EQ(plain.name(), "Multi Sampler");
    EXPECT_EQ(plain.getParameters(), rig.parameters.get());
    EXPECT_FALSE(plain.previewBusOutputPin());
    auto& previewing = rig.build("", 16, true);
    EXPECT_EQ(previewing.numAudioOutputPins(), 4u);
    EXPECT_EQ(previewing.previewBusOutputPin(), std::optional<std::uint32_t>(2));
}

// A parameter change and a note at one frame: the callback reads the new
// value; a later note of the block reads it too; the change is reported once.
TEST(SamplerProcessor, ACallbackAtTheFrameOfAParameterChangeReadsTheNewValue)
{
    SamplerRig rig;
    rig.build(R"lua(
seen = {}
function onVoiceStart(v, notes, velocities, channel, note) seen[#seen + 1] = parameters.p end
function count() return #seen end
)lua");
    rig.midi(10, loudNoteOn(0, 60));
    rig.parameter(*rig.p, 10, DenormalisedValue<float>{7.5F});
    rig.midi(20, loudNoteOn(0, 61));
    rig.run();
    auto const seen = ScriptEngine::Table(rig.global("seen"));
    EXPECT_EQ(seen.get<double>(1), 7.5);
    EXPECT_EQ(seen.get<double>(2), 7.5);
    auto const reported = rig.taken<RealtimeParameterChanged<DenormalisedValue<float>>>();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].parameter, rig.p);
    EXPECT_EQ(rig.processor->getFloatValueForParameterId("p"), 7.5F);
    rig.run();
    EXPECT_TRUE(rig.taken<RealtimeParameterChanged<DenormalisedValue<float>>>().empty()) << "reported only on change";
}

// Events stamped at or after the block's frame count start nothing, now or later.
TEST(SamplerProcessor, EventsAtOrAfterTheBlockEndAreDropped)
{
    SamplerRig rig;
    rig.build("");
    rig.midi(SamplerRig::kBlock, loudNoteOn(0, 60));
    rig.midi(SamplerRig::kBlock + 5, loudNoteOn(0, 62));
    rig.run(2);
    EXPECT_TRUE(rig.processor->player().voices().empty());
    EXPECT_TRUE(std::all_of(rig.left.begin(), rig.left.end(), [](float s) { return s == 0.0F; }));
}

// The output gain as the main volume moves: −72 dB reaches exact silence on
// the 480th frame; a change to the gain in force stops a running ramp where
// it stands; repeating a running ramp's target starts a full ramp again.
TEST(SamplerProcessor, MainVolumeRampsOverTenMilliseconds)
{
    struct Change {
        std::uint64_t frame;
        float db;
    };
    // The expected gain of each output frame, from the ramp's definition.
    auto reference = [](std::vector<Change> const& changes, std::size_t frames) {
        std::vector<float> gains;
        float current = 1.0F, target = 1.0F, step = 0.0F;
        std::uint64_t left = 0;
        std::size_t next = 0;
        for (std::size_t k = 0; k < frames; ++k) {
            for (; next < changes.size() && changes[next].frame == k; ++next) {
                float const g = changes[next].db <= -72.0F ? 0.0F : std::pow(10.0F, changes[next].db / 20.0F);
                if (g == current) {
                    left = 0;
                    continue;
                }
                target = g;
                left = 480;
                step = (g - current) / 480.0F;
            }
            if (left != 0)
                current = --left == 0 ? target : current + step;
            gains.push_back(current);
        }
        return gains;
    };
    // The gain after `frames` frames of a ramp from 1 towards −6 dB, and a
    // level in dB whose gain is exactly it.
    auto const heldAt = [&](std::uint64_t frames) {
        float const gain = reference({{0, -6.0F}}, frames).back();
        float db = 20.0F * std::log10(gain);
        for (int i = 0; i < 4096 && std::pow(10.0F, db / 20.0F) != gain; ++i)
            db = std::nextafter(db, std::pow(10.0F, db / 20.0F) < gain ? 100.0F : -100.0F);
        EXPECT_EQ(std::pow(10.0F, db / 20.0F), gain);
        return db;
    };

    struct Case {
        char const* what;
        std::vector<Change> changes;
    };
    std::uint64_t const start = 4 * SamplerRig::kBlock; // the voice has settled
    for (Case const& c : {Case{"to the floor", {{start, -72.0F}}},
                          Case{"a change to the gain in force", {{start, -6.0F}, {start + 100, heldAt(100)}}},
                          Case{"the running target again", {{start, -6.0F}, {start + 240, -6.0F}}},
                          Case{"below the floor, then back up", {{start, -90.0F}, {start + 700, 0.0F}}}}) {
        SCOPED_TRACE(c.what);
        SamplerRig rig;
        rig.build("");
        rig.midi(0, loudNoteOn(0, 60));
        for (std::size_t b = 0; b < 16; ++b) {
            for (auto const& change : c.changes)
                if (change.frame / SamplerRig::kBlock == b)
                    rig.mainVolume(change.frame % SamplerRig::kBlock, change.db);
            rig.run();
        }
        std::vector<Change> relative;
        for (auto const& change : c.changes)
            relative.push_back({change.frame - start, change.db});
        auto const expected = reference(relative, rig.left.size() - start);
        float const level = steadyLevel(rig);
        ASSERT_NEAR(rig.left[start - 1], level, 1e-6F);
        std::size_t off = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            float const want = level * expected[k];
            off += std::abs(rig.left[start + k] - want) > 1e-6F || rig.right[start + k] != rig.left[start + k];
            if (expected[k] == 0.0F)
                off += rig.left[start + k] != 0.0F;
        }
        EXPECT_EQ(off, 0u);
    }
}

// Every block adds its sounding voices to the block's counter; the preview
// holds them for the module, plus one while a stolen voice's tail fades.
TEST(SamplerProcessor, VoiceCountsGoToTheBlockAndThePreview)
{
    SamplerRig rig;
    rig.build("", 2, true);
    rig.midi(0, loudNoteOn(0, 60));
    rig.midi(3, loudNoteOn(0, 62));
    rig.run();
    EXPECT_EQ(rig.blocks->activeVoices.load(), 2u);
    EXPECT_EQ(rig.preview->midiVoiceCount(), 2u);
    rig.midi(0, loudNoteOn(0, 64)); // steals: its tail fades for 480 frames
    rig.run();
    EXPECT_EQ(rig.blocks->activeVoices.load(), 4u);
    EXPECT_EQ(rig.preview->midiVoiceCount(), 3u);
    rig.run(4);
    EXPECT_EQ(rig.preview->midiVoiceCount(), 2u) << "the tail has faded";
    EXPECT_EQ(rig.blocks->activeVoices.load(), 12u);
    rig.midi(0, controlChange(0, 120));
    rig.run();
    EXPECT_EQ(rig.preview->midiVoiceCount(), 0u);
    EXPECT_EQ(rig.blocks->activeVoices.load(), 12u);
}

// Looping voices whose loop data never arrives run dry: the block in which
// the player retires them posts one missed deadline, whatever their number.
TEST(SamplerProcessor, VoicesThatRunDryPostOneMissedDeadlinePerBlock)
{
    SamplerRig rig;
    rig.registration = constantSampleRegistration(kSampleLevel, kSampleFrames, 600);
    rig.zones[0].loop = {DSP::LoopMode::loop, 200, 5000, 0, 1.0F};
    rig.build("");
    rig.midi(0, loudNoteOn(0, 60));
    rig.midi(0, loudNoteOn(1, 60));
    std::vector<std::size_t> missed;
    for (int b = 0; b < 12; ++b) {
        rig.run();
        missed.push_back(rig.taken<DfdDeadlineMissed>().size());
    }
    EXPECT_TRUE(rig.processor->player().voices().empty());
    EXPECT_EQ(std::count(missed.begin(), missed.end(), 1u), 1) << "both leave in one block";
    EXPECT_EQ(std::count(missed.begin(), missed.end(), 0u), 11);
}

namespace {

// Outputs that carry a value before each block, to show what the processor writes.
void poison(SamplerRig& rig)
{
    for (auto& out : rig.blocks->audioOut)
        std::fill(out.data(), out.data() + out.size(), 7.0F);
}

bool silent(float const* samples, std::size_t count)
{
    return std::all_of(samples, samples + count, [](float s) { return s == 0.0F; });
}

} // namespace

// A main chunk that raises leaves a processor that renders the zone preview
// and zeros on its main outputs, whatever arrives.
TEST(SamplerProcessor, AScriptWhoseMainChunkFailsRendersOnlyThePreview)
{
    SamplerRig rig;
    rig.build("function onVoiceStart(v) end\nerror('broken at load')", 16, true);
    EXPECT_FALSE(rig.processor->scriptUsable());
    rig.preview->start(rig.generation, 0, ZonePreviewMode::zone);
    rig.midi(0, loudNoteOn(0, 60));
    rig.mainVolume(0, -6.0F);
    for (int b = 0; b < 3; ++b) {
        poison(rig);
        rig.run();
        EXPECT_TRUE(silent(rig.blocks->audioOut[0].data(), SamplerRig::kBlock));
        EXPECT_TRUE(silent(rig.blocks->audioOut[1].data(), SamplerRig::kBlock));
    }
    EXPECT_FALSE(silent(rig.blocks->audioOut[2].data() + 8, SamplerRig::kBlock - 8)) << "the audition plays";
    EXPECT_EQ(rig.preview->status().state, ZonePreviewState::playing);
    EXPECT_TRUE(rig.processor->player().voices().empty());
    EXPECT_EQ(rig.moduleSettings->mainVolume->audioValue.load(), 0.0F) << "no parameter event is read";
    EXPECT_EQ(rig.blocks->activeVoices.load(), 0u);
    EXPECT_EQ(rig.preview->midiVoiceCount(), 0u);
    EXPECT_TRUE(rig.taken<LuaScriptError>().empty());

    // One that does not compile leaves the constructor as the host's error.
    EXPECT_THROW(rig.build("function onVoiceStart(v"), ScriptSyntaxError);
}

// A failing onVoiceStart: its note sounds as the script left it, one error
// is posted with the host's message and line, and from the next block on
// the main outputs are zero; later events of the failing block still run.
TEST(SamplerProcessor, AFailingCallbackSilencesTheSamplerFromTheNextBlock)
{
    SamplerRig rig;
    rig.build(R"lua(
calls = 0
function onVoiceStart(v)
  calls = calls + 1
  v.pan = -1
  error("no voice for you")
end
)lua");
    rig.midi(0, loudNoteOn(0, 60));
    rig.midi(64, loudNoteOn(0, 62));
    poison(rig);
    rig.run();
    EXPECT_EQ(rig.number("calls"), 2.0) << "the rest of the block is handled";
    ASSERT_EQ(rig.processor->player().voices().size(), 2u);
    EXPECT_GT(rig.left[100], 0.0F);
    EXPECT_EQ(rig.right[100], 0.0F) << "panned hard left before the error";
    auto const errors = rig.taken<LuaScriptError>();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].message.view().find("no voice for you"), std::string_view::npos);
    EXPECT_EQ(errors[0].line, 6u);
    EXPECT_FALSE(rig.processor->scriptUsable());

    rig.midi(0, loudNoteOn(0, 64));
    for (int b = 0; b < 2; ++b) {
        poison(rig);
        rig.run();
        EXPECT_TRUE(silent(rig.blocks->audioOut[0].data(), SamplerRig::kBlock));
        EXPECT_TRUE(silent(rig.blocks->audioOut[1].data(), SamplerRig::kBlock));
    }
    EXPECT_EQ(rig.number("calls"), 2.0);
    EXPECT_TRUE(rig.taken<LuaScriptError>().empty());
}

// An onVoiceStart that is not a function counts as absent: the note plays
// from the zone's set-up and nothing is reported.
TEST(SamplerProcessor, ACallbackThatIsNotAFunctionCountsAsAbsent)
{
    SamplerRig rig;
    rig.build("onVoiceStart = 5\nonVoiceRelease = 'later'");
    rig.midi(0, loudNoteOn(0, 60));
    rig.run();
    EXPECT_NEAR(rig.left[100], steadyLevel(rig), 1e-6F);
    rig.midi(10, noteOff(0, 60)); // without a release callback: silent at once
    rig.run();
    EXPECT_TRUE(silent(rig.left.data() + SamplerRig::kBlock + 10, SamplerRig::kBlock - 10));
    EXPECT_TRUE(rig.processor->player().voices().empty());
    EXPECT_TRUE(rig.processor->scriptUsable());
    EXPECT_TRUE(rig.taken<LuaScriptError>().empty());
}

// One instruction budget serves a whole block: 64 note-ons whose callback
// each spends 60 % of a budget complete one call, the next exhausts what
// is left and every later one fails at once.
TEST(SamplerProcessor, EveryCallbackOfABlockSpendsOneBudget)
{
    SamplerRig rig;
    auto const iterations = ScriptEngine::kInstructionBudget * 6 / 10;
    rig.build("done = 0\nfunction onVoiceStart(v) for i = 1, " + std::to_string(iterations) +
              " do end done = done + 1 end");
    for (std::uint32_t n = 0; n < 64; ++n)
        rig.midi(n, loudNoteOn(0, n));
    rig.run();
    EXPECT_EQ(rig.number("done"), 1.0);
    auto const errors = rig.taken<LuaScriptError>();
    ASSERT_EQ(errors.size(), 63u);
    for (auto const& error : errors)
        EXPECT_NE(error.message.view().find(ScriptEngine::kInstructionBudgetMessage), std::string_view::npos);
    EXPECT_EQ(rig.processor->player().voices().size(), 16u) << "every note still started its voice";
}

// Prints reach the queue only inside a block: one made while the script
// loads is dropped, and the host's queue pointer is null after every block,
// also after one the failed script returns from early.
TEST(SamplerProcessor, PrintsOutsideABlockAreDropped)
{
    SamplerRig rig;
    rig.build(R"lua(
print("loading")
function onVoiceStart(v, notes, velocities, channel, note)
  print("started")
  if note == 61 then error("stop") end
end
)lua");
    EXPECT_EQ(rig.processor->scriptHost().printHandler.queue, nullptr);
    rig.midi(0, loudNoteOn(0, 60));
    rig.run();
    auto const printed = rig.taken<LuaScriptMessage>();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].text.view(), "started");
    EXPECT_EQ(rig.processor->scriptHost().printHandler.queue, nullptr);
    rig.midi(0, loudNoteOn(0, 61));
    rig.run(2);
    EXPECT_FALSE(rig.processor->scriptUsable());
    EXPECT_EQ(rig.processor->scriptHost().printHandler.queue, nullptr);
}

// The script's parameter values read back without compiling the id: a
// missing value is "invalid parameter", and an id holding Lua code runs nothing.
TEST(SamplerProcessor, ParameterValuesReadBackByIdOnly)
{
    SamplerRig rig;
    rig.build("");
    auto& processor = *rig.processor;
    EXPECT_EQ(processor.getFloatValueForParameterId("p"), 0.25F);
    EXPECT_EQ(processor.getFloatValueForParameterId("mainVolume"), 0.0F);
    for (std::string id : {"missing", "", "p + (function() ran = 1; return 0 end)()", "p or os.exit()"}) {
        SCOPED_TRACE(id);
        try {
            (void)processor.getFloatValueForParameterId(id);
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "invalid parameter");
        }
    }
    lua_State* L = processor.scriptHost().engine.get();
    EXPECT_EQ(lua_getglobal(L, "ran"), LUA_TNIL);
    lua_pop(L, 1);
    EXPECT_EQ(rig.global("ran").type(), LUA_TNIL);
}

// Once running, the built-in script's processor allocates nothing from the
// heap whatever it is sent: notes with per-note data, releases, channel and
// per-note bends, parameter and volume changes, both resets, and an
// audition on the preview, with read-ahead requests going out each block.
TEST(SamplerProcessor, ProcessingAllocatesNothing)
{
    SamplerRig rig;
    rig.declareBuiltInScript();
    rig.registration = constantSampleRegistration(kSampleLevel, kSampleFrames, 6000);
    rig.zones = {keyZone(0, 63, 60), keyZone(64, 127, 72)};
    rig.zones[1].loop = {DSP::LoopMode::loop, 1000, 5000, 500, 1.0F};
    rig.build(std::string(scriptableSampler::builtInVoiceScript), 24, true);
    auto const& first = *(*rig.parameters)[0];
    rig.midi(0, loudNoteOn(0, 60));
    rig.run(2);
    rig.preview->start(rig.generation, 1, ZonePreviewMode::zone);
    rig.run(2);
    ASSERT_TRUE(rig.taken<LuaScriptError>().empty());

    std::size_t sounding = 0;
    {
        Morvel::Testing::NoAllocationGuard guard;
        for (std::uint32_t b = 0; b < 48; ++b) {
            std::uint32_t const note = 36 + (b * 7) % 60;
            std::uint32_t const channel = b % 3;
            rig.midi(0, perNoteController(0, channel, note, 100 + b % 11, 0x40000000u + b * 977u));
            rig.midi(0, midi2(6, channel, note, 0x90000000u));
            rig.midi(1, noteOn(channel, note, static_cast<std::uint16_t>(0x2000 + b * 1200)));
            rig.midi(5, perNoteController(1, channel, note - 7, 104, 0x60000000u));
            rig.midi(6, noteOff(channel, note - 7));
            rig.midi(9, pitchBend(channel, (b * 500u) << 18));
            if (b % 8 == 3)
                rig.parameter(first, 20, ParameterValue_T(first.value()));
            if (b % 8 == 5)
                rig.mainVolume(30, -3.0F * static_cast<float>(b % 4));
            if (b == 30)
                rig.midi(40, controlChange(2, 123));
            if (b == 40)
                rig.midi(40, controlChange(5, 120));
            rig.run();
            sounding = std::max(sounding, rig.processor->player().voices().size());
        }
        EXPECT_EQ(guard.allocations(), 0u);
    }
    EXPECT_GT(sounding, 4u);
    std::size_t requests = 0;
    rig.registration->takeRequests([&](auto const&) noexcept { ++requests; });
    EXPECT_GT(requests, 0u) << "the voices asked for what lies ahead";
    EXPECT_TRUE(rig.taken<LuaScriptError>().empty());
    EXPECT_EQ(rig.preview->status().state, ZonePreviewState::playing);
    EXPECT_TRUE(rig.processor->scriptUsable());
}

namespace {

/// Holds every small block the real-time allocator can still give this
/// thread, with new OS memory refused, until it goes. Where mimalloc is the
/// process's malloc too (every build without the address sanitizer), nothing
/// else on this thread can allocate meanwhile: hold it only around blocks
/// that allocate nothing of the test's own.
struct ExhaustedRtAllocator {
    std::vector<void*> blocks;
    ExhaustedRtAllocator()
    {
        blocks.reserve(std::size_t(1) << 24);
        mi_option_enable(mi_option_limit_os_alloc);
        // Largest first, then every small size class on its own: each has
        // pages of its own that a larger class's exhaustion leaves free.
        for (std::size_t size = std::size_t(1) << 20; size > 1024; size /= 2)
            fill(size);
        for (std::size_t size = 1024; size >= 8; size -= 8)
            fill(size);
    }
    void fill(std::size_t size)
    {
        while (blocks.size() < blocks.capacity())
            if (void* block = Vesk::Memory::RawRtAllocator::malloc(size))
                blocks.push_back(block);
            else
                break;
    }
    bool storeFull() const { return blocks.size() == blocks.capacity(); }
    ~ExhaustedRtAllocator()
    {
        mi_option_disable(mi_option_limit_os_alloc);
        for (void* block : blocks)
            Vesk::Memory::RawRtAllocator::free(block);
    }
};

} // namespace

// A voice whose copy of the zone's cache finds no memory does not start; the
// block reports it as it reports voices that ran dry.
TEST(SamplerProcessor, AVoiceWithoutMemoryForItsCacheDoesNotStartAndPostsAMissedDeadline)
{
    SamplerRig rig;
    rig.build("");
    rig.midi(0, loudNoteOn(0, 60));
    bool heldEverything = false;
    bool started = true;
    {
        ExhaustedRtAllocator exhausted;
        heldEverything = !exhausted.storeFull();
        rig.run();
        started = !rig.processor->player().voices().empty();
    }
    ASSERT_TRUE(heldEverything) << "the test's store of blocks ran out before the allocator";
    EXPECT_FALSE(started);
    EXPECT_EQ(rig.taken<DfdDeadlineMissed>().size(), 1u);
    rig.midi(0, loudNoteOn(0, 62));
    rig.run();
    EXPECT_EQ(rig.processor->player().voices().size(), 1u);
    EXPECT_TRUE(rig.taken<DfdDeadlineMissed>().empty());
}
