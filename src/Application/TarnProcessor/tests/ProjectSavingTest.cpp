// New project, save as and save over a real engine and the real file system:
// the folders and signed files they write, the records and log lines they
// report, the engine left as it was by a failed save as, and the checks of
// text files written into the saved instrument's folder.

#include "Application/Testing/CoreHarness.h"

#include "Persistency/Testing/KeyFixture.h"

#include "Application/ProjectFilepaths.h"
#include "IOAbstraction/Filesystem.h"
#include "IOAbstraction/MultipleFileWriting.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/StateArchive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace Vesk {
namespace {

namespace fs = boost::filesystem;
using namespace Vesk::Testing;

// Saves projects and patches through a harnessed core and reads the written files back with the
// signed readers. Every test makes its own harness, so the helpers take the core or a path as
// argument. Save as comes first in the usual order of calls, because it draws the id and the
// folder that project save and patch saves then depend on. Failures are provoked through hooks in
// h.io: a hook that returns an empty optional passes the question on to the real file system.
// Results are judged from the context, the drained notifications and the files on disk.
class ProjectSaving : public PersistencyTesting::SuiteWithTestKeys {
protected:

    /// The notifications the core collected since the last drain.
    static std::vector<communication::Notification> drain(TarnProcessor& core)
    {
        return TarnProcessorAccess::getNotifications(core).updates.notifications;
    }
    // The pointers refer into the given vector, so a caller keeps the drained records in a
    // variable for as long as it uses the result; passing a temporary would leave them dangling.
    static std::vector<communication::Notification const*> find(std::vector<communication::Notification> const& all,
                                                                 std::string_view domain, std::string_view action)
    {
        std::vector<communication::Notification const*> found;
        for (auto const& n : all) {
            if (n.key.domain == domain && n.key.action == action) {
                found.push_back(&n);
            }
        }
        return found;
    }
    static Persistency::Instrument::Container readContainer(fs::path const& root)
    {
        std::ifstream in(Application::ProjectFilepaths::instrumentContainerFilepath(root).string(), std::ios::binary);
        return Persistency::Instrument::Reader::readContainer(in);
    }
    // Lists bare names, subfolders included, in a set because directory iteration has no defined
    // order. A missing folder makes the iterator throw, which fails the test.
    static std::set<std::string> filesIn(fs::path const& folder)
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // Takes the full file path, so a test can place a patch under a name of its choice or into an
    // instrument it does not belong to.
    static void writePatch(fs::path const& file, std::string const& name, std::string const& instrumentId,
                           std::vector<Engine::ModuleInstanceDescriptor> const& instances)
    {
        std::ofstream out(file.string(), std::ios::binary);
        Persistency::Patch::Writer::writePatch(out, {name, instrumentId, "uid-0", "maker", false}, instances, {},
                                               {"1.2.3.4", "build"}, {});
    }

};

TEST_F(ProjectSaving, SaveAsOfANewProjectWritesOnlyTheSignedContainerUnderANewIdentity)
{
    Harness h;
    h.build();
    fs::create_directories(h.core.instrumentsDir());
    std::vector<fs::path> roots;
    // Connected while the project has no root, and the list later holds one entry: an unsaved
    // project gives a new observer no immediate call, unlike a loaded one.
    auto connection = h.core.connectOnInstrumentRootChanged([&](fs::path const& root) { roots.push_back(root); });
    h.core.projectSaveAs(boost::json::object{{"view", 1}}, {"Lead", "maker", "uid-1"}, std::nullopt);

    auto const& context = h.core.projectContext().asInstrument();
    // Fatal, because both optionals are dereferenced from here on.
    ASSERT_TRUE(context.root && context.id) << "saved";
    EXPECT_EQ(*context.root, h.core.instrumentsDir() / *context.id);
    EXPECT_EQ(context.name, "Lead");
    EXPECT_EQ(context.creatorNickname, "maker");
    EXPECT_EQ(context.creatorUid, "uid-1");
    EXPECT_EQ(context.performanceUI, (boost::json::object{{"view", 1}}));
    // The init patch carries the new instrument's id. Patch mode is recognised by the two ids
    // differing, so a fresh save as does not enter it.
    EXPECT_EQ(context.patch, (Application::ProjectContext::Patch{"init", *context.id, "uid-1", "maker", false}));
    EXPECT_EQ(roots, std::vector<fs::path>{*context.root});
    // Subfolders would be listed too, so this also shows that no patches folder is made when there
    // are no patches to copy.
    EXPECT_EQ(filesIn(*context.root), std::set<std::string>{"instrumentContainer.json"});
    EXPECT_EQ(h.notified, std::vector<bool>{true});

    auto const container = readContainer(*context.root);
    EXPECT_EQ(container.metadata.id, context.id);
    EXPECT_EQ(container.metadata.name, "Lead");
    EXPECT_EQ(container.metadata.minRequiredAppVersion, "1.2.3") << "three numbers of the version";
    EXPECT_FALSE(container.metadata.lineageID);
    EXPECT_FALSE(container.metadata.revision);
    EXPECT_FALSE(container.metadata.isFactory);
    EXPECT_EQ(container.performanceUI, (boost::json::object{{"view", 1}}));
    EXPECT_EQ(container.manifest.devices.size(), 3u);
    auto const header = Persistency::Chunks::ArchiveHeader::parse(container.archive.front());
    // The header's own format version is put into the expected value and so is not tested; what is
    // compared is the software version and the build.
    EXPECT_EQ(header, (Persistency::Chunks::ArchiveHeader(header.version, Application::SoftwareInfo::version(),
                                                          Application::SoftwareInfo::build())));

    auto const notes = drain(h.core);
    ASSERT_EQ(find(notes, "project", "state").size(), 1u);
    EXPECT_EQ(text(find(notes, "project", "state")[0]->parameters.at("root")), context.root->string());
    auto const messages = find(notes, "info", "generic-message");
    ASSERT_EQ(messages.size(), 1u);
    // The message is a structured value, so the text is searched for in its serialised form.
    EXPECT_NE(boost::json::serialize(messages[0]->parameters.at("message")).find("Lead saved successfully"),
              std::string::npos);

    // Again: the init patch is no patch mode.
    auto const firstId = *context.id;
    // Would be refused if the init patch counted as patch mode. The first id was copied
    // beforehand, as this call replaces the one in the context.
    h.core.projectSaveAs({}, {"Copy", "maker", "uid-1"}, std::nullopt);
    EXPECT_NE(h.core.projectContext().asInstrument().id, firstId);
}

TEST_F(ProjectSaving, AFailedSaveAsLeavesTheEngineAndTheContextAsTheyWere)
{
    Harness h;
    h.build();
    fs::create_directories(h.core.instrumentsDir());
    auto const before = h.core.getInstantiatedModules();
    // Lists every instance, with all but one mapped to its own name, so a single rename can be
    // followed through the save and back.
    std::map<std::string, std::string> idMap;
    for (auto const& instance : before) {
        idMap[instance.instanceID] = instance.instanceID == tone ? "renamed" : instance.instanceID;
    }
    // The failure comes at the writing of the files, when the instances have already been given
    // their new ids. That is why the old ids need to be restored.
    h.io->failWrites = true;
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, idMap);
    // Equal to a default context: the drawn id, the name and the creator have left no trace.
    EXPECT_EQ(h.core.projectContext(), Application::ProjectContext());
    std::vector<std::string> ids;
    for (auto const& instance : h.core.getInstantiatedModules()) {
        ids.push_back(instance.instanceID);
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), tone), ids.end()) << "renamed back";
    EXPECT_TRUE(h.notified.empty());

    h.io->failWrites = false;
    // The same call with working writes. It proves that the map does rename the saved device,
    // without which finding the old id after the failure would mean nothing.
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, idMap);
    auto const container = readContainer(*h.core.projectContext().asInstrument().root);
    std::set<std::string> saved;
    for (auto const& device : container.manifest.devices) {
        saved.insert(device.instanceID);
    }
    EXPECT_TRUE(saved.contains("renamed"));
    EXPECT_FALSE(saved.contains(tone));
}

