/*
 * Fills buffers with white, noise-floor, pink or brown noise, and prepares the shape and edge
 * positions of a wave generator. Each noise class draws uniform numbers from its own engine, maps
 * them through a range object and, for pink and brown, passes them through filter state that
 * persists between blocks.
 */
#include "DSP/Generators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Vesk::DSP
{
namespace
{
// The largest float below 1: (x - 1) 2^-31 and y 2^-32 round up to 1 in
// single precision for the topmost values, which would leave [0, 1).
constexpr float kBelowOne = 0x1.fffffep-1f;

float mersenneUniform(std::mt19937& engine) noexcept
{
    return std::min(static_cast<float>(engine()) * 0x1p-32f, kBelowOne);
}

std::uint32_t randSeed()
{
    // Seeds come from std::rand, so they repeat from run to run unless the program calls
    // std::srand.
    return static_cast<std::uint32_t>(std::rand());
}
} // namespace

float MinimalStandardGenerator::uniform() noexcept
{
    // The engine never yields 0, so 1 is taken off to let the range start at exactly 0.
    return std::min(static_cast<float>(next() - 1u) * 0x1p-31f, kBelowOne);
}

NoiseGenerator::NoiseGenerator(std::int32_t noiseClass, std::uint32_t whiteSeed, std::uint32_t pinkSeed, std::uint32_t brownSeed)
    : m_class(noiseClass), m_white(whiteSeed), m_pink(pinkSeed), m_brownEngine(brownSeed)
{
}

NoiseGenerator::NoiseGenerator(std::int32_t noiseClass) : NoiseGenerator(noiseClass, randSeed(), 5489, 5489)
{
    // Replaces the seed of the engine this class uses, which for pink and brown was still the
    // fixed 5489.
    reseed(randSeed());
}

void NoiseGenerator::reseed(std::uint32_t seed) noexcept
{
    // Only the engine is seeded again; the pink filter states and the brown walk carry on from
    // where they were.
    if (m_class == Brown)
        m_brownEngine.seed(seed);
    else if (m_class == Pink)
        m_pink.seed_(seed);
    else
        m_white.seed_(seed);
}

void NoiseGenerator::processBlock(float* out, std::size_t count) noexcept
{
    switch (m_class)
    {
    case White:
        for (std::size_t i = 0; i < count; ++i)
            out[i] = m_whiteRange.at(m_white.uniform());
        return;
    case NoiseFloor:
        for (std::size_t i = 0; i < count; ++i)
            out[i] = m_whiteRange.at(m_white.uniform()) * kNoiseFloorScale;
        return;
    case Pink: {
        float* b = m_b;
        for (std::size_t i = 0; i < count; ++i)
        {
            const float w = m_pinkRange.at(m_pink.uniform());
            b[0] = 0.99886f * b[0] + 0.0555179f * w;
            b[1] = 0.99332f * b[1] + 0.0750759f * w;
            b[2] = 0.969f * b[2] + 0.153852f * w;
            b[3] = 0.8665f * b[3] + 0.3104856f * w;
            b[4] = 0.55f * b[4] + 0.5329522f * w;
            b[5] = -0.7616f * b[5] - 0.016898f * w;
            out[i] = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * w) * kPinkScale;
            // Stored after the sum, so this term adds the previous sample's noise to the output.
            b[6] = 0.115926f * w;
        }
        return;
    }
    case Brown:
        for (std::size_t i = 0; i < count; ++i)
        {
            const float w = m_brownRange.at(mersenneUniform(m_brownEngine));
            // A random walk, clamped so that it cannot drift out of -1 to 1; the one-pole on the
            // next line smooths its steps.
            m_brownWalk = std::clamp(m_brownWalk + 0.125f * w, -1.0f, 1.0f);
            m_brownOutput = (m_brownOutput - m_brownWalk) * m_brownCoefficient + m_brownWalk;
            out[i] = m_brownOutput;
        }
        return;
    default:
        return; // an unknown class writes nothing
    }
}

WaveGenerator::WaveGenerator() : m_random(randSeed()) {}

void WaveGenerator::setWaveForm(WaveForm waveform, bool, unsigned) noexcept
{
    struct Row
    {
        std::int32_t shape;
        float firstEdge, secondEdge, width;
    };
    static constexpr Row kRows[] = {
        {0, 0.0f, 0.5f, 0.5f}, {1, 0.0f, 0.5f, 0.5f}, {2, 0.0f, 0.5f, 0.5f},
        {3, 0.0f, 0.5f, 0.5f}, {4, 0.4f, 0.7f, 0.3f}, {5, 0.7f, 0.85f, 0.15f},
    };
    m_waveform = waveform;
    const auto w = static_cast<std::int32_t>(waveform);
    // Waveforms 1 to 6 map to rows 0 to 5, so the table and this range must grow together.
    if (w >= 1 && w <= 6)
    {
        const Row& row = kRows[w - 1];
        m_shape = row.shape;
        m_firstEdge = row.firstEdge;
        m_secondEdge = row.secondEdge;
        m_width = row.width;
        // Phase measured from the second edge. Adding 1 keeps it from going negative, so cutting
        // off the whole part wraps it: phase 0.75 with an edge at 0.5 gives 1.25, then 0.25.
        const float p = m_phase + 1.0f - m_secondEdge;
        m_secondPhase = p - std::trunc(p);
    }
    else if (waveform == WaveForm::RandomDoublets)
    {
        m_randomState = m_random.next(); // already in [1, 2^31 - 2]
    }
}
} // namespace Vesk::DSP
