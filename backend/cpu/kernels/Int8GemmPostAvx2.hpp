#ifndef VOSTRAKVX_INT8GEMMPOSTAVX2_HPP
#define VOSTRAKVX_INT8GEMMPOSTAVX2_HPP

// The post-treatment of the x86-64 8-bit tiles of the dot-product layout: the
// 32-bit sums of up to 4 columns of one group (8 channels, two output blocks)
// into int8 or float NC4HW4. Static only: each source built with -mavx2 (or
// wider) gets its own copy.

#include <immintrin.h>
#include <string.h>
#include "backend/cpu/kernels/Int8RoundingAvx2.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// The record's values for one group of two 4-channel blocks (the second a
// copy of the first when the group has one block, so nothing past the
// channels is read).
struct KVXInt8GroupPostAvx2 {
    __m256 scale, weightBias, bias;
    __m256i lo, hi;
    __m256 floatLo, floatHi;
    bool hasBias, hasBounds, int8Output;
};

static inline __m256 kvxLoadChannelsAvx2(const float* p, bool both) {
    return both ? _mm256_loadu_ps(p) : _mm256_broadcast_ps((const __m128*)(const void*)p);
}

static inline KVXInt8GroupPostAvx2 kvxInt8GroupPostAvx2(size_t c, bool both, const QuantPostParams* post) {
    KVXInt8GroupPostAvx2 g;
    g.scale = kvxLoadChannelsAvx2(post->scale + c, both);
    g.weightBias = kvxLoadChannelsAvx2(post->weightBiasTerms + c, both);
    g.hasBias = post->bias != nullptr;
    g.bias = g.hasBias ? kvxLoadChannelsAvx2(post->bias + c, both) : _mm256_setzero_ps();
    g.int8Output = post->int8Output != 0;
    g.lo = _mm256_set1_epi8((int8_t)post->minValue);
    g.hi = _mm256_set1_epi8((int8_t)post->maxValue);
    g.hasBounds = post->floatMinMax != nullptr;
    g.floatLo = _mm256_set1_ps(g.hasBounds ? post->floatMinMax[0] : 0.0f);
    g.floatHi = _mm256_set1_ps(g.hasBounds ? post->floatMinMax[1] : 0.0f);
    return g;
}

// Column j's sums of channels 0-7 -> the float steps of the definition, in
// its order: input scale, channel scale, fused weight-bias x input sum.
static inline __m256 kvxInt8ScaledAvx2(__m256i acc, size_t j, const KVXInt8GroupPostAvx2& g,
                                       const QuantPostParams* post) {
    __m256 r = _mm256_cvtepi32_ps(acc);
    if (post->inputScales != nullptr) {
        r = _mm256_mul_ps(r, _mm256_set1_ps(post->inputScales[j]));
    }
    r = _mm256_mul_ps(r, g.scale);
    return _mm256_fmadd_ps(g.weightBias, _mm256_set1_ps(post->inputSums[j]), r);
}

// Stores the post-treated sums of N columns from `first` (channels 0-3 in
// the low half, 4-7 in the high half) of the group at channel c; out0/out1:
// the group's two output blocks at the first column's slot.
template <int N>
static inline void kvxInt8StoreGroupAvx2(int8_t* out0, int8_t* out1, bool both, const __m256i* sum, size_t first,
                                         size_t c, const QuantPostParams* post) {
    const KVXInt8GroupPostAvx2 g = kvxInt8GroupPostAvx2(c, both, post);
    if (g.int8Output) {
        __m256i q[4];
        for (int j = 0; j < 4; ++j) {
            q[j] = j < N ? kvxRoundForNarrowingAvx2(_mm256_add_ps(kvxInt8ScaledAvx2(sum[j], first + j, g, post), g.bias))
                         : _mm256_setzero_si256();
        }
        // Low half: block 0 of columns 0-3, 4 bytes each; high half: block 1.
        __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
        b = _mm256_min_epi8(_mm256_max_epi8(b, g.lo), g.hi);
        if (N == 4) {
            _mm_storeu_si128((__m128i*)(void*)out0, _mm256_castsi256_si128(b));
            if (both) {
                _mm_storeu_si128((__m128i*)(void*)out1, _mm256_extracti128_si256(b, 1));
            }
            return;
        }
        int8_t bytes[32];
        _mm256_storeu_si256((__m256i*)(void*)bytes, b);
        ::memcpy(out0, bytes, 4 * N);
        if (both) {
            ::memcpy(out1, bytes + 16, 4 * N);
        }
        return;
    }
    for (int j = 0; j < N; ++j) {
        float* f0 = (float*)(void*)(out0 + 16 * j);
        float* f1 = (float*)(void*)(out1 + 16 * j);
        __m256 r = kvxInt8ScaledAvx2(sum[j], first + j, g, post);
        const __m256 old = both ? _mm256_set_m128(_mm_loadu_ps(f1), _mm_loadu_ps(f0))
                                : _mm256_castps128_ps256(_mm_loadu_ps(f0));
        r = _mm256_add_ps(r, g.hasBias ? g.bias : old);
        if (g.hasBounds) {
            r = _mm256_max_ps(g.floatLo, _mm256_min_ps(g.floatHi, r));
        }
        _mm_storeu_ps(f0, _mm256_castps256_ps128(r));
        if (both) {
            _mm_storeu_ps(f1, _mm256_extractf128_ps(r, 1));
        }
    }
}

} // namespace VostraKVX

#endif
