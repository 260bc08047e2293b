/*
 * Checks biquad coefficients and sample routines against independent references and against one
 * another. The first two tests compare computed coefficients with the helpers cookbook and
 * symmetricPeak over one shared table of designs. The next steps specialised filters beside the
 * general recurrence, starting both from the same state at each sample so that rounding
 * differences do not build up. The rest cover an unknown type, identity designs, the symmetry of
 * boost and cut and a lower bound on Q, then count allocations while coefficients change and
 * blocks are processed.
 */
#include "DSP/Biquad.h"
#include "DSP/Filter/BiquadFilterRenderer.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "DSP/Testing/Reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace Vesk::DSP;
using namespace Vesk::DSP::TestSupport;

void expectCoefficients(float b0, float b1, float b2, float a1, float a2, const Coefficients& ref, double tolerance = 2e-5)
{
    // The tolerance is absolute for wanted values up to magnitude 1 and relative above that: with
    // 1e-4, a wanted -1.9 may be missed by 1.9e-4, a wanted 0.01 still by 1e-4.
    auto near = [&](float got, double want, const char* name) {
        EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::fabs(want))) << name;
    };
    near(b0, ref.b0, "b0");
    near(b1, ref.b1, "b1");
    near(b2, ref.b2, "b2");
    near(a1, ref.a1, "a1");
    near(a2, ref.a2, "a2");
}

struct Design
{
    // The table below fills these by position, so their order must not change.
    float fs, f, q, gain;
};
// The ratio of cut-off to rate runs from 40/48000, about 0.0008, to 15000/48000, about 0.31, with
// both boosts and cuts.
const Design kDesigns[] = {
    {48000, 1000, 0.70710677f, 6},  {48000, 100, 2.5f, -9},  {44100, 8000, 0.5f, 12}, {96000, 20000, 1.0f, -3},
    {48000, 15000, 4.0f, 18},       {48000, 40, 0.3f, -18},
};

// Every type against the cookbook's analog prototypes through an independent
// bilinear transform (in double).
TEST(Biquad, CoefficientsOfEveryTypeMatchTheCookbookPrototypes)
{
    struct TypeCase
    {
        Biquad::FilterType type;
        Prototype prototype;
        bool symmetricPeak;
    };
    const TypeCase types[] = {
        {Biquad::LowPass, Prototype::LowPass, false},   {Biquad::HighPass, Prototype::HighPass, false},
        {Biquad::BandPass, Prototype::BandPass, false}, {Biquad::Notch, Prototype::Notch, false},
        {Biquad::Peak, Prototype::Peak, true},          {Biquad::LowShelf, Prototype::LowShelf, false},
        {Biquad::HighShelf, Prototype::HighShelf, false}, {Biquad::AllPass, Prototype::AllPass, false},
    };
    for (const auto& t : types)
        for (const Design& d : kDesigns)
        {
            SCOPED_TRACE(testing::Message() << "type " << t.type << " fs " << d.fs << " f " << d.f << " q " << d.q << " g " << d.gain);
            Biquad b;
            b.computeCoefficients(t.type, d.fs, d.f, d.q, d.gain);
            // The peak is held against symmetricPeak, the reference that PeakBiquad and the
            // renderer's peak kernel must match as well.
            const auto ref = t.symmetricPeak ? symmetricPeak(d.fs, d.f, d.q, d.gain) : cookbook(t.prototype, d.fs, d.f, d.q, d.gain);
            // Types 1 to 5 work in single precision from tan(pi f / fs).
            expectCoefficients(b.b0(), b.b1(), b.b2(), b.a1(), b.a2(), ref, t.type <= Biquad::Peak ? 1e-4 : 2e-6);
        }

    Biquad gain;
    // Gain has no prototype, so it is checked apart from the table: -6 dB is a factor of
    // 10^(-0.3), about 0.501.
    gain.computeCoefficients(Biquad::Gain, 48000, 1000, 1, -6);
    EXPECT_NEAR(gain.b0(), std::pow(10.0, -6.0 / 20.0), 1e-7);
}

