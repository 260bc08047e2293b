/*
 * Tests the handling of verification and signing keys: parsing a JWK set into a table, reading
 * both kinds of key file, swapping the installed table while other threads read it, and generating
 * a matching pair of files. Environment variables or explicit paths lead to temporary folders. The
 * two kinds of file fail differently: a verification file that is refused or malformed gives an
 * empty table and a log line, while a refused signing file throws. The installed table is shared
 * by the process, so the tests that set it empty it again at the end.
 */
#include "Persistency/Keys.h"

#include "Crypto/EcKey.h"

#include "Persistency/Testing/KeyFixture.h"
#include "Persistency/Testing/Outcome.h"

#include <Morvel/Testing/Fifo.h>
#include <Morvel/Testing/TemporaryDirectory.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace K = Vesk::Persistency::Keys;
namespace C = Vesk::Crypto;
using PersistencyTesting::outcome;
using PersistencyTesting::ScopedEnvironment;

std::string readFile(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(std::filesystem::path const& file, std::string_view text, std::filesystem::perms perms)
{
    std::filesystem::create_directories(file.parent_path());
    // The unnamed stream closes at the end of its statement, so the content is written before the
    // mode is set. Setting the mode afterwards replaces what the umask left, which gives the
    // permission tests the exact bits they ask for.
    std::ofstream(file, std::ios::binary) << text;
    std::filesystem::permissions(file, perms);
}

constexpr auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Every private key of the set signs a message that the table's key of the same id verifies.
void expectMatchingDeployment(std::string_view keySet, K::VerificationKeyTable const& table,
                              std::span<const std::string_view> ids)
{
    auto const keys = boost::json::parse(keySet);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(keys.is_array());
    ASSERT_EQ(keys.as_array().size(), ids.size());
    ASSERT_EQ(table.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto const& jwk = keys.as_array()[i].as_object();
        EXPECT_EQ(jwk.at("kid").as_string(), ids[i]);
        auto const privateKey = C::PrivateEcKey::loadFromJWK(boost::json::serialize(jwk), C::ES512);
        auto const entry = table.find(ids[i]);
        ASSERT_NE(entry, table.end());
        // In an EC JWK the member d is the private part, which must not reach the verification
        // table.
        EXPECT_FALSE(boost::json::parse(entry->second).as_object().contains("d"));
        auto const publicKey = C::PublicEcKey::loadFromJWK(entry->second, C::ES512);
        EXPECT_EQ(publicKey.keyId(), std::string(ids[i]));
        // Matching ids alone would not show that two halves belong together; a signature made with
        // one and checked with the other does.
        auto const signature = privateKey.signJwt("message", C::ES512);
        EXPECT_TRUE(publicKey.verifyJwtSignature("message", signature, C::ES512));
    }
}

TEST(VerificationKeys, FileFormRows)
{
    struct Row {
        char const* text;
        std::string expected; // "ok <ids>" or the failure
    };
    Row const rows[] = {
        {R"({"keys":[{"kid":"a","kty":"EC","x":"1"},{"kid":"b"},{"kid":"a","x":"2"}]})", "ok a b"},
        {R"({"keys":[]})", "ok"},
        {R"([{"kid":"a"}])", "runtime_error: verification keys must be a JWK set"},
        {R"({"keys":{}})", "runtime_error: verification keys must be a JWK set"},
        {R"({"keys":[{"kty":"EC"}]})", "runtime_error: every verification key must have a string 'kid'"},
        {R"({"keys":[{"kid":7}]})", "runtime_error: every verification key must have a string 'kid'"},
        {R"({"keys":[5]})", "runtime_error: every verification key must have a string 'kid'"},
        {R"({"keys":[{"kid":"p","d":"secret"}]})", "runtime_error: verification key 'p' holds a private key"},
        {R"({"keys":[])", "boost.json: incomplete JSON"},
    };
    for (auto const& row : rows) {
        // Ids are appended with a leading space in table order, so the first row collects a and b
        // and gives "ok a b", and an empty set stays at "ok". When parsing throws, the failure
        // text is compared and the ids are ignored.
        std::string ids;
        auto const result = outcome([&] {
            for (auto const& [id, jwk] : K::parseVerificationKeys(row.text))
                ids += " " + id;
        });
        EXPECT_EQ(result == "ok" ? "ok" + ids : result, row.expected) << row.text;
    }
    // The first key of a repeated id is kept, as its compact text.
    EXPECT_EQ(K::parseVerificationKeys(rows[0].text).at("a"), R"({"kid":"a","kty":"EC","x":"1"})");
    auto const table = K::parseVerificationKeys(rows[0].text);
    EXPECT_EQ(K::parseVerificationKeys(K::serializeVerificationKeys(table)), table);
}

TEST(VerificationKeys, DefaultTableComesFromTheUsersDeploymentFile)
{
    Morvel::Testing::TemporaryDirectory home;
    ScopedEnvironment data("XDG_DATA_HOME", home.path().c_str());
    PersistencyTesting::LogCapture log;
    // A key file installed for the whole system would make the default table depend on the
    // machine, so the empty result is checked only where there is none.
    if (!std::filesystem::exists(K::systemVerificationKeyFile().string())) {
        EXPECT_TRUE(K::readDefaultVerificationKeys().empty());
        EXPECT_EQ(log.count("WARN: No verification keys loaded from"), 1u) << log.text();
    }
    auto const file = home / "MORVEL/verification-keys.json";
    EXPECT_EQ(K::userVerificationKeyFile().string(), file.string());
    writeFile(file, R"({"keys":[{"kid":"x","kty":"EC"}]})", std::filesystem::perms::owner_all);
    EXPECT_EQ(K::readDefaultVerificationKeys(), (K::VerificationKeyTable{{"x", R"({"kid":"x","kty":"EC"})"}}));

    // A malformed deployment is one warning and an empty table, not an error.
    writeFile(file, "{", std::filesystem::perms::owner_all);
    // Counted before the next read because the missing file may already have logged a warning
    // above; only the increase belongs to the malformed file.
    auto const before = log.count("WARN");
    EXPECT_TRUE(K::readDefaultVerificationKeys().empty());
    EXPECT_EQ(log.count("WARN"), before + 1);
    EXPECT_EQ(log.count(file.string() + ": incomplete JSON"), 1u) << log.text();
}

TEST(VerificationKeys, AFileThatOthersCouldChangeIsRefused)
{
    using P = std::filesystem::perms;
    Morvel::Testing::TemporaryDirectory home;
    ScopedEnvironment data("XDG_DATA_HOME", home.path().c_str());
    auto const file = home / "MORVEL/verification-keys.json";
    auto const readable = ownerOnly | P::group_read | P::others_read;
    auto const table = K::VerificationKeyTable{{"x", R"({"kid":"x","kty":"EC"})"}};
    std::string const refusal = "ERROR: Refusing verification keys from " + file.string() + ": the file is ";
    struct Row {
        char const* name;
        P perms;
        std::optional<uid_t> owner; ///< handed to this user first (needs root)
        std::string log;            ///< the refusal's log line, empty when the keys are read
    };
    Row const rows[] = {
        {"readable by all", readable, std::nullopt, ""},
        {"group-writable", readable | P::group_write, std::nullopt, refusal + "writable by its group or others"},
        {"world-writable", readable | P::others_write, std::nullopt, refusal + "writable by its group or others"},
        {"owned by another user", readable, 65534, refusal + "owned by another user"},
    };
    for (auto const& row : rows) {
        if (row.owner && ::geteuid() != 0) {
            continue; // handing a file to another user needs root
        }
        writeFile(file, R"({"keys":[{"kid":"x","kty":"EC"}]})", row.perms);
        // Ownership changes after the file is written and its mode set, so the owner is the sole
        // difference from the row that is readable by all.
        if (row.owner) {
            ASSERT_EQ(::chown(file.c_str(), *row.owner, *row.owner), 0);
        }
        PersistencyTesting::LogCapture log;
        auto const read = K::readDefaultVerificationKeys();
        if (row.log.empty()) {
            EXPECT_EQ(read, table) << row.name;
            EXPECT_EQ(log.text(), "") << row.name;
        } else {
            EXPECT_TRUE(read.empty()) << row.name << ": nothing from the file is trusted";
            EXPECT_EQ(log.text(), row.log + "; signed content will be refused\n") << row.name;
        }
        // Writing into an existing file would keep its owner, so each row starts from a new one.
        std::filesystem::remove(file);
    }
}

// Only a regular file within the bound is read, and a FIFO is never waited
// on: anything else gives an empty table and one WARN with the reason.
TEST(VerificationKeys, OnlyBoundedRegularFilesAreRead)
{
    Morvel::Testing::TemporaryDirectory home;
    ScopedEnvironment data("XDG_DATA_HOME", home.path().c_str());
    auto const file = home / "MORVEL/verification-keys.json";
    std::filesystem::create_directories(file.parent_path());
    std::string const text = R"({"keys":[{"kid":"x","kty":"EC"}]})";
    auto const refused = [&](char const* reason) {
        return "WARN: No verification keys loaded from " + file.string() + ": " + reason +
               "; signed content will be refused\n";
    };
    enum class Kind { Regular, Fifo, Device };
    struct Row {
        char const* name;
        Kind kind;
        std::size_t size; ///< of a regular file
        std::string log;  ///< empty when the keys are read
    };
    // The bound itself is allowed: 1048576 bytes are read and 1048577 are refused.
    Row const rows[] = {
        {"at the bound", Kind::Regular, K::maxKeyFileBytes, ""},
        {"just over the bound", Kind::Regular, K::maxKeyFileBytes + 1, refused("larger than 1048576 bytes")},
        {"a FIFO", Kind::Fifo, 0, refused("not a regular file")},
        {"a device", Kind::Device, 0, refused("not a regular file")},
    };
    for (auto const& row : rows) {
        // Clears what the row before left. For a link this removes the link and not its target,
        // and on the first row there is nothing to remove, which is no error.
        std::filesystem::remove(file);
        // A reader that wrongly waits on the FIFO fails the row instead of hanging.
        Morvel::Testing::Fifo fifo(row.kind == Kind::Fifo ? file : home / "unused");
        // Spaces after a JSON value are allowed, so the padding brings the file to exactly
        // row.size bytes and leaves the content valid; the size alone decides the row.
        if (row.kind == Kind::Regular)
            writeFile(file, text + std::string(row.size - text.size(), ' '), ownerOnly);
        // The device delivers zero bytes without end, so a reader that went on until end of file
        // would never return.
        if (row.kind == Kind::Device)
            std::filesystem::create_symlink("/dev/zero", file);
        PersistencyTesting::LogCapture log;
        K::VerificationKeyTable read;
        EXPECT_TRUE(fifo.returnsPromptly([&] { read = K::readDefaultVerificationKeys(); })) << row.name;
        EXPECT_EQ(read.size(), row.log.empty() ? 1u : 0u) << row.name;
        EXPECT_EQ(log.text(), row.log) << row.name;
    }
}

TEST(VerificationKeys, SnapshotsStayWhatTheyWere)
{
    K::installVerificationKeys({{"a", "1"}});
    auto const first = K::verificationKeys();
    K::installVerificationKeys({{"b", "2"}});
    // The second install must put a new table in place and not alter the one a caller still holds.
    EXPECT_EQ(*first, (K::VerificationKeyTable{{"a", "1"}}));
    EXPECT_EQ(*K::verificationKeys(), (K::VerificationKeyTable{{"b", "2"}}));
    K::installVerificationKeys({});
}

TEST(VerificationKeys, LookupsWhileAnotherThreadInstalls)
{
    // Installed before the threads start, because the empty table that the test above leaves has
    // no "a" and would count as wrong.
    K::installVerificationKeys({{"a", "1"}});
    std::atomic<bool> stop{false};
    auto reader = [&stop] {
        std::size_t wrong = 0;
        while (!stop.load()) {
            // Every snapshot is one whole table: "a" holds the table's size.
            auto const table = K::verificationKeys();
            auto const entry = table->find(std::string_view("a"));
            if (entry == table->end() || entry->second != std::to_string(table->size()))
                ++wrong;
        }
        return wrong;
    };
    // Each thread writes its own variable and the test reads them only after the joins, so they
    // need no atomics.
    std::size_t wrongA = 0, wrongB = 0;
    std::thread first([&] { wrongA = reader(); });
    std::thread second([&] { wrongB = reader(); });
    // The tables alternate between two entries with "a" set to 2 and one entry with "a" set to 1.
    // A reader that saw a mix, say "a" as 2 in a table of one, would count it as wrong.
    for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0)
            K::installVerificationKeys({{"a", "2"}, {"b", "x"}});
        else
            K::installVerificationKeys({{"a", "1"}});
    }
    // Must come before the joins, or the readers would loop for good.
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(wrongA + wrongB, 0u);
    K::installVerificationKeys({});
}

