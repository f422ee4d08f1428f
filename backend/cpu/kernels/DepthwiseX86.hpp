#ifndef VOSTRAKVX_DEPTHWISEX86_HPP
#define VOSTRAKVX_DEPTHWISEX86_HPP

// Float depthwise-family pieces shared by the x86-64 sources built with
// -mavx2 -mfma or wider (included after DepthwiseKernelImpl.hpp): the last
// odd output of the 3-row F(2,3) multiply, and the small-depth dense line with
// 256-bit FMA (a whole block of B, two output groups, per register; input
// channels broadcast from memory; the sums and order of the 128-bit set).

#include <immintrin.h>

namespace VostraKVX {
namespace DepthwiseImpl {

// out0 = s0 + s1 + s2 + bias of the tile at r0/r1/r2, clamped, as the plain kernel.
inline __attribute__((always_inline)) void winoMultiplyLastOutput(const float* r0, const float* r1, const float* r2,
                                                                  const float* weight, float* dst, const float* bias,
                                                                  const float* post) {
    __m128 s[3];
    for (int p = 0; p < 3; ++p) {
        s[p] = _mm_mul_ps(_mm_loadu_ps(r0 + 4 * p), _mm_loadu_ps(weight + 4 * p));
        s[p] = _mm_fmadd_ps(_mm_loadu_ps(r1 + 4 * p), _mm_loadu_ps(weight + 16 + 4 * p), s[p]);
        s[p] = _mm_fmadd_ps(_mm_loadu_ps(r2 + 4 * p), _mm_loadu_ps(weight + 32 + 4 * p), s[p]);
    }
    __m128 out0 = _mm_add_ps(_mm_add_ps(_mm_add_ps(s[0], s[1]), s[2]), _mm_loadu_ps(bias));
    out0 = _mm_max_ps(_mm_set1_ps(post[2]), _mm_min_ps(_mm_set1_ps(post[3]), out0));
    _mm_storeu_ps(dst, out0);
}

// N outputs x NB blocks; `groups` (<= 2 NB) of them are stored.
template <int N, int NB>
inline __attribute__((always_inline)) void smallDepthX86(float* dst, const float* src, const float* weight,
                                                         const SmallDepthConvParam& p, size_t groups) {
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
        const bool pair = 2 * (size_t)b + 1 < groups;
        const __m256 raw = pair ? _mm256_loadu_ps(p.bias + 8 * b)
                                : _mm256_castps128_ps256(_mm_loadu_ps(p.bias + 8 * b));
        const __m256 bias = _mm256_mul_ps(raw, mult);
        float* d = dst + 2 * b * p.dstGroupStride;
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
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
    for (; x < p.width; ++x) {
        smallDepthX86<1, NB>(dst + 4 * x, src + x * p.srcWStep, weight, p, groups);
    }
}

template <>
inline void smallDepthLine<Avx2Ops>(float* dst, const float* src, const float* weight, const SmallDepthConvParam& p) {
    SmallDepthConvParam q = p;
    for (size_t g = 0; g < p.groups; g += 4) {
        const size_t groups = std::min<size_t>(4, p.groups - g);
        q.bias = p.bias + 4 * g;
        float* d = dst + g * p.dstGroupStride;
        const float* w = weight + (g / 2) * p.bBlock;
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
