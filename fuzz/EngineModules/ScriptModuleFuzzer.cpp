// Input: the property text, a NUL byte, then per block 16 bytes: frame count,
// transport flags, tempo, position, a parameter value and an 8-byte packet.

#include "SampleManagement/Testing/RecordingSampleRegistry.h"
#include "Engine/Modules/ScriptModule.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>


using namespace Vesk::Engine;

namespace {

// Turns one input into a module configuration and a short run of audio blocks. The text is set as
// the module's first property, then a processor is taken from the module and driven through up to
// four blocks. Buffers are created once per input and reach the processor through pin lists, so
// processor state carries over from block to block. Nothing is checked on the output; the sink
// drops reported changes and errors.
struct Sink final : ChangeCollectionWritable, ErrorCollectionWritable {
    void push(ChangeRecord const&) override {}
    void push(ErrorRecord const&) override {}
};

ParameterValue_T valueFor(BaseParameter const& parameter, std::uint8_t byte)
{
    // The byte is mapped without regard to the parameter's own range, so out-of-range values can
    // occur: byte 0 gives -64.0 for a continuous parameter and -128 for an integral one.
    switch (parameter.type) {
    case ParameterType::Continuous: return DenormalisedValue<float>(static_cast<float>(byte) - 64.0f);
    case ParameterType::Integral: return static_cast<int>(byte) - 128;
    case ParameterType::Enumeration: return static_cast<unsigned>(byte);
    default: return (byte & 1) != 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const* end = static_cast<std::uint8_t const*>(std::memchr(data, 0, size));
    std::size_t const textSize = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    std::string const text(reinterpret_cast<char const*>(data), textSize);
    // Steps over the NUL, but never past the end. With 20 bytes and the NUL at index 3, the blocks
    // start at 4 and 16 bytes remain, enough for one block; without a NUL nothing remains and no
    // block runs.
    std::uint8_t const* blocks = data + std::min(size, textSize + 1);
    std::size_t remaining = size - static_cast<std::size_t>(blocks - data);

    ScriptModule module;
    Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    Sink sink;
    auto& property = static_cast<JSONProperty&>(*module.getProperties().front());
    PropertyChangeContext const context{EngineContext("fuzz", &sink, &sink, registry, {}, {}, {}), "fn", &property,
                                        [] { return ModuleInstanceDescriptor{}; }};
    module.updateProcessorConfiguration(ProcessingSettings{48000.0f, 256});
    try {
        property.changeProperty(JSONString{text}, context);
    } catch (std::exception const&) {
        // What the graph edit catches and reports (an environment variable that fails).
    }
    module.updateProcessorConfiguration(ProcessingSettings{48000.0f, 256});
    // Fetched only after the property change, even one that threw, because the pin counts below
    // are read from this processor.
    auto const processor = module.getProcessor();

    MidiEventBuffer in;
    // The pin lists keep raw pointers to these elements, so the containers must not change size
    // once the lists are filled.
    std::deque<MidiEventBuffer> out(processor->numMidiOutputPins());
    std::deque<ParameterEventBuffer> parametersIn(processor->numParameterInputPins());
    std::deque<ParameterEventBuffer> parametersOut(processor->numParameterOutputPins());
    PinBuffers<MidiEventBuffer> inPins{{0, &in}}, outPins;
    PinBuffers<ParameterEventBuffer> parameterInPins, parameterOutPins;
    for (std::uint32_t i = 0; i < out.size(); ++i) {
        outPins.push_back({i, &out[i]});
    }
    for (std::uint32_t i = 0; i < parametersIn.size(); ++i) {
        parameterInPins.push_back({i, &parametersIn[i]});
    }
    for (std::uint32_t i = 0; i < parametersOut.size(); ++i) {
        parameterOutPins.push_back({i, &parametersOut[i]});
    }
    RealtimeNotificationQueue notifications;
    Parameters const& parameters = module.getParameters();

    for (int block = 0; block < 4 && remaining >= 16; ++block, blocks += 16, remaining -= 16) {
        // Gives 0 to 256 frames: empty blocks occur, and the configured maximum of 256 is never
        // exceeded.
        std::uint64_t const frames = blocks[0] % 257;
        Transport::PlayheadInfo playhead;
        playhead.isPlaying = (blocks[1] & 1) != 0;
        playhead.timeSignature.numerator = 1 + (blocks[1] >> 4);
        playhead.bpm = (blocks[1] & 2) != 0 ? 0.0 : 20.0 + blocks[2];
        playhead.beatsPerSecond = playhead.bpm / 60.0;
        // Copied bytewise because the address may be unaligned; being signed, it also yields
        // negative positions, down to -512 quarter notes.
        std::int16_t position;
        std::memcpy(&position, blocks + 3, sizeof position);
        playhead.ppqPosition = position / 64.0;
        if (!parameters.empty()) {
            // The index comes from the parameter list but also selects an input buffer, so the
            // processor needs at least as many parameter inputs as the module has parameters.
            std::size_t const pin = blocks[5] % parameters.size();
            // Adding one avoids a modulo by zero in an empty block and lets an event fall exactly
            // on the block's end.
            parametersIn[pin].push_back(blocks[6] % (frames + 1), valueFor(*parameters[pin], blocks[7]));
        }
        UniversalMidiPacket packet;
        std::memcpy(&packet.word0, blocks + 8, 4);
        std::memcpy(&packet.word1, blocks + 12, 4);
        in.push_back(blocks[5] % (frames + 1), packet);
        for (auto& o : out) {
            o.clear();
        }
        for (auto& o : parametersOut) {
            o.clear();
        }
        notifications.clear();
        ProcessingInfo info{.midiInputs = &inPins,
                            .midiOutputs = &outPins,
                            .parameterInputs = &parameterInPins,
                            .parameterOutputs = &parameterOutPins,
                            .notifications = notifications,
                            .numFrames = frames,
                            .playhead = (blocks[1] & 4) != 0 ? nullptr : &playhead};
        processor->process(info);
        // Emptied after use, so an event isn't delivered again in a later, possibly shorter block.
        for (auto& p : parametersIn) {
            p.clear();
        }
    }
    return 0;
}
