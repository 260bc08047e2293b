/*
 * Exercises the audition of a single sampler zone from the request words up to the rendered
 * samples. A test writes a request with start(), stop() or onMappingCommitted(), and nothing
 * changes until a block is rendered with a matching mapping generation. That block applies the
 * request and publishes the status, the playhead and the registrations in use, which the
 * assertions then read. Many block lengths are chosen against the 4 ms release, 192 frames at 48
 * kHz: shorter renders leave a replaced voice observable, while a 512-frame block outlasts it.
 */
#include "ZonePreviewFixture.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
using Vesk::DSP::LoopMode;
using Mode = ZonePreviewMode;
using Reason = ZonePreviewEndReason;
using State = ZonePreviewState;
using Transition = ZonePreviewTransition;
using Request = ZonePreviewExchange::Request;
using Status = ZonePreviewExchange::Status;

constexpr std::uint64_t sampleFrames = 48000;

TEST(ZonePreviewWordsTest, PackAndUnpackRoundTripInBothLayouts)
{
    // The second row gives the fields different values, so swapped fields would show. The third
    // fills the 16-bit numbers with ones, so a field spilling into its neighbour would show.
    std::vector<Request> const requests{
        {},
        {0x1234, 0xABCD, 0x5678, 1, Mode::loop, Transition::stop, Reason::sampleError},
        {0xFFFF, 0xFFFF, 0xFFFF, 1, Mode::loop, Transition::stop, Reason::engineReset},
        {1, 0, 65535, 0, Mode::zone, Transition::resume, Reason::requested},
    };
    for (auto const& r : requests) {
        auto const word = ZonePreviewExchange::pack(r);
        EXPECT_EQ(ZonePreviewExchange::unpackRequest(word), r);
        // Three 16-bit numbers take 48 bits, and the playing flag, mode, transition and reason
        // must fit into the next seven, which leaves everything from bit 55 up zero.
        EXPECT_EQ(word >> 55, 0U);
    }
    // A round trip also passes if both directions share a wrong layout, so the word itself is
    // pinned: sequence 0x1234 lowest, then generation 0xABCD, then index 0x5678, with the small
    // fields on top.
    EXPECT_EQ(ZonePreviewExchange::pack(requests[1]), 0x004F'5678'ABCD'1234ULL);

    std::vector<Status> const statuses{
        {},
        {0x1234, 0xABCD, 0x5678, 1, State::ended, Reason::engineReset},
        {0xFFFF, 0xFFFF, 0xFFFF, 1, State::playing, Reason::none},
        {7, 8, 9, 1, State::idle, Reason::naturalEnd},
    };
    for (auto const& s : statuses) {
        auto const word = ZonePreviewExchange::pack(s);
        EXPECT_EQ(ZonePreviewExchange::unpackStatus(word), s);
        // A status has one bit less than a request: above the 48 bits of numbers, the published
        // flag, state and reason share six.
        EXPECT_EQ(word >> 54, 0U);
    }
    EXPECT_EQ(ZonePreviewExchange::pack(statuses[1]), 0x002D'5678'ABCD'1234ULL);
}

TEST(ZonePreviewWordsTest, RequestWritersFollowTheWordRules)
{
    ZonePreviewExchange words;
    // The sequence begins at 0, so the first request is 1. A start also resets transition and
    // reason to keep and none.
    EXPECT_EQ(words.start(7, 3, Mode::loop), 1U);
    EXPECT_EQ(words.request(), (Request{1, 7, 3, 1, Mode::loop, Transition::keep, Reason::none}));

    // A commit leaves the sequence; a stop keeps generation, index, mode and transition.
    words.onMappingCommitted(8, 4, Transition::resume, Reason::none);
    EXPECT_EQ(words.request(), (Request{1, 8, 4, 1, Mode::loop, Transition::resume, Reason::none}));
    EXPECT_EQ(words.stop(Reason::requested), 2U);
    EXPECT_EQ(words.request(), (Request{2, 8, 4, 0, Mode::loop, Transition::resume, Reason::requested}));

    // An index beyond 16 bits is a stop with zoneInvalid that keeps the rest.
    EXPECT_EQ(words.start(9, 65536, Mode::zone), 3U);
    // Cut to 16 bits, 65536 would become zone 0 and play the wrong zone. The request is refused
    // instead: the sequence still advances to 3, but generation 8 and loop mode stay, not the 9
    // and zone mode that were asked for.
    EXPECT_EQ(words.request(), (Request{3, 8, 4, 0, Mode::loop, Transition::resume, Reason::zoneInvalid}));

    // An empty or too large index in a commit stops with zoneInvalid and keeps the old index.
    words.start(10, 5, Mode::zone);
    words.onMappingCommitted(11, std::nullopt, Transition::keep, Reason::none);
    // The sequence remains 4, that of the start before, because a commit is no new request. The
    // generation does move to 11, so the stop is applied by blocks of the new mapping.
    EXPECT_EQ(words.request(), (Request{4, 11, 5, 0, Mode::zone, Transition::stop, Reason::zoneInvalid}));
    words.start(10, 5, Mode::zone);
    words.onMappingCommitted(12, 70000, Transition::restart, Reason::none);
    EXPECT_EQ(words.request(), (Request{5, 12, 5, 0, Mode::zone, Transition::stop, Reason::zoneInvalid}));

    // The sequence wraps from 65535 to 0.
    while (words.request().sequence != 65535)
        words.stop(Reason::requested);
    // Zero is an ordinary sequence after the wrap, so sequences can be compared for equality but
    // not by size.
    EXPECT_EQ(words.start(1, 0, Mode::zone), 0U);
    EXPECT_EQ(words.stop(Reason::requested), 1U);
}

// Shared audition setup. Blocks carry the registration as a raw pointer, so `full` is declared
// before `preview` and thus outlives it; `samples` comes first because `full` is built from it.
class ZonePreviewTest : public ::testing::Test {
protected:
    // Interleaved stereo, two floats to a frame: the left value of frame n is samples[2 * n].
    std::vector<float> const samples = noise(2 * sampleFrames, 11);
    std::shared_ptr<Registration> full = registrationOf(samples, {{0, sampleFrames}});
    std::vector<SingleVoiceMapping> zones{
        zoneOf(0, 0, 1999),                                                    // 0: once, 2000 frames
        zoneOf(0, 100, sampleFrames - 1, {LoopMode::loop, 1000, 2999, 64, 1.0F}), // 1: looping
        zoneOf(1, 0, 1999),                                                    // 2: its sample was not found
        zoneOf(0, 0, 1999, {}, -1.0F, 0.5F),                                   // 3: hard left at half gain
    };
    Preview preview{ProcessingSettings{48000.0F, 512}};
    PreviewOutput out;

    // Renders one block and returns the status it published. The buffers are filled with 9.0
    // first, so a block that left them untouched could not pass for silence. Without `blockZones`
    // the fixture's own zones are used.
    Status render(std::uint16_t generation, Registration* registration, std::size_t frames = 512,
                  bool nonRealtime = false, std::vector<SingleVoiceMapping> const* blockZones = nullptr)
    {
        out.left.assign(frames, 9.0F);
        out.right.assign(frames, 9.0F);
        Preview::Block block{generation, blockZones != nullptr ? blockZones : &zones, registration, nonRealtime,
                             frames, out.left.data(), out.right.data()};
        // Set up after the buffers have been assigned, so only the preview's own work is counted.
        // Rendering and reading the status must neither allocate nor free memory.
        Morvel::Testing::NoAllocationGuard guard;
        preview.render(block);
        EXPECT_EQ(guard.allocations(), 0U);
        EXPECT_EQ(guard.deallocations(), 0U);
        return preview.status();
    }

    // Checks the status before rendering anything. If an earlier audition has left the state at
    // ended, it returns at once and a start made since is not applied; render one block first in
    // that case. The block limit keeps an audition that never ends from hanging the test.
    Status renderUntilEnded(std::uint16_t generation, Registration* registration, int blocks = 200)
    {
        Status status = preview.status();
        for (int i = 0; i < blocks && status.state != State::ended; ++i)
            status = render(generation, registration);
        return status;
    }
};

TEST_F(ZonePreviewTest, AStartPlaysTheZoneAndEndsNaturallyAtItsPlayEnd)
{
    auto const sequence = preview.start(1, 3, Mode::zone);
    auto status = render(1, full.get());
    EXPECT_EQ(status, (Status{sequence, 1, 1, 1, State::playing, Reason::none}));
    // Slot 0 belongs to the first voice. The pointer tells the other side which registration must
    // stay alive.
    EXPECT_EQ(preview.registrationsInUse()[0], full.get());
    EXPECT_EQ(preview.playheadFrames(), 511U); // the first output of a voice consumes no frame
    // Hard left at gain 0.5: left 1.4142135 × 0.5 × the source, delayed by 3 frames; right silent.
    for (std::size_t k = 3; k < 512; ++k) {
        // Hard left has a pan factor of √2, so that the centre comes out as 1.0 on both sides;
        // with gain 0.5 the left factor is about 0.707. The comparison starts at output 3, where
        // source frame 0 arrives.
        ASSERT_FLOAT_EQ(out.left[k], samples[2 * (k - 3)] * 1.4142135F * 0.5F) << k;
        ASSERT_EQ(out.right[k], 0.0F) << k;
    }
    // The zone's 2000 frames end within the fourth block of 512, far below the limit of 200
    // blocks.
    status = renderUntilEnded(1, full.get());
    EXPECT_EQ(status, (Status{sequence, 1, 1, 1, State::ended, Reason::naturalEnd}));
    EXPECT_EQ(preview.registrationsInUse()[0], nullptr);
    EXPECT_EQ(preview.playheadFrames(), 0U);
}

TEST_F(ZonePreviewTest, RequestsThatEndAnAuditionAtOnce)
{
    struct Row {
        char const* what;
        std::uint64_t zone;
        Mode mode;
        bool stop; // a stop request follows the start
        Reason stopReason;
        Reason expected;
    };
    // A zone index beyond the four entries is a mapping error, zoneInvalid, while a zone that
    // exists but has no sample data gives sampleError. A stop without a reason is reported as
    // requested, so an ended audition does not show none.
    std::vector<Row> const rows{
        {"stop without reason", 1, Mode::zone, true, Reason::none, Reason::requested},
        {"stop with reason", 1, Mode::zone, true, Reason::sampleError, Reason::sampleError},
        {"loop mode on a zone without loop", 0, Mode::loop, false, Reason::none, Reason::zoneInvalid},
        {"zone beyond the list", 9, Mode::zone, false, Reason::none, Reason::zoneInvalid},
        {"sample without cache", 2, Mode::zone, false, Reason::none, Reason::sampleError},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        Preview local{ProcessingSettings{48000.0F, 512}};
        auto sequence = local.start(1, row.zone, row.mode);
        std::vector<float> left(512), right(512);
        Preview::Block block{1, &zones, full.get(), false, 512, left.data(), right.data()};
        local.render(block);
        if (row.stop) {
            ASSERT_EQ(local.status().state, State::playing);
            // The stop has a sequence of its own, and the status must name that one, not the
            // start's.
            sequence = local.stop(row.stopReason);
            local.render(block);
        }
        EXPECT_EQ(local.status(), (Status{sequence, 1, 1, 1, State::ended, row.expected}));
    }
}

TEST_F(ZonePreviewTest, AStartOfANewerGenerationWaitsAndReleasesThePlayingAudition)
{
    auto const first = preview.start(1, 1, Mode::zone);
    render(1, full.get());
    auto const second = preview.start(2, 1, Mode::zone);
    // The block still has generation 1, so the start for generation 2 is not applied and the
    // status keeps the first sequence. The old audition is released all the same and the state
    // turns idle, since the new start replaces it.
    EXPECT_EQ(render(1, full.get()), (Status{first, 1, 1, 1, State::idle, Reason::none}));
    EXPECT_FALSE(out.silent()); // the 4 ms release
    EXPECT_EQ(render(1, full.get()), (Status{first, 1, 1, 1, State::idle, Reason::none}));
    EXPECT_TRUE(out.silent());
    // Only now do block and request agree on generation 2, so the waiting start is applied without
    // having been sent again.
    EXPECT_EQ(render(2, full.get()), (Status{second, 2, 2, 1, State::playing, Reason::none}));
    EXPECT_FALSE(out.silent());
}

TEST_F(ZonePreviewTest, ACommitWhileEndedOrIdleStartsNothing)
{
    // Idle before any request: only the acknowledged generation moves on.
    preview.onMappingCommitted(5, 1, Transition::restart, Reason::none);
    EXPECT_EQ(render(5, full.get()), (Status{0, 5, 5, 1, State::idle, Reason::none}));
    EXPECT_TRUE(preview.player().voices().empty());

    auto const sequence = preview.start(5, 0, Mode::zone);
    EXPECT_EQ(renderUntilEnded(5, full.get()).endReason, Reason::naturalEnd);
    preview.onMappingCommitted(6, 1, Transition::restart, Reason::none);
    // The restart is acknowledged through the generation alone: sequence, state and end reason
    // stay those of the finished audition, and no voice appears.
    EXPECT_EQ(render(6, full.get()), (Status{sequence, 6, 6, 1, State::ended, Reason::naturalEnd}));
    EXPECT_TRUE(preview.player().voices().empty());
    EXPECT_TRUE(out.silent());
}

TEST_F(ZonePreviewTest, OfTwoCommitsBeforeTheFirstIsAppliedTheStrongerSurvives)
{
    auto sequence = preview.start(1, 1, Mode::zone);
    render(1, full.get());
    preview.onMappingCommitted(2, 1, Transition::stop, Reason::sampleError);
    preview.onMappingCommitted(3, 1, Transition::keep, Reason::none);
    // The later keep brings its generation 3 but must not erase the stop or its reason. Otherwise
    // a block that never saw generation 2 would go on playing a sample that had failed.
    EXPECT_EQ(preview.request(), (Request{sequence, 3, 1, 0, Mode::zone, Transition::stop, Reason::sampleError}));
    EXPECT_EQ(render(3, full.get()), (Status{sequence, 3, 3, 1, State::ended, Reason::sampleError}));

    sequence = preview.start(3, 1, Mode::zone);
    render(3, full.get());
    // The id is noted now because the restart adds a second voice, and list position alone would
    // not tell them apart.
    auto const started = preview.player().voices()[0]->ids.voiceId;
    preview.onMappingCommitted(4, 1, Transition::restart, Reason::none);
    preview.onMappingCommitted(5, 1, Transition::keep, Reason::none);
    EXPECT_EQ(preview.request().transition, Transition::restart);
    // Only 64 frames, so that the old voice is still inside its 192-frame release and can be
    // inspected.
    EXPECT_EQ(render(5, full.get(), 64), (Status{sequence, 5, 5, 1, State::playing, Reason::none}));
    ASSERT_EQ(preview.player().voices().size(), 2U); // the restarted voice and the released one
    EXPECT_EQ(preview.player().find(started)->voice->envelope().state, Vesk::DSP::EnvelopeState::release);
}

// The old voice goes on while the new data is missing. Once the data is there, the new voice
// starts at the playhead if the new zone can play from it, else at a frame moved into that zone,
// and the two overlap in a short fade.
TEST_F(ZonePreviewTest, AResumeWaitsForItsDataThenStartsAtItsFrameWithFades)
{
    struct Row {
        char const* what;
        SingleVoiceMapping playing, next;
        std::int64_t expected; // the resume frame; −1: the playhead
    };
    // Seven blocks of 512 outputs advance the old voice by 3583 frames. In the second row that is
    // still before the new play start, so the resume moves up to 20000. In the third the playhead
    // is at 3000 + 3583 = 6583, beyond the loop end 999, so the resume goes to the loop start 100.
    std::vector<Row> const rows{
        {"at the playhead", zones[1], zones[1], -1},
        {"before the play start", zones[1], zoneOf(0, 20000, sampleFrames - 1), 20000},
        {"past the loop end", zoneOf(0, 3000, sampleFrames - 1), zoneOf(0, 0, sampleFrames - 1, {LoopMode::loop, 100, 999, 0, 1.0F}), 100},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        Preview local{ProcessingSettings{48000.0F, 512}};
        std::vector<SingleVoiceMapping> before{row.playing}, after{row.next};
        std::vector<float> left(512), right(512);
        local.start(1, 0, Mode::zone);
        for (int i = 0; i < 4; ++i)
            local.render({1, &before, full.get(), false, 512, left.data(), right.data()});
        // The sample has a cache, but one without fragments. That makes the resume wait, whereas a
        // sample without a cache ends the audition at once.
        auto empty = registrationOf(samples, {});
        local.onMappingCommitted(2, 0, Transition::resume, Reason::none);
        for (int i = 0; i < 3; ++i) {
            local.render({2, &after, empty.get(), false, 512, left.data(), right.data()});
            ASSERT_EQ(local.status().state, State::playing);
            ASSERT_EQ(local.registrationsInUse()[3], empty.get()); // the pending resume
            ASSERT_EQ(local.player().voices().size(), 1U);         // the old voice sounds meanwhile
            ASSERT_NE(left[100], 0.0F);
        }
        // Read before the data arrives, while the value still belongs to the old voice; after the
        // next block it describes the new one.
        auto const playhead = local.playheadFrames();
        auto const frame = row.expected < 0 ? playhead : static_cast<std::uint64_t>(row.expected);
        empty->sampleMap.samples[0].fragmentCache->addFragment(0, fragmentOf(samples, 2, 0, sampleFrames));
        local.render({2, &after, empty.get(), false, 64, left.data(), right.data()});
        EXPECT_EQ(local.playheadFrames(), frame + 63); // the new voice's first 64 outputs
        EXPECT_EQ(local.registrationsInUse()[3], nullptr);
        ASSERT_EQ(local.player().voices().size(), 2U);
        for (auto* voice : local.player().voices()) {
            // The voices are told apart by registration, because both come from the same audition
            // and sound together.
            bool const isNew = local.registrationOf(voice->ids.voiceId) == empty.get();
            EXPECT_EQ(voice->voice->envelope().state,
                      isNew ? Vesk::DSP::EnvelopeState::attack : Vesk::DSP::EnvelopeState::release);
        }
    }
}

// The limit is counted in rendered frames, not clock time: 187 blocks make 95744 frames, still
// within 96000, and the 188th makes 96256. The zone playing meanwhile loops, so it cannot end
// first by itself.
TEST_F(ZonePreviewTest, AResumeWithoutDataEndsWithASampleErrorAfterTwoSecondsOfWaiting)
{
    preview.start(1, 1, Mode::zone);
    render(1, full.get());
    auto empty = registrationOf(samples, {});
    preview.onMappingCommitted(2, 1, Transition::resume, Reason::none);
    // 188 blocks of 512 frames are the first to wait more than 96000 frames.
    for (int block = 1; block < 188; ++block) {
        ASSERT_EQ(render(2, empty.get()).state, State::playing) << block;
        ASSERT_FALSE(out.silent()) << block;
    }
    EXPECT_EQ(render(2, empty.get()).endReason, Reason::sampleError);
}

TEST_F(ZonePreviewTest, ANonRealtimeBlockSilencesAtOnceWithEngineReset)
{
    auto const sequence = preview.start(1, 1, Mode::zone);
    render(1, full.get());
    // Nothing fades here. The same block that is marked as not real-time is already silent, and
    // its voices are gone.
    EXPECT_EQ(render(1, full.get(), 512, true), (Status{sequence, 1, 1, 1, State::ended, Reason::engineReset}));
    EXPECT_TRUE(out.silent());
    EXPECT_TRUE(preview.player().voices().empty());
}

// A voice may read only the block's own registration or one in the `held` list. The releasing
// voice still needs `full`, so the outcome depends on whether `full` is listed.
TEST_F(ZonePreviewTest, AVoiceNeedingARegistrationTheProcessorDoesNotHoldEndsTheAudition)
{
    auto second = registrationOf(samples, {{0, sampleFrames}});
    for (bool heldByTheProcessor : {true, false}) {
        SCOPED_TRACE(heldByTheProcessor);
        Preview local{ProcessingSettings{48000.0F, 64}};
        std::vector<float> left(64), right(64);
        local.start(1, 1, Mode::zone);
        local.render({1, &zones, full.get(), false, 64, left.data(), right.data()});
        local.onMappingCommitted(2, 1, Transition::resume, Reason::none);
        Preview::Block const block{2, &zones, second.get(), false, 64, left.data(), right.data()};
        local.render(block); // the new voice starts; the old one releases
        ASSERT_EQ(local.player().voices().size(), 2U);
        std::vector<Registration const*> asked;
        // Room is reserved up front because the callback appends while the allocation guard is
        // active.
        asked.reserve(4);
        std::vector<Registration const*> held;
        if (heldByTheProcessor)
            held.push_back(full.get());
        Morvel::Testing::NoAllocationGuard guard;
        local.renderBlock(block, held, [&](Preview::AssignedVoice&, Registration* registration) noexcept {
            asked.push_back(registration);
            return true;
        });
        EXPECT_EQ(guard.allocations(), 0U);
        ASSERT_EQ(asked.size(), 2U);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), second.get()), 1);
        // The callback receives null for the old voice when its registration is not held. The new
        // voice gets `second` in both cases, although `second` is never listed, because the block
        // itself carries it.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), heldByTheProcessor ? full.get() : nullptr), 1);
        // The missing registration shows in the status only after a further block.
        local.render(block);
        EXPECT_EQ(local.status().state, heldByTheProcessor ? State::playing : State::ended);
        if (!heldByTheProcessor) {
            EXPECT_EQ(local.status().endReason, Reason::sampleError);
            EXPECT_TRUE(local.player().voices().empty());
        }
    }
}

