// Input: a "SampleMappings" text. It is parsed, upgraded and loaded against a
// registry that scans every location as a 1000-frame sample with a loop from
// frame 100 to 900; the completed text it writes back must read again into
// the same ranges. Refusals are standard exceptions; anything else, a crash
// or a completed text that no longer reads is a finding.

#include "Engine/Modules/Sampler/SampleMapping.h"
#include "Engine/Modules/Sampler/SampleMappingLoading.h"
#include "Json/Json.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

using namespace Vesk;
using namespace Vesk::Engine::SampleMapping;

namespace {

class LoopingFiles final : public SampleManagement::SampleDataRegistryInterface {
public:
    std::shared_ptr<SampleManagement::SampleMapRegistration>
    registerSamples(std::string_view, SampleManagement::SampleRequest const& request) override
    {
        auto registration = std::make_shared<SampleManagement::SampleMapRegistration>();
        registration->sampleMap.samples.resize(request.zoneCount);
        for (auto const& [location, zones] : request.locations)
            for (auto const zone : zones.zones) {
                auto& sample = registration->sampleMap.samples.at(zone);
                sample.scan = {SampleManagement::ScanResult::ResultStatus::Ok,
                               SampleManagement::ScannedAudioMetadata{1000, 1, 48000.0F, {{100, 900}}}, 0};
                sample.fragmentCache.emplace(Audio::DynamicChannelsTag{1}, 1000);
            }
        return registration;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static LoopingFiles registry;
    std::vector<Engine::SingleVoiceMapping> completed;
    std::string written;
    try {
        auto mapping = Json::parseDocument(std::string_view(reinterpret_cast<char const*>(data), size));
        importAndUpgradeSampleMapping(mapping);
        SampleResults results;
        completed = createVoiceAndSampleMap(mapping, results, registry, "fuzz",
                                            PreviewPreload{"0", static_cast<std::uint64_t>(size), 64})
                        .second;
        written = mappingJsonText(mapping);
    } catch (std::exception const&) {
        return 0;
    }
    // What was written back reads again, into the ranges it was written from.
    auto again = Json::parseDocument(written);
    importAndUpgradeSampleMapping(again);
    auto const reread = deserializeMapping(again);
    if (reread.size() != completed.size())
        std::abort();
    for (std::size_t i = 0; i < reread.size(); ++i) {
        auto written = completed[i].loop; // an infinite curve factor is written as the largest float
        written.windowCurveFactor = static_cast<float>(Json::formF(written.windowCurveFactor).value);
        if (reread[i].playStart != completed[i].playStart || reread[i].playEnd != completed[i].playEnd ||
            reread[i].loop != written)
            std::abort();
    }
    return 0;
}
