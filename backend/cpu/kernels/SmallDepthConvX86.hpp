/*
 * Computes one line of a dense convolution whose outputs come in groups of four floats. The line
 * function cuts the groups into batches of up to four and picks one or two weight blocks per
 * batch. The column function then walks the width six outputs at a time, and the kernel sums over
 * the filter, adds the scaled bias, clamps and stores.
 */
#ifndef VOSTRAKVX_SMALLDEPTHCONVX86_HPP
#define VOSTRAKVX_SMALLDEPTHCONVX86_HPP

// The small-depth dense line on x86-64 with 256-bit FMA: one register holds a
// whole block of B (two output groups) and each input channel is broadcast
// from memory. Same sums in the same order as the 128-bit operation set.
// Included only by sources built with -mavx2 -mfma (or wider), after
// DepthwiseKernelImpl.hpp.

#include <immintrin.h>

namespace VostraKVX {
namespace DepthwiseImpl {

// N outputs x NB blocks; `groups` (<= 2 NB) of them are stored.
template <int N, int NB>
inline __attribute__((always_inline)) void smallDepthX86(float* dst, const float* src, const float* weight,
                                                         const SmallDepthConvParam& p, size_t groups) {
    // With 6 outputs and 2 blocks this takes 12 registers; two for weights and one for the input
    // make 15 of the 16 that AVX2 has.
    __m256 acc[N][NB];
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) {
#pragma GCC unroll 2
        for (int b = 0; b < NB; ++b) {
            acc[n][b] = _mm256_setzero_ps();
        }
    }
    for (size_t fy = 0; fy < p.fh; ++fy) {
        for (size_t fx = 0; fx < p.fw; ++fx) {
            const float* s = src + fy * p.dilateYStep + fx * p.dilateXStep;
            // Weight rows advance by kernelX rather than fw, so a loop over fewer columns still
            // finds the right row.
            const float* w = weight + (fy * p.kernelX + fx) * p.channels * 8;
            for (size_t c = 0; c < p.channels; ++c) {
                __m256 k[NB];
#pragma GCC unroll 2
                for (int b = 0; b < NB; ++b) {
                    k[b] = _mm256_loadu_ps(w + b * p.bBlock + c * 8);
                }
#pragma GCC unroll 8
                for (int n = 0; n < N; ++n) {
                    const __m256 x = _mm256_broadcast_ss(s + n * p.srcWStep + c);
#pragma GCC unroll 2
                    for (int b = 0; b < NB; ++b) {
                        acc[n][b] = _mm256_fmadd_ps(k[b], x, acc[n][b]);
                    }
                }
            }
        }
    }
    const __m256 lower = _mm256_set1_ps(p.post[2]), upper = _mm256_set1_ps(p.post[3]);
    const __m256 mult = _mm256_set1_ps(p.post[1]);
#pragma GCC unroll 2
    for (int b = 0; b < NB; ++b) {
        // With 3 groups, block 0 is a pair and block 1 is not, so the latter loads four bias
        // values and stores one group. The upper half of its register is undefined but never
        // written out.
        const bool pair = 2 * (size_t)b + 1 < groups;
        const __m256 raw = pair ? _mm256_loadu_ps(p.bias + 8 * b)
                                : _mm256_castps128_ps256(_mm_loadu_ps(p.bias + 8 * b));
        const __m256 bias = _mm256_mul_ps(raw, mult);
        float* d = dst + 2 * b * p.dstGroupStride;
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            // The sum is the second operand of max and the result the second of min, so a NaN
            // passes through instead of turning into a limit. The upper limit is applied last.
            const __m256 v = _mm256_min_ps(upper, _mm256_max_ps(lower, _mm256_add_ps(acc[n][b], bias)));
            _mm_storeu_ps(d + 4 * n, _mm256_castps256_ps128(v));
            if (pair) {
                _mm_storeu_ps(d + p.dstGroupStride + 4 * n, _mm256_extractf128_ps(v, 1));
            }
        }
    }
}

template <int NB>
inline void smallDepthX86Columns(float* dst, const float* src, const float* weight, const SmallDepthConvParam& p,
                                 size_t groups) {
    size_t x = 0;
    for (; x + 6 <= p.width; x += 6) {
        smallDepthX86<6, NB>(dst + 4 * x, src + x * p.srcWStep, weight, p, groups);
    }
    // A width of 14 takes two steps of six and then two single outputs.
    for (; x < p.width; ++x) {
        smallDepthX86<1, NB>(dst + 4 * x, src + x * p.srcWStep, weight, p, groups);
    }
}

template <>
inline void smallDepthLine<Avx2Ops>(float* dst, const float* src, const float* weight, const SmallDepthConvParam& p) {
    // The copy exists because the bias pointer moves with each batch, while the kernel indexes
    // bias from 0.
    SmallDepthConvParam q = p;
    for (size_t g = 0; g < p.groups; g += 4) {
        const size_t groups = std::min<size_t>(4, p.groups - g);
        q.bias = p.bias + 4 * g;
        float* d = dst + g * p.dstGroupStride;
        // A weight block serves two groups, so batch g = 4 starts at block 2. As g is a multiple
        // of 4, the division is exact.
        const float* w = weight + (g / 2) * p.bBlock;
        // Five groups run as 4 with two blocks and then 1 with a single block, which avoids
        // reading a weight block that is not needed.
        if (groups > 2) {
            smallDepthX86Columns<2>(d, src, w, q, groups);
        } else {
            smallDepthX86Columns<1>(d, src, w, q, groups);
        }
    }
}

} // namespace DepthwiseImpl
} // namespace VostraKVX

#endif
