/*
 * Tests the folder lookup, the preferences and the desktop launching in surroundings the tests
 * control. Environment variables are replaced for one scope, and preference files live under a
 * scratch directory that XDG_CONFIG_HOME points to. The launching tests swap in a recorder, except
 * the last, which puts its own xdg-open script first on PATH and goes through the real process
 * start. Environment and launcher belong to the whole process, so guard objects put both back at
 * the end of their scope.
 */
#include "Platform/Platform.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/Fifo.h"
#include "Morvel/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace
{
namespace fs = boost::filesystem;
using namespace Vesk::Platform;

// Sets or unsets environment variables for one scope.
class ScopedEnvironment
{
public:
    // A null value unsets the variable, which is a different case from setting it to "".
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values)
        {
            const char* old = std::getenv(name);
            // The old value is copied into a string before the change, since setenv may invalidate
            // the pointer getenv returned.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        // Undone in reverse so that a name listed twice ends at its first saved value. With A
        // unset and the list {A,"1"}, {A,"2"}, the saved entries are unset and "1"; going
        // backwards sets "1" and then unsets A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
    }

private:
    // An empty optional records that the variable was not set at all, so the destructor unsets it
    // again.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Folders, ApplicationDataFollowsXdgRules)
{
    struct Case
    {
        // Null in either input leaves that variable unset for the row.
        const char* dataHome;
        const char* home;
        const char* expected; // nullptr: throws
    };
    // An absolute XDG_DATA_HOME wins over HOME; unset, empty and relative values fall back to
    // HOME; with both unset or both empty the lookup throws.
    const Case cases[] = {
        {"/data", "/home/u", "/data"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {"relative/dir", "/home/u", "/home/u/.local/share"},
        {nullptr, nullptr, nullptr},
        {"", "", nullptr},
    };
    for (const auto& c : cases)
    {
        // Built inside the loop, so each row's variables are restored before the next row sets its
        // own.
        ScopedEnvironment env{{"XDG_DATA_HOME", c.dataHome}, {"HOME", c.home}};
        if (c.expected)
        {
            EXPECT_EQ(getUserApplicationDataDirectory(), fs::path(c.expected));
            EXPECT_EQ(getLogDirectory(), fs::path(c.expected) / "MORVEL/logs");
            EXPECT_EQ(getActiveLogFile(), fs::path(c.expected) / "MORVEL/logs/morvel_active_log.txt");
        }
        else
        {
            try
            {
                getUserApplicationDataDirectory();
                // Reached only when the call returned normally, so a missing exception can't pass
                // unnoticed.
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Can't determine local app data directory!");
            }
        }
    }
}

TEST(Folders, DefaultContentIsTheInstalledConstant)
{
    EXPECT_EQ(getDefaultResourceDirectory(), fs::path(MORVEL_DEFAULT_CONTENT_DIR));
    // The comparison above would hold for whatever value the build defines; this one pins the
    // folder's name.
    EXPECT_EQ(getDefaultResourceDirectory().filename(), "default_content");
}

// Redirects the preferences into a scratch folder for each test. The member order matters: config
// is derived from scratch, and env reads config. Destruction runs the other way, so the
// environment is restored before scratch goes.
class Preferences : public ::testing::Test
{
protected:
    Morvel::Testing::TemporaryDirectory scratch;
    fs::path config{(scratch / "config").string()};
    ScopedEnvironment env{{"XDG_CONFIG_HOME", config.c_str()}};
    // Spells out the expected location separately from the code under test, so a change of the
    // layout makes the tests fail.
    fs::path domainFile(const std::string& domain) const
    {
        return config / "MORVEL/preferences" / (domain + ".json");
    }
};

TEST_F(Preferences, SetGetClearRoundTrip)
{
    // Neither the file nor its folder exists yet; the first set has to create both.
    EXPECT_EQ(GlobalPreferences::get("com.morvel.app", "deviceId"), std::nullopt);
    // The two escaped bytes are one UTF-8 character, so the round trip covers text beyond ASCII.
    GlobalPreferences::set("com.morvel.app", "deviceId", "1234-\xC3\xA9");
    GlobalPreferences::set("com.morvel.app", "other", "x");
    // The same key in a second domain must stay separate. The two domains also account for the two
    // files counted at the end.
    GlobalPreferences::set("com.morvel.other", "deviceId", "elsewhere");
    EXPECT_EQ(GlobalPreferences::get("com.morvel.app", "deviceId"), "1234-\xC3\xA9");
    EXPECT_EQ(GlobalPreferences::get("com.morvel.other", "deviceId"), "elsewhere");

    GlobalPreferences::set("com.morvel.app", "deviceId", "replaced");
    EXPECT_EQ(GlobalPreferences::get("com.morvel.app", "deviceId"), "replaced");
    GlobalPreferences::clear("com.morvel.app", "deviceId");
    EXPECT_EQ(GlobalPreferences::get("com.morvel.app", "deviceId"), std::nullopt);
    // Clearing one key must leave the others in the same file alone.
    EXPECT_EQ(GlobalPreferences::get("com.morvel.app", "other"), "x");
    GlobalPreferences::set("com.morvel.app", "empty", "");
    EXPECT_EQ(GlobalPreferences::get("com.morvel.app", "empty"), std::nullopt);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(domainFile("x").parent_path()), fs::directory_iterator()), 2);
}

