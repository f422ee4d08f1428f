// The float depthwise kernels with AVX-512: one 512-bit register holds a whole
// F(2,3) tile or four C4 pixels. Built with -mavx512f -mavx512bw -mavx2 -mfma
// and chosen only where the processor has AVX-512; the shapes without a wide
// form use the 128-bit FMA code.

#include "backend/cpu/kernels/DepthwiseKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX512F__) || !defined(__FMA__)
#error "DepthwiseKernels_avx512.cpp is built with AVX-512 flags only"
#endif
#include <float.h>
// GCC 12's AVX-512 headers start several intrinsics from an undefined register.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include "backend/cpu/kernels/DepthwiseKernelImpl.hpp"
#include "backend/cpu/kernels/DepthwiseX86.hpp"

namespace VostraKVX {
namespace DepthwiseImpl {

// A tile's pixels x0..x3 are one register X; the transform is X + sign * B
// with B = (x2, x2, x1, x1) and sign = (-1, +1, -1, -1), exact as the plain sums.
template <>
inline __attribute__((always_inline)) void winoSourceUnit<Avx2Ops>(const float* src, float* dst, size_t count) {
    const __m512 sign = _mm512_setr_ps(-1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (size_t t = 0; t < count; ++t) {
        const __m512 x = _mm512_loadu_ps(src + 8 * t);
        const __m512 b = _mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(1, 1, 2, 2));
        _mm512_storeu_ps(dst + 16 * t, _mm512_fmadd_ps(b, sign, x));
    }
}

// S = (s0, s1, s2, s3) of a tile in one register; (out0, out1) =
// (s0, s1) + (s1, -s2) + (s2, s3) + bias, in the order of the plain kernel.
template <>
inline __attribute__((always_inline)) void winoMultiply<Avx2Ops, 3>(const float* const* rows, const float* weight,
                                                                    float* dst, size_t width, const float* bias,
                                                                    const float* post) {
    const __m512 w0 = _mm512_loadu_ps(weight), w1 = _mm512_loadu_ps(weight + 16), w2 = _mm512_loadu_ps(weight + 32);
    const __m256 b = _mm256_broadcast_ps((const __m128*)bias);
    const __m256 sign = _mm256_setr_ps(1, 1, 1, 1, -1, -1, -1, -1);
    const __m256 lower = _mm256_set1_ps(post[2]), upper = _mm256_set1_ps(post[3]);
    const bool clamp = !(post[2] == -FLT_MAX && post[3] == FLT_MAX);
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const float* r2 = rows[2];
    const size_t tiles = width / 2;
    for (size_t i = 0; i < tiles; ++i) {
        __m512 s = _mm512_mul_ps(_mm512_loadu_ps(r0 + 16 * i), w0);
        s = _mm512_fmadd_ps(_mm512_loadu_ps(r1 + 16 * i), w1, s);
        s = _mm512_fmadd_ps(_mm512_loadu_ps(r2 + 16 * i), w2, s);
        const __m256 lo = _mm512_castps512_ps256(s);
        const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1));
        const __m256 mid = _mm256_permute2f128_ps(lo, hi, 0x21);
        __m256 out = _mm256_add_ps(_mm256_add_ps(_mm256_fmadd_ps(mid, sign, lo), hi), b);
        if (clamp) {
            out = _mm256_max_ps(lower, _mm256_min_ps(upper, out));
        }
        _mm256_storeu_ps(dst + 8 * i, out);
    }
    if (width % 2 != 0) {
        winoMultiplyLastOutput(r0 + 16 * tiles, r1 + 16 * tiles, r2 + 16 * tiles, weight, dst + 8 * tiles, bias, post);
    }
}

// 3x3 at stride 2: four outputs per register. Of a row's pixels p0..p8 the
// three kernel columns take (p0 p2 p4 p6), (p1 p3 p5 p7) and (p2 p4 p6 p8).
KVX_VEC_INLINE void line3x3Stride2(float* dst, const float* src, const float* weight, size_t width,
                                   size_t dilateYStep) {
    __m512 w[9];
    for (int k = 0; k < 9; ++k) {
        w[k] = _mm512_broadcast_f32x4(_mm_loadu_ps(weight + 4 * k));
    }
    const __m512i even = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
    const __m512i odd = _mm512_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
    size_t o = 0;
    for (; o + 4 <= width; o += 4) {
        const float* s = src + 8 * o;
        __m512 acc = _mm512_setzero_ps();
        for (int fy = 0; fy < 3; ++fy) {
            const float* row = s + fy * dilateYStep;
            const __m512 a = _mm512_loadu_ps(row), b = _mm512_loadu_ps(row + 16);
            const __m512 c0 = _mm512_permutex2var_ps(a, even, b);
            const __m512 c1 = _mm512_permutex2var_ps(a, odd, b);
            const __m512 last = _mm512_zextps128_ps512(_mm_loadu_ps(row + 32));
            const __m512 c2 = _mm512_castsi512_ps(
                _mm512_alignr_epi32(_mm512_castps_si512(last), _mm512_castps_si512(c0), 4));
            acc = _mm512_fmadd_ps(c0, w[3 * fy], acc);
            acc = _mm512_fmadd_ps(c1, w[3 * fy + 1], acc);
            acc = _mm512_fmadd_ps(c2, w[3 * fy + 2], acc);
        }
        _mm512_storeu_ps(dst + 4 * o, acc);
    }
    if (o < width) {
        lineGeneric<Avx2Ops, 8>(dst + 4 * o, src + 8 * o, weight, width - o, 8, 3, 3, 4, dilateYStep, 1, 0, 0);
    }
}

template <>
inline __attribute__((always_inline)) void line<Avx2Ops, 8>(float* dst, const float* src, const float* weight,
                                                            size_t width, size_t srcWStep, size_t fw, size_t fh,
                                                            size_t dilateXStep, size_t dilateYStep, size_t height,
                                                            size_t srcHStep, size_t dstHStep) {
    if (fw == 3 && fh == 3 && srcWStep == 8 && dilateXStep == 4) {
        for (size_t l = 0; l < height; ++l) {
            line3x3Stride2(dst + l * dstHStep, src + l * srcHStep, weight, width, dilateYStep);
        }
        return;
    }
    lineGeneric<Avx2Ops, 8>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, srcHStep,
                            dstHStep);
}

} // namespace DepthwiseImpl

KVX_DEPTHWISE_KERNELS(Avx2Ops, Avx512, 8)

} // namespace VostraKVX
