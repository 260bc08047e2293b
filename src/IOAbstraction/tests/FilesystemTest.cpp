/*
 * Runs the file operations against a real temporary folder and checks both their results and what
 * is left on disk. The fixture builds a small tree with a file, a folder, a dangling link and a
 * link to the file, and googletest constructs it anew for each test, so changes do not carry over.
 * Within one test the order of steps does matter. The path conversion test uses no fixture and
 * feeds generated bytes through every overload.
 */
#include "IOAbstraction/Filesystem.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
namespace ops = Vesk::IOAbstraction::Filesystem::Operations;
using Vesk::IOAbstraction::Filesystem::pathAsUtf8String;
using Vesk::IOAbstraction::Filesystem::pathFromUtf8String;
using boost::filesystem::path;

class FilesystemOperations : public ::testing::Test
{
protected:
    FilesystemOperations()
    {
        write(root / "file", "content");
        boost::filesystem::create_directory(root / "dir");
        boost::filesystem::create_symlink(root / "missing-target", root / "dangling");
        boost::filesystem::create_symlink(root / "file", root / "link-to-file");
    }
    static void write(const path& p, const std::string& text) { std::ofstream(p.string(), std::ios::binary) << text; }
    static std::string read(const path& p)
    {
        std::ifstream in(p.string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Morvel::Testing::TemporaryDirectory scratch;
    // Declared after scratch because it is initialized from it; members are constructed in
    // declaration order.
    path root{scratch.path().string()};
};

TEST_F(FilesystemOperations, BooleanOperationsReportOnlyWhatHappenedNow)
{
    struct Case
    {
        const char* name;
        std::function<bool()> operation;
        bool expected;
    };
    // The cases run from top to bottom on one tree, so those that need "file" or "dir" stand
    // before the ones that remove them. By the last case "link-to-file" is dangling; rename acts
    // on the link itself, so the failure comes from the missing folder.
    const Case cases[] = {
        {"fileExists on a file", [&] { return ops::fileExists(root / "file"); }, true},
        {"fileExists through a link", [&] { return ops::fileExists(root / "link-to-file"); }, true},
        {"fileExists on a directory", [&] { return ops::fileExists(root / "dir"); }, false},
        {"fileExists on a dangling link", [&] { return ops::fileExists(root / "dangling"); }, false},
        {"fileExists on a missing path", [&] { return ops::fileExists(root / "nothing"); }, false},
        {"directoryExists on a directory", [&] { return ops::directoryExists(root / "dir"); }, true},
        {"directoryExists on a file", [&] { return ops::directoryExists(root / "file"); }, false},
        {"directoryExists on a dangling link", [&] { return ops::directoryExists(root / "dangling"); }, false},
        {"createDirectory new", [&] { return ops::createDirectory(root / "new"); }, true},
        {"createDirectory existing", [&] { return ops::createDirectory(root / "dir"); }, false},
        {"createDirectory missing parent", [&] { return ops::createDirectory(root / "no/such"); }, false},
        {"createDirectories new chain", [&] { return ops::createDirectories(root / "a/b/c"); }, true},
        {"createDirectories existing", [&] { return ops::createDirectories(root / "dir"); }, false},
        {"createDirectories below a file", [&] { return ops::createDirectories(root / "file/x"); }, false},
        {"removeFile existing", [&] { return ops::removeFile(root / "file"); }, true},
        {"removeFile missing", [&] { return ops::removeFile(root / "nothing"); }, false},
        {"removeFile empty directory", [&] { return ops::removeFile(root / "dir"); }, true},
        {"renameFile missing source", [&] { return ops::renameFile(root / "nothing", root / "x"); }, false},
        {"renameFile into a missing folder", [&] { return ops::renameFile(root / "link-to-file", root / "no/x"); },
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.operation(), c.expected) << c.name;
    // A true result from createDirectories tells only that something was created, so the deepest
    // folder is checked separately.
    EXPECT_TRUE(ops::directoryExists(root / "a/b/c"));
    EXPECT_FALSE(ops::fileExists(root / "file"));
}

TEST_F(FilesystemOperations, RenameReplacesAnExistingTarget)
{
    write(root / "other", "other");
    ASSERT_TRUE(ops::renameFile(root / "other", root / "file"));
    EXPECT_EQ(read(root / "file"), "other");
    EXPECT_FALSE(ops::fileExists(root / "other"));
}

TEST_F(FilesystemOperations, StreamsAreBinaryAndWriteTruncates)
{
    {
        // The inner scope destroys the stream, which writes out its buffer before the file is read
        // back. The explicit length of 5 keeps the NUL and the byte after it, which a plain
        // literal would lose.
        auto out = ops::openFileWrite(root / "file");
        *out << std::string("a\r\n\0b", 5);
    }
    EXPECT_EQ(read(root / "file"), std::string("a\r\n\0b", 5));
    auto in = ops::openFileRead(root / "file");
    std::string text(5, ' ');
    in->read(text.data(), 5);
    EXPECT_EQ(text, std::string("a\r\n\0b", 5));

    EXPECT_THROW(ops::openFileWrite(root / "no/such/file"), std::ios_base::failure);
    // The read side reports a failed open through the stream's state: the pointer is valid and
    // failbit is set.
    auto missing = ops::openFileRead(root / "no/such/file");
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->fail());
}

TEST_F(FilesystemOperations, EnumerationMatchesTheExtensionExactly)
{
    // Only the first two names match: "b.WAV" differs in case, the extension of "c.wav.bak" is
    // ".bak", and "wav" has no dot at all.
    for (const char* name : {"a.wav", ".wav", "b.WAV", "c.wav.bak", "e.flac", "wav"})
        write(root / "dir" / name, "x");
    // A folder whose name matches must not be listed, nor the file placed inside it below, since
    // the enumeration does not descend.
    boost::filesystem::create_directory(root / "dir/d.wav");
    boost::filesystem::create_symlink(root / "file", root / "dir/linked.wav");
    boost::filesystem::create_symlink(root / "nowhere", root / "dir/dangling.wav");
    write(root / "dir/d.wav/nested.wav", "x");

    auto found = ops::enumerateFilesWithExtension(root / "dir", ".wav");
    // Directory order is unspecified, so the result is sorted before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<path>{root / "dir/.wav", root / "dir/a.wav", root / "dir/linked.wav"}));

    EXPECT_THROW(ops::enumerateFilesWithExtension(root / "nothing", ".wav"), boost::filesystem::filesystem_error);
    EXPECT_THROW(ops::enumerateFilesWithExtension(root / "file", ".wav"), boost::filesystem::filesystem_error);
}

TEST_F(FilesystemOperations, SwapKeepsThePreviousFileUnderTheBackupName)
{
    // Three different contents show where each file ends up: "stale" must vanish, "old" must move
    // to the backup name and "new" must take the live name.
    write(root / "dir/new.tmp", "new");
    write(root / "dir/live.json", "old");
    write(root / "dir/live.json.bak", "stale");
    ASSERT_TRUE(ops::swapFileWithBackup(root / "dir/live.json", root / "dir/new.tmp", "live.json.bak"));
    EXPECT_EQ(read(root / "dir/live.json"), "new");
    EXPECT_EQ(read(root / "dir/live.json.bak"), "old");
    EXPECT_FALSE(ops::fileExists(root / "dir/new.tmp"));
}

TEST_F(FilesystemOperations, SwapIntoAMissingTargetLeavesNoBackup)
{
    write(root / "dir/new.tmp", "new");
    // With nothing at the destination the swap is a plain rename, so "b" is never created.
    ASSERT_TRUE(ops::swapFileWithBackup(root / "dir/fresh.json", root / "dir/new.tmp", "b"));
    EXPECT_EQ(read(root / "dir/fresh.json"), "new");
    EXPECT_FALSE(ops::fileExists(root / "dir/b"));
    EXPECT_FALSE(ops::fileExists(root / "dir/new.tmp"));
}

TEST_F(FilesystemOperations, FailedSwapChangesNothing)
{
    write(root / "dir/live.json", "old");
    write(root / "dir/new.tmp", "new");
    EXPECT_FALSE(ops::swapFileWithBackup(root / "dir/live.json", root / "dir/gone.tmp", "b"));
    // Here the destination is a folder, which is refused as not being a regular file.
    EXPECT_FALSE(ops::swapFileWithBackup(root / "dir", root / "dir/new.tmp", "b"));
    // "new.tmp" and "live.json" are valid single components, but as backup names they would
    // collide with the replacement and the destination, so the later path comparison rejects them.
    for (const char* badName : {"", ".", "..", "../escape", "new.tmp", "live.json"})
        EXPECT_FALSE(ops::swapFileWithBackup(root / "dir/live.json", root / "dir/new.tmp", badName)) << badName;
    EXPECT_EQ(read(root / "dir/live.json"), "old");
    EXPECT_EQ(read(root / "dir/new.tmp"), "new");
    EXPECT_FALSE(ops::fileExists(root / "dir/b"));
    // "../escape" joined to the folder "dir" would have landed here, one level up.
    EXPECT_FALSE(ops::fileExists(root / "escape"));
}

TEST_F(FilesystemOperations, SyncReportsWhetherThePathCouldBeSynced)
{
    EXPECT_TRUE(ops::syncFile(root / "file"));
    EXPECT_TRUE(ops::syncDirectory(root / "dir"));
    EXPECT_FALSE(ops::syncFile(root / "nothing"));
    // O_DIRECTORY makes the open fail on a regular file, so the two sync functions are not
    // interchangeable.
    EXPECT_FALSE(ops::syncDirectory(root / "file"));
}

TEST_F(FilesystemOperations, LocalDriveQuery)
{
    // This expects the temporary folder to lie on a local volume; on a network mount it would
    // fail.
    EXPECT_TRUE(ops::isOnLocalDrive(root / "file"));
    // The exception is caught by hand so that its text can be compared as well as its type.
    try
    {
        ops::isOnLocalDrive(root / "nothing");
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "can't determine if drive is local");
    }
}

TEST(Utf8Paths, RoundTripIsByteExact)
{
    // The fixed seed makes every run use the same byte strings.
    std::mt19937 random(7);
    // Zero is left out because the const char* overload ends at the first NUL and would return a
    // shortened text.
    std::uniform_int_distribution<int> byte(1, 255);
    for (int round = 0; round < 200; ++round)
    {
        // Lengths run from 0 to 39, and 200 rounds cover each of them five times.
        std::string text(static_cast<std::size_t>(round % 40), '\0');
        for (auto& c : text)
            c = static_cast<char>(byte(random));
        EXPECT_EQ(pathAsUtf8String(pathFromUtf8String(text)), text);
        EXPECT_EQ(pathAsUtf8String(pathFromUtf8String(std::string_view(text))), text);
        EXPECT_EQ(pathAsUtf8String(pathFromUtf8String(text.c_str())), text);
    }
    // Invalid UTF-8 and non-ASCII names reach the file system unchanged.
    Morvel::Testing::TemporaryDirectory scratch;
    // The bytes FF and FE occur in no valid UTF-8 text, so a conversion that validated or replaced
    // them would change the name.
    const std::string name = "\xC3\xA9t\xC3\xA9 \xFF\xFE.wav";
    const auto p = pathFromUtf8String(scratch.path().string() + "/" + name);
    { auto out = ops::openFileWrite(p); }
    EXPECT_TRUE(ops::fileExists(p));
    // Listing the folder reads the name back from the file system, so the final comparison covers
    // the whole way to disk and back.
    const auto found = ops::enumerateFilesWithExtension(pathFromUtf8String(scratch.path().string()), ".wav");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(pathAsUtf8String(found[0].filename()), name);
}
} // namespace