class SigningKeyFile : public ::testing::Test {
protected:
    // Declared first because the next two members are initialized from its path; it is also
    // destroyed last, after the environment setting.
    Morvel::Testing::TemporaryDirectory m_home;
    ScopedEnvironment m_config{"XDG_CONFIG_HOME", m_home.path().c_str()};
    std::filesystem::path m_file = m_home / "MORVEL/signing-keys.json";
};

TEST_F(SigningKeyFile, RefusalRows)
{
    using P = std::filesystem::perms;
    auto const missing = std::string("runtime_error: No signing key set available");
    auto const notPrivate = std::string("runtime_error: Signing key file must be private to its owner");
    EXPECT_EQ(K::userSigningKeyFile().string(), m_file.string());

    struct Row {
        char const* name;
        std::function<void()> prepare;
        std::string expected;
    };
    // Read access for the group or for others is refused, and so is execute for the group alone. A
    // folder, a link and a FIFO get the same message as a wrong mode. The last row writes 3 +
    // 1048576 - 2 = 1048577 bytes, one over the bound.
    Row const rows[] = {
        {"missing", [] {}, missing},
        {"private", [&] { writeFile(m_file, "[1]", ownerOnly); }, "ok [1]"},
        {"group-readable", [&] { writeFile(m_file, "[1]", ownerOnly | P::group_read); }, notPrivate},
        {"other-readable", [&] { writeFile(m_file, "[1]", ownerOnly | P::others_read); }, notPrivate},
        {"group-executable", [&] { writeFile(m_file, "[1]", ownerOnly | P::group_exec); }, notPrivate},
        {"a folder", [&] { std::filesystem::create_directories(m_file); }, notPrivate},
        {"a link to a private file",
         [&] {
             // The target would be accepted by itself, as the private row shows, so the refusal
             // comes from the link.
             writeFile(m_home / "real.json", "[1]", ownerOnly);
             std::filesystem::create_directories(m_file.parent_path());
             std::filesystem::create_symlink(m_home / "real.json", m_file);
         },
         notPrivate},
        {"a FIFO",
         [&] {
             std::filesystem::create_directories(m_file.parent_path());
             ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
         },
         notPrivate},
        {"larger than the bound",
         [&] { writeFile(m_file, "[1]" + std::string(K::maxKeyFileBytes - 2, ' '), ownerOnly); },
         "runtime_error: Signing key file is larger than 1048576 bytes"},
    };
    for (auto const& row : rows) {
        std::filesystem::remove_all(m_home / "MORVEL");
        row.prepare();
        std::string text;
        // Copied at once, because the view may refer to a temporary key set that ends with the
        // statement. The text comes back unparsed: "[1]" holds no key and is still returned.
        auto result = outcome([&] { text = std::string(K::signingKeySource()->readKeySet().view()); });
        EXPECT_EQ(result == "ok" ? "ok " + text : result, row.expected) << row.name;
    }
}

