// KissFFT forward transforms for the FFT benchmark. Debian ships the C library
// in single precision only (kiss_fft / kiss_fftr, "kiss"); double precision
// uses the header-only C++ template of the same package (kissfft<T>,
// "kisspp"), which is also timed in single precision so the two can be told
// apart. Kept in its own translation unit because the C header is configured
// by macros (kiss_fft_scalar).
#include "FftBenchSupport.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>
#include <kissfft.hh>

#include <complex>

namespace
{
using FftBench::complexNoise;
using FftBench::noise;
using FftBench::timeTransform;

static_assert(sizeof(kiss_fft_scalar) == sizeof(float), "the C library is the single-precision build");

void kissComplex(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    const int n = 1 << e;
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> in(static_cast<std::size_t>(n)), out(in.size());
    const auto values = complexNoise<float>(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = {values[i].real(), values[i].imag()};
    timeTransform(state, e, out.data(), [&] { kiss_fft(cfg, in.data(), out.data()); });
    kiss_fft_free(cfg);
}

void kissReal(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    const int n = 1 << e;
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    const auto in = noise<float>(static_cast<std::size_t>(n));
    std::vector<kiss_fft_cpx> out(static_cast<std::size_t>(n / 2 + 1));
    timeTransform(state, e, out.data(), [&] { kiss_fftr(cfg, in.data(), out.data()); });
    kiss_fftr_free(cfg);
}

template <typename T>
void kissTemplateComplex(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    const std::size_t n = std::size_t{1} << e;
    const kissfft<T> fft(n, false);
    const auto in = complexNoise<T>(n);
    std::vector<std::complex<T>> out(n);
    timeTransform(state, e, out.data(), [&] { fft.transform(in.data(), out.data()); });
}

// transform_real takes N reals as N/2 complex values and packs the Nyquist
// bin into the imaginary part of bin 0.
template <typename T>
void kissTemplateReal(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    const std::size_t n = std::size_t{1} << e;
    const kissfft<T> fft(n / 2, false);
    const auto in = noise<T>(n);
    std::vector<std::complex<T>> out(n / 2);
    timeTransform(state, e, out.data(), [&] { fft.transform_real(in.data(), out.data()); });
}

BENCHMARK(kissComplex)->Name("complex/float/kiss")->Apply(FftBench::sizes);
BENCHMARK(kissTemplateComplex<float>)->Name("complex/float/kisspp")->Apply(FftBench::sizes);
BENCHMARK(kissTemplateComplex<double>)->Name("complex/double/kisspp")->Apply(FftBench::sizes);
BENCHMARK(kissReal)->Name("real/float/kiss")->Apply(FftBench::sizes);
BENCHMARK(kissTemplateReal<float>)->Name("real/float/kisspp")->Apply(FftBench::sizes);
BENCHMARK(kissTemplateReal<double>)->Name("real/double/kisspp")->Apply(FftBench::sizes);
} // namespace
