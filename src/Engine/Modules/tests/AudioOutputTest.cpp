/*
 * Runs an audio output processor block by block and checks what reaches the write callback, the
 * level observables and the notifications. OutputFixture owns the module, its processor and the
 * block buffers; a test feeds constant inputs, queues timed parameter events, runs blocks and then
 * reads the collected samples. Constant inputs make each output sample equal to a known gain, so
 * ramps and fades can be compared with formulas. The last test instead compares two fixtures with
 * each other, one told about quiet inputs and one not.
 */
#include "Engine/Testing/BlockFixture.h"

#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Processors/AudioOutputProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <vector>

using namespace Vesk::Engine;
using Vesk::Engine::Testing::BlockFixture;

namespace {

// At 48000 samples a second, 375 of these blocks last exactly one second, which the meter tests
// count on.
constexpr std::size_t BlockSize = 128;

/// An audio output module with its current processor, fed constant inputs,
/// collecting what the write callback delivers.
struct OutputFixture {
    AudioOutputModule module;
    std::shared_ptr<Processor> processor;
    std::unique_ptr<BlockFixture> block;
    std::array<std::vector<float>, 2> delivered;
    std::vector<std::pair<std::size_t, std::size_t>> calls; // (frames, channel)

    OutputFixture() { rebuild(); }

    // Replaces the processor and the block, so callback, inputs and any shortened pin list start
    // afresh, while parameter values stay in the module and collected samples are kept. The
    // callback captures this, so a fixture must not be copied or moved.
    void rebuild()
    {
        module.updateProcessorConfiguration({48000.0f, BlockSize});
        processor = module.getProcessor();
        block = std::make_unique<BlockFixture>(*processor, BlockSize);
        for (auto& channel : delivered) {
            // Room for four seconds per channel, so that the callback's inserts do not allocate
            // while ProcessingDoesNotAllocate is counting.
            channel.reserve(48000 * 4);
        }
        calls.reserve(48000);
        processor->getAudioOutProcessorInterface()->setWriteCallback(
            [this](float const* samples, std::size_t frames, std::size_t channel) {
                calls.emplace_back(frames, channel);
                delivered[channel].insert(delivered[channel].end(), samples, samples + frames);
            });
        feed(1.0f, 0.0f);
    }
    void feed(float main, float preview)
    {
        // Pins 0 and 1 are the main pair, with the right side inverted so that swapped channels
        // would show. Pins 2 and 3 are the preview pair and carry equal values.
        for (std::size_t pin = 0; pin < 4; ++pin) {
            auto& buffer = block->audioIn[pin];
            std::fill(buffer.begin(), buffer.end(), pin < 2 ? main * (pin == 0 ? 1.0f : -1.0f) : preview);
        }
    }
    // Pin 0 carries the volume and pin 1 the mute. The time is a sample offset within the next
    // block to run.
    void send(std::size_t pin, std::uint64_t time, ParameterValue_T value)
    {
        block->parametersIn[pin].push_back(time, value);
    }
    void run(std::uint64_t frames = BlockSize, bool fadeOutBlock = false)
    {
        block->run(*processor, frames, fadeOutBlock);
    }
    AudioOutputParameters const& settings() const { return *module.settings(); }
    FloatObservable const& level(std::size_t channel) const
    {
        return static_cast<FloatObservable const&>(*module.getObservables()[channel]);
    }
};

} // namespace