TEST_F(ProjectSaving, SaveAsCopiesThePatchesUnderFreshNamesForTheSavingUser)
{
    Harness h;
    h.build();
    fs::create_directories(h.core.instrumentsDir());
    h.core.projectSaveAs({}, {"Source", "maker", "uid-0"}, std::nullopt);
    auto const source = *h.core.projectContext().asInstrument().root;
    auto const sourceId = *h.core.projectContext().asInstrument().id;
    // Made by hand, since a save as without patches does not create it.
    fs::create_directories(source / "patches");
    auto const instances = h.core.getInstantiatedModules();
    writePatch(source / "patches" / "p1.json", "Soft", sourceId, instances);
    writePatch(source / "patches" / "p2.json", "Loud", sourceId, instances);
    // A file that cannot be processed costs one error record and is left out, but does not stop
    // the save as.
    std::ofstream((source / "patches" / "p3.json").string()) << "{ not signed";
    // Leftovers of an interrupted write are passed over in silence: this file is neither copied
    // nor reported, so the error count below stays at one.
    std::ofstream((source / "patches" / "p1_backup_.json").string()) << "left by a crash";
    drain(h.core);

    // Saved by another user than the source, uid-2 instead of uid-0, to show that the copies
    // change their creator as well.
    h.core.projectSaveAs({}, {"Copy", "other", "uid-2"}, std::nullopt);
    auto const& copy = h.core.projectContext().asInstrument();
    ASSERT_NE(copy.root, source);
    auto const notes = drain(h.core);
    auto const errors = find(notes, "error", "file-open");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(text(errors[0]->parameters.at("filepath")), (source / "patches" / "p3.json").string());
    EXPECT_EQ(text(errors[0]->parameters.at("message")), "Unable to process patch file:can't read patch data");
    EXPECT_EQ(find(notes, "info", "generic-message").size(), 1u);

    std::set<std::string> names;
    auto const patchFiles = filesIn(*copy.root / "patches");
    // Two of the four files in the source folder arrive. With the two names collected below this
    // means each valid patch was copied exactly once.
    ASSERT_EQ(patchFiles.size(), 2u);
    for (auto const& file : patchFiles) {
        EXPECT_FALSE(file == "p1.json" || file == "p2.json") << file;
        std::ifstream in((*copy.root / "patches" / file).string(), std::ios::binary);
        auto const patch = Persistency::Patch::Reader::readPatch(in);
        ASSERT_TRUE(patch) << "user-signed";
        auto const& metadata = std::get<0>(*patch);
        // The copies must name the new instrument. Left with the source's id they would be refused
        // as belonging to another instrument when loaded.
        EXPECT_EQ(metadata.instrumentID, *copy.id);
        EXPECT_EQ(metadata.creatorUid, "uid-2");
        EXPECT_EQ(metadata.creatorNickname, "other");
        EXPECT_FALSE(metadata.isFactory);
        names.insert(metadata.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Soft", "Loud"}));

    // Another instrument's validly signed patch, copied into the folder, does
    // not become one of the next copy's patches.
    auto const firstCopy = *copy.root;
    // The signature is valid and only the instrument id is wrong, so the refusal must come from
    // comparing ids.
    writePatch(firstCopy / "patches" / "foreign.json", "Foreign", "another-instrument", instances);
    h.core.projectSaveAs({}, {"Copy 2", "other", "uid-2"}, std::nullopt);
    auto const secondCopy = *h.core.projectContext().asInstrument().root;
    ASSERT_NE(secondCopy, firstCopy);
    auto const again = drain(h.core);
    auto const refused = find(again, "error", "file-open");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(text(refused[0]->parameters.at("filepath")), (firstCopy / "patches" / "foreign.json").string());
    EXPECT_EQ(text(refused[0]->parameters.at("message")),
              "Unable to process patch file:patch belongs to another instrument");
    // The two patches of the first copy came along again; the foreign one is the only file left
    // behind.
    EXPECT_EQ(filesIn(secondCopy / "patches").size(), 2u);
}

TEST_F(ProjectSaving, SaveAsRefusesInPatchModeAndWhenThePatchFolderCannotBeMade)
{
    Harness h;
    h.build();
    fs::create_directories(h.core.instrumentsDir());
    // Needed by the load in the second row, not by the saving itself.
    fs::create_directories(h.settings->root / "factory");
    h.core.projectSaveAs({}, {"Source", "maker", "uid-0"}, std::nullopt);
    auto const source = *h.core.projectContext().asInstrument().root;
    auto const sourceId = *h.core.projectContext().asInstrument().id;
    // Serves both rows. It switches to patch mode for the first, and it leaves a patch to copy for
    // the second; without one, save as would not try to make a patches folder at all.
    h.core.patchSaveAs({"Soft", "maker", "uid-0"});
    ASSERT_NE(h.core.projectContext().asInstrument().patch->id, sourceId) << "in patch mode";
    auto const instanceIds = [&] {
        std::vector<std::string> ids;
        for (auto const& instance : h.core.getInstantiatedModules()) {
            ids.push_back(instance.instanceID);
        }
        return ids;
    };
    // Loading without a patch returns to the init patch and so leaves patch mode. Otherwise the
    // second row would be refused for the first row's reason.
    auto const inInitPatch = [&] {
        h.core.projectLoad(sourceId, std::nullopt);
        ASSERT_EQ(h.core.projectContext().asInstrument().patch->id, sourceId);
    };
    auto const noPatchFolder = [&] {
        // Only folders named "patches" fail. The instrument folder itself is really created, hence
        // the one new folder the second row expects.
        h.io->createAnswer = [](fs::path const& p) -> std::optional<bool> {
            return p.filename() == "patches" ? std::optional<bool>(false) : std::nullopt;
        };
    };
    // The filepath is a function because the new folder's name is drawn during the save as; it can
    // be asked for only afterwards.
    struct Row {
        char const* name;
        std::function<void()> prepare;
        std::function<std::string()> filepath; ///< of the one error record
        std::string message;
        std::size_t newFolders; ///< instrument folders left by the refusal
    };
    // Expects at most one folder besides the source. The fallback text matches no record, so a
    // missing folder fails the comparison with a readable message.
    auto const newFolder = [&]() -> std::string {
        for (auto const& entry : fs::directory_iterator(h.core.instrumentsDir())) {
            if (entry.path() != source) {
                return (entry.path() / "patches").string();
            }
        }
        return "no new folder";
    };
    // The order is fixed: the first row uses the patch mode set up above, and the second gives it
    // up.
    Row const rows[] = {
        {"a patch is current", {}, [&] { return sourceId; }, "Can't duplicate while in patch mode!", 0},
        {"the copies' folder cannot be made",
         [&] {
             inInitPatch();
             noPatchFolder();
         },
         newFolder, "Can't create patch folder in new instrument root!", 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.prepare) {
            row.prepare();
        }
        drain(h.core);
        h.notified.clear();
        auto const context = h.core.projectContext();
        auto const ids = instanceIds();
        // A real rename is requested, so that a refusal which failed to restore the ids would be
        // seen.
        std::map<std::string, std::string> idMap;
        for (auto const& id : ids) {
            idMap[id] = id == tone ? "renamed" : id;
        }
        h.core.projectSaveAs({}, {"Copy", "other", "uid-2"}, idMap);
        EXPECT_EQ(h.core.projectContext(), context);
        EXPECT_EQ(instanceIds(), ids) << "the instance ids are given back";
        EXPECT_TRUE(h.notified.empty());
        auto const notes = drain(h.core);
        EXPECT_TRUE(find(notes, "project", "state").empty());
        EXPECT_TRUE(find(notes, "info", "generic-message").empty());
        auto const errors = find(notes, "error", "file-open");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(text(errors[0]->parameters.at("filepath")), row.filepath());
        EXPECT_EQ(text(errors[0]->parameters.at("message")), row.message);
        std::size_t folders = 0;
        for (auto const& entry : fs::directory_iterator(h.core.instrumentsDir())) {
            // Counts each folder that is not the source. The second refusal leaves its new folder
            // behind, but it has to be empty.
            folders += entry.path() != source;
            if (entry.path() != source) {
                EXPECT_TRUE(fs::is_empty(entry.path())) << "nothing written into " << entry.path();
            }
        }
        EXPECT_EQ(folders, row.newFolders);
        // Removed so that the failing answer does not outlast its row.
        h.io->createAnswer = {};
    }
}

/// What a crash throws: no standard exception, so nothing on the way catches it.
struct Crash {};

/// The real transaction over the real file operations, with the process
/// "ending" at the `crashAt`-th operation: before it, or just after it.
bool crashingWrite(Application::FileList const& files, int crashAt, bool afterTheOperation, int& operations)
{
    namespace ops = IOAbstraction::Filesystem::Operations;
    // Wraps one file operation so that it takes part in a count shared by all of them; crashAt is
    // thus an index into the whole sequence. With crashAt 2, operations 0 and 1 run, and the third
    // either throws before doing anything or runs and then throws.
    auto step = [&](auto operation) {
        return [&, operation](auto const&... arguments) {
            // The counter advances on every call, whether or not this one crashes, because the
            // increment is in the left operand.
            if (operations++ == crashAt && !afterTheOperation) {
                throw Crash{};
            }
            auto result = operation(arguments...);
            // The counter was already advanced, so the operation just done is one less. Only the
            // "after" mode gets here with a match; the other one threw above.
            if (operations - 1 == crashAt) {
                throw Crash{};
            }
            return result;
        };
    };
    // The operations are passed by position. The order is open, remove, swap with backup, exists,
    // rename, sync file, sync directory.
    return IOAbstraction::Filesystem::Algorithms::detail::writeMultipleFilesImpl(
        files, step([](fs::path const& p) { return ops::openFileWrite(p); }),
        step([](fs::path const& p) { return ops::removeFile(p); }),
        step([](fs::path const& t, fs::path const& r, std::string const& b) { return ops::swapFileWithBackup(t, r, b); }),
        step([](fs::path const& p) { return ops::fileExists(p); }),
        step([](fs::path const& f, fs::path const& t) { return ops::renameFile(f, t); }),
        step([](fs::path const& p) { return ops::syncFile(p); }),
        step([](fs::path const& p) { return ops::syncDirectory(p); }));
}

TEST_F(ProjectSaving, ASaveInterruptedAtAnyStepLeavesTheOldOrTheNewVersion)
{
    struct Row {
        char const* name;
        std::function<void(Harness&)> save;
        std::string before;
        std::string after;
        /// The name of what a fresh core loaded: the instrument's or the patch's.
        std::function<std::string(Application::ProjectContext::LoadedInstrumentContext const&)> loaded;
    };
    // Each row saves over something already stored and names both acceptable outcomes. For the
    // patch the parameter is changed first, with a few rounds of rendering and timer calls for it
    // to take effect before the save.
    std::vector<Row> const rows{
        {"project save", [](Harness& h) { h.core.projectSave("Renamed", {}); }, "Lead", "Renamed",
         [](auto const& c) { return c.name.value_or(""); }},
        {"patch save",
         [](Harness& h) {
             h.core.onParameterMessage(tone, "Volume", 0.8);
             for (int i = 0; i < 3; ++i) {
                 h.render(1);
                 h.core.onTimer();
             }
             h.core.patchSave("Louder");
         },
         "Soft", "Louder", [](auto const& c) { return c.patch ? c.patch->name : ""; }},
    };
    for (auto const& row : rows) {
        int crashes = 0;
        bool completed = false;
        // The number of steps is not known beforehand. crashAt grows until a save gets through
        // without a crash, which means the index has passed the last operation.
        for (int crashAt = 0; !completed; ++crashAt) {
            for (bool after : {false, true}) {
                // Each attempt begins with a new instrument in a new harness, so no attempt sees
                // the leftovers of another.
                Harness h;
                fs::create_directories(h.settings->root / "factory");
                prepareSavedInstrument(h);
                // Both ids are noted before the save, as the fresh core needs them to find the
                // files again.
                auto const id = *h.core.projectContext().asInstrument().id;
                auto const patchId = h.core.projectContext().asInstrument().patch->id;
                int operations = 0;
                // Installed after the instrument was prepared; its first saves are therefore not
                // counted or interrupted.
                h.io->write = [&](Application::FileList const& files) {
                    return crashingWrite(files, crashAt, after, operations);
                };
                bool crashed = false;
                try {
                    row.save(h);
                } catch (Crash const&) {
                    crashed = true;
                }
                completed = !crashed;
                crashes += crashed ? 1 : 0;

                // A second core over the same root stands for the next start of the program: it
                // knows only what is on disk.
                Harness fresh("VST3", {}, h.settings->root);
                fresh.core.projectLoad(id, patchId);
                auto const& context = fresh.core.projectContext().asInstrument();
                auto const name = row.loaded(context);
                std::string const where = std::string(row.name) + ", step " + std::to_string(crashAt) +
                                          (after ? " done" : "");
                ASSERT_EQ(context.id, id) << where << ": the instrument loads";
                EXPECT_TRUE(name == row.before || name == row.after) << where << ": " << name;
                // A save that finished has to show the new name. The old one is acceptable only
                // after a crash.
                EXPECT_TRUE(crashed || name == row.after) << where;
                // And it can be saved again over whatever the crash left.
                drain(fresh.core);
                // Leftover temporary or backup files must not block the next save, which is judged
                // by its success message.
                fresh.core.projectSave("Again", {});
                auto const notes = drain(fresh.core);
                EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                                        [](auto const& n) { return n.key.action == "generic-message"; }))
                    << where;
            }
        }
        // Guards against a hook that is never reached, where the first attempt would complete and
        // the loop would prove nothing. A step counts twice, before and after, so more than four
        // crashes take at least three steps.
        EXPECT_GT(crashes, 4) << row.name << ": every step of the transaction was interrupted";
    }
}

