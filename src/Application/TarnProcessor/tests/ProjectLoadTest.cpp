// Loading instruments from their folders: every refusal with its record, its
// log line and nothing changed, the version check, the mappings kept or
// taken from the archive, patches laid over the instrument, and the reloads.

#include "Application/Testing/CoreHarness.h"

#include "Persistency/Testing/KeyFixture.h"

#include "Application/ProjectFilepaths.h"
#include "Engine/Testing/LogCapture.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/PatchContainer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Vesk {
namespace {

namespace fs = boost::filesystem;
using namespace Vesk::Testing;

// Loads instruments into a harnessed core from folders the fixture writes itself. SetUp captures
// the archive and the module instances of a freshly built engine, and the loading tests sign
// variations of these to disk before calling projectLoad. Outcomes are read from the project
// context, from the notifications that drain() takes out of the core, and from captured log text.
// Notifications pile up until they are drained, so a test drains before the step it wants to
// judge. State is kept between the loads of a test, which lets one load be checked against what
// the previous one left.
class ProjectLoad : public PersistencyTesting::SuiteWithTestKeys {
protected:

    void SetUp() override
    {
        // The factory folder has to exist before anything is loaded: without it a load ends in
        // error/missing-content-location, as the last refusal row shows.
        fs::create_directories(h.settings->root / "factory");
        fs::create_directories(h.core.instrumentsDir());
        h.build();
        // Mapped before the archive is taken, so every container written from the archive carries
        // Volume on CC 7. In the other order the stored instruments would hold no such mapping and
        // the expectations of 7 after a load would fail.
        h.core.onParameterMidiMappingMessage(tone, "Volume", 7);
        archive = h.core.getInstrumentArchive();
        instances = h.core.getInstantiatedModules();
    }

    // The id is the only part that varies. The minimum version 1.2.3 passes the version check of
    // the running core, so a test that wants a refusal has to change one field of the result, and
    // that field is then the sole cause.
    Persistency::Instrument::Metadata metadata(std::string const& id) const
    {
        Persistency::Instrument::Metadata m;
        m.name = "Stored";
        m.id = id;
        m.creatorNickname = "maker";
        m.creatorUid = "uid-1";
        m.minRequiredAppVersion = "1.2.3";
        return m;
    }

    /// An instrument folder with a user-signed container of `elements`.
    fs::path writeInstrument(std::string const& id, std::vector<Persistency::StateElement> const& elements,
                             Persistency::Instrument::Metadata const& meta)
    {
        auto const root = h.core.instrumentsDir() / id;
        // An output stream does not create folders, so the patches folder is made here for a later
        // writePatch. Calling this again for the same id leaves the patches already there in place
        // and replaces the container alone.
        fs::create_directories(root / "patches");
        std::ofstream out(Application::ProjectFilepaths::instrumentContainerFilepath(root).string(), std::ios::binary);
        // The performance UI is the same in every container. A test can therefore tell a UI taken
        // from disk, which has the key "view", from one changed in memory.
        Persistency::Instrument::Writer::writeContainer(out, elements, boost::json::object{{"view", "perf"}}, meta, {},
                                                        {});
        return root;
    }
    // Uses one id for both the folder and the metadata, and the unmodified archive: the plain
    // valid instrument.
    fs::path writeInstrument(std::string const& id) { return writeInstrument(id, archive, metadata(id)); }

    /// A user-signed patch of the instrument's instances, naming `instrumentId`.
    void writePatch(fs::path const& root, std::string const& patchId, std::string const& instrumentId = "i1")
    {
        // The patch id goes into the file name only; the writer below is not given it. A loaded
        // patch with id "p1" thus got that id from the request, not from the content.
        std::ofstream out(Application::ProjectFilepaths::patchPath(root, patchId).string(), std::ios::binary);
        // Creator uid-2/patcher differs from the instrument's uid-1/maker, so a context showing
        // the wrong one of the two is noticed. The instance states are those of SetUp, which match
        // the instances in the archive.
        Persistency::Patch::Writer::writePatch(out, {"Soft", instrumentId, "uid-2", "patcher", false}, instances, {},
                                               {"1.2.3.4", "build"}, {});
    }

