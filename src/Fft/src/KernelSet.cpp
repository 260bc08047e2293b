/*
 * Chooses at run time between the 128-bit and the AVX2/FMA kernels. A forced set wins over
 * detection, which runs once and is cached for the process. ComplexFft reads the selection in its
 * constructor, so an override has to be in place before a transform is built.
 */
#include "Fft/KernelSet.h"

#include "WideKernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Vesk::Fft
{
namespace
{
bool processorHasAvx2Fma() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

KernelSet detectedKernelSet() noexcept
{
    static const KernelSet detected = []
    {
        // Just the exact value "sse2" has an effect, and it is read once, so later changes to the
        // environment go unnoticed.
        const char* forced = std::getenv("MORVEL_FFT_KERNELS");
        if (forced != nullptr && std::strcmp(forced, "sse2") == 0)
            return KernelSet::Sse2;
        return isSupported(KernelSet::Avx2Fma) ? KernelSet::Avx2Fma : KernelSet::Sse2;
    }();
    return detected;
}

// -1: no override; otherwise the forced KernelSet's value.
std::atomic<int> forcedSet{-1};
} // namespace

bool isSupported(KernelSet set) noexcept
{
    switch (set)
    {
    case KernelSet::Sse2:
        return true;
    case KernelSet::Avx2Fma:
    {
        static const bool supported = detail::wide::available() && processorHasAvx2Fma();
        return supported;
    }
    }
    return false;
}

KernelSet selectedKernelSet() noexcept
{
    const int forced = forcedSet.load(std::memory_order_relaxed);
    return forced < 0 ? detectedKernelSet() : static_cast<KernelSet>(forced);
}

bool forceKernelSet(std::optional<KernelSet> set) noexcept
{
    // An unsupported set leaves the earlier override in place; an empty optional clears it.
    if (set && !isSupported(*set))
        return false;
    forcedSet.store(set ? static_cast<int>(*set) : -1, std::memory_order_relaxed);
    return true;
}

const char* name(KernelSet set) noexcept
{
    return set == KernelSet::Avx2Fma ? "avx2-fma" : "sse2";
}
} // namespace Vesk::Fft