TEST_F(ZonePreviewTest, ANewVoiceTakesTheSlotOfTheOldestVoice)
{
    // Four blocks of 16 frames are 64 in total, less than a 192-frame release, so no voice ends by
    // itself and the fourth start finds the three voice slots taken.
    Preview local{ProcessingSettings{48000.0F, 16}};
    std::vector<float> left(16), right(16);
    std::vector<std::shared_ptr<Registration>> registrations{full};
    local.start(1, 1, Mode::zone);
    local.render({1, &zones, full.get(), false, 16, left.data(), right.data()});
    for (std::uint16_t generation = 2; generation <= 4; ++generation) {
        // Each generation has its own registration, which makes the slots identifiable. The vector
        // keeps them alive, since the preview is handed bare pointers.
        registrations.push_back(registrationOf(samples, {{0, sampleFrames}}));
        local.onMappingCommitted(generation, 1, Transition::restart, Reason::none);
        local.render({generation, &zones, registrations.back().get(), false, 16, left.data(), right.data()});
    }
    // Three voices sound (two releasing); the first, the oldest, was stolen.
    EXPECT_EQ(local.player().voices().size(), 3U);
    auto const inUse = local.registrationsInUse();
    // Generations 1 to 3 filled slots 0 to 2. Generation 4, at index 3 of the vector, took slot 0
    // from the oldest voice, and slot 3 is empty because no resume is pending.
    EXPECT_EQ(inUse[0], registrations[3].get());
    EXPECT_EQ(inUse[1], registrations[1].get());
    EXPECT_EQ(inUse[2], registrations[2].get());
    EXPECT_EQ(inUse[3], nullptr);
}

