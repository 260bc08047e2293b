/*
 * Tests how the text of a sample mapping becomes voice zones and registered samples, and how it is
 * written back. A mapping is parsed, its zones yield preloads, the registry scans the files, and
 * the scan completes ranges and loops in both the zones and the JSON; a loop found in a file can
 * lead to a second registration. ScriptedRegistry takes the registry's place and records its
 * calls, while Sinks collects the errors, changes and text that a commit gives out. Later tests
 * replace sample URIs in sampler descriptors, and the last one loads real files.
 */
#include "Engine/Modules/Sampler/SampleMappingLoading.h"

#include "Engine/ItemDescriptors.h"
#include "Engine/ModuleDescriptors.h"
#include "Engine/ModuleCreator.h"
#include "Json/Json.h"
#include "Logging/Logging.h"
#include "SampleManagement/SampleDataRegistry.h"

#include "SampleManagement/Testing/SampleFixtures.h"

#include "Morvel/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Vesk::Engine::SampleMapping {
namespace {

namespace json = boost::json;
using SampleManagement::PreloadFrameRange;
using SampleManagement::PreloadStartWithRate;
using SampleManagement::PreloadZone;
using SampleManagement::SampleMapRegistration;
using SampleManagement::ScanResult;
using Status = ResultStatus;

/// Answers every URI with a scripted scan (NotFound when none) and keeps
/// every request and registration it made.
class ScriptedRegistry final : public SampleManagement::SampleDataRegistryInterface {
public:
    // Gives back one sample slot per zone of the request. A slot is filled when the URI has a
    // scripted scan, and gets a fragment cache when that scan has metadata; the slots of unknown
    // URIs keep their default.
    std::shared_ptr<SampleMapRegistration> registerSamples(std::string_view owner,
                                                           SampleManagement::SampleRequest const& request) override
    {
        // Taken before the new registration is made: it tells whether the caller still holds the
        // previous one while asking again. The first call records false.
        earlierAliveAtCall.push_back(!made.empty() && !made.back().expired());
        owners.emplace_back(owner);
        requests.push_back(request);
        auto registration = std::make_shared<SampleMapRegistration>();
        registration->sampleMap.samples.resize(request.zoneCount);
        for (auto const& [location, zones] : request.locations) {
            auto const scan = scans.find(*location.uri());
            if (scan == scans.end())
                continue;
            for (auto const zone : zones.zones) {
                auto& sample = registration->sampleMap.samples[zone];
                sample.scan = scan->second;
                // The cache takes its channel and frame counts from the scan, so a failing() scan
                // leaves it empty.
                if (scan->second.metadata)
                    sample.fragmentCache.emplace(Audio::DynamicChannelsTag{scan->second.metadata->channels},
                                                 scan->second.metadata->frames);
            }
        }
        // Kept as a weak pointer, so the registry does not prolong a registration's life and a
        // test can see when it was released.
        made.push_back(registration);
        return registration;
    }

    // Scripts a successful scan of a mono 48 kHz file; a second call for the same URI replaces the
    // first.
    void file(std::string const& uri, std::uint64_t frames, std::vector<SampleManagement::ScannedAudioMetadata::Region> loops = {})
    {
        scans[uri] = ScanResult{Status::Ok, SampleManagement::ScannedAudioMetadata{frames, 1, 48000.0F, std::move(loops)}, 0};
    }
    // Carries no metadata, so a zone with this URI gets a status but no frame count.
    void failing(std::string const& uri, Status status) { scans[uri] = ScanResult{status, std::nullopt, std::nullopt}; }

