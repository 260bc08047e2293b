/*
 * Checks what a processor reports when it overrides nothing but its name and `process`, and how
 * pin counts follow from the parameters and signals it exposes. It also checks at compile time
 * that processing can't throw, and looks at the initial playhead values.
 */
#include "Engine/Processor.h"

#include <gtest/gtest.h>

#include <utility>

using namespace Vesk::Engine;

namespace {

// Overrides just enough to be instantiated, so the other answers come from `Processor` itself.
struct Minimal : Processor {
    std::string name() const override { return "Minimal"; }
    void process(ProcessingInfo const&) noexcept override {}
};

// Fills its containers in the constructor and returns their addresses, which stay valid as long as
// the object lives.
struct WithItems : Minimal {
    WithItems()
    {
        parameters.addParameter<BooleanParameter>("A", "A", false);
        parameters.addParameter<BooleanParameter>("B", "B", false);
        signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("S", "S");
    }
    Parameters const* getParameters() const override { return &parameters; }
    ParameterControlSignals const* getSignals() const override { return &signals; }
    Parameters parameters;
    ParameterControlSignals signals;
};

} // namespace

TEST(Processor, Defaults)
{
    Minimal const m;
    // The counts are summed, so a single pin of one kind would make this fail.
    EXPECT_EQ(m.numAudioInputPins() + m.numAudioOutputPins() + m.numMidiInputPins() + m.numMidiOutputPins(), 0u);
    EXPECT_EQ(m.numParameterInputPins(), 0u);
    EXPECT_EQ(m.numParameterOutputPins(), 0u);
    EXPECT_FALSE(m.previewBusInputPin() || m.previewBusOutputPin());
    Minimal mutableOne;
    EXPECT_EQ(mutableOne.getAudioOutProcessorInterface(), nullptr);
    EXPECT_EQ(mutableOne.getEventInProcessorInterface(), nullptr);
    EXPECT_EQ(mutableOne.getAutomationProcessorInterface(), nullptr);

    WithItems const w;
    // No pin count is overridden: two parameters give two inputs and one signal gives one output.
    EXPECT_EQ(w.numParameterInputPins(), 2u);
    EXPECT_EQ(w.numParameterOutputPins(), 1u);
}

TEST(Processor, ProcessNeverThrows)
{
    // Declared noexcept in the interface, so the compiler refuses any override
    // that is not: no processor can throw on a processing thread.
    static_assert(noexcept(std::declval<Processor&>().process(std::declval<ProcessingInfo const&>())));
    static_assert(noexcept(std::declval<Minimal&>().process(std::declval<ProcessingInfo const&>())));
}

TEST(PlayheadInfo, Defaults)
{
    Transport::PlayheadInfo const p;
    EXPECT_EQ(p.bpm, 120.0);
    EXPECT_EQ(p.timeSignature.numerator, 4);
    EXPECT_EQ(p.timeSignature.denominator, 4);
    // Agrees with the default tempo: 120 beats per minute / 60 = 2 per second.
    EXPECT_EQ(p.beatsPerSecond, 2.0);
    EXPECT_EQ(p.ppqPosition, 0.0);
    EXPECT_EQ(p.timeInSeconds, 0.0);
    EXPECT_EQ(p.barCount, 0);
    EXPECT_FALSE(p.isPlaying || p.isRecording || p.isLooping);
}