TEST(Biquad, SideChainAndRendererKernelsMatchTheSameReferences)
{
    for (const Design& d : kDesigns)
    {
        SCOPED_TRACE(testing::Message() << "fs " << d.fs << " f " << d.f << " q " << d.q << " g " << d.gain);
        HighPassBiquad hp(d.fs);
        hp.computeCoefficients(d.f, d.q);
        // The numerator is b0 times 1, -2, 1, so b0() supplies three of the five values.
        expectCoefficients(hp.b0(), -2 * hp.b0(), hp.b0(), hp.a1(), hp.a2(), cookbook(Prototype::HighPass, d.fs, d.f, d.q, 0), 1e-4);

        PeakBiquad peak(d.fs);
        peak.computeCoefficients(d.f, d.gain, d.q);
        // b1() is passed for a1 as well, because a peak has the same middle coefficient in
        // numerator and denominator.
        expectCoefficients(peak.b0(), peak.b1(), peak.b2(), peak.b1(), peak.a2(), symmetricPeak(d.fs, d.f, d.q, d.gain), 1e-4);

        Filter::BiquadPeakKernel pk;
        // The kernels take gain before cut-off and Q, unlike computeCoefficients above. All are
        // floats, so a swapped pair would still compile.
        pk.compute(d.fs, d.gain, d.f, d.q);
        expectCoefficients(pk.b0, pk.b1, pk.b2, pk.b1, pk.a2, symmetricPeak(d.fs, d.f, d.q, d.gain), 1e-4);

        Filter::BiquadShelvingKernel<Filter::ShelvingType::LowShelf> low;
        low.compute(d.fs, d.gain, d.f, d.q);
        expectCoefficients(low.b0, low.b1, low.b2, low.a1, low.a2, cookbook(Prototype::LowShelf, d.fs, d.f, d.q, d.gain), 2e-6);
        Filter::BiquadShelvingKernel<Filter::ShelvingType::HighShelf> high;
        high.compute(d.fs, d.gain, d.f, d.q);
        expectCoefficients(high.b0, high.b1, high.b2, high.a1, high.a2, cookbook(Prototype::HighShelf, d.fs, d.f, d.q, d.gain), 2e-6);
    }
}

