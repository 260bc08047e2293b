// The application core over a real engine with the registry's module kinds:
// its identity and registration, the settings-derived folders, the instrument
// root signal, the factory-folder move, the UI operations with the host
// callbacks they call, the timer, the block hook, the full state dump and the
// refusals of the authoring operations.
//
// Its own executable: the first engine core of a process installs the module
// kinds for the whole process, here the registry's.

#include "Application/Testing/CoreHarness.h"

#include "Application/FactoryRelease.h"
#include "Application/MetadataService.h"
#include "Application/SampleUris.h"
#include "Application/SoftwareInfo.h"
#include "Engine/ModuleCreator.h"
#include "Engine/Testing/LogCapture.h"
#include "Platform/Platform.h"

#include "Persistency/Testing/Outcome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <span>

namespace Vesk {
namespace {

namespace fs = boost::filesystem;
using namespace Vesk::Testing;

// ---- the object ---------------------------------------------------------------------

TEST(TarnProcessorObject, IdentityIsAFreshVersion4UuidAndRegistersUntilDestruction)
{
    // The registry is shared by the whole process. registerInstance gives null for an id that is
    // already held, and the test uses that as its probe for "still registered".
    auto registry = SampleManagement::SampleDataRegistrySingleton::get();
    std::string firstId;
    {
        // The nested scopes set the order of destruction: the second core ends before the check on
        // the first one's registration, and the first ends before the id is claimed again.
        Harness first;
        firstId = std::string(first.core.identity());
        ASSERT_EQ(firstId.size(), 36u);
        // The text form is 8-4-4-4-12 digits, so hyphens stand at 8, 13, 18 and 23 and nowhere
        // else. The size check above is an assertion because fixed indexes up to 19 are read
        // below.
        for (std::size_t i = 0; i < firstId.size(); ++i) {
            bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            EXPECT_EQ(firstId[i] == '-', hyphen) << firstId;
            // Only lower-case hex digits pass. The cast is needed because isxdigit is undefined
            // for a negative char.
            EXPECT_TRUE(hyphen || (std::isxdigit(static_cast<unsigned char>(firstId[i])) && !std::isupper(firstId[i])))
                << firstId;
        }
        // Index 14 is the first digit of the third group, which holds the version.
        EXPECT_EQ(firstId[14], '4') << firstId;
        // Index 19 opens the fourth group. Its two top bits are the variant 10, so the digit can
        // only be 8, 9, a or b.
        EXPECT_NE(std::string_view("89ab").find(firstId[19]), std::string_view::npos) << firstId;
        EXPECT_EQ(first.core.getCore().identity(), firstId) << "the engine is named by the same id";
        {
            Harness second;
            EXPECT_NE(second.core.identity(), first.core.identity());
            EXPECT_EQ(registry->registerInstance(second.core.identity()), nullptr) << "registered";
        }
        EXPECT_EQ(registry->registerInstance(firstId), nullptr) << "the other's end keeps this registration";
    }
    // With the core gone the probe succeeds and so becomes a registration itself. It has to be
    // handed back below, or the id would stay taken in the shared registry.
    auto handle = registry->registerInstance(firstId);
    ASSERT_NE(handle, nullptr) << "destruction removed the registration";
    registry->unregisterInstance(firstId, std::move(handle));
}

// The near misses differ from the exact word in one respect each, a lower-case letter or a
// trailing space, so a comparison that ignored case or trimmed the text would fail here.
TEST(TarnProcessorObject, OnlyTheExactWordStandaloneKeepsUiParameterChangesFromTheHost)
{
    struct Case {
        std::string_view pluginType;
        bool standalone;
    };
    for (auto const& c : {Case{"Standalone", true}, Case{"standalone", false}, Case{"Standalone ", false},
                          Case{"VST3", false}, Case{"unknown", false}}) {
        Harness h(c.pluginType);
        h.build();
        EXPECT_EQ(h.core.pluginType(), c.pluginType);
        // The parameter gets host slot 7 first, so that a UI change has a host parameter it could
        // be reported to and a count of 0 means it was held back.
        h.core.onAssignHostParameterMessage(tone, "Volume", 7);
        // Only the growth counts, so changes recorded during the set-up or the assignment do not
        // disturb the result.
        auto const before = h.host->changes.size();
        h.core.onParameterMessage(tone, "Volume", 0.25);
        EXPECT_EQ(h.host->changes.size() - before, c.standalone ? 0u : 1u) << c.pluginType;
    }
}

TEST(TarnProcessorObject, GivenArgumentsAreUsedAndDefaultSettingsAreReadAtEveryCall)
{
    Harness h;
    EXPECT_EQ(h.core.factoryContentDir(), h.settings->root / "factory");
    EXPECT_EQ(h.core.userResourceDir(), h.settings->root / "user-lib");
    EXPECT_EQ(h.core.instrumentsDir(), h.settings->root / "instruments");
    EXPECT_EQ(h.core.presetsDir(), h.settings->root / "presets");
    EXPECT_EQ(h.core.frontendFlavor, "ms");
    // With no port set the call throws. The same core answers once the port is there, which shows
    // that neither the failure nor the address is kept.
    EXPECT_THROW(h.core.backgroundServiceUrl(), Persistency::ServicePortUnavailable);
    h.settings->port = 4711;
    EXPECT_EQ(h.core.backgroundServiceUrl(), "http://127.0.0.1:4711");

    // Null settings: the settings file of the product folder, read afresh.
    auto const settingsFile = Platform::getProductDataDirectory() / "settings.json";
    // An ofstream creates the file but not its folders.
    fs::create_directories(settingsFile.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the whole text is on
    // disk before the core reads it. Opening truncates, so a second call replaces the first
    // settings completely.
    auto writeSettings = [&](std::string const& factory) {
        std::ofstream(settingsFile.string()) << boost::json::serialize(boost::json::object{{"factoryDir", factory}});
    };
    writeSettings("/first/factory");
    // Built by hand because the harness passes settings of its own, while this case needs null
    // ones. The callbacks do nothing.
    TarnProcessor core([](Engine::MidiEventBuffer&) {}, [](Engine::HostParameterEventBuffer&) {},
                       [](float const*, std::size_t, std::size_t) {}, [](bool) {}, [] {}, "1.2.3.4", "VST3",
                       std::make_shared<Host>(), nullptr, nullptr, nullptr);
    EXPECT_EQ(core.factoryContentDir(), fs::path("/first/factory"));
    writeSettings("/second/factory");
    EXPECT_EQ(core.factoryContentDir(), fs::path("/second/factory")) << "no restart needed";
    // This file lies in the product folder and not under the harness's root, so it is removed here
    // to keep the invented folder from later readers.
    fs::remove(settingsFile);
}

// The value read is not compared with "device-before": an earlier call in the same process would
// already have fixed it. The test therefore only asks that later changes and other cores make no
// difference.
TEST(TarnProcessorObject, DeviceIdIsReadOncePerProcess)
{
    Harness h;
    auto const domain = Application::SoftwareInfo::preferenceDomain();
    Platform::GlobalPreferences::set(domain, "deviceID", "device-before");
    auto const first = h.core.deviceId();
    Platform::GlobalPreferences::set(domain, "deviceID", "device-after");
    EXPECT_EQ(h.core.deviceId(), first);
    Harness other;
    EXPECT_EQ(other.core.deviceId(), first) << "one value for every core";
    Platform::GlobalPreferences::clear(domain, "deviceID");
}

TEST(TarnProcessorObject, AFreshCoreHoldsAnEmptyInstrumentAndAnnouncesNoRoot)
{
    Harness h;
    EXPECT_EQ(h.core.projectContext(), Application::ProjectContext());
    int fired = 0;
    // Connecting after construction and still counting 0 shows that a new listener is not called
    // at once with the current, empty root.
    auto connection = h.core.connectOnInstrumentRootChanged([&](fs::path const&) { ++fired; });
    EXPECT_TRUE(connection.connected());
    EXPECT_EQ(fired, 0);
    h.core.onShowProjectRootInShell(); // nothing to show: nothing started
}

TEST(TarnProcessorObject, RelocatingTheFactoryFolderOntoItselfMovesNothing)
{
    Harness h;
    auto const factory = h.settings->root / "factory";
    fs::create_directories(factory);
    std::ofstream((factory / "content.txt").string()) << "x";
    fs::create_directory_symlink(factory, h.settings->root / "link");
    // The folder is given as itself, with a trailing slash and through a symbolic link. All three
    // must be recognised as the same place, and with local false too, so this comparison has to
    // come before the refusal of network drives.
    for (bool local : {true, false}) {
        h.io->local = local;
        for (auto const& target : {factory, fs::path(factory.string() + "/"), h.settings->root / "link"}) {
            EXPECT_NO_THROW(h.core.relocateFactoryDir(target)) << target;
            EXPECT_TRUE(fs::exists(factory / "content.txt")) << target;
        }
    }
    // The target now really differs, so the drive check applies. It must refuse before anything is
    // moved, which is why the content is looked for again afterwards.
    h.io->local = false;
    try {
        h.core.relocateFactoryDir(h.settings->root / "elsewhere");
        ADD_FAILURE() << "a network drive was accepted";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "Can't locate to a network drive!");
    }
    EXPECT_TRUE(fs::exists(factory / "content.txt"));
    h.io->local = true;
    // "moved" does not exist beforehand; the call itself brings it into being and the old folder
    // disappears.
    h.core.relocateFactoryDir(h.settings->root / "moved");
    EXPECT_TRUE(fs::exists(h.settings->root / "moved" / "content.txt"));
    EXPECT_FALSE(fs::exists(factory));
    // factoryContentDir answers from the settings, so after the move it names a folder that no
    // longer exists until the settings are changed as well.
    EXPECT_EQ(h.core.factoryContentDir(), factory) << "the settings are not changed";
}

// ---- UI operations ------------------------------------------------------------------

/// The normalised value of a float parameter in the instance's descriptor.
std::optional<float> normalisedValue(TarnProcessor& core, std::string const& instance, std::string_view parameter)
{
    auto const descriptor = core.getCore().getModuleInstanceDescriptor(instance);
    // The conditional yields a vector by value, so the loop walks a copy that lives until the loop
    // ends. An unknown instance gives an empty one and the function ends with nullopt.
    for (auto const& description : descriptor ? descriptor->parameters : std::vector<Engine::ParameterDescription>{}) {
        // A parameter of another kind under the same id, or one without a normalised value, is
        // passed over and not treated as an error.
        if (auto const* p = std::get_if<Engine::FloatParameterDescriptor>(&description);
            p != nullptr && p->parameterID == parameter && p->normalisedValue) {
            return float(*p->normalisedValue);
        }
    }
    return std::nullopt;
}

/// The value of an enumeration property in the instance's descriptor.
std::optional<std::uint32_t> enumProperty(TarnProcessor& core, std::string const& instance, std::string_view property)
{
    auto const descriptor = core.getCore().getModuleInstanceDescriptor(instance);
    for (auto const& description : descriptor ? descriptor->properties : std::vector<Engine::PropertyDescription>{}) {
        // An id that belongs to a property of another kind does not match, so the caller gets
        // nullopt for it just as for a missing one.
        if (auto const* p = std::get_if<Engine::EnumPropertyDescriptor>(&description);
            p != nullptr && p->propertyID == property) {
            return p->value;
        }
    }
    return std::nullopt;
}

/// A parameter's value as the UI sees it in the instance's descriptor.
boost::json::value parameterValue(TarnProcessor& core, std::string const& instance, std::string_view parameter)
{
    // The value is read from the instrument archive, so the checks see the JSON form that a save
    // would hold. A missing key makes at() throw and fails the test.
    auto const archive = core.getInstrumentArchive();
    for (auto const& element : archive) {
        if (element.domain != "instances") {
            continue;
        }
        for (auto const& entry : element.state.at("instances").as_array()) {
            if (text(entry.at("instanceID")) != instance) {
                continue;
            }
            for (auto const& p : entry.at("parameters").as_array()) {
                if (text(p.at("parameterID")) == parameter) {
                    // Returned as a copy, since the archive ends with this function.
                    return p.at("value");
                }
            }
        }
    }
    // JSON null equals neither true nor a number, so a missing instance or parameter fails the
    // caller's comparison.
    return nullptr;
}

/// The strongest period of the signal in [minimum, maximum] samples, by autocorrelation.
std::size_t period(std::span<float const> signal, std::size_t minimum, std::size_t maximum)
{
    // Stays 0 when no lag scores above zero; the caller's division then gives infinity and its
    // tolerance check fails.
    std::size_t best = 0;
    double bestScore = 0.0;
    // Each lag is scored by multiplying the signal with itself shifted by that lag. Longer lags
    // sum fewer products, which favours the period over its multiples: with 4096 samples, lag 109
    // sums 3987 products and lag 218 only 3878.
    for (std::size_t lag = minimum; lag <= maximum; ++lag) {
        double score = 0.0;
        // Written as a sum because size() - lag would wrap around for a lag longer than the
        // signal.
        for (std::size_t i = 0; i + lag < signal.size(); ++i) {
            score += double{signal[i]} * signal[i + lag];
        }
        // The strict comparison keeps the shortest lag when scores tie.
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// The rows run in order on one core and build on each other: the graph change creates the modules
// that later rows use, and renaming, gesture and removal need the host slot assigned before them.
// A row cannot be moved or dropped on its own.
TEST(TarnProcessorUiOperations, EachOperationReachesTheEngineAndCallsItsHostCallback)
{
    Harness h;
    h.build();
    std::string const pluck = "pluck";
    std::string const filter = "filter";
    auto const printed = fs::path(h.folder.path().string()) / "graph.dot";
    auto heard = [&](Harness& harness) {
        harness.render(20);
        return harness.rmsOfLast(4800);
    };
    // A negative start value cannot be a measured level, so the exact comparison with 0.0 fails if
    // the measurement in the first row never ran.
    double silence = -1.0;
    std::vector<communication::Notification> zoneRecords;
    // notified is the exact sequence of flags the host callback must receive, empty for no call at
    // all, and dirty is the number of dirty calls. effect then checks what the operation did
    // inside the engine, and does nothing by default.
    struct Row {
        char const* name;
        std::function<void(TarnProcessor&)> call;
        std::vector<bool> notified;
        int dirty;
        std::function<void()> effect = [] {};
    };
    std::vector<Row> const rows{
        {"graph change",
         [&](TarnProcessor& c) {
             // The whole graph: the running one and a plucked string
             // beside the tone, and a filter of its own.
             using Type = GridChange::Vertex::Type;
             // The change describes the complete wanted graph and not a difference, so the modules
             // that already run are listed again.
             GridChange change;
             // The vertex type separates what exists from what is to be made: tone is an Instance
             // and is kept, while pluck and filter are NewInstance and are created with the given
             // kinds.
             change.vertices = {gridVertex(Type::Io, midiIn, Engine::MidiInputModule::kindId),
                                gridVertex(Type::Instance, tone, Engine::SignalGeneratorModule::kindId),
                                gridVertex(Type::NewInstance, pluck, "Instrument/PluckSynth"),
                                gridVertex(Type::NewInstance, filter, "AudioEffect/Filter"),
                                gridVertex(Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
             change.edges.midi = {{midiIn, tone, "MO1", "MI1"}, {midiIn, pluck, "MO1", "MI1"}};
             // Both generators feed the same audio input. The filter has no edge at all; it is
             // there for the property row further down.
             change.edges.audio = {{tone, audioOut, "AO1", "AI1"}, {pluck, audioOut, "AO1", "AI1"}};
             c.onChangeModuleGraph(change, {});
         },
         {true}, 0,
         [&] {
             // Audio blocks and timer ticks alternate so that both sides can take their part in
             // the change before the result is read.
             for (int i = 0; i < 3; ++i) {
                 h.render(1);
                 h.core.onTimer();
             }
             // Five are MIDI input, tone, pluck, filter and audio output; the unconnected filter
             // counts too.
             EXPECT_EQ(h.core.getInstantiatedModules().size(), 5u);
             // Measured here, before the next row's note starts, and checked in that row.
             silence = heard(h);
         }},
        {"UI MIDI", [](TarnProcessor& c) { c.onMidiMessage({0x90, 69, 110}); }, {}, 0,
         [&] {
             EXPECT_EQ(silence, 0.0) << "nothing plays before the note";
             // The first renders after the note-on stay outside the measured stretch; start marks
             // where it begins in the recording.
             h.render(2);
             auto const start = h.recorded;
             h.render(20);
             EXPECT_GT(h.rmsOfLast(4800), 0.001) << "the note is heard";
             // A span does not check its bounds, so the render above must have recorded at least
             // 4096 samples from start on.
             std::span<float const> const played(h.recording.data() + start, 4096);
             // Key 69 is A4, 440 Hz. Lags are whole samples, so the pitch comes in steps: at 48000
             // samples a second the true period is 109.09, lag 109 gives 440.4 Hz and lag 110
             // gives 436.4 Hz. The two per cent, 8.8 Hz, leave room for that.
             EXPECT_NEAR(sampleRate / double(period(played, 48, 480)), 440.0, 440.0 * 0.02) << "as A4";
             // The note-off keeps the string from being held through the later rows. The row's
             // counters have been compared by now, so this call does not disturb them.
             h.core.onMidiMessage({0x80, 69, 0});
         }},
        {"float parameter", [](TarnProcessor& c) { c.onParameterMessage(tone, "Volume", 0.5); }, {}, 1},
        {"integer parameter", [](TarnProcessor& c) { c.onParameterMessage(tone, "WaveForm", 2LL); }, {}, 1},
        {"bool parameter", [](TarnProcessor& c) { c.onParameterMessage(tone, "OnOff", true); }, {}, 1,
         [&] {
             for (int i = 0; i < 3; ++i) { // the audio thread hands the values back to the graph
                 h.render(1);
                 h.core.onTimer();
             }
             // The values of this row and the two before it are checked together, since one round
             // of blocks and ticks serves all three.
             EXPECT_EQ(parameterValue(h.core, tone, "OnOff"), boost::json::value(true));
             EXPECT_EQ(parameterValue(h.core, tone, "WaveForm"), boost::json::value(2));
             // The fallback -1 is outside the normalised range, so a missing value fails the
             // comparison.
             EXPECT_NEAR(normalisedValue(h.core, tone, "Volume").value_or(-1.0f), 0.5f, 1e-6f);
         }},
        {"same value again", [](TarnProcessor& c) { c.onParameterMessage(tone, "OnOff", true); }, {}, 1},
        {"map CC", [](TarnProcessor& c) { c.onParameterMidiMappingMessage(tone, "Volume", 7); }, {true}, 0,
         [&] { EXPECT_EQ(h.core.getMidiCCMapping(), (Engine::EngineCore::CCMap{{{tone, "Volume"}, 7}})); }},
        {"unmap CC", [](TarnProcessor& c) { c.onRemoveParameterMidiMappingMessage(tone, "Volume"); }, {true}, 0,
         [&] { EXPECT_TRUE(h.core.getMidiCCMapping().empty()); }},
        {"arm learn", [](TarnProcessor& c) { c.onArmMidiLearnMessage(tone, "Volume"); }, {}, 0,
         [&] { EXPECT_EQ(h.core.getMidiLearnTarget(), (Engine::ParameterMappingKey{tone, "Volume"})); }},
        {"disarm learn", [](TarnProcessor& c) { c.onDisarmMidiLearnMessage(); }, {}, 0,
         [&] { EXPECT_FALSE(h.core.getMidiLearnTarget()); }},
        {"assign host", [](TarnProcessor& c) { c.onAssignHostParameterMessage(tone, "Volume", 3); }, {}, 0,
         [&] {
             // The map is keyed by host slot and compared whole, so an additional assignment would
             // fail as well.
             EXPECT_EQ(h.core.getHostAutomationMap(),
                       (std::map<std::uint16_t, Engine::ParameterMappingKey>{{3, {tone, "Volume"}}}));
         }},
        {"rename host", [](TarnProcessor& c) { c.onRenameHostParameterMessage(3, "Loudness"); }, {}, 0,
         [&] {
             EXPECT_EQ(h.core.getHostAutomationNaming(), (std::map<std::uint16_t, std::string>{{3, "Loudness"}}));
         }},
        {"gesture", [](TarnProcessor& c) { c.onParameterGesture(tone, "Volume", true); }, {}, 0,
         [&] { EXPECT_EQ(h.host->gestures, (std::vector<std::pair<std::uint16_t, bool>>{{3, true}})); }},
        {"remove host", [](TarnProcessor& c) { c.onRemoveHostParameterMessage(tone, "Volume"); }, {}, 0,
         [&] { EXPECT_TRUE(h.core.getHostAutomationMap().empty()); }},
        {"annotation", [](TarnProcessor& c) { c.onUpdateInstanceAnnotation(tone, boost::any(std::string("a"))); },
         {true}, 0,
         [&] {
             auto const descriptor = h.core.getCore().getModuleInstanceDescriptor(tone);
             // A fatal assertion leaves only this lambda; it protects the dereference below, and
             // the remaining rows still run.
             ASSERT_TRUE(descriptor && descriptor->annotation);
             // any_cast throws unless the type matches exactly, which is why the row wraps a
             // std::string and not a bare literal.
             EXPECT_EQ(boost::any_cast<std::string>(*descriptor->annotation), "a");
         }},
        {"annotation cleared", [](TarnProcessor& c) { c.onUpdateInstanceAnnotation(tone, std::nullopt); }, {true}, 0,
         [&] { EXPECT_FALSE(h.core.getCore().getModuleInstanceDescriptor(tone)->annotation); }},
        {"property", [&](TarnProcessor& c) { c.onPropertyMessage(filter, "CM", Engine::PropertyValue{std::uint32_t{1}}); },
         {true}, 0, [&] { EXPECT_EQ(enumProperty(h.core, filter, "CM"), 1u); }},
        {"wire activity", [](TarnProcessor& c) { c.onSetWireActivityFeedback(true); }, {}, 0},
        {"zone preview start", [](TarnProcessor& c) { c.onZonePreviewStart(tone, "zone", "session", false); }, {}, 0,
         [&] {
             // Draining returns whatever has gathered since the last drain, including records of
             // earlier rows, so the preview records are picked out by their action.
             for (auto const& n : drain(h.core)) {
                 if (n.key.action == "zonePreviewStatusChanged") {
                     zoneRecords.push_back(n);
                 }
             }
             // The request is turned down with a status record and not an exception. The record
             // carries the caller's session id, so the answer can be matched to its request.
             ASSERT_EQ(zoneRecords.size(), 1u) << "a generator plays no zone";
             EXPECT_EQ(text(zoneRecords[0].parameters.at("state")), "stopped");
             EXPECT_EQ(text(zoneRecords[0].parameters.at("reason")), "zoneInvalid");
             EXPECT_EQ(text(zoneRecords[0].parameters.at("sessionID")), "session");
         }},
        {"zone preview stop", [](TarnProcessor& c) { c.onZonePreviewStop(tone, "session"); }, {}, 0},
        {"print graph", [&](TarnProcessor& c) { c.onPrintModuleGraph(printed); }, {}, 0,
         [&] {
             // A file that was not written reads as an empty string, and both searches below then
             // fail.
             std::ifstream in(printed.string());
             std::string const dot(std::istreambuf_iterator<char>(in), {});
             EXPECT_NE(dot.find("digraph"), std::string::npos) << dot;
             EXPECT_NE(dot.find(pluck), std::string::npos) << dot;
         }},
    };
    for (auto const& row : rows) {
        // Cleared for each row because effects may call the core themselves, as the note-off does.
        h.notified.clear();
        h.dirty = 0;
        row.call(h.core);
        EXPECT_EQ(h.notified, row.notified) << row.name;
        // Sending a value that is already set still counts as one dirty call, as the row "same
        // value again" expects.
        EXPECT_EQ(h.dirty, row.dirty) << row.name;
        // Runs after the comparisons, so whatever it triggers is not charged to the row.
        row.effect();
    }

    // The tone switched on above plays.
    h.render(40);
    EXPECT_GT(h.rmsOfLast(4800), 0.001);

    // A value of the wrong kind raises the engine's text before any host callback.
    h.dirty = 0;
    h.notified.clear();
    try {
        // OnOff takes a bool, and a floating-point value is not converted to one.
        h.core.onParameterMessage(tone, "OnOff", 0.5);
        ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(std::string_view(e.what()), "");
    }
    EXPECT_EQ(h.dirty, 0);
    EXPECT_TRUE(h.notified.empty());

    // A property the instance lacks is reported to the UI, and the host is
    // told as after any property message.
    drain(h.core);
    // The filter accepted this same property above; the tone has none of that name. In contrast to
    // the wrong kind of value, this raises no exception.
    h.core.onPropertyMessage(tone, "CM", Engine::PropertyValue{std::uint32_t{1}});
    EXPECT_EQ(h.notified, std::vector<bool>{true});
    EXPECT_EQ(h.dirty, 0);
    std::vector<communication::Notification> unknown;
    for (auto const& n : drain(h.core)) {
        if (n.key.domain == "warning" && n.key.action == "unknown-property") {
            unknown.push_back(n);
        }
    }
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(text(unknown[0].parameters.at("instanceID")), tone);
    EXPECT_EQ(text(unknown[0].parameters.at("propertyID")), "CM");
}

TEST(TarnProcessorUiOperations, APropertyBatchIsAnsweredWithItsRecordsInOneReply)
{
    Harness h;
    h.build();
    std::vector<std::string> replies;
    auto const reply = [&](std::string const& text) { replies.push_back(text); };
    // Even an empty batch is answered, and the reply has been called by the time the operation
    // returns, so the count can be checked straight away.
    h.core.onPropertyMessages("rpc-1", {}, reply);
    ASSERT_EQ(replies.size(), 1u);
    // Compared as parsed JSON, so spacing and key order do not matter.
    EXPECT_EQ(boost::json::parse(replies[0]),
              boost::json::parse(R"({"domain":"rpc","notification":{"action":"completed",)"
                                 R"("parameters":{"rpcid":"rpc-1","result":[]}}})"));

    // No instance is called "nobody". The failure comes back as an error record inside a completed
    // reply and not as an exception.
    h.core.onPropertyMessages("rpc-2", {{"nobody", "X", Engine::PropertyValue{1.0f}}}, reply);
    ASSERT_EQ(replies.size(), 2u);
    // answer has to outlive the references taken into it below.
    auto const answer = boost::json::parse(replies[1]).as_object();
    auto const& parameters = answer.at("notification").at("parameters").as_object();
    EXPECT_EQ(text(parameters.at("rpcid")), "rpc-2");
    auto const& result = parameters.at("result").as_array();
    ASSERT_EQ(result.size(), 1u) << replies[1];
    EXPECT_EQ(text(result[0].at("domain")), "error");
    EXPECT_EQ(text(result[0].at("notification").at("action")), "graph");
    // Neither the empty batch nor the failing one reaches a host callback.
    EXPECT_TRUE(h.notified.empty());
    EXPECT_EQ(h.dirty, 0);
    auto drained = TarnProcessorAccess::getNotifications(h.core);
    for (auto const& n : drained.updates.notifications) {
        EXPECT_NE(n.key.domain, "error") << "the batch's records stay out of the core's stores";
    }
}

TEST(TarnProcessorUiOperations, PerformanceUiAndUiStateMergeByKey)
{
    Harness h;
    h.core.onUpdatePerformUiProperties(boost::json::object{{"a", 1}});
    EXPECT_EQ(h.notified, std::vector<bool>{true});
    h.core.onUpdatePerformUiProperties(boost::json::object{{"a", 1}});
    EXPECT_EQ(h.notified, std::vector<bool>{true}) << "equal values call nothing";
    h.core.onUpdatePerformUiProperties(boost::json::object{{"b", 2}});
    EXPECT_EQ(h.notified, (std::vector<bool>{true, true}));
    // The second key joined the first instead of replacing the object.
    EXPECT_EQ(h.core.projectContext().asInstrument().performanceUI, (boost::json::object{{"a", 1}, {"b", 2}}));

    h.core.onUpdateUiState(boost::json::object{{"w", 1}, {"h", 2}});
    h.core.onUpdateUiState(boost::json::object{{"w", 3}});
    // An empty object changes nothing: {w:1, h:2} becomes {w:3, h:2} with the second call and
    // stays so.
    h.core.onUpdateUiState(boost::json::object{});
    EXPECT_EQ(h.core.uiState(), (boost::json::object{{"w", 3}, {"h", 2}}));
    // Still the two calls from the performance values above; updates of the UI state do not notify
    // the host.
    EXPECT_EQ(h.notified.size(), 2u);
}

TEST(TarnProcessorUiOperations, TheUserLibraryIsRevealedOrTheLibraryFolderWithAWarning)
{
    Harness h;
    std::vector<std::vector<std::string>> started;
    // The replacement records the command line instead of starting a program. setLauncher returns
    // the launcher it displaces, which the last line installs again.
    auto const previous = Platform::setLauncher([&](std::vector<std::string> const& argv) { started.push_back(argv); });
    auto const library = h.settings->root / "user-lib";
    fs::create_directories(library / "alice");
    std::ofstream((library / "bob").string()) << "a file";
    // The names stand for an existing folder, a plain file, nothing at all and a path leading out
    // of the library. Only the first is revealed; the others fall back to the library folder.
    for (std::string const user : {"alice", "bob", "carol", "../x"}) {
        started.clear();
        // A capture for each user keeps a warning about one name from satisfying the check for the
        // next.
        Engine::Testing::LogCapture log;
        h.core.onShowUserLibraryInShell(user);
        ASSERT_EQ(started.size(), 1u) << user;
        auto const shown = user == "alice" ? library / "alice" : library;
        // The folder is searched for among all arguments, so the test does not depend on the
        // program and options used to open it.
        EXPECT_NE(std::find(started[0].begin(), started[0].end(), shown.string()), started[0].end())
            << user << ": " << started[0].back();
        if (user != "alice") {
            // Streaming a path puts it in double quotes, and the log text has those inside its
            // single quotes: '"/lib/bob"'. Building the expectation with the same operator also
            // covers escaped characters.
            std::ostringstream quoted;
            quoted << (library / fs::path(user));
            EXPECT_NE(log.text().find("WARN: User library does not exist or is not a directory '" + quoted.str() + "'"),
                      std::string::npos)
                << log.text();
        }
    }
    Platform::setLauncher(previous);
}

// ---- timer, block hook, dump --------------------------------------------------------

TEST(TarnProcessorTimer, TheEditorCallbackRunsAfterTheEngineTickUntilReplaced)
{
    Harness h;
    int first = 0;
    int second = 0;
    // A tick with no callback registered must be harmless.
    h.core.onTimer();
    h.core.registerEditorTimerCallback([&] { ++first; });
    h.core.onTimer();
    // Registering replaces and does not add: first stays at its one call from the tick before,
    // while second gets the two ticks that follow.
    h.core.registerEditorTimerCallback([&] { ++second; });
    h.core.onTimer();
    h.core.onTimer();
    // An empty function takes the callback away. The next tick must notice that, since calling an
    // empty std::function throws.
    h.core.registerEditorTimerCallback({});
    h.core.onTimer();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST(TarnProcessorTimer, TheBlockHookAllocatesNothing)
{
    Harness h;
    // Created after the harness, so that only the hook's own allocations are counted.
    Morvel::Testing::NoAllocationGuard guard;
    for (int i = 0; i < 100; ++i) {
        h.core.afterBlockProcessing(false);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}

TEST(TarnProcessorStateDump, ThirteenNotificationsInFixedOrderFromTheCoresState)
{
    Harness h;
    h.build();
    // Mapping, assignment, name and UI state are set so that their sections of the dump have
    // something to show.
    h.core.onParameterMidiMappingMessage(tone, "Volume", 7);
    h.core.onAssignHostParameterMessage(tone, "Volume", 2);
    h.core.onRenameHostParameterMessage(2, "Loud");
    h.core.onUpdateUiState(boost::json::object{{"w", 1}});
    auto const dump = TarnProcessorAccess::createFullStateDump(h.core);
    // The later checks address the dump by position, so a change to this order also means changing
    // the indexes below and in the golden file test.
    std::vector<std::pair<std::string, std::string>> const expected{
        {"content", "protocol"},
        {"content", "engine"},
        {"content", "properties"},
        {"ui-global", "state"},
        {"content", "application-settings"},
        {"project", "state"},
        {"grid", "state"},
        {"structure", "instances"},
        {"content", "availableModules"},
        {"structure", "midiCCMappingChanged"},
        {"structure", "midiLearnArmed"},
        {"grid", "hostAutomationMappingChanged"},
        {"grid", "hostAutomationNamingChanged"}};
    // Fatal because the loop indexes expected by the dump's length.
    ASSERT_EQ(dump.size(), expected.size());
    for (std::size_t i = 0; i < dump.size(); ++i) {
        EXPECT_EQ(dump[i].key.domain, expected[i].first) << i;
        EXPECT_EQ(dump[i].key.action, expected[i].second) << i;
    }
    EXPECT_EQ(text(dump[0].parameters.at("version")), "0.1");
    EXPECT_EQ(text(dump[1].parameters.at("version")), "1.2.3.4");
    EXPECT_EQ(text(dump[1].parameters.at("branchName")), "master");
    auto const build = Application::SoftwareInfo::build();
    // The build text begins with the commit hash, cut to 8 characters, and ends with a date of 10.
    EXPECT_EQ(text(dump[1].parameters.at("commitHash")), build.substr(0, 8));
    EXPECT_EQ(text(dump[1].parameters.at("buildDate")), build.substr(build.size() - 10));
    EXPECT_EQ(text(dump[2].parameters.at("instanceId")), h.core.identity());
    EXPECT_EQ(text(dump[2].parameters.at("pluginType")), "VST3");
    EXPECT_EQ(text(dump[2].parameters.at("deviceId")), h.core.deviceId());
    EXPECT_EQ(dump[3].parameters.at("state"), (boost::json::object{{"w", 1}}));
    // With no port the dump does not throw as backgroundServiceUrl does; it carries an address
    // under .invalid, a reserved ending that never resolves.
    EXPECT_EQ(text(dump[4].parameters.at("downloadServiceUrl")), "http://service-port-unavailable.invalid/");
    EXPECT_EQ(text(dump[5].parameters.at("type")), "valid-instrument");
    // MIDI input, tone and audio output, the graph the harness builds.
    EXPECT_EQ(dump[7].parameters.at("instances").as_array().size(), 3u);
    EXPECT_EQ(dump[8].parameters.at("moduleList").as_array().size(), Engine::ModuleCreator::getAvailableModules().size());
    EXPECT_TRUE(dump[10].parameters.empty()) << "nothing armed";
    EXPECT_FALSE(dump[9].parameters.at("ccMapping").as_array().empty());
    EXPECT_EQ(keysOf(dump[12]), std::vector<std::string>{"hostAutomationNames"});

    // A port and an armed parameter are added to the same core. The second dump must show both, so
    // a dump is made from the current state at every call.
    h.settings->port = 80;
    h.core.onArmMidiLearnMessage(tone, "Volume");
    auto const armed = TarnProcessorAccess::createFullStateDump(h.core);
    EXPECT_EQ(text(armed[4].parameters.at("downloadServiceUrl")), "http://127.0.0.1:80");
    // The record for an armed parameter has these two keys, where the unarmed one above was empty.
    EXPECT_EQ(keysOf(armed[10]), (std::vector<std::string>{"instanceID", "parameterID"}));
    EXPECT_EQ(TarnProcessorAccess::getActiveLog(), "file://" + Platform::getActiveLogFile().string());
}

TEST(TarnProcessorStateDump, AFixedStateEncodesToTheGoldenFile)
{
    Harness h;
    h.build();
    h.core.onParameterMidiMappingMessage(tone, "Volume", 7);
    h.core.onAssignHostParameterMessage(tone, "Volume", 2);
    h.core.onRenameHostParameterMessage(2, "Loud");
    h.core.onUpdateUiState(boost::json::object{{"w", 1}});
    auto actual = communication::encodeNotifications(TarnProcessorAccess::createFullStateDump(h.core));

    // What comes from the core, the build and the registry is checked here
    // and stands in the file as a placeholder.
    auto parameters = [&](std::size_t i) -> boost::json::object& {
        // at() throws on a missing index or key, so a lost section fails here instead of being
        // created empty.
        return actual.at(i).at("notification").at("parameters").as_object();
    };
    // Values that differ from run to run or build to build cannot stand in a fixed file. Each is
    // compared with its source first and then overwritten with its placeholder, so masking it does
    // not lose the check.
    auto replace = [&](std::size_t i, std::string_view key, boost::json::value const& expected,
                       std::string_view placeholder) {
        EXPECT_EQ(parameters(i).at(key), expected) << key;
        parameters(i)[key] = placeholder;
    };
    auto const build = Application::SoftwareInfo::build();
    replace(1, "buildDate", boost::json::string(build.substr(build.size() - 10)), "<build date>");
    replace(1, "commitHash", boost::json::string(build.substr(0, 8)), "<commit hash>");
    replace(2, "instanceId", boost::json::string(h.core.identity()), "<instance id>");
    replace(2, "deviceId", boost::json::string(h.core.deviceId()), "<device id>");
    auto& modules = parameters(8).at("moduleList").as_array();
    auto const available = Engine::ModuleCreator::getAvailableModules();
    ASSERT_EQ(modules.size(), available.size());
    for (std::size_t i = 0; i < available.size(); ++i) {
        // The list must follow the registry's own order, as entries are compared by position.
        EXPECT_EQ(text(modules[i].at("id")), available[i].moduleID) << i;
    }
    // This overwrites the array that modules refers to, so that reference must not be used from
    // here on.
    parameters(8)["moduleList"] = "<available modules>";

    auto const file = fs::path(Morvel::Testing::sourceDirectory().string()) / "src/Application/TarnProcessor/tests/data" /
                      "full-state-dump.json";
    std::ifstream in(file.string());
    // Fatal because parsing the empty text of a missing file would throw and hide the path.
    ASSERT_TRUE(in) << file;
    auto const golden = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // Parsed values are compared, so the layout of the file is free. On failure the actual dump is
    // printed in full.
    EXPECT_EQ(boost::json::value(actual), golden) << boost::json::serialize(actual);
}

// ---- authoring refusals -------------------------------------------------------------

TEST(TarnProcessorAuthoring, IdsThatAreNotOnePathComponentAreRefusedBeforeAnyFileIsTouched)
{
    Harness h;
    // Both the exception type and its exact text are required. Another type is not caught here and
    // fails the test.
    auto expectInvalid = [](std::function<void()> const& call, std::string_view text) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(std::string_view(e.what()), text);
        }
    };
    // The empty name and "." would mean the parent folder itself, ".." and "../x" lead out of it,
    // and "a/b" reaches a level deeper.
    for (std::string const id : {"", ".", "..", "../x", "a/b"}) {
        expectInvalid([&] { h.core.updateInstrumentMetadata(id, "name", "n"); }, "invalid instrument id");
        expectInvalid([&] { h.core.remapSampleUrisForInstrument(id, {}); }, "invalid instrument id");
        expectInvalid([&] { h.core.releaseFactoryInstrument(id, {}, {}, "", {}, "l", 1); }, "invalid instrument id");
        // The user id is valid here and the instrument id is valid below, so each message can only
        // come from the one bad argument.
        expectInvalid([&] { h.core.compressInstrument({}, "user", id); }, "invalid instrument id");
        // An empty user id is left out, as this test makes no statement about it.
        if (!id.empty()) {
            expectInvalid([&] { h.core.compressInstrument({}, id, "instrument"); }, "invalid user id");
        }
    }
    fs::create_directories(h.settings->root / "presets");
    expectInvalid([&] { h.core.releaseFactoryPresets({(h.settings->root / "other.mvpst").string()}, "[]"); },
                  "preset path outside the preset folder");
    // As plain text this path starts with the preset folder, but ".." leads to x.mvpst beside it.
    // Comparing prefixes without resolving the path would let it through.
    expectInvalid(
        [&] { h.core.releaseFactoryPresets({(h.settings->root / "presets" / ".." / "x.mvpst").string()}, "[]"); },
        "preset path outside the preset folder");
    EXPECT_EQ(h.io->writes, 0);
}

TEST(TarnProcessorAuthoring, EachFrontHandsTheInstrumentFolderToItsServiceAndPassesItsErrorsOn)
{
    Harness h;
    // The preset folder exists while the preset does not, so the path check passes and the error
    // comes from the service.
    fs::create_directories(h.core.presetsDir());
    auto const folder = h.core.instrumentsDir() / "absent";
    auto const preset = h.core.presetsDir() / "missing.mvpst";
    auto& io = *h.io;
    // Each front is compared with a direct call of its service, so the test pins that both fail
    // alike without repeating the error texts.
    struct Row {
        char const* name;
        std::function<void()> front;
        std::function<void()> service; ///< the content service called directly with the same folder
    };
    std::vector<Row> const rows{
        {"metadata", [&] { h.core.updateInstrumentMetadata("absent", "name", "n"); },
         [&] { Application::MetadataService::updateInstrumentMetadata(io, folder, "name", "n"); }},
        {"release", [&] { h.core.releaseFactoryInstrument("absent", {}, {}, "[]", {}, "lineage", 3); },
         [&] { Application::releaseFactoryInstrument(folder, {}, {}, io, "[]", {}, "lineage", 3); }},
        {"remap", [&] { h.core.remapSampleUrisForInstrument("absent", {{"user://a/x.wav", "user://a/y.wav"}}); },
         [&] { Application::remapAssetUris(folder, {}, {{"user://a/x.wav", "user://a/y.wav"}}, io); }},
        {"presets", [&] { h.core.releaseFactoryPresets({preset.string()}, "[]"); },
         [&] { Application::releaseFactoryPresets({preset}, "[]", io); }},
        {"compress", [&] { h.core.compressInstrument({}, "me", "absent"); },
         [&] { Application::collectSampleUris(folder, {}, io); }},
    };
    for (auto const& row : rows) {
        auto const expected = PersistencyTesting::outcome(row.service);
        // Without this, two calls that both succeeded would also count as agreeing.
        EXPECT_NE(expected, "ok") << row.name;
        EXPECT_EQ(PersistencyTesting::outcome(row.front), expected) << row.name;
    }
    // None of the failing calls may leave the instrument folder behind.
    EXPECT_FALSE(fs::exists(folder));
}

TEST(TarnProcessorAuthoring, WritingATextFileNeedsTheProjectLocationAndASavedInstrument)
{
    Harness h;
    // The instrument has not been saved, so there is no folder to write into. The refusal is a
    // return value and not an exception.
    EXPECT_FALSE(h.core.writeFileToDisk("notes.txt", "project", "text")) << "never saved";
    EXPECT_FALSE(h.core.writeFileToDisk("notes.txt", "Project", "text"));
    EXPECT_EQ(h.io->writes, 0);
}

TEST(TarnProcessorAuthoring, PatchIdsLeaveOutTransactionSiblings)
{
    Morvel::Testing::TemporaryDirectory folder;
    fs::path const root(folder.path().string());
    Application::IOImplementation io;
    // A missing patch folder means no patches and is not an error.
    EXPECT_TRUE(TarnProcessor_detail::collectAllPatchIds(root, io).empty()) << "no patch folder";
    fs::create_directories(root / "patches");
    // Only p1.json is a patch. The next two are the temporary and backup copies that can lie
    // beside it during a write, and the last lacks the .json ending.
    for (auto const* name : {"p1.json", "p1_tempfile_.json", "p1_backup_.json", "notes.txt"}) {
        std::ofstream((root / "patches" / name).string()) << "{}";
    }
    // The id is the file name without its ending. Had the siblings been kept, one patch would
    // appear as three.
    EXPECT_EQ(TarnProcessor_detail::collectAllPatchIds(root, io), std::vector<std::string>{"p1"});
}

} // namespace
} // namespace Vesk