TEST_F(Preferences, ValuesThatAreNotStringsReadAsAbsent)
{
    // An ofstream creates no folders, so the test makes them before writing by hand.
    fs::create_directories(domainFile("d").parent_path());
    // Written directly because set stores only strings and could not produce the other types.
    std::ofstream(domainFile("d").string())
        << R"({"number":42,"object":{"a":"b"},"array":["s"],"flag":true,"none":null,"empty":"","ok":"yes"})";
    for (const char* key : {"number", "object", "array", "flag", "none", "empty", "missing"})
        EXPECT_EQ(GlobalPreferences::get("d", key), std::nullopt) << key;
    EXPECT_EQ(GlobalPreferences::get("d", "ok"), "yes");

    // A blank file holds no values, and the next set writes a sound one.
    std::ofstream(domainFile("d").string()) << " \n";
    EXPECT_EQ(GlobalPreferences::get("d", "ok"), std::nullopt);
    GlobalPreferences::set("d", "ok", "again");
    EXPECT_EQ(GlobalPreferences::get("d", "ok"), "again");
}

// Only a regular file within the bound that holds a JSON object is read, and
// never waited on. A refused file holds no values, is logged, and is not
// replaced by a set or a clear: the user's own file stays as it is.
TEST_F(Preferences, OnlyBoundedRegularFilesAreReadOrReplaced)
{
    const fs::path folder = domainFile("d").parent_path();
    fs::create_directories(folder);
    const std::string value = R"({"ok":"yes"})";
    // Trailing spaces are valid JSON whitespace, so only the length differs between padded texts.
    // The value is 12 bytes long, so the text at the bound gets 1048576 - 12 = 1048564 spaces.
    const auto padded = [&](std::size_t size) { return value + std::string(size - value.size(), ' '); };
    // Valid JSON 40 levels deep, beyond what the parser follows.
    const std::string deep =
        R"({"ok":"yes","other":"kept","deep":)" + std::string(39, '[') + std::string(39, ']') + "}";
    // Named like preference files, so the domains "fifo" and "device" lead to these two special
    // files.
    Morvel::Testing::Fifo fifo((folder / "fifo.json").string());
    // /dev/zero never reports an end of file, so reading it to the end would not finish.
    fs::create_symlink("/dev/zero", folder / "device.json");
    struct Row
    {
        const char* domain;
        const char* refusal; ///< the logged reason, or nothing when read
        std::string text;    ///< the regular file's content, none for the special files
    };
    // The first two rows sit on either side of the limit: exactly 1048576 bytes are read, one more
    // is refused. The others give one refusal each for file type, syntax, cut-off text, depth or a
    // top-level value that is no object.
    const Row rows[] = {
        {"at-bound", nullptr, padded(GlobalPreferences::maxFileBytes)},
        {"over-bound", "larger than 1048576 bytes", padded(GlobalPreferences::maxFileBytes + 1)},
        {"fifo", "not a regular file", ""},
        {"device", "not a regular file", ""},
        {"syntax-error", "not valid JSON (syntax error)", R"({"ok":"yes",,"other":"kept"})"},
        {"cut", "not valid JSON (incomplete JSON)", R"({"ok":"yes")"},
        {"deep", "not valid JSON (too deep)", deep},
        {"array", "not a JSON object", R"([{"ok":"yes"}])"},
    };
    // Special files have no text and are skipped: opening the FIFO for writing would block until a
    // reader came.
    for (const auto& row : rows)
        if (!row.text.empty())
            std::ofstream(domainFile(row.domain).string(), std::ios::binary) << row.text;
    for (const auto& row : rows)
    {
        // A new capture per row keeps the warnings of one row out of the next row's count.
        Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
        std::optional<std::string> read;
        EXPECT_TRUE(fifo.returnsPromptly([&] {
            // The value is read first because clear removes the same key from a file that is
            // accepted.
            read = GlobalPreferences::get(row.domain, "ok");
            GlobalPreferences::set(row.domain, "new", "v");
            GlobalPreferences::clear(row.domain, "ok");
        })) << row.domain;
        if (!row.refusal)
        {
            EXPECT_EQ(read, "yes") << row.domain;
            // The new key must have been stored and must have survived the clear of "ok".
            EXPECT_EQ(GlobalPreferences::get(row.domain, "new"), "v") << row.domain;
            EXPECT_EQ(log.text(), "") << row.domain;
            continue;
        }
        EXPECT_EQ(read, std::nullopt) << row.domain;
        // Three warnings, because get, set and clear each load the file and each get refused.
        EXPECT_EQ(log.count("WARN: Ignoring preferences file '" + domainFile(row.domain).string() + "': " +
                            row.refusal + "; its preferences are not read or changed"),
                  3u)
            << log.text();
        if (!row.text.empty()) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print a text of over a
            // megabyte.
            EXPECT_TRUE(readFile(domainFile(row.domain)) == row.text) << row.domain;
        }
    }
    // A store would have renamed a regular file over these names, so their unchanged types show
    // that nothing was written. The symlink is checked itself, not its target.
    EXPECT_EQ(fs::status(domainFile("fifo")).type(), fs::fifo_file);
    EXPECT_TRUE(fs::is_symlink(domainFile("device")));
}

