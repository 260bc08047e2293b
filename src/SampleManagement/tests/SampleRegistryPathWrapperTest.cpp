/*
 * Checks how SampleRegistryPathWrapper turns URI locations into file paths before it hands a
 * request to the registry it wraps. Roots supplies three temporary directories and providers that
 * log their calls. Most tests wrap a recording registry and inspect the request that arrived
 * there; the relative URI test wraps a real one to see the resulting scan status. The rest covers
 * provider order, empty providers and the merging of locations that resolve to one file.
 */
#include "SampleManagement/SampleDataRegistry.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include "RegistryFixtures.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
using Recording = SampleManagement::Testing::RecordingSampleRegistry;

// Owns the directories and the call log that the wrapper's providers refer to, so it must outlive
// any wrapper made by wrap and stay at the same address.
struct Roots
{
    Morvel::Testing::TemporaryDirectory factory;
    Morvel::Testing::TemporaryDirectory user;
    Morvel::Testing::TemporaryDirectory defaults;
    std::vector<std::string> calls;

    SampleRegistryPathWrapper wrap(std::shared_ptr<SampleDataRegistryInterface> registry)
    {
        // Builds a provider that holds its own copies of name and path but reaches calls through
        // this. Each invocation appends the name, so the log keeps both order and number of calls.
        const auto provider = [this](std::string name, boost::filesystem::path path) {
            return [this, name, path] {
                calls.push_back(name);
                return path;
            };
        };
        return SampleRegistryPathWrapper(std::move(registry), provider("factory", factory.path().string()),
                                         provider("user", user.path().string()),
                                         provider("default", defaults.path().string()));
    }
};

// Expected map keys are built from the same string form as a resolved location, because lookups
// compare the whole path.
SampleLocation path(const std::filesystem::path& p) { return SampleLocation::fromFilePath(p.string()); }

TEST(SampleRegistryPathWrapper, ResolvesEverySchemeAgainstItsRoot)
{
    Roots roots;
    auto recording = std::make_shared<Recording>();
    auto wrapper = roots.wrap(recording);
    SampleRequest request;
    request.zoneCount = 3;
    // What follows the scheme is treated differently: db and content are dropped, giving
    // piano/a.wav and c.wav under their roots, while library stays as a folder, giving
    // library/b.flac under the user root.
    request.addZone(0, {SampleLocation::fromUri("factory://db/piano/a.wav"), {PreloadFrameRange{0, 9}}});
    request.addZone(1, {SampleLocation::fromUri("user://library/b.flac"), {}});
    request.addZone(2, {SampleLocation::fromUri("default://content/c.wav"), {}});
    wrapper.registerSamples("instance", request);
    // Guards the indexing below, which would be undefined on an empty list.
    ASSERT_EQ(recording->calls().size(), 1u);
    const SampleRequest forwarded = recording->calls()[0].request;
    EXPECT_EQ(recording->calls()[0].owner, "instance");
    EXPECT_EQ(forwarded.zoneCount, 3u);
    const std::map<SampleLocation, std::set<std::uint64_t>> expected = {
        {path(roots.factory / "piano/a.wav"), {0}},
        {path(roots.user / "library/b.flac"), {1}},
        {path(roots.defaults / "c.wav"), {2}},
    };
    // Reduced to location and zones so that a mismatch shows up in one map comparison; the
    // preloads are checked separately.
    std::map<SampleLocation, std::set<std::uint64_t>> got;
    for (const auto& [location, zones] : forwarded.locations)
        got.emplace(location, zones.zones);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(forwarded.locations.at(path(roots.factory / "piano/a.wav")).preloads,
              (std::vector<PreloadZone>{PreloadFrameRange{0, 9}}));
}