TEST_F(ZonePreviewTest, GainsJumpAtAStartAndRampOverTenMillisecondsOnACommit)
{
    preview.start(1, 3, Mode::zone);
    render(1, full.get(), 64);
    EXPECT_EQ(preview.currentGains(), (std::array<float, 2>{1.4142135F * 0.5F, 0.0F}));

    preview.start(1, 1, Mode::zone);
    render(1, full.get(), 64);
    EXPECT_NEAR(preview.currentGains()[0], 1.0F, 1e-7F);
    EXPECT_NEAR(preview.currentGains()[1], 1.0F, 1e-7F);
    auto changed = zones;
    changed[1].gain = 0.5F;
    changed[1].pitchCents = 1200.0F;
    preview.onMappingCommitted(2, 1, Transition::keep, Reason::none);
    // Ten milliseconds are 480 frames, so 240 are half the ramp: from 1.0 towards 0.5 the gain has
    // reached 0.75.
    render(2, full.get(), 240, false, &changed);
    EXPECT_NEAR(preview.currentGains()[0], 0.75F, 1e-5F); // half way
    auto* voice = preview.player().voices()[0];
    // An octave up, gliding; the semitone ratio 1.0594631433486938 is a
    // little above 2^(1/12), so twelve of them give 2.0000012.
    EXPECT_NEAR(voice->voice->resampler().targetSpeed(), 2.0F, 2e-6F);
    EXPECT_EQ(voice->voice->resampler().glideFramesLeft(), 240U);
    render(2, full.get(), 240, false, &changed);
    auto const target = panGains(0.0F, 0.5F);
    // Compared exactly: the ramp has to finish on the target itself, not on a sum of steps that is
    // off by rounding.
    EXPECT_EQ(preview.currentGains(), target);
    EXPECT_EQ(voice->voice->resampler().speed(), voice->voice->resampler().targetSpeed());
}

