// Freed memory holds no key material: this executable replaces the global
// operator new and delete, and while a check is armed every block handed back
// is searched for pieces of the private exponents in play (as base64url text
// and as raw bytes) before it goes back to the system.

#include "Persistency/InstrumentContainer.h"
#include "Persistency/Keys.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/PresetContainer.h"
#include "Persistency/SignedContent.h"

#include "Crypto/UrlBase64.h"

#include "Persistency/Testing/ContainerFixture.h"
#include "Persistency/Testing/KeyFixture.h"

#include <Morvel/Testing/TemporaryDirectory.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

namespace {

constexpr std::size_t needleLength = 12;
constexpr std::size_t maxNeedles = 128;
struct Needle {
    std::array<char, needleLength> bytes;
    std::size_t length;
};
std::array<Needle, maxNeedles> needles;
std::size_t needleCount = 0;
std::atomic<bool> armed{false};
std::atomic<int> dirtyBlocks{0};

/// A block freed while disarmed is zeroed: the suite's own copies of the keys
/// (its fixture's parse, the key file it writes) must not linger in the heap,
/// where an optimised build's malloc hands their bytes on to blocks that the
/// code under test allocates, leaves partly unwritten and frees while armed.
void inspect(void* block) noexcept
{
    if (block == nullptr)
        return;
    auto const size = malloc_usable_size(block);
    if (!armed.load(std::memory_order_relaxed)) {
        explicit_bzero(block, size);
        return;
    }
    for (std::size_t i = 0; i < needleCount; ++i)
        if (memmem(block, size, needles[i].bytes.data(), needles[i].length) != nullptr) {
            dirtyBlocks.fetch_add(1, std::memory_order_relaxed);
            return;
        }
}

} // namespace

void* operator new(std::size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept
{
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
void operator delete(void* block, std::nothrow_t const&) noexcept { operator delete(block); }
void operator delete[](void* block, std::nothrow_t const&) noexcept { operator delete(block); }

namespace {

namespace P = Vesk::Persistency;
namespace K = Vesk::Persistency::Keys;
namespace S = Vesk::Persistency::SignedContent;
using namespace PersistencyTesting;

void addNeedle(std::string_view piece)
{
    ASSERT_LT(needleCount, maxNeedles);
    ASSERT_LE(piece.size(), needleLength);
    auto& needle = needles[needleCount++];
    std::memcpy(needle.bytes.data(), piece.data(), piece.size());
    needle.length = piece.size();
}

/// Pieces at the start, middle and end of a secret become needles.
void addNeedles(std::string_view secret)
{
    for (auto const at : {std::size_t(0), (secret.size() - needleLength) / 2, secret.size() - needleLength})
        addNeedle(secret.substr(at, needleLength));
}

class FreedMemory : public ::testing::Test {
protected:
    FreedMemory()
    {
        needleCount = 0;
        auto const keys = boost::json::parse(m_keys.keySet());
        for (auto const& key : keys.as_array()) {
            auto const d = std::string(key.at("d").as_string());
            addNeedles(d);
            auto const raw = Vesk::Crypto::fromUrlBase64(d.data(), d.size());
            addNeedles(std::string_view(reinterpret_cast<char const*>(raw.data()), raw.size()));
        }
    }

    /// Runs `call` armed; how many freed blocks held key material.
    static int dirtyAfter(std::function<void()> const& call)
    {
        dirtyBlocks = 0;
        armed = true;
        call();
        armed = false;
        return dirtyBlocks.load();
    }

    InstalledTestKeys m_keys;
};

TEST_F(FreedMemory, TheNeedlesFindAnUnwipedCopy)
{
    EXPECT_EQ(dirtyAfter([&] { std::string copy(m_keys.keySet()); }), 1);
}

TEST_F(FreedMemory, KeyBytesFreedBeforeTheCheckAreNotCounted)
{
    // malloc hands a block just freed back for the next request of its size,
    // its bytes past the free-list links unchanged.
    constexpr std::size_t size = 96;
    auto* const copy = static_cast<char*>(operator new(size));
    std::memcpy(copy + 32, needles[0].bytes.data(), needles[0].length);
    operator delete(copy);
    EXPECT_EQ(dirtyAfter([&] { operator delete(operator new(size)); }), 0);
}

TEST_F(FreedMemory, SecretTextsAreWipedBeforeRelease)
{
    EXPECT_EQ(dirtyAfter([&] {
                  K::SecretText text(m_keys.keySet());
                  text.shrink(text.size() / 3);
                  K::SecretText copy(text);
                  K::SecretText assigned;
                  assigned = copy;
                  K::SecretText moved(std::move(copy));
                  assigned = std::move(moved);
                  text.wipe();
              }),
              0);
}

TEST_F(FreedMemory, KeyExtractionAndSigningLeaveNoKeyBehind)
{
    EXPECT_EQ(dirtyAfter([&] {
                  auto const key = S::extractKey(m_keys.keySet(), S::patchKind.userKeyId);
                  std::ostringstream out;
                  S::writeSignedContent(out, S::patchKind.contentType, "{}", key.view());
              }),
              0);
}

TEST_F(FreedMemory, GeneratedDeploymentsLeaveNoKeyBehind)
{
    // Fresh keys are unknown beforehand: look for the text of any private JWK.
    needleCount = 0;
    addNeedle(R"("d":")");
    EXPECT_EQ(dirtyAfter([&] { K::generateKeyDeployment(K::userKeyIds); }), 0);
    EXPECT_EQ(dirtyAfter([&] { std::string(m_keys.keySet()); }), 1);
}

TEST_F(FreedMemory, TheThreeWritersLeaveNoKeyBehind)
{
    Morvel::Testing::TemporaryDirectory folder;
    auto const file = folder / "signing-keys.json";
    std::ofstream(file) << m_keys.keySet();
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    K::installSigningKeySource(std::make_shared<K::FileSigningKeySource>(file.string()));
    for (bool const factory : {false, true}) {
        auto const keySet = factory ? m_keys.keySet() : std::string_view();
        EXPECT_EQ(dirtyAfter([&] {
                      std::ostringstream out;
                      P::Instrument::Writer::writeContainer(out, gainArchive(), nullptr, instrumentMetadata(false),
                                                            gainManifest(), keySet);
                      P::ModulePreset::Writer::writePresetContainer(out, gainPreset(), presetMetadata(false), {},
                                                                    gainModule(), keySet);
                      P::Patch::Writer::writePatch(out, patchMetadata(false), {gainInstance()}, gainManifest(),
                                                   softwareVersion(), keySet);
                  }),
                  0)
            << (factory ? "factory key set" : "user key set");
    }
}

} // namespace
