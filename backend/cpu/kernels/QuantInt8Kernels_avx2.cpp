// The 8-bit quantizer and dequantizer with AVX2: 8 quads per step, the same
// two float roundings (no fused multiply-add), then round half away from
// zero and the saturations lane by lane. Built with -mavx2 -mfma; plain
// headers only.

#include "backend/cpu/kernels/QuantInt8Kernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "QuantInt8Kernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <string.h>
#include "backend/cpu/kernels/RoundingInt8Avx2.hpp"

namespace VostraKVX {

namespace {

// The scale and zero point patterns of four lanes stand in both halves of the register, so float i
// of the source always meets lane i % 4.
struct QuantConstants {
    __m256 s, z;
    __m256i lo, hi;
};

// The product is rounded before the zero point is added. A fused multiply-add would round once and
// could move a value onto or off a tie, which changes the byte.
inline __m256i convert(const float* p, const QuantConstants& k) {
    return kvxRoundForNarrowingAvx2(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(p), k.s), k.z));
}

// 32 floats to 32 bytes.
inline void quantize32(int8_t* dst, const float* src, const QuantConstants& k) {
    const __m256i h0 = kvxNarrowInt32x16Avx2(convert(src, k), convert(src + 8, k));
    const __m256i h1 = kvxNarrowInt32x16Avx2(convert(src + 16, k), convert(src + 24, k));
    const __m256i b = kvxNarrowInt16x32Avx2(h0, h1);
    // The upper limit is applied first, so lo wins if the two limits ever cross.
    _mm256_storeu_si256((__m256i*)(void*)dst, _mm256_max_epi8(_mm256_min_epi8(b, k.hi), k.lo));
}

} // namespace

void KVXQuantizeFloatToInt8Avx2(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                                ssize_t maxValue, const float* zeroPoint, ssize_t laneMode) {
    // Modes 1 and 3 read four scales, modes 2 and 3 four zero points; any other mode reads element
    // 0 alone.
    const bool laneScales = laneMode == 1 || laneMode == 3;
    const bool laneZeros = laneMode == 2 || laneMode == 3;
    QuantConstants k;
    k.s = laneScales ? _mm256_broadcast_ps((const __m128*)(const void*)scale) : _mm256_set1_ps(scale[0]);
    k.z = laneZeros ? _mm256_broadcast_ps((const __m128*)(const void*)zeroPoint) : _mm256_set1_ps(zeroPoint[0]);
    // Only the low byte is kept, so the limits must already fit in int8: -128 becomes 0x80 and
    // then -128 again, but 300 would become 44.
    k.lo = _mm256_set1_epi8((int8_t)(uint8_t)(minValue & 0xFF));
    k.hi = _mm256_set1_epi8((int8_t)(uint8_t)(maxValue & 0xFF));
    size_t q = 0;
    for (; q + 8 <= quads; q += 8) {
        quantize32(dst + 4 * q, src + 4 * q, k);
    }
    if (q < quads) {
        // The last 1 to 7 quads through one zero-filled step.
        float t[32] = {};
        int8_t out[32];
        // Going through the stack keeps the 32-float load and the 32-byte store inside the
        // caller's arrays. With 3 quads left, n is 12: 12 floats go in and 12 bytes come out.
        const size_t n = 4 * (quads - q);
        ::memcpy(t, src + 4 * q, n * sizeof(float));
        quantize32(out, t, k);
        ::memcpy(dst + 4 * q, out, n);
    }
}

void KVXDequantizeInt8ToFloatAvx2(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                                  ssize_t zeroPoint) {
    const __m256 s = _mm256_broadcast_ps((const __m128*)(const void*)scale);
    // The low 32 bits are read as signed, so -3 passes through 0xFFFFFFFD and comes back as -3.0.
    const __m256 z = _mm256_set1_ps((float)(int32_t)(uint32_t)((uint64_t)zeroPoint & 0xFFFFFFFFu));
    auto eight = [&](float* d, __m128i bytes) {
        // The widening takes only the low 8 bytes, which is why the caller moves the upper 8 down
        // for its second call.
        const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
        _mm256_storeu_ps(d, _mm256_mul_ps(_mm256_sub_ps(v, z), s));
    };
    size_t q = 0;
    for (; q + 4 <= blockCount; q += 4) {
        const __m128i b = _mm_loadu_si128((const __m128i*)(const void*)(src + 4 * q));
        eight(dst + 4 * q, b);
        eight(dst + 4 * q + 8, _mm_unpackhi_epi64(b, b));
    }
    // Blocks left over are read 4 bytes at a time, so nothing beyond the last block is touched.
    for (; q < blockCount; ++q) {
        int32_t word;
        ::memcpy(&word, src + 4 * q, 4);
        const __m128 v = _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(word)));
        _mm_storeu_ps(dst + 4 * q, _mm_mul_ps(_mm_sub_ps(v, _mm256_castps256_ps128(z)), _mm256_castps256_ps128(s)));
    }
}

} // namespace VostraKVX