TEST_F(ProjectSaving, DrawnIdsThatNameExistingFilesAreDrawnAgain)
{
    Harness h;
    fs::create_directories(h.core.instrumentsDir());
    fs::create_directories(h.settings->root / "factory");
    h.build();

    // Save as: the first three instrument folders drawn "exist".
    std::vector<fs::path> drawn;
    // Only direct children of the instruments folder are drawn candidates; other questions go to
    // the real file system. The path is recorded before the count is compared, so draws one to
    // three are answered "exists" and the fourth is free.
    h.io->directoryAnswer = [&](fs::path const& p) -> std::optional<bool> {
        if (p.parent_path() != h.core.instrumentsDir()) {
            return std::nullopt;
        }
        drawn.push_back(p);
        return drawn.size() <= 3;
    };
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    // Four questions in all: the drawing stops at the first free name.
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(std::set<fs::path>(drawn.begin(), drawn.end()).size(), 4u) << "every draw is new";
    EXPECT_EQ(h.core.projectContext().asInstrument().root, drawn.back());
    EXPECT_TRUE(fs::exists(drawn.back() / "instrumentContainer.json"));

    // Every folder drawn exists: save as gives up after a hundred draws.
    drain(h.core);
    int draws = 0;
    // Counts without recording, so drawn.back() remains the folder of the saved instrument, which
    // the patch part below relies on.
    h.io->directoryAnswer = [&](fs::path const& p) -> std::optional<bool> {
        if (p.parent_path() != h.core.instrumentsDir()) {
            return std::nullopt;
        }
        ++draws;
        return true;
    };
    auto const before = h.core.projectContext();
    h.core.projectSaveAs({}, {"Copy", "maker", "uid-1"}, std::nullopt);
    // The limit keeps save as from looping forever when every name appears taken.
    EXPECT_EQ(draws, 100);
    EXPECT_EQ(h.core.projectContext(), before);
    auto const notes = drain(h.core);
    auto const errors = find(notes, "error", "file-open");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(text(errors[0]->parameters.at("message")),
              "Unable to create instrument directory. Need help? Contact our support team");
    // Only the parent is compared, since the last name drawn is random.
    EXPECT_EQ(fs::path(text(errors[0]->parameters.at("filepath"))).parent_path(), h.core.instrumentsDir());
    // The one entry is the instrument saved before. Giving up happens ahead of any folder being
    // created.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.core.instrumentsDir()), fs::directory_iterator()), 1)
        << "no folder made";
    h.io->directoryAnswer = {};

    // Patch save as: the first two patch files drawn "exist".
    std::vector<fs::path> patches;
    // The same scheme for files: two draws are answered as taken, so the third becomes the patch.
    h.io->fileAnswer = [&](fs::path const& p) -> std::optional<bool> {
        if (p.parent_path().filename() != "patches") {
            return std::nullopt;
        }
        patches.push_back(p);
        return patches.size() <= 2;
    };
    h.core.patchSaveAs({"Soft", "maker", "uid-1"});
    ASSERT_EQ(patches.size(), 3u);
    EXPECT_EQ(std::set<fs::path>(patches.begin(), patches.end()).size(), 3u);
    auto const& patch = h.core.projectContext().asInstrument().patch;
    ASSERT_TRUE(patch);
    EXPECT_EQ(patches.back(), drawn.back() / "patches" / (patch->id + ".json"));
    h.io->fileAnswer = {};
    EXPECT_TRUE(fs::exists(patches.back()));
    // The name drawn first was merely claimed to exist. Nothing on disk proves that the patch went
    // to the accepted name alone.
    EXPECT_FALSE(fs::exists(patches.front()));
}

