/*
 * Checks the path names built for an instrument folder, the moving of a folder by relocateFolder,
 * and the local drive query of IOImplementation. The relocation tests work on real files in a
 * scratch directory: write lays out an origin and a target tree, relocateFolder runs, and tree
 * turns the result into a map to compare. The merge test takes its expected tree from the system's
 * cp command, so it needs a shell and a cp that knows --update.
 */
#include "Application/ProjectFilepaths.h"

#include "Application/IOInterface.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
namespace fs = boost::filesystem;
using namespace Vesk::Application;

void write(const fs::path& p, const std::string& text, std::time_t mtime = 0)
{
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // since a later flush would bring it forward again. A zero mtime keeps the current time.
    std::ofstream(p.string(), std::ios::binary) << text;
    if (mtime)
        fs::last_write_time(p, mtime);
}

// Every file below the folder with its content.
std::map<std::string, std::string> tree(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const auto name = it->path().lexically_relative(root).string();
        // status follows links, so a link to a folder is listed as a folder, though the iterator
        // does not descend into it by default.
        if (fs::is_directory(it->status()))
        {
            // The slash tells an empty folder from an empty file, as both have empty content.
            files[name + "/"] = "";
            continue;
        }
        std::ifstream in(it->path().string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[name] = text.str();
    }
    return files;
}

int run(const std::string& command) { return std::system(command.c_str()); }

TEST(ProjectFilepaths, NamesInsideAnInstrumentFolder)
{
    const fs::path root = "/content/instrument";
    EXPECT_EQ(ProjectFilepaths::patchPath(root, "Lead"), "/content/instrument/patches/Lead.json");
    EXPECT_EQ(ProjectFilepaths::patchPath(root, "Lead.json"), "/content/instrument/patches/Lead.json.json");
    EXPECT_EQ(ProjectFilepaths::patchPath(root, " Lead "), "/content/instrument/patches/ Lead .json");
    EXPECT_EQ(ProjectFilepaths::filePath("x.txt", "/content/instrument/"), "/content/instrument/x.txt");
    EXPECT_EQ(ProjectFilepaths::instrumentContainerFilepath(root), root / "instrumentContainer.json");
    EXPECT_EQ(ProjectFilepaths::instrumentFilepath(root), root / "instrument.json");
    EXPECT_EQ(ProjectFilepaths::visualsFilepath(root), root / "visuals.json");
    EXPECT_EQ(ProjectFilepaths::manifestFilepath(root), root / "devices.json");
    EXPECT_EQ(ProjectFilepaths::metaFilepath(root), root / "meta.json");
    EXPECT_EQ(ProjectFilepaths::patchFolder(root), root / "patches");

    for (const char* bad : {"", ".", "..", "a/b", "../escape"})
    {
        try
        {
            ProjectFilepaths::patchPath(root, bad);
            ADD_FAILURE() << "accepted " << bad;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "invalid patch id");
        }
    }
    // The explicit length carries the zero byte into the call; a plain literal would be read as
    // just "a".
    EXPECT_THROW(ProjectFilepaths::patchPath(root, std::string_view("a\0b", 3)), std::invalid_argument);
}

class RelocateFolder : public ::testing::Test
{
protected:
    // Only an E is turned into text. Another exception type leaves the function and fails the
    // test, so each call also checks the type thrown.
    template <class E>
    static std::string refusal(const fs::path& origin, const fs::path& target)
    {
        try
        {
            Vesk::relocateFolder(origin, target);
        }
        catch (const E& e)
        {
            return e.what();
        }
        return "<no refusal>";
    }

    // Must stay first: members are initialised in order of declaration, and root, origin and
    // target build on it in turn.
    Morvel::Testing::TemporaryDirectory scratch;
    fs::path root{scratch.path().string()};
    fs::path origin = root / "factory";
    fs::path target = root / "moved";
};

TEST_F(RelocateFolder, RenamesIntoAnAbsentEmptyOrDsStoreOnlyTarget)
{
    for (const char* targetKind : {"absent", "empty", ".DS_Store only"})
    {
        // The round before leaves a filled target, which would no longer be one of the three
        // kinds. remove_all accepts a missing path.
        fs::remove_all(origin);
        fs::remove_all(target);
        write(origin / "a.wav", "a");
        write(origin / "sub/b.wav", "b");
        const auto inode = fs::hard_link_count(origin / "a.wav");
        if (std::string(targetKind) != "absent")
            fs::create_directories(target);
        if (std::string(targetKind) == ".DS_Store only")
            write(target / ".DS_Store", "finder");
        struct stat before{};
        ::stat((origin / "a.wav").c_str(), &before);

        Vesk::relocateFolder(origin, target);
        EXPECT_FALSE(fs::exists(origin)) << targetKind;
        EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"a.wav", "a"}, {"sub/", ""}, {"sub/b.wav", "b"}}))
            << targetKind;
        struct stat after{};
        ::stat((target / "a.wav").c_str(), &after);
        // A rename within one file system keeps the inode number, while a copy made beside the
        // existing original has to get another.
        EXPECT_EQ(after.st_ino, before.st_ino) << targetKind << ": renamed, not copied";
        EXPECT_EQ(fs::hard_link_count(target / "a.wav"), inode);
    }
}

