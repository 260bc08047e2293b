// The editor's long operations through the real application core and content
// services, on a user tree the tests make: an instrument with a convolution
// module whose response is a WAV file the test writes, saved with a patch and
// signed with keys the suite generates.

#include "Application/EditorOperations.h"

#include "Codecs/Testing/CodecTestSupport.h"
#include "Application/Testing/CoreHarness.h"
#include "OperationAnswer.h"
#include "Persistency/Testing/KeyFixture.h"
#include "Persistency/Testing/SignedOutcome.h"

#include "Application/AsyncRpcService.h"
#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "Logging/LoggerInit.h"
#include "Logging/Logging.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

namespace Vesk::Application {
namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;
using namespace Vesk::Testing;
using LogCapture = Morvel::Testing::LogCapture<Logging::SeverityLevel>;

// Answers false at every poll, so that an operation which looks at it runs to its end.
RpcIsCancelled const never = [] { return false; };

using Testing::Answer;

// Binary mode keeps line ends as they are on disk, which the text file test relies on. A file that
// cannot be opened reads as "", the same as an empty one.
std::string contentOf(fs::path const& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// The expected failure reply as text. The tests compare serialized JSON, so the member order
// counts: "success" first, then the member with the message.
std::string failure(char const* member, std::string const& text)
{
    return json::serialize(json::object{{"success", false}, {member, text}});
}

/// Every file below a folder with its bytes.
std::map<std::string, std::string> snapshot(fs::path const& folder)
{
    // Folders are entered too, with a marker in place of bytes, so that an added or removed empty
    // folder also makes two snapshots differ.
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        files[it->path().string()] = fs::is_regular_file(it->path()) ? contentOf(it->path()) : "<folder>";
    }
    return files;
}

/// The process's log as the product sets it up (a file that takes WARN and
/// above), below the folder that outlives every test; what it holds so far.
std::string logFileText()
{
    auto const product = fs::path((environment().folder / "product").string());
    Logging::LoggerInit::Initialise(Logging::SetupType::PluginInstance, product);
    // The probe proves that the file log is running and readable. Without it, a later check that
    // no key text was logged would also pass on a log that takes nothing.
    VESK_LOG_WARN << "log file probe";
    // Records may still wait in a sink, so they are pushed out before the files are read.
    boost::log::core::get()->flush();
    std::string text;
    for (fs::directory_iterator it(Logging::logsFolder(product)), end; it != end; ++it) {
        text += contentOf(it->path());
    }
    EXPECT_TRUE(contains(text, "log file probe"));
    return text;
}

/// Whether any 16 bytes of a key set's private values appear in the text.
bool holdsKeyMaterial(std::string const& text, json::array const& keySet)
{
    // The windows start at every eighth character: a value of 43 characters is tried at 0, 8, 16
    // and 24, since 32 + 16 would pass its end. A copied run of 23 characters or more holds at
    // least one whole window, wherever it starts.
    for (auto const& key : keySet) {
        std::string const value(key.as_object().at("d").as_string());
        for (std::size_t at = 0; at + 16 <= value.size(); at += 8) {
            if (contains(text, value.substr(at, 16))) {
                return true;
            }
        }
    }
    return false;
}

// The same id names the vertex in the graph, the target of the property message and the instance
// that loadedResponses() looks for, so the three must stay equal.
std::string const convolution = "conv";
std::string const responseUri = "user://me/ir.wav";

// The URI is pasted in without escaping, so it must hold no quotes or backslashes.
std::string responses(std::string const& uri)
{
    return R"({"version":1,"responses":{"mode":"direct","responseUri":")" + uri + R"("}})";
}

// Most tests call an operation directly on their own thread, so the reply is there when the call
// returns and the test decides when, and with which project open, the follow-up runs.
class OperationsThroughTheCore : public PersistencyTesting::SuiteWithTestKeys {
protected:
    Harness h;
    // Shares the address of the harness's core without owning it: the empty owner means that no
    // copy of this pointer ever deletes the core. `h` has to be declared before it, and copies
    // held by follow-ups must not be used after the fixture is gone.
    CorePointer core{std::shared_ptr<void>(), &h.core};

    fs::path userLibrary() const { return h.core.userResourceDir(); }
    fs::path instrumentFolder() const { return h.core.instrumentsDir() / instrumentId; }
    fs::path container() const { return instrumentFolder() / "instrumentContainer.json"; }
    fs::path patch() const { return instrumentFolder() / "patches" / (patchId + ".json"); }

    /// The running instrument's convolution response text, or "" without one.
    std::string loadedResponses() const
    {
        // Asks the running modules and not the files, so a test can tell a rewritten file from a
        // reload that reached the engine. The first JSON property of the instance is taken as the
        // response text.
        for (auto const& instance : h.core.getInstantiatedModules()) {
            if (instance.instanceID == convolution) {
                for (auto const& property : instance.properties) {
                    if (auto const* text = std::get_if<Engine::JSONPropertyDescriptor>(&property)) {
                        return text->value;
                    }
                }
            }
        }
        return "";
    }

