// The exponential and the unary codes built on it (exp, exp minus one,
// sigmoid, tanh), and the channel-blocked PReLU, scale-and-bias and
// bias-and-clamp, on 256-bit AVX2 with FMA3; built with -mavx2 -mfma and chosen
// only where the processor has both. Every lane takes the portable kernels'
// steps, so the results are the same bit for bit.

#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "ActivationKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <math.h>
#include <string.h>
#include <algorithm>

#define KVX_ALWAYS_INLINE inline __attribute__((always_inline))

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

// A 4-lane channel vector in both halves.
inline __m256 _repeat4(__m128 v) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(v), v, 1);
}

// Runs `fn` over the n 4-lane vectors of x: two per register, an odd last one
// in the low half.
template <typename Fn>
KVX_ALWAYS_INLINE void _vectors(float* y, const float* x, size_t n, Fn fn) {
    size_t p = 0;
    for (; p + 4 <= n; p += 4) {
        const __m256 a = fn(_mm256_loadu_ps(x + 4 * p));
        const __m256 b = fn(_mm256_loadu_ps(x + 4 * p + 8));
        _mm256_storeu_ps(y + 4 * p, a);
        _mm256_storeu_ps(y + 4 * p + 8, b);
    }
    if (p + 2 <= n) {
        _mm256_storeu_ps(y + 4 * p, fn(_mm256_loadu_ps(x + 4 * p)));
        p += 2;
    }
    if (p < n) {
        const __m256 v = fn(_mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(x + 4 * p), 0));
        _mm_storeu_ps(y + 4 * p, _mm256_castps256_ps128(v));
    }
}

// The vector layer's maximum and minimum for any operands: NaN gives a + b,
// equal lanes (the two zeros) the AND or OR of their bits.
inline __m256 _maxExact(__m256 a, __m256 b) {
    const __m256 m = _mm256_and_ps(_mm256_max_ps(a, b), _mm256_max_ps(b, a));
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}
inline __m256 _minExact(__m256 a, __m256 b) {
    const __m256 m = _mm256_or_ps(_mm256_min_ps(a, b), _mm256_min_ps(b, a));
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}

inline uint32_t _bitsOf(float f) {
    uint32_t v;
    ::memcpy(&v, &f, 4);
    return v;
}

// Rows of bias-and-clamp. Simple: the bounds are numbers and the upper one is
// not -0, so one instruction per bound gives the vector layer's lanes (see
// KVXAddBiasClampC4FloatAvx2); otherwise the exact forms.
template <bool Simple>
void _biasClampRows(float* C, const float* A, const float* bias, size_t width, size_t cStride, size_t aStride,
                    size_t height, const float* parameters) {
    const __m256 lower = _mm256_set1_ps(parameters[2]);
    const __m256 upper = _mm256_set1_ps(parameters[3]);
    const bool lowerPlusZero = _bitsOf(parameters[2]) == 0;
    for (size_t y = 0; y < height; ++y) {
        __m128 b4 = _mm_mul_ps(_mm_loadu_ps(bias + 4 * y), _mm_set1_ps(parameters[1]));
        if (Simple && lowerPlusZero) {
            // A + b is -0 only when both are -0; with b + 0 it never is, and
            // every other sum keeps its bits.
            b4 = _mm_add_ps(b4, _mm_setzero_ps());
        }
        const __m256 b = _repeat4(b4);
        _vectors(C + cStride * y, A + aStride * y, width, [&](__m256 a) {
            const __m256 v = _mm256_add_ps(a, b);
            if (Simple) {
                return _mm256_min_ps(upper, _mm256_max_ps(lower, v));
            }
            return _minExact(_maxExact(v, lower), upper);
        });
    }
}

} // namespace

void KVXPreluC4FloatAvx2(float* dst, const float* src, const float* slope, size_t planeCount, size_t channelQuads) {
    for (size_t c = 0; c < channelQuads; ++c) {
        const __m256 s = _repeat4(_mm_loadu_ps(slope + 4 * c));
        _vectors(dst + 4 * planeCount * c, src + 4 * planeCount * c, planeCount, [s](__m256 x) {
            // Ordered compare: a NaN lane keeps x, bits and all.
            const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LE_OQ);
            return _mm256_blendv_ps(x, _mm256_mul_ps(x, s), neg);
        });
    }
}

void KVXScaleBiasC4FloatAvx2(float* dst, const float* src, const float* bias, const float* scale, size_t planeCount,
                             size_t channelQuads) {
    for (size_t c = 0; c < channelQuads; ++c) {
        const __m256 s = _repeat4(_mm_loadu_ps(scale + 4 * c));
        const __m256 b = _repeat4(_mm_loadu_ps(bias + 4 * c));
        _vectors(dst + 4 * planeCount * c, src + 4 * planeCount * c, planeCount,
                 [s, b](__m256 x) { return _mm256_add_ps(_mm256_mul_ps(x, s), b); });
    }
}

// The sum v = A + b is a number or a quiet NaN. For a bound L that is a number,
// maxps(L, v) = L > v ? L : v is the vector layer's maximum: a NaN v gives v
// (= v + L), an equal nonzero lane has the same bits, and for L = -0 a zero v
// is the answer; for L = +0 the bias is made never to give -0. Likewise
// minps(U, r) for a number U other than -0.
void KVXAddBiasClampC4FloatAvx2(float* C, const float* A, const float* bias, size_t width, size_t cStride,
                                size_t aStride, size_t height, const float* parameters) {
    const float lower = parameters[2];
    const float upper = parameters[3];
    if (lower == lower && upper == upper && _bitsOf(upper) != 0x80000000u) {
        _biasClampRows<true>(C, A, bias, width, cStride, aStride, height, parameters);
    } else {
        _biasClampRows<false>(C, A, bias, width, cStride, aStride, height, parameters);
    }
}

void KVXExpFloatAvx2(float* dst, const float* src, float* params, int count) {
    if (count > 0) {
        _exp(dst, src, params, (size_t)count);
    }
}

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
