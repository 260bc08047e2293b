// The delay and the tape delay inside a real engine core: MIDI input ->
// signal generator -> effect -> audio output, with the effects wet only, so
// that the tone's onset comes back after the effect's time.

#include "EngineChain.h"

#include "Engine/Modules/DelayModule.h"
#include "Engine/Modules/TapeDelayModule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using Testing::Chain;
using Testing::effectId;
using Testing::toneId;

/// The first frame from `from` on whose magnitude exceeds `threshold`.
std::optional<std::size_t> onset(std::vector<float> const& x, std::size_t from, std::size_t to, float threshold = 1e-5f)
{
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        if (std::fabs(x[i]) > threshold) {
            return i;
        }
    }
    return std::nullopt;
}

/// Builds the chain (with `kind` as its effect, if any), lets `settle`
/// blocks pass, starts the tone and runs `blocks` more; returns the frame the
/// tone started at in the host's output, the first recorded frame after the
/// settling blocks counting 0, or none.
struct ToneRun {
    Chain chain;
    std::size_t start = 0;

    ToneRun(std::optional<std::string_view> kind, int settle, void (*configure)(Chain&))
    {
        chain.build(kind);
        if (configure != nullptr) {
            configure(chain);
        }
        chain.render(settle);
        chain.core.onTimer();
        start = chain.recorded[0];
        chain.core.onParameterMessage(std::string(toneId), "OnOff", true);
        chain.set(toneId, "Volume", -6.0f);
    }
    std::optional<std::size_t> toneOnset(int blocks, std::size_t window)
    {
        chain.render(blocks);
        auto const at = onset(chain.recording[0], start, start + window);
        if (!at) {
            return std::nullopt;
        }
        return *at - start;
    }
};

TEST(EngineChainDelay, TheWetDelayReturnsTheOnsetAfterItsTimeAndSixteenSamples)
{
    ToneRun reference(std::nullopt, 40, nullptr);
    auto const toneAt = reference.toneOnset(4, 1024);
    ASSERT_TRUE(toneAt);

    ToneRun delayed(DelayModule::kindId, 40, [](Chain& c) {
        c.set(effectId, "MIX", 100.0f);
        c.set(effectId, "LP", 20000.0f);
    });
    auto const echoAt = delayed.toneOnset(60, 60 * Testing::blockSize);
    ASSERT_TRUE(echoAt);
    // 250 ms are 12000 samples.
    EXPECT_NEAR(double(*echoAt), double(*toneAt + 12000 + 16), 3.0);
    auto const before = delayed.chain.recording[0].begin() + static_cast<std::ptrdiff_t>(delayed.start);
    EXPECT_TRUE(std::all_of(before, before + static_cast<std::ptrdiff_t>(*echoAt) - 8,
                            [](float x) { return std::fabs(x) < 1e-5f; }))
        << "wet only: nothing of the dry tone";
}

TEST(EngineChainDelay, TheWetTapeReturnsTheOnsetAfterHeadOneAndEightFrames)
{
    ToneRun reference(std::nullopt, 120, nullptr);
    auto const toneAt = reference.toneOnset(4, 1024);
    ASSERT_TRUE(toneAt);

    // Head 1 at 0 dB, the others at their floor; the construction's glides
    // settle while the chain waits.
    ToneRun taped(TapeDelayModule::kindId, 120, [](Chain& c) {
        c.set(effectId, "MIX", 100.0f);
        c.set(effectId, "DLYLVL1", 0.0f);
        for (char const* id : {"DLYLVL2", "DLYLVL3", "DLYLVL4"}) {
            c.set(effectId, id, -72.0f);
        }
    });
    auto const echoAt = taped.toneOnset(110, 110 * Testing::blockSize);
    ASSERT_TRUE(echoAt);
    // 500 ms are 24000 frames; the converter's kernel reaches about ten frames ahead.
    EXPECT_NEAR(double(*echoAt), double(*toneAt + 24000 + 8), 12.0);
}

TEST(EngineChainDelay, ALinkedTimeChangeFromTheUiReportsTheWrittenBackPartner)
{
    Chain chain;
    chain.build(DelayModule::kindId);
    chain.core.onParameterMessage(std::string(effectId), "STLT", true);
    chain.render(2);
    chain.core.onTimer();
    chain.changes->records.clear();

    chain.set(effectId, "TL", 1000.0f); // TL = TR before: ratio 1
    chain.render(2);
    chain.core.onTimer();
    auto const* module = chain.core.getModuleInstance(effectId);
    ASSERT_NE(module, nullptr);
    auto const& right = static_cast<FloatParameter const&>(*module->getParameters()[2]);
    ASSERT_EQ(right.id, "TR");
    std::vector<float> reported;
    for (auto const& record : chain.changes->records) {
        if (auto const* changed = record.getIf<ParameterChanged<NormalisedValue>>()) {
            if (changed->instanceId == effectId && changed->parameterId == "TR") {
                reported.push_back(right.scaler.denormalise(changed->value).value);
            }
        }
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NEAR(reported[0], 1000.0f, 0.05f);
    EXPECT_NEAR(right.controlValue.load(), 1000.0f, 0.05f);
}

} // namespace
} // namespace Vesk::Engine
