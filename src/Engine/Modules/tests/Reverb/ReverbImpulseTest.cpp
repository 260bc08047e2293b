/*
 * Feeds a single impulse to the reverb for each pairing of program and effect choice, then checks
 * how the energy of four seconds of output falls in each channel. Parameter values are set on the
 * fixture before build(), and the rendered samples gather in r.out, which the checks read
 * afterwards. The instantiation at the end supplies the two indices that GetParam() hands to the
 * test body.
 */
#include "../StereoEffectFixture.h"

#include "Engine/Modules/ReverbModule.h"
#include "Engine/Processors/ReverbProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

/// (program, effect type): every program with the effect off and with "Shimmer Mega".
class ReverbImpulse : public testing::TestWithParam<std::tuple<unsigned, unsigned>> {};

TEST_P(ReverbImpulse, TheResponseDecaysSecondBySecondAndDiffersBetweenChannels)
{
    auto const [program, effect] = GetParam();
    constexpr std::size_t second = 48000;
    constexpr std::size_t seconds = 4;
    StereoEffectFixture<ReverbModule> r(480);
    r.set(*r.settings().roomType, program);
    r.set(*r.settings().effectType, effect);
    r.set(*r.settings().effectDepth, DenormalisedValue<float>{effect != 0 ? 50.0f : 0.0f});
    r.build();
    for (auto& channel : r.out) {
        channel.reserve(seconds * second);
    }
    r.feed({1.0f});
    r.runTo(seconds * second);

    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        std::vector<double> energy(seconds, 0.0);
        for (std::size_t i = 0; i < seconds * second; ++i) {
            float const v = r.out[c][i];
            ASSERT_TRUE(std::isfinite(v)) << i;
            // Integer division picks the second: sample 47999 counts towards energy[0] and sample
            // 48000 towards energy[1].
            energy[i / second] += double(v) * v;
        }
        for (std::size_t s = 1; s < seconds; ++s) {
            // A short room may fall silent: the processor then writes exact zeros.
            EXPECT_TRUE(energy[s] < energy[s - 1] || energy[s - 1] == 0.0) << "second " << s << ": " << energy[s];
        }
        EXPECT_GT(energy[1], 0.0) << "a tail";
    }
    // Whole channels are compared, so one differing sample is enough.
    EXPECT_NE(r.out[0], r.out[1]);
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ReverbImpulse,
                         testing::Combine(testing::Range(0u, 7u), testing::Values(0u, 3u)),
                         [](auto const& info) {
                             // Test names may hold only letters, digits and underscores, so spaces
                             // are dropped: program 3 with effect 3 becomes
                             // NaturalHallShimmerMega.
                             std::string name(Vesk::Reverb::c_progSet[std::get<0>(info.param)].name);
                             std::erase(name, ' ');
                             return name + (std::get<1>(info.param) == 0 ? "" : "ShimmerMega");
                         });

} // namespace
