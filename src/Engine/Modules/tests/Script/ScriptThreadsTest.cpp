// A script change on the message thread while the previous processor renders
// on another thread: the new processor is built from the old parameters'
// values, which the rendering thread keeps writing and publishing.

#include "SampleManagement/Testing/RecordingSampleRegistry.h"
#include "Engine/Modules/ScriptModule.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>


namespace Vesk::Engine {
namespace {

// Receives both kinds of record from a property change; changes are dropped and only errors are
// counted, to be checked at the end.
struct Sink final : ChangeCollectionWritable, ErrorCollectionWritable {
    void push(ChangeRecord const&) override {}
    void push(ErrorRecord const&) override { ++errors; }
    int errors = 0;
};

std::string scriptText(int generation)
{
    // The generation seeds `n`, so successive texts differ. Each note writes the parameter and the
    // indicator, and the modulo keeps both within their declared 0 to 1000.
    std::string const script = "parameters.add('Steps', 'steps', types.Integral, 0, 1000, 0)\n"
                               "outputs.add('MIDI Output 1', 'MO1')\n"
                               "indicators.add('Count', 'count', types.Integral, 0, 1000)\n"
                               "local n = " + std::to_string(generation) + "\n"
                               "midi.onNoteOn(function(note, velocity)\n"
                               "  n = (n + 1) % 1000\n"
                               "  parameters.steps = n\n"
                               "  indicators.count = n\n"
                               "  midi.sendNoteOn(outputs.all, note, velocity)\n"
                               "end)";
    boost::json::object o{{"script", script}, {"version", 3}, {"scriptApiVersion", 3},
                          {"environmentVariables", boost::json::object()}};
    return boost::json::serialize(o);
}

TEST(ScriptThreads, AScriptChangeWhileTheOldProcessorRenders)
{
    ScriptModule module;
    SampleManagement::Testing::RecordingSampleRegistry registry;
    Sink sink;
    auto& property = static_cast<JSONProperty&>(*module.getProperties().front());
    // Builds a fresh context for each change, with the sink taking both changes and errors.
    auto context = [&] {
        return PropertyChangeContext{EngineContext("engine", &sink, &sink, registry, {}, {}, {}), "fn", &property,
                                     [] { return ModuleInstanceDescriptor{}; }};
    };
    ASSERT_TRUE(property.changeProperty(JSONString{scriptText(0)}, context()));
    module.updateProcessorConfiguration(ProcessingSettings{48000.0f, 64});

    for (int generation = 1; generation <= 6; ++generation) {
        // Holds the old processor alive while the module replaces it, since the audio thread goes
        // on using it.
        std::shared_ptr<Processor> const rendering = module.getProcessor();
        std::atomic<bool> stop{false};
        std::atomic<int> blocks{0};
        // Captures locals of this loop pass by reference, so the thread must be joined before the
        // pass ends.
        std::thread audio([&] {
            MidiEventBuffer in;
            std::deque<MidiEventBuffer> out(1);
            PinBuffers<MidiEventBuffer> inPins{{0, &in}};
            PinBuffers<MidiEventBuffer> outPins{{0, &out[0]}};
            std::deque<ParameterEventBuffer> parameters(rendering->numParameterInputPins());
            PinBuffers<ParameterEventBuffer> parameterPins;
            for (std::uint32_t i = 0; i < parameters.size(); ++i) {
                parameterPins.push_back({i, &parameters[i]});
            }
            PinBuffers<ParameterEventBuffer> signalPins;
            RealtimeNotificationQueue notifications;
            while (!stop.load()) {
                // Eight notes a block run the handler eight times, keeping the parameter moving
                // while the other thread reads it.
                for (std::uint64_t i = 0; i < 8; ++i) {
                    in.push_back(i, MIDI::ump::fromMidi1ChannelVoice(0x90, 60, 100, 0));
                }
                out[0].clear();
                notifications.clear();
                ProcessingInfo info{.midiInputs = &inPins,
                                    .midiOutputs = &outPins,
                                    .parameterInputs = &parameterPins,
                                    .parameterOutputs = &signalPins,
                                    .notifications = notifications,
                                    .numFrames = 64};
                rendering->process(info);
                blocks.fetch_add(1);
            }
        });
        // Makes sure rendering is under way, so the change really overlaps with it.
        while (blocks.load() < 2) {
            std::this_thread::yield();
        }
        // The change reads the running parameters' values while they move.
        EXPECT_TRUE(property.changeProperty(JSONString{scriptText(generation)}, context()));
        int const after = blocks.load();
        // The block in progress may have begun before the change finished; waiting for two ensures
        // that one ran entirely after it.
        while (blocks.load() < after + 2) {
            std::this_thread::yield();
        }
        stop = true;
        audio.join();
        // `rendering` is still held, so a new processor cannot reuse its address and the
        // comparison is reliable.
        EXPECT_NE(module.getProcessor(), rendering);
    }
    EXPECT_EQ(sink.errors, 0);
}

} // namespace
} // namespace Vesk::Engine
