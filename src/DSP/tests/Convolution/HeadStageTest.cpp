/*
 * Tests the stage that convolves the input with the first taps of a response, in its FIR and FFT
 * kinds. A small driver plays the part of the engine: it writes input to one ring, has the stage
 * add its result to another, and reads that back at once, so output must be ready in the same
 * call. Results are compared with a direct sum limited to the head's length, and the automatic
 * choice of kind is checked on both sides of its switching points.
 */
#include "DSP/Convolution/HeadStage.h"

#include <gtest/gtest.h>

#include <random>

namespace Vesk::DSP
{
namespace
{
using Ring = Convolution::detail::CyclicBuffer<float>;
using Kind = HeadStage::Kind;

// Runs a head stage as the engine does: each call writes n samples into the
// input ring, lets the stage add into the output ring, and reads n samples out.
std::vector<float> runHead(HeadStage& head, std::uint64_t blockSize, const std::vector<float>& input,
                           const std::vector<std::uint64_t>& calls)
{
    const std::uint64_t h = head.headSize();
    // Both rings are longer than a block because the stage needs older input and may add output
    // ahead of the read point. For a head of 64 and blocks of 100 they hold 196 and 292 samples.
    Ring in(blockSize + h + h / 2), out(h + blockSize + 2 * h);
    // Each ring has two positions that start together. The driver moves write and read; the stage
    // moves inPos and outPos. They stay in step only if the stage advances by exactly n per call.
    Ring::BufferPosition write = in.start(), inPos = in.start(), outPos = out.start(), read = out.start();
    std::vector<float> result(input.size());
    std::uint64_t done = 0;
    for (std::size_t c = 0; done < input.size(); ++c)
    {
        const std::uint64_t n = std::min<std::uint64_t>(calls[c % calls.size()], input.size() - done);
        in.write(write, input.data() + done, n);
        head.process(in, inPos, out, outPos, n);
        // Clearing matters because the stage adds to the ring: a sample left behind would be added
        // to on the next turn.
        out.readAndClear(read, result.data() + done, n);
        done += n;
    }
    return result;
}

// taps limits the sum to the part of the response the head covers. For 100 taps and a head of 64,
// the last 36 are left out.
std::vector<double> directConvolution(const std::valarray<double>& response, std::uint64_t taps,
                                      const std::vector<float>& input)
{
    std::vector<double> out(input.size(), 0.0);
    for (std::size_t t = 0; t < input.size(); ++t)
        for (std::size_t k = 0; k < taps && k <= t && k < response.size(); ++k)
            out[t] += response[k] * static_cast<double>(input[t - k]);
    return out;
}

TEST(HeadStage, BothKindsEqualDirectConvolutionOfTheHead)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> value(-1, 1);
    struct Case
    {
        std::uint64_t head, responseLength, blockSize;
        std::vector<std::uint64_t> calls;
    };
    // No call is longer than its case's blockSize, from which the stage and both rings are sized.
    // Some responses are shorter than the head and some longer.
    const Case cases[] = {
        {64, 100, 64, {64}},
        {64, 20, 1, {1}},
        {64, 64, 200, {3, 200, 17, 64, 65, 1}},
        {16, 16, 48, {48}},          // n = 3H: three chunks of H in the FFT kind
        {16, 5, 17, {17, 1, 16, 2}}, // n = H + 1: a chunk of H and a chunk of 1
        {8, 1, 9, {9, 4}},
        {128, 300, 37, {37, 11, 29}},
    };
    for (const auto& c : cases)
    {
        std::valarray<double> response(c.responseLength);
        for (auto& v : response)
            v = value(random);
        std::vector<float> input(1500);
        for (auto& v : input)
            v = static_cast<float>(value(random));
        const auto expected = directConvolution(response, c.head, input);
        for (const Kind kind : {Kind::Fir, Kind::Fft})
        {
            SCOPED_TRACE("head " + std::to_string(c.head) + " block " + std::to_string(c.blockSize) +
                         (kind == Kind::Fir ? " FIR" : " FFT"));
            HeadStage head(kind, c.head, response, c.blockSize);
            const auto got = runHead(head, c.blockSize, input, c.calls);
            double worst = 0;
            for (std::size_t t = 0; t < input.size(); ++t)
                worst = std::max(worst, std::abs(got[t] - expected[t]));
            // The allowed error grows with the number of taps summed: 1.28e-4 for a head of 64.
            EXPECT_LE(worst, 2e-6 * static_cast<double>(c.head));

            head.reset();
            // The driver makes new rings for each run, so a difference here can come only from
            // state kept inside the stage.
            EXPECT_EQ(runHead(head, c.blockSize, input, c.calls), got) << "reset differs from a fresh stage";
        }
    }
}

TEST(HeadStage, UnitImpulseCopiesTheInput)
{
    const std::valarray<double> impulse = {1.0};
    std::vector<float> input(777);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1, 1);
    for (auto& v : input)
        v = value(random);
    HeadStage fir(Kind::Fir, 64, impulse, 100);
    // A single tap of 1 leaves nothing to round, so FIR output must match exactly. The FFT kind
    // rounds in its transforms and gets a tolerance below.
    EXPECT_EQ(runHead(fir, 100, input, {100, 7, 1}), input);
    HeadStage fft(Kind::Fft, 64, impulse, 100);
    const auto got = runHead(fft, 100, input, {100, 7, 1});
    for (std::size_t t = 0; t < input.size(); ++t)
        ASSERT_NEAR(got[t], input[t], 1e-6f);
}

TEST(HeadStage, CheaperKind)
{
    struct Case
    {
        std::uint64_t head, block;
        Kind kind;
    };
    // The switching block size depends on the head: FFT starts at 56 for a head of 64 and at 40
    // for 128, while a head of 32 stays FIR even at 4096.
    const Case cases[] = {{32, 4096, Kind::Fir}, {64, 55, Kind::Fir},  {64, 56, Kind::Fft},
                          {128, 39, Kind::Fir},  {128, 40, Kind::Fft}, {1024, 39, Kind::Fir},
                          {16, 1, Kind::Fir},    {64, 4096, Kind::Fft}};
    for (const auto& c : cases)
        EXPECT_EQ(HeadStage::cheaperKind(c.head, c.block), c.kind) << c.head << ", " << c.block;
}
} // namespace
} // namespace Vesk::DSP
