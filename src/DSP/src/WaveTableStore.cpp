/*
 * Builds the shared set of band-limited tables for the basic waveforms. Each cycle is transformed
 * to a spectrum, and addSet() turns that back into a series of tables with fewer and fewer
 * harmonics, so that a player can pick one that does not alias at its pitch. prefillTablesOnce()
 * has to run before s_wtbls is read; it then levels the sets and stores each at the index of its
 * waveform.
 */
#include "DSP/WaveTableStore.h"

#include <cmath>
#include <mutex>
#include <random>
#include <utility>

namespace Vesk::DSP
{
std::vector<WaveTableSet> WaveTableStore::s_wtbls;

namespace
{
constexpr std::size_t N = WaveTable::kLength;
constexpr float kPi = 3.14159265358979f;
} // namespace

// In-place forward FFT without scaling. Both vectors must have the same length, a power of two.
void WaveTableStore::smallFft(std::vector<float>& re, std::vector<float>& im)
{
    const std::size_t n = re.size();
    // Puts the entries in bit-reversed order, which the passes below need. With 8 entries, index 1
    // (001) trades places with 4 (100). The test i < j makes each pair swap once, not back again.
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
        {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t e = 2; e <= n; e <<= 1)
    {
        const std::size_t h = e / 2;
        const float theta = -kPi / static_cast<float>(h);
        const float c = std::cos(theta), s = std::sin(theta);
        for (std::size_t block = 0; block < n; block += e)
        {
            float wr = 1.0f, wi = 0.0f;
            for (std::size_t k = 0; k < h; ++k)
            {
                const std::size_t a = block + k, b = a + h;
                const float tr = wr * re[b] - wi * im[b];
                const float ti = wr * im[b] + wi * re[b];
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
                // Turns the twiddle factor by one step. The new real part waits in nr because the
                // next line still needs the old wr.
                const float nr = wr * c - wi * s;
                wi = wr * s + wi * c;
                wr = nr;
            }
        }
    }
}

float WaveTableStore::makeWaveTable(std::vector<float>& re, std::vector<float>& im, float scale, float topFrequency,
                                    std::vector<WaveTable>& tables)
{
    // The spectrum was made by the same forward transform, so the cycle comes back in im, N times
    // larger and reversed in time. The scale below takes out the factor.
    smallFft(re, im);
    // A scale of 0 asks for one to be derived, bringing the peak to 0.9999. addSet() passes the
    // result on to the later tables, so they keep their level relative to the first. A silent
    // cycle keeps scale 0.
    if (scale == 0.0f)
    {
        float largest = 0.0f;
        for (float v : im)
            largest = std::max(largest, std::fabs(v));
        scale = largest > 0.0f ? 0.9999f / largest : 0.0f;
    }
    WaveTable& table = tables.emplace_back();
    table.topFrequency = topFrequency;
    for (std::size_t k = 0; k < N; ++k)
        table.samples[k] = im[k] * scale;
    // Repeats the first sample so that interpolation can read one past the last without wrapping.
    table.samples[N] = table.samples[0];
    return scale;
}

WaveTableSet WaveTableStore::addSet(std::vector<float>& re, std::vector<float>& im)
{
    // Removes the constant offset, which the rectified waves and narrow pulses have, and the bin
    // at half the table length.
    re[0] = im[0] = re[N / 2] = im[N / 2] = 0.0f;
    const std::vector<float> spectrumRe = re, spectrumIm = im;
    WaveTableSet set;
    std::size_t a = N / 2;
    float scale = 0.0f;
    std::vector<float> r(N), i(N);
    while (a > 1)
    {
        // The transform overwrote both arrays, so each table starts again from zeros and the saved
        // spectrum.
        std::fill(r.begin(), r.end(), 0.0f);
        std::fill(i.begin(), i.end(), 0.0f);
        for (std::size_t k = 1; k <= a; ++k)
        {
            // Each harmonic k needs its mirror bin N - k as well, or the result would not stay a
            // purely imaginary signal.
            r[k] = spectrumRe[k];
            i[k] = spectrumIm[k];
            r[N - k] = spectrumRe[N - k];
            i[N - k] = spectrumIm[N - k];
        }
        const float top = 0.6f / static_cast<float>(a);
        scale = makeWaveTable(r, i, scale, top, set.tables);
        // Keeps about two thirds of the harmonics, rounded: 90 leads to 60, 40, 27 and 18. Since
        // top is 0.6 / a, topFrequency rises along the set, which the oscillator's search depends
        // on.
        const auto next = static_cast<std::size_t>(std::floor(0.4f / top + 0.5f));
        if (next == a)
            break;
        a = next;
    }
    return set;
}

WaveTableSet WaveTableStore::fftFromSlice(const std::vector<float>& slice)
{
    // The slice goes into the imaginary part, where makeWaveTable() later reads the result. It is
    // cut or padded with zeros to N samples.
    std::vector<float> re(N, 0.0f), im(slice);
    im.resize(N, 0.0f);
    smallFft(re, im);
    return addSet(re, im);
}

std::vector<float> WaveTableStore::cycle(BasicWave wave)
{
    std::vector<float> c(N);
    if (wave == BasicWave::NoiseFloor || wave == BasicWave::White)
    {
        // Seeded from the system, so the noise cycles differ from run to run.
        std::random_device device("/dev/urandom");
        std::mt19937 engine(device());
        for (auto& v : c)
            v = 2.0f * (static_cast<float>(engine()) * 0x1p-32f) - 1.0f;
        return c;
    }
    for (std::size_t i = 0; i < N; ++i)
    {
        const float t = static_cast<float>(i) / static_cast<float>(N);
        float v = 0.0f;
        switch (wave)
        {
        case BasicWave::Sine: v = std::sin(2.0f * kPi * t); break;
        case BasicWave::Triangle: v = 2.0f * std::fabs(2.0f * t - 1.0f) - 1.0f; break;
        case BasicWave::Saw: v = 2.0f * t - 1.0f; break;
        // Rises from -1 to 1 over the first 4 % of the cycle and falls back over the other 96 %.
        case BasicWave::SharkFin: v = t < 0.04f ? 2.0f * (t / 0.04f) - 1.0f : 1.0f - 2.0f * (t - 0.04f) / 0.96f; break;
        case BasicWave::Square: v = i <= 1023 ? 1.0f : -1.0f; break;
        case BasicWave::Pulse: v = i <= 409 ? 1.0f : -1.0f; break;
        case BasicWave::Pulse1: v = i <= 102 ? 1.0f : -1.0f; break;
        case BasicWave::RectifiedSine: v = std::fabs(std::sin(2.0f * kPi * t)); break;
        case BasicWave::RectifiedTriangle: v = std::fabs(2.0f * std::fabs(2.0f * t - 1.0f) - 1.0f); break;
        default: break;
        }
        c[i] = v;
    }
    return c;
}

void WaveTableStore::prefillTablesOnce()
{
    static std::once_flag flag;
    // Filled exactly once even if several threads construct oscillators. The sets are built aside
    // and moved in whole, and later calls leave them alone, so pointers to them stay valid.
    std::call_once(flag, [] {
        std::vector<WaveTableSet> sets;
        sets.reserve(kWaveforms);
        for (std::uint32_t index = 0; index < kWaveforms; ++index)
        {
            const auto wave = static_cast<BasicWave>(index);
            WaveTableSet set = fftFromSlice(cycle(wave));
            float factor = 1e-5f;
            if (wave != BasicWave::NoiseFloor && wave != BasicWave::White)
            {
                double sum = 0.0;
                for (float v : set.tables.front().samples)
                    sum += static_cast<double>(v) * v;
                // Brings the RMS of the fullest table to 0.5; the divisor counts the repeated
                // sample, as the sum does. A sine with peak 0.9999 has an RMS near 0.707, so its
                // factor is about 0.707. All tables of a set share the factor, so changing bands
                // does not shift the level.
                factor = static_cast<float>(0.5 / std::sqrt(sum / static_cast<double>(WaveTable::kLength + 1)));
            }
            for (WaveTable& table : set.tables)
                for (float& v : table.samples)
                    v *= factor;
            // updateMorph() compares this number to tell whether a slot holds white noise.
            set.waveform = index;
            sets.push_back(std::move(set));
        }
        s_wtbls = std::move(sets);
    });
}
} // namespace Vesk::DSP
