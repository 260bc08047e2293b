// Patches of a saved instrument and module presets over the real file system:
// the signed files, the refusals with their records and log lines, and the
// preset loader's exception table.

#include "Application/Testing/CoreHarness.h"

#include "Persistency/Testing/KeyFixture.h"
#include "Persistency/Testing/SignedOutcome.h"

#include "Application/FactoryRelease.h"
#include "Application/ProjectFilepaths.h"
#include "Engine/Testing/LogCapture.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/PresetContainer.h"
#include "Persistency/StateArchive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numbers>
#include <set>

namespace Vesk {
namespace {

namespace fs = boost::filesystem;
using namespace Vesk::Testing;

// Shared setup for tests that drive a real core over a temporary settings folder. A test calls an
// operation on the core, takes the notifications it queued with drain(), and compares them with
// the project context, the files on disk and the captured log. Notifications pile up until they
// are taken, so a test drains before the step it wants to examine. Tests that use root call
// saveInstrument() first.
class PatchesAndPresets : public PersistencyTesting::SuiteWithTestKeys {
protected:
    void SetUp() override
    {
        // The folders are made before build(), so the harness starts on a tree that already has
        // its factory and instruments folders. The core itself exists by now, since h is a member,
        // which is why instrumentsDir() can be asked here.
        fs::create_directories(h.settings->root / "factory");
        fs::create_directories(h.core.instrumentsDir());
        h.build();
    }
    // Brings the core from an unsaved project to a saved instrument. The root comes from the
    // context after the save, so a failed save would leave an empty optional to be dereferenced
    // here. The final drain drops the save's own notifications, and later checks see only what the
    // test itself causes.
    void saveInstrument()
    {
        h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
        root = *h.core.projectContext().asInstrument().root;
        drain();
    }
    // Takes the queued notifications out of the core: a second call returns only what was added
    // since the first. Tests that expect an empty result depend on this.
    std::vector<communication::Notification> drain()
    {
        return TarnProcessorAccess::getNotifications(h.core).updates.notifications;
    }
    /// The last notification of a domain and action, or null.
    static std::optional<communication::Notification> last(std::vector<communication::Notification> const& all,
                                                           std::string_view domain, std::string_view action)
    {
        std::optional<communication::Notification> found;
        for (auto const& n : all) {
            if (n.key.domain == domain && n.key.action == action) {
                // Each match overwrites the one before, so of two "error"/"file-open" entries the
                // later one is returned. A caller that needs to know there was only one has to
                // count them itself.
                found = n;
            }
        }
        return found;
    }
    // Gives bare entry names, not paths, from this one folder without descending into it.
    // Subfolders are listed as well, so a comparison with an exact set also rules out stray
    // folders and leftover files.
    static std::set<std::string> filesIn(fs::path const& folder)
    {
        std::set<std::string> names;
        // A directory iterator throws on a folder that does not exist. With this check a folder
        // not made yet counts as empty, and it can be compared like the others.
        if (fs::exists(folder)) {
            for (auto const& entry : fs::directory_iterator(folder)) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    Harness h;
    // Empty until saveInstrument() has run; joining "patches" to it before that would give a path
    // relative to the working directory.
    fs::path root;
};

// Goes through the life of a patch in order: refused while the instrument is unsaved, saved as new
// twice, saved over, and refused again once the instrument's folder is gone. Each stage builds on
// the context the previous one left.
TEST_F(PatchesAndPresets, SaveAsWritesANewSignedPatchThatBecomesCurrent)
{
    {
        Engine::Testing::LogCapture log;
        h.core.patchSaveAs({"Soft", "patcher", "uid-2"});
        EXPECT_NE(log.text().find("ERROR: Invalid call to 'savePatch'. Instrument is not in a saved state yet."),
                  std::string::npos);
        auto const error = last(drain(), "error", "file-open");
        ASSERT_TRUE(error);
        // An unsaved instrument has no root folder to name, so the path in the notification is
        // empty. After the folder is deleted, further down, the same notification carries the
        // root.
        EXPECT_EQ(text(error->parameters.at("filepath")), "");
        // The write counter is still zero, so the refusal comes before any file is attempted.
        EXPECT_EQ(h.io->writes, 0);
    }
    saveInstrument();
    h.core.patchSaveAs({"Soft", "patcher", "uid-2"});
    auto const first = h.core.projectContext().asInstrument().patch;
    // The same metadata a second time: a patch is identified by an id made for each save, not by
    // its name, so this gives a second file instead of replacing the first.
    h.core.patchSaveAs({"Soft", "patcher", "uid-2"});
    auto const second = h.core.projectContext().asInstrument().patch;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
    // The order of the creator's fields differs between types. The save call takes name, nickname,
    // uid, while Patch here and Metadata below hold the uid before the nickname; swapping two
    // strings compiles without complaint.
    EXPECT_EQ(*second, (Application::ProjectContext::Patch{"Soft", second->id, "uid-2", "patcher", false}));
    EXPECT_EQ(filesIn(root / "patches"), (std::set<std::string>{first->id + ".json", second->id + ".json"}));

    std::ifstream in((root / "patches" / (second->id + ".json")).string(), std::ios::binary);
    auto const patch = Persistency::Patch::Reader::readPatch(in);
    ASSERT_TRUE(patch) << "user-signed";
    EXPECT_EQ(std::get<0>(*patch), (Persistency::Patch::Metadata{"Soft", *h.core.projectContext().asInstrument().id,
                                                                 "uid-2", "patcher", false}));
    EXPECT_EQ(std::get<1>(*patch).size(), 3u);
    auto const state = last(drain(), "project", "state");
    ASSERT_TRUE(state);
    // Compared as serialised text. Boost.JSON keeps the keys of an object in insertion order, so
    // this fixes the order "name", "id" as well as the values, and it rules out further keys.
    EXPECT_EQ(boost::json::serialize(state->parameters.at("patch")),
              boost::json::serialize(boost::json::value{{"name", "Soft"}, {"id", second->id}}));

    // A save over the patch keeps its file and creator and takes the new name.
    h.core.patchSave("Softer");
    EXPECT_EQ(*h.core.projectContext().asInstrument().patch,
              (Application::ProjectContext::Patch{"Softer", second->id, "uid-2", "patcher", false}));
    EXPECT_EQ(filesIn(root / "patches").size(), 2u);
    // A new stream, opened after the save, reads what is on disk now; the earlier one was opened
    // on the content before it was replaced.
    std::ifstream again((root / "patches" / (second->id + ".json")).string(), std::ios::binary);
    EXPECT_EQ(std::get<0>(*Persistency::Patch::Reader::readPatch(again)).name, "Softer");

    // Deleted behind the program's back.
    fs::remove_all(root);
    Engine::Testing::LogCapture log;
    h.core.patchSaveAs({"Gone", "patcher", "uid-2"});
    auto const error = last(drain(), "error", "file-open");
    ASSERT_TRUE(error);
    EXPECT_EQ(text(error->parameters.at("message")), "Project root path does no longer exist!");
    EXPECT_EQ(text(error->parameters.at("filepath")), root.string());
    // This refusal reaches the user through the notification alone. The log stays empty, unlike
    // the refusal for an unsaved instrument at the start of the test.
    EXPECT_EQ(log.text(), "");
    // A save does not bring back a deleted instrument folder, not even as a side effect of making
    // the "patches" folder inside it.
    EXPECT_FALSE(fs::exists(root));
}

// Two states in which saving over the current patch is refused: the initial patch that comes with
// a saved instrument, and a patch marked as factory content. Both answer with a "file-open" error
// and a log line, but they fill in the filepath differently.
TEST_F(PatchesAndPresets, TheInitialPatchAndFactoryPatchesAreNotSavedOver)
{
    saveInstrument();
    auto const before = h.core.projectContext();
    {
        Engine::Testing::LogCapture log;
        h.core.patchSave("Over init");
        EXPECT_NE(log.text().find("ERROR: Instrument not saved or not in saved patch state. Can't execute 'savePatch'"),
                  std::string::npos);
        auto const error = last(drain(), "error", "file-open");
        ASSERT_TRUE(error);
        EXPECT_EQ(text(error->parameters.at("filepath")), root.string());
        EXPECT_EQ(text(error->parameters.at("message")), "Instrument not saved or not in saved patch state.");
        EXPECT_EQ(h.core.projectContext(), before);
        // The context is unchanged, and no patch file named after the instrument's id has appeared
        // either.
        EXPECT_FALSE(fs::exists(root / "patches" / (*before.asInstrument().id + ".json")));
    }

    // A factory-signed factory patch, loaded with its instrument.
    auto const id = *before.asInstrument().id;
    // Saving an instrument makes no "patches" folder, so the test makes one before it places a
    // patch by hand.
    fs::create_directories(root / "patches");
    {
        // The stream lives in its own block so that it is flushed and closed before projectLoad()
        // reads the file.
        std::ofstream out((root / "patches" / "factory-patch.json").string(), std::ios::binary);
        // Written with the writer directly, because the core's own patch saves give user patches.
        // The factory flag is the last metadata field, and the key set is passed along with it;
        // the user patches written further down pass an empty one.
        Persistency::Patch::Writer::writePatch(out, {"Shipped", id, "", "", true}, h.core.getCore().getInstancesForPatch(), {},
                                               {"1.2.3.4", "build"}, keys->keySet());
    }
    // The patch id is the file name without its extension: the metadata written above holds a name
    // and the instrument's id but no id of its own.
    h.core.projectLoad(id, "factory-patch");
    ASSERT_TRUE(h.core.projectContext().asInstrument().patch);
    ASSERT_TRUE(h.core.projectContext().asInstrument().patch->isFactory);
    drain();
    Engine::Testing::LogCapture log;
    h.core.patchSave("Mine");
    EXPECT_NE(log.text().find("ERROR: Can't overwrite factory patch"), std::string::npos);
    auto const error = last(drain(), "error", "file-open");
    ASSERT_TRUE(error);
    // In this refusal the filepath parameter holds the patch's name, not a path.
    EXPECT_EQ(text(error->parameters.at("filepath")), "Shipped");
    EXPECT_EQ(text(error->parameters.at("message")), "Can't overwrite factory patch.");
}

// With the write made to fail, both kinds of save must leave context and files as they were. They
// differ in what they report: a save under a new id notifies the user, a save over the current
// patch only logs.
TEST_F(PatchesAndPresets, AFailedPatchWriteChangesNothingAndSaveAsSaysSo)
{
    saveInstrument();
    h.core.patchSaveAs({"Soft", "patcher", "uid-2"});
    auto const saved = h.core.projectContext();
    auto const patchId = saved.asInstrument().patch->id;
    auto const files = filesIn(root / "patches");
    // Drops the state notification of the successful save. Left in the queue, it would fail the
    // loop below, which accepts no "project" entry.
    drain();
    h.io->failWrites = true; // the "patches" folder cannot be written

    {
        Engine::Testing::LogCapture log;
        h.core.patchSaveAs({"Loud", "patcher", "uid-2"});
        EXPECT_EQ(h.core.projectContext(), saved);
        EXPECT_EQ(filesIn(root / "patches"), files);
        auto const notes = drain();
        std::vector<communication::Notification> errors;
        for (auto const& n : notes) {
            EXPECT_NE(n.key.domain, "project") << "no new state";
            if (n.key.domain == "error") {
                errors.push_back(n);
            }
        }
        // Exactly one error is wanted, and last() would hide a second one, so they are collected
        // and counted.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].key.action, "file-open");
        EXPECT_EQ(text(errors[0].parameters.at("message")),
                  "Permissions error while saving patch. Need help? Contact our support team");
        fs::path const target(text(errors[0].parameters.at("filepath")));
        EXPECT_EQ(target.parent_path(), root / "patches");
        EXPECT_EQ(target.extension(), ".json");
        // The failed save reports the path it was about to write. Its name has a new id, so it
        // must not be among the files listed before; finding it there would mean an existing patch
        // was the target.
        EXPECT_FALSE(files.contains(target.filename().string())) << "the new patch's own path";
        EXPECT_NE(log.text().find("ERROR: Error while saving patch 'Loud'"), std::string::npos) << log.text();
    }
    {
        Engine::Testing::LogCapture log;
        h.core.patchSave("Louder");
        EXPECT_EQ(h.core.projectContext(), saved);
        for (auto const& n : drain()) {
            EXPECT_NE(n.key.domain, "error") << "a failed save over the patch only logs";
        }
        // The log names this patch by its id, whereas the failed save as a new patch above is
        // logged under the name the user typed, 'Loud'.
        EXPECT_NE(log.text().find("ERROR: Error while saving patch '" + patchId + "'"), std::string::npos)
            << log.text();
    }
}

// A project is written as its container plus a list of further files. If one of those fails, the
// container goes back to its old bytes and the call returns false, so the folder does not end up
// with a new container beside old files.
TEST_F(PatchesAndPresets, TheContainerIsWrittenFirstAndRestoredWhenALaterFileFails)
{
    saveInstrument();
    auto const container = Application::ProjectFilepaths::instrumentContainerFilepath(root);
    // Opens the file anew on each call, so every comparison is made against the bytes on disk at
    // that moment.
    auto const read = [&] {
        std::ifstream in(container.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto const original = read();
    auto next = h.core.projectContext().asInstrument().withNameAndPerformanceUi("Other", {});
    std::vector<std::string> order;
    Application::FileList files;
    // Each entry pairs a path with a function that writes the content to a stream. This one
    // records that it was called and then throws, standing in for a disk that fails partway
    // through.
    files.emplace_back(root / "second.txt", [&](std::ostream&, fs::path const&) {
        order.push_back("second");
        throw std::runtime_error("disk full");
    });
    auto metadata = *h.core.loadedInstrumentMetadata();
    metadata.name = "Other";
    // The writer's exception does not come out of the call; failure shows only as the false
    // result.
    EXPECT_FALSE(h.core.writeProjectToDisk(Application::ProjectContext(next), metadata, files));
    EXPECT_EQ(read(), original) << "restored";
    // One entry: the failing writer ran once and was not tried again.
    EXPECT_EQ(order, std::vector<std::string>{"second"});
    EXPECT_FALSE(fs::exists(root / "second.txt"));

    // The same context and metadata without the failing file. That this succeeds and changes the
    // bytes shows the earlier refusal was due to the extra file, and that the restored content
    // really differed from the new one.
    EXPECT_TRUE(h.core.writeProjectToDisk(Application::ProjectContext(next), metadata, {}));
    EXPECT_NE(read(), original);
    // Also shows that neither the failed nor the successful write leaves a backup or temporary
    // file in the folder.
    EXPECT_EQ(filesIn(root), (std::set<std::string>{"instrumentContainer.json"}));

    Engine::Testing::LogCapture log;
    // A context in the invalid state is refused whatever the metadata says, so even valid metadata
    // from a loaded instrument does not get it written.
    EXPECT_FALSE(h.core.writeProjectToDisk(Application::ProjectContext(Application::ProjectContext::InvalidStateData{}),
                                           metadata, {}));
    EXPECT_NE(log.text().find("BUG!!!: can't write invalid project context to instrument file!"), std::string::npos);
}

TEST_F(PatchesAndPresets, APresetIsSavedUnderItsKindAndLoadsWithoutAnnotation)
{
    // Set before the save so that the missing annotation at the end means something: the instance
    // had one, and the preset leaves it out.
    h.core.onUpdateInstanceAnnotation(tone, boost::any(std::string("note")));
    drain();
    TarnProcessorInterface::PresetMetadata const meta{"abc", "Bright", "maker", "uid-1"};
    h.core.onSaveModulePreset(tone, meta);
    // The folders follow the module's kind and the file is named by the preset id, "abc"; the
    // display name "Bright" exists only inside the file.
    auto const file = h.settings->root / "presets" / "Instrument" / "SignalGenerator" / "abc.mvpst";
    ASSERT_TRUE(fs::exists(file));
    auto const message = last(drain(), "info", "generic-message");
    ASSERT_TRUE(message);
    EXPECT_NE(boost::json::serialize(message->parameters.at("message")).find("Module preset saved successfully"),
              std::string::npos);
    // The instance is changed between two saves with the same id. The second save must report
    // success again and replace the file, not add another beside it.
    h.core.onParameterMessage(tone, "Volume", 0.1);
    h.core.onSaveModulePreset(tone, meta);
    EXPECT_TRUE(last(drain(), "info", "generic-message"));
    EXPECT_EQ(filesIn(file.parent_path()), std::set<std::string>{"abc.mvpst"}) << "replaced";

    {
        std::ifstream in(file.string(), std::ios::binary);
        auto const container = Persistency::ModulePreset::Reader::readPresetContainer(in);
        EXPECT_EQ(container.metadata.name, "Bright");
        EXPECT_EQ(container.metadata.presetID, "abc");
        EXPECT_FALSE(container.metadata.isFactory);
    }
    auto const preset = h.core.loadPreset(file);
    EXPECT_EQ(preset.moduleID, Engine::SignalGeneratorModule::kindId);
    EXPECT_FALSE(preset.annotation);

    {
        Engine::Testing::LogCapture log;
        h.core.onSaveModulePreset("nobody", meta);
        EXPECT_NE(log.text().find("ERROR: InstanceID (nobody) does not exist in current graph"), std::string::npos);
        // An unknown instance is only logged; nothing is sent to the user.
        EXPECT_TRUE(drain().empty());
    }
    // The id becomes a file name, so it must not carry path parts. Joined to the kind's folder,
    // "../x" would lead out of "SignalGenerator" to "presets/Instrument/x.mvpst", which is the
    // path checked below.
    h.core.onSaveModulePreset(tone, {"../x", "Escape", "maker", "uid-1"});
    auto const error = last(drain(), "error", "file-open");
    ASSERT_TRUE(error);
    EXPECT_EQ(text(error->parameters.at("filepath")), "../x");
    EXPECT_EQ(text(error->parameters.at("message")), "invalid preset id");
    EXPECT_FALSE(fs::exists(h.settings->root / "presets" / "Instrument" / "x.mvpst"));
}

// Folder creation answers false both when it fails and when the folder is already there. The save
// therefore has to look whether the folder exists afterwards: the first row must stop with an
// error, the second must go on and write.
TEST_F(PatchesAndPresets, APresetFolderThatCanNeitherBeMadeNorFoundStopsTheSave)
{
    auto const folder = h.settings->root / "presets" / "Instrument" / "SignalGenerator";
    struct Row {
        char const* name;
        bool folderExists;
        bool saved;
    };
    for (auto const& row : {Row{"missing", false, false}, Row{"already there", true, true}}) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left, so that "missing" really starts without a folder and
        // the saved row starts without a file.
        fs::remove_all(h.settings->root / "presets");
        if (row.folderExists) {
            fs::create_directories(folder);
        }
        // From here until it is reset, folder creation does nothing and answers false. The folder
        // of the second row has to be made before this line.
        h.io->createAnswer = [](fs::path const&) { return std::optional<bool>(false); };
        drain();
        // The counter runs on across rows, so each row compares with its own starting value.
        int const writes = h.io->writes;
        Engine::Testing::LogCapture log;
        h.core.onSaveModulePreset(tone, {"abc", "Bright", "maker", "uid-1"});
        h.io->createAnswer = {};
        auto const notes = drain();
        EXPECT_EQ(fs::exists(folder / "abc.mvpst"), row.saved);
        EXPECT_EQ(last(notes, "info", "generic-message").has_value(), row.saved);
        auto const error = last(notes, "error", "file-open");
        if (row.saved) {
            EXPECT_FALSE(error);
            EXPECT_EQ(h.io->writes, writes + 1);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(text(error->parameters.at("filepath")), folder.string());
        EXPECT_EQ(text(error->parameters.at("message")),
                  "Unable to create preset directory. Need help? Contact our support team");
        EXPECT_NE(log.text().find("ERROR: Failed to create preset directory"), std::string::npos) << log.text();
        EXPECT_EQ(h.io->writes, writes) << "nothing written";
    }
}

// Starts from one valid preset and derives each bad case from it, so every row differs from a
// loadable file in one respect. Each must throw std::invalid_argument with its exact text; an
// exception of another type is not caught here and fails the test.
TEST_F(PatchesAndPresets, LoadingAPresetRefusesEveryFileItCannotTrust)
{
    h.core.onSaveModulePreset(tone, {"good", "Good", "maker", "uid-1"});
    auto const folder = h.settings->root / "presets" / "Instrument" / "SignalGenerator";
    auto const good = folder / "good.mvpst";
    ASSERT_TRUE(fs::exists(good));
    std::string content;
    {
        std::ifstream in(good.string(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The stream is a temporary that is destroyed at the end of its statement, so the file is
    // complete by the time its path is returned and can be used directly in the table below.
    auto const write = [&](std::string const& name, std::string const& text) {
        std::ofstream((folder / name).string(), std::ios::binary) << text;
        return folder / name;
    };
    auto tampered = content;
    auto const at = tampered.find("Good");
    ASSERT_NE(at, std::string::npos);
    // One letter changes, "Good" to "Hood". Length and JSON structure stay intact, so only the
    // signature check can notice. The search is case-sensitive and so passes over the id "good".
    tampered[at] = 'H';
    fs::create_directories(h.settings->root / "elsewhere");
    // An exact copy with a valid signature. Refusing it can only be due to where it lies.
    fs::copy_file(good, h.settings->root / "elsewhere" / "good.mvpst");
    // A link within the presets folder that leads out of it. The path "presets/linked/good.mvpst"
    // looks as if it lay inside, so it has to be resolved before it is compared with the content
    // folders.
    fs::create_directory_symlink(h.settings->root / "elsewhere", h.settings->root / "presets" / "linked");
    drain();

    struct Row {
        fs::path path;
        std::string thrown;
        std::string record; ///< the deserialisation message, or empty
    };
    // Building the table also writes the unsigned and the tampered file. Only those two, whose
    // content was read and rejected, leave a notification; a missing file or a path outside the
    // folders is reported by the exception alone.
    std::vector<Row> const rows{
        {folder / "absent.mvpst", "Can't load preset: Preset data file does not exist", ""},
        {write("plain.mvpst", R"({"preset":{}})"), "no signature", "No signature found"},
        {write("tampered.mvpst", tampered), "invalid signature", "Unable to verify signature"},
        {h.settings->root / "elsewhere" / "good.mvpst", "preset path outside the content folders", ""},
        {h.settings->root / "presets" / "linked" / "good.mvpst", "preset path outside the content folders", ""},
        {h.settings->root / "presets" / ".." / "elsewhere" / "good.mvpst", "preset path outside the content folders",
         ""},
    };
    for (auto const& row : rows) {
        try {
            h.core.loadPreset(row.path);
            ADD_FAILURE() << row.path << " loaded";
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(std::string(e.what()), row.thrown) << row.path;
        }
        auto const notes = drain();
        auto const error = last(notes, "error", "deserialisation");
        if (row.record.empty()) {
            EXPECT_TRUE(notes.empty()) << row.path;
        } else {
            ASSERT_TRUE(error) << row.path;
            EXPECT_EQ(text(error->parameters.at("message")), row.record) << row.path;
        }
    }
    // The untouched preset still loads after all the refusals, so they were about the files and
    // left the loader usable.
    EXPECT_EQ(h.core.loadPreset(good).moduleID, Engine::SignalGeneratorModule::kindId);
}

} // namespace
} // namespace Vesk

namespace Vesk {
namespace {

/// Compression of an instrument whose multi-sampler maps the given sample
/// URIs (a descriptor made here: the archive rewrite needs only its mapping).
class Compression : public PatchesAndPresets {
protected:
    // Writes the container with the persistency writer, not through the core, so h.io->writes does
    // not count it and tests can expect zero for the core's own writes. The assets go into both
    // the sampler's mapping and the manifest, which have to agree. The stream closes on return, so
    // callers may read the file at once.
    fs::path writeInstrument(std::string const& id, std::set<std::string> const& assets)
    {
        auto const folder = h.core.instrumentsDir() / id;
        fs::create_directories(folder);
        Persistency::Instrument::Metadata metadata;
        metadata.name = "Sampled";
        metadata.id = id;
        metadata.creatorUid = "uid-1";
        metadata.creatorNickname = "maker";
        // A copy of the current graph's instances; adding the sampler descriptor changes the saved
        // archive, not the running core.
        auto instances = h.core.getInstantiatedModules();
        instances.push_back(sampler(assets));
        auto const archive = Persistency::V1::archive(h.core.getGridSaveState(), instances, {}, {}, {},
                                                      {"1.2.3.4", "build"});
        std::ofstream out((folder / "instrumentContainer.json").string(), std::ios::binary);
        Persistency::Instrument::Writer::writeContainer(out, archive, boost::json::object{}, metadata,
                                                        manifestOf(assets), {});
        return folder / "instrumentContainer.json";
    }
    // The patch holds the sampler alone, and its assets can be a subset of the instrument's. It
    // has to name the same instrument id whose folder it is put in.
    fs::path writePatch(std::string const& instrumentId, std::string const& patchId,
                        std::set<std::string> const& assets)
    {
        auto const folder = h.core.instrumentsDir() / instrumentId / "patches";
        fs::create_directories(folder);
        auto const file = folder / (patchId + ".json");
        std::ofstream out(file.string(), std::ios::binary);
        Persistency::Patch::Writer::writePatch(out, {"Soft", instrumentId, "uid-1", "maker", false},
                                               {sampler(assets)}, manifestOf(assets), {"1.2.3.4", "build"}, {});
        return file;
    }
    static Engine::ModuleInstanceDescriptor sampler(std::set<std::string> const& assets)
    {
        boost::json::array zones;
        for (auto const& uri : assets) {
            // The id is the number of zones added so far, so three URIs get "0", "1" and "2", in
            // the sorted order of the set.
            zones.push_back(boost::json::object{{"id", std::to_string(zones.size())}, {"sample", uri}});
        }
        Engine::ModuleInstanceDescriptor descriptor;
        descriptor.moduleID = "Instrument/ScriptableSampler";
        descriptor.instanceID = "sampler";
        descriptor.moduleVersion = 1;
        // The mapping is stored as JSON text inside a property, not as a JSON value, so tests can
        // search it for a URI as a plain string.
        descriptor.properties.emplace_back(Engine::JSONPropertyDescriptor{
            "SampleMappings", "Samples",
            boost::json::serialize(boost::json::object{
                {"version", 1}, {"zones", std::move(zones)}, {"velocitycrossfades", boost::json::array{}}})});
        return descriptor;
    }
    // The device entry repeats the instance id and kind used by sampler(); a change to either
    // function has to be made in both.
    static Persistency::Manifest::Manifest manifestOf(std::set<std::string> const& assets)
    {
        Persistency::Manifest::Manifest manifest;
        manifest.devices.emplace_back("sampler", "Instrument/ScriptableSampler", std::nullopt, assets);
        return manifest;
    }
    static std::string contentOf(fs::path const& file)
    {
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

/// The bytes of a WAV file's "data" chunk.
std::string wavData(fs::path const& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::string const all(std::istreambuf_iterator<char>(in), {});
    // The first 12 bytes are "RIFF", a size and "WAVE"; after them come chunks of a 4-byte name, a
    // 4-byte size and the content. The condition ensures that a whole chunk header is left to
    // read.
    for (std::size_t at = 12; at + 8 <= all.size();) {
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) {
            // The size is little-endian: the bytes 80 25 00 00 (hex) give 0x2580, or 9600. Without
            // the cast to unsigned char a byte from 0x80 up could become negative and fill the
            // upper bits.
            size |= std::uint32_t(static_cast<unsigned char>(all[at + 4 + i])) << (8 * i);
        }
        if (all.compare(at, 4, "data") == 0) {
            return all.substr(at + 8, size);
        }
        // Chunks are padded to an even length, and the pad byte is not part of the size: a chunk
        // of 5 bytes moves the position on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

// Two added sines whose peaks sum to at most 15000, well inside the 16-bit range. The result
// depends only on the arguments, and different steps give different content, so mixed-up files
// would be noticed.
std::vector<std::int16_t> someSound(std::size_t samples, double step)
{
    std::vector<std::int16_t> sound(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        sound[i] = static_cast<std::int16_t>(12000.0 * std::sin(step * double(i)) + 3000.0 * std::sin(0.37 * double(i)));
    }
    return sound;
}

// True only if the command exits with 0. Its output is thrown away, and a tool that is not
// installed makes the shell return another code, so it shows up as a failed expectation.
bool run(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(Compression, TheWavSamplesBecomeVerifiedFlacFilesAndTheSignedInstrumentPointsAtThem)
{
    auto const library = h.settings->root / "user-lib";
    auto const factory = h.settings->root / "factory";
    fs::create_directories(library / "alice" / "drums");
    fs::create_directories(factory / "strings");
    writeWav(library / "alice" / "drums" / "kick.wav", 2, someSound(2 * 4800, 0.05));
    writeWav(factory / "strings" / "violin.wav", 1, someSound(3000, 0.11));
    std::string const kick = "user://alice/drums/kick.wav";
    std::string const violin = "factory://cs/strings/violin.wav";
    // Already FLAC, so its URI has to come through unchanged. No such file is created, which means
    // the run must not try to open it either.
    std::string const flac = "user://alice/loop.flac";
    auto const container = writeInstrument("comp", {kick, violin, flac});
    auto const patch = writePatch("comp", "p1", {kick});

    // The arguments are a cancel callback, empty here, the user whose library receives the copies,
    // and the instrument's id.
    h.core.compressInstrument({}, "me", "comp");

    auto const compressed = library / "me" / "compressed-samples" / "comp";
    struct Converted {
        std::string uri;
        fs::path wav;
        fs::path flac;
    };
    Converted const converted[] = {
        {"user://me/compressed-samples/comp/from-user-alice/drums/kick.flac", library / "alice" / "drums" / "kick.wav",
         compressed / "from-user-alice" / "drums" / "kick.flac"},
        {"user://me/compressed-samples/comp/from-factory/compressed-violin.flac", factory / "strings" / "violin.wav",
         compressed / "from-factory" / "compressed-violin.flac"}};
    Morvel::Testing::TemporaryDirectory scratch;
    for (auto const& c : converted) {
        ASSERT_TRUE(fs::exists(c.flac)) << c.flac;
        // Test mode decodes the whole file and compares it with the checksum stored in it, without
        // writing anything.
        EXPECT_TRUE(run("flac -t -s '" + c.flac.string() + "'")) << c.flac;
        auto const decoded = fs::path(scratch.path().string()) / (c.flac.stem().string() + ".wav");
        ASSERT_TRUE(run("flac -d -s -f -o '" + decoded.string() + "' '" + c.flac.string() + "'")) << c.flac;
        // Only the sample data is compared, since the headers of the decoded WAV may differ from
        // those of the original.
        EXPECT_EQ(wavData(decoded), wavData(c.wav)) << c.flac << ": the same samples";
        EXPECT_TRUE(fs::exists(c.wav)) << "the WAV stays";
    }

    // The URIs are rewritten in the container and the patch, both signed as user content.
    std::ifstream containerIn(container.string(), std::ios::binary);
    auto const rewritten = Persistency::Instrument::Reader::readContainer(containerIn);
    ASSERT_EQ(rewritten.manifest.devices.size(), 1u);
    // The whole set is compared: both WAV URIs are replaced, the FLAC one is kept, and no old URI
    // remains beside the new ones.
    EXPECT_EQ(rewritten.manifest.devices[0].assets, (std::set<std::string>{converted[0].uri, converted[1].uri, flac}));
    EXPECT_FALSE(rewritten.metadata.isFactory);
    auto const instances = Application::unarchive(rewritten.archive).instances;
    ASSERT_TRUE(instances);
    auto const samplerIn = std::find_if(instances->begin(), instances->end(),
                                        [](auto const& instance) { return instance.instanceID == "sampler"; });
    ASSERT_NE(samplerIn, instances->end());
    auto const mapping = std::get<Engine::JSONPropertyDescriptor>(samplerIn->properties.at(0)).value;
    // Boost.JSON writes slashes without escaping them, so the URI can be found in the mapping text
    // as it stands.
    EXPECT_NE(mapping.find(converted[0].uri), std::string::npos) << mapping;
    EXPECT_EQ(mapping.find(kick), std::string::npos) << mapping;
    std::ifstream patchIn(patch.string(), std::ios::binary);
    auto const rewrittenPatch = Persistency::Patch::Reader::readPatch(patchIn);
    ASSERT_TRUE(rewrittenPatch);
    EXPECT_EQ(std::get<2>(*rewrittenPatch).devices.at(0).assets, std::set<std::string>{converted[0].uri});

    // Checked independently: each file verifies with the user key of its kind.
    for (auto const& [file, kid] : {std::pair{container, Persistency::Keys::instrumentUserKeyId},
                                    std::pair{patch, Persistency::Keys::patchUserKeyId}}) {
        Morvel::Testing::TemporaryDirectory folder;
        // Hands the script the public side of the check as JSON: the key for this kind of file and
        // the file's exact text. Each file gets a folder of its own, so the result read below
        // cannot be left over from the other.
        PersistencyTesting::writeText(
            std::filesystem::path(folder.path().string()) / "cases.json",
            boost::json::serialize(boost::json::object{{"jwk", boost::json::parse(keys->table().at(std::string(kid)))},
                                                       {"texts", boost::json::array{boost::json::string(contentOf(file))}}}));
        ASSERT_TRUE(PersistencyTesting::runPython("check_signed_content.py", "verify '" + folder.path().string() + "'"));
        EXPECT_EQ(PersistencyTesting::readText(std::filesystem::path(folder.path().string()) / "results.json"),
                  R"(["ok"])")
            << file;
    }
}

TEST_F(Compression, ADestinationOutsideTheCompressedSamplesFolderIsRefusedBeforeAnyFileIsTouched)
{
    auto const library = h.settings->root / "user-lib";
    fs::create_directories(library / "alice");
    writeWav(library / "alice" / "escape.wav", 1, someSound(100, 0.1));
    // By the rule above, the target would start at
    // "me/compressed-samples/escaping/from-user-alice/sub". Four steps up remove "sub",
    // "from-user-alice", "escaping" and "compressed-samples", which leaves "me/escape.flac". The
    // second URI spells the same dots percent-encoded, so the check has to hold for the decoded
    // path too.
    for (std::string const uri : {"user://alice/sub/../../../../escape.wav",
                                  "user://alice/sub/%2E%2E/%2E%2E/%2E%2E/%2E%2E/escape.wav"}) {
        auto const container = writeInstrument("escaping", {uri});
        auto const before = contentOf(container);
        try {
            h.core.compressInstrument({}, "me", "escaping");
            ADD_FAILURE() << uri << ": compressed";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "invalid resource URI") << uri;
        }
        EXPECT_EQ(contentOf(container), before) << uri;
        EXPECT_FALSE(fs::exists(library / "me")) << uri << ": no folder made";
        EXPECT_FALSE(fs::exists(h.settings->root / "escape.flac")) << uri;
    }
    // The fixture's own writes bypass this counter, so zero means the core wrote nothing in either
    // round.
    EXPECT_EQ(h.io->writes, 0);
}

/// Blocks rendered as an offline host renders them: the sample registry
/// serves each block's requests before the next.
void renderOffline(Harness& h, int blocks)
{
    // Rendering, the after-block call with its offline flag set and the timer all run on the
    // calling thread in a fixed order. Two renders with the same number of blocks can therefore be
    // compared sample by sample.
    for (int i = 0; i < blocks; ++i) {
        h.core.getCore().process(blockSize, Engine::Transport::PlayheadInfo{}, false);
        h.core.afterBlockProcessing(true);
        h.core.onTimer();
    }
}

/// A fresh core over the same folders loads the instrument and plays A4 on it.
std::vector<float> playedBy(fs::path const& root, std::string const& id)
{
    // Opened on the given settings folder in place of one of its own, so what it plays comes from
    // the files on disk and not from the state of the core that wrote them.
    Harness fresh("VST3", {}, root);
    fresh.core.projectLoad(id, std::nullopt);
    EXPECT_EQ(fresh.core.projectContext().asInstrument().id, id);
    // A few blocks before the note let the loaded graph and its samples get into place.
    renderOffline(fresh, 4);
    // A note-on for the first channel: key 69 is A4, with velocity 100.
    fresh.core.onMidiMessage({0x90, 69, 100});
    renderOffline(fresh, 100);
    // Two silent recordings would compare equal, so the last part has to be audible before the
    // comparison means anything.
    EXPECT_GT(fresh.rmsOfLast(4800), 0.01) << id;
    // Only the part that was filled is returned; the rest of the recording buffer is not output.
    return {fresh.recording.begin(), fresh.recording.begin() + static_cast<std::ptrdiff_t>(fresh.recorded)};
}

TEST_F(Compression, AnInstrumentCompressedToFlacPlaysLikeItsWavVersion)
{
    // The sample loaders convert 16-bit WAV samples by 1/32767 and FLAC ones
    // (at full 32-bit scale) by 2^-31: a 16-bit copy plays 32767/32768 as loud,
    // a 24-bit one (2^-23 against 2^-31) bit for bit.
    auto const library = h.settings->root / "user-lib";
    fs::create_directories(library / "alice");
    std::vector<std::int32_t> sine(2 * 48000);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        // Half of the largest 24-bit value, 8388607, which leaves headroom.
        sine[i] = static_cast<std::int32_t>(0.5 * 8388607.0 * std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    }
    std::vector<std::int32_t> sine16(sine.size());
    // Takes the same wave from 24 to 16 bits: 4194303 becomes 16383, with the fraction cut off.
    std::transform(sine.begin(), sine.end(), sine16.begin(), [](std::int32_t v) { return v / 256; });
    writeWav(library / "alice" / "sine16.wav", 1, sine16, 16);
    writeWav(library / "alice" / "sine24.wav", 1, sine, 24);

    struct Row {
        unsigned bits;
        double ratio; ///< of the FLAC copy's samples to the WAV's
    };
    for (auto const row : {Row{24, 1.0}, Row{16, 32767.0 / 32768.0}}) {
        auto const sample = "user://alice/sine" + std::to_string(row.bits) + ".wav";
        h.core.onChangeModuleGraph(instrumentGraph("sampler", "Instrument/ScriptableSampler"), {});
        // The new graph has to be in place before the property message, which addresses the
        // instance "sampler" by its id.
        renderOffline(h, 3);
        // The zone covers every key and is centred on 69, the note playedBy() sends, so the sample
        // is played at its recorded pitch.
        h.core.onPropertyMessage("sampler", "SampleMappings",
                                 Engine::PropertyValue{Engine::JSONString{
                                     R"({"version":1,"zones":[{"id":"z","sample":")" + sample +
                                     R"(","lokey":0,"hikey":127,"pitch_keycenter":69}],"velocitycrossfades":[]})"}});
        renderOffline(h, 3);
        ASSERT_FALSE(last(drain(), "error", "graph")) << row.bits << ": the mapping is taken";
        h.core.projectSaveAs({}, {"Wav", "maker", "uid-1"}, std::nullopt);
        auto const wav = *h.core.projectContext().asInstrument().id;
        // The same project saved a second time under a new id. Only this copy is compressed; the
        // first keeps its WAV URIs and serves as the reference. Equal ids would compare an
        // instrument with itself, hence the check below.
        h.core.projectSaveAs({}, {"Flac", "maker", "uid-1"}, std::nullopt);
        auto const flac = *h.core.projectContext().asInstrument().id;
        ASSERT_NE(wav, flac);

        h.core.compressInstrument({}, "me", flac);
        ASSERT_TRUE(fs::exists(library / "me" / "compressed-samples" / flac / "from-user-alice" /
                               ("sine" + std::to_string(row.bits) + ".flac")));

        auto const fromWav = playedBy(h.settings->root, wav);
        auto const fromFlac = playedBy(h.settings->root, flac);
        ASSERT_EQ(fromFlac.size(), fromWav.size());
        if (row.ratio == 1.0) {
            EXPECT_TRUE(fromFlac == fromWav) << row.bits << " bits: bit for bit";
        } else {
            for (std::size_t i = 0; i < fromWav.size(); ++i) {
                // At a sample value of 0.5 the ratio alone makes a difference of about 1.5e-5, far
                // above the tolerance of 2e-7, so a copy played without it would fail. The
                // assertion stops at the first bad sample instead of reporting each one.
                ASSERT_NEAR(fromFlac[i], fromWav[i] * row.ratio, 2e-7) << row.bits << " bits, sample " << i;
            }
        }
    }
}

TEST_F(Compression, AnImpulseResponseCompressedToFlacConvolvesBitForBitLikeItsWav)
{
    auto const library = h.settings->root / "user-lib";
    fs::create_directories(library / "alice");
    std::vector<std::int32_t> response(4800);
    for (std::size_t i = 0; i < response.size(); ++i) { // a decaying ring
        // Starts at 6000000, inside the 24-bit limit of 8388607, and falls by a factor of e every
        // 600 samples, so it has all but faded at the end of the 4800 samples.
        response[i] = static_cast<std::int32_t>(6000000.0 * std::exp(-double(i) / 600.0) * std::cos(0.05 * double(i)));
    }
    writeWav(library / "alice" / "room.wav", 1, response, 24);

    using Type = GridChange::Vertex::Type;
    GridChange change;
    // A chain from MIDI input through the tone and the convolution to the audio output. The input
    // and output are Io vertices, the other two are created as new instances.
    change.vertices = {gridVertex(Type::Io, midiIn, Engine::MidiInputModule::kindId),
                       gridVertex(Type::NewInstance, tone, Engine::SignalGeneratorModule::kindId),
                       gridVertex(Type::NewInstance, "room", "AudioEffect/Convolution"),
                       gridVertex(Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
    change.edges.midi = {{midiIn, tone, "MO1", "MI1"}};
    change.edges.audio = {{tone, "room", "AO1", "AI1"}, {"room", audioOut, "AO1", "AI1"}};
    h.core.onChangeModuleGraph(change, {});
    renderOffline(h, 3);
    // The convolution needs a signal to work on, so the tone is switched on before the instrument
    // is saved and both copies carry the setting.
    h.core.onParameterMessage(tone, "OnOff", true);
    h.core.onPropertyMessage("room", "Responses",
                             Engine::PropertyValue{Engine::JSONString{
                                 R"({"version":1,"responses":{"mode":"direct","responseUri":"user://alice/room.wav"}})"}});
    renderOffline(h, 3);
    ASSERT_EQ(h.core.getInstantiatedModules().size(), 4u);
    ASSERT_FALSE(last(drain(), "error", "graph"));
    h.core.projectSaveAs({}, {"Wav", "maker", "uid-1"}, std::nullopt);
    auto const wav = *h.core.projectContext().asInstrument().id;
    h.core.projectSaveAs({}, {"Flac", "maker", "uid-1"}, std::nullopt);
    auto const flac = *h.core.projectContext().asInstrument().id;

    h.core.compressInstrument({}, "me", flac);
    ASSERT_TRUE(fs::exists(library / "me" / "compressed-samples" / flac / "from-user-alice" / "room.flac"));
    // A separate look at the compressed copy before the listening test: it must load without an
    // error and refer to the FLAC file. Otherwise two instruments that both used the WAV would
    // also sound the same.
    Harness reread("VST3", {}, h.settings->root);
    reread.core.projectLoad(flac, std::nullopt);
    for (auto const& n : TarnProcessorAccess::getNotifications(reread.core).updates.notifications) {
        EXPECT_NE(n.key.domain, "error") << n.key.action << ": the FLAC response loads";
    }
    EXPECT_NE(boost::json::serialize(communication::encodeNotifications(TarnProcessorAccess::createFullStateDump(reread.core)))
                  .find("user://me/compressed-samples/" + flac + "/from-user-alice/room.flac"),
              std::string::npos)
        << "the convolution names the FLAC copy";

    auto const fromWav = playedBy(h.settings->root, wav);
    auto const fromFlac = playedBy(h.settings->root, flac);
    ASSERT_EQ(fromFlac.size(), fromWav.size());
    EXPECT_TRUE(fromFlac == fromWav) << "bit for bit";
}

/// The same folders and helpers, for what samples do outside compression.
class SampledInstrument : public Compression {};

TEST_F(SampledInstrument, TheTimerFreesTheSamplesOfAReplacedGraph)
{
    auto const file = h.settings->root / "user-lib" / "alice" / "purged.wav";
    fs::create_directories(file.parent_path());
    writeWav(file, 1, someSound(48000, 0.05));
    auto const registered = [&] {
        auto const keys = h.registry->statistics().decoderKeys;
        return std::any_of(keys.begin(), keys.end(), [&](auto const& entry) {
            // Keys that do not stand for a file give a null path and are skipped. The rest are
            // compared by file name alone, so it does not matter how the registry spells the
            // folders.
            auto const* path = entry.first.filePath();
            return path != nullptr && fs::path(path->string()).filename() == "purged.wav";
        });
    };
    h.core.onChangeModuleGraph(instrumentGraph("sampler", "Instrument/ScriptableSampler"), {});
    renderOffline(h, 3);
    h.core.onPropertyMessage("sampler", "SampleMappings",
                             Engine::PropertyValue{Engine::JSONString{
                                 R"({"version":1,"zones":[{"id":"z","sample":"user://alice/purged.wav",)"
                                 R"("lokey":0,"hikey":127,"pitch_keycenter":60}],"velocitycrossfades":[]})"}});
    renderOffline(h, 3);
    // Without this the final check could pass simply because the sample was never loaded.
    ASSERT_TRUE(registered());

    // The new project's graph reaches the audio thread; the old one waits
    // for the timer, which disposes of it and then frees its samples.
    h.core.projectNew();
    // These blocks are rendered without the timer, which renderOffline() would run after each one;
    // the test has to separate the graph switch from the clean-up.
    for (int i = 0; i < 3; ++i) {
        h.core.getCore().process(blockSize, Engine::Transport::PlayheadInfo{}, false);
        h.core.afterBlockProcessing(true);
    }
    EXPECT_TRUE(registered()) << "nothing is freed before the timer";
    // A single tick must do both steps, in this order: the old graph is disposed of first, as its
    // samples are still in use until then.
    h.core.onTimer();
    EXPECT_FALSE(registered()) << "freed on the tick that disposed of the graph";
}

TEST_F(SampledInstrument, AReleasedInstrumentLoadsAsFactoryContent)
{
    saveInstrument();
    auto const id = *h.core.projectContext().asInstrument().id;
    // Releases the saved instrument in place under the same id, with a new performance UI, a
    // lineage id and the revision 7. The fresh core below checks each of these from disk.
    h.core.releaseFactoryInstrument(id, {}, {}, std::string(keys->keySet()), boost::json::object{{"page", 1}},
                                    "lineage-1", 7);
    Harness fresh("VST3", {}, h.settings->root);
    fresh.core.projectLoad(id, std::nullopt);
    auto const& context = fresh.core.projectContext().asInstrument();
    ASSERT_EQ(context.id, id);
    EXPECT_TRUE(context.isFactory);
    EXPECT_EQ(context.performanceUI, (boost::json::object{{"page", 1}}));
    ASSERT_TRUE(fresh.core.loadedInstrumentMetadata());
    EXPECT_EQ(fresh.core.loadedInstrumentMetadata()->lineageID, "lineage-1");
    EXPECT_EQ(fresh.core.loadedInstrumentMetadata()->revision, 7);
    EXPECT_TRUE(context.patch && context.patch->isFactory) << "the initial patch of factory content";

    // Factory content is not saved over.
    TarnProcessorAccess::getNotifications(fresh.core);
    fresh.core.projectSave("Mine", {});
    auto const notes = TarnProcessorAccess::getNotifications(fresh.core).updates.notifications;
    auto const error = last(notes, "error", "file-open");
    ASSERT_TRUE(error);
    EXPECT_EQ(text(error->parameters.at("message")), "Can't save file: instrument is marked as factory!");
}

// Three ways for a run to end early: a URI of an unknown kind, a source file that does not exist,
// and cancellation. In each the container must keep its exact bytes, because a partly rewritten
// one would point at copies that were not made.
TEST_F(Compression, NothingIsRewrittenWhenTheSamplesCannotAllBeConverted)
{
    auto const unknown = writeInstrument("db", {"db://collection/a.wav"});
    auto const before = contentOf(unknown);
    try {
        h.core.compressInstrument({}, "me", "db");
        ADD_FAILURE() << "compressed";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "unknown uri format");
    }
    EXPECT_EQ(contentOf(unknown), before);

    auto const missing = writeInstrument("missing", {"user://someone/a.wav"});
    auto const original = contentOf(missing);
    try {
        h.core.compressInstrument({}, "me", "missing");
        ADD_FAILURE() << "compressed";
    } catch (std::runtime_error const& e) {
        // A missing source is a std::runtime_error that names the file, whereas the unknown URI
        // above is a std::invalid_argument; neither handler would catch the other type.
        EXPECT_NE(std::string(e.what()).find("a.wav"), std::string::npos) << e.what();
    }
    EXPECT_EQ(contentOf(missing), original) << "the URIs stay";

    // The callback asks to cancel at once. The same instrument that threw a moment ago now returns
    // normally, so cancelling is not reported as an error.
    h.core.compressInstrument([] { return true; }, "me", "missing");
    EXPECT_EQ(contentOf(missing), original) << "a cancelled run rewrites nothing";
    EXPECT_EQ(h.io->writes, 0);
}

} // namespace
} // namespace Vesk
