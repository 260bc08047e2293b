#pragma once

// The four-stage filter's side-by-side kernel, written once over a lane set
// `V`: the float vector type `V::Vector`, its width `V::width` and load,
// store, set, add, sub, mul, div, sqrt, less, equal and select (mask ? yes :
// no). FourStageFilter.cpp runs it on SSE2 (four lanes), FourStageFilterWide.cpp
// on AVX (eight). Each of them defines its lane set in an unnamed namespace, so
// code built for one instruction set never stands in for the other's.
#include "FilterLanes.h"

#include <cstddef>

namespace Vesk::DSP::detail
{
template <class V>
void runFilterLanes(FilterLaneState& s, std::size_t count) noexcept
{
    using T = typename V::Vector;
    T k = V::load(s.resonance), kStep = V::load(s.resonanceStep);
    T g = V::load(s.gain), gStep = V::load(s.gainStep);
    T a = V::load(s.coefficient), aStep = V::load(s.coefficientStep);
    T s1 = V::load(s.state[0]), s2 = V::load(s.state[1]), s3 = V::load(s.state[2]), s4 = V::load(s.state[3]);
    const T w0 = V::load(s.weights[0]), w1 = V::load(s.weights[1]), w2 = V::load(s.weights[2]),
            w3 = V::load(s.weights[3]), w4 = V::load(s.weights[4]);
    const T modern = V::load(s.modern);
    const T kCount = V::load(s.resonanceCount), aCount = V::load(s.coefficientCount);
    const T end = V::load(s.endAt);
    const T aTarget = V::load(s.coefficientTarget), gTarget = V::load(s.gainTarget), kFinal = V::load(s.resonanceFinal);
    const T one = V::set(1.0f), two = V::set(2.0f);
    alignas(32) float x[V::width] = {};
    alignas(32) float y[V::width];
    for (std::size_t i = 0; i < count; ++i)
    {
        const T index = V::set(static_cast<float>(i));
        if (s.anyRamp)
        {
            const T kRunning = V::less(index, kCount);
            const T aRunning = V::less(index, aCount);
            k = V::select(kRunning, V::add(k, kStep), k);
            g = V::select(kRunning, V::add(g, gStep), g);
            a = V::select(aRunning, V::add(a, aStep), a);
        }
        for (std::size_t j = 0; j < s.lanes; ++j)
            x[j] = s.in[j][i];
        const T in = V::load(x);
        const T uModern = V::sub(in, V::mul(k, V::sub(V::sub(V::mul(two, s3), s2), s4)));
        const T uClassic = V::sub(in, V::mul(k, s4));
        T u = V::select(modern, uModern, uClassic);
        u = V::div(u, V::sqrt(V::add(V::mul(u, u), one)));
        s1 = V::add(V::mul(V::sub(s1, u), a), u);
        s2 = V::add(V::mul(V::sub(s2, s1), a), s1);
        s3 = V::add(V::mul(V::sub(s3, s2), a), s2);
        s4 = V::add(V::mul(V::sub(s4, s3), a), s3);
        T mix = V::add(V::mul(w0, u), V::mul(w1, s1));
        mix = V::add(mix, V::mul(w2, s2));
        mix = V::add(mix, V::mul(w3, s3));
        mix = V::add(mix, V::mul(w4, s4));
        V::store(y, V::mul(mix, g));
        for (std::size_t j = 0; j < s.lanes; ++j)
            s.out[j][i] = y[j];
        if (s.anyRamp)
        {
            const T ended = V::equal(end, index);
            a = V::select(ended, aTarget, a);
            g = V::select(ended, gTarget, g);
            k = V::select(ended, kFinal, k);
        }
    }
    a = V::select(V::load(s.settleCoefficient), aTarget, a);
    const T settle = V::load(s.settleResonance);
    g = V::select(settle, gTarget, g);
    k = V::select(settle, kFinal, k);
    V::store(s.resonance, k);
    V::store(s.gain, g);
    V::store(s.coefficient, a);
    V::store(s.state[0], s1);
    V::store(s.state[1], s2);
    V::store(s.state[2], s3);
    V::store(s.state[3], s4);
}
} // namespace Vesk::DSP::detail