TEST_F(Preferences, DomainsMustBePlainFileNames)
{
    for (const char* domain : {"", ".", "..", "../escape", "a/b", "/abs"})
    {
        GlobalPreferences::set(domain, "k", "v");
        EXPECT_EQ(GlobalPreferences::get(domain, "k"), std::nullopt) << domain;
    }
    // Reading nothing back doesn't prove that nothing was written, so the disk is checked too.
    // Joined unchecked, "../escape" would land one level above the preferences folder and "a/b" in
    // a subfolder of it.
    EXPECT_FALSE(fs::exists(config / "MORVEL/escape.json"));
    EXPECT_FALSE(fs::exists(config / "MORVEL/preferences/a"));
    EXPECT_FALSE(fs::exists("/abs.json"));
}

// Four threads add 25 keys each to one file, and all 100 must be there afterwards. If loading and
// storing were not under one lock, a writer could store an object loaded before another's key was
// added and so lose that key.
TEST_F(Preferences, ConcurrentWritersLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                GlobalPreferences::set("shared", "k" + std::to_string(t) + "-" + std::to_string(i), "v");
        });
    // All writers must be done before the keys are checked.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(GlobalPreferences::get("shared", "k" + std::to_string(t) + "-" + std::to_string(i)), "v");
}

// Records what would be started instead of starting it.
class RecordingLauncher
{
public:
    // The lambda holds this, so the recorder must stay alive and in place while installed. calls
    // is declared before previous_ and therefore exists by the time the launcher is installed.
    RecordingLauncher()
        : previous_(setLauncher([this](const std::vector<std::string>& argv) { calls.push_back(argv); }))
    {
    }
    // Hands back what was installed before; if that was the empty function, the default launcher
    // applies again.
    ~RecordingLauncher() { setLauncher(previous_); }
    std::vector<std::vector<std::string>> calls;

private:
    Launcher previous_;
};