    std::vector<communication::Notification> drain()
    {
        return TarnProcessorAccess::getNotifications(h.core).updates.notifications;
    }
    // Keeps the engine's order, so comparing two results also notices instances that were merely
    // reordered.
    std::vector<std::string> instanceIds() const
    {
        std::vector<std::string> ids;
        for (auto const& instance : h.core.getInstantiatedModules()) {
            ids.push_back(instance.instanceID);
        }
        return ids;
    }

    Harness h;
    std::vector<Persistency::StateElement> archive;
    std::vector<Engine::ModuleInstanceDescriptor> instances;
};

TEST_F(ProjectLoad, AStoredInstrumentReplacesTheEngineAndTheContext)
{
    auto const root = writeInstrument("i1");
    // Empties the project first. A new project holds two modules, so the three instances expected
    // below can only have come from the container.
    h.core.projectNew();
    drain();
    h.notified.clear();
    h.core.projectLoad("i1", std::nullopt);

    auto const& context = h.core.projectContext().asInstrument();
    EXPECT_EQ(context.root, root);
    EXPECT_EQ(context.id, "i1");
    EXPECT_EQ(context.name, "Stored");
    EXPECT_EQ(context.performanceUI, (boost::json::object{{"view", "perf"}}));
    // With no patch requested the context still gets one: "init", which borrows the instrument's
    // own id and creator. A patch id equal to the instrument id is therefore the sign that no
    // stored patch is active.
    EXPECT_EQ(context.patch, (Application::ProjectContext::Patch{"init", "i1", "uid-1", "maker", false}));
    EXPECT_EQ(h.core.loadedInstrumentMetadata(), metadata("i1"));
    EXPECT_EQ(instanceIds().size(), 3u);
    EXPECT_EQ(h.core.getMidiCCMapping().at({tone, "Volume"}), 7);
    EXPECT_EQ(h.notified, std::vector<bool>{true});
    std::vector<fs::path> roots;
    auto connection = h.core.connectOnInstrumentRootChanged([&](fs::path const& r) { roots.push_back(r); });
    EXPECT_EQ(roots, std::vector<fs::path>{root}) << "a new observer learns the root at once";
    // Counts by adding the comparison's result, 0 or 1, for each record. Exactly one state record
    // is wanted; a second would mean the load reported the project twice.
    int states = 0;
    for (auto const& n : drain()) {
        states += n.key.domain == "project" && n.key.action == "state";
        EXPECT_NE(n.key.domain, "error") << n.key.action;
    }
    EXPECT_EQ(states, 1);
}

// Runs a table of refusals against one core that already holds i1, so each refused load has a
// context, metadata and instances to leave untouched. The rows share the disk and no preparation
// is undone, which makes their order matter.
TEST_F(ProjectLoad, EveryRefusalReportsAndChangesNothing)
{
    writeInstrument("i1");
    h.core.projectLoad("i1", std::nullopt);
    auto const root = h.core.instrumentsDir();
    // Everything but the version is valid and signed, so nothing else can cause the refusal.
    auto const tooNew = [&] {
        auto m = metadata("new");
        m.minRequiredAppVersion = "9.0.0";
        writeInstrument("new", archive, m);
    };
    auto const nameless = [&] {
        auto m = metadata("nameless");
        m.name.reset();
        writeInstrument("nameless", archive, m);
    };
    // The elements are removed before signing. The signature holds, and the load gets as far as
    // restoring the grid before it fails.
    auto const gridless = [&] {
        auto elements = archive;
        std::erase_if(elements, [](auto const& e) { return e.domain == "grid"; });
        writeInstrument("gridless", elements, metadata("gridless"));
    };
    // Well-formed JSON without a signature. The trailing underscore is needed because "unsigned"
    // is a keyword.
    auto const unsigned_ = [&] {
        fs::create_directories(root / "unsigned");
        std::ofstream((root / "unsigned" / "instrumentContainer.json").string()) << R"({"instrument":[]})";
    };
    // Turns "Stored" into "Xtored" in place. The length and the JSON structure stay as they were,
    // so it is the signature check that has to notice the change.
    auto const tampered = [&] {
        auto const file = writeInstrument("tampered") / "instrumentContainer.json";
        std::fstream io(file.string(), std::ios::in | std::ios::out | std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(io)), {});
        auto const at = content.find("Stored");
        ASSERT_NE(at, std::string::npos);
        // Besides finding the byte, the seek is what a file stream requires when it goes from
        // reading to writing.
        io.seekp(static_cast<std::streamoff>(at));
        io.put('X');
    };
    // The folder is not moved back, so this preparation belongs to the last row; a row placed
    // after it would load without factory content too.
    auto const missingFactory = [&] { fs::rename(h.settings->root / "factory", h.settings->root / "gone"); };
    // The expected paths are spelled out instead of being asked from ProjectFilepaths, which also
    // pins the file names themselves.
    auto const container = [&](std::string const& id) { return (root / id / "instrumentContainer.json").string(); };
    auto const patchFile = [&](std::string const& id) { return (root / "i1" / "patches" / (id + ".json")).string(); };
    // Instrument i2's own, validly signed patch, copied into i1's folder.
    auto const foreign = [&] { writePatch(root / "i1", "p2", "i2"); };
    // The file opens, but reading it fails at once.
    auto const unreadable = [&](std::string const& file) {
        // The path is captured by value because the argument is a temporary that is gone before
        // the row runs. The inner function copies it again, since it stays installed in the
        // harness after this one returns.
        return [&, file] {
            h.io->openAnswer = [file](fs::path const& p) -> std::unique_ptr<std::istream> {
                if (p.string() != file) {
                    // A null answer leaves the open to the real file system. The unreadable patch
                    // row needs that: i1's container must still open normally for the load to
                    // reach p3.
                    return nullptr;
                }
                auto stream = std::make_unique<std::istringstream>("{}");
                // The stream is not null and has content, but with badbit set every read fails.
                // This separates "cannot be read" from "does not exist".
                stream->setstate(std::ios::badbit);
                return stream;
            };
        };
    };
    auto const unreadableContainer = unreadable(container("i1"));
    auto const unreadablePatch = [&] {
        // The patch really exists on disk, so the row is not mistaken for a missing file. Only the
        // open is answered by the harness.
        writePatch(root / "i1", "p3");
        unreadable(patchFile("p3"))();
    };
    std::string const unreadablePatchData = "Unable to read patch data. Need help? Contact our support team";
    // Empty fields relax a row: no prepare function means nothing to set up, and an empty filepath
    // or message is not compared. A patchRecord that is absent skips the second read, an empty one
    // says the patch file reads without complaint, and any other text is the message that read
    // must report.
    struct Row {
        char const* name;
        std::function<void()> prepare;
        std::string id;
        std::optional<std::string> patch;
        std::string kind; ///< domain/action of the last error record
        std::string filepath;
        std::string message;
        std::string log;
        /// For a patch row, what reading the patch file reports on its own:
        /// the record pushed before the load's own (which the store keeps).
        std::optional<std::string> patchRecord = std::nullopt;
    };
    // The factory row must stay last, because its preparation persists. The invalid instrument id
    // is reported as given, "../i1", whereas the container and patch rows that name a file give
    // its full path.
    std::vector<Row> const rows{
        {"container missing", {}, "absent", std::nullopt, "error/file-open", container("absent"),
         "Instrument data file does not exist. Need help? Contact our support team", ""},
        {"invalid instrument id", {}, "../i1", std::nullopt, "error/file-open", "../i1", "invalid instrument id",
         "ERROR: Refusing to load instrument with invalid id '../i1'"},
        {"too new", tooNew, "new", std::nullopt, "error/file-open", container("new"),
         "Instrument requires the latest MORVEL version", "ERROR: Instrument id=new requires newer app version 9.0.0"},
        {"no name", nameless, "nameless", std::nullopt, "error/file-open", container("nameless"),
         "Can't read project meta data from file.", "ERROR: Metadata parsing did not deliver id and name"},
        {"unsigned", unsigned_, "unsigned", std::nullopt, "error/deserialisation", "",
         "Bad instrument or patch file. Need help? Contact our support team",
         "ERROR: unsigned instrument: '" + container("unsigned") + "'"},
        {"tampered", tampered, "tampered", std::nullopt, "error/deserialisation", "",
         "Bad instrument or patch file. Need help? Contact our support team",
         "ERROR: invalid instrument signature: '" + container("tampered") + "'"},
        {"no grid", gridless, "gridless", std::nullopt, "error/deserialisation", "", "Unable to load instrument",
         "ERROR: Unable to load grid and/or instances"},
        {"missing patch", {}, "i1", "p9", "error/file-open", patchFile("p9"), unreadablePatchData,
         "ERROR: Can not load patch data for p9 for instrument at '" + (root / "i1").string() + "'",
         "Patch data file does not exist"},
        {"patch of another instrument", foreign, "i1", "p2", "error/file-open", patchFile("p2"),
         "Patch belongs to another instrument.",
         "ERROR: Patch p2 belongs to instrument 'i2', not to the instrument at '" + (root / "i1").string() + "'",
         ""},
        {"container unreadable", unreadableContainer, "i1", std::nullopt, "error/file-open", container("i1"),
         "Can't access instrument container file.", ""},
        {"patch unreadable", unreadablePatch, "i1", "p3", "error/file-open", patchFile("p3"), unreadablePatchData,
         "ERROR: Can not load patch data for p3 for instrument at '" + (root / "i1").string() + "'",
         "Can't access patchPath data file."},
        {"invalid patch id", {}, "i1", "../p", "error/file-open", (root / "i1" / "patches" / "../p.json").string(),
         "Unable to read patch data. Need help? Contact our support team",
         "ERROR: Can not load patch data for ../p for instrument at '" + (root / "i1").string() + "'"},
        {"factory folder missing", missingFactory, "i1", std::nullopt, "error/missing-content-location", "", "", ""},
    };
    for (auto const& row : rows) {
        // Calling an empty std::function throws, so rows without a preparation are skipped here.
        if (row.prepare) {
            row.prepare();
        }
        drain();
        h.notified.clear();
        // Held by value. A reference could follow the core's own context, and the comparison after
        // the load would then compare it with itself.
        auto const context = h.core.projectContext();
        auto const metadataBefore = h.core.loadedInstrumentMetadata();
        auto const ids = instanceIds();
        // Made anew for each row and after its preparation, so the text searched below holds the
        // lines of this load alone.
        Engine::Testing::LogCapture log;
        h.core.projectLoad(row.id, row.patch);
        EXPECT_EQ(h.core.projectContext(), context) << row.name;
        EXPECT_EQ(h.core.loadedInstrumentMetadata(), metadataBefore) << row.name;
        EXPECT_EQ(instanceIds(), ids) << row.name;
        EXPECT_TRUE(h.notified.empty()) << row.name;
        communication::Notification const* error = nullptr;
        // error will point into this vector, so the drained records need a name that lives to the
        // end of the row.
        auto const notes = drain();
        for (auto const& n : notes) {
            EXPECT_FALSE(n.key.domain == "project") << row.name;
            if (n.key.domain == "error") {
                // Later errors overwrite earlier ones: the load's own refusal comes after anything
                // the reading of the patch file reported.
                error = &n;
            }
        }
        if (row.patchRecord) {
            // Reads the patch file on its own, outside a load. For p2 this succeeds, which proves
            // that the load refused it for naming i2 and not for a bad file; for p3 it fails with
            // the access message.
            auto const read = h.core.readPatch(fs::path(row.filepath));
            auto const own = drain();
            EXPECT_EQ(read.has_value(), row.patchRecord->empty()) << row.name;
            if (row.patchRecord->empty()) {
                EXPECT_TRUE(own.empty()) << row.name << ": the patch file itself reads";
            } else {
                ASSERT_EQ(own.size(), 1u) << row.name;
                EXPECT_EQ(own[0].key.domain + "/" + own[0].key.action, "error/file-open") << row.name;
                EXPECT_EQ(text(own[0].parameters.at("filepath")), row.filepath) << row.name;
                EXPECT_EQ(text(own[0].parameters.at("message")), *row.patchRecord) << row.name;
            }
        }
        // Cleared only now, because the separate read above must meet the same unreadable stream
        // as the load did.
        h.io->openAnswer = {};
        ASSERT_NE(error, nullptr) << row.name;
        EXPECT_EQ(error->key.domain + "/" + error->key.action, row.kind) << row.name;
        if (!row.filepath.empty()) {
            EXPECT_EQ(text(error->parameters.at("filepath")), row.filepath) << row.name;
        }
        if (!row.message.empty()) {
            EXPECT_EQ(text(error->parameters.at("message")), row.message) << row.name;
        }
        if (row.kind == "error/missing-content-location") {
            EXPECT_EQ(text(error->parameters.at("locationType")), "factory") << row.name;
        }
        // A row without a log line passes here: an empty string is found at position 0.
        EXPECT_NE(log.text().find(row.log), std::string::npos) << row.name << "\n" << log.text();
    }
}

