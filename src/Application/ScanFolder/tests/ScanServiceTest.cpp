/*
 * Tests the folder scan against real files: WAV and FLAC files made with libsndfile, a RIFF
 * builder and the flac tool, plus plain text files, folders and links. Each test builds its tree
 * under the fixture's temporary root, calls scanFolder and compares either the serialized JSON or
 * the short lines that summary makes. The last test uses find and sort as an independent reference
 * over random trees. The tests with FLAC files need the flac program, and the unreadable-folder
 * test runs its scan in a forked child so that it can give up root rights.
 */
#include "Application/ScanService.h"

#include "Codecs/Testing/CodecTestSupport.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Uri/Uri.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace
{
namespace fs = boost::filesystem;
namespace json = boost::json;
namespace scan = Vesk::Frontend::ScanService;
using namespace Vesk::Codecs::testing;
using scan::FolderScanResultFormat;

const scan::CancelPredicate never = [] { return false; };

// Holds for paths without a single quote, which would end the quoting early.
std::string shellQuoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Missing parent folders are created too, so a name like "sub/sub2/deep.wav" builds its whole
// branch. The default text is no valid audio, so such files come without metadata whatever their
// extension.
std::string touch(const fs::path& p, const std::string& text = "not audio")
{
    fs::create_directories(p.parent_path());
    std::ofstream(p.string(), std::ios::binary) << text;
    return p.string();
}

// "path type depth" of every entry, in result order.
std::vector<std::string> summary(const std::vector<json::value>& entries)
{
    // "format" and "meta" are left out, so tests using these lines check only which entries
    // appear, where and in what order. A missing key or a value of another type throws and fails
    // the test.
    std::vector<std::string> lines;
    for (const auto& entry : entries)
    {
        const auto& object = entry.as_object();
        lines.push_back(std::string(object.at("path").as_string()) + " " + std::string(object.at("type").as_string()) +
                        " " + std::to_string(object.at("depth").as_int64()));
    }
    return lines;
}

// Loops are given as start and last frame, the way the scan reports them: {1000, 5000} is handed
// to libsndfile as 1000 and 5001 and comes back as 1000 and 5000. The loops array of SF_INSTRUMENT
// holds 16 entries, so longer lists must not be passed.
SF_INSTRUMENT instrument(int baseNote, std::vector<std::pair<unsigned, unsigned>> loops)
{
    SF_INSTRUMENT result{};
    result.basenote = static_cast<char>(baseNote);
    result.loop_count = static_cast<int>(loops.size());
    for (std::size_t k = 0; k < loops.size(); ++k)
        // libsndfile stores a loop's end one frame below the end it is given.
        result.loops[k] = {SF_LOOP_FORWARD, loops[k].first, loops[k].second + 1, 0};
    return result;
}

class FolderScan : public ::testing::Test
{
protected:
    // Must stay declared before root, whose initializer reads its path. GoogleTest builds a new
    // fixture for each test, so no test sees another's files.
    Morvel::Testing::TemporaryDirectory scratch;
    fs::path root{scratch.path().string()};
};

TEST_F(FolderScan, TheWorkedExampleInBothFormats)
{
    const fs::path kits = root / "data/kits";
    fs::create_directories(kits / "hats/deep");
    // Root note 60 and one loop, which have to come back as "root_note" and a single region.
    const auto snare = instrument(60, {{1000, 5000}});
    ASSERT_TRUE(writeWithSndfile((kits / "Snare 01.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 88200, 44100,
                                 &snare));
    // Its extension is not asked for, so it must be missing from the result.
    touch(kits / "readme.txt", "read me");
    // This lies beside data, outside the scanned folder, and only serves as the source for the
    // FLAC file.
    ASSERT_TRUE(writeWithSndfile((root / "open.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 24000, 48000));
    // The upper-case extension checks that both the filter and the choice of reader ignore case.
    ASSERT_EQ(run("flac --silent -o " + shellQuoted(kits / "hats/open.FLAC") + " " +
                  shellQuoted(root / "open.wav")),
              0);
    // Two folders down means depth 2, so the limit of 1 leaves this file out while its folder, at
    // depth 1, is still listed.
    ASSERT_TRUE(writeWithSndfile((kits / "hats/deep/x.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 10));

    // Builds the whole JSON text for one format. The two results differ in the path prefix, the
    // format word and the space, which is "%20" only in the relative form.
    const auto expected = [](const std::string& prefix, const std::string& format) {
        const auto entry = [&](const std::string& path, const std::string& type, int depth, const char* meta) {
            auto text = R"({"path":")" + path + R"(","type":")" + type + R"(","depth":)" + std::to_string(depth) +
                        R"(,"format":")" + format + '"';
            // A null meta stands for an entry without the key, as folders have, not for an empty
            // object.
            return text + (meta ? std::string(R"(,"meta":)") + meta : "") + "}";
        };
        // "Snare" comes first because 'S' (0x53) is below 'h' (0x68) in byte order.
        return "[" +
               entry(prefix + (format == "relative" ? "Snare%2001.wav" : "Snare 01.wav"), "file", 0,
                     R"({"channels":2,"frames":88200,"regions":[{"start":1000,"end":5000}],"root_note":60,"samplerate":44100})") +
               "," + entry(prefix + "hats", "folder", 0, nullptr) + "," + entry(prefix + "hats/deep", "folder", 1, nullptr) +
               "," +
               entry(prefix + "hats/open.FLAC", "file", 1, R"({"channels":1,"frames":24000,"samplerate":48000})") + "]";
    };
    // Comparing serialized text also pins the order of the keys, which a comparison of JSON
    // objects would ignore.
    const auto asText = [](const std::vector<json::value>& entries) {
        return json::serialize(json::array(entries.begin(), entries.end()));
    };

    EXPECT_EQ(asText(scan::scanFolder(kits.string(), {".wav", ".flac"}, true, 1, FolderScanResultFormat::relative, never)),
              expected("", "relative"));
    EXPECT_EQ(asText(scan::scanFolder(kits.string(), {".wav", ".flac"}, true, 1, FolderScanResultFormat::absolute, never)),
              expected(kits.string() + "/", "absolute"));
    EXPECT_EQ(asText(scan::scanFolder((kits / "").string(), {".wav", ".flac"}, true, 1, FolderScanResultFormat::absolute,
                                      never)),
              expected(kits.string() + "/", "absolute"))
        << "a root ending in a separator gets no second one";
    // The path form with the factory mapper and its word.
    const auto factory = scan::scanFolder(
        kits, {".wav", ".flac"}, true, 1,
        [&](const fs::path& p) { return Vesk::Uri::Uri::toFactoryUri(p.lexically_relative(root)); }, "uri", never);
    EXPECT_EQ(summary(factory), (std::vector<std::string>{"factory://db/data/kits/Snare%2001.wav file 0",
                                                          "factory://db/data/kits/hats folder 0",
                                                          "factory://db/data/kits/hats/deep folder 1",
                                                          "factory://db/data/kits/hats/open.FLAC file 1"}));
}

TEST_F(FolderScan, MetadataOfSamplerChunks)
{
    // The first loop starts at frame 0, so a start of zero must not be mistaken for a missing
    // loop.
    const auto twoLoops = instrument(60, {{0, 999}, {2000, 2999}});
    ASSERT_TRUE(writeWithSndfile((root / "two loops.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 4000, 48000,
                                 &twoLoops));
    // An instrument without loops keeps its root note but must produce no "regions" key, not an
    // empty list.
    const auto noLoops = instrument(64, {});
    ASSERT_TRUE(
        writeWithSndfile((root / "no loops.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 100, 48000, &noLoops));
    // Without instrument data neither "regions" nor "root_note" may appear.
    ASSERT_TRUE(writeWithSndfile((root / "plain.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 100, 22050));
    // A unity note of 128 or more cannot be written by libsndfile.
    writeFile((scratch.path() / "note 200.wav"), RiffBuilder()
                                                    .fmt(1, 1, 48000, 16)
                                                    .smpl(200, {{10, 20}})
                                                    .chunk("data", Bytes(8, 0))
                                                    .bytes());
    // FLAC carrying the sampler chunk in its "riff" block, and a copy without it.
    ASSERT_EQ(run("flac --silent --keep-foreign-metadata -o " + shellQuoted(root / "kept.flac") + " " +
                  shellQuoted(root / "two loops.wav")),
              0);
    // Encoded from the same source without the option, so the loops and the note are lost and only
    // the stream's own values remain.
    ASSERT_EQ(run("flac --silent -o " + shellQuoted(root / "plain.flac") + " " +
                  shellQuoted(root / "two loops.wav")),
              0);
    // The name selects the WAV reader, but the content cannot be decoded: the file must be listed
    // without "meta", and the scan must go on.
    touch(root / "fake.wav", "RIFF but not really");
    // Listed because ".txt" is asked for below, yet there is no reader for it.
    touch(root / "notes.txt", "text");

    // Keyed by the encoded path, so this test does not depend on the order of the results.
    std::map<std::string, std::string> meta;
    for (const auto& entry :
         scan::scanFolder(root.string(), {".wav", ".flac", ".txt"}, false, 0, FolderScanResultFormat::relative, never))
    {
        const auto& object = entry.as_object();
        // The marker tells a missing key from an empty object, which would serialize as "{}".
        meta[std::string(object.at("path").as_string())] =
            object.contains("meta") ? json::serialize(object.at("meta")) : "<none>";
    }
    const std::string twoLoopMeta =
        R"({"channels":1,"frames":4000,"regions":[{"start":0,"end":999},{"start":2000,"end":2999}],"root_note":60,"samplerate":48000})";
    EXPECT_EQ(meta, (std::map<std::string, std::string>{
                        {"two%20loops.wav", twoLoopMeta},
                        {"no%20loops.wav", R"({"channels":1,"frames":100,"root_note":64,"samplerate":48000})"},
                        {"plain.wav", R"({"channels":2,"frames":100,"samplerate":22050})"},
                        {"note%20200.wav",
                         R"({"channels":1,"frames":4,"regions":[{"start":10,"end":20}],"samplerate":48000})"},
                        {"kept.flac", twoLoopMeta},
                        {"plain.flac", R"({"channels":1,"frames":4000,"samplerate":48000})"},
                        {"fake.wav", "<none>"},
                        {"notes.txt", "<none>"}}));
}

TEST_F(FolderScan, WalkCases)
{
    // Covers mixed case, a name that is nothing but an extension, no dot, several dots, a trailing
    // dot, a folder that looks like a file, a hidden folder and files down to depth 3.
    for (const char* file : {"A.WAV", "b.Wav", ".wav", "noext", "take.001.WAV", "loop.wav.", "Drums.wav/inner.wav",
                             ".hidden/h.wav", "sub/s.wav", "sub/sub2/deep.wav", "sub/sub2/sub3/deeper.wav"})
        touch(root / file);
    // The three links behave differently: the first is listed as a file, the second as a folder
    // whose content is not repeated under "link-dir/", and the third is left out despite its
    // extension because its target does not exist.
    fs::create_symlink(root / "A.WAV", root / "link-file.wav");
    fs::create_symlink(root / "sub", root / "link-dir");
    fs::create_symlink(root / "missing", root / "dangling.wav");

    struct Case
    {
        // Printed when a case fails, since all cases share one EXPECT_EQ.
        const char* name;
        std::vector<std::string> extensions;
        bool folders;
        int depth;
        std::vector<std::string> expected;
    };
    // Expected lines are in byte order, so '.' comes before capitals and capitals before small
    // letters. An extension must match whole and with its dot: "wav" finds nothing, "" finds
    // "noext" and "." finds "loop.wav.". Folders ignore the extension list, so "Drums.wav" is a
    // folder line wherever folders are wanted, and is entered even where they are not.
    const Case cases[] = {
        {"depth 0, files only", {".wav"}, false, 0, {".wav file 0", "A.WAV file 0", "b.Wav file 0", "link-file.wav file 0", "take.001.WAV file 0"}},
        {"depth -5 is depth 0", {".wav"}, false, -5, {".wav file 0", "A.WAV file 0", "b.Wav file 0", "link-file.wav file 0", "take.001.WAV file 0"}},
        {"no extension in the list", {"wav"}, false, -1, {}},
        {"the empty extension", {""}, false, -1, {"noext file 0"}},
        {"the lone dot", {"."}, false, -1, {"loop.wav. file 0"}},
        {"an empty list with folders", {}, true, 0, {".hidden folder 0", "Drums.wav folder 0", "link-dir folder 0", "sub folder 0"}},
        {"depth 1 with folders",
         {".WAV"},
         true,
         1,
         {".hidden folder 0", ".hidden/h.wav file 1", ".wav file 0", "A.WAV file 0", "Drums.wav folder 0",
          "Drums.wav/inner.wav file 1", "b.Wav file 0", "link-dir folder 0", "link-file.wav file 0", "sub folder 0",
          "sub/s.wav file 1", "sub/sub2 folder 1", "take.001.WAV file 0"}},
        {"depth 2 lists folders at 2 but nothing in them",
         {".nothing"},
         true,
         2,
         {".hidden folder 0", "Drums.wav folder 0", "link-dir folder 0", "sub folder 0", "sub/sub2 folder 1",
          "sub/sub2/sub3 folder 2"}},
        {"no limit, files only",
         {".wav"},
         false,
         -1,
         {".hidden/h.wav file 1", ".wav file 0", "A.WAV file 0", "Drums.wav/inner.wav file 1", "b.Wav file 0",
          "link-file.wav file 0", "sub/s.wav file 1", "sub/sub2/deep.wav file 2", "sub/sub2/sub3/deeper.wav file 3",
          "take.001.WAV file 0"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary(scan::scanFolder(root.string(), c.extensions, c.folders, c.depth,
                                           FolderScanResultFormat::relative, never)),
                  c.expected)
            << c.name;

    // Roots that cannot be walked, and cancellation.
    EXPECT_TRUE(scan::scanFolder((root / "A.WAV").string(), {".wav"}, true, -1, FolderScanResultFormat::relative, never)
                    .empty());
    // A root that is a file and one that does not exist both fail to open, which gives an empty
    // result rather than an exception.
    EXPECT_TRUE(scan::scanFolder((root / "missing").string(), {".wav"}, true, -1, FolderScanResultFormat::relative, never)
                    .empty());
    // A predicate that is true from the start must be asked just once, before the root is opened.
    int asked = 0;
    EXPECT_TRUE(scan::scanFolder(root.string(), {".wav"}, true, -1, FolderScanResultFormat::relative, [&] {
                    ++asked;
                    return true;
                }).empty());
    EXPECT_EQ(asked, 1) << "nothing is walked once cancelled at the start";
    // The first call is the check at the start and each entry met costs one more, so three entries
    // pass and the fifth call stops the scan at the fourth. What had been gathered by then must be
    // dropped.
    asked = 0;
    EXPECT_TRUE(scan::scanFolder(root.string(), {".wav"}, true, -1, FolderScanResultFormat::relative, [&] {
                    return ++asked > 4;
                }).empty());
    try
    {
        // The cast makes a value that matches neither case of the switch. The predicate fails the
        // test if it is called, which proves that the format is checked first.
        scan::scanFolder(root.string(), {".wav"}, true, -1, static_cast<FolderScanResultFormat>(2), [] {
            ADD_FAILURE() << "asked before the format was checked";
            return false;
        });
        ADD_FAILURE() << "format 2 accepted";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "invalid result format!");
    }
}

// The same files sort differently in the two formats because the mapped text is the key. The
// accented name begins with '%' (0x25) when encoded and comes first, but with byte 0xC3 when raw
// and comes last; a signed comparison would put it first there too.
TEST_F(FolderScan, SortsByUnsignedBytesAndEncodedText)
{
    for (const char* file : {"a.wav", "a/b.wav", "Z.wav", "\xC3\xA9.wav", "a b.wav", "a%b.wav"})
        touch(root / file);
    // After the shared "a" the next byte decides: '%' (0x25), then '.' (0x2E), then '/' (0x2F). So
    // "a.wav" lands between the folder "a" and its content "a/b.wav".
    EXPECT_EQ(summary(scan::scanFolder(root.string(), {".wav"}, true, -1, FolderScanResultFormat::relative, never)),
              (std::vector<std::string>{"%C3%A9.wav file 0", "Z.wav file 0", "a folder 0", "a%20b.wav file 0",
                                        "a%25b.wav file 0", "a.wav file 0", "a/b.wav file 1"}));
    std::vector<std::string> absolute;
    // Cuts off the root and the slash after it, leaving lines that can be compared without knowing
    // the temporary path.
    for (const auto& line :
         summary(scan::scanFolder(root.string(), {".wav"}, true, -1, FolderScanResultFormat::absolute, never)))
        absolute.push_back(line.substr(root.string().size() + 1));
    EXPECT_EQ(absolute, (std::vector<std::string>{"Z.wav file 0", "a folder 0", "a b.wav file 0", "a%b.wav file 0",
                                                  "a.wav file 0", "a/b.wav file 1", "\xC3\xA9.wav file 0"}));
}

TEST_F(FolderScan, AnUnreadableSubFolderEndsTheWalkWithWhatWasMet)
{
    // "a.wav" and "locked" are siblings; only the second must turn up in every run.
    touch(root / "tree/a.wav");
    touch(root / "tree/locked/inside.wav");
    ::chmod((root / "tree/locked").c_str(), 0);
    // A child without root rights must still be able to pass through these folders, or the scan
    // would fail before it reaches the locked one.
    for (const auto& p : {scratch.path().string(), (root / "tree").string()})
        ::chmod(p.c_str(), 0755);

    // Run the scan in a child that, when this suite runs as root, drops to an
    // unprivileged user, for whom the folder is really unreadable.
    int pipeEnds[2];
    // The child's results have to come back through a pipe, since after fork its memory is
    // separate from the parent's.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(pipeEnds[0]);
        // The group has to go first, because once the user has changed the process may no longer
        // change its group. Exit code 2 reports that dropping the rights failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(2);
        std::string text;
        for (const auto& line : summary(scan::scanFolder((root / "tree").string(), {".wav"}, true, -1,
                                                         FolderScanResultFormat::relative, never)))
            text += line + "\n";
        // A single write is enough for these few short lines; a short or failed one becomes exit
        // code 3.
        const bool written = ::write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit ends the child without running destructors or exit handlers, so the fixture is not
        // torn down twice and the rest of the suite does not run in the child.
        _exit(written ? 0 : 3);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[256];
    // read returns 0 only when every write end is closed, which is why the parent closed its own
    // copy first. Draining the pipe before waitpid also keeps the child from blocking on a full
    // pipe.
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod((root / "tree/locked").c_str(), 0755);
    // The folder's mode is restored before this check, since a failing ASSERT leaves the test at
    // once.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The walk order of siblings is the file system's, so "a.wav" may or may not
    // have been met before the locked folder ended the walk.
    const std::set<std::string> found = [&] {
        // A set, because which lines are present matters here and not their order.
        std::set<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.insert(line);
        return lines;
    }();
    // The folder is recorded before the attempt to enter it, so it appears even though it cannot
    // be opened.
    EXPECT_TRUE(found.count("locked folder 0")) << text;
    EXPECT_FALSE(found.count("locked/inside.wav file 1")) << text;
}

// The listed paths equal what find(1) yields for the same depth, with the
// same extension filter, in the order of LC_ALL=C sort.
TEST_F(FolderScan, AgreesWithFindOverRandomTrees)
{
    // A fixed seed, used with plain remainders instead of library distributions, gives the same
    // choices in every run, so a failing tree can be rebuilt.
    std::mt19937 random(5);
    const std::vector<std::string> names{"a", "B", ".dot", "x y", "take.001", "k"};
    // The mixed case and the empty extension test the filter: with ".wav" and ".TXT" wanted,
    // ".WAV", ".Wav" and ".txt" files match and ".flac" files do not.
    const std::vector<std::string> extensions{".wav", ".WAV", ".flac", ".txt", "", ".Wav"};
    for (int tree = 0; tree < 50; ++tree)
    {
        const fs::path top = root / ("tree" + std::to_string(tree));
        std::vector<fs::path> folders{top};
        fs::create_directories(top);
        for (int i = 0; i < 40; ++i)
        {
            const fs::path parent = folders[random() % folders.size()];
            // The running number keeps names unique within a tree, so creating a link cannot fail
            // on an existing name.
            const auto name = names[random() % names.size()] + std::to_string(i);
            // Of six outcomes two make a folder, two a file, one a link to a folder and one a
            // dangling link.
            switch (random() % 6)
            {
            case 0:
            case 1:
                // Allows a new folder while its parent is at most three levels below top, so
                // folders reach four levels at most, which is depth 3. Deeper choices fall through
                // and make a file instead.
                if (std::distance(top.begin(), top.end()) + 4 > std::distance(parent.begin(), parent.end()))
                {
                    fs::create_directories(parent / name);
                    folders.push_back(parent / name);
                    break;
                }
                [[fallthrough]];
            case 2:
            case 3:
                touch(parent / (name + extensions[random() % extensions.size()]));
                break;
            case 4:
                // The target may be top or another folder above the link, so a walk that entered
                // such links would go round in circles.
                fs::create_symlink(folders[random() % folders.size()], parent / (name + ".lnk"));
                break;
            default:
                // Has a wanted extension but no target, so neither side may list it.
                fs::create_symlink(top / "gone", parent / (name + ".wav"));
                break;
            }
        }
        // Gives limits from 0 to 3; the unlimited -1 is covered by the walk cases.
        const int depth = static_cast<int>(random() % 4);
        const std::vector<std::string> wanted{".wav", ".TXT"};

        std::vector<std::string> ours;
        for (const auto& entry : scan::scanFolder(top.string(), wanted, true, depth, FolderScanResultFormat::absolute, never))
            ours.emplace_back(entry.as_object().at("path").as_string());

        // find counts the children of top as level 1 where the scan says 0, hence the added 1.
        // Both -xtype and %Y look through links, so a linked folder is reported as "d" though find
        // does not descend into it. The tab sorts below every character used in the names, so
        // appending the type does not disturb the path order.
        const auto listing = output("find " + shellQuoted(top) + " -mindepth 1 -maxdepth " +
                                    std::to_string(depth + 1) +
                                    " \\( -xtype f -o -xtype d \\) -printf '%p\\t%Y\\n' | LC_ALL=C sort");
        std::vector<std::string> theirs;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
        {
            const auto tab = line.rfind('\t');
            const auto path = line.substr(0, tab);
            // Only files go through the extension filter; folders and links to them are all kept,
            // because the scan is asked to include folders.
            if (line.substr(tab + 1) == "f")
            {
                auto extension = fs::path(path).filename().extension().string();
                // The parameter is unsigned because std::tolower is undefined for negative values
                // other than EOF.
                std::transform(extension.begin(), extension.end(), extension.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (extension != ".wav" && extension != ".txt")
                    continue;
            }
            theirs.push_back(path);
        }
        // Compares content and order together and stops at the first tree that differs, naming the
        // tree and its depth limit.
        ASSERT_EQ(ours, theirs) << "tree " << tree << " depth " << depth;
    }
}
} // namespace