TEST(OpenBrowser, OnlyWebAndMailLinksAreOpened)
{
    struct Case
    {
        const char* url;
        bool opened;
    };
    // The upper-case row shows that the scheme is matched without regard to case while the URL is
    // passed on as written. The rows after the mail link have another scheme, no scheme, or a
    // space that a URI can't contain.
    const Case cases[] = {
        {"https://example.com/help?topic=a&b=c#part", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"mailto:support@example.com", true},
        {"file:///usr/share/applications/xterm.desktop", false},
        {"javascript:alert(1)", false},
        {"morvel-external-link://x", false},
        {"ftp://example.com/x", false},
        {"smb://server/share", false},
        {"/usr/bin/xterm", false},
        {"--help", false},
        {"https://example.com/a b", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        // A recorder per row starts with no calls, so each expectation covers one URL.
        RecordingLauncher launcher;
        openBrowserWithURL(c.url);
        if (c.opened)
            EXPECT_EQ(launcher.calls, (std::vector<std::vector<std::string>>{{"xdg-open", c.url}})) << c.url;
        else
            EXPECT_TRUE(launcher.calls.empty()) << c.url;
    }
}

TEST(RevealInShell, OpensTheContainingFolder)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const fs::path root(scratch.path().string());
    // The space in the name shows that the path arrives as one argument, without quoting.
    fs::create_directories(root / "My Folder");
    std::ofstream((root / "My Folder/a.wav").string()) << "x";
    struct Case
    {
        fs::path target;
        fs::path opened;
    };
    // A folder opens itself; a file opens its parent, whether it exists or not. "-rf" has no
    // parent and gives the current directory, and "sub/-x" gives an absolute path although "sub"
    // was never created here.
    const Case cases[] = {
        {root / "My Folder", root / "My Folder"},
        {root / "My Folder/a.wav", root / "My Folder"},
        {root / "My Folder/missing.wav", root / "My Folder"},
        {"-rf", fs::current_path()},
        {"sub/-x", fs::current_path() / "sub"},
    };
    for (const auto& c : cases)
    {
        RecordingLauncher launcher;
        revealInShell(c.target);
        EXPECT_EQ(launcher.calls, (std::vector<std::vector<std::string>>{{"xdg-open", c.opened.string()}}))
            << c.target;
    }
}

TEST(DefaultLauncher, PassesTheUrlAsOneArgumentWithoutAShell)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const fs::path bin(scratch.path().string());
    const auto record = bin / "argv.txt";
    {
        std::ofstream script((bin / "xdg-open").string());
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
               << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    // Without execute permission the search along PATH could not start the script.
    fs::permissions(bin / "xdg-open", fs::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old PATH stays behind the scratch folder because the script itself needs to find mv. The
    // temporary string lives until the guard is constructed, and setenv copies it.
    ScopedEnvironment env{{"PATH", (bin.string() + ":" + oldPath).c_str()}};

    // Shell syntax that a command line would expand or split.
    const std::string url = "https://example.com/a;touch$(pwd)&x='y'";
    openBrowserWithURL(url);
    // The launch does not wait for the helper, so the test polls for the record, for about 400 x
    // 50 ms = 20 s at most.
    for (int i = 0; i < 400 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The count of 1 shows that the URL was not split at ";" or "&", and the unchanged text shows
    // that "$(pwd)" was not expanded.
    EXPECT_EQ(readFile(record), "1\n" + url + "\n");
}
} // namespace
