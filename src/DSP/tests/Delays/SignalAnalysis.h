#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace Vesk::DSP::Testing
{
// Signal-to-noise ratio in dB of `signal` against the best least-squares fit of
// a sinusoid (any amplitude and phase) plus offset at `cyclesPerSample`.
inline double sineFitSnrDb(std::span<const float> signal, double cyclesPerSample)
{
    const double w = 2.0 * std::numbers::pi * cyclesPerSample;
    // Normal equations of [sin, cos, 1].
    double a[3][3] = {}, b[3] = {};
    for (std::size_t n = 0; n < signal.size(); ++n)
    {
        const double basis[3] = {std::sin(w * double(n)), std::cos(w * double(n)), 1.0};
        for (int r = 0; r < 3; ++r)
        {
            b[r] += basis[r] * signal[n];
            for (int c = 0; c < 3; ++c)
                a[r][c] += basis[r] * basis[c];
        }
    }
    for (int p = 0; p < 3; ++p) // Gaussian elimination, the system is well conditioned
        for (int r = p + 1; r < 3; ++r)
        {
            const double f = a[r][p] / a[p][p];
            for (int c = p; c < 3; ++c)
                a[r][c] -= f * a[p][c];
            b[r] -= f * b[p];
        }
    double x[3];
    for (int r = 2; r >= 0; --r)
    {
        double s = b[r];
        for (int c = r + 1; c < 3; ++c)
            s -= a[r][c] * x[c];
        x[r] = s / a[r][r];
    }
    double signalPower = 0.0, noisePower = 0.0;
    for (std::size_t n = 0; n < signal.size(); ++n)
    {
        const double fit = x[0] * std::sin(w * double(n)) + x[1] * std::cos(w * double(n));
        signalPower += fit * fit;
        const double e = signal[n] - fit - x[2];
        noisePower += e * e;
    }
    return 10.0 * std::log10(signalPower / std::max(noisePower, 1e-300));
}

// Amplitude of the sinusoid at `cyclesPerSample` in `signal` (single-bin DFT).
inline double toneAmplitude(std::span<const float> signal, double cyclesPerSample)
{
    const double w = 2.0 * std::numbers::pi * cyclesPerSample;
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < signal.size(); ++n)
    {
        re += signal[n] * std::cos(w * double(n));
        im -= signal[n] * std::sin(w * double(n));
    }
    return 2.0 * std::hypot(re, im) / double(signal.size());
}
} // namespace Vesk::DSP::Testing
