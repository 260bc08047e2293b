#include "DSP/Delays/DigitalDelay.h"
#include "DSP/Delays/FDNReverbModulation.h"
#include "DSP/Delays/PitchshiftDelayTD.h"
#include "DSP/Delays/VariSpeedTapeDelay.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>

// The large delay blocks write every page of their buffers when they are built,
// so the audio thread's first pass over a buffer takes no page faults. Each
// block is built off the measured region, run for one block (code, stack and
// the first cells), then run across its whole buffer span while the calling
// thread's minor faults are counted. A raw mapped ring that nobody touched
// beforehand shows that the count does see first-touch faults.

namespace
{
constexpr std::size_t pageSize = 4096;
// Far below the page count of every buffer span measured here; leaves room for
// the odd stack, sanitizer or allocator page.
constexpr long faultBound = 32;

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

struct Subject
{
    std::size_t bufferBytes = 0;
    std::size_t blocksAcrossSpan = 0;
    std::function<void(std::size_t blocks)> run;
};

// The tape machine at full speed: recording sweeps the tape 8 frames per input
// frame and the last head sits almost a whole tape behind, so its hiss reads
// cover the noise track as well.
Subject tapeDelay()
{
    using Tape = Vesk::DSP::VariSpeedTapeDelay<1920000, 2, 8>;
    auto filter = std::make_shared<const Vesk::DSP::SincFilter>(Vesk::DSP::sinc4);
    auto tape = std::make_shared<Tape>(48000.0f, filter);
    tape->setRatio(Tape::maximumRatio);
    while (tape->ratioRampRemaining() > 0)
        tape->advanceRatioRamp();
    tape->setHeadTargetDistance(Tape::headCount - 1, 1920000.0 - 20000.0);
    const std::size_t track = (1920000 + Tape::mirrorFrames) * 2 * sizeof(float);
    return {2 * track, 1920000 / (8 * 8) + 1000, [tape](std::size_t blocks) {
                const std::array<float, 16> input{0.25f, -0.25f};
                Tape::Frames out{};
                for (std::size_t b = 0; b < blocks; ++b)
                {
                    tape->advanceRatioRamp();
                    tape->writeBlock(input, 1.0f);
                    for (std::size_t h = 0; h < Tape::headCount; ++h)
                        tape->readBlock(h, out);
                }
            }};
}

// Every line at its longest delay, so the reads reach a whole buffer back.
Subject feedbackNetwork()
{
    using Network = Vesk::DSP::FDNReverbModulation<96000, 32>;
    auto network = std::make_shared<Network>(48000.0f);
    for (std::size_t k = 0; k < 32; ++k)
        network->setLineLength(k, Network::maximumDelay, true);
    network->setDecayInMilliseconds(2000.0f);
    return {4 * (96000 + 2) * sizeof(float) + 28 * 96000 * sizeof(float), 96000 / 64 + 100, [network](std::size_t blocks) {
                std::array<float, 64> input{}, first{}, second{};
                input[0] = 1.0f;
                for (std::size_t b = 0; b < blocks; ++b)
                    network->processBlockSplitAndSum(input.data(), first.data(), second.data(), input.size());
            }};
}

Subject digitalDelay()
{
    auto line = std::make_shared<Vesk::DSP::DigitalDelay>(10100, 48000.0f);
    line->setDelayTime(20.0f); // clamped to the longest delay
    return {(line->length() + 5) * sizeof(float), (line->length() + Vesk::DSP::DigitalDelay::fadeLength) / 64 + 100,
            [line](std::size_t blocks) {
                for (std::size_t n = 0; n < blocks * 64; ++n)
                    line->step(n % 64 == 0 ? 1.0f : 0.0f);
            }};
}

Subject pitchShifter()
{
    using Shifter = Vesk::DSP::PitchshiftDelayTD<96000, 16>;
    auto shifter = std::make_shared<Shifter>(48000.0f);
    shifter->setFeedback(0.5f);
    return {(96000 + 4) * sizeof(float), 96000 / 64 + 100, [shifter](std::size_t blocks) {
                for (std::size_t b = 0; b < blocks; ++b)
                {
                    shifter->advanceReadOffsets();
                    for (std::size_t n = 0; n < 64; ++n)
                        shifter->step(n == 0 ? 1.0f : 0.0f);
                }
            }};
}

// A ring of fresh anonymous pages written 64 cells per block, as a delay
// without pre-faulting would be. Huge pages are refused so that every 4 KiB
// page faults on its own.
Subject untouchedRing()
{
    constexpr std::size_t cells = 1 << 20;
    constexpr std::size_t bytes = cells * sizeof(float);
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return {};
    madvise(mapped, bytes, MADV_NOHUGEPAGE);
    std::shared_ptr<float> ring(static_cast<float*>(mapped), [](float* p) { munmap(p, bytes); });
    auto position = std::make_shared<std::size_t>(0);
    return {bytes, cells / 64, [ring, position](std::size_t blocks) {
                volatile float* slots = ring.get();
                for (std::size_t n = 0; n < blocks * 64; ++n)
                {
                    slots[*position] = float(n);
                    *position = (*position + 1) % cells;
                }
            }};
}
} // namespace

TEST(DelayPrefault, TheAudioThreadTakesNoFirstTouchFaults)
{
    struct Case
    {
        const char* name;
        Subject (*build)();
        bool prefaulted;
    };
    for (const Case& c : {Case{"tape delay", tapeDelay, true}, Case{"feedback network", feedbackNetwork, true},
                          Case{"digital delay", digitalDelay, true}, Case{"pitch shifter", pitchShifter, true},
                          Case{"untouched ring (control)", untouchedRing, false}})
    {
        Subject subject = c.build();
        ASSERT_TRUE(subject.run) << c.name;
        subject.run(1);

        const long before = minorFaults();
        subject.run(subject.blocksAcrossSpan);
        const long faults = minorFaults() - before;

        const auto pages = long(subject.bufferBytes / pageSize);
        std::printf("%-26s %6ld minor faults over %6ld buffer pages\n", c.name, faults, pages);
        ASSERT_GT(pages, 2 * faultBound) << c.name << ": the span is too small to tell";
        if (c.prefaulted)
            EXPECT_LE(faults, faultBound) << c.name;
        else
            EXPECT_GE(faults, pages / 2) << c.name;
    }
}
