/*
 * Tests the whole convolution engine against a slow reference that sums the products directly in
 * double precision. A response matrix sets which inputs reach which outputs; the engine is built
 * from it with a block size and a tuning, then fed in calls of uneven length. Further tests
 * compare a reset engine with a new one, watch for allocations while processing, and inspect
 * paths, shared spectra and the choice of head. Random data comes from fixed seeds, so the order
 * in which values are drawn is part of each test.
 */
#include "DSP/Convolution/ConvolutionEngine.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Vesk::DSP
{
namespace
{
using Channels = std::vector<std::vector<float>>;
using Tuning = ConvolutionEngine::Tuning;
using Response = ResponseMatrix::Response;

// Runs `input` through the engine in calls whose lengths cycle through `calls`.
Channels runEngine(ConvolutionEngine& engine, const Channels& input, const std::vector<std::uint64_t>& calls)
{
    const std::size_t length = input[0].size();
    // The fill of -99 makes a sample the engine failed to write stand out, where a zero could pass
    // for silence.
    Channels output(engine.outputCount(), std::vector<float>(length, -99.0f));
    std::vector<const float*> in(engine.inputCount());
    std::vector<float*> out(engine.outputCount());
    std::size_t done = 0;
    for (std::size_t c = 0; done < length; ++c)
    {
        // The last call is cut to what is left. With 100 frames remaining and a call length of
        // 256, n is 100.
        const std::size_t n = std::min<std::size_t>(calls[c % calls.size()], length - done);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = input[i].data() + done;
        for (std::size_t o = 0; o < out.size(); ++o)
            out[o] = output[o].data() + done;
        engine.process(in.data(), out.data(), n);
        done += n;
    }
    return output;
}

// Direct convolution in double, summed over every path into each output;
// walks the input's non-zero samples only, so sparse inputs keep long
// responses cheap.
std::vector<std::vector<double>> directConvolution(const ResponseMatrix& matrix, const Channels& input)
{
    // The result is as long as the input, so the tail of the response after the last input frame
    // is not computed, just as the engine run does not return it.
    const std::size_t length = input[0].size();
    std::vector<std::vector<double>> output(matrix.outputs(), std::vector<double>(length, 0.0));
    for (std::uint64_t o = 0; o < matrix.outputs(); ++o)
        for (std::uint64_t i = 0; i < matrix.inputs(); ++i)
        {
            // An empty pointer means that this input does not feed this output.
            const Response& response = matrix.response(i, o);
            if (!response)
                continue;
            for (std::size_t t = 0; t < length; ++t)
            {
                const double x = input[i][t];
                if (x == 0.0)
                    continue;
                // Stops the response at the end of the output. With length 3000, t = 2990 and 37
                // taps, only 10 products are added.
                const std::size_t taps = std::min(response->size(), length - t);
                for (std::size_t k = 0; k < taps; ++k)
                    output[o][t + k] += (*response)[k] * x;
            }
        }
    return output;
}

// Noise under a decay that falls from 1 to about exp(-2) = 0.135 at the end. The late taps stay
// large enough for an error in the last partitions to show.
Response randomResponse(std::size_t length, std::mt19937& random)
{
    std::uniform_real_distribution<double> value(-1, 1);
    auto response = std::make_shared<std::valarray<double>>(length);
    for (std::size_t k = 0; k < length; ++k)
        (*response)[k] = value(random) * std::exp(-2.0 * static_cast<double>(k) / static_cast<double>(length));
    return response;
}

// Noise where each sample is non-zero with the given probability.
Channels randomInput(std::size_t channels, std::size_t length, double density, std::mt19937& random)
{
    std::uniform_real_distribution<float> value(-1, 1);
    std::bernoulli_distribution present(density);
    Channels input(channels, std::vector<float>(length, 0.0f));
    for (auto& channel : input)
        for (auto& v : channel)
            if (present(random))
                v = value(random);
    return input;
}

// The first call is exactly one block; the 40 that follow are 1 to 3 blocks long. The engine
// therefore meets calls that end inside a block and calls longer than the block size it was built
// for.
std::vector<std::uint64_t> randomCalls(std::uint64_t blockSize, std::mt19937& random)
{
    std::uniform_int_distribution<std::uint64_t> length(1, 3 * blockSize);
    std::vector<std::uint64_t> calls{blockSize};
    for (int k = 0; k < 40; ++k)
        calls.push_back(length(random));
    return calls;
}

// Largest error relative to the reference's RMS level.
double relativeError(const Channels& got, const std::vector<std::vector<double>>& expected)
{
    // One level is taken over all outputs together, so a quiet output is judged by the level of
    // the whole set.
    double worst = 0, energy = 0, count = 0;
    for (std::size_t o = 0; o < got.size(); ++o)
        for (std::size_t t = 0; t < got[o].size(); ++t)
        {
            worst = std::max(worst, std::abs(got[o][t] - expected[o][t]));
            energy += expected[o][t] * expected[o][t];
            count += 1;
        }
    const double rms = std::sqrt(energy / std::max(count, 1.0));
    // The floor keeps a silent reference from dividing by zero; any error then becomes a huge
    // ratio and fails.
    return worst / std::max(rms, 1e-12);
}

// Input count by output count. Diagonal has two inputs and two outputs, with each input feeding
// just its own output.
enum class Shape
{
    OneByOne,
    OneByTwo,
    TwoByTwo,
    Diagonal
};

// Paths of one matrix get different lengths so that some end earlier than others. A length of 300
// in the two by two shape gives 300, 101, 151 and 300 taps; the + 1 keeps a length of 1 from
// becoming an empty response.
ResponseMatrix makeMatrix(Shape shape, std::size_t length, std::mt19937& random)
{
    switch (shape)
    {
    case Shape::OneByOne:
    {
        ResponseMatrix m(1, 1);
        m.set(0, 0, randomResponse(length, random));
        return m;
    }
    case Shape::OneByTwo:
    {
        ResponseMatrix m(1, 2);
        m.set(0, 0, randomResponse(length, random));
        m.set(0, 1, randomResponse(length / 2 + 1, random));
        return m;
    }
    case Shape::TwoByTwo:
    {
        ResponseMatrix m(2, 2);
        m.set(0, 0, randomResponse(length, random));
        m.set(1, 0, randomResponse(length / 3 + 1, random));
        m.set(0, 1, randomResponse(length / 2 + 1, random));
        m.set(1, 1, randomResponse(length, random));
        return m;
    }
    case Shape::Diagonal:
        // Both paths hold the same response object, which lets the engine share its spectra.
        return ResponseMatrix::diagonal(2, randomResponse(length, random));
    }
    // Not reached for the four shapes; it gives the function a return value after the switch.
    return ResponseMatrix(1, 1);
}

// One run of the comparison. density is the chance that an input sample is non-zero; it is lowered
// for long responses because the reference costs one pass over the response per non-zero sample.
struct EngineCase
{
    std::size_t responseLength;
    Shape shape;
    std::uint64_t blockSize;
    Tuning tuning;
    std::size_t inputLength;
    double density;
};

Tuning fftHeads()
{
    return Tuning().setHeadKind(HeadStage::Kind::Fft);
}

// Setting the head size also stops it from following the block size, so the case gets exactly this
// head.
Tuning tuned(std::uint64_t head, std::uint64_t maxExponent)
{
    return Tuning().setHeadSize(head).setMaxPartitionExponent(maxExponent);
}

TEST(ConvolutionEngine, EqualsDirectConvolution)
{
    // The cases go from a single tap to 96000, with blocks both shorter and longer than the head.
    // Responses of 1, 37 and 64 taps fit in a 64-sample head, while 65 leaves one tap beyond it.
    const EngineCase cases[] = {
        {1, Shape::OneByOne, 64, Tuning(), 3000, 1.0},
        {37, Shape::TwoByTwo, 1, Tuning(), 2000, 1.0},
        {64, Shape::OneByTwo, 4096, Tuning(), 9000, 1.0},
        {65, Shape::OneByOne, 33, Tuning(), 3000, 1.0},
        {300, Shape::TwoByTwo, 7, fftHeads(), 4000, 1.0},
        {5000, Shape::OneByOne, 64, Tuning(), 12000, 1.0},
        {5000, Shape::Diagonal, 100, Tuning(), 12000, 0.2},
        {5000, Shape::OneByTwo, 1, Tuning(), 8000, 0.2},
        {20000, Shape::TwoByTwo, 512, tuned(128, 10), 30000, 0.05},
        {20000, Shape::OneByOne, 32, tuned(8, 12), 30000, 0.05},
        // long partitions: staged inverse transforms (16384 and 32768 points) and staged input merges
        {96000, Shape::OneByOne, 64, tuned(64, 15), 110000, 0.01},
        {96000, Shape::TwoByTwo, 1000, Tuning(), 105000, 0.005},
        // a head as large as the block: a single head chunk per block, the cascade from half of it
        {30000, Shape::TwoByTwo, 512, Tuning(), 40000, 0.02},
        {30000, Shape::OneByTwo, 128, Tuning(), 40000, 0.02},
        {40000, Shape::Diagonal, 4096, tuned(64, 14), 60000, 0.01},
    };
    // One generator serves all cases in turn, so adding or moving a case changes the random data
    // of those after it.
    std::mt19937 random(2024);
    for (const auto& c : cases)
    {
        SCOPED_TRACE("response " + std::to_string(c.responseLength) + ", shape " +
                     std::to_string(static_cast<int>(c.shape)) + ", block " + std::to_string(c.blockSize) +
                     ", head " + std::to_string(c.tuning.headSize));
        const ResponseMatrix matrix = makeMatrix(c.shape, c.responseLength, random);
        ConvolutionEngine engine(matrix, c.blockSize, c.tuning);
        const Channels input = randomInput(matrix.inputs(), c.inputLength, c.density, random);
        const auto expected = directConvolution(matrix, input);
        // The engine gets its call lengths here, after matrix and input have been drawn. The
        // reference does not depend on them, so any split must give the same output.
        const Channels got = runEngine(engine, input, randomCalls(c.blockSize, random));
        const double error = relativeError(got, expected);
        EXPECT_LE(error, 1e-5);
    }
}

TEST(ConvolutionEngine, DelayedUnitImpulsesPassThroughForAnyBlockSize)
{
    std::mt19937 random(8);
    // Sizes next to powers of two catch off-by-one errors at block edges. 55 and 56 lie on both
    // sides of the point where a 64-sample head changes from FIR to FFT.
    const std::uint64_t blockSizes[] = {1,   2,   3,   5,   8,   31,  32,   33,   55,   56,   63,   64,
                                        65,  100, 127, 128, 255, 256, 511,  512,  1000, 1023, 1024, 2047,
                                        2048, 3000, 4095, 4096};
    // With no delay the one tap sits in the head. At 2999 it is the last of 3000 taps, so with the
    // smaller heads it has to come out of the later partitions at the right time.
    for (const std::size_t delay : {std::size_t{0}, std::size_t{2999}})
    {
        // This valarray constructor takes the value first and the count second: delay + 1 zeros.
        auto impulse = std::make_shared<std::valarray<double>>(0.0, delay + 1);
        (*impulse)[delay] = 1.0;
        ResponseMatrix matrix(1, 1);
        matrix.set(0, 0, impulse);
        for (const std::uint64_t blockSize : blockSizes)
        {
            SCOPED_TRACE("delay " + std::to_string(delay) + " block " + std::to_string(blockSize));
            ConvolutionEngine engine(matrix, blockSize);
            const Channels input = randomInput(1, 12000, 1.0, random);
            const Channels got = runEngine(engine, input, randomCalls(blockSize, random));
            double worst = 0;
            for (std::size_t t = 0; t < input[0].size(); ++t)
            {
                // Before the impulse has had time to pass, the output must be silent.
                const float expected = t >= delay ? input[0][t - delay] : 0.0f;
                worst = std::max(worst, static_cast<double>(std::abs(got[0][t] - expected)));
            }
            EXPECT_LE(worst, 2e-6);
        }
    }
}

TEST(ConvolutionEngine, ResetEqualsAFreshEngine)
{
    std::mt19937 random(77);
    struct Case
    {
        std::size_t length;
        std::uint64_t blockSize;
        Tuning tuning;
    };
    const Case cases[] = {{5000, 64, Tuning()}, {40000, 256, tuned(64, 14)}, {700, 3, fftHeads()}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("response " + std::to_string(c.length));
        const ResponseMatrix matrix = makeMatrix(Shape::TwoByTwo, c.length, random);
        ConvolutionEngine used(matrix, c.blockSize, c.tuning);
        const auto calls = randomCalls(c.blockSize, random);
        // Fills the engine with full-density noise for more than twice the response length, so
        // histories, pending output and block counters are all in use before the reset.
        runEngine(used, randomInput(2, 2 * c.length + 777, 1.0, random), calls);
        used.reset();
        ConvolutionEngine fresh(matrix, c.blockSize, c.tuning);
        const Channels input = randomInput(2, 2 * c.length + 1000, 1.0, random);
        // Equality is exact, which needs the same call lengths for both engines: a different split
        // could round differently. Any state left by the noise would show here.
        EXPECT_EQ(runEngine(used, input, calls), runEngine(fresh, input, calls));
    }
}

TEST(ConvolutionEngine, ProcessDoesNotAllocate)
{
    std::mt19937 random(4);
    const ResponseMatrix matrix = makeMatrix(Shape::TwoByTwo, 96000, random);
    for (const Tuning& tuning : {Tuning(), tuned(64, 15), fftHeads()})
    {
        ConvolutionEngine engine(matrix, 256, tuning);
        if (tuning.maxPartitionExponent == 15)
        {
            // Both kinds of staged work are exercised.
            EXPECT_TRUE(engine.plan().classPlans().back().staged);
            EXPECT_TRUE(engine.plan().levelPlans().back().staged);
        }
        // These are 1000 long because the longest call below asks for 1000 frames. The calls
        // reread the same buffers instead of moving through them.
        std::vector<float> a(1000, 0.25f), b(1000, -0.5f), outA(1000), outB(1000);
        const float* in[2] = {a.data(), b.data()};
        float* out[2] = {outA.data(), outB.data()};
        const std::uint64_t calls[] = {256, 1, 255, 1000, 7, 256, 513};
        // Starts counting once engine and buffers exist, since construction is allowed to
        // allocate.
        Morvel::Testing::NoAllocationGuard guard;
        // One round is 2288 frames, so 60 rounds make 137280, against 96000 taps.
        for (int round = 0; round < 60; ++round) // past the whole response
            for (const std::uint64_t n : calls)
                engine.process(in, out, n);
        // The reset and the call that follows it are also held to the rule of no allocation.
        engine.reset();
        engine.process(in, out, 1000);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }
}

TEST(ConvolutionEngine, PathsOutputsAndSharedSpectra)
{
    std::mt19937 random(6);
    const Response response = randomResponse(3000, random);
    const ConvolutionEngine diagonal(ResponseMatrix::diagonal(2, response), 64);
    EXPECT_EQ(diagonal.pathCount(), 2u);
    ASSERT_TRUE(diagonal.pathSpectra(0));
    // Path indices cover all four input and output pairs, so 0 and 3 are the diagonal ones. They
    // point to one set of spectra, while pair 1 has no response and no spectra. pathCount counts
    // just the two that exist.
    EXPECT_EQ(diagonal.pathSpectra(0), diagonal.pathSpectra(3));
    EXPECT_FALSE(diagonal.pathSpectra(1));

    // Equal values in different objects are not shared.
    ResponseMatrix copies(2, 1);
    copies.set(0, 0, response);
    copies.set(1, 0, std::make_shared<const std::valarray<double>>(*response));
    const ConvolutionEngine separate(copies, 64);
    EXPECT_NE(separate.pathSpectra(0), separate.pathSpectra(1));

    // Output 1 is reached by input 1 only; output 2 by nothing.
    ResponseMatrix matrix(2, 3);
    matrix.set(1, 1, response);
    matrix.set(0, 0, randomResponse(100, random));
    ConvolutionEngine engine(matrix, 64);
    EXPECT_EQ(engine.pathCount(), 2u);
    EXPECT_EQ(engine.firstInputFor(0), 0u);
    EXPECT_EQ(engine.firstInputFor(1), 1u);
    // An output with no path reports the input count, here 2, which is one past the last valid
    // input.
    EXPECT_EQ(engine.firstInputFor(2), 2u);
    EXPECT_TRUE(engine.outputHasWork(1));
    EXPECT_FALSE(engine.outputHasWork(2));
    const Channels input = randomInput(2, 5000, 1.0, random);
    const Channels got = runEngine(engine, input, {64, 13, 200});
    // The engine has to write this silence itself, because runEngine fills the output with -99
    // beforehand.
    EXPECT_EQ(got[2], std::vector<float>(5000, 0.0f));
    EXPECT_LE(relativeError(got, directConvolution(matrix, input)), 1e-5);
}

TEST(ConvolutionEngine, TuningAndHeadChoice)
{
    // Head sizes round down to a power of two and no lower than 4, so 100 becomes 64 and both 1
    // and 0 become 4. The partition exponent has a minimum of 2.
    EXPECT_EQ(Tuning().setHeadSize(100).headSize, 64u);
    EXPECT_EQ(Tuning().setHeadSize(1).headSize, 4u);
    EXPECT_EQ(Tuning().setHeadSize(0).headSize, 4u);
    EXPECT_EQ(Tuning().setHeadSize(4096).headSize, 4096u);
    EXPECT_EQ(Tuning().setMaxPartitionExponent(1).maxPartitionExponent, 2u);
    EXPECT_EQ(Tuning().setMaxPartitionExponent(9).maxPartitionExponent, 9u);
    // Naming a kind switches the automatic choice off, and setAutomaticHead switches it on again.
    Tuning forced = Tuning().setHeadKind(HeadStage::Kind::Fft);
    EXPECT_FALSE(forced.automaticHead);
    EXPECT_TRUE(forced.setAutomaticHead().automaticHead);

    const std::valarray<double> response(0.5, 50);
    EXPECT_EQ(ConvolutionEngine(response, 32).headKind(), HeadStage::Kind::Fir);
    EXPECT_EQ(ConvolutionEngine(response, 512).headKind(), HeadStage::Kind::Fft);
    EXPECT_EQ(ConvolutionEngine(response, 32, fftHeads()).headKind(), HeadStage::Kind::Fft);
    // All 50 taps fit in the 64-sample head, so no partitions remain to be scheduled.
    EXPECT_TRUE(ConvolutionEngine(response, 32).schedule().sizeClasses().empty());

    // The head grows with the block (largest power of two not above it), unless
    // the tuning fixes its size.
    struct HeadCase
    {
        std::uint64_t blockSize;
        Tuning tuning;
        std::uint64_t head;
    };
    // An untuned head does not go below 64, even for a block of 1. The last two entries show that
    // a fixed head may be smaller or larger than the block.
    const HeadCase heads[] = {{1, Tuning(), 64},      {64, Tuning(), 64},        {127, Tuning(), 64},
                              {128, Tuning(), 128},   {1000, Tuning(), 512},     {1024, Tuning(), 1024},
                              {512, tuned(128, 13), 128}, {16, tuned(256, 13), 256}};
    const std::valarray<double> longer(0.25, 5000);
    for (const auto& c : heads)
    {
        SCOPED_TRACE("block " + std::to_string(c.blockSize));
        EXPECT_EQ(c.tuning.headSizeFor(c.blockSize), c.head);
        EXPECT_EQ(ConvolutionEngine(longer, c.blockSize, c.tuning).schedule().headSize(), c.head);
    }
    EXPECT_FALSE(tuned(64, 13).headFollowsBlock);

    // The setter accepts a head of 4, but the engine refuses it when it is built; 8 is enough for
    // the same response.
    EXPECT_THROW(ConvolutionEngine(response, 64, Tuning().setHeadSize(4)), FFTException);
    EXPECT_NO_THROW(ConvolutionEngine(response, 64, Tuning().setHeadSize(8)));
}
} // namespace
} // namespace Vesk::DSP
