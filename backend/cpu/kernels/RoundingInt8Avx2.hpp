#ifndef VOSTRAKVX_ROUNDINGINT8AVX2_HPP
#define VOSTRAKVX_ROUNDINGINT8AVX2_HPP

// The rounding and narrowing steps of RoundingInt8.hpp on 8 lanes, for the
// AVX2 8-bit kernels. Static only: each -mavx2 source gets its own copy.

#include <immintrin.h>

namespace VostraKVX {

// kvxRoundForNarrowing per lane: NaN 0, limited to +-2^30, nearest with ties
// away from zero (the truncation corrected by the exact fraction).
static inline __m256i kvxRoundForNarrowingAvx2(__m256 x) {
    x = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q));
    x = _mm256_min_ps(x, _mm256_set1_ps(1073741824.0f));
    x = _mm256_max_ps(x, _mm256_set1_ps(-1073741824.0f));
    __m256i t = _mm256_cvttps_epi32(x);
    const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(t));
    t = _mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
    return _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(f, _mm256_set1_ps(-0.5f), _CMP_LE_OQ)));
}

// Two vectors of 8 int32 (elements 0-7, 8-15) to 16 int16 in order, saturated.
static inline __m256i kvxNarrowInt32x16Avx2(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// Two vectors of 16 int16 (elements 0-15, 16-31) to 32 int8 in order, saturated.
static inline __m256i kvxNarrowInt16x32Avx2(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
}

} // namespace VostraKVX

#endif