// Each specialised routine computes one step of the general recurrence to
// within rounding (a few units in the last place), from whatever state the
// filter is in, for random designs of its type; the block routine equals the
// single-sample one.
TEST(Biquad, SpecialisedRoutinesEqualTheGeneralRecurrence)
{
    std::minstd_rand gen(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> x(512);
    for (auto& v : x)
        v = unit(gen);

    for (int type = 0; type <= 8; ++type)
        for (int trial = 0; trial < 20; ++trial)
        {
            // The exponent spreads the cut-offs evenly on a logarithmic scale: a draw of -1 gives
            // 20 Hz, 0 gives about 632 Hz, 1 gives 20 kHz.
            const float f = 20.0f * std::pow(1000.0f, 0.5f * (unit(gen) + 1.0f)); // 20 Hz .. 20 kHz
            const float q = 0.2f + 4.0f * (unit(gen) + 1.0f);
            const float g = 18.0f * unit(gen);
            Biquad special;
            special.computeCoefficients(static_cast<Biquad::FilterType>(type), 48000.0f, f, q, g);
            // Copied before the first sample, so the block run starts from the same state as the
            // stepped run below.
            Biquad block = special;
            std::vector<float> blockOut(x.size());
            block.processBlock(x.data(), blockOut.data(), x.size());

            for (std::size_t i = 0; i < x.size(); ++i)
            {
                // Taking a new copy for each sample limits the comparison to a single step. The
                // copy brings the states along, and setCoefficients then has it run the general
                // recurrence with the same five values.
                Biquad generic = special; // same state
                generic.setCoefficients(special.b0(), special.b1(), special.b2(), special.a1(), special.a2());
                // Rounding error follows the size of the terms added, not of their sum, which may
                // nearly cancel. The tiny constant keeps the tolerance above zero when input and
                // states are all zero.
                const float scale = std::fabs(x[i]) + std::fabs(special.s1()) + std::fabs(special.s2()) + 1e-30f;
                const float want = generic.step(x[i]);
                const float got = special.step(x[i]);
                ASSERT_NEAR(got, want, 4.0f * 1.2e-7f * scale) << "type " << type << " f " << f << " q " << q << " sample " << i;
                ASSERT_NEAR(special.s1(), generic.s1(), 8.0f * 1.2e-7f * (scale + std::fabs(want)));
                ASSERT_EQ(blockOut[i], got) << "block and single-sample routines differ, type " << type;
            }
        }
}

TEST(Biquad, EdgeCases)
{
    Biquad b;
    b.computeCoefficients(Biquad::LowPass, 48000, 1000, 0.7f, 0);
    float out;
    const float in = 1.0f;
    // One sample of 1 leaves a state behind, so the checks below can tell a kept state from a
    // cleared one.
    b.processBlock(&in, &out, 1);
    const float s1 = b.s1();

    // An unknown type changes nothing: coefficients, states, routines.
    const Biquad before = b;
    b.computeCoefficients(static_cast<Biquad::FilterType>(9), 44100, 50, 3, 3);
    EXPECT_EQ(b.b0(), before.b0());
    EXPECT_EQ(b.a2(), before.a2());
    EXPECT_EQ(b.s1(), s1);
    EXPECT_TRUE(b.stepRoutine() == before.stepRoutine());

    // 0 dB gain passes the signal and leaves the states as they are.
    b.computeCoefficients(Biquad::Gain, 48000, 1000, 1, 0);
    EXPECT_EQ(b.step(0.3f), 0.3f);
    EXPECT_EQ(b.s1(), s1);

    // A 0 dB peak is the identity; the all-pass has b2 == 1 exactly.
    b.computeCoefficients(Biquad::Peak, 48000, 3000, 2, 0);
    EXPECT_EQ(b.b0(), 1.0f);
    // With b0 at 1 and the other two pairs equal, numerator and denominator are the same
    // polynomial, so the response is 1 at every frequency.
    EXPECT_EQ(b.b1(), b.a1());
    EXPECT_EQ(b.b2(), b.a2());
    for (float f : {20.0f, 1000.0f, 23000.0f})
    {
        b.computeCoefficients(Biquad::AllPass, 48000, f, 0.3f, 0);
        EXPECT_EQ(b.b2(), 1.0f);
    }

    // A cut mirrors the boost.
    Biquad boost, cut;
    boost.computeCoefficients(Biquad::Peak, 48000, 2000, 1.5f, 6);
    cut.computeCoefficients(Biquad::Peak, 48000, 2000, 1.5f, -6);
    auto resp = [](const Biquad& q, double f) {
        return response({q.b0(), q.b1(), q.b2(), q.a1(), q.a2()}, 48000, f);
    };
    // At the 2 kHz centre the gains are about 1.995 and 0.501, with product 1; the product must
    // hold away from the centre too.
    for (double f : {100.0, 1000.0, 2000.0, 7000.0})
        EXPECT_NEAR(std::abs(resp(boost, f) * resp(cut, f)), 1.0, 1e-5);

    // PeakBiquad: Q of 0 or below is 0.01.
    PeakBiquad p0(48000), pNeg(48000), pSmall(48000);
    p0.computeCoefficients(1000, 6, 0);
    pNeg.computeCoefficients(1000, 6, -2);
    pSmall.computeCoefficients(1000, 6, 0.01f);
    EXPECT_EQ(p0.b0(), pSmall.b0());
    EXPECT_EQ(pNeg.b2(), pSmall.b2());
    EXPECT_EQ(pNeg.a2(), pSmall.a2());
}

TEST(Biquad, ProcessingNeverAllocates)
{
    std::vector<float> x(256, 0.25f), y(256);
    Biquad b;
    HighPassBiquad hp(48000);
    PeakBiquad peak(48000);
    // The buffers and filters are built before the guard, so their own allocations stay out of the
    // count.
    Morvel::Testing::NoAllocationGuard guard;
    for (int type = 0; type <= 8; ++type)
    {
        b.computeCoefficients(static_cast<Biquad::FilterType>(type), 48000, 1000, 1, 3);
        b.processBlock(x.data(), y.data(), x.size());
    }
    hp.computeCoefficients(100, 0.7f);
    hp.processBlock(x.data(), y.data(), x.size());
    peak.computeCoefficients(100, 3, 0.7f);
    peak.processBlock(x.data(), y.data(), x.size());
    EXPECT_EQ(guard.allocations(), 0u);
}
} // namespace
