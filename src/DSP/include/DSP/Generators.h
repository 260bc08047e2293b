#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

// Noise sources and the test-signal oscillator's waveform set-up.
namespace Vesk::DSP
{
// The minimal standard generator: x = 48271 x mod (2^31 - 1).
class MinimalStandardGenerator
{
public:
    static constexpr std::uint32_t kModulus = 2147483647u;

    explicit MinimalStandardGenerator(std::uint32_t seed = 1) noexcept { seed_(seed); }

    // A seed taken modulo 2^31 - 1, and 1 where that gives 0.
    void seed_(std::uint32_t seed) noexcept
    {
        m_state = seed % kModulus;
        if (m_state == 0)
            m_state = 1;
    }

    std::uint32_t next() noexcept
    {
        m_state = static_cast<std::uint32_t>(static_cast<std::uint64_t>(m_state) * 48271u % kModulus);
        return m_state;
    }
    std::uint32_t state() const noexcept { return m_state; }

    // u = (x - 1) 2^-31 in [0, 1).
    float uniform() noexcept;

private:
    std::uint32_t m_state = 1;
};

struct NoiseRange
{
    float lower = -1.0f;
    float upper = 1.0f;
    float at(float u) const noexcept { return lower + (upper - lower) * u; }
};

class NoiseGenerator
{
public:
    enum NoiseClass : std::int32_t
    {
        White = 0,
        Pink = 1,
        Brown = 2,
        NoiseFloor = 3,
    };
    static constexpr float kNoiseFloorScale = 0x1p-14f;
    static constexpr float kPinkScale = 0.104488f;

    // Seeds from the process's rand(): call it off the audio thread.
    explicit NoiseGenerator(std::int32_t noiseClass);
    // Fixed seeds (reproducible sequences).
    NoiseGenerator(std::int32_t noiseClass, std::uint32_t whiteSeed, std::uint32_t pinkSeed, std::uint32_t brownSeed);

    void processBlock(float* out, std::size_t count) noexcept;

    void setNoiseClass(std::int32_t noiseClass) noexcept { m_class = noiseClass; }
    // Restarts the random source of the selected class from `seed` (the
    // Mersenne Twister for Brown, the pink source for Pink, the white source
    // otherwise); every filter state and the other sources carry on.
    void reseed(std::uint32_t seed) noexcept;
    std::int32_t noiseClass() const noexcept { return m_class; }
    void setWhiteRange(NoiseRange r) noexcept { m_whiteRange = r; }
    void setPinkRange(NoiseRange r) noexcept { m_pinkRange = r; }
    void setBrownRange(NoiseRange r) noexcept { m_brownRange = r; }

    const MinimalStandardGenerator& whiteGenerator() const noexcept { return m_white; }
    const MinimalStandardGenerator& pinkGenerator() const noexcept { return m_pink; }
    const std::mt19937& brownEngine() const noexcept { return m_brownEngine; }

private:
    std::int32_t m_class;
    MinimalStandardGenerator m_white;
    NoiseRange m_whiteRange;
    float m_b[7] = {0.322f, 0.32f, 0.46f, 0.3f, 0.286f, 0.001f, 0.066f};
    NoiseRange m_pinkRange;
    MinimalStandardGenerator m_pink{5489};
    float m_brownWalk = 0.0f;
    float m_brownCoefficient = 0.9937365f;
    float m_brownOutput = 0.0f;
    NoiseRange m_brownRange;
    std::mt19937 m_brownEngine;
};

enum class WaveForm : std::int32_t
{
    Sine = 0,
    Triangle = 1,
    Saw = 2,
    SharkFin = 3,
    Square = 4,
    Pulse70 = 5,
    Pulse85 = 6,
    RandomDoublets = 7,
};

// The waveform state of the test-signal oscillator; the signal generator
// processor renders the shapes from it.
class WaveGenerator
{
public:
    // Seeds its own generator from rand(): call it off the audio thread.
    WaveGenerator();
    explicit WaveGenerator(std::uint32_t seed) noexcept : m_random(seed) {}

    // The second and third arguments are not used. Safe on the audio thread:
    // the random waveform draws from the generator's own minimal standard
    // generator, never from rand().
    void setWaveForm(WaveForm waveform, bool = false, unsigned = 0) noexcept;

    void setPhase(float phase) noexcept { m_phase = phase; }
    WaveForm waveForm() const noexcept { return m_waveform; }
    std::int32_t shape() const noexcept { return m_shape; }
    float firstEdge() const noexcept { return m_firstEdge; }
    float secondEdge() const noexcept { return m_secondEdge; }
    float width() const noexcept { return m_width; }
    float phase() const noexcept { return m_phase; }
    float secondPhase() const noexcept { return m_secondPhase; }
    std::uint32_t randomState() const noexcept { return m_randomState; }

private:
    WaveForm m_waveform = WaveForm::Sine;
    std::int32_t m_shape = 0;
    float m_firstEdge = 0.0f;
    float m_secondEdge = 0.5f;
    float m_width = 0.5f;
    float m_phase = 0.0f;
    float m_secondPhase = 0.0f;
    std::uint32_t m_randomState = 1;
    MinimalStandardGenerator m_random;
};
} // namespace Vesk::DSP
