#pragma once

// A real sample registry with one float WAV of noise registered as a
// one-zone sample map, and the processor side of streaming from it: the
// owner, the delivery handler and the request step.

#include "Engine/Processors/Sampler/StreamReaderPredictor.h"
#include "SampleManagement/SampleDataRegistry.h"

#include "SampleManagement/Testing/SampleFixtures.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {

struct RegistryStreaming {
    RegistryStreaming(int channels, int frames, std::vector<SampleManagement::PreloadZone> preloads)
        : path(SampleManagement::testing::wavFile(directory / "noise.wav", SF_FORMAT_FLOAT, channels, frames)),
          file(SampleManagement::testing::referenceFrames(path)), handle(registry->registerInstance(instance))
    {
        SampleManagement::SampleRequest request;
        request.zoneCount = 1;
        request.addZone(0, {SampleManagement::SampleLocation::fromFilePath(path.string()), std::move(preloads)});
        registration = registry->registerSamples(instance, request);
    }

    /// Drains every message list, as the start of a block does.
    void drain()
    {
        while (!registration->processStreamUpdates(delivery)) {
        }
    }

    static inline std::string const instance = "instance";
    Morvel::Testing::TemporaryDirectory directory;
    std::filesystem::path path;
    std::vector<float> file; ///< interleaved frames as libsndfile reads them
    std::unique_ptr<SampleManagement::SampleDataRegistry> registry =
        std::make_unique<SampleManagement::SampleDataRegistry>();
    std::unique_ptr<SampleManagement::AbstractInstanceHandle> handle;
    std::shared_ptr<SampleManagement::SampleMapRegistration> registration;
    int owner = 0;
    StreamDelivery delivery{&owner};
};

} // namespace Vesk::Engine::Testing