TEST(AudioOutput, ModuleItemsAndProcessorPins)
{
    AudioOutputModule module;
    EXPECT_EQ(module.moduleId(), "Io/AudioOut");
    EXPECT_EQ(module.moduleName(), "Audio Output");
    EXPECT_EQ(module.moduleCategory(), ModuleCategory::AudioOutput);
    EXPECT_EQ(module.version(), 1u);
    ASSERT_EQ(module.getInputs().size(), 1u);
    EXPECT_EQ(module.getInputs()[0].id, "AI1");
    EXPECT_TRUE(module.getOutputs().empty());

    auto const& volume = *module.settings()->mainVolume;
    EXPECT_EQ(volume.id, "MAIN_VOLUME");
    EXPECT_EQ(volume.unit, std::optional<std::string>("dB"));
    // On a linear scale between the -72 and 18 dB formatted below, the middle would be -27 dB, so
    // this pins down the curve of the scale.
    EXPECT_FLOAT_EQ(volume.scaler.normalise(DenormalisedValue<float>{-12.0f}), 0.5f);
    for (auto const& [value, text] : {std::pair{-72.0f, "-inf"}, {-12.5f, "-12.5"}, {0.0f, "+0.0"}, {18.0f, "+18.0"}}) {
        EXPECT_EQ(volume.formatter.format(DenormalisedValue<float>{value}), text);
    }
    auto const& mute = *module.settings()->mute;
    EXPECT_EQ(mute.id, "MUTE");
    // The stored default is true, yet a fresh fixture plays at full gain in the tests below: they
    // expect a fade from an incoming mute event, not from the stored value.
    EXPECT_TRUE(mute.controlValue.load());
    ASSERT_EQ(module.getObservables().size(), 2u);
    EXPECT_EQ(module.getObservables()[1]->id, "LVL_1");
    auto const& level = static_cast<FloatObservable const&>(*module.getObservables()[0]);
    EXPECT_EQ(level.controlValue.load(), -100.0f);
    EXPECT_EQ(level.formatter.format(DenormalisedValue<float>{-100.0f}), "-inf");

    // Every configuration builds a new processor.
    module.updateProcessorConfiguration({48000.0f, BlockSize});
    auto const first = module.getProcessor();
    module.updateProcessorConfiguration({48000.0f, BlockSize});
    // Holding the first processor keeps its address in use, so a new one cannot compare equal by
    // chance.
    EXPECT_NE(module.getProcessor(), first);
    EXPECT_EQ(first->numAudioInputPins(), 4u);
    EXPECT_EQ(first->numAudioOutputPins(), 0u);
    EXPECT_EQ(first->numParameterInputPins(), 2u);
    // The preview bus begins at pin 2, after the main pair, and takes the remaining two of the
    // four inputs.
    EXPECT_EQ(first->previewBusInputPin(), std::optional<std::uint32_t>(2));
    EXPECT_EQ(first->name(), "AudioOutput");
}

TEST(AudioOutput, MainVolumeRampsOver1440SamplesOntoTheTarget)
{
    OutputFixture f;
    f.run();
    f.send(0, 10, DenormalisedValue<float>{-6.0f});
    f.run();
    f.send(0, 0, DenormalisedValue<float>{-6.0f}); // repeats the request: the ramp goes on
    // Fourteen blocks give 1792 samples, enough to pass the end of the ramp at 138 + 1440 = 1578.
    for (int i = 0; i < 12; ++i) {
        f.run();
    }
    float const target = std::pow(10.0f, -6.0f / 20.0f);
    auto const& out = f.delivered[0];
    // The event sits at sample 10 of the second block, so 138 samples must still have unit gain.
    std::size_t const first = BlockSize + 10;
    for (std::size_t i = 0; i < first; ++i) {
        ASSERT_EQ(out[i], 1.0f) << i;
    }
    // The sample at the event already carries the first step, hence the k - 1. Halfway, at k =
    // 720, the gain is about 0.75 on its way from 1 to 0.501.
    for (std::size_t k = 1; k < 1440; ++k) {
        double const expected = 1.0 + (target - 1.0) * static_cast<double>(k) / 1440.0;
        ASSERT_NEAR(out[first + k - 1], expected, 1e-4) << k; // float accumulation
    }
    // One step before the end the gain must still differ from the target, and from the 1440th step
    // on it must equal it exactly. A ramp that only added increments could stop slightly beside
    // it, and one restarted by the repeated request would arrive late.
    EXPECT_NE(out[first + 1438], target);
    for (std::size_t i = first + 1439; i < out.size(); ++i) {
        ASSERT_EQ(out[i], target) << i;
    }
    EXPECT_EQ(f.delivered[1][first + 1439], -target);
}

