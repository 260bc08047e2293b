// How a running audition follows a committed mapping, and which replaced
// registrations the preview's voices may still read.

#include "Engine/Modules/Sampler/ZonePreviewRequests.h"
#include "SampleManagement/SampleDataRegistryInterface.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine::scriptableSampler {
namespace {

using T = ZonePreviewTransition;
using Registration = SampleManagement::SampleMapRegistration;

// Baseline that the rows alter. Several rows move one value by a single frame, such as loop start
// 1000 to 999 or play end 9000 to 8999, so the smallest difference has to count.
SingleVoiceMapping zone(std::string id)
{
    SingleVoiceMapping z;
    z.id = std::move(id);
    z.sample = "a.wav";
    z.playStart = 10;
    z.playEnd = 9000;
    z.loop = {DSP::LoopMode::loop, 1000, 8000, 100, 1.0F};
    return z;
}

// Puts another zone in front, so "z" moves from index 0 in `previous` to index 1. Code that kept
// the old index instead of looking up the id would fail the rows that expect 1.
template <class Change>
std::vector<SingleVoiceMapping> changed(Change&& change)
{
    std::vector<SingleVoiceMapping> zones{zone("other"), zone("z")};
    change(zones[1]);
    return zones;
}

TEST(ZonePreviewRequests, ACommitTakesTheFirstRowThatMatches)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<SingleVoiceMapping> const previous{zone("z")};
    ActivePreview const zoneMode{"z", ZonePreviewMode::zone};
    ActivePreview const loopMode{"z", ZonePreviewMode::loop};
    auto const same = [](SingleVoiceMapping&) {};
    // Index 1 is where changed() leaves "z". Even `stop` carries it: the zone is still found
    // there, and the transition, the reason and the cleared keepsActive say that the audition is
    // over.
    PreviewCommit const keep{1};
    PreviewCommit const restart{1, T::restart};
    PreviewCommit const resume{1, T::resume};
    PreviewCommit const stop{1, T::stop, ZonePreviewEndReason::zoneInvalid, false};
    struct Row {
        char const* what;
        std::optional<ActivePreview> active;
        std::vector<SingleVoiceMapping> before;
        std::vector<SingleVoiceMapping> now;
        PreviewCommit expected;
    };
    // A removed zone yields no index but the transition keep; the stop comes later, when
    // ZonePreviewExchange::onMappingCommitted turns an empty index into a stop with zoneInvalid.
    // Where the id occurs twice, the lower index wins, hence {0}.
    std::vector<Row> const rows{
        {"no audition", std::nullopt, previous, changed(same), PreviewCommit{}},
        {"zone removed", zoneMode, previous, {zone("other")}, {std::nullopt, T::keep, {}, false}},
        {"zone new", zoneMode, {zone("other")}, changed(same), keep},
        {"new zone found by its first id", zoneMode, previous, {zone("z"), zone("z")}, {0}},
        // loop auditions
        {"loop: no longer looping", loopMode, previous, changed([](auto& z) { z.loop.mode = DSP::LoopMode::noLoop; }),
         stop},
        {"loop: not looping wins over a new sample", loopMode, previous, changed([](auto& z) {
             // The value 7 has to count as not looping, just as noLoop does. The new sample alone
             // would give a restart, so expecting a stop fixes the order: the loop mode is judged
             // before the sample.
             z.loop.mode = DSP::LoopMode{7};
             z.sample = "b.wav";
         }),
         stop},
        {"loop: new sample", loopMode, previous, changed([](auto& z) { z.sample = "b.wav"; }), restart},
        {"loop: did not loop before", loopMode,
         {[] {
             // Here only the old mapping lacks the loop. Sample and loop bounds are equal on both
             // sides, so the restart can come only from the loop being switched on.
             auto z = zone("z");
             z.loop.mode = DSP::LoopMode::noLoop;
             return z;
         }()},
         changed(same), restart},
        {"loop: loop start", loopMode, previous, changed([](auto& z) { z.loop.start = 999; }), restart},
        {"loop: loop end", loopMode, previous, changed([](auto& z) { z.loop.end = 8001; }), restart},
        {"loop: window size", loopMode, previous, changed([](auto& z) { z.loop.windowSize = 0; }), restart},
        {"loop: curve factor", loopMode, previous, changed([](auto& z) { z.loop.windowCurveFactor = 0.5F; }), restart},
        {"loop: a NaN curve factor", loopMode, previous, changed([&](auto& z) { z.loop.windowCurveFactor = nan; }),
         restart},
        {"loop: play range, gain, pan, pitch", loopMode, previous, changed([](auto& z) {
             // A loop audition ignores the play range, so even a changed play start keeps it
             // running, while the same change restarts a zone audition.
             z.playStart = 0;
             z.playEnd = 8500;
             z.gain = 0.5F;
             z.pan = -1.0F;
             z.pitchCents = 30.0F;
         }),
         keep},
        // zone auditions
        {"zone: play start wins over play end", zoneMode, previous, changed([](auto& z) {
             // The play end alone would give a resume. Because the play start also moves, from 10
             // to 0, the stronger restart must win.
             z.playStart = 0;
             z.playEnd = 10;
         }),
         restart},
        {"zone: new sample", zoneMode, previous, changed([](auto& z) { z.sample = "b.wav"; }), resume},
        {"zone: play end", zoneMode, previous, changed([](auto& z) { z.playEnd = 8999; }), resume},
        {"zone: loop mode", zoneMode, previous, changed([](auto& z) { z.loop.mode = DSP::LoopMode::noLoop; }), resume},
        {"zone: loop start", zoneMode, previous, changed([](auto& z) { z.loop.start = 0; }), resume},
        {"zone: loop end", zoneMode, previous, changed([](auto& z) { z.loop.end = 0; }), resume},
        {"zone: window size", zoneMode, previous, changed([](auto& z) { z.loop.windowSize = 5; }), resume},
        {"zone: curve factor", zoneMode, previous, changed([](auto& z) { z.loop.windowCurveFactor = 0.0F; }), resume},
        {"zone: NaN on both sides", zoneMode,
         {[&] {
             // NaN compares unequal to itself, so an unchanged NaN factor still counts as a change
             // and gives a resume on every such commit.
             auto z = zone("z");
             z.loop.windowCurveFactor = nan;
             return z;
         }()},
         changed([&](auto& z) { z.loop.windowCurveFactor = nan; }), resume},
        {"zone: gain, pan, pitch and key range", zoneMode, previous, changed([](auto& z) {
             z.gain = 2.0F;
             z.pan = 1.0F;
             z.pitchCents = -50.0F;
             z.noteRange = NoteRange(3, 4, 3);
         }),
         keep},
    };
    // The four fields are compared one by one, so a failure names the field as well as the row.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const commit = previewCommitFor(row.active, row.before, row.now);
        EXPECT_EQ(commit.zoneIndex, row.expected.zoneIndex);
        EXPECT_EQ(commit.transition, row.expected.transition);
        EXPECT_EQ(commit.reason, row.expected.reason);
        EXPECT_EQ(commit.keepsActive, row.expected.keepsActive);
    }
}

