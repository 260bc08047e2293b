#pragma once

// Straight-line forward real transforms of N = 4K values (16 and 32), in
// registers, written once over a type V of four lanes of T: V::load, zero,
// all, +, -, *, first (lane 0), transpose (4 x 4) and storeInterleaved.
// Includes nothing, so that the wide translation unit can use it too.
//
// With n = 4a + b (a = 0 .. K-1, b = 0 .. 3) and k = k1 + K k2:
//   X[k] = sum_b W_4^(b k2) W_N^(b k1) Y_k1[b],  Y_k1[b] = sum_a x[4a + b] W_K^(a k1).
// Each vector holds the four lanes b: the K-point transforms Y run lane by
// lane straight from the rows of the input, the twiddles W_N^(b k1) are one
// multiplication per lane, and after a 4x4 transpose (lanes k1) the 4-point
// transforms over b give bins 0 .. N/2 - 1 (k2 = 0, 1) and N/2 (k1 = 0, k2 = 2).

namespace Vesk::Fft::detail::small
{
// Y_k1 (real parts yr, imaginary parts yi) of the K-point transforms, lane by lane.
template <typename V, typename T, int K>
inline void rowTransforms(const T* x, V* yr, V* yi) noexcept
{
    const V zero = V::zero();
    if constexpr (K == 4)
    {
        const V r0 = V::load(x), r1 = V::load(x + 4), r2 = V::load(x + 8), r3 = V::load(x + 12);
        const V s02 = r0 + r2, d02 = r0 - r2, s13 = r1 + r3, d13 = r1 - r3;
        yr[0] = s02 + s13;
        yi[0] = zero;
        yr[1] = d02;
        yi[1] = zero - d13;
        yr[2] = s02 - s13;
        yi[2] = zero;
        yr[3] = d02;
        yi[3] = d13;
    }
    else
    {
        static_assert(K == 8);
        V r[8];
        #pragma GCC unroll 8
        for (int a = 0; a < 8; ++a)
            r[a] = V::load(x + 4 * a);
        // Four-point transforms of the even rows (e) and the odd rows (o).
        const V es02 = r[0] + r[4], ed02 = r[0] - r[4], es13 = r[2] + r[6], ed13 = r[2] - r[6];
        const V os02 = r[1] + r[5], od02 = r[1] - r[5], os13 = r[3] + r[7], od13 = r[3] - r[7];
        const V e0 = es02 + es13, e2 = es02 - es13, o0 = os02 + os13, o2 = os02 - os13;
        // W_8 times the odd rows' bin 1 is p - i q, W_8^3 times their bin 3 is -p - i q.
        const V h = V::all(static_cast<T>(0.70710678118654752440L));
        const V p = h * (od02 - od13), q = h * (od02 + od13);
        yr[0] = e0 + o0;
        yi[0] = zero;
        yr[1] = ed02 + p;
        yi[1] = zero - ed13 - q;
        yr[2] = e2;
        yi[2] = zero - o2;
        yr[3] = ed02 - p;
        yi[3] = ed13 - q;
        yr[4] = e0 - o0;
        yi[4] = zero;
        yr[5] = ed02 - p; // the conjugates of bins 3, 2 and 1
        yi[5] = q - ed13;
        yr[6] = e2;
        yi[6] = o2;
        yr[7] = ed02 + p;
        yi[7] = ed13 + q;
    }
}

// spectrum[k] for k = 0 .. N/2 of the N = 4K reals x; `twiddles` from laneTwiddles(N).
template <typename V, typename T, int K>
inline void realForward(T* spectrum, const T* x, const T* twiddles) noexcept
{
    V zr[K], zi[K];
    rowTransforms<V, T, K>(x, zr, zi);
    #pragma GCC unroll 8
    for (int k1 = 1; k1 < K; ++k1)
    {
        const V c = V::load(twiddles + 8 * k1), s = V::load(twiddles + 8 * k1 + 4);
        const V yr = zr[k1], yi = zi[k1];
        if (k1 == K / 2) // a real row transform
        {
            zr[k1] = c * yr;
            zi[k1] = s * yr;
        }
        else
        {
            zr[k1] = c * yr - s * yi;
            zi[k1] = c * yi + s * yr;
        }
    }
    T nyquist = 0;
    #pragma GCC unroll 8
    for (int g = 0; g < K / 4; ++g)
    {
        V t0 = zr[4 * g], t1 = zr[4 * g + 1], t2 = zr[4 * g + 2], t3 = zr[4 * g + 3];
        V u0 = zi[4 * g], u1 = zi[4 * g + 1], u2 = zi[4 * g + 2], u3 = zi[4 * g + 3];
        V::transpose(t0, t1, t2, t3);
        V::transpose(u0, u1, u2, u3);
        const V ts02 = t0 + t2, td02 = t0 - t2, ts13 = t1 + t3, td13 = t1 - t3;
        const V us02 = u0 + u2, ud02 = u0 - u2, us13 = u1 + u3, ud13 = u1 - u3;
        V::storeInterleaved(spectrum + 8 * g, ts02 + ts13, us02 + us13);          // k2 = 0
        V::storeInterleaved(spectrum + 2 * K + 8 * g, td02 + ud13, ud02 - td13); // k2 = 1
        if (g == 0)
            nyquist = (ts02 - ts13).first();
    }
    spectrum[1] = T(0);
    spectrum[4 * K] = nyquist;
    spectrum[4 * K + 1] = T(0);
}

} // namespace Vesk::Fft::detail::small