TEST(AudioOutput, AChangeDuringARampRestartsFromTheGainReached)
{
    OutputFixture f;
    f.send(0, 0, DenormalisedValue<float>{-6.0f});
    for (int i = 0; i < 4; ++i) {
        f.run();
    }
    // After 512 of 1440 steps the gain is about 1 - 0.4988 * 0.3556 = 0.823, well short of the
    // first target.
    float const reached = f.delivered[0].back(); // 512 of 1440 steps
    f.send(0, 0, DenormalisedValue<float>{-12.0f});
    for (int i = 0; i < 12; ++i) {
        f.run();
    }
    float const target = std::pow(10.0f, -12.0f / 20.0f);
    auto const& out = f.delivered[0];
    // The second ramp takes the full 1440 steps again, from the gain reached and not from 1 or
    // from the abandoned target. A jump at sample 512 would fail at k = 1.
    for (std::size_t k = 1; k < 1440; ++k) {
        double const expected = reached + (target - reached) * static_cast<double>(k) / 1440.0;
        ASSERT_NEAR(out[512 + k - 1], expected, 1e-4) << k;
    }
    EXPECT_EQ(out[512 + 1439], target);
}

TEST(AudioOutput, GainLawAndNewProcessorsStartAtTheCurrentVolume)
{
    struct Case {
        float decibels;
        float gain;
    };
    // The -80 dB case lies below the silence floor. At 18 dB the expected sample is about 3.97, so
    // the output must not be clipped to 1.
    Case const cases[] = {{0.0f, 1.0f}, {-72.0f, 0.0f}, {-80.0f, 0.0f}, {18.0f, 7.943282f}, {-20.0f, 0.1f}};
    for (auto const& c : cases) {
        OutputFixture f;
        setParameterValue(*f.settings().mainVolume, DenormalisedValue<float>{c.decibels});
        // The volume is set before the new processor is built, so even the first sample must have
        // the final gain, with no ramp leading to it.
        f.rebuild();
        f.feed(0.5f, 0.0f);
        f.run();
        for (float sample : f.delivered[0]) {
            ASSERT_NEAR(sample, 0.5f * c.gain, 1e-6f) << c.decibels;
            // Silence and unit gain must be exact; the other gains may differ by rounding.
            if (c.gain == 0.0f || c.gain == 1.0f) {
                ASSERT_EQ(sample, 0.5f * c.gain) << c.decibels;
            }
        }
    }
}

TEST(AudioOutput, MuteFadesTheWholeMainBlockButNotThePreview)
{
    constexpr std::size_t N = 64;
    OutputFixture f;
    f.feed(1.0f, 0.25f);
    // The event comes at sample 50, but the fade is expected to span the block from sample 0. The
    // same holds for the unmute at sample 3.
    f.send(1, 50, true);
    f.run(N);
    f.run(N);
    f.send(1, 3, false);
    f.run(N);
    auto const& out = f.delivered[0];
    ASSERT_EQ(out.size(), 3 * N);
    for (std::size_t i = 0; i < N; ++i) {
        // t runs from 0 to 63/64, so the fade-out ends at 1/64 rather than 0. At i = 32 the main
        // signal is halved and the output is 0.5 + 0.25 = 0.75.
        float const t = static_cast<float>(i) * (1.0f / N);
        EXPECT_FLOAT_EQ(out[i], 1.0f - t + 0.25f) << "fade out " << i;
        EXPECT_EQ(out[N + i], 1.25f) << "full gain in the next block " << i;
        EXPECT_FLOAT_EQ(out[2 * N + i], t + 0.25f) << "fade in " << i;
    }
    EXPECT_FLOAT_EQ(out[N - 1], 1.0f / N + 0.25f);
    // The right main input is -1, so its remainder is negative while the preview is added
    // unchanged.
    EXPECT_FLOAT_EQ(f.delivered[1][N - 1], -1.0f / N + 0.25f);
}

