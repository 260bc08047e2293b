// Input: a "TimedMidiObject" text, a NUL byte, then one byte per block: its
// low bit plays or stops, the rest sets the frame count. An accepted pattern
// plays its processor for at most 64 blocks.

#include "Engine/Modules/MidiPatternPlayerModule.h"
#include "Engine/Processor.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

using namespace Vesk::Engine;

namespace {

struct Sink final : ChangeCollectionWritable, ErrorCollectionWritable {
    void push(ChangeRecord const&) override {}
    void push(ErrorRecord const&) override {}
};

constexpr std::uint64_t blockSize = 128;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Without a NUL the whole input is pattern text and no block is played.
    auto const* end = static_cast<std::uint8_t const*>(std::memchr(data, 0, size));
    std::size_t const textSize = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    std::string const text(reinterpret_cast<char const*>(data), textSize);
    // The min keeps the pointer inside the input or at its end. For the four bytes 'a', 'b', 0,
    // 0x41, textSize is 2, controls starts at offset 3 and one block follows; without a NUL it
    // stands at the end and blocks is 0.
    std::uint8_t const* controls = data + std::min(size, textSize + 1);
    std::size_t const blocks = std::min<std::size_t>(64, size - static_cast<std::size_t>(controls - data));

    static Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    Sink sink;
    MidiPatternPlayerModule module;
    module.updateProcessorConfiguration({48000.0f, blockSize});
    auto& property = static_cast<JSONProperty&>(*module.getProperties().front());
    PropertyChangeContext const context{EngineContext("fuzz", &sink, &sink, registry, {}, {}, {}), "pattern",
                                        &property, [] { return ModuleInstanceDescriptor{}; }, false};
    if (!property.changeProperty(JSONString{text}, context)) {
        return 0;
    }

    auto processor = module.getProcessor();
    MidiEventBuffer out;
    PinBuffers<MidiEventBuffer> outputs{{0, &out}};
    std::deque<ParameterEventBuffer> parameters(processor->numParameterInputPins());
    PinBuffers<ParameterEventBuffer> parameterPins;
    for (std::uint32_t i = 0; i < parameters.size(); ++i) {
        // The pins point into parameters, which therefore keeps its size from here on.
        parameterPins.push_back({i, &parameters[i]});
    }
    RealtimeNotificationQueue notifications;
    // One processor runs all the blocks, so each starts from the playing state that the earlier
    // ones left.
    for (std::size_t b = 0; b < blocks; ++b) {
        // The byte 0x41 gives 32 frames and plays; 0x40 gives 32 frames and stops. The shift
        // leaves 0 to 127, so empty blocks occur too.
        std::uint64_t const frames = std::min<std::uint64_t>(controls[b] >> 1, blockSize);
        parameters[0].push_back(0, static_cast<unsigned>(controls[b] & 1u));
        out.clear();
        ProcessingInfo info{.midiOutputs = &outputs, .parameterInputs = &parameterPins, .notifications = notifications,
                            .numFrames = frames};
        processor->process(info);
        for (auto const& event : out) {
            // A block of zero frames may still emit events at time 0, hence the lower limit of 1.
            if (event.time >= std::max<std::uint64_t>(frames, 1)) {
                __builtin_trap(); // every event lies inside its block
            }
        }
        // Emptied after each block, so that the next one sees only its own play or stop value.
        parameters[0].clear();
        notifications.clear();
    }
    return 0;
}
