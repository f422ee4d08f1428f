// The 8-bit depthwise line kernel with AVX2: the 16 channels of one output
// widened to 16 bits, taps taken in pairs so one multiply-add of 16-bit
// pairs adds two exact products into each 32-bit sum. Built with -mavx2
// -mfma; plain headers only.

#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "DepthwiseInt8Kernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include "backend/cpu/kernels/RoundingInt8Avx2.hpp"

namespace VostraKVX {

namespace {

// Windows up to this many taps keep their interleaved weights on the stack.
const size_t kMaxPairs = 32;

inline __m256i widen16(const int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)(const void*)p));
}

} // namespace

void KVXConvDepthwiseLineInt8Avx2(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                                  size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                  size_t dilateYStep, const uint8_t* indexTable) {
    const size_t taps = fw * fh;
    const size_t pairs = (taps + 1) / 2;
    if (pairs > kMaxPairs) {
        KVXConvDepthwiseLineInt8(dst, src, weight, post, width, srcWStep, fw, fh, dilateXStep, dilateYStep,
                                 indexTable);
        return;
    }
    // Tap offsets and weights of tap pairs (an odd last tap pairs with zero):
    // lo holds channels 0-3 and 8-11, hi 4-7 and 12-15, each as (tap 2p, tap 2p + 1).
    size_t offset[2 * kMaxPairs];
    __m256i wlo[kMaxPairs], whi[kMaxPairs];
    for (size_t t = 0; t < 2 * pairs; ++t) {
        offset[t] = t < taps ? (t / fw) * dilateYStep + (t % fw) * dilateXStep : 0;
    }
    for (size_t p = 0; p < pairs; ++p) {
        const __m256i a = widen16(weight + 32 * p);
        const __m256i b = 2 * p + 1 < taps ? widen16(weight + 32 * p + 16) : _mm256_setzero_si256();
        wlo[p] = _mm256_unpacklo_epi16(a, b);
        whi[p] = _mm256_unpackhi_epi16(a, b);
    }
    const __m256i biasLo = _mm256_setr_epi32(post->biasInt32[0], post->biasInt32[1], post->biasInt32[2],
                                             post->biasInt32[3], post->biasInt32[8], post->biasInt32[9],
                                             post->biasInt32[10], post->biasInt32[11]);
    const __m256i biasHi = _mm256_setr_epi32(post->biasInt32[4], post->biasInt32[5], post->biasInt32[6],
                                             post->biasInt32[7], post->biasInt32[12], post->biasInt32[13],
                                             post->biasInt32[14], post->biasInt32[15]);
    const float* s = post->scale;
    const __m256 scaleLo = _mm256_setr_ps(s[0], s[1], s[2], s[3], s[8], s[9], s[10], s[11]);
    const __m256 scaleHi = _mm256_setr_ps(s[4], s[5], s[6], s[7], s[12], s[13], s[14], s[15]);
    const __m128i lo = _mm_set1_epi8((int8_t)post->minValue), hi = _mm_set1_epi8((int8_t)post->maxValue);
    for (size_t x = 0; x < width; ++x) {
        const int8_t* origin = src + x * srcWStep;
        __m256i accLo = biasLo, accHi = biasHi;
        for (size_t p = 0; p < pairs; ++p) {
            const __m256i a = widen16(origin + offset[2 * p]);
            // The zero weight of a missing tap makes its (in-bounds) bytes count for nothing.
            const __m256i b = widen16(origin + offset[2 * p + 1]);
            accLo = _mm256_add_epi32(accLo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wlo[p]));
            accHi = _mm256_add_epi32(accHi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), whi[p]));
        }
        const __m256i qLo = kvxRoundForNarrowingAvx2(_mm256_mul_ps(_mm256_cvtepi32_ps(accLo), scaleLo));
        const __m256i qHi = kvxRoundForNarrowingAvx2(_mm256_mul_ps(_mm256_cvtepi32_ps(accHi), scaleHi));
        // packs: lane 0 channels 0-7, lane 1 channels 8-15, both in order.
        const __m256i h = _mm256_packs_epi32(qLo, qHi);
        const __m128i b = _mm_packs_epi16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
        _mm_storeu_si128((__m128i*)(void*)(dst + 16 * x), _mm_min_epi8(_mm_max_epi8(b, lo), hi));
    }
}

} // namespace VostraKVX