TEST(AudioOutput, TheMuteOfAFadeOutBlockFadesItButLeavesTheParameter)
{
    constexpr std::size_t N = 64;
    struct Case {
        bool fadeOutBlock;
        bool stored; ///< what the parameter holds after the block, and was reported
    };
    // The samples must be the same in both cases. Only the side effects differ: in a fade-out
    // block the parameter keeps its old value and no change is reported.
    for (auto const c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.fadeOutBlock ? "the outgoing engine's last block" : "a block of a running engine");
        OutputFixture f;
        // The default is true, so without this the event would store the value already there and
        // the two cases could not be told apart.
        setParameterValue(*f.settings().mute, false);
        f.send(1, 0, true);
        f.run(N, c.fadeOutBlock);
        auto const& out = f.delivered[0];
        ASSERT_EQ(out.size(), N);
        for (std::size_t i = 0; i < N; ++i) {
            ASSERT_FLOAT_EQ(out[i], 1.0f - static_cast<float>(i) * (1.0f / N)) << "faded out either way " << i;
        }
        EXPECT_EQ(f.settings().mute->audioValue.load(), c.stored);
        EXPECT_EQ(f.settings().mute->controlValue.load(), c.stored);
        int reported = 0;
        for (auto const& n : f.block->takeNotifications()) {
            reported += boost::variant2::holds_alternative<RealtimeParameterChanged<bool>>(n);
        }
        EXPECT_EQ(reported, c.stored ? 1 : 0);
    }
}

TEST(AudioOutput, PreviewPairAndEmptyBlocks)
{
    OutputFixture f;
    f.feed(0.0f, 0.5f); // only the preview bus carries signal
    setParameterValue(*f.settings().mainVolume, DenormalisedValue<float>{-20.0f});
    f.rebuild();
    // rebuild has just fed its own default inputs into a new block, so the wanted ones must be set
    // again.
    f.feed(0.0f, 0.5f);
    f.run();
    EXPECT_NEAR(f.delivered[0].back(), 0.05f, 1e-7f) << "the preview follows the main volume";

    // With only the main pair in the list the preview is silence, not the previous block's data.
    f.block->audioInPins.resize(2);
    // feed still fills all four buffers; only the pin list is shorter. Main alone gives 1 * 0.1 =
    // 0.1, while a preview wrongly kept would add 0.05.
    f.feed(1.0f, 0.5f);
    f.delivered[0].clear();
    f.run();
    EXPECT_NEAR(f.delivered[0].back(), 0.1f, 1e-7f);

    f.calls.clear();
    // An empty block must still call back once for each channel, left first, with zero frames.
    f.run(0);
    EXPECT_EQ(f.calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 1}}));
}

TEST(AudioOutput, MeterHoldsHalfASecondThenFalls)
{
    OutputFixture f;
    f.feed(0.5f, 0.0f);
    f.run();
    EXPECT_FLOAT_EQ(f.level(0).controlValue.load(), -6.02f); // 20 log10 0.5 = -6.0206, raised to 0.01 dB

    // Takes all waiting notifications and counts those about the left level, so each call covers
    // only what happened since the one before.
    auto levelNotifications = [&] {
        int count = 0;
        for (auto const& n : f.block->takeNotifications()) {
            if (auto const* o = boost::variant2::get_if<RealtimeObservableChanged<DenormalisedValue<float>>>(&n)) {
                count += o->observable == f.module.getObservables()[0].get();
            }
        }
        return count;
    };
    // Discards the report of the initial rise so that the count after the hold starts from zero.
    levelNotifications();
    f.feed(0.0f, 0.0f);
    for (int block = 0; block < 187; ++block) { // 187 x 128 < 24000 <= 188 x 128
        f.run();
    }
    EXPECT_EQ(levelNotifications(), 0) << "the held level does not change";
    EXPECT_FLOAT_EQ(f.level(0).controlValue.load(), -6.02f);

    // The 188th silent block passes the 24000 samples of the hold, so the fall begins inside it.
    f.run();
    float const start = f.level(0).controlValue.load();
    EXPECT_LT(start, -6.02f);
    for (int block = 0; block < 375; ++block) { // one second
        f.run();
    }
    float const fall = start - f.level(0).controlValue.load();
    // A factor of 0.9999 per sample lowers the level by this much in 48000 samples. The tolerance
    // leaves room for both readings having been rounded to 0.01 dB.
    EXPECT_NEAR(fall, -20.0 * std::log10(0.9999) * 48000.0, 0.02); // about 41.7 dB per second
    float const quantised = f.level(0).controlValue.load() * 100.0f;
    EXPECT_NEAR(quantised, std::round(quantised), 1e-3f);

    // Two more seconds would take the level from about -48 dB to below -130 dB, so it must stop at
    // the floor of -100.
    for (int block = 0; block < 375 * 2; ++block) {
        f.run();
    }
    EXPECT_EQ(f.level(0).controlValue.load(), -100.0f);
}