    /// MIDI input -> tone -> output beside a convolution of user://me/ir.wav,
    /// saved as a new instrument with one patch; that instrument stays loaded.
    void saveInstrument()
    {
        // The ASSERT macros return from the function they stand in, so this helper has to stay
        // void.
        fs::create_directories(h.core.instrumentsDir());
        fs::create_directories(h.core.factoryContentDir()); // a load needs it
        fs::create_directories(userLibrary() / "me");
        // One channel of 480 frames. The file has to exist for real, because compression reads it
        // and a later test copies it.
        ASSERT_TRUE(Codecs::testing::writeWithSndfile((userLibrary() / "me" / "ir.wav").string(),
                                                      SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 480));
        GridChange grid;
        grid.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                         gridVertex(GridChange::Vertex::Type::NewInstance, tone, Engine::SignalGeneratorModule::kindId),
                         gridVertex(GridChange::Vertex::Type::NewInstance, convolution, Engine::ConvolutionModule::kindId),
                         gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
        grid.edges.midi = {{midiIn, tone, "MO1", "MI1"}};
        grid.edges.audio = {{tone, audioOut, "AO1", "AI1"}};
        h.core.onChangeModuleGraph(grid, {});
        // Addressed to the instance that the graph change above creates, so it has to follow that
        // call.
        h.core.onPropertyMessage(convolution, std::string(Engine::ConvolutionModule::propertyId),
                                 Engine::PropertyValue{Engine::JSONString{responses(responseUri)}});
        // A few rounds of rendering and timer calls between the change and the save; the last
        // assertion of this helper checks that the running module holds the response text.
        for (int i = 0; i < 3; ++i) {
            h.render(1);
            h.core.onTimer();
        }
        // The instrument is saved before the patch, and both ids are read back from the project
        // context afterwards, because the core assigns them.
        h.core.projectSaveAs(json::object{{"view", 1}}, {"Kit", "maker", "uid-1"}, std::nullopt);
        h.core.patchSaveAs({"Soft", "maker", "uid-1"});
        auto const& loaded = h.core.projectContext().asInstrument();
        ASSERT_TRUE(loaded.id && loaded.patch);
        instrumentId = *loaded.id;
        patchId = loaded.patch->id;
        // These are the starting facts of the tests. If the URI were missing from the container,
        // the patch or the running module, a later check that it was replaced would prove nothing.
        ASSERT_TRUE(contains(contentOf(container()), responseUri));
        ASSERT_TRUE(contains(contentOf(patch()), responseUri));
        ASSERT_TRUE(contains(loadedResponses(), responseUri));
    }

    /// Runs the follow-up with the saved instrument loaded, or after a new
    /// project replaced it; returns the running response text afterwards.
    std::string followUpWith(Answer& answer, bool loaded)
    {
        // The new project is opened before the follow-up runs, because the follow-up looks at the
        // open project at that moment. It then has to find another one and leave it alone.
        if (!loaded) {
            h.core.projectNew();
        }
        // Calling an empty std::function throws, so a missing follow-up is recorded as a failure
        // and then skipped.
        EXPECT_TRUE(answer.followUp);
        if (answer.followUp) {
            answer.followUp();
        }
        for (int i = 0; i < 3; ++i) {
            h.render(1);
            h.core.onTimer();
        }
        return loadedResponses();
    }

