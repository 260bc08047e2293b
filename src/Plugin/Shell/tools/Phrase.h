#pragma once

// The demo phrase: C4, E4, G4 and C5 for half a second each, then the four
// together for a second. The Ardour tests play the same notes from Lua.

#include <array>
#include <cmath>

namespace Vesk::Plugin::Demo {

struct PhraseNote {
    int key;
    double start; // seconds
    double end;
};

inline constexpr std::array<PhraseNote, 8> phrase{{
    {60, 0.0, 0.5},
    {64, 0.5, 1.0},
    {67, 1.0, 1.5},
    {72, 1.5, 2.0},
    {60, 2.0, 3.0},
    {64, 2.0, 3.0},
    {67, 2.0, 3.0},
    {72, 2.0, 3.0},
}};
/// The notes played alone, whose pitch is measured.
inline constexpr std::size_t soloNotes = 4;
inline constexpr double phraseSeconds = 3.0;

inline double equalTemperedHz(int key)
{
    return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}

} // namespace Vesk::Plugin::Demo
