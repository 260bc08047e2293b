#pragma once

// Independent references for the DSP tests: analog prototypes of the Audio EQ
// Cookbook mapped to the z-plane by the bilinear transform, and single-bin
// response measurement of a running filter.

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>

namespace Vesk::DSP::TestSupport
{
struct Coefficients
{
    double b0, b1, b2, a1, a2;
};

// H(s) = (B0 s^2 + B1 s + B2) / (A0 s^2 + A1 s + A2) with s normalised to the
// cut-off, mapped by the bilinear transform pre-warped at w0 = 2 pi f / fs.
inline Coefficients bilinear(double fs, double f, double B0, double B1, double B2, double A0, double A1, double A2)
{
    const double c = 1.0 / std::tan(std::numbers::pi * f / fs);
    const double c2 = c * c;
    const double a0 = A0 * c2 + A1 * c + A2;
    return {(B0 * c2 + B1 * c + B2) / a0, 2.0 * (B2 - B0 * c2) / a0, (B0 * c2 - B1 * c + B2) / a0, 2.0 * (A2 - A0 * c2) / a0,
            (A0 * c2 - A1 * c + A2) / a0};
}

// The cookbook's analog prototypes (A = 10^(g/40)).
enum class Prototype
{
    LowPass,
    HighPass,
    BandPass, // constant 0 dB peak gain
    Notch,
    Peak, // cookbook peaking EQ for its own Q
    LowShelf,
    HighShelf,
    AllPass,
};

inline Coefficients cookbook(Prototype p, double fs, double f, double q, double gainDb)
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double sq = std::sqrt(A);
    switch (p)
    {
    case Prototype::LowPass: return bilinear(fs, f, 0, 0, 1, 1, 1 / q, 1);
    case Prototype::HighPass: return bilinear(fs, f, 1, 0, 0, 1, 1 / q, 1);
    case Prototype::BandPass: return bilinear(fs, f, 0, 1 / q, 0, 1, 1 / q, 1);
    case Prototype::Notch: return bilinear(fs, f, 1, 0, 1, 1, 1 / q, 1);
    case Prototype::Peak: return bilinear(fs, f, 1, A / q, 1, 1, 1 / (A * q), 1);
    case Prototype::LowShelf: return bilinear(fs, f, A, A * sq / q, A * A, A, sq / q, 1);
    case Prototype::HighShelf: return bilinear(fs, f, A * A, A * sq / q, A, 1, sq / q, A);
    case Prototype::AllPass: return bilinear(fs, f, 1, -1 / q, 1, 1, 1 / q, 1);
    }
    return {};
}

// The symmetric peak (boost and cut mirror each other) used by the filters
// here is the cookbook peak with its Q divided by 10^(|g|/40).
inline Coefficients symmetricPeak(double fs, double f, double q, double gainDb)
{
    return cookbook(Prototype::Peak, fs, f, q / std::pow(10.0, std::fabs(gainDb) / 40.0), gainDb);
}

inline std::complex<double> response(const Coefficients& c, double fs, double f)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    return (c.b0 + c.b1 * z1 + c.b2 * z1 * z1) / (1.0 + c.a1 * z1 + c.a2 * z1 * z1);
}

// Runs a sine of frequency f through `process` and returns the complex gain at
// f, measured by a single-bin DFT over whole periods after `settle` samples.
inline std::complex<double> measure(const std::function<float(float)>& process, double fs, double f, double amplitude = 0.5,
                                    int settle = 48000, int periods = 50)
{
    const double w = 2.0 * std::numbers::pi * f / fs;
    const int n = static_cast<int>(std::lround(periods * fs / f));
    std::complex<double> acc = 0.0;
    for (int i = 0; i < settle + n; ++i)
    {
        const double y = process(static_cast<float>(amplitude * std::sin(w * i)));
        if (i >= settle)
            acc += y * std::polar(1.0, -w * i);
    }
    // A sine of amplitude a gives a/2 * e^{-i pi/2} in this bin.
    return acc / (n * amplitude / 2.0) * std::complex<double>(0.0, 1.0);
}
} // namespace Vesk::DSP::TestSupport