TEST(AudioOutput, ASignalAfterLongSilenceIsMeteredAndPlayedInItsBlock)
{
    OutputFixture f;
    f.block->audioInPins.resize(2); // no preview bus: its silence is kept, not rewritten
    f.feed(0.0f, 0.0f);
    for (int block = 0; block < 375 * 4; ++block) { // four seconds, blocks of two lengths
        f.run(block % 3 == 0 ? 64 : BlockSize);
    }
    EXPECT_EQ(f.level(0).controlValue.load(), -100.0f);
    for (float sample : f.delivered[0]) {
        ASSERT_EQ(sample, 0.0f);
    }
    (void)f.block->takeNotifications();

    f.feed(0.25f, 0.0f);
    // Clearing drops the silent samples but keeps the capacity, so the size check below sees just
    // the one loud block.
    f.delivered[0].clear();
    f.run();
    EXPECT_FLOAT_EQ(f.level(0).controlValue.load(), -12.04f); // 20 log10 0.25 = -12.041
    EXPECT_FLOAT_EQ(f.level(1).controlValue.load(), -12.04f);
    ASSERT_EQ(f.delivered[0].size(), BlockSize);
    for (float sample : f.delivered[0]) {
        ASSERT_EQ(sample, 0.25f);
    }
    int reported = 0;
    // Earlier notifications were taken before the loud block, so these can only come from it.
    for (auto const& n : f.block->takeNotifications()) {
        reported += boost::variant2::holds_alternative<RealtimeObservableChanged<DenormalisedValue<float>>>(n);
    }
    EXPECT_EQ(reported, 2) << "one level change per channel";
}

TEST(AudioOutput, ProcessingDoesNotAllocate)
{
    OutputFixture f;
    f.feed(0.5f, 0.25f);
    // A first block runs outside the guard, and the events are queued before it, so that neither
    // setup nor filling the queues is counted. The guarded block then has a volume ramp and a mute
    // fade at once.
    f.run();
    f.send(0, 17, DenormalisedValue<float>{-3.0f});
    f.send(1, 40, true);
    Morvel::Testing::NoAllocationGuard guard;
    f.run();
    f.run(0);
    EXPECT_EQ(guard.allocations(), 0u);
}