    std::map<std::string, ScanResult> scans;
    // This list and the three after it grow by one per call to registerSamples(), so the same
    // index in them belongs to the same call.
    std::vector<std::string> owners;
    std::vector<SampleManagement::SampleRequest> requests;
    std::vector<std::weak_ptr<SampleMapRegistration>> made;
    std::vector<bool> earlierAliveAtCall;
};

// Wraps zone objects, already separated by commas, into a whole document; an empty string gives an
// empty zone list.
std::string mappingText(std::string const& zones)
{
    return R"({"version":1,"zones":[)" + zones + R"(],"velocitycrossfades":[]})";
}

// The reference points into `mapping`, which has to outlive it. An index past the end throws from
// at().
json::object const& zoneElement(json::value const& mapping, std::size_t i)
{
    return Json::asObject(Json::asArray(Json::at(Json::asObject(mapping), "zones")).at(i));
}

// The highest key equals the root key, 60, so the zone plays at speed 1. The loop ends at 9000,
// well before the play end.
SingleVoiceMapping loopingZone(std::uint64_t loopStart, std::uint64_t window)
{
    SingleVoiceMapping zone;
    zone.id = "z";
    zone.noteRange = NoteRange(0, 60, 60);
    zone.playEnd = 100000;
    zone.loop = {DSP::LoopMode::loop, loopStart, 9000, window, 1.0F};
    return zone;
}

// A zone asks for its start, for the window before its loop start and the loop start itself, and
// for a preview's frames when the preview names this zone.
TEST(SampleMappingLoading, PreloadsOfAZone)
{
    using P = std::vector<PreloadZone>;
    // Without a loop the one preload left is the start, so a preview's range stands out.
    auto const plain = [] {
        auto zone = loopingZone(0, 0);
        zone.loop.mode = DSP::LoopMode::noLoop;
        zone.playEnd = 1000;
        return zone;
    }();
    struct Row {
        char const* what;
        SingleVoiceMapping zone;
        std::optional<PreviewPreload> preview;
        P expected;
    };
    auto const downward = [&] {
        auto zone = plain;
        // -50 cents is a speed of about 0.97, yet the expected preload rate stays 1.
        zone.pitchCents = -50.0F;
        return zone;
    }();
    // Frame ranges include their last frame. The window of 480 before loop start 4800 gives 4320
    // to 4800; a preview of 50 frames from 900 ends at 949; one of 500 would end at 1399 and is
    // cut to the play end, 1000. A preview at 1001 starts too late and adds nothing.
    std::vector<Row> const rows{
        {"a loop with a window", loopingZone(4800, 480), std::nullopt,
         P{PreloadStartWithRate{0, 1.0F}, PreloadFrameRange{4320, 4800}, PreloadStartWithRate{4800, 1.0F}}},
        {"a loop without window", loopingZone(4800, 0), std::nullopt,
         P{PreloadStartWithRate{0, 1.0F}, PreloadStartWithRate{4800, 1.0F}}},
        {"downward tuning is not counted", downward, std::nullopt, P{PreloadStartWithRate{0, 1.0F}}},
        {"a preview of this zone", plain, PreviewPreload{"z", 900, 50},
         P{PreloadStartWithRate{0, 1.0F}, PreloadFrameRange{900, 949}}},
        {"a preview cut at the play end", plain, PreviewPreload{"z", 900, 500},
         P{PreloadStartWithRate{0, 1.0F}, PreloadFrameRange{900, 1000}}},
        {"a preview of the last frame", plain, PreviewPreload{"z", 1000, 1},
         P{PreloadStartWithRate{0, 1.0F}, PreloadFrameRange{1000, 1000}}},
        {"a preview of no frames", plain, PreviewPreload{"z", 900, 0}, P{PreloadStartWithRate{0, 1.0F}}},
        {"a preview of another zone", plain, PreviewPreload{"y", 900, 50}, P{PreloadStartWithRate{0, 1.0F}}},
        {"a preview after the play end", plain, PreviewPreload{"z", 1001, 50}, P{PreloadStartWithRate{0, 1.0F}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(detail::preloadsFor(row.zone, row.preview), row.expected);
    }
}

TEST(SampleMappingLoading, PreloadSpeedIsTheFastestSpeedHeldFinite)
{
    // Key 108 over root 60 is 48 keys, four octaves, and reaches 16 exactly; 127 keys up would be
    // about 1534 and is held at 16. An infinite tuning ends at the same limit, and a root far
    // above the key ends at the lower one.
    struct Row {
        std::uint32_t upper, root;
        float cents;
        float expected;
    };
    // The reference: 2^(keys / 12 + cents / 1200), held in [2^-24, 16], the
    // speeds a voice plays. The
    // semitone is 2^(1/12) rounded to single precision, 4.6e-8 too large: over
    // 127 keys that is 6e-6.
    std::vector<Row> const rows{
        {72, 60, 0.0F, 2.0F},
        {60, 60, 100.0F, static_cast<float>(std::exp2(1.0 / 12.0))},
        {61, 60, 50.0F, static_cast<float>(std::exp2(1.5 / 12.0))},
        {0, 127, 0.0F, static_cast<float>(std::exp2(-127.0 / 12.0))},
        {108, 60, 0.0F, 16.0F},
        {127, 0, 0.0F, 16.0F},
        {60, 60, 1e30F, 16.0F},
        {60, 60, std::numeric_limits<float>::infinity(), 16.0F},
        {0, 0x7fffffff, 0.0F, 0x1p-24F},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.upper);
        SingleVoiceMapping zone;
        zone.noteRange = NoteRange(0, row.upper, row.root);
        zone.pitchCents = row.cents;
        auto const preloads = detail::preloadsFor(zone, std::nullopt);
        ASSERT_EQ(preloads.size(), 1u);
        // Comparing the ratio with 1 makes the tolerance relative, so the row at 2^-24 is checked
        // as strictly as the one at 16.
        EXPECT_NEAR(std::get<PreloadStartWithRate>(preloads[0]).rate / row.expected, 1.0F, 1e-5F);
    }
}

// Zones 0 and 2 share a.wav and so share one entry, whose preloads are listed zone by zone.
TEST(SampleMappingLoading, OneRequestEntryPerLocationWithItsZonesAndPreloadsInZoneOrder)
{
    ScriptedRegistry registry;
    registry.file("a.wav", 100000);
    auto mapping = Json::parseDocument(mappingText(
        R"({"id":"0","sample":"a.wav","hikey":0},{"id":"1","sample":"b.wav","hikey":0},)"
        R"({"id":"2","sample":"a.wav","hikey":0,"offset":10,"end":20000,"loopmode":"active","loopstart":4800,"loopend":9000,"loopwindowsize":480})"));
    SampleResults results;
    auto const [registration, zones] = createVoiceAndSampleMap(mapping, results, registry, "engine", std::nullopt);
    ASSERT_GE(registry.requests.size(), 1u);
    auto const& request = registry.requests[0];
    EXPECT_EQ(registry.owners[0], "engine");
    EXPECT_EQ(request.zoneCount, 3u);
    ASSERT_EQ(request.locations.size(), 2u);
    auto const& a = request.locations.at(SampleManagement::SampleLocation::fromUri("a.wav"));
    EXPECT_EQ(a.zones, (std::set<std::uint64_t>{0, 2}));
    // Zone 0 gives the start at 0; zone 2 gives its start at 10, its window from 4800 - 480 =
    // 4320, and its loop start.
    EXPECT_EQ(a.preloads, (std::vector<PreloadZone>{PreloadStartWithRate{0, 1.0F}, PreloadStartWithRate{10, 1.0F},
                                                    PreloadFrameRange{4320, 4800}, PreloadStartWithRate{4800, 1.0F}}));
    EXPECT_EQ(request.locations.at(SampleManagement::SampleLocation::fromUri("b.wav")).zones,
              (std::set<std::uint64_t>{1}));
    EXPECT_EQ(results, (SampleResults{{"b.wav", Status::NotFound}}));
    EXPECT_EQ(registry.requests.size(), 1u) << "completing changed no preload";
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[1].sample, "b.wav");
}

// Frame positions are inclusive, so 1000 frames end at 999, and an empty file ends at 0 instead of
// wrapping below it. A loop from 700 to 4000 is cut to 999, which leaves its window 999 - 700 =
// 299 of the 600 asked for. A loop starting past the file is turned off with start and window at
// 0, while its curve factor of 0.5 is kept.
TEST(SampleMappingLoading, RangesCompletedFromAThousandFrameFile)
{
    struct Row {
        char const* what;
        std::string keys;
        std::uint64_t frames;
        std::uint64_t offset, end;
        DSP::LoopRange loop;
    };
    DSP::LoopRange const none{DSP::LoopMode::noLoop, 0, 0, 0, 1.0F};
    std::vector<Row> const rows{
        {"nothing given", "", 1000, 0, 999, none},
        {"an end past the file", R"("end":5000)", 1000, 0, 999, none},
        {"a range past the file", R"("offset":2000,"end":3000)", 1000, 0, 999, none},
        {"a one-frame range starts again at 0", R"("offset":10,"end":10)", 100000, 0, 10, none},
        {"an empty file", "", 0, 0, 0, none},
        {"a loop end past the file is cut, its window shrinks",
         R"("end":5000,"loopmode":"active","loopstart":700,"loopend":4000,"loopwindowsize":600)", 1000, 0, 999,
         {DSP::LoopMode::loop, 700, 999, 299, 1.0F}},
        {"a loop start past the file switches the loop off",
         R"("end":5000,"loopmode":"active","loopstart":1500,"loopend":4000,"loopwindowcurvefactor":0.5)", 1000, 0,
         999, {DSP::LoopMode::noLoop, 0, 999, 0, 0.5F}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedRegistry registry;
        registry.file("a.wav", row.frames);
        // The comma goes in only when there are further keys; otherwise the text would not be
        // valid JSON.
        auto mapping = Json::parseDocument(
            mappingText(R"({"id":"z","sample":"a.wav")" + (row.keys.empty() ? "" : "," + row.keys) + "}"));
        SampleResults results;
        auto const [registration, zones] = createVoiceAndSampleMap(mapping, results, registry, "engine", std::nullopt);
        EXPECT_TRUE(results.empty());
        ASSERT_EQ(zones.size(), 1u);
        EXPECT_EQ(zones[0].playStart, row.offset);
        EXPECT_EQ(zones[0].playEnd, row.end);
        EXPECT_EQ(zones[0].loop, row.loop);
        // The completed values go back into the document too, so zone and JSON have to agree field
        // by field.
        auto const& element = zoneElement(mapping, 0);
        EXPECT_EQ(Json::asUint64(Json::at(element, "frames")), row.frames);
        EXPECT_EQ(Json::asUint64(Json::at(element, "offset")), row.offset);
        EXPECT_EQ(Json::asUint64(Json::at(element, "end")), row.end);
        EXPECT_EQ(Json::asUint64(Json::at(element, "loopstart")), row.loop.start);
        EXPECT_EQ(Json::asUint64(Json::at(element, "loopend")), row.loop.end);
        EXPECT_EQ(Json::asUint64(Json::at(element, "loopwindowsize")), row.loop.windowSize);
        EXPECT_EQ(Json::at(element, "loopwindowcurvefactor"), json::value(static_cast<double>(row.loop.windowCurveFactor)));
        EXPECT_EQ(Json::toString(Json::at(element, "loopmode")),
                  row.loop.mode == DSP::LoopMode::loop ? "active" : "inactive");
    }
}

TEST(SampleMappingLoading, ACurveFactorBeyondTheFloatRangeIsWrittenBackAsJson)
{
    ScriptedRegistry registry;
    registry.file("a.wav", 1000);
    // -1e39 lies beyond the float limit of about 3.4e38, so it has no finite float value; the
    // lowest finite float takes its place.
    auto mapping = Json::parseDocument(mappingText(R"({"id":"z","sample":"a.wav","loopwindowcurvefactor":-1e39})"));
    SampleResults results;
    createVoiceAndSampleMap(mapping, results, registry, "engine", std::nullopt);
    EXPECT_EQ(Json::at(zoneElement(mapping, 0), "loopwindowcurvefactor"),
              json::value(-static_cast<double>(std::numeric_limits<float>::max())));
    EXPECT_NO_THROW(Json::parseDocument(json::serialize(mapping)));
}

TEST(SampleMappingLoading, ANumberBeyondTheDoubleRangeIsWrittenAsTheLargestDouble)
{
    // 4e900 reads as infinity, which boost.json would write as the bare token Infinity.
    auto const mapping = Json::parseDocument(mappingText(R"({"id":"z","sample":"a.wav","x":[4e900,-4e900,1.5]})"));
    // The replacement reaches numbers nested under a key like `x`, and leaves 1.5 alone.
    auto const text = mappingJsonText(mapping);
    auto const again = Json::parseDocument(text);
    EXPECT_EQ(Json::at(zoneElement(again, 0), "x"),
              (json::array{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 1.5}));
}

// The zone gives no loop keys, so the loop from 100 to 900 in the file takes effect. Its start is
// known after the scan, too late for the first request, hence the second registration with a
// preload at 100.
TEST(SampleMappingLoading, AFileLoopSwitchesTheLoopOnAndRegistersOnceMore)
{
    ScriptedRegistry registry;
    registry.file("loop.wav", 1000, {{100, 900}});
    auto mapping = Json::parseDocument(mappingText(R"({"id":"z","sample":"loop.wav","hikey":0})"));
    SampleResults results;
    auto const [registration, zones] = createVoiceAndSampleMap(mapping, results, registry, "engine", std::nullopt);
    EXPECT_EQ(zones[0].loop, (DSP::LoopRange{DSP::LoopMode::loop, 100, 900, 0, 1.0F}));
    auto const& element = zoneElement(mapping, 0);
    EXPECT_EQ(Json::toString(Json::at(element, "loopmode")), "active");
    EXPECT_EQ(Json::asUint64(Json::at(element, "loopwindowsize")), 0u);
    EXPECT_EQ(Json::at(element, "loopwindowcurvefactor"), json::value(1.0));
    ASSERT_EQ(registry.requests.size(), 2u);
    EXPECT_TRUE(registry.earlierAliveAtCall[1]) << "the first registration lives until the second exists";
    // The caller ends up with the second registration, and the first is gone by then.
    EXPECT_EQ(registration, registry.made[1].lock());
    EXPECT_TRUE(registry.made[0].expired());
    EXPECT_EQ(registry.requests[1].locations.begin()->second.preloads,
              (std::vector<PreloadZone>{PreloadStartWithRate{0, 1.0F}, PreloadStartWithRate{100, 1.0F}}));

    // A window that the file's loop start cannot hold after the play start
    // shrinks until the written text reads again.
    ScriptedRegistry windowed;
    windowed.file("loop.wav", 1000, {{100, 900}});
    auto wide = Json::parseDocument(
        mappingText(R"({"id":"z","sample":"loop.wav","hikey":0,"offset":10,"loopwindowsize":200})"));
    auto const shrunk = createVoiceAndSampleMap(wide, results, windowed, "engine", std::nullopt);
    // Loop start 100 has no room for a window of 200, so the start moves to 200; from play start
    // 10 through 200 there are 200 - 10 + 1 = 191 frames, which becomes the window.
    EXPECT_EQ(shrunk.second[0].loop, (DSP::LoopRange{DSP::LoopMode::loop, 200, 900, 191, 1.0F}));
    // Reading the saved text again must give the same loop, or a mapping would change by being
    // saved and loaded.
    auto const reread = deserializeMapping(Json::parseDocument(json::serialize(wide)));
    EXPECT_EQ(reread[0].loop, shrunk.second[0].loop);

    // An inactive loop stays inactive but takes the file's loop frames.
    ScriptedRegistry again;
    again.file("loop.wav", 1000, {{100, 900}});
    auto inactive = Json::parseDocument(mappingText(R"({"id":"z","sample":"loop.wav","loopmode":"inactive"})"));
    auto const loaded = createVoiceAndSampleMap(inactive, results, again, "engine", std::nullopt);
    EXPECT_EQ(loaded.second[0].loop, (DSP::LoopRange{DSP::LoopMode::noLoop, 100, 900, 0, 1.0F}));
    // A loop that stays off needs no preload at its start, so one request is enough.
    EXPECT_EQ(again.requests.size(), 1u);
}

// Gathers what a commit gives out: error records, change records and the text passed to the
// writer.
struct Sinks {
    struct Changes final : ChangeCollectionWritable {
        void push(ChangeRecord const& record) override { records.push_back(record); }
        std::vector<ChangeRecord> records;
    };
    struct Errors final : ErrorCollectionWritable {
        void push(ErrorRecord const& record) override { records.push_back(record); }
        std::vector<ErrorRecord> records;
    };

    // The context holds pointers into this object, so the Sinks must outlive it.
    PropertyChangeContext context()
    {
        return PropertyChangeContext{EngineContext("engine", &changes, &errors, registry, {}, {}, {}), "sampler",
                                     &property, {}, false};
    }
    ValueWriter writer()
    {
        return [this](JSONString const& text) { written.push_back(text.value); };
    }

    ScriptedRegistry registry;
    Changes changes;
    Errors errors;
    JSONProperty property{"Samples", "SampleMappings", JSONString{}};
    std::vector<std::string> written;
};

TEST(SampleMappingLoading, ACommitReportsFailedSamplesAndDropsOnlyUnusableOnes)
{
    Sinks sinks;
    sinks.registry.file("ok.wav", 1000);
    sinks.registry.failing("bad.aiff", Status::Unsupported);
    sinks.registry.failing("io.wav", Status::ReadError);
    auto const mapping = Json::parseDocument(mappingText(
        R"({"id":"0","sample":"gone.wav","frames":5},{"id":"1","sample":"gone.wav"},{"id":"2","sample":"bad.aiff"},)"
        R"({"id":"3","sample":"ok.wav"},{"id":"4","sample":"io.wav"})"));
    auto const [registration, zones] = updateSampleMapping(mapping, sinks.context(), sinks.writer(), std::nullopt);

    EXPECT_EQ(zones.size(), 5u) << "failed zones stay in the list";
    ASSERT_EQ(sinks.errors.records.size(), 1u);
    auto const* error = sinks.errors.records[0].getIf<PropertyError<SamplesLoadError>>();
    ASSERT_NE(error, nullptr);
    std::vector<std::string> messages;
    for (auto const& path : error->error.samplePaths)
        messages.push_back(path.string());
    // One entry per failed zone, not per URI: gone.wav appears twice. The text after the comma
    // follows from the scan status.
    EXPECT_EQ(messages, (std::vector<std::string>{"gone.wav, location not found", "gone.wav, location not found",
                                                  "bad.aiff, invalid format", "io.wav, io error"}));

    ASSERT_EQ(sinks.changes.records.size(), 1u);
    auto const* published = sinks.changes.records[0].getIf<PropertyChanged<JSONString>>();
    ASSERT_NE(published, nullptr);
    ASSERT_EQ(sinks.written.size(), 1u);
    EXPECT_EQ(published->value.value, sinks.written[0]);
    auto const text = Json::parseDocument(sinks.written[0]);
    auto const& elements = Json::asArray(Json::at(Json::asObject(text), "zones"));
    // Of the five zones just the unsupported one is left out; a missing file or a read error keeps
    // its zone.
    ASSERT_EQ(elements.size(), 4u);
    std::vector<std::string> samples;
    for (auto const& element : elements)
        samples.push_back(Json::toString(Json::at(Json::asObject(element), "sample")));
    EXPECT_EQ(samples, (std::vector<std::string>{"gone.wav", "gone.wav", "ok.wav", "io.wav"}));
    // Zone 0 came in with a frame count of 5, which has to be removed.
    EXPECT_EQ(Json::find(zoneElement(text, 0), "frames"), nullptr) << "a missing sample has no frame count";
    // ok.wav was zone 3 and moved to index 2 when bad.aiff was dropped.
    EXPECT_EQ(Json::asUint64(Json::at(zoneElement(text, 2), "frames")), 1000u);
}

TEST(SampleMappingLoading, AFailingCommitReportsPublishesAndWritesNothing)
{
    Sinks sinks;
    sinks.registry.file("a.wav", 1000);
    // Zone 1 starts at 2000 in a file of 1000 frames and gives no end, which makes the call throw.
    auto const mapping = Json::parseDocument(
        mappingText(R"({"id":"0","sample":"gone.wav"},{"id":"1","sample":"a.wav","offset":2000})"));
    EXPECT_THROW(updateSampleMapping(mapping, sinks.context(), sinks.writer(), std::nullopt), std::invalid_argument);
    // gone.wav would be reported by a commit that succeeds, so an empty list shows that nothing is
    // given out before the step that throws.
    EXPECT_TRUE(sinks.errors.records.empty());
    EXPECT_TRUE(sinks.changes.records.empty());
    EXPECT_TRUE(sinks.written.empty());
    EXPECT_TRUE(sinks.registry.made[0].expired()) << "the registration made so far is released";

    // No writer: the text is published, then the call fails.
    EXPECT_THROW(updateSampleMapping(Json::parseDocument(mappingText("")), sinks.context(), {}, std::nullopt),
                 std::bad_function_call);
    // This is the record of the second call; the first one left none. It shows that publishing
    // comes before the write, where calling an empty std::function throws.
    EXPECT_EQ(sinks.changes.records.size(), 1u);
}

TEST(SampleMappingLoading, AnEmptyMappingRegistersNothingAndIsWrittenBackCompact)
{
    Sinks sinks;
    updateSampleMapping(Json::parseDocument(R"({ "version" : 1, "zones" : [ ], "velocitycrossfades" : [ ] })"),
                        sinks.context(), sinks.writer(), std::nullopt);
    ASSERT_EQ(sinks.registry.requests.size(), 1u);
    EXPECT_TRUE(sinks.registry.requests[0].locations.empty());
    EXPECT_EQ(sinks.registry.requests[0].zoneCount, 0u);
    EXPECT_TRUE(sinks.errors.records.empty());
    EXPECT_EQ(sinks.written, (std::vector<std::string>{R"({"version":1,"zones":[],"velocitycrossfades":[]})"}));
}

// ---- remapping ----------------------------------------------------------------------

ModuleInstanceDescriptor samplerDescriptor(std::string const& instance, std::optional<std::string> mapping)
{
    // ScriptContent comes first, so the mapping, when there is one, sits at index 1. Passing
    // nullopt gives a sampler without a mapping property, which the remapping refuses.
    ModuleInstanceDescriptor descriptor;
    descriptor.moduleID = "Instrument/ScriptableSampler";
    descriptor.instanceID = instance;
    descriptor.properties.emplace_back(JSONPropertyDescriptor{"ScriptContent", "Script", "{}"});
    if (mapping)
        descriptor.properties.emplace_back(JSONPropertyDescriptor{"SampleMappings", "Samples", *mapping});
    return descriptor;
}

TEST(SampleMappingRemapping, ReplacesListedUrisAndReturnsEveryZonesUri)
{
    // The bare 3 and the zone whose sample is 7 hold no URI; they are passed over and stay in the
    // text.
    std::string const text = mappingText(
        R"({"id":"0", "sample":"user://old.wav"}, {"id":"1","sample":"user://kept.wav"}, 3, {"id":"2","sample":7})");
    struct Row {
        UriMap uris;
        std::set<std::string> used;
        std::string first;
    };
    std::vector<Row> const rows{
        {{}, {"user://old.wav", "user://kept.wav"}, "user://old.wav"},
        {{{"user://old.wav", "user://new.wav"}, {"user://other.wav", "x"}},
         {"user://new.wav", "user://kept.wav"},
         "user://new.wav"},
    };
    for (auto const& row : rows) {
        auto descriptor = samplerDescriptor("s", text);
        EXPECT_EQ(remapAssetUris(descriptor, row.uris), row.used);
        ASSERT_EQ(descriptor.properties.size(), 2u);
        EXPECT_EQ(std::get<JSONPropertyDescriptor>(descriptor.properties[0]).propertyID, "ScriptContent");
        auto const& property = std::get<JSONPropertyDescriptor>(descriptor.properties[1]);
        EXPECT_EQ(property.propertyName, "Samples");
        auto expected = Json::parseDocument(text);
        // Built from the same text with one field changed, so the other keys, their order and the
        // odd entries have to survive.
        expected.get_object()["zones"].get_array()[0].get_object()["sample"] = row.first;
        EXPECT_EQ(property.value, json::serialize(expected)) << "re-serialised compact";
    }
}

TEST(SampleMappingRemapping, RefusesWhatIsNotASamplerMapping)
{
    JSONPropertyDescriptor script{"ScriptContent", "Script", "{}"};
    // A try block instead of EXPECT_THROW, because the message is checked too; ADD_FAILURE()
    // catches the case where nothing is thrown.
    try {
        replaceSampleUris(script, {});
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Property descriptor must describe sample mapping property!");
    }
    // A zone object without a `sample` key is an error, unlike a sample that is not a string.
    JSONPropertyDescriptor noSample{"SampleMappings", "Samples", mappingText(R"({"id":"0"})")};
    EXPECT_THROW(replaceSampleUris(noSample, {}), boost::system::system_error);
    JSONPropertyDescriptor notJson{"SampleMappings", "Samples", "{"};
    EXPECT_THROW(replaceSampleUris(notJson, {}), boost::system::system_error);

    Morvel::Testing::LogCapture<Logging::SeverityLevel> log;
    auto descriptor = samplerDescriptor("sampler 1", std::nullopt);
    try {
        remapAssetUris(descriptor, {});
        ADD_FAILURE();
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "no sample mapping property found");
    }
    EXPECT_EQ(log.count("ERROR: Unexpected : No sample mapping property in desriptor of sampler instance 'sampler 1'"),
              1u)
        << log.text();
}

// Sampler `b` has no mapping, which makes its remapping throw as tested above; it is left out of
// the result while `a` is still handled.
TEST(SampleMappingRemapping, TheGraphsRemappingSkipsASamplerThatFails)
{
    std::vector<ModuleInstanceDescriptor> descriptors{
        samplerDescriptor("a", mappingText(R"({"id":"0","sample":"user://old.wav"})")),
        samplerDescriptor("b", std::nullopt)};
    auto const devices = remapSampleUris(descriptors, {{"user://old.wav", "user://new.wav"}},
                                         ModuleCreator::getAssetUriRemappers());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].instanceID, "a");
    EXPECT_EQ(devices[0].assets, (std::set<std::string>{"user://new.wav"}));
}

// ---- real files ---------------------------------------------------------------------

// WAV files (with and without a "smpl" loop) and a FLAC file written by
// libsndfile and the flac tool, registered through the registry and its
// resource-URI wrapper.
TEST(SampleMappingLoading, RegistersRealWavAndFlacFiles)
{
    Morvel::Testing::TemporaryDirectory root;
    SF_INSTRUMENT instrument{};
    instrument.loop_count = 1;
    instrument.loops[0].mode = SF_LOOP_FORWARD;
    instrument.loops[0].start = 100;
    instrument.loops[0].end = 900;
    SampleManagement::testing::wavFile(root / "loop.wav", SF_FORMAT_PCM_16, 1, 1000, 48000, &instrument);
    SampleManagement::testing::wavFile(root / "plain.wav", SF_FORMAT_PCM_24, 2, 3000);
    SampleManagement::testing::flacFile(root / "plain.flac", SF_FORMAT_PCM_16, 2, 2000);
    SampleManagement::testing::flacFile(root / "looped.flac", SF_FORMAT_PCM_16, 1, 1500, 48000, &instrument);
    SampleManagement::testing::wavFile(root / "slow.wav", SF_FORMAT_PCM_16, 1, 1000, 44100);
    auto const registry = std::make_shared<SampleManagement::SampleDataRegistry>();
    // The wrapper is given functions that yield a root as a Boost path, hence the conversion
    // through a string. The same folder serves for its three roots.
    auto const rootPath = [&] { return boost::filesystem::path(root.path().string()); };
    SampleManagement::SampleRegistryPathWrapper wrapper(registry, rootPath, rootPath, rootPath);

    auto mapping = Json::parseDocument(mappingText(
        R"({"id":"0","sample":"user://loop.wav"},{"id":"1","sample":"user://plain.wav"},)"
        R"({"id":"2","sample":"user://plain.flac"},{"id":"3","sample":"user://looped.flac"},)"
        R"({"id":"4","sample":"user://slow.wav"})"));
    SampleResults results;
    auto const [registration, zones] = createVoiceAndSampleMap(mapping, results, wrapper, "engine", std::nullopt);
    // The 44100 Hz file is the one refused; the other four load.
    EXPECT_EQ(results, (SampleResults{{"user://slow.wav", Status::Unsupported}}));
    DSP::LoopRange const none{DSP::LoopMode::noLoop, 0, 0, 0, 1.0F};
    struct Expected {
        std::uint64_t frames, channels;
        DSP::LoopRange loop;
    };
    // The loop frames are read from the file's own bytes, so the test does not assume that 100 and
    // 900 were stored unchanged.
    auto const stored = SampleManagement::testing::smplLoopsInBytes(Codecs::testing::readFile(root / "loop.wav"));
    ASSERT_EQ(stored.size(), 1u);
    std::vector<Expected> const expected{
        {1000, 1, {DSP::LoopMode::loop, stored[0].first, stored[0].second, 0, 1.0F}}, // as the chunk stores them
        {3000, 2, none},
        {2000, 2, none},
        {1500, 1, none}, // a FLAC file yields no loops
    };
    // Covers the first four zones; the fifth, slow.wav, failed and has no entry in the table.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto const& sample = registration->sampleMap.samples[i];
        ASSERT_EQ(sample.scan.status, Status::Ok);
        ASSERT_TRUE(sample.fragmentCache);
        EXPECT_EQ(sample.fragmentCache->channels(), expected[i].channels);
        EXPECT_EQ(Json::asUint64(Json::at(zoneElement(mapping, i), "frames")), expected[i].frames);
        EXPECT_EQ(zones[i].playEnd, expected[i].frames - 1);
        EXPECT_EQ(zones[i].loop, expected[i].loop);
    }
}

} // namespace
} // namespace Vesk::Engine::SampleMapping
