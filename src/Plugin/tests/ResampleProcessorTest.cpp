/*
 * Runs host blocks through the resampling shell around a 48 kHz engine and checks event times,
 * frame counts, the audio and the buffering. prepareBlockProcessing comes first: it sets the
 * converter's rate and sizes the engine outputs. Each process call then moves host MIDI and
 * automation into the rings of EngineBlockIo with their times scaled to engine frames, runs the
 * engine for the frames needed, and converts what it wrote to the host's rate. The converter keeps
 * audio from block to block, so many cases run long random sequences and watch its latency, its
 * buffer and its count of missing frames.
 */
#include "Plugin/Testing/BlockTestSupport.h"

#include "Plugin/ResampleProcessor.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace {

using namespace Vesk::Engine;
using Vesk::Plugin::Testing::FakeEngine;
using Vesk::Plugin::Testing::HostAudio;
using Vesk::Plugin::Testing::HostMidi;
using Vesk::Plugin::Testing::ScriptedAutomation;

/// One prepared shell: converter, rings and engine outputs, a host buffer and the engine.
struct Shell {
    // The members initialise in the order they are declared, and that order matters:
    // prepareBlockProcessing needs the converter and io, and the engine needs both io and the
    // largest block. If preparing fails, the engine is built for 0 frames and `largest` stays
    // empty for the case to check.
    Shell(double hostRate, int maxBlock, std::size_t historyFrames = 0)
        : host(2, static_cast<std::size_t>(maxBlock)), midi(256),
          largest(prepareBlockProcessing(converter, io, hostRate, maxBlock)),
          engine(io, largest.value_or(0), historyFrames)
    {
        automation.entries.reserve(1024);
    }

    /// One block of `frames` host frames under the allocation trap.
    void block(int frames, bool withAutomation = true)
    {
        host.frames = frames;
        // The counts are read before midi.clear(), so the trap judges process() and not the
        // tidying up after it.
        Morvel::Testing::NoAllocationGuard guard;
        converter.process(engine, host, midi, io, withAutomation ? &automation : nullptr);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
        midi.clear();
    }

    ResampleProcessor converter;
    EngineBlockIo io;
    HostAudio host;
    HostMidi midi;
    ScriptedAutomation automation;
    std::optional<std::size_t> largest;
    FakeEngine engine;
};

std::vector<std::uint8_t> noteOn(std::uint8_t note)
{
    return {0x90, note, 100};
}

// A MIDI 1.0 channel voice packet ends in status, note and velocity bytes. For note 60 the low
// bytes are 0x903C64, and shifting by 8 brings 0x3C, which is 60, to the bottom.
std::uint8_t noteOf(Event<UniversalMidiPacket> const& event)
{
    return static_cast<std::uint8_t>((event.value.word0 >> 8) & 0x7Fu);
}

