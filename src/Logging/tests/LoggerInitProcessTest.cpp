// The set-up is once per process: every test here runs the probe program in
// fresh child processes and inspects its console output and log files.
#include "Morvel/Testing/TemporaryDirectory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves the declaration to the program; runProbe copies the child's environment from it.
extern char** environ;

namespace
{
namespace fs = std::filesystem;

// The exit code stays -1 when the probe can't be started or is ended by a signal, so a test
// comparing it with 0 fails in both cases.
struct ProbeRun
{
    int exitCode = -1;
    std::string console; // the probe's standard error
    std::string output;  // its standard output
};

// A file that can't be opened reads as an empty string, so a missing log shows up as a failed
// content check.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last line feed adds no empty entry: "a\nb\n" gives two lines. The size therefore equals the
// number of records as long as no message contains a line feed.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Starts the probe, waits for it to end and collects its streams. The console limit inherited from
// the caller's environment is removed first, so nullopt really tests the unset case.
ProbeRun runProbe(const fs::path& scratch, const std::vector<std::string>& args,
                  std::optional<std::string> consoleLimit = std::nullopt)
{
    std::vector<std::string> environment;
    // 24 is the length of the name with its equals sign, so a variable whose name merely begins
    // the same way is kept.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TARN_CONSOLE_CHAR_LIMIT=", 24) != 0)
            environment.emplace_back(*e);
    if (consoleLimit)
        environment.push_back("TARN_CONSOLE_CHAR_LIMIT=" + *consoleLimit);

    std::vector<std::string> argvText{MORVEL_LOGGING_PROBE};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // The pointers refer into the strings passed in, so argvText and environment must stay alive
    // and unchanged until the spawn. The closing nullptr ends the array, as posix_spawn requires.
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (auto& t : texts)
            result.push_back(t.data());
        result.push_back(nullptr);
        return result;
    };
    auto argv = pointers(argvText);
    auto envp = pointers(environment);

    const auto errPath = (scratch / "probe.err").string();
    const auto outPath = (scratch / "probe.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Plain files instead of pipes: the probe can't block on a full pipe while the test waits for
    // it. Truncation clears what an earlier run in the same scratch folder left.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProbeRun run;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    // The files are read only after the probe has ended, when its output is complete and the final
    // rotation has taken place.
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.console = readFile(errPath);
    run.output = readFile(outPath);
    return run;
}

// Sorted because directory order is unspecified; a folder that doesn't exist gives an empty list.
std::vector<std::string> filesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// In an expected line, "@" stands for one time stamp "[YYYY-MM-DD hh:mm:ss.ffffff]".
bool matches(const std::string& line, const std::string& pattern)
{
    const auto at = pattern.find('@');
    if (at == std::string::npos)
        return line == pattern;
    const std::string shape = "[dddd-dd-dd dd:dd:dd.dddddd]";
    // The length is compared first, which keeps the offsets below within the line. The stamp is 28
    // characters long and replaces one "@", so the pattern "@[X]" of 4 characters needs a line of
    // 31.
    if (line.size() != pattern.size() - 1 + shape.size() || line.compare(0, at, pattern, 0, at) != 0 ||
        line.compare(at + shape.size(), std::string::npos, pattern, at + 1) != 0)
        return false;
    // Checks the shape alone: a "d" accepts any digit, so month 99 would match, and other
    // characters must be equal.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[at + i])) : line[at + i] != shape[i])
            return false;
    return true;
}

void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& patterns)
{
    // The assertion leaves just this function, and it keeps the loop from reading past the end of
    // actual; the calling test carries on.
    ASSERT_EQ(actual.size(), patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i)
        EXPECT_TRUE(matches(actual[i], patterns[i])) << actual[i] << "\n  vs " << patterns[i];
}

class LoggerInitProcess : public ::testing::Test
{
protected:
    // Declared first because the two paths below are built from it, and members are initialised in
    // order of declaration.
    Morvel::Testing::TemporaryDirectory scratch;
    fs::path product = scratch / "MORVEL";
    fs::path logs = product / "logs";
};