TEST_F(SigningKeyFile, OwnedBySomeoneElseIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    writeFile(m_file, "[1]", ownerOnly);
    ASSERT_EQ(::chown(m_file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(outcome([&] { K::FileSigningKeySource(m_file.string()).readKeySet(); }),
              "runtime_error: Signing key file must be private to its owner");
}

TEST_F(SigningKeyFile, RefusalsLogNothingAndNameNoKey)
{
    auto const deployment = K::generateKeyDeployment(K::userKeyIds);
    // Uses a real key set, because the plain "[1]" of the other tests has no secret that an error
    // message could reveal.
    writeFile(m_file, deployment.signingKeySet.view(), ownerOnly | std::filesystem::perms::group_read);
    PersistencyTesting::LogCapture log;
    try {
        K::signingKeySource()->readKeySet();
        ADD_FAILURE() << "a group-readable key file was read";
    } catch (std::exception const& error) {
        EXPECT_EQ(std::string(error.what()).find("\"d\""), std::string::npos);
    }
    EXPECT_EQ(log.text(), "");
}

TEST(KeyDeployment, GeneratedKeysPair)
{
    auto const deployment = K::generateKeyDeployment(K::userKeyIds);
    expectMatchingDeployment(deployment.signingKeySet.view(), deployment.verificationKeys, K::userKeyIds);
    // Fresh keys every time.
    EXPECT_NE(K::generateKeyDeployment(K::userKeyIds).verificationKeys, deployment.verificationKeys);
    EXPECT_EQ(K::generateKeyDeployment({}).signingKeySet.view(), "[]");
}

TEST(KeyDeployment, DevelopmentDeploymentIsPrivateAndNeverOverwritten)
{
    Morvel::Testing::TemporaryDirectory home;
    auto const signing = home / "config/MORVEL/signing-keys.json";
    auto const verification = home / "data/MORVEL/verification-keys.json";
    // Neither folder exists yet, so the call has to create config/MORVEL and data/MORVEL itself.
    K::writeDevelopmentDeployment(signing.string(), verification.string());

    EXPECT_EQ(std::filesystem::status(signing).permissions(), ownerOnly);
    auto const keySet = K::FileSigningKeySource(signing.string()).readKeySet();
    expectMatchingDeployment(keySet.view(), K::parseVerificationKeys(readFile(verification)), K::userKeyIds);

    auto const signingText = readFile(signing);
    auto const verificationText = readFile(verification);
    // Each pass pairs one file that exists with one fresh path in another folder. Either one alone
    // must stop the call and be named in the message.
    for (auto const& existing : {signing, verification}) {
        Morvel::Testing::TemporaryDirectory other;
        auto const freshSigning = existing == signing ? signing : other / "s.json";
        auto const freshVerification = existing == verification ? verification : other / "v.json";
        EXPECT_EQ(outcome([&] { K::writeDevelopmentDeployment(freshSigning.string(), freshVerification.string()); }),
                  "runtime_error: A key deployment file already exists: " + existing.string());
        // One of the two is the fresh path of this pass; had it been written, half a deployment
        // would remain, with keys that do not match the file that was already there.
        EXPECT_FALSE(std::filesystem::exists(other / "s.json"));
        EXPECT_FALSE(std::filesystem::exists(other / "v.json"));
    }
    EXPECT_EQ(readFile(signing), signingText);
    EXPECT_EQ(readFile(verification), verificationText);
}

} // namespace
