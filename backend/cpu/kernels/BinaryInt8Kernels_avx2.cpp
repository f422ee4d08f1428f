// The float-path 8-bit binary kernels (add, subtract, multiply, squared
// difference) with AVX2, 32 elements per step: the same float steps as the
// generic kernels, then the rounding and saturations lane by lane. Built
// with -mavx2 -mfma; plain headers only.

#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "BinaryInt8Kernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <string.h>
#include "backend/cpu/kernels/RoundingInt8Avx2.hpp"

namespace VostraKVX {

namespace {

enum Op { kAdd, kSub, kMul, kSquaredDiff };

// Parameters spread over all lanes once per call. The zero points fill 16-bit lanes, the bounds
// 8-bit lanes and the factors float lanes, matching the width at which each is applied.
struct Constants {
    __m256i z0, z1, zo, lo, hi;
    __m256 s0, s1, r;
};

// Returns a signed byte, so the 16-bit broadcasts below receive it sign-extended.
inline int8_t lowByte(int64_t v) {
    return (int8_t)(uint8_t)((uint64_t)v & 0xFF);
}

// 8 differences (16-bit, sign-extended to 32) through the float steps.
template <int OP>
inline __m256i lanes(__m128i d0, __m128i d1, const Constants& k) {
    // Multiplication and addition stay separate instructions, with no fused form, so each step
    // rounds as written.
    const __m256 u0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(d0)), k.s0);
    const __m256 u1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(d1)), k.s1);
    __m256 v;
    if (OP == kAdd) {
        v = _mm256_add_ps(u0, u1);
    } else if (OP == kSub) {
        v = _mm256_sub_ps(u0, u1);
    } else if (OP == kMul) {
        v = _mm256_mul_ps(u0, u1);
    } else {
        const __m256 t = _mm256_sub_ps(u0, u1);
        v = _mm256_mul_ps(t, t);
    }
    // Rounds to nearest while still in 32 bits; the narrowing to 16 bits is left to sixteen().
    return kvxRoundForNarrowingAvx2(_mm256_mul_ps(v, k.r));
}

// 16 elements given as x - z in 16 bits: the results, saturated to 16 bits
// and shifted by the output zero point (saturating).
template <int OP>
inline __m256i sixteen(__m256i d0, __m256i d1, const Constants& k) {
    // The low 8 differences go into a and the high 8 into b. They must be narrowed in that order
    // to keep elements in place.
    const __m256i a = lanes<OP>(_mm256_castsi256_si128(d0), _mm256_castsi256_si128(d1), k);
    const __m256i b = lanes<OP>(_mm256_extracti128_si256(d0, 1), _mm256_extracti128_si256(d1, 1), k);
    return _mm256_adds_epi16(kvxNarrowInt32x16Avx2(a, b), k.zo);
}

template <int OP>
inline __m256i thirtyTwo(__m256i x0, __m256i x1, const Constants& k) {
    // x - z is exact in 16 bits.
    const __m256i l0 = _mm256_sub_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(x0)), k.z0);
    // Each half of the 32 bytes is widened to a full register of 16-bit values, hence the l and h
    // pairs.
    const __m256i h0 = _mm256_sub_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(x0, 1)), k.z0);
    const __m256i l1 = _mm256_sub_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(x1)), k.z1);
    const __m256i h1 = _mm256_sub_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(x1, 1)), k.z1);
    // The low half comes first again, so byte i of the result belongs to byte i of the inputs.
    const __m256i b = kvxNarrowInt16x32Avx2(sixteen<OP>(l0, l1, k), sixteen<OP>(h0, h1, k));
    // Signed byte comparisons, lower bound before upper, as in the portable Finish.
    return _mm256_min_epi8(_mm256_max_epi8(b, k.lo), k.hi);
}

// Runs whole steps of 32 and then at most one partial step. For groupCount 9 there are 36
// elements: one whole step and 4 left over.
template <int OP>
void floatPath(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scales,
               const QuantElementParams* p, size_t groupCount, size_t broadcastFlag) {
    Constants k;
    k.z0 = _mm256_set1_epi16(lowByte(p->inputZeroPoint[0]));
    k.z1 = _mm256_set1_epi16(lowByte(p->inputZeroPoint[1]));
    k.zo = _mm256_set1_epi16(lowByte(p->outputZeroPoint[0]));
    k.lo = _mm256_set1_epi8(lowByte(p->minValue));
    k.hi = _mm256_set1_epi8(lowByte(p->maxValue));
    k.s0 = _mm256_set1_ps(scales[0]);
    k.s1 = _mm256_set1_ps(scales[1]);
    k.r = _mm256_set1_ps(scales[2]);
    const size_t count = 4 * groupCount;
    const bool single0 = broadcastFlag == 0, single1 = broadcastFlag == 1;
    // Both broadcasts are built whatever the flag, so each source must have a readable first
    // element, even for groupCount 0.
    const __m256i b0 = _mm256_set1_epi8(src0[0]), b1 = _mm256_set1_epi8(src1[0]);
    size_t i = 0;
    // Both inputs are loaded before the store, so dst may coincide exactly with a full source.
    for (; i + 32 <= count; i += 32) {
        const __m256i x0 = single0 ? b0 : _mm256_loadu_si256((const __m256i*)(const void*)(src0 + i));
        const __m256i x1 = single1 ? b1 : _mm256_loadu_si256((const __m256i*)(const void*)(src1 + i));
        _mm256_storeu_si256((__m256i*)(void*)(dst + i), thirtyTwo<OP>(x0, x1, k));
    }
    if (i < count) {
        // The last 4 to 28 elements through one zero-filled step.
        int8_t t0[32] = {}, t1[32] = {}, out[32];
        const size_t n = count - i;
        // A broadcast source holds only one element, so copying n bytes from it would read past
        // its end; b0 stands in for it below.
        if (!single0) {
            ::memcpy(t0, src0 + i, n);
        }
        if (!single1) {
            ::memcpy(t1, src1 + i, n);
        }
        const __m256i x0 = single0 ? b0 : _mm256_loadu_si256((const __m256i*)(const void*)t0);
        const __m256i x1 = single1 ? b1 : _mm256_loadu_si256((const __m256i*)(const void*)t1);
        // All 32 lanes are computed, but the filler results stay in out. Just n bytes reach dst,
        // which keeps the write inside the caller's buffer.
        _mm256_storeu_si256((__m256i*)(void*)out, thirtyTwo<OP>(x0, x1, k));
        ::memcpy(dst + i, out, n);
    }
}

} // namespace

// These four entry points give the template the BinaryInt8Fn signature, so they can stand in for
// the portable kernels. The fixed-point factors serve only minimum and maximum and are ignored.
void KVXBinaryAddInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kAdd>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinarySubInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kSub>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinaryMulInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kMul>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

// Both inputs are scaled before subtracting, so differing input scales are respected; the square
// is then multiplied by r once.
void KVXBinarySquaredDiffInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                                  const float* scales, const QuantElementParams* params, size_t groupCount,
                                  size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kSquaredDiff>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

} // namespace VostraKVX