TEST_F(ProjectSaving, TheSavedInstrumentsFolderIsRevealedOnceThereIsOne)
{
    Harness h;
    std::vector<std::vector<std::string>> started;
    // The launcher is shared by the whole process. The replacement records the command instead of
    // opening a window, and the previous one is kept to be put back.
    auto const previous = Platform::setLauncher([&](std::vector<std::string> const& argv) { started.push_back(argv); });
    h.core.onShowProjectRootInShell();
    EXPECT_TRUE(started.empty()) << "never saved";
    fs::create_directories(h.core.instrumentsDir());
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    h.core.onShowProjectRootInShell();
    // Restored ahead of the fatal assertion, which would leave the test at once. Later tests would
    // otherwise call a function that refers to a vector already destroyed.
    Platform::setLauncher(previous);
    ASSERT_EQ(started.size(), 1u);
    auto const root = h.core.projectContext().asInstrument().root->string();
    // The command around the path differs by platform, so the root is accepted at any position
    // among the arguments.
    EXPECT_NE(std::find(started[0].begin(), started[0].end(), root), started[0].end()) << started[0].back();
}

TEST_F(ProjectSaving, SaveKeepsTheIdentityAndRefusesWhatItCannotWrite)
{
    Harness h;
    h.build();
    {
        Engine::Testing::LogCapture log;
        // A project without a root is refused through the log alone, before any write is
        // attempted.
        h.core.projectSave("Name", {});
        EXPECT_NE(log.text().find("ERROR: Invalid call to 'save'. Project is not in a saved state yet."),
                  std::string::npos);
        EXPECT_EQ(h.io->writes, 0);
    }
    fs::create_directories(h.core.instrumentsDir());
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    auto const root = *h.core.projectContext().asInstrument().root;
    auto const id = *h.core.projectContext().asInstrument().id;
    drain(h.core);
    h.notified.clear();

    h.core.projectSave("Renamed", boost::json::object{{"k", 2}});
    auto const& context = h.core.projectContext().asInstrument();
    EXPECT_EQ(context.root, root);
    EXPECT_EQ(context.id, id);
    EXPECT_EQ(context.name, "Renamed");
    EXPECT_EQ(context.performanceUI, (boost::json::object{{"k", 2}}));
    auto const container = readContainer(root);
    EXPECT_EQ(container.metadata.name, "Renamed");
    EXPECT_EQ(container.metadata.id, id);
    // Save is given a name and a UI but no creator, so the uid must have been carried over from
    // the save as.
    EXPECT_EQ(container.metadata.creatorUid, "uid-1");
    EXPECT_EQ(h.notified, std::vector<bool>{true});
    auto const saved = drain(h.core);
    EXPECT_EQ(find(saved, "project", "state").size(), 1u);

    // The context still names this root. Save must report the missing folder and not create it
    // again, and the name "Again" must not reach the context.
    fs::remove_all(root);
    h.core.projectSave("Again", {});
    auto const notes = drain(h.core);
    auto const errors = find(notes, "error", "file-open");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(text(errors[0]->parameters.at("message")), "Project root path does no longer exist!");
    EXPECT_EQ(text(errors[0]->parameters.at("filepath")), root.string());
    EXPECT_EQ(h.core.projectContext().asInstrument().name, "Renamed");
}