TEST_F(ZonePreviewTest, DeliveriesJoinTheNamedVoiceWhileItsCellHoldsItsId)
{
    auto partial = registrationOf(samples, {{0, 1000}});
    preview.start(1, 1, Mode::zone);
    render(1, partial.get(), 64);
    auto* voice = preview.player().voices()[0];
    auto const id = voice->ids.voiceId;
    // A delivery names its voice by id and by the cell that holds the voice's current id. It is
    // accepted only while the two match, so late data cannot reach a voice that has since taken
    // over the slot.
    Preview::StreamMessage message{id, voice->idCell, &*voice->reader, &preview, 1000,
                                   fragmentOf(samples, 2, 1000, 3000)};
    auto stale = message;
    stale.expectedGeneration = id + 1;
    stale.offset = 4000;
    Morvel::Testing::NoAllocationGuard guard;
    preview.deliver(stale);
    EXPECT_EQ(voice->reader->framesAt(4000).frames, 0U);
    preview.deliver(message);
    EXPECT_EQ(guard.allocations(), 0U);
    EXPECT_EQ(voice->reader->framesAt(1000).frames, 3000U);
    // The voice's reader has its own copy of the cache. Delivered frames join that copy only, and
    // the registration still ends at frame 1000.
    EXPECT_EQ(partial->sampleMap.samples[0].fragmentCache->framesAt(1000).frames, 0U); // the record's cache stays
}