TEST_F(RelocateFolder, MergesIntoAFilledTargetAsCpUpdateDoes)
{
    const std::time_t old = 1'600'000'000, recent = 1'700'000'000;
    write(origin / "newer-in-origin.wav", "origin", recent);
    write(origin / "older-in-origin.wav", "origin", old);
    write(origin / "only-in-origin.wav", "origin", old);
    write(origin / "sub/deep.wav", "origin", recent);
    write(target / "newer-in-origin.wav", "target", old);
    write(target / "older-in-origin.wav", "target", recent);
    write(target / "only-in-target.wav", "target", old);
    write(target / "sub/deep.wav", "target", old);
    write(target / "sub/keep.wav", "target", old);

    // The oracle: cp's own merge of copies of the same trees.
    ASSERT_EQ(run("cp -a '" + origin.string() + "' '" + (root / "origin-copy").string() + "' && cp -a '" +
                  target.string() + "' '" + (root / "oracle").string() + "' && cp -r --update '" +
                  (root / "origin-copy").string() + "/.' '" + (root / "oracle").string() + "/'"),
              0);

    Vesk::relocateFolder(origin, target);
    EXPECT_FALSE(fs::exists(origin));
    EXPECT_EQ(tree(target), tree(root / "oracle"));
    // The origin's 1700000000 is later than the target's 1600000000, so its content wins; with the
    // times swapped, the target's stays.
    EXPECT_EQ(tree(target)["newer-in-origin.wav"], "origin");
    EXPECT_EQ(tree(target)["older-in-origin.wav"], "target");
}

TEST_F(RelocateFolder, RefusalsChangeNothing)
{
    write(origin / "a.wav", "a");
    write(root / "file.wav", "f");
    fs::create_symlink(origin, root / "link-to-factory");
    // The snapshot covers the whole root, so a target folder made before a refusal would show up
    // as a new entry.
    const auto before = tree(root);

    EXPECT_EQ(refusal<std::invalid_argument>(root / "file.wav", target), "origin path is not a folder!");
    EXPECT_EQ(refusal<std::invalid_argument>(root / "missing", target), "origin path is not a folder!");
    EXPECT_EQ(refusal<std::invalid_argument>(origin, origin / "inside"), "origin and target folders overlap!");
    EXPECT_EQ(refusal<std::invalid_argument>(origin, origin), "origin and target folders overlap!");
    EXPECT_EQ(refusal<std::invalid_argument>(origin, root), "origin and target folders overlap!");
    // The link has to be resolved to find the overlap, also in the next line, where its last part
    // x does not exist.
    EXPECT_EQ(refusal<std::invalid_argument>(origin, root / "link-to-factory"), "origin and target folders overlap!");
    EXPECT_EQ(refusal<std::invalid_argument>(origin, root / "link-to-factory/x/"), "origin and target folders overlap!");
    EXPECT_EQ(tree(root), before);
}

TEST_F(RelocateFolder, ACopyFailureKeepsTheOrigin)
{
    write(origin / "a.wav", "a");
    write(origin / "sub/b.wav", "b");
    // A file where the copy needs a folder.
    write(target / "sub", "in the way");
    write(target / "other.wav", "o");
    const auto message = refusal<std::runtime_error>(origin, target);
    // rfind from position 0 can match only at the start, so this is a prefix test. The size test
    // then asks for a cause after the prefix.
    EXPECT_EQ(message.rfind("copying content failed : ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("copying content failed : ").size());
    EXPECT_EQ(tree(origin), (std::map<std::string, std::string>{{"a.wav", "a"}, {"sub/", ""}, {"sub/b.wav", "b"}}));
}

TEST(IOImplementation, ALocalDriveQueryOfAMissingFolderAsksItsNearestAncestor)
{
    Morvel::Testing::TemporaryDirectory scratch;
    IOImplementation io;
    // The nearest existing ancestor is the scratch directory, three levels up. Both answers hold
    // only where temporary directories lie on a local drive.
    EXPECT_TRUE(io.isOnLocalDrive(fs::path(scratch.path().string()) / "not/yet/there"));
    EXPECT_TRUE(io.isOnLocalDrive(fs::path(scratch.path().string())));
}
} // namespace