TEST(ResampleProcessor, LargestEngineBlockAndFramesPerBlock)
{
    struct Row {
        double hostRate;
        int maxBlock;
        std::size_t largest;
        std::size_t hostFrames;
        std::size_t engineFrames; // before the latency correction
    };
    // Frames are rounded up so that the host's block can be filled: 512 at 44.1 kHz need 512 *
    // 48000 / 44100 = 557.3, hence 558, and 1021 at 192 kHz need 255.25, hence 256. Exact
    // quotients gain nothing, as 1020 / 4 = 255 shows, and 0 stays 0.
    Row const rows[] = {
        {44100, 512, 558, 512, 558}, {44100, 512, 558, 511, 557}, {96000, 511, 256, 511, 256},
        {96000, 512, 256, 512, 256}, {96000, 512, 256, 511, 256}, {24000, 512, 1024, 512, 1024},
        {48000, 512, 512, 512, 512}, {48000, 512, 512, 0, 0},     {192000, 1022, 256, 1022, 256},
        {192000, 1022, 256, 1021, 256}, {192000, 1022, 256, 1020, 255}, {192000, 1022, 256, 0, 0},
        {96000, 512, 256, 0, 0},     {24000, 512, 1024, 0, 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.hostRate << " Hz, B " << row.maxBlock << ", N " << row.hostFrames);
        ResampleProcessor converter;
        EngineBlockIo io;
        ASSERT_EQ(prepareBlockProcessing(converter, io, row.hostRate, row.maxBlock), row.largest);
        ASSERT_EQ(io.outputs.size(), 2u);
        EXPECT_EQ(io.outputs[0].size(), row.largest);
        EXPECT_EQ(io.outputs[1].size(), row.largest);
        EXPECT_EQ(converter.engineFramesFor(row.hostFrames), row.engineFrames);
    }

    ResampleProcessor converter;
    EngineBlockIo io;
    prepareBlockProcessing(converter, io, 44100, 512);
    // The two ratios are reciprocal: engineToHostRatio() turns host frames into engine frames, and
    // conversionRatio() is 44100 / 48000 = 0.91875, output frames per input frame.
    EXPECT_FLOAT_EQ(converter.engineToHostRatio(), 48000.0f / 44100.0f);
    EXPECT_NEAR(converter.conversionRatio(), 0.91875, 1e-6);
}

TEST(ResampleProcessor, FramesNeverDecreaseWithTheBlockNorPassTheLargest)
{
    for (double const rate : {22050.0, 44100.0, 88200.0, 96000.0, 192000.0, 24000.0, 32000.0}) {
        for (int const maxBlock : {1, 2, 63, 512, 1021, 1022}) {
            ResampleProcessor converter;
            EngineBlockIo io;
            auto const largest = prepareBlockProcessing(converter, io, rate, maxBlock);
            ASSERT_TRUE(largest.has_value());
            // Carries the last result along to prove that a longer host block never asks for fewer
            // engine frames. The bound by `largest` matters because the engine and its output
            // buffers are sized for that many.
            std::size_t previous = 0;
            for (int n = 0; n <= maxBlock; ++n) {
                std::size_t const m = converter.engineFramesFor(static_cast<std::size_t>(n));
                ASSERT_GE(m, previous) << rate << " Hz, N " << n;
                ASSERT_LE(m, *largest) << rate << " Hz, N " << n;
                // Enough engine frames for the host frames, over a long run.
                ASSERT_GE(static_cast<double>(m) * converter.conversionRatio(), n - 1.0) << rate << " Hz, N " << n;
                previous = m;
            }
        }
    }
}