TEST_F(ProjectLoad, OnlyMajorAndMinorOfTheMinimumVersionCount)
{
    struct Case {
        char const* running;
        std::optional<std::string> minimum;
        bool accepted;
    };
    for (auto const& c : {Case{"2.4.1.0", "2.5.0", false}, Case{"2.4.1.0", "2.4.99", true},
                          Case{"2.9.3.0", "3.0.0", false}, Case{"3.0.0.0", "2.9.0", true},
                          Case{"2.4.1.0", "2.5", false}, Case{"2.4.1.0", std::nullopt, true},
                          Case{"10.0.0.0", "9.9.9", true}}) {
        Persistency::Instrument::Metadata m;
        m.minRequiredAppVersion = c.minimum;
        Engine::Testing::LogCapture log;
        EXPECT_EQ(TarnProcessor_detail::checkMinimumRequiredAppVersion(c.running, m), c.accepted)
            << c.running << " " << c.minimum.value_or("none");
        if (c.minimum && *c.minimum == "2.5") {
            EXPECT_NE(log.text().find("ERROR: Can't compare minimum required app version against application "
                                      "version. instrument reports minVersion=2.5"),
                      std::string::npos);
        }
    }
}

TEST_F(ProjectLoad, AnotherPatchOfTheLoadedInstrumentKeepsTheUsersMappings)
{
    auto const root = writeInstrument("i1");
    writePatch(root, "p1");
    h.core.projectLoad("i1", std::nullopt);
    // Made after the load, so these three changes exist in memory only. If the next load took the
    // mappings from the archive, CC 21 and host parameter 5 would be gone and only CC 7 would
    // remain.
    h.core.onParameterMidiMappingMessage(tone, "OnOff", 21);
    h.core.onAssignHostParameterMessage(tone, "Volume", 5);
    h.core.onRenameHostParameterMessage(5, "Loud");
    drain();

    h.core.projectLoad("i1", "p1");
    auto const& context = h.core.projectContext().asInstrument();
    ASSERT_TRUE(context.patch);
    EXPECT_EQ(*context.patch, (Application::ProjectContext::Patch{"Soft", "p1", "uid-2", "patcher", false}));
    EXPECT_EQ(h.core.getMidiCCMapping(), (Engine::EngineCore::CCMap{{{tone, "Volume"}, 7}, {{tone, "OnOff"}, 21}}));
    EXPECT_EQ(h.core.getHostAutomationMap().at(5), (Engine::ParameterMappingKey{tone, "Volume"}));
    EXPECT_EQ(h.core.getHostAutomationNaming().at(5), "Loud");
    for (auto const& n : drain()) {
        EXPECT_NE(n.key.domain, "warning") << n.key.action;
    }

    // A different instrument without CC mapping warns; one without signal
    // mapping always does.
    auto elements = archive;
    // Taking out both elements leaves a container that still loads. The gaps show up as the two
    // log lines below and, for CC, as an empty map: i1's mappings are not carried into i2.
    std::erase_if(elements, [](auto const& e) { return e.domain == "ccMapping" || e.domain == "controlledParameters"; });
    writeInstrument("i2", elements, metadata("i2"));
    Engine::Testing::LogCapture log;
    h.core.projectLoad("i2", std::nullopt);
    EXPECT_EQ(h.core.projectContext().asInstrument().id, "i2");
    EXPECT_TRUE(h.core.getMidiCCMapping().empty());
    EXPECT_NE(log.text().find("ERROR: Unable to load CC Mapping"), std::string::npos);
    EXPECT_NE(log.text().find("ERROR: Unable to load Signal Mapping"), std::string::npos);

    drain();
    // The second load of i2 finds the same instrument loaded, so it keeps CC 3 and does not look
    // for the mapping the archive lacks. The signal mapping gets no such exemption and is reported
    // again.
    h.core.onParameterMidiMappingMessage(tone, "Volume", 3);
    Engine::Testing::LogCapture again;
    h.core.projectLoad("i2", std::nullopt);
    EXPECT_EQ(again.text().find("Unable to load CC Mapping"), std::string::npos) << "the same instrument";
    EXPECT_NE(again.text().find("ERROR: Unable to load Signal Mapping"), std::string::npos);
    EXPECT_EQ(h.core.getMidiCCMapping().at({tone, "Volume"}), 3);
}

