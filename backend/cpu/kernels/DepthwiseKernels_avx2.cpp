// The float depthwise kernels with 128-bit VEX and FMA3; the F(2,3) source and
// 3-row multiply, the 3x3 stride-2 line and the small-depth line with 256-bit
// registers. Built with -mavx2 -mfma and chosen only when the processor has both.

#include "backend/cpu/kernels/DepthwiseKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "DepthwiseKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include "backend/cpu/kernels/DepthwiseKernelImpl.hpp"
#include "backend/cpu/kernels/DepthwiseX86.hpp"

namespace VostraKVX {
namespace DepthwiseImpl {

// F(2,3) source, a tile as two 256-bit halves: (x0, x1) + (-x2, +x2) and
// (x2, x3) - (x1, x1); exact as the plain sums.
template <>
inline __attribute__((always_inline)) void winoSourceUnit<Avx2Ops>(const float* src, float* dst, size_t count) {
    const __m256 sign = _mm256_setr_ps(-1, -1, -1, -1, 1, 1, 1, 1);
    for (size_t t = 0; t < count; ++t) {
        const float* s = src + 8 * t;
        const __m256 x01 = _mm256_loadu_ps(s), x23 = _mm256_loadu_ps(s + 8);
        const __m256 x2 = _mm256_broadcast_ps((const __m128*)(s + 8));
        const __m256 x1 = _mm256_broadcast_ps((const __m128*)(s + 4));
        _mm256_storeu_ps(dst + 16 * t, _mm256_fmadd_ps(x2, sign, x01));
        _mm256_storeu_ps(dst + 16 * t + 8, _mm256_sub_ps(x23, x1));
    }
}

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
        winoMultiplyLastOutput(r0 + 16 * tiles, r1 + 16 * tiles, r2 + 16 * tiles, weight, dst + 8 * tiles, bias, post);
    }
}

// 3x3 at stride 2: two outputs per register, four registers per step. Of a
// row's pixels p0..p4 the kernel columns take (p0 p2), (p1 p3) and (p2 p4);
// each output adds its nine products in the generic order.
template <int PAIRS>
inline __attribute__((always_inline)) void line3x3Stride2Pairs(float* dst, const float* src, const __m256* w,
                                                               size_t dilateYStep) {
    __m256 acc[PAIRS];
    for (int j = 0; j < PAIRS; ++j) {
        acc[j] = _mm256_setzero_ps();
    }
    for (int fy = 0; fy < 3; ++fy) {
        for (int j = 0; j < PAIRS; ++j) {
            const float* row = src + 16 * j + fy * dilateYStep;
            const __m256 a = _mm256_loadu_ps(row), b = _mm256_loadu_ps(row + 8);
            const __m256 c = _mm256_castps128_ps256(_mm_loadu_ps(row + 16));
            acc[j] = _mm256_fmadd_ps(_mm256_permute2f128_ps(a, b, 0x20), w[3 * fy], acc[j]);
            acc[j] = _mm256_fmadd_ps(_mm256_permute2f128_ps(a, b, 0x31), w[3 * fy + 1], acc[j]);
            acc[j] = _mm256_fmadd_ps(_mm256_permute2f128_ps(b, c, 0x20), w[3 * fy + 2], acc[j]);
        }
    }
    for (int j = 0; j < PAIRS; ++j) {
        _mm256_storeu_ps(dst + 8 * j, acc[j]);
    }
}

template <>
inline __attribute__((always_inline)) void line<Avx2Ops, 8>(float* dst, const float* src, const float* weight,
                                                            size_t width, size_t srcWStep, size_t fw, size_t fh,
                                                            size_t dilateXStep, size_t dilateYStep, size_t height,
                                                            size_t srcHStep, size_t dstHStep) {
    if (!(fw == 3 && fh == 3 && srcWStep == 8 && dilateXStep == 4)) {
        lineGeneric<Avx2Ops, 8>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height,
                                srcHStep, dstHStep);
        return;
    }
    __m256 w[9];
    for (int k = 0; k < 9; ++k) {
        w[k] = _mm256_broadcast_ps((const __m128*)(weight + 4 * k));
    }
    for (size_t l = 0; l < height; ++l) {
        float* d = dst + l * dstHStep;
        const float* s = src + l * srcHStep;
        size_t o = 0;
        for (; o + 8 <= width; o += 8) {
            line3x3Stride2Pairs<4>(d + 4 * o, s + 8 * o, w, dilateYStep);
        }
        for (; o + 2 <= width; o += 2) {
            line3x3Stride2Pairs<1>(d + 4 * o, s + 8 * o, w, dilateYStep);
        }
        if (o < width) {
            lineGeneric<Avx2Ops, 8>(d + 4 * o, s + 8 * o, weight, width - o, 8, 3, 3, 4, dilateYStep, 1, 0, 0);
        }
    }
}

} // namespace DepthwiseImpl

// 16 vector registers: blocks of 8 outputs keep the accumulators in registers.
KVX_DEPTHWISE_KERNELS(Avx2Ops, Avx2, 8)

} // namespace VostraKVX
