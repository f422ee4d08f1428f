// The float depthwise kernels with 128-bit VEX and FMA3 (the 3-row F(2,3)
// multiply and the small-depth line with 256-bit registers); built with
// -mavx2 -mfma and chosen only when the processor has both.

#include "backend/cpu/kernels/DepthwiseKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "DepthwiseKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include "backend/cpu/kernels/DepthwiseKernelImpl.hpp"
#include "backend/cpu/kernels/SmallDepthConvX86.hpp"

namespace VostraKVX {
namespace DepthwiseImpl {

// Half a tile per 256-bit register: lo = (s0, s1), hi = (s2, s3) of the F(2,3)
// sums; (out0, out1) = (s0, s1) + (s1, -s2) + (s2, s3) + bias, in the order of
// the plain kernel.
template <>
inline __attribute__((always_inline)) void winoMultiply<Avx2Ops, 3>(const float* const* rows, const float* weight,
                                                                    float* dst, size_t width, const float* bias,
                                                                    const float* post) {
    __m256 w[6];
    for (int k = 0; k < 6; ++k) {
        w[k] = _mm256_loadu_ps(weight + 8 * k);
    }
    const __m256 b = _mm256_broadcast_ps((const __m128*)bias);
    const __m256 sign = _mm256_setr_ps(1, 1, 1, 1, -1, -1, -1, -1);
    const __m256 lower = _mm256_set1_ps(post[2]), upper = _mm256_set1_ps(post[3]);
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const float* r2 = rows[2];
    const size_t tiles = width / 2;
    for (size_t i = 0; i < tiles; ++i) {
        __m256 lo = _mm256_mul_ps(_mm256_loadu_ps(r0 + 16 * i), w[0]);
        __m256 hi = _mm256_mul_ps(_mm256_loadu_ps(r0 + 16 * i + 8), w[1]);
        lo = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + 16 * i), w[2], lo);
        hi = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + 16 * i + 8), w[3], hi);
        lo = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + 16 * i), w[4], lo);
        hi = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + 16 * i + 8), w[5], hi);
        const __m256 mid = _mm256_permute2f128_ps(lo, hi, 0x21);
        const __m256 out = _mm256_add_ps(_mm256_add_ps(_mm256_fmadd_ps(mid, sign, lo), hi), b);
        _mm256_storeu_ps(dst + 8 * i, _mm256_max_ps(lower, _mm256_min_ps(upper, out)));
    }
    if (width % 2 != 0) {
        const size_t i = tiles;
        __m128 s[3];
        for (int p = 0; p < 3; ++p) {
            s[p] = _mm_mul_ps(_mm_loadu_ps(r0 + 16 * i + 4 * p), _mm_loadu_ps(weight + 4 * p));
            s[p] = _mm_fmadd_ps(_mm_loadu_ps(r1 + 16 * i + 4 * p), _mm_loadu_ps(weight + 16 + 4 * p), s[p]);
            s[p] = _mm_fmadd_ps(_mm_loadu_ps(r2 + 16 * i + 4 * p), _mm_loadu_ps(weight + 32 + 4 * p), s[p]);
        }
        __m128 out0 = _mm_add_ps(_mm_add_ps(_mm_add_ps(s[0], s[1]), s[2]), _mm_loadu_ps(bias));
        out0 = _mm_max_ps(_mm_set1_ps(post[2]), _mm_min_ps(_mm_set1_ps(post[3]), out0));
        _mm_storeu_ps(dst + 8 * i, out0);
    }
}

} // namespace DepthwiseImpl

// 16 vector registers: blocks of 8 outputs keep the accumulators in registers.
KVX_DEPTHWISE_KERNELS(Avx2Ops, Avx2, 8)

} // namespace VostraKVX
