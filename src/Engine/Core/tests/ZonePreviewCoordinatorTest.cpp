/*
 * Drives ZonePreviewCoordinator without any audio: a start reaches a FakeSampler through the
 * lookup callback and gets a sequence number back, and the test then plays the audio side by
 * writing words into a FakePreview. Each onTimer call lets the coordinator read those words, and
 * the resulting status and position records land in a RecordingChanges. Fixture joins these pieces
 * around one shared log, so the order of requests to two samplers can be checked. Its calls() and
 * records() consume what they return, so an expectation covers only what happened since the
 * previous read. The last test reads from a ZonePreviewExchange instead of the fake.
 */
#include "Engine/Testing/CoreFakes.h"

#include "Engine/Processors/Sampler/ZonePreviewExchange.h"
#include "Engine/ZonePreviewCoordinator.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace Vesk::Engine {
namespace {

TEST(ZonePreviewCoordinator, WithoutZonesEveryStartEndsAtOnce)
{
    auto changes = std::make_shared<Testing::RecordingChanges>();
    bool ready = true;
    std::vector<std::string> lookedUp;
    ZonePreviewCoordinator coordinator(
        [&](std::string const& id) -> ZonePreviewSampler* {
            lookedUp.push_back(id);
            return nullptr;
        },
        [&] { return ready; }, changes);

    coordinator.start("sampler", "zone-1", "s1", ZonePreviewMode::loop);
    // From here both things are missing, the sampler and the preview bus. The second record says
    // engineReset, not zoneInvalid, so readiness outranks a failed lookup.
    ready = false;
    coordinator.start("sampler", "zone-1", "s2", ZonePreviewMode::zone);
    EXPECT_FALSE(coordinator.isActive());
    coordinator.stop("sampler", "s2");
    coordinator.stopFromHost();
    coordinator.onTimer();

    auto const records = changes->all<ZonePreviewStatusChanged>();
    ASSERT_EQ(records.size(), 2u) << "stop, stopFromHost and the timer push nothing without a session";
    EXPECT_EQ(records[0].sessionId, "s1");
    EXPECT_EQ(records[0].state, "stopped");
    EXPECT_EQ(records[0].mode, "loop");
    EXPECT_EQ(records[0].reason, "zoneInvalid");
    EXPECT_EQ(records[1].mode, "zone");
    EXPECT_EQ(records[1].reason, "engineReset") << "an engine without a preview bus";
    // One lookup per start, even for the one made while not ready; stop, stopFromHost and onTimer
    // add none when no session exists.
    EXPECT_EQ(lookedUp, (std::vector<std::string>{"sampler", "sampler"}));
}

/// The words an audio side would publish.
struct FakePreview final : ZonePreviewReadout {
    // Sequence 0 never matches a started session here, because FakeSampler counts from 7; an
    // untouched preview therefore reads as "not acknowledged yet".
    Progress current{0, ZonePreviewState::idle, ZonePreviewEndReason::none};
    std::uint64_t playhead = 0;

    Progress readProgress() const noexcept override { return current; }
    std::uint64_t readPlayhead() const noexcept override { return playhead; }

    void show(std::uint16_t sequence, ZonePreviewState state, std::uint64_t position = 0,
              ZonePreviewEndReason reason = ZonePreviewEndReason::none)
    {
        current = {sequence, state, reason};
        playhead = position;
    }
};

/// A sampler with zones "a" (looping) and "b"; it logs every request.
struct FakeSampler final : ZonePreviewSampler {
    std::shared_ptr<FakePreview> preview = std::make_shared<FakePreview>();
    // The first accepted start returns 7, so tests show 7 to acknowledge it and 6 to pose as an
    // earlier request. A refused start uses up no number.
    std::uint16_t nextSequence = 7;
    // Not owned, and dereferenced unchecked by both request methods, so it must be set before the
    // first request; Fixture's constructor does that.
    std::vector<std::string>* log = nullptr;