// Sends one record of each severity plus 9, which is outside the table. The odd one prints NONE
// and still reaches the file, because the filter rejects only a missing severity and INFO.
TEST_F(LoggerInitProcess, PluginConsoleGetsEverythingAndTheFileOnlyWarnAndAbove)
{
    const auto run = runProbe(scratch.path(), {"init", "PI", product.string(), "log", "0", "info text", "log", "1",
                                               "warn text", "log", "2", "error text", "log", "3", "bug text", "log",
                                               "9", "odd text"});
    ASSERT_EQ(run.exitCode, 0) << run.console;
    expectLines(lines(run.console), {
                                        "[MORVEL]@[INFO][PI][APP][TXT]Plugin instance created",
                                        "[MORVEL]@[INFO][PI][APP][TXT]info text",
                                        "[MORVEL]@[WARN][PI][APP][TXT]warn text",
                                        "[MORVEL]@[ERROR][PI][APP][TXT]error text",
                                        "[MORVEL]@[BUG!!!][PI][APP][TXT]bug text",
                                        "[MORVEL]@[NONE][PI][APP][TXT]odd text",
                                    });
    // The active file went to the first rotated name when the process ended.
    ASSERT_EQ(filesIn(logs), std::vector<std::string>{"morvel_log000.txt"});
    // Neither the start record nor the info text is here, and the lines lack the product tag even
    // for a plug-in, since only the console formatter adds it.
    expectLines(lines(readFile(logs / "morvel_log000.txt")), {
                                                                 "@[WARN][PI][APP][TXT]warn text",
                                                                 "@[ERROR][PI][APP][TXT]error text",
                                                                 "@[BUG!!!][PI][APP][TXT]bug text",
                                                                 "@[NONE][PI][APP][TXT]odd text",
                                                             });
}

TEST_F(LoggerInitProcess, StandaloneConsoleHasNoProductTag)
{
    const auto run = runProbe(scratch.path(), {"init", "STA", product.string(), "log", "1", "w"});
    ASSERT_EQ(run.exitCode, 0) << run.console;
    expectLines(lines(run.console), {
                                        "@[INFO][STA][APP][TXT]Standalone app started",
                                        "@[WARN][STA][APP][TXT]w",
                                    });
}

// The second call differs in both type and folder. The STA tag on the later record and the absence
// of the other folder show that neither argument was taken.
TEST_F(LoggerInitProcess, OnlyTheFirstInitialiseHasAnEffect)
{
    const auto other = scratch / "Other";
    const auto run = runProbe(scratch.path(), {"init", "STA", product.string(), "init", "PI", other.string(), "log",
                                               "1", "after"});
    ASSERT_EQ(run.exitCode, 0) << run.console;
    expectLines(lines(run.console), {
                                        "@[INFO][STA][APP][TXT]Standalone app started",
                                        "@[WARN][STA][APP][TXT]after",
                                    });
    EXPECT_FALSE(fs::exists(other));
}

// Either initialiser may win, so the test checks only that exactly one did. It repeats because a
// race may not show itself in a single run.
TEST_F(LoggerInitProcess, RacingInitialisersSetUpOnce)
{
    const auto other = scratch / "Other";
    for (int round = 0; round < 5; ++round)
    {
        // Removes the previous round's result, or both folders could exist after a different
        // winner.
        fs::remove_all(product);
        fs::remove_all(other);
        const auto run = runProbe(scratch.path(), {"race", "PI", product.string(), other.string()});
        ASSERT_EQ(run.exitCode, 0) << run.console;
        // Each completed set-up writes one start record, so a second one would add lines here.
        EXPECT_EQ(lines(run.console).size(), 1u) << run.console;
        // Two booleans that differ mean that exactly one of the logs folders was created.
        EXPECT_NE(fs::exists(product / "logs"), fs::exists(other / "logs"));
    }
}

TEST_F(LoggerInitProcess, AFailedSetUpCanBeRetried)
{
    const auto unusable = scratch / "Unusable";
    fs::create_directories(unusable);
    // A regular file with this name makes it impossible to create the folder. The temporary stream
    // closes at the end of the statement, so the file is complete before the probe starts.
    std::ofstream(unusable / "logs") << "a file where the logs folder should be";
    const auto run = runProbe(scratch.path(), {"init", "STA", unusable.string(), "init", "STA", product.string(),
                                               "log", "1", "kept"});
    ASSERT_EQ(run.exitCode, 0) << run.console;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.output.rfind("init failed: ", 0), 0u) << run.output;
    EXPECT_EQ(lines(run.output).size(), 1u) << run.output;
    // The start record and "kept". A sink left over from the failed attempt would write them
    // twice.
    EXPECT_EQ(lines(run.console).size(), 2u) << run.console;
    EXPECT_NE(readFile(logs / "morvel_log000.txt").find("kept"), std::string::npos);
}