TEST_F(ProjectLoad, ReloadingTheMetadataKeepsThePerformanceUiAndThePatch)
{
    auto const root = writeInstrument("i1");
    writePatch(root, "p1");
    h.core.projectLoad("i1", "p1");
    // Changes the UI in memory alone. The container holds {"view": "perf"}, so the key "local"
    // survives only if the metadata reload leaves the UI untouched.
    h.core.onUpdatePerformUiProperties(boost::json::object{{"local", true}});
    auto m = metadata("i1");
    m.name = "Renamed";
    m.creatorNickname = "someone";
    // The id stays i1, so the stored patch p1 still belongs to the instrument after the rewrite.
    writeInstrument("i1", archive, m);
    drain();
    h.core.reloadInstrumentMetadataFromDisk();
    auto const& context = h.core.projectContext().asInstrument();
    EXPECT_EQ(context.name, "Renamed");
    EXPECT_EQ(context.creatorNickname, "someone");
    EXPECT_TRUE(context.performanceUI.contains("local"));
    EXPECT_EQ(context.patch->id, "p1");
    EXPECT_EQ(h.core.loadedInstrumentMetadata(), m);

    m.name.reset();
    // Correctly signed but without a name: the reload has to reject the metadata as a whole, and
    // the name "Renamed" from the earlier reload remains.
    writeInstrument("i1", archive, m);
    Engine::Testing::LogCapture log;
    h.core.reloadInstrumentMetadataFromDisk();
    EXPECT_EQ(h.core.projectContext().asInstrument().name, "Renamed") << "nothing changes";
    EXPECT_NE(log.text().find("ERROR: Metadata parsing did not deliver id and name"), std::string::npos);

    // The full reload reads the patch again.
    writeInstrument("i1");
    // Unlike the metadata reload this loads the whole project, and it asks for the patch that was
    // current. Falling back to the init patch would show as the id i1 instead of p1.
    h.core.reloadCurrentProjectFromDisk();
    EXPECT_EQ(h.core.projectContext().asInstrument().name, "Stored");
    EXPECT_EQ(h.core.projectContext().asInstrument().patch->id, "p1");
}

} // namespace
} // namespace Vesk