TEST(ResampleProcessor, MidiTimesAndFiltering)
{
    Shell shell(44100, 512);
    ASSERT_EQ(shell.largest, 558u);
    shell.midi.add(noteOn(60), 0);
    shell.midi.add(noteOn(61), 100);
    // Of the six messages added, the engine gets the three notes; the program change, the system
    // exclusive and the clock must not reach it.
    shell.midi.add({0xC0, 5}, 10);                         // program change: 2 bytes
    shell.midi.add({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 20); // system exclusive
    shell.midi.add({0xF8}, 30);                             // clock
    shell.midi.add(noteOn(62), 511);                        // the last host sample
    shell.block(512);
    auto const& seen = shell.engine.midi;
    ASSERT_EQ(seen.size(), 3u);
    std::vector<std::pair<std::uint64_t, std::uint8_t>> got;
    for (auto const& e : seen) {
        got.emplace_back(e.time, noteOf(e));
    }
    EXPECT_EQ(got[0], (std::pair<std::uint64_t, std::uint8_t>{0, 60}));
    // Times are scaled and cut to whole frames: 100 * 48000 / 44100 = 108.8 gives 108.
    EXPECT_EQ(got[1], (std::pair<std::uint64_t, std::uint8_t>{108, 61}));
    EXPECT_EQ(got[2].second, 62);
    EXPECT_LT(got[2].first, shell.engine.lastFrames);
    EXPECT_EQ(seen.front().value.word0, MIDI::ump::fromMidi1ChannelVoice(0x90, 60, 100, 0).word0);

    // 200 notes: the engine gets the last 128.
    for (int k = 0; k < 200; ++k) {
        shell.midi.add(noteOn(static_cast<std::uint8_t>(k % 128)), k);
    }
    shell.block(512);
    ASSERT_EQ(shell.engine.midi.size(), 128u);
    // 200 notes into room for 128 lose the 72 oldest, so the first one left was added at k = 72.
    EXPECT_EQ(noteOf(shell.engine.midi.front()), 72 % 128);

    // Events the engine did not take are gone with the next block.
    shell.engine.takeEvents = false;
    shell.midi.add(noteOn(1), 0);
    shell.block(512);
    shell.engine.takeEvents = true;
    // Nothing new was added, so a note arriving here would be left over from the block before.
    // Automation behaves the other way and waits for the engine.
    shell.block(512);
    EXPECT_TRUE(shell.engine.midi.empty());
}

TEST(ResampleProcessor, EventsAtTheEndOfABlockLandInsideIt)
{
    // At 96 and 192 kHz the latency correction takes the block's last frame away.
    for (double const rate : {44100.0, 96000.0, 192000.0, 22050.0, 88200.0, 24000.0}) {
        SCOPED_TRACE(rate);
        Shell shell(rate, 1022);
        bool corrected = false;
        for (int b = 0; b < 200; ++b) {
            // Odd and even sizes alternate so that the scaled length is sometimes whole and
            // sometimes rounded up.
            int const frames = b % 2 == 0 ? 1022 : 1021;
            // At 96 kHz the last of 1022 host frames, 1021, scales to engine frame 510. If the
            // correction cuts the block from 511 to 510 frames, its last valid index is 509, so an
            // event merely scaled would fall outside.
            shell.midi.add(noteOn(64), frames - 1);
            shell.automation.entries.push_back({3, frames - 1, 0.5f});
            shell.block(frames);
            ASSERT_EQ(shell.engine.midi.size(), 1u);
            ASSERT_EQ(shell.engine.hostParameters.size(), 1u);
            EXPECT_LT(shell.engine.midi.front().time, shell.engine.lastFrames);
            EXPECT_LT(shell.engine.hostParameters.front().time, shell.engine.lastFrames);
            ASSERT_LE(shell.engine.lastFrames, *shell.largest);
            // The correction shows as an engine call for fewer frames than the plain calculation
            // gives. Without this check the case could pass although the situation it is about
            // never came up.
            corrected = corrected || shell.engine.lastFrames < shell.converter.engineFramesFor(static_cast<std::size_t>(frames));
        }
        if (rate != 24000.0) {
            EXPECT_TRUE(corrected) << "the correction never ran";
        }
        EXPECT_EQ(shell.converter.shortfallFrames(), 0u); // never starved
    }
}

TEST(ResampleProcessor, AutomationTimesRingAndForeignIndexes)
{
    Shell shell(44100, 512);
    // Index 600 is past the last parameter and is dropped. The offset of -3 lies before the block
    // and becomes time 0, yet that event stays last: the ring keeps the order of arrival and does
    // not sort by time.
    shell.automation.entries = {{7, 0, 0.25f}, {8, 100, 0.5f}, {600, 5, 1.0f}, {511, -3, 0.75f}};
    shell.block(512);
    auto const& seen = shell.engine.hostParameters;
    ASSERT_EQ(seen.size(), 3u);
    auto it = seen.begin();
    EXPECT_EQ(it->time, 0u);
    EXPECT_EQ(it->value.hostParameterIndex, 7);
    EXPECT_FLOAT_EQ(it->value.value, 0.25f);
    ++it;
    EXPECT_EQ(it->time, 108u);
    EXPECT_EQ(it->value.hostParameterIndex, 8);
    ++it;
    EXPECT_EQ(it->time, 0u);
    EXPECT_EQ(it->value.hostParameterIndex, 511);

    // Events the engine did not take stay for the next block; a full ring loses the oldest.
    shell.engine.takeEvents = false;
    // 600 events into room for 512 lose the 88 oldest, so the front one carries the value made
    // from k = 88.
    for (int k = 0; k < 600; ++k) {
        shell.automation.entries.push_back({static_cast<std::uint16_t>(k % 512), 0, static_cast<float>(k) / 600.0f});
    }
    shell.block(512);
    shell.engine.takeEvents = true;
    shell.block(512, false); // a null source leaves the ring as it is
    ASSERT_EQ(shell.engine.hostParameters.size(), 512u);
    EXPECT_FLOAT_EQ(shell.engine.hostParameters.front().value.value, 88.0f / 600.0f);
    // The events were handed over in the block before, so they must not come a second time.
    shell.block(512, false);
    EXPECT_TRUE(shell.engine.hostParameters.empty());
}

TEST(ResampleProcessor, HostRateEqualToEngineRatePassesTheEngineOutputThrough)
{
    // 60 blocks of at most 512 frames make 30720, which fits the 48000 frames of history, so the
    // comparison covers the full run.
    Shell shell(48000, 512, 48000);
    std::mt19937 random(5);
    std::vector<float> delivered[2];
    for (int b = 0; b < 60; ++b) {
        int const frames = static_cast<int>(random() % 513);
        shell.block(frames);
        EXPECT_EQ(shell.engine.lastFrames, static_cast<std::size_t>(frames));
        for (std::size_t k = 0; k < 2; ++k) {
            delivered[k].insert(delivered[k].end(), shell.host.samples[k].begin(),
                                shell.host.samples[k].begin() + frames);
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        // Equal lengths show that at equal rates no frames are held back or put in front: the
        // first sample rendered is the first one delivered.
        ASSERT_EQ(delivered[k].size(), shell.engine.history[k].size());
        EXPECT_EQ(delivered[k], shell.engine.history[k]); // sample for sample
    }

    // A 0-frame block renders nothing and writes nothing.
    std::fill(shell.host.samples[0].begin(), shell.host.samples[0].end(), 7.0f);
    std::size_t const calls = shell.engine.calls;
    shell.block(0);
    // The engine is still called for an empty block, with 0 frames.
    EXPECT_EQ(shell.engine.calls, calls + 1);
    EXPECT_EQ(shell.engine.lastFrames, 0u);
    EXPECT_EQ(shell.host.samples[0][0], 7.0f);
}

/// The engine's output reaches the host through the rings' output callback;
/// every host sample the engine did not write this block is silence, whatever
/// the host buffer or an earlier block held.
TEST(ResampleProcessor, WhatTheEngineLeavesUnwrittenIsSilence)
{
    constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
    // The value depends on channel and position, so swapped channels or shifted samples would
    // show: channel 0 starts at 0.25, channel 1 at 0.5, and both rise by 0.0001 a frame.
    static constexpr auto sample = [](std::size_t channel, std::size_t i) {
        return 0.25f * static_cast<float>(channel + 1) + 1e-4f * static_cast<float>(i);
    };
    // Writes a chosen number of samples per channel. The scratch buffer is allocated up front
    // because the call runs under the allocation trap, and its 1024 samples cover the largest
    // block prepared here, 558.
    struct Engine {
        EngineBlockIo& io;
        std::array<std::size_t, 2> writes{all, all}; // samples written per channel, `all` the block
        std::vector<float> scratch = std::vector<float>(1024);
        void operator()(std::size_t frames)
        {
            for (std::size_t k = 0; k < writes.size(); ++k) {
                for (std::size_t i = 0; i < frames; ++i) {
                    scratch[i] = sample(k, i);
                }
                // For 0 samples the output callback is not called at all, which is how a channel
                // the engine leaves out looks to the shell.
                if (writes[k] != 0) {
                    io.writeAudioOutput(scratch.data(), std::min(writes[k], frames), k);
                }
            }
        }
    };
    struct Row {
        std::array<std::size_t, 2> writes;
        int hostFrames;
    };
    // The last row asks for 600 host frames after a preparation for 512: the engine's part ends at
    // 512 and the remaining 88 must be silent.
    Row const rows[] = {{{all, all}, 300}, {{150, all}, 300}, {{0, 3}, 300}, {{all, 0}, 512}, {{all, all}, 600}};
    ResampleProcessor converter;
    EngineBlockIo io;
    ASSERT_EQ(prepareBlockProcessing(converter, io, 48000, 512), 512u);
    // One frame longer than the largest row, so that the check just past the block has a sample to
    // look at.
    HostAudio host(3, 601); // a third host channel, which the engine has not
    HostMidi const midi(1);
    Engine engine{io};
    for (auto const& row : rows) {
        engine.writes = row.writes;
        host.frames = row.hostFrames;
        for (auto& channel : host.samples) {
            // 7.0 lies far from anything the engine writes, so both stale host data and a write
            // past the block stand out.
            std::fill(channel.begin(), channel.end(), 7.0f);
        }
        {
            Morvel::Testing::NoAllocationGuard guard;
            converter.process(engine, host, midi, io, nullptr);
            EXPECT_EQ(guard.allocations(), 0u);
        }
        auto const frames = static_cast<std::size_t>(row.hostFrames);
        for (std::size_t k = 0; k < 3; ++k) {
            std::size_t const written = k < 2 ? std::min({row.writes[k], frames, std::size_t{512}}) : 0;
            for (std::size_t i = 0; i < frames; ++i) {
                ASSERT_EQ(host.samples[k][i], i < written ? sample(k, i) : 0.0f)
                    << "channel " << k << ", sample " << i << ", block of " << frames;
            }
            EXPECT_EQ(host.samples[k][frames], 7.0f); // nothing past the block
        }
    }

    // Converted: once a channel falls silent, its output decays to exact zeros.
    ASSERT_EQ(prepareBlockProcessing(converter, io, 44100, 512), 558u);
    host.frames = 512;
    engine.writes = {all, all};
    for (int b = 0; b < 20; ++b) {
        converter.process(engine, host, midi, io, nullptr);
    }
    // The converter still holds channel 1's earlier audio, so silence arrives late; 20 blocks give
    // it 10240 host frames to run out. Channel 0 goes on, which shows that the fading stays in its
    // own channel.
    engine.writes = {all, 0};
    for (int b = 0; b < 20; ++b) {
        converter.process(engine, host, midi, io, nullptr);
    }
    EXPECT_GT(*std::min_element(host.samples[0].begin(), host.samples[0].begin() + 512), 0.2f);
    EXPECT_TRUE(std::all_of(host.samples[1].begin(), host.samples[1].begin() + 512, [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(host.samples[2].begin(), host.samples[2].begin() + 512, [](float v) { return v == 0.0f; }));
}

TEST(ResampleProcessor, EmptyBlocksAtIntegerRatiosRenderNothing)
{
    for (double const rate : {24000.0, 96000.0, 192000.0}) {
        Shell shell(rate, 512);
        for (int b = 0; b < 8; ++b) {
            shell.block(512);
            // The empty block follows a full one, so audio and a rounding remainder may already be
            // held; neither may turn 0 host frames into an engine frame.
            shell.block(0);
            EXPECT_EQ(shell.engine.lastFrames, 0u) << rate;
        }
    }
}

/// Random block sizes over a minute of audio: the converter's buffer stays
/// bounded and, once primed, it never runs short.
TEST(ResampleProcessor, DriftStaysBoundedOverAMinute)
{
    for (double const rate : {22050.0, 44100.0, 88200.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        int const maxBlock = 512;
        Shell shell(rate, maxBlock);
        ASSERT_TRUE(shell.largest.has_value());
        // Seeded from the rate, so a failing sequence of block sizes comes back on the next run.
        std::mt19937 random(static_cast<unsigned>(rate));
        std::uniform_int_distribution<int> size(1, maxBlock);
        auto const total = static_cast<long>(rate * 60.0);
        int maxBuffered = 0;
        std::size_t maxPending = 0;
        for (long done = 0; done < total;) {
            int const frames = size(random);
            shell.block(frames);
            done += frames;
            // Sampled after each block, since a drift that later corrects itself would not show at
            // the end.
            maxBuffered = std::max(maxBuffered, shell.converter.bufferedCount());
            maxPending = std::max(maxPending, shell.converter.pendingInputFrames());
            ASSERT_LE(shell.engine.lastFrames, *shell.largest);
        }
        EXPECT_EQ(shell.converter.shortfallFrames(), 0u);
        auto const latency = static_cast<int>(shell.converter.latency());
        // The allowance is two of the largest engine blocks and 4 on top of the latency: at 44.1
        // kHz 2 * 558 + 4 = 1120. A steady surplus of even one frame a block would pass it within
        // the minute.
        EXPECT_LE(maxBuffered, latency + static_cast<int>(2 * *shell.largest + 4)) << "latency " << latency;
        EXPECT_LE(maxPending, *shell.largest);
    }
}

/// At a host rate so low that the converter's priming makes no output (its
/// sinc filter is stretched 240 times), no priming frames are kept and the
/// latency comes from the converter's input delay, so that blocks are not
/// cut short by a frame each: after the first seconds, which the converter
/// spends filling, it neither drifts nor starves.
TEST(ResampleProcessor, APrimingWithoutOutputTakesItsLatencyFromTheInputDelay)
{
    double const rate = 200.0;
    int const maxBlock = 16;
    // Each host frame takes 48000 / 200 = 240 engine frames, so a block of 16 needs 3840.
    Shell shell(rate, maxBlock);
    ASSERT_TRUE(shell.largest.has_value());
    EXPECT_EQ(shell.converter.primingFrames(), 0u);
    auto const latency = static_cast<int>(shell.converter.latency());
    std::mt19937 random(7);
    std::uniform_int_distribution<int> size(1, maxBlock);
    int maxBuffered = 0;
    std::uint64_t shortfallWhileFilling = 0;
    for (long done = 0; done < static_cast<long>(rate * 120.0);) {
        int const frames = size(random);
        shell.block(frames);
        done += frames;
        maxBuffered = std::max(maxBuffered, shell.converter.bufferedCount());
        // Keeps the last count seen within the first ten seconds, which is 2000 host frames. The
        // counter only has to stay at that value afterwards, so the filling phase may run short
        // and later blocks may not.
        if (done < static_cast<long>(rate * 10.0)) {
            shortfallWhileFilling = shell.converter.shortfallFrames();
        }
    }
    EXPECT_LE(maxBuffered, latency + static_cast<int>(2 * *shell.largest + 4));
    EXPECT_EQ(shell.converter.shortfallFrames(), shortfallWhileFilling) << "a shortfall after the first ten seconds";
}

/// The streamed output equals libsamplerate's one-shot conversion of the
/// whole engine output (behind the converter's priming frames).
TEST(ResampleProcessor, MatchesOneShotConversion)
{
    for (double const rate : {44100.0, 96000.0, 192000.0, 22050.0}) {
        SCOPED_TRACE(rate);
        int const maxBlock = 512;
        // Three seconds of engine history leave room for the two seconds played here and the last
        // block that runs past them.
        Shell shell(rate, maxBlock, 48000 * 3);
        std::mt19937 random(11);
        std::vector<float> delivered;
        long const hostFrames = static_cast<long>(rate * 2.0);
        delivered.reserve(static_cast<std::size_t>(hostFrames) * 2 + 2 * maxBlock);
        for (long done = 0; done < hostFrames;) {
            int const frames = static_cast<int>(random() % maxBlock) + 1;
            shell.block(frames);
            for (int i = 0; i < frames; ++i) {
                // Interleaved left and right, the layout libsamplerate uses, so that both results
                // can be compared index by index.
                delivered.push_back(shell.host.samples[0][static_cast<std::size_t>(i)]);
                delivered.push_back(shell.host.samples[1][static_cast<std::size_t>(i)]);
            }
            done += frames;
        }
        // A shortfall would put a gap into the stream, and no single shift could then line it up
        // with the reference.
        ASSERT_EQ(shell.converter.shortfallFrames(), 0u);

        std::size_t const priming = shell.converter.primingFrames();
        std::size_t const engineFrames = shell.engine.history[0].size();
        // The streaming converter was fed its priming frames before any engine audio, so the
        // one-shot input starts with as many zero frames. Without them the two filters would start
        // from different positions.
        std::vector<float> input(2 * (priming + engineFrames), 0.0f);
        for (std::size_t i = 0; i < engineFrames; ++i) {
            input[2 * (priming + i)] = shell.engine.history[0][i];
            input[2 * (priming + i) + 1] = shell.engine.history[1][i];
        }
        double const ratio = shell.converter.conversionRatio();
        std::vector<float> reference(static_cast<std::size_t>(2 * (static_cast<double>(input.size() / 2) * ratio + 64)));
        SRC_DATA data{};
        data.data_in = input.data();
        data.input_frames = static_cast<long>(input.size() / 2);
        data.data_out = reference.data();
        data.output_frames = static_cast<long>(reference.size() / 2);
        data.src_ratio = ratio;
        // src_simple treats the input as complete and returns 0 on success; output_frames_gen then
        // says how much of the roomy buffer is real output.
        ASSERT_EQ(src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 2), 0);
        reference.resize(static_cast<std::size_t>(data.output_frames_gen) * 2);

        // Align: the priming's own output frames were discarded.
        std::size_t const compared = delivered.size() / 2 - 256;
        double best = 1e9;
        std::size_t bestShift = 0;
        // Tries each shift and keeps the one whose largest error over both channels is smallest. A
        // shift is given up as soon as its error passes the best so far, since it can no longer
        // win.
        for (std::size_t shift = 0; shift < 64; ++shift) {
            double worst = 0.0;
            for (std::size_t i = 0; i < compared && 2 * (i + shift) + 1 < reference.size(); ++i) {
                worst = std::max({worst, std::fabs(static_cast<double>(delivered[2 * i]) - reference[2 * (i + shift)]),
                                  std::fabs(static_cast<double>(delivered[2 * i + 1]) - reference[2 * (i + shift) + 1])});
                if (worst > best) {
                    break;
                }
            }
            if (worst < best) {
                best = worst;
                bestShift = shift;
            }
        }
        EXPECT_LT(best, 1e-5) << "shift " << bestShift;
        // The comparing loop ends quietly where the reference runs out, so this makes sure that
        // the winning shift was measured over the full length.
        ASSERT_GT(reference.size(), 2 * (compared + bestShift));
    }
}

TEST(ResampleProcessor, PrepareFailureKeepsTheConverter)
{
    Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
    ResampleProcessor converter;
    EngineBlockIo io;
    ASSERT_EQ(prepareBlockProcessing(converter, io, 44100, 512), 558u);

    // The last argument supplies the new converter, here one that can't be created. The
    // preparation must fail before it replaces anything the running shell uses.
    EXPECT_EQ(prepareBlockProcessing(converter, io, 96000, 512, [] { return ResampleProcessor(0); }), std::nullopt);
    EXPECT_EQ(log.count("Unable to create sample rate converter"), 1u);
    // Zero, negative and NaN rates give no usable ratio, and 300 times the engine rate is beyond
    // the factor of 256 that libsamplerate accepts.
    for (double const rate : {0.0, -44100.0, std::nan(""), 48000.0 * 300}) {
        EXPECT_EQ(prepareBlockProcessing(converter, io, rate, 512), std::nullopt) << rate;
    }
    // One failure from the converter that could not be created and four from the rates.
    EXPECT_EQ(log.count("ERROR: Can't prepare block processing"), 5u);
    EXPECT_NEAR(converter.conversionRatio(), 0.91875, 1e-6);
    // Still the values for 44.1 kHz; a preparation for 96 kHz that had got through would have left
    // 256 here and in the outputs.
    EXPECT_EQ(converter.largestEngineBlock(), 558u);
    EXPECT_EQ(io.outputs.size(), 2u);
    EXPECT_EQ(io.outputs[0].size(), 558u);
}

TEST(EngineBlockIo, MoreHostEventsThanItsRingsHoldKeepTheNoteOffAndCountTheLoss)
{
    EngineBlockIo io;
    // The note-off is the oldest event, the one a plain ring would lose first. With 129 controller
    // changes after it there are 130 events for 128 places, so two are dropped and neither may be
    // the note-off, or its note would hang.
    io.midi.push_back(0, MIDI::ump::fromMidi1ChannelVoice(0x80, 60, 0, 0));
    for (std::uint64_t i = 1; i <= 129; ++i) {
        io.midi.push_back(i, MIDI::ump::fromMidi1ChannelVoice(0xB0, 20, 1, 0));
    }
    // Parameter events have 512 places, so 515 lose three.
    for (std::uint64_t i = 0; i < 515; ++i) {
        io.hostParameters.push_back(i, HostParameterEvent{7, 0.5f});
    }
    MidiEventBuffer midi;
    HostParameterEventBuffer automation;
    Morvel::Testing::NoAllocationGuard guard;
    io.readMidiInput(midi);
    io.readHostParameterEvents(automation);
    EXPECT_EQ(guard.allocations(), 0u);
    ASSERT_EQ(midi.size(), 128u);
    EXPECT_EQ(MIDI::ump::statusNibble(midi.front().value), MIDI::ump::status::noteOff);
    // The loss happened in the shell's ring, but the count travels with the events into the
    // engine's buffer, where it can be taken.
    EXPECT_EQ(midi.takeDropped(), 2u);
    EXPECT_EQ(automation.size(), 512u);
    EXPECT_EQ(automation.takeDropped(), 3u);
    EXPECT_TRUE(io.midi.empty());
    EXPECT_EQ(io.midi.takeDropped(), 0u) << "passed on once";
}

TEST(EngineBlockIo, OutputCopiesAtMostItsBufferAndOnlyTwoChannels)
{
    EngineBlockIo io;
    // Each channel gets 4 samples that start at zero, which is why the short write below leaves
    // zeros behind it.
    io.outputs = EngineBlockIo::makeOutputs(4);
    std::vector<float> const samples{1, 2, 3, 4, 5, 6};
    // Six samples are offered to a buffer of four: the first four are copied and the rest dropped.
    io.writeAudioOutput(samples.data(), samples.size(), 1);
    io.writeAudioOutput(samples.data(), 2, 0);
    // Channel 2 does not exist in the outputs, so the call must leave both buffers untouched.
    io.writeAudioOutput(samples.data(), 6, 2);
    EXPECT_EQ(std::vector<float>(io.outputs[0].begin(), io.outputs[0].end()), (std::vector<float>{1, 2, 0, 0}));
    EXPECT_EQ(std::vector<float>(io.outputs[1].begin(), io.outputs[1].end()), (std::vector<float>{1, 2, 3, 4}));
}

} // namespace