    // Both ids are empty until saveInstrument() fills them, and the path helpers above are built
    // from them, so a test has to save first.
    std::string instrumentId;
    std::string patchId;
};

// ---- folder scans -------------------------------------------------------------------

class Scans : public OperationsThroughTheCore {
protected:
    // Builds a small tree with two readable audio files, names that differ in case and extension,
    // and files at three levels, which the scans below list in different ways.
    void SetUp() override
    {
        OperationsThroughTheCore::SetUp();
        root = fs::path(h.folder.path().string()) / "scan";
        fs::create_directories(root / "Sub" / "Deep");
        // Goes into "Kick.WAV" alone. The loop is written as 10 to 21 and comes back as a region
        // from 10 to 20, as the test of the audio facts expects.
        SF_INSTRUMENT loop{};
        loop.basenote = 60;
        loop.loop_count = 1;
        loop.loops[0] = {SF_LOOP_FORWARD, 10, 21, 0};
        ASSERT_TRUE(Codecs::testing::writeWithSndfile((root / "Kick.WAV").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                                      1, 100, 48000, &loop));
        // Differs from the other audio file in channels, length and rate and has no loop, so facts
        // taken from the wrong file would show.
        ASSERT_TRUE(Codecs::testing::writeWithSndfile((root / "snare.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                                      2, 50, 44100));
        // These hold plain text under audio names: a scan still lists them but finds no facts in
        // them. "hat.wave" is there to show that ".wav" has to match the whole extension and not
        // just its start.
        for (auto const* name : {"hat.wave", "B.wav", "a.wav", "Sub/c.wav", "Sub/Deep/d.wav", "Sub/notes.txt"}) {
            std::ofstream((root / name).string()) << "not audio";
        }
    }

    /// "path type depth format" of every entry, in reply order.
    static std::vector<std::string> summary(json::value const& result)
    {
        // The four members are read with at(), which throws when one is missing, so an incomplete
        // entry fails the test instead of giving a shorter line.
        std::vector<std::string> lines;
        for (auto const& entry : result.as_array()) {
            auto const& object = entry.as_object();
            lines.push_back(std::string(object.at("path").as_string()) + " " +
                            std::string(object.at("type").as_string()) + " " +
                            std::to_string(object.at("depth").as_int64()) + " " +
                            std::string(object.at("format").as_string()));
        }
        return lines;
    }

    fs::path root;
};

// Each row scans the same tree with one setting changed. The upper-case extension in "Kick.WAV" is
// found by ".wav", and the request for ".WAV" finds the lower-case files too, so letter case does
// not matter to the filter.
TEST_F(Scans, ScanFolderRows)
{
    auto const r = root.string() + "/";
    std::vector<std::string> const shallow = {r + "B.wav file 0 absolute", r + "Kick.WAV file 0 absolute",
                                              r + "a.wav file 0 absolute", r + "snare.wav file 0 absolute"};
    // The order is that of the path's bytes, capitals first: "B", "K", "S", then "a" and "s". For
    // the same reason "Sub/Deep/d.wav" stands before "Sub/c.wav". The depth counts the folders
    // between the root and the file, here 2 and 1.
    std::vector<std::string> const whole = {r + "B.wav file 0 absolute",        r + "Kick.WAV file 0 absolute",
                                            r + "Sub/Deep/d.wav file 2 absolute", r + "Sub/c.wav file 1 absolute",
                                            r + "a.wav file 0 absolute",        r + "snare.wav file 0 absolute"};
    struct Row {
        char const* name;
        char const* extensions;
        bool folders;
        long long depth;
        std::optional<std::string> format;
        std::vector<std::string> expected;
        // The complaint that has to be logged, or null when the log must stay empty.
        char const* logged;
    };
    // 2147483648 is 2^31, one more than a 32-bit depth can hold, and so scans like -1. The row
    // with the empty format uses depth 0, hence the short list. A folder's own depth follows the
    // same count: "Sub" is 0 and "Sub/Deep" is 1.
    Row const rows[] = {
        {"whole tree", R"([".wav"])", false, -1, std::nullopt, whole, nullptr},
        {"absolute asked", R"([".wav"])", false, -1, "absolute", whole, nullptr},
        {"depth 0", R"([".wav"])", false, 0, std::nullopt, shallow, nullptr},
        {"depth -5 acts as 0", R"([".wav"])", false, -5, std::nullopt, shallow, nullptr},
        {"below the 32-bit range acts as 0", R"([".wav"])", false, -4294967296LL, std::nullopt, shallow, nullptr},
        {"depth 1",
         R"([".wav"])",
         false,
         1,
         std::nullopt,
         {r + "B.wav file 0 absolute", r + "Kick.WAV file 0 absolute", r + "Sub/c.wav file 1 absolute",
          r + "a.wav file 0 absolute", r + "snare.wav file 0 absolute"},
         nullptr},
        {"relative",
         R"([".WAV"])",
         false,
         -1,
         "relative",
         {"B.wav file 0 relative", "Kick.WAV file 0 relative", "Sub/Deep/d.wav file 2 relative",
          "Sub/c.wav file 1 relative", "a.wav file 0 relative", "snare.wav file 0 relative"},
         nullptr},
        {"RELATIVE is logged and scanned absolute", R"([".wav"])", false, -1, "RELATIVE", whole,
         "ScanFolder: invalid value for 'format' parameter"},
        {"an empty format likewise", R"([".wav"])", false, 0, "", shallow,
         "ScanFolder: invalid value for 'format' parameter"},
        {"depth 2^31 is logged and scans every level", R"([".wav"])", false, 2147483648LL, std::nullopt, whole,
         "ScanFolder: invalid value for 'depth' parameter"},
        {"no dot, no file", R"(["wav"])", false, -1, std::nullopt, {}, nullptr},
        {"folders only", "[]", true, -1, std::nullopt, {r + "Sub folder 0 absolute", r + "Sub/Deep folder 1 absolute"},
         nullptr},
        {"wave files", R"([".wave",".txt"])", false, -1, std::nullopt,
         {r + "Sub/notes.txt file 1 absolute", r + "hat.wave file 0 absolute"}, nullptr},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so that it holds only what this scan logs.
        LogCapture log;
        Answer answer;
        scanFolder(answer.complete(), never, root.string(), json::parse(row.extensions).as_array(), row.folders,
                   row.depth, row.format);
        ASSERT_EQ(answer.calls, 1);
        EXPECT_EQ(summary(answer.result), row.expected);
        EXPECT_FALSE(answer.followUp);
        auto const text = log.text();
        if (row.logged) {
            // Two counts: one error in all, and that one is the expected complaint. A second error
            // with another text would make the first count 2.
            EXPECT_EQ(log.count("ERROR: "), 1u) << text;
            EXPECT_EQ(log.count(row.logged), 1u) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }

    // A root that does not exist answers with an empty list and not with an error object.
    Answer missing;
    scanFolder(missing.complete(), never, (root / "none").string(), json::parse(R"([".wav"])").as_array(), true, -1,
               std::nullopt);
    EXPECT_EQ(missing.text(), "[]");
}

TEST_F(Scans, AudioFilesCarryTheirFactsAndFoldersNone)
{
    Answer answer;
    scanFolder(answer.complete(), never, root.string(), json::parse(R"([".wav"])").as_array(), true, 0, "relative");
    // Looked up by path, as the order of the reply is the subject of the test above.
    std::map<std::string, json::object> byPath;
    for (auto const& entry : answer.result.as_array()) {
        byPath[std::string(entry.as_object().at("path").as_string())] = entry.as_object();
    }
    // Asserted first because operator[] on the map would quietly add an empty object for a missing
    // path.
    ASSERT_EQ(byPath.count("Kick.WAV"), 1u);
    EXPECT_EQ(json::serialize(byPath["Kick.WAV"]["meta"]),
              R"({"channels":1,"frames":100,"regions":[{"start":10,"end":20}],"root_note":60,"samplerate":48000})");
    EXPECT_EQ(json::serialize(byPath["snare.wav"]["meta"]), R"({"channels":2,"frames":50,"samplerate":44100})");
    EXPECT_FALSE(byPath["B.wav"].contains("meta")) << "unreadable audio has no facts";
    // With depth 0 the one folder in the reply is "Sub"; it is found by its type and not by its
    // name.
    auto const folder = std::find_if(byPath.begin(), byPath.end(),
                                     [](auto const& entry) { return entry.second.at("type") == "folder"; });
    ASSERT_NE(folder, byPath.end());
    EXPECT_FALSE(folder->second.contains("meta"));
}

TEST_F(Scans, TheFactoryScanNamesEntriesByTheirFactoryUris)
{
    auto const factory = h.core.factoryContentDir();
    fs::create_directories(factory / "Drums" / "Kits");
    // The space in "Kick 1.wav" shows that names are encoded on the way out, as "%20".
    for (auto const* name : {"Drums/Kick 1.wav", "Drums/Kits/k.wav", "top.wav"}) {
        std::ofstream((factory / name).string()) << "not audio";
    }
    struct Row {
        char const* root;
        long long depth;
        std::vector<std::string> expected;
        char const* logged;
    };
    // The depth counts from the scanned root, while the URI starts at the factory folder: "Kick
    // 1.wav" has depth 0 in a scan of "Drums" and 1 in a scan from the top. "Dr%75ms" decodes to
    // "Drums". The authority of the root is ignored, so "other" still answers with "db" URIs, and
    // plain "Drums" counts as a root without a path and scans the whole folder.
    Row const rows[] = {
        {"factory://db/Drums", -1, {"factory://db/Drums/Kick%201.wav file 0 uri", "factory://db/Drums/Kits/k.wav file 1 uri"}, nullptr},
        {"factory://db/Drums", 0, {"factory://db/Drums/Kick%201.wav file 0 uri"}, nullptr},
        {"factory://db/Dr%75ms/Kits", -1, {"factory://db/Drums/Kits/k.wav file 0 uri"}, nullptr},
        {"factory://other/Drums/Kits/", -1, {"factory://db/Drums/Kits/k.wav file 0 uri"}, nullptr},
        {"Drums",
         -1,
         {"factory://db/Drums/Kick%201.wav file 1 uri", "factory://db/Drums/Kits/k.wav file 2 uri",
          "factory://db/top.wav file 0 uri"},
         nullptr},
        {"factory://db", 2147483648LL,
         {"factory://db/Drums/Kick%201.wav file 1 uri", "factory://db/Drums/Kits/k.wav file 2 uri",
          "factory://db/top.wav file 0 uri"},
         "ScanFactoryDir: invalid value for 'depth' parameter"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.root);
        LogCapture log;
        Answer answer;
        scanFactoryFolder(core, answer.complete(), never, row.root, json::parse(R"([".wav"])").as_array(), false,
                          row.depth);
        ASSERT_EQ(answer.calls, 1);
        EXPECT_EQ(summary(answer.result), row.expected);
        // Scans without an expected complaint have to leave the log empty.
        if (row.logged) {
            EXPECT_EQ(log.count(row.logged), 1u) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST_F(Scans, AFactoryRootThatCouldLeaveTheFactoryFolderIsRefused)
{
    auto const factory = h.core.factoryContentDir();
    fs::create_directories(factory / "Drums");
    fs::create_directories(factory.parent_path() / "x");
    // Bait beside the factory folder: a scan that got out would answer with a list of entries
    // instead of the refusal.
    std::ofstream((factory.parent_path() / "x" / "secret.wav").string()) << "outside";
    // Dot segments are refused as such and not by where they lead: "Drums/.." and "./Drums" would
    // both stay inside the factory folder. The encoded forms, in either letter case, have to be
    // caught after decoding, and "%00" decodes to a NUL.
    for (auto const* root : {"factory://db/../x", "factory://db/Drums/%2e%2e/%2E%2E/x", "factory://db/%2e%2e",
                             "factory://db/Drums/..", "factory://db/./Drums", "factory://db/a%00b"}) {
        SCOPED_TRACE(root);
        Answer answer;
        scanFactoryFolder(core, answer.complete(), never, root, json::parse(R"([".wav"])").as_array(), true, -1);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.text(), failure("error", "invalid resource URI"));
    }
}

// ---- instrument files ---------------------------------------------------------------

TEST_F(OperationsThroughTheCore, CompressionConvertsTheSamplesAndRewritesTheInstrument)
{
    saveInstrument();
    // The copy goes below the user's "compressed-samples", in a folder for the instrument and one
    // for the user whose sample it was. URI and file path name the same place and have to change
    // together.
    auto const flacUri = "user://me/compressed-samples/" + instrumentId + "/from-user-me/ir.flac";
    auto const flac = userLibrary() / "me" / "compressed-samples" / instrumentId / "from-user-me" / "ir.flac";
    // The instrument is compressed twice: once while it is open, where the follow-up has to load
    // the new URI, and once with another project open, where it must not bring the instrument
    // back.
    for (bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "loaded" : "another project open");
        if (!loaded) { // back to the WAV file, without its copy
            // The first pass has already rewritten the container. Mapping the URI back and
            // deleting the converted files makes the second pass do the whole conversion again.
            Answer rewind;
            remapAssetUris(core, rewind.complete(), never, instrumentId,
                           json::array{json::object{{"from", flacUri}, {"to", responseUri}}});
            ASSERT_EQ(rewind.text(), R"({"success":true})");
            fs::remove_all(userLibrary() / "me" / "compressed-samples");
        }
        Answer answer;
        compressInstrument(core, answer.complete(), never, "me", instrumentId);
        ASSERT_EQ(answer.text(), R"({"success":true})");
        ASSERT_TRUE(fs::exists(flac));
        // The flac tool decodes the file as a test without writing output; exit code 0 means that
        // it found the stream intact.
        EXPECT_EQ(Codecs::testing::run("flac --silent -t " + Codecs::testing::quoted(flac.string())), 0);
        EXPECT_TRUE(contains(contentOf(container()), flacUri));
        EXPECT_FALSE(contains(contentOf(container()), responseUri));
        // One comparison for both passes: the running text has to name the new file exactly when
        // the instrument was open.
        EXPECT_EQ(contains(followUpWith(answer, loaded), flacUri), loaded);
    }
}

TEST_F(OperationsThroughTheCore, ACompressionWithAMissingSampleLeavesTheInstrumentAlone)
{
    saveInstrument();
    // The sample goes away after the save, so the instrument still names a file that compression
    // cannot read.
    fs::remove(userLibrary() / "me" / "ir.wav");
    auto const before = contentOf(container());
    Answer answer;
    compressInstrument(core, answer.complete(), never, "me", instrumentId);
    auto const wav = userLibrary() / "me" / "ir.wav";
    auto const flac = userLibrary() / "me" / "compressed-samples" / instrumentId / "from-user-me" / "ir.flac";
    // The whole message is pinned, with both paths and the line break at its end, so a change of
    // wording in the converter fails here.
    EXPECT_EQ(answer.text(), failure("error", "error processing '" + wav.string() + "' => '" + flac.string() +
                                                  "' : Input file bad!\n"));
    EXPECT_FALSE(answer.followUp);
    // A failed conversion must leave both files as they were, because a container that named the
    // missing copy could not find its sample.
    EXPECT_EQ(contentOf(container()), before);
    EXPECT_TRUE(contains(contentOf(patch()), responseUri));

    // An id that is well formed but names no instrument gets its own text; malformed ids are
    // covered by the last test.
    Answer unknown;
    compressInstrument(core, unknown.complete(), never, "me", "no-such-instrument");
    EXPECT_EQ(unknown.text(), failure("error", "no such file!"));
}

TEST_F(OperationsThroughTheCore, ACompressionCancelledBeforeItRunsIsNeverAnswered)
{
    saveInstrument();
    auto const before = snapshot(h.folder.path().string());
    // Declared outside the block, since completions may still add to it while the service is being
    // destroyed at the end of that block.
    int replies = 0;
    {
        AsyncRpcService service;
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        // Occupies the worker until the gate opens, so that "compress" is still waiting in the
        // queue when it is cancelled.
        ASSERT_TRUE(service.launchAsync("busy", [opened](AsyncRpcService::CancelPredicate const&) {
            opened.wait();
            return AsyncRpcService::Completion{};
        }));
        ASSERT_TRUE(service.launchAsync("compress", [&](AsyncRpcService::CancelPredicate const& cancelled) {
            // Shared, because the completion uses the answer after this lambda has returned.
            auto answer = std::make_shared<Answer>();
            compressInstrument(core, answer->complete(), cancelled, "me", instrumentId);
            return AsyncRpcService::Completion([answer, &replies] { replies += answer->calls; });
        }));
        // The cancel has to come before the gate opens. The other way round, the compression could
        // already be running, and the outcome would depend on timing.
        EXPECT_TRUE(service.cancelOperation("compress"));
        // Without this the first operation would wait for ever, and so would the service at the
        // end of the block.
        gate.set_value();
    } // the service waits for both and runs the completions that are still wanted
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(snapshot(h.folder.path().string()), before) << "nothing converted, nothing rewritten";
}

TEST_F(OperationsThroughTheCore, RelocationMovesTheFactoryFolderUnlessItIsAlreadyThere)
{
    auto const factory = h.core.factoryContentDir();
    fs::create_directories(factory / "Drums");
    std::ofstream((factory / "Drums" / "k.wav").string()) << "kick";
    Answer same;
    // The same folder written with a trailing separator. It has to be recognised as the current
    // place, and the file in it has to survive.
    relocateFactoryFolder(core, same.complete(), never, factory.string() + "/");
    EXPECT_EQ(same.text(), R"({"success":true})");
    EXPECT_EQ(contentOf(factory / "Drums" / "k.wav"), "kick");

    // Makes the harness's file layer report places as not local for this one call; it is set back
    // below, so that the real move can go through.
    h.io->local = false;
    Answer network;
    relocateFactoryFolder(core, network.complete(), never, (h.settings->root / "far away").string());
    EXPECT_EQ(network.text(), failure("error", "Can't locate to a network drive!"));
    h.io->local = true;

    // A real move: the file turns up at the target and the old folder is gone, while the core goes
    // on naming the old place.
    auto const target = h.settings->root / "moved factory";
    Answer moved;
    relocateFactoryFolder(core, moved.complete(), never, target.string());
    EXPECT_EQ(moved.text(), R"({"success":true})");
    EXPECT_EQ(contentOf(target / "Drums" / "k.wav"), "kick");
    EXPECT_FALSE(fs::exists(factory));
    EXPECT_EQ(h.core.factoryContentDir(), factory) << "the settings keep naming the old place";

    // Follows from the move above: the core still takes the old place as the origin, and that
    // folder no longer exists.
    Answer gone;
    relocateFactoryFolder(core, gone.complete(), never, (h.settings->root / "again").string());
    EXPECT_EQ(gone.text(), failure("error", "origin path is not a folder!"));
    EXPECT_FALSE(gone.followUp);
}

TEST_F(OperationsThroughTheCore, RemappingRewritesTheFilesAndReloadsOnlyTheLoadedInstrument)
{
    saveInstrument();
    auto const other = userLibrary() / "me" / "other.wav";
    // A second real sample, so that the new URI names an existing file when the instrument is
    // reloaded.
    fs::copy_file(userLibrary() / "me" / "ir.wav", other);
    std::string uri = responseUri;
    for (bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "loaded" : "another project open");
        // The first pass maps ir.wav to other.wav and the second maps it back; `uri` carries the
        // current name from one pass to the next.
        std::string const next = loaded ? "user://me/other.wav" : std::string(responseUri);
        Answer answer;
        // Two entries share one "from". The first has to win, so "x" must not end up in the
        // container.
        remapAssetUris(core, answer.complete(), never, instrumentId,
                       json::array{json::object{{"from", uri}, {"to", next}}, json::object{{"from", uri}, {"to", "x"}}});
        ASSERT_EQ(answer.text(), R"({"success":true})");
        // The quotes make this match a whole JSON string and not a longer URI that merely contains
        // the name.
        EXPECT_TRUE(contains(contentOf(container()), "\"" + next + "\""));
        EXPECT_EQ(contains(followUpWith(answer, loaded), next), loaded);
        uri = next;
    }

    auto const before = contentOf(container());
    Answer refused;
    remapAssetUris(core, refused.complete(), never, "no-such-instrument", json::array{});
    // This operation reports its failures under "reason", unlike the others.
    EXPECT_EQ(refused.text(), failure("reason", "no such file!"));
    EXPECT_FALSE(refused.followUp);
    EXPECT_EQ(contentOf(container()), before);
}

TEST_F(OperationsThroughTheCore, AReleasedContainerVerifiesAgainstTheFactoryKeyAndNoKeyIsLogged)
{
    if (!PersistencyTesting::pythonHas("jwcrypto")) {
        GTEST_SKIP() << "needs /usr/bin/python3 with jwcrypto";
    }
    saveInstrument();
    auto const keySet = json::parse(keys->keySet()).as_array();
    // Called for its effect: the file log has to be set up before the release, or nothing the
    // release logs could reach it.
    logFileText();
    LogCapture log;
    std::string keySetText;
    Answer answer;
    // The inner function is used because it leaves the key text buffer in the test's hands; the
    // public one keeps it to itself.
    EditorOperations_detail::releaseInstrument(
        keySetText, core, answer.complete(), instrumentId, json::array{json::string(patchId)},
        json::object{{"view", "released"}},
        json::array{json::object{{"from", responseUri}, {"to", "factory://db/ir.wav"}}}, keySet, "lineage-1", 3);
    ASSERT_EQ(answer.text(), R"({"success":true})");
    // Compares with NULs of the same length, so the content has to be zeroed and the length kept.
    // The next line rules out an empty buffer, which would pass this check without any key text
    // having been written.
    EXPECT_EQ(keySetText, std::string(keySetText.size(), '\0'));
    EXPECT_FALSE(keySetText.empty());

    auto const released = contentOf(container());
    EXPECT_TRUE(contains(released, "factory://db/ir.wav"));
    EXPECT_TRUE(contains(contentOf(patch()), R"("isFactory":true)"));
    auto tampered = released;
    // Flips the lowest bit of one character near the end and keeps the length. The script has to
    // refuse this text, which shows that its "ok" for the untouched one comes from a real check.
    tampered[tampered.size() - 2] ^= 1;
    Morvel::Testing::TemporaryDirectory check;
    // The stream is a temporary, so the file is closed at the end of this statement and complete
    // before the script reads it.
    std::ofstream(check / "cases.json") << json::serialize(json::object{
        {"jwk", json::parse(keys->table().at(std::string(Persistency::Keys::instrumentFactoryKeyId)))},
        {"texts", json::array{json::string(released), json::string(tampered)}}});
    ASSERT_TRUE(PersistencyTesting::runPython("check_signed_content.py", "verify '" + check.path().string() + "'"));
    EXPECT_EQ(PersistencyTesting::readText(check / "results.json"), R"(["ok", "refused"])");

    // A control for the two checks that follow: the search has to find the keys in a text that
    // does contain them.
    ASSERT_TRUE(holdsKeyMaterial(std::string(keys->keySet()), keySet)) << "the check finds a key's text";
    EXPECT_FALSE(holdsKeyMaterial(log.text(), keySet));
    EXPECT_FALSE(holdsKeyMaterial(logFileText(), keySet));
    // Only now is the follow-up run, with the instrument still open: the released container has to
    // load and show the factory URI in the running module.
    EXPECT_TRUE(contains(followUpWith(answer, true), "factory://db/ir.wav"));
}

TEST_F(OperationsThroughTheCore, ReleaseFailuresAnswerTheToolingsTexts)
{
    saveInstrument();
    auto const keySet = json::parse(keys->keySet()).as_array();
    // The instrument exists but the patch does not, so the release has to fail with a text that
    // names the patch.
    Answer noPatch;
    releaseInstrument(core, noPatch.complete(), never, instrumentId, json::array{"absent"}, {}, {}, keySet, "l", 1);
    EXPECT_EQ(noPatch.text(), failure("error", "can't find expected patch file absent"));
    auto const before = snapshot(h.folder.path().string());
    Answer noInstrument;
    releaseInstrument(core, noInstrument.complete(), never, "no-such-instrument", {}, {}, {}, keySet, "l", 1);
    EXPECT_EQ(noInstrument.text(), failure("error", "no such file!"));
    EXPECT_EQ(snapshot(h.folder.path().string()), before);

    // A module preset of the convolution names the user's WAV file.
    h.core.onSaveModulePreset(convolution, {"room", "Room", "maker", "uid-1"});
    // The core picks the preset's file name, so the file is searched for. The assertion on exactly
    // one match keeps presets[0] from naming some other preset.
    std::vector<fs::path> presets;
    for (fs::recursive_directory_iterator it(h.core.presetsDir()), end; it != end; ++it) {
        if (fs::is_regular_file(it->path())) {
            presets.push_back(it->path());
        }
    }
    ASSERT_EQ(presets.size(), 1u);
    auto const preset = contentOf(presets[0]);
    logFileText();
    LogCapture log;
    Answer refused;
    releasePresets(core, refused.complete(), never, json::array{json::string(presets[0].string())}, keySet);
    EXPECT_EQ(refused.text(),
              failure("error", "unable to release preset '" + presets[0].string() + "' : found user assets!"));
    EXPECT_FALSE(refused.followUp);
    EXPECT_EQ(contentOf(presets[0]), preset);
    // Shows that the capture did record this release, so the missing key text below is not due to
    // an empty log.
    EXPECT_TRUE(contains(log.text(), "because it contains user assets"));
    EXPECT_FALSE(holdsKeyMaterial(log.text(), keySet));
    EXPECT_FALSE(holdsKeyMaterial(logFileText(), keySet));
}

TEST_F(OperationsThroughTheCore, MetadataUpdatesAnswerTheServicesTexts)
{
    saveInstrument();
    // One folder in the old layout, with "instrument.json" in place of a container, and one
    // without any file; each has an error text of its own.
    fs::create_directories(h.core.instrumentsDir() / "legacy");
    std::ofstream((h.core.instrumentsDir() / "legacy" / "instrument.json").string()) << "{}";
    fs::create_directories(h.core.instrumentsDir() / "empty");
    struct Row {
        std::string id;
        char const* key;
        bool failWrites;
        char const* error;
    };
    // The first row has a bad key as well as an unknown id and gets the text about the key, so the
    // key is judged first. It also shows that keys are case-sensitive: "Description" is refused
    // and "description" accepted.
    Row const rows[] = {
        {"nope", "Description", false, "Key must be one of {description, subtitle, instrumentName}"},
        {"nope", "description", false, "instrument root does not exist!"},
        {"legacy", "subtitle", false, "instrument is in legacy format; re-save to upgrade!"},
        {"empty", "instrumentName", false, "file does not exist"},
        {instrumentId, "description", true, "Error writing instrument container!"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.error);
        auto const before = snapshot(h.folder.path().string());
        // Switched on for this one call only, so that a later row or the final updates are not hit
        // by it.
        h.io->failWrites = row.failWrites;
        Answer answer;
        updateInstrumentMeta(core, answer.complete(), never, row.id, row.key, "Warm");
        h.io->failWrites = false;
        EXPECT_EQ(answer.text(), failure("error", row.error));
        EXPECT_FALSE(answer.followUp);
        EXPECT_EQ(snapshot(h.folder.path().string()), before);
    }

    for (bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "loaded" : "another project open");
        // A different text for each pass. With the same one, the second pass would find the value
        // already in the container and prove nothing about the write.
        std::string const text = loaded ? "Warm" : "Cold";
        Answer answer;
        updateInstrumentMeta(core, answer.complete(), never, instrumentId, "description", text);
        ASSERT_EQ(answer.text(), R"({"success":true,"error":""})");
        EXPECT_TRUE(contains(contentOf(container()), text));
        followUpWith(answer, loaded);
        auto const& metadata = h.core.loadedInstrumentMetadata();
        // Without an open instrument there may be no metadata at all, so the pointer-like value is
        // tested before it is read. Only an open instrument has to show the new text.
        EXPECT_EQ(metadata && metadata->description == text, loaded);
    }
}

TEST_F(OperationsThroughTheCore, TextFilesAreWrittenOnlyIntoTheSavedInstrumentsFolder)
{
    // Before the first save there is no instrument folder to write into, so even a good name and
    // location are answered with false.
    Answer unsaved;
    writeTextualData(core, unsaved.complete(), never, "notes.txt", "project", "text");
    EXPECT_EQ(unsaved.text(), "false");

    saveInstrument();
    auto const before = snapshot(h.folder.path().string());
    struct Row {
        std::string filename;
        char const* location;
    };
    // The location has to be exactly "project": another case, an added space or nothing is
    // refused. The names cover absolute paths, ways out through "..", the empty name, the
    // instrument's own container, a subfolder and a NUL. That last one is built with its length,
    // as the literal alone would end after "a".
    Row const refused[] = {{"notes.txt", "Project"},         {"notes.txt", ""},
                           {"notes.txt", "project "},        {"/tmp/notes.txt", "project"},
                           {"../notes.txt", "project"},      {"a/../../notes.txt", "project"},
                           {"", "project"},                  {"instrumentContainer.json", "project"},
                           {"patches/x.json", "project"},    {std::string("a\0b", 3), "project"}};
    for (auto const& row : refused) {
        SCOPED_TRACE(row.filename + " at " + row.location);
        Answer answer;
        writeTextualData(core, answer.complete(), never, row.filename, row.location, "text");
        EXPECT_EQ(answer.text(), "false");
        EXPECT_FALSE(answer.followUp);
    }
    // One comparison after all the rows: no refused write may have left a file or a folder
    // anywhere in the test's tree.
    EXPECT_EQ(snapshot(h.folder.path().string()), before);

    // The three payloads go to the same file one after the other, so each has to replace the one
    // before, and the empty one has to leave an empty file. The carriage return and the UTF-8
    // bytes show that nothing is converted.
    for (char const* payload : {"first\r\nline \xC3\xA9", "second", ""}) {
        Answer answer;
        writeTextualData(core, answer.complete(), never, "notes.txt", "project", payload);
        EXPECT_EQ(answer.text(), "true");
        EXPECT_EQ(contentOf(instrumentFolder() / "notes.txt"), payload);
    }
}

TEST_F(OperationsThroughTheCore, IdsThatAreNotOnePathComponentAreRefusedByTheCore)
{
    saveInstrument();
    // Bait: an instrument one folder up, which "../x" would name.
    fs::copy(instrumentFolder(), h.core.instrumentsDir().parent_path() / "x", fs::copy_options::recursive);
    // Bait as well: this is the folder that "a\0b" would name if the id were cut off at the NUL.
    fs::copy(instrumentFolder(), h.core.instrumentsDir() / "a", fs::copy_options::recursive);
    auto const keySet = json::parse(keys->keySet()).as_array();
    auto const before = snapshot(h.folder.path().string());
    auto const map = json::array{json::object{{"from", responseUri}, {"to", "user://me/y.wav"}}};
    // An id has to be a single plain path component. The empty one and "." would name the folder
    // of all instruments itself, ".." and "../x" lead out of it, and "a/b" goes a level too deep.
    for (std::string const& id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("../x"), std::string("a\0b", 3)}) {
        SCOPED_TRACE("id '" + id + "'");
        // Declared inside the loop because the calls capture the current id by reference.
        struct Row {
            char const* name;
            std::function<void(RpcComplete const&)> run;
            std::string expected;
        };
        // Compression appears twice, with the bad id once as the instrument and once as the user,
        // and each has its own text. Remapping again answers under "reason".
        Row const rows[] = {
            {"release-instrument",
             [&](RpcComplete const& c) { releaseInstrument(core, c, never, id, {}, {}, map, keySet, "l", 1); },
             failure("error", "invalid instrument id")},
            {"remap-asset-uris", [&](RpcComplete const& c) { remapAssetUris(core, c, never, id, map); },
             failure("reason", "invalid instrument id")},
            {"compress-instrument", [&](RpcComplete const& c) { compressInstrument(core, c, never, "me", id); },
             failure("error", "invalid instrument id")},
            {"compress-instrument user",
             [&](RpcComplete const& c) { compressInstrument(core, c, never, id, instrumentId); },
             failure("error", "invalid user id")},
            {"update-instrument-meta",
             [&](RpcComplete const& c) { updateInstrumentMeta(core, c, never, id, "description", "x"); },
             failure("error", "invalid instrument id")},
        };
        for (auto const& row : rows) {
            SCOPED_TRACE(row.name);
            Answer answer;
            row.run(answer.complete());
            EXPECT_EQ(answer.text(), row.expected);
            EXPECT_FALSE(answer.followUp);
        }
    }
    // Taken together for all ids and operations: with both baits in place, a call that followed a
    // bad id would have changed one of the copies.
    EXPECT_EQ(snapshot(h.folder.path().string()), before);
}

} // namespace
} // namespace Vesk::Application
