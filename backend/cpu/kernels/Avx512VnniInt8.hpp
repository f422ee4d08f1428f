#ifndef VOSTRAKVX_AVX512VNNIINT8_HPP
#define VOSTRAKVX_AVX512VNNIINT8_HPP

// Blocks shared by the AVX-512 VNNI 8-bit kernels: the rounding step of
// RoundingInt8.hpp on 16 lanes, a transpose of words and the dot product
// that accumulates in place. Static only: each source built with
// -mavx512vnni gets its own copy.

#include <immintrin.h>
#include <stdint.h>

namespace VostraKVX {

// kvxRoundForNarrowing per lane: NaN 0, limited to +-2^30, nearest with ties
// away from zero (the truncation corrected by the exact fraction).
static inline __m512i kvxRoundForNarrowingAvx512(__m512 x) {
    x = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, x, _CMP_ORD_Q), x);
    x = _mm512_min_ps(x, _mm512_set1_ps(1073741824.0f));
    x = _mm512_max_ps(x, _mm512_set1_ps(-1073741824.0f));
    __m512i t = _mm512_cvttps_epi32(x);
    const __m512 f = _mm512_sub_ps(x, _mm512_cvtepi32_ps(t));
    const __m512i one = _mm512_set1_epi32(1);
    t = _mm512_mask_add_epi32(t, _mm512_cmp_ps_mask(f, _mm512_set1_ps(0.5f), _CMP_GE_OQ), t, one);
    return _mm512_mask_sub_epi32(t, _mm512_cmp_ps_mask(f, _mm512_set1_ps(-0.5f), _CMP_LE_OQ), t, one);
}

// src: 4 rows x 4 words  dst: 4 columns x 4 words (a 4 x 4 transpose of 32-bit words)
static inline void kvxTransposeWords4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab0, cd0);
    b = _mm_unpackhi_epi64(ab0, cd0);
    c = _mm_unpacklo_epi64(ab1, cd1);
    d = _mm_unpackhi_epi64(ab1, cd1);
}

// acc += per lane the dot product of u's 4 unsigned bytes with w's 4 signed
// ones (the 4 bytes at p in every lane for the second form). Written out:
// around the intrinsic the compiler moves each sum to another register and
// back at every product.
static inline void kvxDotBytesInPlace(__m512i& acc, __m512i u, __m512i w) {
    __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "vm"(w));
}
static inline void kvxDotWordInPlace(__m512i& acc, __m512i u, const int8_t* p) {
    __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(u), "m"(*(const int32_t*)(const void*)p));
}

} // namespace VostraKVX

#endif
