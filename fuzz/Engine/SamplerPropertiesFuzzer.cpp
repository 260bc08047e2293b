// Input: a "SampleMappings" text, a zero byte, then a "ScriptContent" text.
// A Multi Sampler configured for 48 kHz and 16 frames, with 256 voices, takes
// both through its property handlers, against a registry that answers every
// location as a 1000-frame looping sample held in memory; its processor then
// renders two blocks with note-ons on every key at changing velocities, and
// note-offs. (A voice's cost grows with its speed, 1500 source frames per
// output frame for key 127 on a zone rooted at key 0, hence the short blocks.)
// Refusals are standard exceptions; anything else, a crash or a hang is a
// finding.

#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "Engine/Testing/BlockFixture.h"
#include "Engine/Testing/CacheReader.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace Vesk;
using namespace Vesk::Engine;

namespace {

class LoopingSamples final : public SampleManagement::SampleDataRegistryInterface {
public:
    LoopingSamples() : samples_(1000)
    {
        for (std::size_t i = 0; i < samples_.size(); ++i)
            samples_[i] = 0.5F * std::sin(0.1F * static_cast<float>(i));
    }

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
                sample.fragmentCache.emplace(Engine::Testing::cacheOf(samples_, 1, {{0, 1000}}));
            }
        return registration;
    }

private:
    std::vector<float> samples_;
};

struct Sink final : ChangeCollectionWritable, ErrorCollectionWritable {
    void push(ChangeRecord const&) override {}
    void push(ErrorRecord const&) override {}
};

constexpr std::size_t kBlock = 16;

void change(ScriptableSamplerModule& module, std::string_view id, PropertyValue const& value,
            LoopingSamples& registry, Sink& sink)
{
    for (auto const& property : module.getProperties())
        if (property->id == id) {
            PropertyChangeContext const context{EngineContext("fuzz", &sink, &sink, registry, {}, {}, {}), "sampler",
                                                property.get(), [] { return ModuleInstanceDescriptor{}; }};
            try {
                property->changeProperty(value, context);
            } catch (std::exception const&) {
            }
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static LoopingSamples registry;
    static Sink sink;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const split = input.find('\0');
    auto const mapping = input.substr(0, split);
    auto const script = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    ScriptableSamplerModule module;
    module.updateProcessorConfiguration({48000.0F, kBlock});
    change(module, "MaxVoices", 256, registry, sink);
    change(module, "SampleMappings", JSONString{std::string(mapping)}, registry, sink);
    if (!script.empty())
        change(module, "ScriptContent", JSONString{std::string(script)}, registry, sink);

    auto processor = module.getProcessor();
    Engine::Testing::BlockFixture block(*processor, kBlock);
    for (std::uint32_t b = 0; b < 2; ++b) {
        for (std::uint32_t key = 0; key < 128; ++key) {
            auto const velocity = static_cast<std::uint16_t>(((key * 37 + b * 101) % 128) << 9 | (key & 0x1FF));
            if ((key + b) % 2 == 0)
                block.midiIn[0].push_back(key * kBlock / 128, Engine::Testing::noteOn(key % 16, key, velocity));
            else
                block.midiIn[0].push_back(key * kBlock / 128, Engine::Testing::midi2(8, key % 16, key, 0));
        }
        block.run(*processor, kBlock);
        block.takeNotifications();
    }
    return 0;
}
