/*
 * Exercises the replacement of several files as one transaction: new content goes to a temporary
 * sibling, is flushed and synced, then swapped over its target while the old content waits in a
 * backup sibling. writeMultipleFilesImpl takes its file operations as callbacks, so tests pass the
 * real ones and make a chosen call refuse, throw or log. Target contents and folder listings then
 * show whether a run succeeded, rolled back or stopped as in a crash.
 */
#include "IOAbstraction/MultipleFileWriting.h"

#include "IOAbstraction/Filesystem.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
namespace ops = Vesk::IOAbstraction::Filesystem::Operations;
namespace algorithms = Vesk::IOAbstraction::Filesystem::Algorithms;
using boost::filesystem::path;

void write(const path& p, const std::string& text) { std::ofstream(p.string(), std::ios::binary) << text; }

// A missing file gives nullopt and an empty one an empty string, so a target that was never
// created differs from one that lost its content.
std::optional<std::string> read(const path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

algorithms::Writer writes(std::string text)
{
    return [text](std::ostream& out, const path&) { out << text; };
}

// Every entry below the folder, as relative names.
std::vector<std::string> entries(const path& root)
{
    std::vector<std::string> names;
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it)
        names.push_back(it->path().lexically_relative(root).string());
    // Directory iteration has no fixed order, so sorting is what lets tests compare the list with
    // ==.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TransactionNames, FollowTheStemAndExtensionOfTheTarget)
{
    struct Case
    {
        const char* target;
        const char* temporary;
        const char* backup;
    };
    for (const Case& c : {Case{"/i/patches/Lead.json", "/i/patches/Lead_tempfile_.json", "Lead_backup_.json"},
                          Case{"/i/README", "/i/README_tempfile_", "README_backup_"},
                          Case{"/i/.cfg", "/i/_tempfile_.cfg", "_backup_.cfg"},
                          Case{"/i/a.b.json", "/i/a.b_tempfile_.json", "a.b_backup_.json"}})
    {
        EXPECT_EQ(algorithms::temporaryPath(c.target).string(), c.temporary) << c.target;
        EXPECT_EQ(algorithms::backupName(c.target), c.backup) << c.target;
        EXPECT_EQ(algorithms::backupPath(c.target), path(c.target).parent_path() / c.backup) << c.target;
        EXPECT_TRUE(algorithms::isTransactionSibling(path(c.temporary).filename())) << c.target;
        EXPECT_TRUE(algorithms::isTransactionSibling(c.backup)) << c.target;
        EXPECT_FALSE(algorithms::isTransactionSibling(path(c.target).filename())) << c.target;
    }
    // The marker counts only at the end of the stem and with its underscores, so ordinary
    // look-alike names are not matched.
    EXPECT_FALSE(algorithms::isTransactionSibling("Lead_backup_x.json"));
    EXPECT_FALSE(algorithms::isTransactionSibling("tempfile.json"));
}

// A file buffer whose flush can be made to fail, as a full disk makes it fail.
class FailingFlushBuffer : public std::filebuf
{
public:
    bool failSync = false;

protected:
    int sync() override { return failSync ? -1 : std::filebuf::sync(); }
};

// An output stream that reports errors by throwing. When its buffer is set to fail, flush() gets
// -1 from sync(), which sets badbit, and the exception mask turns that into a
// std::ios_base::failure.
class FileStream : public std::ostream
{
public:
    FileStream(const path& p, bool failFlush) : std::ostream(&buffer)
    {
        exceptions(std::ios_base::badbit | std::ios_base::failbit);
        // The buffer is opened directly, so a failed open sets no stream state and has to be
        // thrown by hand.
        if (!buffer.open(p.string(), std::ios_base::out | std::ios_base::binary | std::ios_base::trunc))
            throw std::ios_base::failure("cannot open " + p.string());
        buffer.failSync = failFlush;
    }

private:
    FailingFlushBuffer buffer;
};

// The real file system, with one step made to fail at one of its calls.
enum class Step
{
    none,
    open,
    writer,
    flush,
    syncFile,
    swap,
    syncDirectory,
    removeBackup
};

// Each callback turns falseResult into its own refusal: false, a null stream, a failing flush, or
// an exception from a writer, which returns nothing.
enum class Failure
{
    falseResult,
    standardException,
    foreignException // stands in for a crash
};

struct Injected
{
    Step step = Step::none;
    int call = 0; // 1-based
    Failure failure = Failure::falseResult;
    std::map<Step, int> calls;

    // The step is compared first, so calls are counted for the chosen step alone. With swap and
    // call 3, two swaps go through, the third fails and later ones work again. The count is never
    // reset, so each run needs a fresh object.
    bool fails(Step s)
    {
        if (s != step || ++calls[s] != call)
            return false;
        if (failure == Failure::foreignException)
            throw 42;
        if (failure == Failure::standardException)
            throw std::runtime_error("injected");
        return true;
    }

    bool run(algorithms::FileList files)
    {
        for (auto& file : files)
            file.second = [this, inner = file.second](std::ostream& out, const path& p) {
                if (fails(Step::writer))
                    throw std::runtime_error("writer failed");
                inner(out, p);
            };
        return algorithms::detail::writeMultipleFilesImpl(
            files,
            [this](const path& p) -> std::unique_ptr<std::ostream> {
                if (fails(Step::open))
                    return nullptr;
                return std::make_unique<FileStream>(p, step == Step::flush && fails(Step::flush));
            },
            [this](const path& p) {
                // fails() stands last so that the count rises only for backup siblings; temporary
                // files go straight to the real removal.
                if (algorithms::isTransactionSibling(p.filename()) &&
                    p.stem().string().find("_backup_") != std::string::npos && fails(Step::removeBackup))
                    return false;
                return ops::removeFile(p);
            },
            [this](const path& target, const path& replacement, const std::string& backup) {
                // A refused swap never reaches the disk, since && stops before the real call; the
                // sync callbacks work alike.
                return !fails(Step::swap) && ops::swapFileWithBackup(target, replacement, backup);
            },
            ops::fileExists, ops::renameFile,
            [this](const path& p) { return !fails(Step::syncFile) && ops::syncFile(p); },
            [this](const path& p) { return !fails(Step::syncDirectory) && ops::syncDirectory(p); });
    }
};

class MultipleFileWriting : public ::testing::Test
{
protected:
    MultipleFileWriting()
    {
        boost::filesystem::create_directories(root / "a");
        boost::filesystem::create_directories(root / "b");
        write(targets[0], "old 0");
        write(targets[1], "old 1");
        write(targets[3], "old 3");
    }

    algorithms::FileList newContent() const
    {
        algorithms::FileList files;
        for (std::size_t i = 0; i < targets.size(); ++i)
            files.emplace_back(targets[i], writes("new " + std::to_string(i)));
        return files;
    }

    // Members are initialised in declaration order, and root needs scratch while targets need
    // root, so this order must stay.
    Morvel::Testing::TemporaryDirectory scratch;
    path root{scratch.path().string()};
    // Three that exist and, third in the list, one that is new.
    std::vector<path> targets{root / "a/one.json", root / "b/two.json", root / "a/three.json", root / "b/README"};
    const std::vector<std::string> allTargets{"a", "a/one.json", "a/three.json", "b", "b/README", "b/two.json"};
};

TEST_F(MultipleFileWriting, EveryFailingStepRollsBackAndLeavesNoSibling)
{
    struct Case
    {
        Step step;
        int calls;
    };
    // Per-file steps are called once per target, the folder sync once per folder.
    for (const Case& c : {Case{Step::open, 4}, Case{Step::writer, 4}, Case{Step::flush, 4}, Case{Step::syncFile, 4},
                          Case{Step::swap, 4}, Case{Step::syncDirectory, 2}})
        for (int call = 1; call <= c.calls; ++call)
            for (const Failure failure : {Failure::falseResult, Failure::standardException})
            {
                // Opening and writing fail by throwing as well; a flush fails only by
                // throwing, the other operations only by their result.
                if (failure == Failure::standardException && c.step != Step::open && c.step != Step::writer)
                    continue;
                const std::string row =
                    "step " + std::to_string(int(c.step)) + " call " + std::to_string(call) +
                    (failure == Failure::falseResult ? " false" : " exception");
                // The previous row may have left new content in a/three.json, so the starting
                // state is rebuilt each time.
                write(targets[0], "old 0");
                write(targets[1], "old 1");
                boost::filesystem::remove(targets[2]);
                write(targets[3], "old 3");

                Injected injected{c.step, call, failure, {}};
                EXPECT_FALSE(injected.run(newContent())) << row;
                EXPECT_EQ(read(targets[0]), "old 0") << row;
                EXPECT_EQ(read(targets[1]), "old 1") << row;
                EXPECT_EQ(read(targets[3]), "old 3") << row;
                // The new target keeps its new content once its own swap has happened.
                const bool newTargetSwapped = c.step == Step::syncDirectory || call == 4;
                // Each file is swapped before the next is opened. A failure at call 3 hits
                // a/three.json before its swap and leaves it absent; at call 4 it already holds
                // new 2 and has no previous content to return to. Folder syncs follow all four
                // swaps, so both of their calls find it in place.
                EXPECT_EQ(read(targets[2]), newTargetSwapped ? std::optional<std::string>("new 2") : std::nullopt)
                    << row;
                auto expected = allTargets;
                if (!newTargetSwapped)
                    expected.erase(std::find(expected.begin(), expected.end(), "a/three.json"));
                EXPECT_EQ(entries(root), expected) << row;
            }
}

TEST_F(MultipleFileWriting, SuccessReplacesEveryTargetAndRemovesTheBackups)
{
    // The missing a/three.json has no old content to take this backup name, yet the final listing
    // requires the leftover to be gone too.
    write(root / "a/three_backup_.json", "stale backup of a file that does not exist");
    EXPECT_TRUE(algorithms::writeMultipleFiles(newContent()));
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(read(targets[i]), "new " + std::to_string(i));
    EXPECT_EQ(entries(root), allTargets);
}

TEST_F(MultipleFileWriting, IgnoredCleanUpFailuresLeaveOnlyTheirOwnSibling)
{
    // The second backup to be removed is that of b/two.json. All targets hold their new content by
    // then, so the write still reports success.
    Injected injected{Step::removeBackup, 2, Failure::falseResult, {}};
    EXPECT_TRUE(injected.run(newContent()));
    auto expected = allTargets;
    expected.push_back("b/two_backup_.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(root), expected);
    EXPECT_EQ(read(root / "b/two_backup_.json"), "old 1");
}

TEST_F(MultipleFileWriting, AFailedTemporaryRemovalOrRestoreLeavesOnlyThatSibling)
{
    // The second writer throws, and removing its temporary file fails.
    auto files = newContent();
    files[1].second = [](std::ostream& out, const path&) {
        out << "partial";
        throw std::runtime_error("writer failed");
    };
    // Real operations with two switches: one refuses to remove temporary files, the other refuses
    // the rename that restores a backup. The forward swap does not use that rename callback, so it
    // still succeeds.
    const auto run = [&](bool failTemporaryRemoval, bool failRestore) {
        return algorithms::detail::writeMultipleFilesImpl(
            files, ops::openFileWrite,
            [&](const path& p) {
                return !(failTemporaryRemoval && p.filename().string().find("_tempfile_") != std::string::npos) &&
                       ops::removeFile(p);
            },
            ops::swapFileWithBackup, ops::fileExists,
            [&](const path& from, const path& to) { return !failRestore && ops::renameFile(from, to); },
            ops::syncFile, ops::syncDirectory);
    };
    // Only the second temporary file can remain: the first was already swapped into its target,
    // and the later files were never opened.
    EXPECT_FALSE(run(true, false));
    auto expected = allTargets;
    expected.push_back("b/two_tempfile_.json");
    expected.erase(std::find(expected.begin(), expected.end(), "a/three.json"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(root), expected);
    EXPECT_EQ(read(targets[0]), "old 0");
    boost::filesystem::remove(root / "b/two_tempfile_.json");

    // The restoring rename fails: the first target keeps its new content and
    // its previous content stays in the backup sibling.
    EXPECT_FALSE(run(false, true));
    EXPECT_EQ(read(targets[0]), "new 0");
    EXPECT_EQ(read(root / "a/one_backup_.json"), "old 0");
    expected = allTargets;
    expected.push_back("a/one_backup_.json");
    expected.erase(std::find(expected.begin(), expected.end(), "a/three.json"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(root), expected);
}

// The int from fails() is no std::exception and must pass through the write, leaving the disk as a
// crash would. Step::flush is absent because its check sits in the open callback, where such a
// throw would come at the same point as for Step::open.
TEST_F(MultipleFileWriting, ACrashLeavesEveryTargetCompleteAndTheOldContentInItsBackup)
{
    for (const Step step : {Step::open, Step::writer, Step::syncFile, Step::swap, Step::syncDirectory, Step::removeBackup})
        for (int call = 1; call <= 2; ++call)
        {
            const std::string row = "step " + std::to_string(int(step)) + " call " + std::to_string(call);
            boost::filesystem::remove_all(root / "a");
            boost::filesystem::remove_all(root / "b");
            boost::filesystem::create_directories(root / "a");
            boost::filesystem::create_directories(root / "b");
            write(targets[0], "old 0");
            write(targets[1], "old 1");
            write(targets[3], "old 3");

            Injected injected{step, call, Failure::foreignException, {}};
            EXPECT_THROW(injected.run(newContent()), int) << row;
            for (std::size_t i = 0; i < targets.size(); ++i)
            {
                const auto content = read(targets[i]);
                const std::string fresh = "new " + std::to_string(i);
                if (i == 2)
                {
                    EXPECT_TRUE(!content || *content == fresh) << row;
                    continue;
                }
                const std::string old = "old " + std::to_string(i);
                ASSERT_TRUE(content) << row;
                EXPECT_TRUE(*content == old || *content == fresh) << row << " target " << i;
                // Backups go one by one, so when the second removal throws, the first is already
                // gone. At earlier steps a replaced target must still have its backup: with swap
                // and call 2, a/one.json holds new 0 and a/one_backup_.json holds old 0.
                if (*content == fresh && step != Step::removeBackup)
                {
                    EXPECT_EQ(read(algorithms::backupPath(targets[i])), old) << row << " target " << i;
                }
            }
        }
}

// The whole log is compared, so an extra, missing or moved call fails the test; fileExists and
// renameFile are not logged.
TEST_F(MultipleFileWriting, StepsRunInDurableOrder)
{
    std::vector<std::string> log;
    auto name = [&](const path& p) { return p.lexically_relative(root).string(); };
    algorithms::FileList files{{targets[0], writes("x")}, {targets[1], writes("y")}};
    for (auto& file : files)
        file.second = [&, inner = file.second](std::ostream& out, const path& p) {
            log.push_back("write " + name(p));
            inner(out, p);
        };
    class RecordingBuffer : public std::filebuf
    {
    public:
        std::function<void()> onSync;

    protected:
        int sync() override
        {
            onSync();
            return std::filebuf::sync();
        }
    };
    class RecordingStream : public std::ostream
    {
    public:
        RecordingStream(const path& p, std::function<void()> onSync) : std::ostream(&buffer)
        {
            buffer.onSync = std::move(onSync);
            buffer.open(p.string(), std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
        }
        RecordingBuffer buffer;
    };
    const bool written = algorithms::detail::writeMultipleFilesImpl(
        files,
        [&](const path& p) -> std::unique_ptr<std::ostream> {
            // The name is copied because the flush comes after this callback has returned, when p
            // may no longer be valid.
            return std::make_unique<RecordingStream>(p, [&, n = name(p)] { log.push_back("flush " + n); });
        },
        [&](const path& p) {
            log.push_back("remove " + name(p));
            return ops::removeFile(p);
        },
        [&](const path& target, const path& replacement, const std::string& backup) {
            log.push_back("swap " + name(target));
            return ops::swapFileWithBackup(target, replacement, backup);
        },
        ops::fileExists, ops::renameFile,
        [&](const path& p) {
            log.push_back("sync " + name(p));
            return ops::syncFile(p);
        },
        [&](const path& p) {
            log.push_back("sync folder " + name(p));
            return ops::syncDirectory(p);
        });
    ASSERT_TRUE(written);
    // Contents are synced before the swap so that a target name never refers to data that may not
    // be on disk. The first folder syncs make the renames durable before the backups with the old
    // contents go; the second round makes the removals durable.
    const std::vector<std::string> expected{
        "write a/one_tempfile_.json", "flush a/one_tempfile_.json", "sync a/one_tempfile_.json", "swap a/one.json",
        "write b/two_tempfile_.json", "flush b/two_tempfile_.json", "sync b/two_tempfile_.json", "swap b/two.json",
        "sync folder a",              "sync folder b",              "remove a/one_backup_.json", "remove b/two_backup_.json",
        "sync folder a",              "sync folder b"};
    EXPECT_EQ(log, expected);
}

TEST_F(MultipleFileWriting, EdgeCasesOnTheRealDisk)
{
    // An empty list touches nothing.
    EXPECT_TRUE(algorithms::writeMultipleFiles({}));
    const auto before = entries(root);

    // A target in a missing folder fails and rolls back what came before it.
    EXPECT_FALSE(algorithms::writeMultipleFiles({{targets[0], writes("new")}, {root / "missing/x.json", writes("x")}}));
    // The first target was already swapped when the second could not be opened, so this needs a
    // real restore.
    EXPECT_EQ(read(targets[0]), "old 0");
    EXPECT_EQ(entries(root), before);

    // A stale backup beside a target that did not exist is not put back over it.
    write(root / "a/three_backup_.json", "stale");
    EXPECT_FALSE(algorithms::writeMultipleFiles({{targets[2], writes("new 2")}, {targets[1], [](std::ostream&, const path&) {
                                                     throw std::runtime_error("second writer fails");
                                                 }}}));
    // A backup sibling alone does not prove that this run made it; restoring here would give the
    // target content it never had.
    EXPECT_EQ(read(targets[2]), "new 2");
    EXPECT_EQ(read(targets[1]), "old 1");
}

// The size limit applies to the whole process, and a lowered hard limit cannot be raised again
// without privileges, so the write runs in a forked child that reports through its exit status.
TEST(MultipleFileWritingLimits, AWriteBeyondTheFileSizeLimitFailsAndKeepsThePreviousFile)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const path target = path(scratch.path().string()) / "big.json";
    write(target, "previous");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // By default this signal ends the process at a write past the limit; when it is ignored,
        // the write fails with an error instead.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool written = algorithms::writeMultipleFiles(
            {{target, [](std::ostream& out, const path&) { out << std::string(100000, 'x'); }}});
        // _exit skips destructors and exit handlers, so the child leaves the scratch folder and
        // the test report to the parent; 0 means the write was refused.
        _exit(written ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the over-long write was reported as written";
    EXPECT_EQ(read(target), "previous");
    EXPECT_EQ(entries(path(scratch.path().string())), std::vector<std::string>{"big.json"});
}
} // namespace