TEST(SampleRegistryPathWrapper, ARelativeUriIsLoggedAndItsZonesReportNotFound)
{
    // Created before the registration so that the message logged during it is captured.
    Morvel::Testing::LogCapture<Logging::SeverityLevel> log;
    Roots roots;
    // A real registry is needed here because the test reads the scan status that the registration
    // reports for the zone.
    auto registry = std::make_shared<SampleDataRegistry>();
    auto wrapper = roots.wrap(registry);
    SampleRequest request;
    request.zoneCount = 1;
    request.addZone(0, {SampleLocation::fromUri("piano.wav"), {}});
    const auto registration = wrapper.registerSamples("instance", request);
    EXPECT_EQ(log.count("ERROR: Unsupported URI:'piano.wav' : relative URIs are not supported"), 1u) << log.text();
    // The unusable URI does not make the registration fail; zone 0 stays in the sample map with a
    // status of its own.
    EXPECT_EQ(registration->sampleMap.samples.at(0).scan.status, ScanResult::ResultStatus::NotFound);
}

TEST(SampleRegistryPathWrapper, CallsEachProviderOnceFactoryFirst)
{
    Roots roots;
    auto recording = std::make_shared<Recording>();
    auto wrapper = roots.wrap(recording);
    // The request has no locations, yet all three roots are still asked for, once each.
    wrapper.registerSamples("instance", SampleRequest{});
    EXPECT_EQ(roots.calls, (std::vector<std::string>{"factory", "user", "default"}));
}

TEST(SampleRegistryPathWrapper, AnEmptyProviderFailsBeforeAnythingIsRegistered)
{
    auto recording = std::make_shared<Recording>();
    const auto root = [] { return boost::filesystem::path("/tmp"); };
    // One wrapper for each position of the empty provider. Construction accepts it; the
    // std::bad_function_call comes when registerSamples invokes it.
    const std::vector<std::function<SampleRegistryPathWrapper()>> wrappers = {
        [&] { return SampleRegistryPathWrapper(recording, {}, root, root); },
        [&] { return SampleRegistryPathWrapper(recording, root, {}, root); },
        [&] { return SampleRegistryPathWrapper(recording, root, root, {}); },
    };
    for (const auto& make : wrappers)
    {
        auto wrapper = make();
        EXPECT_THROW(wrapper.registerSamples("instance", SampleRequest{}), std::bad_function_call);
    }
    // Holds even for the wrapper whose last provider is empty, so all the roots must be fetched
    // before the request is forwarded.
    EXPECT_TRUE(recording->calls().empty());
}

TEST(SampleRegistryPathWrapper, LocationsOfOneFileAreMerged)
{
    Roots roots;
    auto recording = std::make_shared<Recording>();
    auto wrapper = roots.wrap(recording);
    const auto file = roots.factory / "a.wav";
    SampleRequest request;
    request.zoneCount = 3;
    // The path sorts before the URI: its preloads come first.
    request.addZone(0, {SampleLocation::fromUri("factory://db/a.wav"), {PreloadFrameRange{100, 199}}});
    // Zones 1 and 2 share this path and zone 0's URI resolves to it, so three zones end up in one
    // entry.
    request.addZone(1, {path(file), {PreloadFrameRange{0, 9}}});
    request.addZone(2, {path(file), {PreloadStartWithRate{50, 1.0f}}});
    wrapper.registerSamples("instance", request);
    const SampleRequest forwarded = recording->calls().at(0).request;
    ASSERT_EQ(forwarded.locations.size(), 1u);
    const auto& merged = forwarded.locations.at(path(file));
    EXPECT_EQ(merged.zones, (std::set<std::uint64_t>{0, 1, 2}));
    // Zone 0 was added first, but its range 100 to 199 comes last: the order follows the sorted
    // locations, and within one location the order of adding.
    EXPECT_EQ(merged.preloads, (std::vector<PreloadZone>{PreloadFrameRange{0, 9}, PreloadStartWithRate{50, 1.0f},
                                                         PreloadFrameRange{100, 199}}));
}
} // namespace
} // namespace Vesk::SampleManagement
