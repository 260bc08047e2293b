#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace Vesk::concurrency {

// Flush-to-zero and denormals-are-zero for the scope's lifetime, restoring
// the thread's previous floating-point control state afterwards. Decaying
// feedback paths would otherwise crawl through denormal numbers, which cost
// tens of times more on x86. Threads do not inherit this state.
class ScopedFlushDenormals {
public:
#if defined(__SSE__) || defined(__x86_64__)
    static constexpr unsigned flushToZero = 0x8000;
    static constexpr unsigned denormalsAreZero = 0x0040;
    ScopedFlushDenormals() noexcept : m_Saved(_mm_getcsr()) { _mm_setcsr(m_Saved | flushToZero | denormalsAreZero); }
    ~ScopedFlushDenormals() { _mm_setcsr(m_Saved); }
#elif defined(__aarch64__)
    ScopedFlushDenormals() noexcept {
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(m_Saved));
        unsigned long const flushed = m_Saved | (1ul << 24);
        __asm__ __volatile__("msr fpcr, %0" : : "r"(flushed));
    }
    ~ScopedFlushDenormals() { __asm__ __volatile__("msr fpcr, %0" : : "r"(m_Saved)); }
#else
    ScopedFlushDenormals() noexcept = default;
#endif
    ScopedFlushDenormals(ScopedFlushDenormals const&) = delete;
    ScopedFlushDenormals& operator=(ScopedFlushDenormals const&) = delete;

private:
#if defined(__SSE__) || defined(__x86_64__)
    unsigned m_Saved;
#elif defined(__aarch64__)
    unsigned long m_Saved;
#endif
};

} // namespace Vesk::concurrency
