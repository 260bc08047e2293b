#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

/// The tempo divisions both delay effects offer: option n of every
/// tempo-division parameter is row n, its name and its length in whole notes
/// (a 4/4 bar is 1).
class DelaySemantics {
public:
    struct Division {
        std::string_view name;
        float wholeNotes;
    };

    static constexpr std::size_t divisionCount = 32;

    /// A new copy of the 32 names, in index order.
    static std::vector<std::string> getMonikersForTempoSync();

    /// The length of row `index` in whole notes; `index` must be below 32.
    static float getFactorForTempoSync(std::size_t index) noexcept { return divisions[index].wholeNotes; }

    /// 60000 / tempo × 4 × factor: the row's length in milliseconds at `bpm`.
    static float millisecondsAt(std::size_t index, float bpm) noexcept
    {
        return 60000.0f / bpm * 4.0f * getFactorForTempoSync(index);
    }

    // clang-format off
    static constexpr std::array<Division, divisionCount> divisions{{
        {"1/32", 1.0f / 32.0f},          {"1/16", 1.0f / 16.0f},          {"1/8", 1.0f / 8.0f},
        {"1/4", 1.0f / 4.0f},            {"1/2", 1.0f / 2.0f},
        {"1/32 triplet", 1.0f / 48.0f},  {"1/16 triplet", 1.0f / 24.0f},  {"1/8 triplet", 1.0f / 12.0f},
        {"1/4 triplet", 1.0f / 6.0f},    {"1/2 triplet", 1.0f / 3.0f},    {"1/1 triplet", 2.0f / 3.0f},
        {"1/32 dotted", 3.0f / 64.0f},   {"1/16 dotted", 3.0f / 32.0f},   {"1/8 dotted", 3.0f / 16.0f},
        {"1/4 dotted", 3.0f / 8.0f},     {"1/2 dotted", 3.0f / 4.0f},     {"1/1 dotted", 3.0f / 2.0f},
        {"1 bar 4/4", 1.0f},             {"2 bars 4/4", 2.0f},            {"3 bars 4/4", 3.0f},
        {"4 bars 4/4", 4.0f},
        {"1 bar 3/4", 3.0f / 4.0f},      {"2 bars 3/4", 3.0f / 2.0f},     {"3 bars 3/4", 9.0f / 4.0f},
        {"4 bars 3/4", 3.0f},
        {"1 bar 5/4", 5.0f / 4.0f},      {"2 bar 5/4", 5.0f / 2.0f},
        {"1 bar 7/4", 7.0f / 4.0f},      {"2 bar 7/4", 7.0f / 2.0f},
        {"1 bar 11/4", 11.0f / 4.0f},    {"1 bar 13/4", 13.0f / 4.0f},    {"1 bar 15/4", 15.0f / 4.0f},
    }};
    // clang-format on
};

} // namespace Vesk::Engine