// The engine tells the output when every input is quiet; it then hands the
// host zeros without rendering them, unless a ramp or fade is running. Fed
// the same blocks, an output told so and one never told deliver the same
// samples and post the same reports: loud, a long silence (the level held,
// then falling to the floor), a volume change in the silence (its ramp runs
// through quiet blocks), loud again; with and without the preview bus.
TEST(AudioOutput, QuietInputsDeliverWhatRenderingThemWould)
{
    struct Step {
        int blocks;
        float main;
        float preview;
        std::optional<float> volume; ///< sent at sample 5 of the first block
    };
    // The first volume change has 40 more silent blocks in which to finish its ramp. The second
    // comes one block before the signal returns, so that ramp of 1440 samples is still running
    // when sound has to be rendered again.
    std::vector<Step> const steps{{3, 0.5f, 0.25f, {}},  {700, 0.0f, 0.0f, {}},   {1, 0.0f, 0.0f, -6.0f},
                                  {40, 0.0f, 0.0f, {}},  {2, 0.25f, 0.125f, {}}, {60, 0.0f, 0.0f, {}},
                                  {1, 0.0f, 0.0f, 0.0f}, {1, 0.5f, 0.0f, {}},    {30, 0.0f, 0.0f, {}}};
    for (bool const preview : {true, false}) {
        OutputFixture told, never;
        if (!preview) {
            told.block->audioInPins.resize(2);
            never.block->audioInPins.resize(2);
        }
        std::vector<float const*> pointers;
        // Replaces only the callback of the fixture that is told, adding the sample addresses to
        // what is recorded; they show later which way a block was delivered.
        told.processor->getAudioOutProcessorInterface()->setWriteCallback(
            [&](float const* samples, std::size_t frames, std::size_t channel) {
                told.delivered[channel].insert(told.delivered[channel].end(), samples, samples + frames);
                pointers.push_back(samples);
            });
        // Lists the reports in order as pairs of index and value. Levels use their channel index,
        // 0 or 1, and volume changes use 100 so that the two cannot be confused.
        auto reports = [](OutputFixture& f) {
            std::vector<std::pair<std::size_t, float>> list;
            for (auto const& n : f.block->takeNotifications()) {
                if (auto const* o = boost::variant2::get_if<RealtimeObservableChanged<DenormalisedValue<float>>>(&n)) {
                    auto const& observables = f.module.getObservables();
                    auto const at = std::find_if(observables.begin(), observables.end(),
                                                 [&](auto const& p) { return p.get() == o->observable; });
                    list.emplace_back(static_cast<std::size_t>(at - observables.begin()), o->value.value);
                } else if (auto const* p = boost::variant2::get_if<RealtimeParameterChanged<DenormalisedValue<float>>>(&n)) {
                    list.emplace_back(100, p->value.value);
                }
            }
            return list;
        };
        int block = 0;
        std::size_t shortWays = 0;
        for (Step const& step : steps) {
            for (int b = 0; b < step.blocks; ++b, ++block) {
                // One block in five is half as long, for both fixtures alike, so ramps and the
                // meter hold do not always end at the same place in a block.
                std::uint64_t const frames = block % 5 == 2 ? 64 : BlockSize;
                bool const changes = step.volume && b == 0;
                for (OutputFixture* f : {&told, &never}) {
                    f->feed(step.main, step.preview);
                    if (changes) {
                        f->send(0, 5, DenormalisedValue<float>{*step.volume});
                    }
                }
                // A block carrying a volume event is not announced as quiet, even when its inputs
                // are silent.
                told.block->inputsQuiet = step.main == 0.0f && step.preview == 0.0f && !changes;
                pointers.clear();
                told.run(frames);
                never.run(frames);
                EXPECT_EQ(told.block->rest, BlockRest::Quiet);
                // Getting the same address for both channels marks a block delivered from one
                // shared buffer, which rendered channels would not use.
                shortWays += pointers.size() == 2 && pointers[0] == pointers[1];
                ASSERT_EQ(reports(told), reports(never)) << "block " << block;
            }
        }
        // 832 blocks are silent and 830 of them are announced as quiet; the margin allows for
        // those still rendered during a ramp or fade.
        EXPECT_GT(shortWays, 700u) << "most silent blocks go the short way";
        for (std::size_t c = 0; c < 2; ++c) {
            ASSERT_EQ(told.delivered[c].size(), never.delivered[c].size());
            for (std::size_t i = 0; i < told.delivered[c].size(); ++i) {
                // Comparing bits also tells -0.0 from 0.0, which == treats as equal. feed produces
                // -0.0 on the right main pin whenever the main value is 0.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(told.delivered[c][i]),
                          std::bit_cast<std::uint32_t>(never.delivered[c][i]))
                    << "channel " << c << " sample " << i << (preview ? " with" : " without") << " preview";
            }
        }
        EXPECT_EQ(told.level(0).controlValue.load(), never.level(0).controlValue.load());
    }
}
