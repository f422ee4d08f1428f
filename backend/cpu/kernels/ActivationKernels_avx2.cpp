// The exponential and the unary codes built on it (exp, exp minus one,
// sigmoid, tanh) on 256-bit AVX2 with FMA3; built with -mavx2 -mfma and chosen
// only where the processor has both. Every lane takes the portable kernels'
// steps, so the results are the same bit for bit.

#include "backend/cpu/kernels/UnaryKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "ActivationKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <math.h>
#include <string.h>
#include <algorithm>

namespace VostraKVX {

namespace {

inline float _bits(uint32_t v) {
    float f;
    ::memcpy(&f, &v, 4);
    return f;
}

// NaN-propagating clamps, as the portable lanes.
inline __m256 _max(__m256 a, __m256 b) {
    __m256 m = _mm256_max_ps(a, b);
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}
inline __m256 _min(__m256 a, __m256 b) {
    __m256 m = _mm256_min_ps(a, b);
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}

inline __m256 _exp8(__m256 x, __m256 inScale, __m256 inBias, __m256 outBias) {
    __m256 t = _mm256_add_ps(_mm256_mul_ps(x, inScale), inBias);
    t = _min(_max(t, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(87.0f));
    const __m256i n = _mm256_cvttps_epi32(_mm256_mul_ps(t, _mm256_set1_ps(_bits(0x3FB8AA3B))));
    const __m256 nf = _mm256_cvtepi32_ps(n);
    const __m256 r = _mm256_fnmadd_ps(nf, _mm256_set1_ps(_bits(0x3F317218)), t);
    __m256 p = _mm256_fmadd_ps(r, _mm256_set1_ps(_bits(0x3C088889)), _mm256_set1_ps(_bits(0x3D2AAAAB)));
    p = _mm256_fmadd_ps(r, p, _mm256_set1_ps(_bits(0x3E2AAAAB)));
    p = _mm256_fmadd_ps(r, p, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(r, p, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(r, p, _mm256_set1_ps(1.0f));
    const __m256 y = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(n, 23)));
    return _mm256_add_ps(y, outBias);
}

inline float _expOne(float x, float inScale, float inBias, float outBias) {
    float t = x * inScale + inBias;
    t = std::min(std::max(t, -87.0f), 87.0f);
    const float nf = t * _bits(0x3FB8AA3B);
    const int32_t n = nf != nf ? 0 : (int32_t)nf;
    const float r = fmaf(-(float)n, _bits(0x3F317218), t);
    float p = fmaf(r, _bits(0x3C088889), _bits(0x3D2AAAAB));
    p = fmaf(r, p, _bits(0x3E2AAAAB));
    p = fmaf(r, p, 0.5f);
    p = fmaf(r, p, 1.0f);
    p = fmaf(r, p, 1.0f);
    uint32_t bits;
    ::memcpy(&bits, &p, 4);
    bits += (uint32_t)n << 23;
    ::memcpy(&p, &bits, 4);
    return p + outBias;
}

// The exponential with the portable kernel's running sum: a 4-lane total of
// the blocks of 8, then the tail one by one.
void _exp(float* dst, const float* src, float* params, size_t count) {
    const __m256 inScale = _mm256_set1_ps(params[0]);
    const __m256 outBias = _mm256_set1_ps(params[1]);
    const __m256 inBias = _mm256_set1_ps(params[2]);
    __m128 total = _mm_setzero_ps();
    const size_t blocks = count / 8;
    for (size_t b = 0; b < blocks; ++b) {
        const __m256 y = _exp8(_mm256_loadu_ps(src + 8 * b), inScale, inBias, outBias);
        _mm256_storeu_ps(dst + 8 * b, y);
        total = _mm_add_ps(total, _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1)));
    }
    if (blocks > 0) {
        float l[4];
        _mm_storeu_ps(l, total);
        params[3] += (l[0] + l[2]) + (l[1] + l[3]);
    }
    for (size_t i = blocks * 8; i < count; ++i) {
        dst[i] = _expOne(src[i], params[0], params[2], params[1]);
        params[3] += dst[i];
    }
}

template <int OutBias>
void _expCode(float* dst, const float* src, size_t count) {
    for (size_t start = 0; start < count; start += (1 << 30)) {
        float params[4] = {1.0f, (float)OutBias, 0.0f, 0.0f};
        _exp(dst + start, src + start, params, std::min<size_t>(count - start, 1 << 30));
    }
}

// e = exp(inScale x), then f(e) lane by lane.
template <int InScale, bool Tanh>
void _ratio(float* dst, const float* src, size_t count) {
    for (size_t start = 0; start < count; start += (1 << 30)) {
        float params[4] = {(float)InScale, 0.0f, 0.0f, 0.0f};
        _exp(dst + start, src + start, params, std::min<size_t>(count - start, 1 << 30));
    }
    const __m256 one = _mm256_set1_ps(1.0f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 e = _mm256_loadu_ps(dst + i);
        const __m256 y = Tanh ? _mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e))
                              : _mm256_div_ps(one, _mm256_add_ps(one, e));
        _mm256_storeu_ps(dst + i, y);
    }
    for (; i < count; ++i) {
        const float e = dst[i];
        dst[i] = Tanh ? (1.0f - e) / (1.0f + e) : 1.0f / (1.0f + e);
    }
}

} // namespace

UnaryFloatFn KVXSelectUnaryFloatFunctionAvx2(int operation, int precision) {
    switch (operation) {
        case 7:
            return _expCode<0>;
        case 28:
            return _expCode<-1>;
        case 29:
            return precision == 2 ? KVXSelectUnaryFloatFunction(operation, precision) : _ratio<-1, false>;
        case 30:
            return _ratio<-2, true>;
        default:
            return KVXSelectUnaryFloatFunction(operation, precision);
    }
}

} // namespace VostraKVX
