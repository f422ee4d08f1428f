// The 12 x 8 x 4 layout of the 8-bit matrix multiply (12 columns, 8 output
// channels, 4 depth bytes per step; the dot-product layout) with AVX2. Each
// column's 4 bytes are broadcast against the group's 8 channels x 4 bytes.
// Groups whose weights hold no -128 multiply bytes directly (|x| times w
// with x's sign, exact in 16 bits); the others widen both to 16 bits first.
// Both give exact 32-bit sums: equal to the generic tile wherever its 16-bit
// pair sums cannot wrap, which its weight range [-127, 127] guarantees.
// Built with -mavx2 -mfma; plain headers only.

#include "backend/cpu/kernels/GemmInt8Kernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "GemmInt8Tiles_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <string.h>
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/RoundingInt8Avx2.hpp"

namespace VostraKVX {

namespace {

const size_t kStepBytes = 48;      // 12 columns x 4 bytes
const size_t kGroupStepBytes = 32; // 8 channels x 4 bytes

// The record's values for one group of two 4-channel blocks (the second a
// copy of the first when the group has one block, so nothing past the
// channels is read).
struct GroupPost {
    __m256 scale, weightBias, bias;
    __m256i lo, hi;
    __m256 floatLo, floatHi;
    bool hasBias, hasBounds, int8Output;
};

inline __m256 loadChannels(const float* p, bool both) {
    return both ? _mm256_loadu_ps(p) : _mm256_broadcast_ps((const __m128*)(const void*)p);
}

inline GroupPost groupPost(size_t c, bool both, const QuantPostParams* post) {
    GroupPost g;
    g.scale = loadChannels(post->scale + c, both);
    g.weightBias = loadChannels(post->weightBiasTerms + c, both);
    g.hasBias = post->bias != nullptr;
    g.bias = g.hasBias ? loadChannels(post->bias + c, both) : _mm256_setzero_ps();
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
inline __m256 scaled(__m256i acc, size_t j, const GroupPost& g, const QuantPostParams* post) {
    __m256 r = _mm256_cvtepi32_ps(acc);
    if (post->inputScales != nullptr) {
        r = _mm256_mul_ps(r, _mm256_set1_ps(post->inputScales[j]));
    }
    r = _mm256_mul_ps(r, g.scale);
    return _mm256_fmadd_ps(g.weightBias, _mm256_set1_ps(post->inputSums[j]), r);
}

// The 4 bytes at p in every 32-bit lane, widened: (x0 x1 x2 x3) x 4.
inline __m256i widenWord(const int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_castps_si128(_mm_broadcast_ss((const float*)(const void*)p)));
}

inline __m256i widen16(const int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)(const void*)p));
}

// Column j's sums of channels 0-7 over the depth, with 16-bit pairs:
// exact for any weight. Lanes of l/h: (channel k / 2, depth half k % 2) of
// channels 0-3 / 4-7; named, not an array, so they stay in registers.
template <int N>
void sumsWidened(__m256i* sum, const int8_t* a, const int8_t* w, size_t srcDepthQuad) {
    __m256i l0 = _mm256_setzero_si256(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const __m256i w0 = widen16(w + s * kGroupStepBytes);
        const __m256i w1 = widen16(w + s * kGroupStepBytes + 16);
        const int8_t* as = a + s * kStepBytes;
        __m256i x = widenWord(as);
        l0 = _mm256_add_epi32(l0, _mm256_madd_epi16(x, w0));
        h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(x, w1));
        if (N > 1) {
            x = widenWord(as + 4);
            l1 = _mm256_add_epi32(l1, _mm256_madd_epi16(x, w0));
            h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(x, w1));
        }
        if (N > 2) {
            x = widenWord(as + 8);
            l2 = _mm256_add_epi32(l2, _mm256_madd_epi16(x, w0));
            h2 = _mm256_add_epi32(h2, _mm256_madd_epi16(x, w1));
        }
        if (N > 3) {
            x = widenWord(as + 12);
            l3 = _mm256_add_epi32(l3, _mm256_madd_epi16(x, w0));
            h3 = _mm256_add_epi32(h3, _mm256_madd_epi16(x, w1));
        }
    }
    // hadd gives channels (0 1 4 5 | 2 3 6 7); the permute restores the order.
    sum[0] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(l0, h0), 0xD8);
    sum[1] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(l1, h1), 0xD8);
    sum[2] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(l2, h2), 0xD8);
    sum[3] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(l3, h3), 0xD8);
}

