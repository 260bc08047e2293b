#include "DSP/Delays/SrPushConverter.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

using Vesk::DSP::SincFilter;
using Vesk::DSP::sinc4;
using Vesk::DSP::SrPushConverter;
using Vesk::DSP::Testing::sineFitSnrDb;

namespace
{
std::shared_ptr<const SincFilter> kernel()
{
    static const auto filter = std::make_shared<const SincFilter>(sinc4);
    return filter;
}

std::vector<float> stereoSine(std::size_t frames, double cyclesPerSample)
{
    std::vector<float> x(2 * frames);
    for (std::size_t n = 0; n < frames; ++n)
    {
        x[2 * n] = float(0.5 * std::sin(2.0 * std::numbers::pi * cyclesPerSample * double(n)));
        x[2 * n + 1] = float(0.25 * std::cos(2.0 * std::numbers::pi * cyclesPerSample * double(n)));
    }
    return x;
}

// Pushes `input` in blocks of 8 frames at a fixed ratio and collects the output.
std::vector<float> convert(SrPushConverter<2>& converter, const std::vector<float>& input, double ratio, std::size_t capacity = 1024)
{
    std::vector<float> out, scratch(2 * capacity);
    for (std::size_t at = 0; at + 16 <= input.size(); at += 16)
    {
        const auto result = converter.process(input.data() + at, 8, scratch.data(), capacity, ratio);
        EXPECT_EQ(result.framesUsed, 8u);
        out.insert(out.end(), scratch.begin(), scratch.begin() + std::ptrdiff_t(2 * result.framesGenerated));
    }
    return out;
}

std::vector<float> channel(const std::vector<float>& interleaved, std::size_t c, std::size_t skip)
{
    std::vector<float> x;
    for (std::size_t n = skip; 2 * n + c < interleaved.size(); ++n)
        x.push_back(interleaved[2 * n + c]);
    return x;
}
} // namespace

TEST(SrPushConverter, RingHoldsThreeKernelsOfInput)
{
    EXPECT_EQ(SrPushConverter<2>(kernel()).ringLength(), 8195u);
    EXPECT_THROW(SrPushConverter<2>(nullptr), std::invalid_argument);
}

TEST(SrPushConverter, PassesASineAtRatioOne)
{
    SrPushConverter<2> converter(kernel());
    const double f = 1000.0 / 48000.0;
    const auto out = convert(converter, stereoSine(48000, f), 1.0);
    // The kernel needs 11 frames of input ahead of each output frame.
    EXPECT_EQ(out.size(), 2u * (48000 - 11));
    for (std::size_t c = 0; c < 2; ++c)
    {
        const auto y = channel(out, c, 64);
        EXPECT_GT(sineFitSnrDb(y, f), 110.0) << c;
        // Output frame k is input frame k: no delay, unit gain.
        for (std::size_t n = 1000; n < 1010; ++n)
            EXPECT_NEAR(out[2 * n + c], (c == 0 ? 0.5 : 0.25) * (c == 0 ? std::sin(2 * std::numbers::pi * f * n) : std::cos(2 * std::numbers::pi * f * n)), 1.5e-4);
    }
}

TEST(SrPushConverter, ConvertsAtConstantRatios)
{
    struct Case
    {
        double ratio;
        double minimumSnrDb;
    };
    for (const Case& c : {Case{2.0, 80.0}, Case{0.5, 110.0}, Case{1.37, 70.0}, Case{0.73, 75.0}, Case{3.9, 70.0}, Case{0.01, 110.0}})
    {
        SrPushConverter<2> converter(kernel());
        const std::size_t frames = c.ratio < 0.1 ? 200000 : 24000;
        const double f = c.ratio < 0.1 ? 0.002 : 1000.0 / 48000.0;
        const auto out = convert(converter, stereoSine(frames, f), c.ratio);
        // Production stops while fewer than the kernel's look-ahead of input
        // frames (11 at ratio 1 or more, about 9.8 / ratio + 1 below) lie ahead.
        const double lookahead = std::lrint(9.796875 / std::min(1.0, c.ratio)) + 1.0;
        EXPECT_NEAR(double(out.size() / 2), (double(frames) - lookahead) * c.ratio, 2.0) << c.ratio;
        const auto y = channel(out, 0, 64);
        const double snr = sineFitSnrDb(y, f / c.ratio);
        EXPECT_GT(snr, c.minimumSnrDb) << c.ratio;
    }
}

TEST(SrPushConverter, PhasedKernelEqualsTheGenericKernel)
{
    SincFilter filter(sinc4);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> data(2 * 40);
    for (float& x : data)
        x = sample(random);
    const float* centre = data.data() + 2 * 20;
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<double> positions{0.0, 1.0 / 128.0, 0.5, 1.0 - 1e-9};
    for (int i = 0; i < 200; ++i)
        positions.push_back(position(random));
    for (double p : positions)
        for (double ratio : {1.0, 1.5, 128.0})
        {
            float a[2], b[2];
            Vesk::DSP::detail::sincFrameGeneric<2>(filter, centre, p, ratio, a);
            Vesk::DSP::detail::sincFramePhased<2>(filter, centre, p, b);
            EXPECT_NEAR(a[0], b[0], 1e-6) << p;
            EXPECT_NEAR(a[1], b[1], 1e-6) << p;
        }
}

