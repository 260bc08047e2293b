/*
 * Checks how the file-backed settings turn settings.json and port.json into folders, a frontend
 * flavour and a service URL, and what they log when a value cannot be used. The fixture points
 * XDG_DATA_HOME at a temporary folder; a test then puts a file into the product folder, queries
 * the settings object and compares the outcome as exact text. The folder travels through the
 * process environment, so these tests must not run concurrently inside one process.
 */
#include "Persistency/Settings.h"

#include "Persistency/Testing/Outcome.h"

#include <Morvel/Testing/Fifo.h>
#include <Morvel/Testing/TemporaryDirectory.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

namespace P = Vesk::Persistency;
using PersistencyTesting::outcome;

/// A fresh application-data folder for one test, as $XDG_DATA_HOME.
class SettingsFiles : public ::testing::Test {
protected:
    // m_settings is already constructed when this body sets the variable, so the tests depend on
    // the folder being looked up at query time.
    SettingsFiles()
    {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        if (char const* old = std::getenv("XDG_DATA_HOME"))
            m_previous = old;
        ::setenv("XDG_DATA_HOME", m_home.path().c_str(), 1);
        std::filesystem::create_directories(product());
    }
    ~SettingsFiles() override
    {
        // An unset variable and an empty one are different states; the optional keeps them apart,
        // so the environment ends as it began.
        if (m_previous)
            ::setenv("XDG_DATA_HOME", m_previous->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    std::filesystem::path product() const { return m_home / "MORVEL"; }
    std::string path(char const* name) const { return (product() / name).string(); }

    /// Writes the file, or removes it for a null text.
    void write(char const* name, char const* text) const
    {
        // remove_all accepts a missing entry and also clears a folder or symlink left under the
        // name; of a symlink only the link goes, not its target.
        std::filesystem::remove_all(product() / name);
        if (text)
            std::ofstream(product() / name) << text;
    }

    Morvel::Testing::TemporaryDirectory m_home;
    std::optional<std::string> m_previous;
    P::FileBasedSettings m_settings;
};

TEST_F(SettingsFiles, FoldersAndFlavourFallBackToDefaults)
{
    auto const settings = path("settings.json");
    auto const missing = "WARN: Settings file '" + settings + "' does not exist!\n";
    auto const fallback = [&](char const* key, char const* name) {
        return "WARN: Unable to read '" + std::string(key) + "' setting from settings.json; using default '" +
               path(name) + "'\n";
    };
    struct Row {
        char const* file; // null: no settings.json
        std::function<std::string(P::Settings const&)> query;
        std::string result;
        std::string log;
    };
    auto factory = [](P::Settings const& s) { return s.getFactoryContentDir().string(); };
    auto instruments = [](P::Settings const& s) { return s.getUserInstrumentDir().string(); };
    auto presets = [](P::Settings const& s) { return s.getPresetsDir().string(); };
    auto userLib = [](P::Settings const& s) { return s.getUserResourceDir().string(); };
    auto flavour = [](P::Settings const& s) { return s.getFrontendFlavorSetting(); };
    // Log lines come in order: first why the file or value is unusable, then the default taken. A
    // key that is merely absent gives only the second line. An empty string counts as a value, so
    // userLibrariesLocation "" yields "" with no log. The flavour query differs: it falls back to
    // "veskd" without the second line, and "MS" gives that default silently because the match with
    // "ms" is case-sensitive.
    std::vector<Row> const rows{
        {nullptr, factory, path("factory"), missing + fallback("factoryDir", "factory")},
        {nullptr, instruments, path("instruments"), missing + fallback("instrumentLocation", "instruments")},
        {nullptr, presets, path("presets"), missing + fallback("presetsLocation", "presets")},
        {nullptr, userLib, path("user-lib"), missing + fallback("userLibrariesLocation", "user-lib")},
        {nullptr, flavour, "veskd", missing},
        {"[1, 2]", factory, path("factory"),
         "ERROR: Settings file is not a JSON object\n" + fallback("factoryDir", "factory")},
        {"{\"factoryDir\": ", factory, path("factory"),
         "ERROR: Can't parse settings file '" + settings + "'\n" + fallback("factoryDir", "factory")},
        {R"({"factoryDir": 5})", factory, path("factory"),
         "WARN: Setting 'factoryDir' in '" + settings + "' is not a string\n" + fallback("factoryDir", "factory")},
        {R"({"other": "x"})", presets, path("presets"), fallback("presetsLocation", "presets")},
        // Paths are taken as they stand.
        {R"({"factoryDir": "relative/f", "instrumentLocation": "/abs/i", "presetsLocation": "~/p",
             "userLibrariesLocation": ""})", factory, "relative/f", ""},
        {R"({"instrumentLocation": "/abs/i"})", instruments, "/abs/i", ""},
        {R"({"presetsLocation": "~/p"})", presets, "~/p", ""},
        {R"({"userLibrariesLocation": ""})", userLib, "", ""},
        {R"({"backendFlavor": "ms"})", flavour, "ms", ""},
        {R"({"backendFlavor": "veskd"})", flavour, "veskd", ""},
        {R"({"backendFlavor": "MS"})", flavour, "veskd", ""},
        {R"({"backendFlavor": 1})", flavour, "veskd",
         "WARN: Setting 'backendFlavor' in '" + settings + "' is not a string\n"},
    };
    for (auto const& row : rows) {
        write("settings.json", row.file);
        PersistencyTesting::LogCapture log;
        EXPECT_EQ(row.query(m_settings), row.result) << (row.file ? row.file : "no file");
        EXPECT_EQ(log.text(), row.log) << (row.file ? row.file : "no file");
    }
    // A folder where the file should be counts as no file.
    write("settings.json", nullptr);
    // The regular file of the last row had to be removed first, because create_directories fails
    // where a file holds the name.
    std::filesystem::create_directories(product() / "settings.json");
    PersistencyTesting::LogCapture log;
    EXPECT_EQ(m_settings.getFrontendFlavorSetting(), "veskd");
    EXPECT_EQ(log.text(), missing);
}

// Three outcomes are told apart: an integer in range gives the URL, an integer out of range gives
// a fixed error, and a missing or non-integer port gives an error that ends with the text of
// serviceError, if there is one.
TEST_F(SettingsFiles, ServiceUrl)
{
    auto const port = path("port.json");
    std::string const noPort = "ERROR: Unable to retrieve service port number; service might not be started\n";
    std::string const invalid = "other: entry for \"port\" is not a valid port number";
    auto const warnInvalid = [](char const* value) {
        return "WARN: entry for \"port\" = " + std::string(value) +
               " is not a valid port number (must be 0 < port < 65536)\n";
    };
    struct Row {
        char const* file;
        std::string result;
        std::string log;
    };
    // 1 and 65535 are the ends of the accepted range. With an integer port present serviceError is
    // not reported, so "down" does not show up. 8080.0 parses as a double and 18446744073709551615
    // exceeds the signed 64-bit range, so both count as not an integer. Without the file the
    // missing-file warning comes twice, around the error line: once for port, once for
    // serviceError.
    std::vector<Row> const rows{
        {R"({"port": 8080})", "http://127.0.0.1:8080", ""},
        {R"({"port": 1})", "http://127.0.0.1:1", ""},
        {R"({"port": 65535})", "http://127.0.0.1:65535", ""},
        {R"({"port": 0})", invalid, warnInvalid("0")},
        {R"({"port": -1})", invalid, warnInvalid("-1")},
        {R"({"port": 65536})", invalid, warnInvalid("65536")},
        {R"({"port": 0, "serviceError": "down"})", invalid, warnInvalid("0")},
        {R"({"port": "8080"})", "other: Can't retrieve service port; ",
         "WARN: setting 'port' in '" + port + "' is not an integer\n" + noPort},
        {R"({"port": 8080.0})", "other: Can't retrieve service port; ",
         "WARN: setting 'port' in '" + port + "' is not an integer\n" + noPort},
        {R"({"port": 18446744073709551615})", "other: Can't retrieve service port; ",
         "WARN: setting 'port' in '" + port + "' is not an integer\n" + noPort},
        {R"({"serviceError": "license expired"})", "other: Can't retrieve service port; license expired", noPort},
        {R"({"serviceError": 3})", "other: Can't retrieve service port; ",
         noPort + "WARN: Setting 'serviceError' in '" + port + "' is not a string\n"},
        {nullptr, "other: Can't retrieve service port; ",
         "WARN: Settings file '" + port + "' does not exist!\n" + noPort + "WARN: Settings file '" + port +
             "' does not exist!\n"},
    };
    for (auto const& row : rows) {
        write("port.json", row.file);
        PersistencyTesting::LogCapture log;
        std::string url;
        // The inner catch turns the expected class into a logic_error, which outcome() reports
        // under "other: ". A std::runtime_error that got past it would carry the prefix
        // "runtime_error: " and fail the row.
        auto const result = outcome([&] {
            try {
                url = m_settings.getBackgroundServiceUrl();
            } catch (P::ServicePortUnavailable const& error) {
                throw std::logic_error(error.what()); // only this class is expected
            }
        });
        EXPECT_EQ(result == "ok" ? url : result, row.result) << (row.file ? row.file : "no file");
        EXPECT_EQ(log.text(), row.log) << (row.file ? row.file : "no file");
    }
}

// Only a regular file within the bound is read, and a FIFO is never waited
// on: anything else gives the defaults, with a log line.
TEST_F(SettingsFiles, OnlyBoundedRegularFilesAreRead)
{
    auto const settings = path("settings.json");
    auto const fallback = "WARN: Unable to read 'factoryDir' setting from settings.json; using default '" +
                          path("factory") + "'\n";
    auto const notAFile = "WARN: Settings file '" + settings + "' does not exist!\n" + fallback;
    std::string const text = R"({"factoryDir": "/f"})";
    enum class Kind { Regular, Fifo, Device };
    struct Row {
        char const* name;
        Kind kind;
        std::size_t size; ///< of a regular file
        std::string factory;
        std::string log;
    };
    std::vector<Row> const rows{
        {"at the bound", Kind::Regular, P::maxSettingsFileBytes, "/f", ""},
        {"just over the bound", Kind::Regular, P::maxSettingsFileBytes + 1, path("factory"),
         "WARN: Can't read setting 'factoryDir' from '" + settings + "' : larger than 1048576 bytes\n" + fallback},
        {"a FIFO", Kind::Fifo, 0, path("factory"), notAFile},
        {"a device", Kind::Device, 0, path("factory"), notAFile},
    };
    for (auto const& row : rows) {
        write("settings.json", nullptr);
        // A reader that wrongly waits on the FIFO fails the row instead of hanging.
        Morvel::Testing::Fifo fifo(row.kind == Kind::Fifo ? product() / "settings.json" : product() / "unused");
        // Spaces after the closing brace leave the JSON valid, so size alone decides the row. The
        // text is 20 bytes long; a file of 1048576 bytes thus gets 1048556 spaces, and one more
        // tips it over.
        if (row.kind == Kind::Regular)
            std::ofstream(settings) << text + std::string(row.size - text.size(), ' ');
        if (row.kind == Kind::Device)
            std::filesystem::create_symlink("/dev/zero", settings);
        PersistencyTesting::LogCapture log;
        std::string factory;
        // Each row goes through the Fifo object's time check, which is why rows without a FIFO
        // still create one, under the name "unused".
        EXPECT_TRUE(fifo.returnsPromptly([&] { factory = m_settings.getFactoryContentDir().string(); })) << row.name;
        EXPECT_EQ(factory, row.factory) << row.name;
        EXPECT_EQ(log.text(), row.log) << row.name;
    }
}

// One settings object sees each rewrite at its next query, and once port.json is gone it throws
// instead of returning the earlier port 2000.
TEST_F(SettingsFiles, EveryQueryReadsTheFilesAfresh)
{
    PersistencyTesting::LogCapture log;
    write("settings.json", R"({"factoryDir": "/first"})");
    write("port.json", R"({"port": 1000})");
    EXPECT_EQ(m_settings.getFactoryContentDir().string(), "/first");
    EXPECT_EQ(m_settings.getBackgroundServiceUrl(), "http://127.0.0.1:1000");
    write("settings.json", R"({"factoryDir": "/second"})");
    write("port.json", R"({"port": 2000})");
    EXPECT_EQ(m_settings.getFactoryContentDir().string(), "/second");
    EXPECT_EQ(m_settings.getBackgroundServiceUrl(), "http://127.0.0.1:2000");
    write("port.json", nullptr);
    EXPECT_THROW(m_settings.getBackgroundServiceUrl(), P::ServicePortUnavailable);

    // Without an application-data folder every query fails with the platform's error.
    ::unsetenv("XDG_DATA_HOME");
    // HOME must go as well, since it is the usual base for application data when XDG_DATA_HOME is
    // unset. Its value is copied first because unsetenv may invalidate getenv's pointer.
    auto const home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::unsetenv("HOME");
    EXPECT_EQ(outcome([&] { m_settings.getPresetsDir(); }),
              "runtime_error: Can't determine local app data directory!");
    // The fixture's destructor restores only XDG_DATA_HOME, so HOME has to be put back here. The
    // check above is an EXPECT, which continues on failure and so lets this run.
    if (home)
        ::setenv("HOME", home->c_str(), 1);
}

} // namespace