TEST(ZonePreviewBindingTest, ReleasesTheKeptRegistrationsLastToFirstThenThePreview)
{
    std::vector<int> released;
    auto const tracked = [&](int id) {
        // The deleter notes the id when the last owner lets go, so the vector shows the order of
        // destruction; 0 stands for the preview.
        return std::shared_ptr<Registration>(new Registration, [&released, id](Registration* r) {
            released.push_back(id);
            delete r;
        });
    };
    {
        ZonePreviewBinding<CacheReader> binding(
            std::shared_ptr<Preview>(new Preview(ProcessingSettings{}), [&released](Preview* p) {
                released.push_back(0);
                delete p;
            }),
            3, {tracked(1), tracked(2), tracked(3)});
        // The temporaries passed to the constructor are gone by now, so an empty list shows that
        // the binding itself shares ownership.
        EXPECT_TRUE(released.empty());
    }
    EXPECT_EQ(released, (std::vector<int>{3, 2, 1, 0}));
}

// A 500-frame block is cut into eight pieces at a settings block of 64 and into 72 at 7. The
// outputs are compared exactly, so where the cuts fall must leave no trace in the samples.
TEST_F(ZonePreviewTest, ABlockLongerThanTheSettingsBlockRendersAsShorterOnes)
{
    auto const* const blockZones = &zones;
    auto const play = [&](std::size_t settingsBlock) {
        Preview local{ProcessingSettings{48000.0F, settingsBlock}};
        local.start(1, 1, Mode::zone);
        std::vector<float> left(2000), right(2000);
        for (std::size_t at = 0; at < 2000; at += 500)
            local.render({1, blockZones, full.get(), false, 500, left.data() + at, right.data() + at});
        return std::make_pair(left, right);
    };
    auto const whole = play(512);
    EXPECT_EQ(play(64), whole);
    EXPECT_EQ(play(7), whole);
}

