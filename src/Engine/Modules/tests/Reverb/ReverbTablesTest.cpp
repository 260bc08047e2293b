#include "Engine/Processors/Reverb/ReverbTables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string_view>

using namespace Vesk::Reverb;

namespace {

/// 64-bit FNV-1a over the little-endian bytes of what is fed to it.
struct Fnv1a {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    void byte(std::uint8_t b) { hash = (hash ^ b) * 0x100000001b3ull; }
    void text(std::string_view s)
    {
        for (char c : s) {
            byte(static_cast<std::uint8_t>(c));
        }
        byte(0);
    }
    template <typename T>
    void word(T v)
    {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void number(float v) { word(std::bit_cast<std::uint32_t>(v)); }
    void number(std::uint64_t v) { word(v); }
};

} // namespace

// The sums were taken over the published decimal tables (each value rounded
// to single precision, names without quotes), so a changed digit, name or
// field order fails.
TEST(ReverbTables, ProgramAndPitchSetsHoldThePublishedValues)
{
    Fnv1a programs;
    for (auto const& p : c_progSet) {
        programs.text(p.name);
        for (float v : {p.outputGain, p.crossMixAngle, p.modulationDepth, p.modulationRate, p.tankInputGain,
                        p.lowBandGain, p.highBandGain, p.lowBandDecay, p.highBandDecay, p.crossover}) {
            programs.number(v);
        }
        programs.number(p.inputStages);
        programs.number(p.inputFeedback);
        programs.number(p.inputShortest);
        for (float v : {p.inputRatio, p.inputCurve, p.inputDamping}) {
            programs.number(v);
        }
        programs.number(p.outputStages);
        programs.number(p.outputFeedback);
        programs.number(p.outputShortest);
        for (float v : {p.outputRatio, p.outputCurve, p.outputDamping, p.lowBandSize, p.highBandSize, p.sizeSpread,
                        p.lineCurve, p.earlyReflectionLevel, p.networkInputLevel, p.networkDamping, p.toneHighPass,
                        p.tonePeakFrequency, p.tonePeakQ, p.tonePeakGain, p.toneLowPass}) {
            programs.number(v);
        }
    }
    EXPECT_EQ(programs.hash, 0x9bf35a795226adb6ull);

    Fnv1a pitchSets;
    for (auto const& set : c_pitchSet) {
        pitchSets.text(set.name);
        pitchSets.number(set.feedback);
        for (float shift : set.shifts) {
            pitchSets.number(shift);
        }
    }
    EXPECT_EQ(pitchSets.hash, 0xf827d9dcc8f4b8e3ull);

    // The names that differ from the option texts, as they are.
    EXPECT_EQ(c_progSet[3].name, "Natural Hall");
    EXPECT_EQ(c_progSet[4].name, "Dark Hall");
    EXPECT_EQ(c_pitchSet[4].name, "5th only ");
    EXPECT_EQ(c_pitchSet[5].name, "organ ");
}
