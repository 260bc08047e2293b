/*
 * Has four threads register the same files with one registry at once, then delivers the results on
 * the main thread after the join and checks that each sample got data and each file a single
 * entry.
 */
#include "SampleManagement/SampleDataRegistry.h"

#include "SampleManagement/Testing/SampleFixtures.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
using namespace testing;

// Plug-in instances constructed on their own threads register at once, while
// an audio thread drains and signals.
TEST(SampleDataRegistryThreads, SeveralThreadsRegisterAtOnce)
{
    Morvel::Testing::TemporaryDirectory dir;
    std::vector<SampleLocation> files;
    for (int k = 0; k < 4; ++k)
        files.push_back(SampleLocation::fromFilePath(
            wavFile(dir / ("s" + std::to_string(k) + ".wav"), SF_FORMAT_PCM_16, 1, 20000).string()));
    SampleDataRegistry registry;
    auto handle = registry.registerInstance("a");
    // Sized before the threads start: each writes only its own slot, so the vector needs no lock.
    std::vector<std::shared_ptr<SampleMapRegistration>> registrations(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < registrations.size(); ++t)
        threads.emplace_back([&, t] {
            SampleRequest request;
            request.zoneCount = files.size();
            // Each thread asks for all four files, rotated by its number, so a zone means another
            // file in each thread. Thread 1 puts file 1 in zone 0 and file 0 in zone 3, with
            // preload frames 100 to 1099.
            for (std::size_t z = 0; z < files.size(); ++z)
                request.addZone(z, {files[(z + t) % files.size()], {PreloadFrameRange{t * 100, t * 100 + 999}}});
            registrations[t] = registry.registerSamples(t % 2 == 0 ? "a" : "b", request);
            // Frees unused samples while other threads may still be registering.
            if (t % 2 == 1)
                registry.freeUnusedSamples();
        });
    for (auto& thread : threads)
        thread.join();
    handle->afterProcess(true);
    for (const auto& registration : registrations)
    {
        registration->processStreamUpdates([](const SampleMapRegistration::StreamMessage&) noexcept {});
        for (const auto& sample : registration->sampleMap.samples)
        {
            ASSERT_TRUE(sample.fragmentCache);
            EXPECT_FALSE(sample.fragmentCache->empty());
        }
    }
    // Sixteen zones were requested in all, over four files.
    EXPECT_EQ(registry.statistics().decoderKeys.size(), files.size()) << "one entry per file";
    registry.unregisterInstance("a", std::move(handle));
}
} // namespace
} // namespace Vesk::SampleManagement