TEST_F(ProjectSaving, NewProjectResetsTheEngineAndReportsTheEmptyContext)
{
    Harness h;
    h.build();
    fs::create_directories(h.core.instrumentsDir());
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    drain(h.core);
    h.notified.clear();
    h.core.projectNew();
    EXPECT_EQ(h.core.projectContext(), Application::ProjectContext());
    EXPECT_FALSE(h.core.loadedInstrumentMetadata());
    EXPECT_EQ(h.core.getInstantiatedModules().size(), 2u) << "the null graph";
    EXPECT_EQ(h.notified, std::vector<bool>{true});
    auto const notes = drain(h.core);
    auto const states = find(notes, "project", "state");
    ASSERT_EQ(states.size(), 1u);
    // The keys are present with null values. Reading them with at() would throw if they had been
    // left out.
    EXPECT_TRUE(states[0]->parameters.at("root").is_null());
    EXPECT_TRUE(states[0]->parameters.at("meta").is_null());
}

// Covers the two half-filled cases: host parameter 1 has a target but no name, 4 a name but no
// target. Keeping only complete entries would lose both.
TEST_F(ProjectSaving, TheArchiveHoldsNamedOnlyAndMappedOnlyHostParameters)
{
    Harness h;
    h.build();
    h.core.onAssignHostParameterMessage(tone, "Volume", 1);
    h.core.onRenameHostParameterMessage(4, "Named only");
    auto const archive = h.core.getInstrumentArchive();
    auto const element = std::find_if(archive.begin(), archive.end(),
                                      [](auto const& e) { return e.domain == "hostAutomationMapping"; });
    ASSERT_NE(element, archive.end());
    auto const mapping = Persistency::Chunks::HostAutomationMapping::parse(*element);
    Engine::HostAutomationMappingDescriptor const expected{
        {1, {Engine::ParameterMappingKey{tone, "Volume"}, std::nullopt}}, {4, {std::nullopt, "Named only"}}};
    EXPECT_EQ(mapping, expected);
}