/// A reader whose copy of the per-sample cache finds the real-time allocator
/// exhausted while `refuse` is set.
struct StarvedReader : CacheReader {
    // The copy is made while the base class argument is evaluated, so the exception leaves the
    // constructor before any reader exists.
    explicit StarvedReader(SampleFragmentCache const& source) : CacheReader(copied(source)) {}
    static SampleFragmentCache const& copied(SampleFragmentCache const& source)
    {
        if (refuse)
            throw std::bad_alloc();
        return source;
    }
    // Static because the preview constructs its readers itself and a test has no instance to set
    // it on. It has to be cleared again, or later readers of this type would fail too.
    static inline bool refuse = false;
};

TEST_F(ZonePreviewTest, AVoiceWithoutMemoryForItsCacheDoesNotStartAndEndsTheAuditionWithASampleError)
{
    ZonePreview<StarvedReader> starved{ProcessingSettings{48000.0F, 512}};
    // The fixture's render() is tied to its own preview type, so this one needs a helper that
    // fills the buffers in the same way.
    auto renderStarved = [&] {
        out.left.assign(512, 9.0F);
        out.right.assign(512, 9.0F);
        ZonePreview<StarvedReader>::Block const block{1, &zones, full.get(), false, 512, out.left.data(),
                                                      out.right.data()};
        starved.render(block);
        return starved.status();
    };
    StarvedReader::refuse = true;
    auto const sequence = starved.start(1, 0, Mode::zone);
    auto status = renderStarved();
    StarvedReader::refuse = false;
    EXPECT_EQ(status.sequence, sequence);
    EXPECT_EQ(status.state, State::ended);
    EXPECT_EQ(status.endReason, Reason::sampleError);
    EXPECT_TRUE(out.silent());
    // The failed start must not leave its registration in the slot, or the registration would seem
    // to be in use with no voice reading it.
    EXPECT_EQ(starved.registrationsInUse()[0], nullptr);

    // With memory again the next start plays.
    starved.start(1, 0, Mode::zone);
    status = renderStarved();
    EXPECT_EQ(status.state, State::playing);
    EXPECT_FALSE(out.silent());
}

} // namespace