    std::optional<std::uint16_t> startZonePreview(std::string const& zoneId, ZonePreviewMode mode) override
    {
        // Logged before the checks, so a refused start still shows up in the expected calls.
        log->push_back("start " + zoneId + " " + std::string(zonePreviewModeText(mode)));
        bool const known = zoneId == "a" || zoneId == "b";
        if (!preview || !known || (mode == ZonePreviewMode::loop && zoneId != "a")) {
            return std::nullopt;
        }
        return nextSequence++;
    }
    void stopZonePreview(ZonePreviewEndReason reason) override
    {
        // The reason is logged as its number: "stop 1" carries the value that
        // EndReasonsGiveTheirTexts maps to "requested".
        log->push_back("stop " + std::to_string(static_cast<int>(reason)));
    }
    std::shared_ptr<ZonePreviewReadout const> zonePreview() const override { return preview; }
};

struct Fixture {
    Fixture()
    {
        sampler.log = &log;
        other.log = &log;
    }

    /// The records pushed since the last call, one text each.
    std::vector<std::string> records()
    {
        std::vector<std::string> texts;
        // The index moves past records of other kinds too; they are skipped for good and leave no
        // text.
        for (; seen < changes->records.size(); ++seen) {
            auto const& record = changes->records[seen];
            if (auto const* s = record.getIf<ZonePreviewStatusChanged>()) {
                texts.push_back(s->instanceId + " " + s->sessionId + " " + s->state + " " + s->mode + " " + s->reason);
            } else if (auto const* p = record.getIf<ZonePreviewPositionChanged>()) {
                // The position is a floating-point value, which std::to_string prints with six
                // decimals, hence "@480.000000" in the expectations.
                texts.push_back(p->instanceId + " " + p->sessionId + " @" + std::to_string(p->position));
            }
        }
        return texts;
    }
    // Empties the log in place, so the pointers both samplers hold to it stay valid.
    std::vector<std::string> calls() { return std::exchange(log, {}); }