/// Preview words a test sets as the audio side would publish them.
struct Words final : ZonePreviewExchange {
    // Publishes a status that acknowledges the request as it stands at the time of the call. A
    // request written afterwards has a newer sequence and therefore counts as not yet applied.
    void report(std::uint16_t renderedGeneration, ZonePreviewExchange::Registrations inUse, bool published = true)
    {
        auto const r = request();
        publish(inUse, 0,
                {r.sequence, r.generation, renderedGeneration, static_cast<std::uint8_t>(published ? 1 : 0),
                 ZonePreviewState::idle, ZonePreviewEndReason::none});
    }
};

TEST(ZonePreviewRequests, KeptRegistrationsAreDroppedOnlyWhenNoAuditionCanReadThem)
{
    auto const previous = std::make_shared<Registration>();
    auto const b = std::make_shared<Registration>();
    auto const c = std::make_shared<Registration>();
    auto const current = std::make_shared<Registration>();
    // Holds a null, a duplicate, the current registration and `previous` itself. A full result is
    // still {previous, b, c}: `previous` comes first, then the kept ones in their order, each
    // once, without null or `current`.
    RegistrationList const kept{b, nullptr, c, current, b, previous};
    using Used = ZonePreviewExchange::Registrations;
    // Reports with generation 7 come from the replaced mapping. The value 3 in the rows stands for
    // a report made before that.
    constexpr std::uint16_t previousGeneration = 7;

    struct Row {
        char const* what;
        bool playing;           // a start is the last request, else a stop
        bool applied;           // the audio side has applied it
        std::uint16_t rendered; // generation of the last report
        Used inUse;
        RegistrationList expected;
    };
    // After an applied stop with nothing in use, the list may be emptied whatever generation was
    // rendered. While playing, the in-use list is believed only if the report is from generation
    // 7; with generation 3 it names c alone, yet all three stay. Slot 3 counts like the voices'
    // slots, since a pending resume will still read its registration.
    std::vector<Row> const rows{
        {"stop applied, nothing read", false, true, previousGeneration, Used{}, {}},
        {"stop applied, nothing read, older report", false, true, 3, Used{}, {}},
        {"stop not applied yet", false, false, 3, Used{}, {previous, b, c}},
        {"stop applied, a voice still fading", false, true, 3, Used{nullptr, c.get()}, {previous, b, c}},
        {"playing, report from the replaced generation: only those in use", true, true, previousGeneration,
         Used{nullptr, c.get(), nullptr, previous.get()}, {previous, c}},
        {"playing, the pending resume's registration", true, true, previousGeneration,
         Used{nullptr, nullptr, nullptr, b.get()}, {previous, b}},
        {"playing, report from an older generation: all", true, true, 3, Used{c.get()}, {previous, b, c}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        Words words;
        if (row.playing)
            words.start(previousGeneration, 0, ZonePreviewMode::zone);
        else
            words.stop(ZonePreviewEndReason::requested);
        words.report(row.rendered, row.inUse);
        // The first stop was sequence 1 and the report names 1. This one makes the request 2, so
        // the two differ and nothing may be dropped.
        if (!row.applied) // the report names the sequence before this request
            words.stop(ZonePreviewEndReason::requested);
        EXPECT_EQ(previewKeepAlive(words, previous, previousGeneration, current.get(), kept), row.expected);
    }

    Words unpublished; // nothing rendered yet: the word is 0 and names sequence 0
    unpublished.start(previousGeneration, 0, ZonePreviewMode::zone);
    EXPECT_EQ(previewKeepAlive(unpublished, previous, previousGeneration, current.get(), kept),
              (RegistrationList{previous, b, c}));
    // Here `current` is also passed as the replaced registration, so it must be filtered out of
    // that argument as well as out of the kept list.
    EXPECT_EQ(previewKeepAlive(unpublished, current, previousGeneration, current.get(), {}), RegistrationList{})
        << "the current registration is never kept";
}

} // namespace
} // namespace Vesk::Engine::scriptableSampler
