// The 8-bit depthwise line kernel with AVX-512 VNNI: 4 output pixels of 16
// channels per pass, 4 taps per 8-bit dot product. The bytes of 4 taps are
// interleaved so each 32-bit lane holds one channel's 4 taps; the input
// enters offset by 128 (x + 128 in 0..255, the instruction's unsigned side)
// and 128 x the channel's weight sum comes off the bias once per call, so
// every sum is exact, as in the generic kernel. Built with -mavx512f
// -mavx512bw -mavx512vl -mavx512vnni; plain headers only.

#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX512VNNI__) || !defined(__AVX512BW__) || !defined(__AVX512VL__)
#error "DepthwiseInt8Kernels_avx512vnni.cpp is built with -mavx512f -mavx512bw -mavx512vl -mavx512vnni only"
#endif
// The compiler's own AVX-512 intrinsics start from self-initialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include "backend/cpu/kernels/Avx512VnniInt8.hpp"

namespace VostraKVX {

namespace {

// Windows up to this many groups of 4 taps keep their weights on the stack.
const size_t kMaxGroups = 16;

// src: 4 vectors, one per tap, lane L = pixel L's 16 channel bytes
// dst: 4 vectors, lane L = pixel L's channels 4k..4k+3 (k: the vector), each
// as its 4 taps' bytes.
inline void interleaveTaps(const __m512i* t, __m512i* out) {
    const __m512i a = _mm512_unpacklo_epi8(t[0], t[1]), b = _mm512_unpackhi_epi8(t[0], t[1]);
    const __m512i c = _mm512_unpacklo_epi8(t[2], t[3]), d = _mm512_unpackhi_epi8(t[2], t[3]);
    out[0] = _mm512_unpacklo_epi16(a, c);
    out[1] = _mm512_unpackhi_epi16(a, c);
    out[2] = _mm512_unpacklo_epi16(b, d);
    out[3] = _mm512_unpackhi_epi16(b, d);
}

// Pixels 0..n-1 (n <= 4) of 16 bytes, `step` bytes apart, one per lane; the
// lanes past n are zero and read nothing.
inline __m512i loadPixels(const int8_t* p, size_t step, size_t n) {
    if (step == 16) {
        return _mm512_maskz_loadu_epi8(n >= 4 ? ~(__mmask64)0 : (((__mmask64)1 << (16 * n)) - 1), p);
    }
    __m512i v = _mm512_castsi128_si512(_mm_loadu_si128((const __m128i*)(const void*)p));
    if (n > 1) {
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i*)(const void*)(p + step)), 1);
    }
    if (n > 2) {
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i*)(const void*)(p + 2 * step)), 2);
    }
    if (n > 3) {
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i*)(const void*)(p + 3 * step)), 3);
    }
    return v;
}

} // namespace

void KVXConvDepthwiseLineInt8Avx512Vnni(int8_t* dst, const int8_t* src, const int8_t* weight,
                                        const QuantPostParams* post, size_t width, size_t srcWStep, size_t fw,
                                        size_t fh, size_t dilateXStep, size_t dilateYStep,
                                        const uint8_t* indexTable) {
    const size_t taps = fw * fh;
    const size_t groups = (taps + 3) / 4;
    if (groups > kMaxGroups) {
        KVXConvDepthwiseLineInt8Avx2(dst, src, weight, post, width, srcWStep, fw, fh, dilateXStep, dilateYStep,
                                     indexTable);
        return;
    }
    // Tap offsets (a missing tap of the last group reads the origin, in
    // bounds, against a zero weight) and the weights interleaved as the input.
    size_t offset[4 * kMaxGroups];
    __m512i w[kMaxGroups][4];
    const __m512i flip = _mm512_set1_epi8((char)0x80);
    __m512i weightSums[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                             _mm512_setzero_si512()};
    for (size_t g = 0; g < groups; ++g) {
        __m512i t[4];
        for (size_t k = 0; k < 4; ++k) {
            const size_t tap = 4 * g + k;
            offset[tap] = tap < taps ? (tap / fw) * dilateYStep + (tap % fw) * dilateXStep : 0;
            const __m128i tapWeights = tap < taps ? _mm_loadu_si128((const __m128i*)(const void*)(weight + 16 * tap))
                                              : _mm_setzero_si128();
            t[k] = _mm512_broadcast_i32x4(tapWeights);
        }
        interleaveTaps(t, w[g]);
        for (int k = 0; k < 4; ++k) {
            kvxDotBytesInPlace(weightSums[k], flip, w[g][k]);
        }
    }
    // Per vector k: lane L holds channels 4k..4k+3 (of pixel L).
    __m512i bias[4];
    __m512 scale[4];
    for (int k = 0; k < 4; ++k) {
        const __m512i b =
            _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i*)(const void*)(post->biasInt32 + 4 * k)));
        bias[k] = _mm512_sub_epi32(b, weightSums[k]);
        scale[k] = _mm512_broadcast_f32x4(_mm_loadu_ps(post->scale + 4 * k));
    }
    const __m128i lo = _mm_set1_epi8((int8_t)post->minValue), hi = _mm_set1_epi8((int8_t)post->maxValue);
    for (size_t x = 0; x < width; x += 4) {
        const size_t n = width - x < 4 ? width - x : 4;
        const int8_t* origin = src + x * srcWStep;
        __m512i acc0 = bias[0], acc1 = bias[1], acc2 = bias[2], acc3 = bias[3];
        for (size_t g = 0; g < groups; ++g) {
            __m512i t[4], u[4];
            for (int k = 0; k < 4; ++k) {
                t[k] = _mm512_xor_si512(loadPixels(origin + offset[4 * g + k], srcWStep, n), flip);
            }
            interleaveTaps(t, u);
            kvxDotBytesInPlace(acc0, u[0], w[g][0]);
            kvxDotBytesInPlace(acc1, u[1], w[g][1]);
            kvxDotBytesInPlace(acc2, u[2], w[g][2]);
            kvxDotBytesInPlace(acc3, u[3], w[g][3]);
        }
        // q[k]: word L = pixel L's channels 4k..4k+3, saturated then bounded.
        const __m512i acc[4] = {acc0, acc1, acc2, acc3};
        __m128i q[4];
        for (int k = 0; k < 4; ++k) {
            const __m512 r = _mm512_mul_ps(_mm512_cvtepi32_ps(acc[k]), scale[k]);
            q[k] = _mm_min_epi8(_mm_max_epi8(_mm512_cvtsepi32_epi8(kvxRoundForNarrowingAvx512(r)), lo), hi);
        }
        kvxTransposeWords4(q[0], q[1], q[2], q[3]);
        int8_t* out = dst + 16 * x;
        for (size_t p = 0; p < n; ++p) {
            _mm_storeu_si128((__m128i*)(void*)(out + 16 * p), q[p]);
        }
    }
}

} // namespace VostraKVX