TEST(SrPushConverter, RatioRampsAcrossACall)
{
    // A sine of period 64 frames: 8 frames at ratio 1 (all held back as the
    // kernel's look-ahead), then one call of 400 frames with room for 1000
    // output frames at ratio 2. Frame k of that call uses 1 + k / 1000, so it
    // lies at input position S_k = sum of 1 / (1 + j / 1000) over j < k.
    const double period = 64.0;
    std::vector<float> input(2 * 408);
    for (std::size_t n = 0; n < 408; ++n)
        input[2 * n] = input[2 * n + 1] = float(std::sin(2.0 * std::numbers::pi * double(n) / period));

    SrPushConverter<2> converter(kernel());
    std::vector<float> scratch(2 * 1000);
    EXPECT_EQ(converter.process(input.data(), 8, scratch.data(), 1000, 1.0).framesGenerated, 0u);
    EXPECT_EQ(converter.previousRatio(), 1.0);
    const auto result = converter.process(input.data() + 16, 400, scratch.data(), 1000, 2.0);
    EXPECT_EQ(result.framesUsed, 400u);
    EXPECT_EQ(converter.previousRatio(), 2.0);

    std::vector<double> positions;
    for (double s = 0.0; s < 408.0 - 11.0; s += 1.0 / (1.0 + double(positions.size() - 1) / 1000.0))
        positions.push_back(s);
    ASSERT_EQ(result.framesGenerated, positions.size());
    for (std::size_t k = 40; k < positions.size(); ++k) // past the sine's onset
        ASSERT_NEAR(scratch[2 * k], std::sin(2.0 * std::numbers::pi * positions[k] / period), 5e-4) << k;
    EXPECT_GT(positions.size(), 470u); // the ratio reached about 1.47 by the end
}

TEST(SrPushConverter, FollowsARatioRampAcrossCalls)
{
    // The tape's use: 8 frames per call while the ratio climbs from 1 to 2 over
    // 2000 calls. The output count follows the ratio, and the converted sine
    // stays smooth (no frame lost, repeated or misplaced at call boundaries).
    SrPushConverter<2> converter(kernel());
    const double f = 0.01;
    const auto input = stereoSine(16000, f);
    std::vector<float> scratch(2 * 1024), out;
    double expected = -11.0; // the kernel's look-ahead
    for (std::size_t call = 0; call < 2000; ++call)
    {
        const double ratio = 1.0 + double(call) / 2000.0;
        const auto r = converter.process(input.data() + 16 * call, 8, scratch.data(), 1024, ratio);
        ASSERT_EQ(r.framesUsed, 8u);
        for (std::size_t k = 0; k < r.framesGenerated; ++k)
            out.push_back(scratch[2 * k]);
        expected += 8.0 * ratio;
    }
    EXPECT_NEAR(double(out.size()), expected, 12.0);
    // Second differences of a 0.5-amplitude sine at <= 0.01 cycles per output frame.
    const double limit = 0.5 * std::pow(2.0 * std::numbers::pi * f, 2.0) * 1.01 + 1e-4;
    for (std::size_t k = 100; k + 1 < out.size(); ++k)
        ASSERT_LT(std::fabs(out[k + 1] - 2.0f * out[k] + out[k - 1]), limit) << k;
}

TEST(SrPushConverter, KeepsInputWhenTheOutputIsFull)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> input(2 * 300);
    for (float& x : input)
        x = sample(random);

    SrPushConverter<2> whole(kernel());
    std::vector<float> reference(2 * 1000);
    const auto all = whole.process(input.data(), 300, reference.data(), 1000, 2.0);

    SrPushConverter<2> split(kernel());
    std::vector<float> out;
    std::vector<float> scratch(2 * 50);
    std::size_t used = 0;
    for (int call = 0; call < 40; ++call)
    {
        const auto r = split.process(input.data() + 2 * used, 300 - used, scratch.data(), 50, 2.0);
        used += r.framesUsed;
        out.insert(out.end(), scratch.begin(), scratch.begin() + std::ptrdiff_t(2 * r.framesGenerated));
    }
    EXPECT_EQ(used, 300u);
    ASSERT_EQ(out.size(), 2 * all.framesGenerated);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], reference[i]) << i;
}

TEST(SrPushConverter, ProcessingDoesNotAllocate)
{
    SrPushConverter<2> converter(kernel());
    const auto input = stereoSine(4096, 0.01);
    std::vector<float> scratch(2 * 1024);
    Morvel::Testing::NoAllocationGuard guard;
    for (std::size_t at = 0; at + 16 <= input.size(); at += 16)
        converter.process(input.data() + at, 8, scratch.data(), 1024, at % 64 == 0 ? 0.3 : 5.0);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}
