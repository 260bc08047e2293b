#include "Engine/Processors/Reverb/ReverbTables.h"

namespace Vesk::Reverb {

// Names are internal labels (two end in a space); users see the options of "Effect Type".
// clang-format off
std::array<PitchSetRecord, 17> const c_pitchSet{{
    {"none", 0.0f, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
    {"shimmer", 0.0f, {12.0f, 12.01f, 11.97f, 12.02f, 11.99f, 11.98f, 24.0f, 23.99f}},
    {"shimmer bright", 0.0f, {11.99f, 24.01f, 24.0f, 12.02f, 12.012f, 23.99f, 24.1f, 23.9f}},
    {"shimmer mega", 0.6f, {12.0f, 12.01f, -12.0f, 24.0f, 12.02f, -24.0f, -12.01f, 23.99f}},
    {"5th only ", 0.4f, {7.0f, 7.1f, 6.9f, -5.0f, 12.02f, 7.02f, 19.1f, -5.1f}},
    {"organ ", 0.4f, {12.0f, 12.1f, 11.9f, -5.0f, 24.02f, 7.0f, 19.1f, 0.01f}},
    {"organ deep", 0.4f, {12.0f, -12.0f, -5.0f, 7.0f, 12.0f, 4.0f, -24.0f, -12.01f}},
    {"organ bright", 0.4f, {12.0f, -5.0f, 24.0f, 19.0f, 12.1f, 7.0f, 12.01f, 6.99f}},
    {"darkness", 0.3f, {-4.0f, -4.2f, -4.01f, -5.0f, -12.0f, -7.0f, -24.0f, 19.1f}},
    {"eerie up", 0.97f, {0.42f, 0.16f, 0.22f, 0.3f, 0.25f, 0.3f, 0.31f, 0.0f}},
    {"eerie down", 0.97f, {-0.42f, -0.16f, -0.22f, -0.3f, -0.25f, -0.4f, -0.2f, 0.0f}},
    {"detune slight", 0.1f, {-0.02f, -0.03f, -0.01f, 0.03f, 0.02f, 0.01f, 0.021f, 0.012f}},
    {"detune strong", 0.3f, {-0.12f, -0.03f, -0.1f, 0.15f, 0.12f, 0.1f, 0.18f, 0.18f}},
    {"tolm #1", 0.0f, {-3.0f, -7.0f, -9.0f, -3.0f, -7.0f, -9.01f, 0.0f, -7.1f}},
    {"tolm #2", 0.0f, {-4.0f, -6.0f, -9.0f, -4.0f, -6.01f, -9.01f, 0.0f, -7.1f}},
    {"chromazone", 0.5f, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f}},
    {"cluster", 0.9f, {0.5f, 1.0f, 1.5f, 2.0f, -0.5f, -1.0f, -1.5f, -2.0f}},
}};
// clang-format on

} // namespace Vesk::Reverb