// A save builds its archive on storage of its own; the container it writes
// holds, element by element and in order, the text of the archive the engine
// describes on the ordinary heap.
TEST_F(ProjectSaving, TheSavedArchiveIsTheTextOfTheEnginesArchive)
{
    Harness h;
    h.build();
    // 0.37 has no exact binary form, so its text depends on how the number is written; that makes
    // it a telling value for a comparison of texts.
    h.core.onParameterMessage(tone, "Volume", 0.37);
    for (int i = 0; i < 3; ++i) {
        h.render(1);
        h.core.onTimer();
    }
    // Fills the mapping parts of the archive, so the comparison covers them with content instead
    // of empty elements.
    h.core.onParameterMidiMappingMessage(tone, "Volume", 7);
    h.core.onAssignHostParameterMessage(tone, "Volume", 2);
    h.core.onRenameHostParameterMessage(2, "Loud");
    fs::create_directories(h.core.instrumentsDir());
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    auto const root = *h.core.projectContext().asInstrument().root;
    auto const text = [](std::vector<Persistency::StateElement> const& archive) {
        std::ostringstream out;
        Persistency::Writer::writeArchive(out, archive);
        return std::move(out).str();
    };
    // Taken once, after the first save. The second save is held against the same text, so a save
    // that altered the engine's state or its written form would be noticed.
    auto const expected = text(h.core.getInstrumentArchive());
    EXPECT_EQ(text(readContainer(root).archive), expected);
    h.core.projectSave("Lead", {});
    EXPECT_EQ(text(readContainer(root).archive), expected);
}