// The same sums for weights in [-127, 127]: |x| (unsigned, at most 128)
// times w with x's sign (at most 127 in magnitude) in pairs of bytes, whose
// 16-bit sums (at most 2 x 128 x 127) cannot saturate, then pairs of those
// into 32 bits: lane c of the result is channel c.
template <int N>
void sumsSigned(__m256i* sum, const int8_t* a, const int8_t* w, size_t srcDepthQuad) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    auto term = [&](__m256i wv, const int8_t* p) {
        const __m256i x = _mm256_castps_si256(_mm256_broadcast_ss((const float*)(const void*)p));
        return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(wv, x)), ones);
    };
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const __m256i wv = _mm256_loadu_si256((const __m256i*)(const void*)(w + s * kGroupStepBytes));
        const int8_t* as = a + s * kStepBytes;
        s0 = _mm256_add_epi32(s0, term(wv, as));
        if (N > 1) {
            s1 = _mm256_add_epi32(s1, term(wv, as + 4));
        }
        if (N > 2) {
            s2 = _mm256_add_epi32(s2, term(wv, as + 8));
        }
        if (N > 3) {
            s3 = _mm256_add_epi32(s3, term(wv, as + 12));
        }
    }
    sum[0] = s0;
    sum[1] = s1;
    sum[2] = s2;
    sum[3] = s3;
}

// Whether any of the group's weight bytes is -128.
inline bool holdsMinus128(const int8_t* w, size_t srcDepthQuad) {
    const __m256i m = _mm256_set1_epi8(-128);
    __m256i any = _mm256_setzero_si256();
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const __m256i wv = _mm256_loadu_si256((const __m256i*)(const void*)(w + s * kGroupStepBytes));
        any = _mm256_or_si256(any, _mm256_cmpeq_epi8(wv, m));
    }
    return !_mm256_testz_si256(any, any);
}

// N columns from `first` against one group; out0/out1: the group's two
// output blocks at the first column's slot.
template <int N>
void runGroup(int8_t* out0, int8_t* out1, bool both, bool widened, const int8_t* src, const int8_t* w,
              size_t srcDepthQuad, size_t first, size_t c, const QuantPostParams* post) {
    // Channels 0-3 in the low half, 4-7 in the high half.
    __m256i sum[4];
    if (widened) {
        sumsWidened<N>(sum, src + 4 * first, w, srcDepthQuad);
    } else {
        sumsSigned<N>(sum, src + 4 * first, w, srcDepthQuad);
    }
    const GroupPost g = groupPost(c, both, post);
    if (g.int8Output) {
        __m256i q[4];
        for (int j = 0; j < 4; ++j) {
            q[j] = j < N ? kvxRoundForNarrowingAvx2(_mm256_add_ps(scaled(sum[j], first + j, g, post), g.bias))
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
        __m256 r = scaled(sum[j], first + j, g, post);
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

} // namespace

void KVXMatMulInt8Tile12x8x4Avx2(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns) {
    const size_t groupStride = post->weightBlocks * srcDepthQuad * kGroupStepBytes;
    const size_t columnBytes = post->int8Output != 0 ? 4 : 16;
    const size_t n = realColumns > 12 ? 12 : realColumns;
    for (size_t z = 0; z < dstDepthQuad; z += 2) {
        const bool both = z + 1 < dstDepthQuad;
        const int8_t* w = weight + (z / 2) * groupStride;
        int8_t* out0 = dst + z * dstStep;
        int8_t* out1 = out0 + dstStep;
        const bool widened = holdsMinus128(w, srcDepthQuad);
        // Four columns at a time, then the last 1 to 3.
        for (size_t first = 0; first < n; first += 4) {
            int8_t* o0 = out0 + first * columnBytes;
            int8_t* o1 = out1 + first * columnBytes;
            switch (n - first >= 4 ? 4 : n - first) {
                case 1:
                    runGroup<1>(o0, o1, both, widened, src, w, srcDepthQuad, first, 4 * z, post);
                    break;
                case 2:
                    runGroup<2>(o0, o1, both, widened, src, w, srcDepthQuad, first, 4 * z, post);
                    break;
                case 3:
                    runGroup<3>(o0, o1, both, widened, src, w, srcDepthQuad, first, 4 * z, post);
                    break;
                default:
                    runGroup<4>(o0, o1, both, widened, src, w, srcDepthQuad, first, 4 * z, post);
                    break;
            }
        }
    }
}

} // namespace VostraKVX
