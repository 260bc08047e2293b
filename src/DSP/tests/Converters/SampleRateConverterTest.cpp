/*
 * Exercises sample rate conversion through two classes: LibSampleRateSRC for argument checks,
 * fallback type and reset, and PullConverter for latency and allocation. Most tests run two
 * converters, or one converter before and after an event, and compare the (frames used, frames
 * generated) pairs, the samples or the remembered ratio. The latency test instead feeds single
 * frames and finds an impulse in the output. A ratio here is output rate over input rate, so 2.0
 * yields twice as many frames.
 */
#include "DSP/SampleRateConverter.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace
{
using namespace Vesk::DSP;
using Type = SampleRateConverterType;

std::vector<float> ramp(std::size_t n)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(i % 100) / 100.0f;
    return x;
}

TEST(LibSampleRateSRC, UnknownTypesAreZeroOrderHold)
{
    // 7 stands for a type outside the known set. Equality with hold alone could be chance, so the
    // linear converter shows that the ramp does tell the types apart.
    LibSampleRateSRC unknown(1, static_cast<Type>(7));
    LibSampleRateSRC hold(1, Type::ZeroOrderHold);
    LibSampleRateSRC linear(1, Type::Linear);
    const auto x = ramp(300);
    // 300 frames at ratio 2.5 give about 750, so 900 leaves room and output space does not limit
    // the run.
    std::vector<float> a(900), b(900), c(900);
    const auto ra = unknown.process(x.data(), x.size(), a.data(), a.size(), 2.5);
    const auto rb = hold.process(x.data(), x.size(), b.data(), b.size(), 2.5);
    linear.process(x.data(), x.size(), c.data(), c.size(), 2.5);
    EXPECT_EQ(ra, rb);
    EXPECT_GT(ra.second, 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(unknown.getNumChannels(), 1);
    EXPECT_THROW(LibSampleRateSRC(0, Type::SincMedium), std::runtime_error);
}

TEST(LibSampleRateSRC, BadArgumentsReturnNothingAndLeaveTheStateAsItWas)
{
    const auto x = ramp(2048);
    LibSampleRateSRC probe(2, Type::SincFastest);
    LibSampleRateSRC fresh(2, Type::SincFastest);
    std::vector<float> buffer(4096);
    using Result = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(probe.process(x.data(), 1024, buffer.data(), 2048, 300.0), Result(0, 0));
    EXPECT_EQ(probe.process(x.data(), 1024, buffer.data(), 2048, 1.0 / 300.0), Result(0, 0));
    EXPECT_EQ(probe.process(nullptr, 10, buffer.data(), 2048, 1.0), Result(0, 0));
    EXPECT_EQ(probe.process(x.data(), 10, nullptr, 10, 1.0), Result(0, 0));
    // Output inside the input (counted in samples: frames x channels).
    std::vector<float> shared(x);
    // The input covers 1024 * 2 = 2048 samples, so an output that starts at sample 1000 lies
    // inside it and would overwrite frames not yet read.
    EXPECT_EQ(probe.process(shared.data(), 1024, shared.data() + 1000, 100, 1.0), Result(0, 0));
    // 0.0 means that no ratio has been adopted, which must still hold after five refused calls.
    EXPECT_EQ(probe.lastRatio(), 0.0);

    // If a refused call had consumed input or moved the filter, probe would now differ from the
    // converter that never saw one. The comparison is exact, without a tolerance.
    std::vector<float> a(4096), b(4096);
    const auto ra = probe.process(x.data(), 1024, a.data(), 2048, 1.5);
    const auto rb = fresh.process(x.data(), 1024, b.data(), 2048, 1.5);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(a, b);
}

TEST(LibSampleRateSRC, ResetForgetsTheRatioAndTheNextCallAdoptsItsOwn)
{
    LibSampleRateSRC src(1, Type::SincMedium);
    const auto x = ramp(512);
    std::vector<float> y(2048);
    src.process(x.data(), x.size(), y.data(), y.size(), 2.0);
    EXPECT_EQ(src.lastRatio(), 2.0);
    EXPECT_GT(src.sinc_get_buffered_count(), 0);
    src.reset();
    EXPECT_EQ(src.lastRatio(), 0.0);
    EXPECT_EQ(src.sinc_get_buffered_count(), 0);
    // Going from 2.0 to 0.75 without the reset would be a ratio change in mid-stream; after it,
    // 0.75 is taken as the starting ratio.
    src.process(x.data(), x.size(), y.data(), y.size(), 0.75);
    EXPECT_EQ(src.lastRatio(), 0.75);
}

// The frames the converter holds back, by our counters, agree with the lag
// measured by an impulse: fed one frame per call, the impulse comes out after
// that many more input frames.
TEST(PullConverter, BufferedCountAndInputDelayAgreeWithTheMeasuredLatency)
{
    for (Type type : {Type::SincFastest, Type::SincMedium, Type::SincBest})
        for (double ratio : {1.0, 44100.0 / 48000.0, 96000.0 / 48000.0, 0.5})
        {
            SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " ratio " << ratio);
            PullConverter converter(2, type);
            std::vector<float> frame(2, 0.0f), out(2 * 64);
            std::vector<float> produced;
            constexpr std::size_t kImpulseAt = 2000;
            std::size_t impulseOutIndex = 0;
            std::vector<std::size_t> fedWhenProduced;
            int bufferedAtImpulse = 0;
            for (std::size_t n = 0; n < 6000; ++n)
            {
                // The impulse comes at frame 2000, well after the start, so the filter's history
                // is already full of silence when it arrives.
                frame[0] = frame[1] = n == kImpulseAt ? 1.0f : 0.0f;
                const auto [used, generated] = converter.SRCProcess(frame.data(), 1, out.data(), 64, ratio);
                ASSERT_EQ(used, 1u);
                for (std::size_t k = 0; k < generated; ++k)
                {
                    // Both channels carry the same signal, so the left one is enough to find the
                    // peak.
                    produced.push_back(out[2 * k]);
                    // Stores how many input frames had been fed when this output frame appeared,
                    // which later turns an output index back into input time.
                    fedWhenProduced.push_back(n + 1);
                }
                if (n == kImpulseAt)
                    bufferedAtImpulse = converter.SRC_sinc_get_buffered_count();
            }
            float peak = 0;
            for (std::size_t k = 0; k < produced.size(); ++k)
                if (std::fabs(produced[k]) > peak)
                {
                    peak = std::fabs(produced[k]);
                    impulseOutIndex = k;
                }
            // The impulse is input frame number 2001 counting from one. If the peak appears once
            // 2050 frames have been fed, the lag is 2050 - 2001 = 49 frames.
            const double lag = static_cast<double>(fedWhenProduced[impulseOutIndex]) - static_cast<double>(kImpulseAt + 1);
            // The count covers the samples of both channels, so half of it is frames. The peak
            // falls on whole output frames, hence a tolerance instead of equality.
            EXPECT_NEAR(bufferedAtImpulse / 2.0, lag, 2.5);
            EXPECT_NEAR(converter.sinc_get_input_delay(), lag, 2.5);
        }
}

TEST(PullConverter, ProcessingNeverAllocates)
{
    PullConverter converter(2, Type::SincMedium);
    converter.setRatio(44100.0 / 48000.0);
    const auto x = ramp(2 * 64);
    std::vector<float> y(2 * 128);
    // Created after the converter and the vectors, so their own allocations are not counted.
    Morvel::Testing::NoAllocationGuard guard;
    std::size_t total = 0;
    // Odd blocks ask for 0.01 more than the converter's current ratio, so the path for a changing
    // ratio is covered too.
    for (int block = 0; block < 200; ++block)
        total += converter.SRCProcess(x.data(), 64, y.data(), 128, converter.ratio() + (block % 2) * 0.01).second;
    (void)converter.SRC_sinc_get_buffered_count();
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_GT(total, 0u);
}
} // namespace