    std::vector<std::string> log;
    FakeSampler sampler;
    FakeSampler other;
    // Holds a replaced preview alive, so that a test can tell "another preview now" from "preview
    // destroyed".
    std::shared_ptr<FakePreview> kept;
    // Points at the members above, so erasing an entry makes the lookup fail without destroying
    // the sampler.
    std::map<std::string, ZonePreviewSampler*> modules{{"i1", &sampler}, {"i2", &other}};
    bool ready = true;
    std::shared_ptr<Testing::RecordingChanges> changes = std::make_shared<Testing::RecordingChanges>();
    std::size_t seen = 0;
    // Must stay below changes: members are initialised in declaration order, and the coordinator
    // is handed that pointer when it is built.
    ZonePreviewCoordinator coordinator{
        [this](std::string const& id) -> ZonePreviewSampler* {
            auto const it = modules.find(id);
            return it == modules.end() ? nullptr : it->second;
        },
        [this] { return ready; }, changes};
};

using Strings = std::vector<std::string>;

TEST(ZonePreviewCoordinator, StartsThatCannotBeginLeaveNoSession)
{
    struct Case {
        char const* instance;
        char const* zone;
        ZonePreviewMode mode;
        bool withPreview;
        bool ready;
        Strings calls;
        char const* record;
    };
    // When not ready, the start is not passed on, yet a sampler that exists still gets "stop 1";
    // for "nobody" there is none to tell, so its calls are empty.
    Case const cases[] = {
        {"nobody", "a", ZonePreviewMode::zone, true, true, {}, "nobody s stopped zone zoneInvalid"},
        {"i1", "missing", ZonePreviewMode::zone, true, true, {"start missing zone"}, "i1 s stopped zone zoneInvalid"},
        {"i1", "b", ZonePreviewMode::loop, true, true, {"start b loop"}, "i1 s stopped loop zoneInvalid"},
        {"i1", "a", ZonePreviewMode::loop, false, true, {"start a loop"}, "i1 s stopped loop zoneInvalid"},
        {"i1", "a", ZonePreviewMode::zone, true, false, {"stop 1"}, "i1 s stopped zone engineReset"},
        {"nobody", "a", ZonePreviewMode::zone, true, false, {}, "nobody s stopped zone engineReset"},
    };
    for (auto const& c : cases) {
        Fixture f;
        if (!c.withPreview) {
            f.sampler.preview.reset();
        }
        f.ready = c.ready;
        f.coordinator.start(c.instance, c.zone, "s", c.mode);
        EXPECT_FALSE(f.coordinator.isActive()) << c.record;
        EXPECT_EQ(f.calls(), c.calls) << c.record;
        EXPECT_EQ(f.records(), Strings{c.record});
        // A failed start has already pushed its one stopped record; a later tick must not report
        // it again.
        f.coordinator.onTimer();
        EXPECT_TRUE(f.records().empty()) << c.record;
    }
}

TEST(ZonePreviewCoordinator, ASessionReportsPlayingOnceThenPositionsWhenTheyMove)
{
    Fixture f;
    f.coordinator.start("i1", "a", "s1", ZonePreviewMode::loop);
    EXPECT_TRUE(f.coordinator.isActive());
    EXPECT_EQ(f.calls(), Strings{"start a loop"});
    EXPECT_TRUE(f.records().empty()) << "nothing before the audio side answers";

    f.sampler.preview->show(6, ZonePreviewState::playing, 100); // an older request
    f.coordinator.onTimer();
    EXPECT_TRUE(f.records().empty());

    f.sampler.preview->show(7, ZonePreviewState::idle);
    f.coordinator.onTimer();
    EXPECT_TRUE(f.records().empty()) << "acknowledged but idle";

    // The first playing tick pushes the status before the position, and the position is pushed
    // even though it is 0.
    f.sampler.preview->show(7, ZonePreviewState::playing, 0);
    f.coordinator.onTimer();
    EXPECT_EQ(f.records(), (Strings{"i1 s1 playing loop requested", "i1 s1 @0.000000"}));
    f.coordinator.onTimer();
    EXPECT_TRUE(f.records().empty()) << "the playhead did not move";
    f.sampler.preview->playhead = 480;
    f.coordinator.onTimer();
    // The second tick sees 480 again, so the two ticks together give a single position record.
    f.coordinator.onTimer();
    EXPECT_EQ(f.records(), Strings{"i1 s1 @480.000000"});

    f.sampler.preview->show(7, ZonePreviewState::ended, 480, ZonePreviewEndReason::naturalEnd);
    f.coordinator.onTimer();
    EXPECT_EQ(f.records(), Strings{"i1 s1 stopped loop naturalEnd"});
    EXPECT_FALSE(f.coordinator.isActive());
    EXPECT_TRUE(f.calls().empty()) << "the audio side has stopped already";
}

TEST(ZonePreviewCoordinator, EndReasonsGiveTheirTexts)
{
    // Raw numbers are cast to the enum to cover values outside 2 to 5 as well; those tried here,
    // 0, 1, 6 and 7, all read "requested".
    std::pair<std::uint32_t, char const*> const cases[] = {
        {0, "requested"},   {1, "requested"},   {2, "naturalEnd"}, {3, "zoneInvalid"},
        {4, "sampleError"}, {5, "engineReset"}, {6, "requested"},  {7, "requested"},
    };
    for (auto const& [reason, text] : cases) {
        Fixture f;
        f.coordinator.start("i1", "b", "s", ZonePreviewMode::zone);
        // Goes straight to ended without ever showing playing, so the stopped record comes alone,
        // with no playing record before it.
        f.sampler.preview->show(7, ZonePreviewState::ended, 0, static_cast<ZonePreviewEndReason>(reason));
        f.coordinator.onTimer();
        EXPECT_EQ(f.records(), Strings{std::string("i1 s stopped zone ") + text}) << reason;
        EXPECT_FALSE(f.coordinator.isActive());
    }
}

TEST(ZonePreviewCoordinator, ASecondStartReplacesTheFirstBeforeAnythingElse)
{
    Fixture f;
    f.coordinator.start("i1", "a", "s1", ZonePreviewMode::loop);
    f.calls();
    f.coordinator.start("i2", "b", "s2", ZonePreviewMode::zone);
    // Both samplers write to the same log, which proves that the old session is stopped before the
    // new one is requested.
    EXPECT_EQ(f.calls(), (Strings{"stop 1", "start b zone"}));
    // Only the replaced session is reported; s2 stays silent until its own preview acknowledges
    // it.
    EXPECT_EQ(f.records(), Strings{"i1 s1 stopped loop replaced"});
    EXPECT_TRUE(f.coordinator.isActive());

    // A stop naming another session, or another instance, does nothing.
    f.coordinator.stop("i2", "s1");
    f.coordinator.stop("i1", "s2");
    EXPECT_TRUE(f.coordinator.isActive());
    EXPECT_TRUE(f.calls().empty());
    EXPECT_TRUE(f.records().empty());
    f.coordinator.stop("i2", "s2");
    EXPECT_EQ(f.calls(), Strings{"stop 1"});
    EXPECT_EQ(f.records(), Strings{"i2 s2 stopped zone requested"});

    f.coordinator.start("i1", "a", "s3", ZonePreviewMode::zone);
    // Ends the session whatever its id, and with engineReset, where the matching stop above gave
    // "requested".
    f.coordinator.stopFromHost();
    EXPECT_EQ(f.records(), Strings{"i1 s3 stopped zone engineReset"});
    EXPECT_FALSE(f.coordinator.isActive());
}

TEST(ZonePreviewCoordinator, AnUnacknowledgedStartEndsOnThe81stTick)
{
    Fixture f;
    f.coordinator.start("i1", "a", "s", ZonePreviewMode::zone);
    f.calls();
    // The preview still shows sequence 0 while the session waits for 7, so none of these 80 ticks
    // acknowledges the start.
    for (int tick = 1; tick <= 80; ++tick) {
        f.coordinator.onTimer();
    }
    EXPECT_TRUE(f.coordinator.isActive());
    EXPECT_TRUE(f.records().empty());
    f.coordinator.onTimer();
    EXPECT_FALSE(f.coordinator.isActive());
    // Giving up also sends the sampler a stop, unlike an end that the audio side reported itself.
    EXPECT_EQ(f.calls(), Strings{"stop 1"});
    EXPECT_EQ(f.records(), Strings{"i1 s stopped zone engineReset"});
}

TEST(ZonePreviewCoordinator, TicksEndASessionWhoseModuleEngineOrPreviewWentAway)
{
    struct Case {
        char const* what;
        std::function<void(Fixture&)> change;
        Strings calls;
        char const* record;
    };
    // Only the lost preview bus leads to a stop request. A replaced or expired preview ends the
    // session without one, although the lookup still finds the sampler.
    Case const cases[] = {
        {"module removed", [](Fixture& f) { f.modules.erase("i1"); }, {}, "i1 s stopped zone zoneInvalid"},
        {"no preview bus", [](Fixture& f) { f.ready = false; }, {"stop 1"}, "i1 s stopped zone engineReset"},
        {"preview replaced",
         [](Fixture& f) {
             f.kept = f.sampler.preview; // still alive, but no longer the module's
             f.sampler.preview = std::make_shared<FakePreview>();
         },
         {},
         "i1 s stopped zone engineReset"},
        {"preview expired", [](Fixture& f) { f.sampler.preview.reset(); }, {}, "i1 s stopped zone engineReset"},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.coordinator.start("i1", "a", "s", ZonePreviewMode::zone);
        // Acknowledges the session first, so the end seen after the change cannot come from the
        // 81-tick wait.
        f.sampler.preview->show(7, ZonePreviewState::playing, 10);
        f.coordinator.onTimer();
        f.records();
        f.calls();
        c.change(f);
        f.coordinator.onTimer();
        EXPECT_FALSE(f.coordinator.isActive()) << c.what;
        EXPECT_EQ(f.calls(), c.calls) << c.what;
        EXPECT_EQ(f.records(), Strings{c.record}) << c.what;
    }
}

TEST(ZonePreviewCoordinator, ReadsTheWordsTheSamplersAudioSidePublishes)
{
    // The using-declaration makes publish callable from the test, which stands in for the audio
    // thread.
    struct AudioSide final : ZonePreviewExchange {
        using ZonePreviewExchange::publish;
    } words;
    ZonePreviewReadout const& readout = words;
    EXPECT_EQ(readout.readProgress().state, ZonePreviewState::idle);
    EXPECT_EQ(readout.readPlayhead(), 0u);

    ZonePreviewExchange::Status status;
    // Sets the top bit of the 16-bit sequence, so a signed or narrower packing would show up as a
    // different number.
    status.sequence = 0xBEEF;
    status.generation = 3;
    status.state = ZonePreviewState::ended;
    status.endReason = ZonePreviewEndReason::sampleError;
    // The playhead is above 4294967295, the 32-bit maximum, so a cut to 32 bits would fail the
    // last check.
    words.publish({}, 123456789012ULL, status);
    auto const progress = readout.readProgress();
    EXPECT_EQ(progress.sequence, 0xBEEF);
    EXPECT_EQ(progress.state, ZonePreviewState::ended);
    EXPECT_EQ(progress.endReason, ZonePreviewEndReason::sampleError);
    EXPECT_EQ(readout.readPlayhead(), 123456789012ULL);
}

} // namespace
} // namespace Vesk::Engine