TEST_F(ProjectSaving, TextFilesStayInsideTheSavedInstrumentAndNeverReplaceSignedContent)
{
    Harness h;
    fs::create_directories(h.core.instrumentsDir());
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    auto const root = *h.core.projectContext().asInstrument().root;
    fs::create_directories(root / "sub");
    fs::create_directories(root / "patches");
    // A link inside the instrument that leads out of it. "outside/escape.txt" contains no "..", so
    // it can only be refused by looking at where the path really ends.
    fs::create_directory_symlink(h.folder.path().string(), root / "outside");
    struct Case {
        std::string name;
        bool written;
    };
    // Folders are not created on demand, hence the failure for "missing/notes.txt".
    // "sub/../notes.txt" is refused although it would end inside the root. Names with _tempfile_
    // or _backup_ are refused as well, as are the container and the patches folder, where signed
    // content lives.
    for (auto const& c : {Case{"notes.txt", true}, Case{"sub/notes.txt", true}, Case{"missing/notes.txt", false},
                          Case{"", false}, Case{".", false}, Case{"..", false}, Case{"../escape.txt", false},
                          Case{"sub/../notes.txt", false}, Case{"/tmp/absolute.txt", false},
                          Case{"notes_tempfile_.txt", false}, Case{"a_backup_.txt", false},
                          Case{"instrumentContainer.json", false}, Case{"patches/p.json", false},
                          Case{"outside/escape.txt", false}}) {
        EXPECT_EQ(h.core.writeFileToDisk(c.name, "project", "payload"), c.written) << c.name;
        if (c.written) {
            std::ifstream in((root / c.name).string(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload") << c.name;
        }
    }
    // The place the write through the link would have reached; a false result alone would not
    // prove that nothing was written.
    EXPECT_FALSE(fs::exists(fs::path(h.folder.path().string()) / "escape.txt"));
    // Empty content is a valid payload: the file is created with size 0 and the call reports
    // success.
    EXPECT_TRUE(h.core.writeFileToDisk("empty.txt", "project", ""));
    EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);
    // The location name is case-sensitive, and an unknown one is refused even for a file that
    // could be written.
    EXPECT_FALSE(h.core.writeFileToDisk("notes.txt", "Project", "x"));
    readContainer(root); // still the signed container
}

} // namespace
} // namespace Vesk
