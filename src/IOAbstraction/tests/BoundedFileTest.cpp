/*
 * Checks which paths BoundedFile accepts and that its bound applies to the bytes read, not just to
 * the size seen at opening. A table pairs each kind of path with its expected refusal and reason
 * text, using real files, a FIFO, a link and a device. Two further cases have a file whose size at
 * opening differs from what can be read.
 */
#include "IOAbstraction/BoundedFile.h"

#include "Morvel/Testing/Fifo.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <fstream>
#include <optional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
using Vesk::IOAbstraction::Filesystem::BoundedFile;
using Refusal = BoundedFile::Refusal;
using boost::filesystem::path;

constexpr std::size_t bound = 1000;

void write(const path& p, const std::string& text) { std::ofstream(p.string(), std::ios::binary) << text; }

struct Read
{
    Refusal refusal;
    std::string reason;
    std::optional<std::string> text;
};

// readAll() must run before refusal() and reason() are taken, since reading can change both.
Read readAll(const path& p, BoundedFile::Links links = BoundedFile::Links::Follow)
{
    BoundedFile file(p, bound, links);
    auto text = file.readAll();
    return {file.refusal(), file.reason(), std::move(text)};
}

// Only a regular file within the bound is read; everything else is refused
// with its reason and without waiting.
TEST(BoundedFile, ReadsOnlyRegularFilesWithinTheBound)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const path root(scratch.path().string());
    Morvel::Testing::Fifo fifo(scratch / "fifo");
    write(root / "at-bound", std::string(bound, 'a'));
    write(root / "over-bound", std::string(bound + 1, 'a'));
    write(root / "empty", "");
    boost::filesystem::create_symlink(root / "at-bound", root / "link");
    struct Row
    {
        const char* name;
        path file;
        Refusal refusal;
        std::string reason;
        BoundedFile::Links links = BoundedFile::Links::Follow;
    };
    // The first and fourth rows sit on either side of the limit: 1000 bytes are read into a
    // 1001-byte buffer that stays one short, while 1001 bytes are already refused by the size from
    // fstat. /dev/zero has no end, so it must be refused before any read. The missing row expects
    // the system's own text for ENOENT.
    const Row rows[] = {
        {"at the bound", root / "at-bound", Refusal::None, ""},
        {"empty", root / "empty", Refusal::None, ""},
        {"a link, followed", root / "link", Refusal::None, ""},
        {"just over the bound", root / "over-bound", Refusal::TooLarge, "larger than 1000 bytes"},
        {"a FIFO", root / "fifo", Refusal::NotRegular, "not a regular file"},
        {"a device", "/dev/zero", Refusal::NotRegular, "not a regular file"},
        {"a folder", root, Refusal::NotRegular, "not a regular file"},
        {"missing", root / "missing", Refusal::Missing, "No such file or directory"},
        {"a link, refused", root / "link", Refusal::SymbolicLink, "a symbolic link", BoundedFile::Links::Refuse},
    };
    for (const auto& row : rows)
    {
        Read read;
        EXPECT_TRUE(fifo.returnsPromptly([&] { read = readAll(row.file, row.links); })) << row.name;
        EXPECT_EQ(read.refusal, row.refusal) << row.name;
        EXPECT_EQ(read.reason, row.reason) << row.name;
        EXPECT_EQ(read.text.has_value(), row.refusal == Refusal::None) << row.name;
    }
    EXPECT_EQ(readAll(root / "at-bound").text, std::string(bound, 'a'));
    EXPECT_EQ(readAll(root / "empty").text, "");
}

// The size seen when opening is not trusted: a file that grows past the
// bound while it is read is refused, one that reports no size is read whole.
TEST(BoundedFile, TheBoundHoldsForWhatIsRead)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const path file((scratch / "growing").string());
    write(file, "small");
    // The constructor records a size of 5. The write below truncates and refills the same file, so
    // the open descriptor sees 1001 bytes: readAll() fills its 6-byte buffer, enlarges it to 1001,
    // fills that too and refuses.
    BoundedFile grown(file, bound);
    write(file, std::string(bound + 1, 'b'));
    EXPECT_EQ(grown.readAll(), std::nullopt);
    EXPECT_EQ(grown.refusal(), Refusal::TooLarge);

    // With a reported size of 0 the first buffer holds a single byte; once that is filled, the
    // buffer grows to 1048577 bytes and the rest is read.
    BoundedFile reportsNoSize("/proc/self/status", 1 << 20);
    ASSERT_EQ(reportsNoSize.status().st_size, 0);
    const auto text = reportsNoSize.readAll();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Name:"), std::string::npos);
}
} // namespace
