#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

// Band-limited single-cycle tables of eleven waveforms, built once per process
// and shared read-only by every oscillator. Each waveform has sixteen tables
// with fewer and fewer harmonics, so that an oscillator can pick for its
// pitch the richest table that does not alias.
namespace Vesk::DSP
{
enum class BasicWave : std::uint32_t
{
    Sine = 0,
    Triangle,
    Saw,
    SharkFin,
    Square,
    Pulse,
    Pulse1,
    NoiseFloor,
    White,
    RectifiedSine,
    RectifiedTriangle,
};

inline constexpr std::array<std::string_view, 11> waveTablesAsString = {
    "Sine", "Triangle", "Saw", "SharkFin", "Square", "Pulse", "Pulse1", "NoiseFloor", "White", "RectifiedSine", "RectifiedTriangle",
};

struct WaveTable
{
    static constexpr std::size_t kLength = 2048;
    float topFrequency = 0.0f;                  // 0.6 / harmonic limit, cycles per sample
    std::array<float, kLength + 1> samples{};   // one cycle and a guard sample equal to sample 0
};

struct WaveTableSet
{
    std::uint32_t waveform = 0;
    std::vector<WaveTable> tables; // from the most harmonics to the fewest
};

class WaveTableStore
{
public:
    static constexpr std::size_t kWaveforms = 11;

    // Builds s_wtbls the first time; later calls return at once. Safe from
    // several threads (every caller waits until the tables exist).
    static void prefillTablesOnce();

    static WaveTableSet fftFromSlice(const std::vector<float>& slice);
    // In-place complex FFT, no normalisation: X[m] = sum x[n] e^(-2 pi i m n / N).
    static void smallFft(std::vector<float>& real, std::vector<float>& imaginary);
    static WaveTableSet addSet(std::vector<float>& real, std::vector<float>& imaginary);
    static float makeWaveTable(std::vector<float>& real, std::vector<float>& imaginary, float scale, float topFrequency,
                               std::vector<WaveTable>& tables);

    // The single cycle of a waveform (noise waveforms draw fresh values).
    static std::vector<float> cycle(BasicWave wave);

    static std::vector<WaveTableSet> s_wtbls;
};
} // namespace Vesk::DSP
