#ifndef VOSTRAKVX_MATMULTILEX86_HPP
#define VOSTRAKVX_MATMULTILEX86_HPP

// 256-bit fused multiply-add blocks of the float tile for x86-64: one
// accumulator of 8 channels (two groups of 4) per column. Included only by
// sources built with -mavx2 -mfma (or wider); internal linkage, so copies made
// under different flags are never merged.

#include <immintrin.h>
#include <stddef.h>

namespace VostraKVX {
namespace {

// COLS columns against one 8-channel block of B; stores 1 or 2 groups. With
// BLOCKED, A is read in place from its channel-blocked plane (aStride floats
// between groups of 4 depth steps, l a multiple of 4).
template <int COLS, bool BLOCKED = false>
inline __attribute__((always_inline)) void block256(float* C, const float* A, size_t aStride, const float* b,
                                                    size_t l, size_t cStride, const float* post,
                                                    const float* bias, int groups) {
    __m256 acc[COLS];
#pragma GCC unroll 12
    for (int y = 0; y < COLS; ++y) {
        acc[y] = _mm256_setzero_ps();
    }
    const float* a = A;
    if (BLOCKED) {
        for (size_t q = 0; q < l / 4; ++q, a += aStride) {
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k, b += 8) {
                const __m256 w = _mm256_loadu_ps(b);
#pragma GCC unroll 12
                for (int y = 0; y < COLS; ++y) {
                    acc[y] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 4 * y + k), w, acc[y]);
                }
            }
        }
    } else {
        for (size_t k = 0; k < l; ++k, a += aStride, b += 8) {
            const __m256 w = _mm256_loadu_ps(b);
#pragma GCC unroll 12
            for (int y = 0; y < COLS; ++y) {
                acc[y] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + y), w, acc[y]);
            }
        }
    }
    if (post != nullptr) {
        const __m256 lo = _mm256_set1_ps(post[2]), hi = _mm256_set1_ps(post[3]);
        __m256 bv = groups == 2 ? _mm256_loadu_ps(bias) : _mm256_castps128_ps256(_mm_loadu_ps(bias));
        bv = _mm256_mul_ps(bv, _mm256_set1_ps(post[1]));
#pragma GCC unroll 12
        for (int y = 0; y < COLS; ++y) {
            acc[y] = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(acc[y], bv), lo), hi);
        }
    }
#pragma GCC unroll 12
    for (int y = 0; y < COLS; ++y) {
        _mm_storeu_ps(C + y * 4, _mm256_castps256_ps128(acc[y]));
    }
    if (groups == 2) {
#pragma GCC unroll 12
        for (int y = 0; y < COLS; ++y) {
            _mm_storeu_ps(C + cStride + y * 4, _mm256_extractf128_ps(acc[y], 1));
        }
    }
}

// The greedy 8 / 4 / 1 column blocks of the remainder over a column driver;
// COLUMN floats of A per column (4 when A is read in place).
template <typename Driver, size_t COLUMN = 1>
inline void remainColumns(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                          const float* bias) {
    const size_t aStride = parameter[0] / 4, l = parameter[1], hC4 = (parameter[2] + 3) / 4;
    const size_t cStride = parameter[3] / 4, bBlock = l * 8 + parameter[5] / 4;
    while (eSize > 0) {
        size_t block = eSize >= 8 ? 8 : (eSize >= 4 ? 4 : 1);
        if (block == 8) {
            Driver::template columns<8>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        } else if (block == 4) {
            Driver::template columns<4>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        } else {
            Driver::template columns<1>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        }
        A += block * COLUMN;
        C += block * 4;
        eSize -= block;
    }
}

} // namespace
} // namespace VostraKVX

#endif