TEST_F(LoggerInitProcess, ConsoleLimitComesFromTheEnvironment)
{
    const std::string message(300, 'm');
    struct Case
    {
        std::optional<std::string> value;
        std::size_t written;
    };
    // Unset gives 252 characters and the marker, "+40" gives 37 and the marker, "0" leaves all
    // 300, and "2" is raised to 3, which leaves room for the marker alone.
    const Case cases[] = {{std::nullopt, 255}, {"+40", 40}, {"0", 300}, {"2", 3}};
    for (const auto& c : cases)
    {
        // Without this the file counter would go on from the previous case, and the check on
        // morvel_log000.txt would read an old run's file.
        fs::remove_all(product);
        const auto run = runProbe(scratch.path(), {"init", "STA", product.string(), "log", "1", message}, c.value);
        ASSERT_EQ(run.exitCode, 0);
        const auto console = lines(run.console);
        ASSERT_EQ(console.size(), 2u);
        // The message starts after the last bracketed field, whose text is 5 characters long.
        const auto text = console[1].substr(console[1].find("[TXT]") + 5);
        const auto expected = c.written == message.size() ? message : message.substr(0, c.written - 3) + ">>>";
        EXPECT_EQ(text, expected) << (c.value ? *c.value : "(unset)");
        // The file is never cut.
        EXPECT_NE(readFile(logs / "morvel_log000.txt").find(message), std::string::npos);
    }
}

// The limit is 5242880 bytes. 6000 lines of somewhat over 1000 characters pass it once but stay
// well below twice that size, hence two files. The value 40 shortens only the console output.
TEST_F(LoggerInitProcess, RotatesAtFiveMebibytes)
{
    constexpr std::uintmax_t rotation = 5u * 1024u * 1024u;
    constexpr int records = 6000;
    const auto run = runProbe(scratch.path(), {"init", "STA", product.string(), "bulk", "1",
                                               std::to_string(records), "1000"},
                              "40");
    ASSERT_EQ(run.exitCode, 0);
    ASSERT_EQ(filesIn(logs), (std::vector<std::string>{"morvel_log000.txt", "morvel_log001.txt"}));
    const auto first = fs::file_size(logs / "morvel_log000.txt");
    // One is added for the line feed that lines() removes. All bulk lines are taken to have the
    // same length.
    const auto lineLength = lines(readFile(logs / "morvel_log001.txt")).front().size() + 1;
    EXPECT_LE(first, rotation);
    // The first file was closed only when one more line would no longer have fitted, so rotation
    // came neither late nor early.
    EXPECT_GT(first + lineLength, rotation);
    // The sum shows that no record was lost or split between the files.
    EXPECT_EQ(lines(readFile(logs / "morvel_log000.txt")).size() + lines(readFile(logs / "morvel_log001.txt")).size(),
              std::size_t(records));
}

// Starts with a file numbered 41, so the two runs must produce 42 and 43. The unrelated file
// doesn't fit the name pattern and must be left alone.
TEST_F(LoggerInitProcess, CounterContinuesAfterRestart)
{
    fs::create_directories(logs);
    std::ofstream(logs / "morvel_log041.txt") << "earlier";
    std::ofstream(logs / "unrelated.txt") << "other";
    // Each pass is a process of its own, so the number has to be recovered from the folder, not
    // from memory.
    for (const char* text : {"first", "second"})
        ASSERT_EQ(runProbe(scratch.path(), {"init", "PI", product.string(), "log", "1", text}).exitCode, 0);
    EXPECT_EQ(filesIn(logs), (std::vector<std::string>{"morvel_log041.txt", "morvel_log042.txt",
                                                       "morvel_log043.txt", "unrelated.txt"}));
    EXPECT_EQ(readFile(logs / "morvel_log041.txt"), "earlier");
    EXPECT_NE(readFile(logs / "morvel_log042.txt").find("first"), std::string::npos);
    EXPECT_NE(readFile(logs / "morvel_log043.txt").find("second"), std::string::npos);
}

// The folder starts full with numbers 000 to 127. The run adds 128, which makes 129 files, so the
// oldest has to go.
TEST_F(LoggerInitProcess, KeepsAtMost128RotatedFiles)
{
    fs::create_directories(logs);
    for (int i = 0; i < 128; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "morvel_log%03d.txt", i);
        std::ofstream(logs / name) << i;
        // Modification times 10 seconds apart make age follow the number. Files created in quick
        // succession could otherwise share a time, and which one counts as oldest would be
        // uncertain.
        const struct utimbuf times{1000000 + i * 10, 1000000 + i * 10}; // oldest first
        ASSERT_EQ(utime((logs / name).c_str(), &times), 0);
    }
    ASSERT_EQ(runProbe(scratch.path(), {"init", "STA", product.string(), "log", "1", "newest"}).exitCode, 0);
    const auto names = filesIn(logs);
    EXPECT_EQ(names.size(), 128u);
    // 000 had the earliest time and was removed; the new file took the number after the highest
    // one found.
    EXPECT_EQ(names.front(), "morvel_log001.txt");
    EXPECT_EQ(names.back(), "morvel_log128.txt");
}
} // namespace
