// The portable 8-bit tile layout (4 columns, 4 channels, 16 depth bytes per
// step) with AVX2: bytes widened to 16 bits and multiplied in pairs into 32
// bits. Equal to the portable tile wherever its 16-bit pair sums cannot wrap,
// which its weight range [-127, 127] guarantees. Built with -mavx2 -mfma;
// plain headers only.

#include "backend/cpu/kernels/Int8GemmKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "Int8GemmTiles_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <string.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

namespace {

const size_t kStepBytes = 64;

// The post-treatment of one column's 4 channel sums, lane by lane as the
// portable tile: every float step with the same rounding, then round half
// away from zero, saturation and the bounds.
inline void postColumn(int8_t* out, __m128i acc, size_t c, int j, const QuantPostParams* post) {
    __m128 r = _mm_cvtepi32_ps(acc);
    if (post->inputScales != nullptr) {
        r = _mm_mul_ps(r, _mm_set1_ps(post->inputScales[j]));
    }
    r = _mm_mul_ps(r, _mm_loadu_ps(post->scale + c));
    r = _mm_fmadd_ps(_mm_loadu_ps(post->weightBiasTerms + c), _mm_set1_ps(post->inputSums[j]), r);
    if (post->int8Output != 0) {
        r = _mm_add_ps(r, _mm_loadu_ps(post->bias + c));
        // NaN gives 0; beyond 2^30 every value saturates alike.
        r = _mm_and_ps(r, _mm_cmpord_ps(r, r));
        r = _mm_max_ps(_mm_min_ps(r, _mm_set1_ps(1073741824.0f)), _mm_set1_ps(-1073741824.0f));
        __m128i t = _mm_cvttps_epi32(r);
        const __m128 f = _mm_sub_ps(r, _mm_cvtepi32_ps(t));
        t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(f, _mm_set1_ps(0.5f))));
        t = _mm_add_epi32(t, _mm_castps_si128(_mm_cmple_ps(f, _mm_set1_ps(-0.5f))));
        __m128i b = _mm_packs_epi16(_mm_packs_epi32(t, t), _mm_setzero_si128());
        b = _mm_max_epi8(b, _mm_set1_epi8((int8_t)post->minValue));
        b = _mm_min_epi8(b, _mm_set1_epi8((int8_t)post->maxValue));
        const int32_t word = _mm_cvtsi128_si32(b);
        ::memcpy(out + 4 * j, &word, 4);
        return;
    }
    float* f = (float*)(void*)out + 4 * j;
    r = _mm_add_ps(r, post->bias != nullptr ? _mm_loadu_ps(post->bias + c) : _mm_loadu_ps(f));
    if (post->floatMinMax != nullptr) {
        r = _mm_min_ps(_mm_set1_ps(post->floatMinMax[1]), r);
        r = _mm_max_ps(_mm_set1_ps(post->floatMinMax[0]), r);
    }
    _mm_storeu_ps(f, r);
}

inline __m256i widen(const int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)(const void*)p));
}

// acc lanes {c0, c1, c2, c3} in each half: the column's partial sums.
template <int N>
void runBlock(int8_t* out, const int8_t* src, const int8_t* w, size_t srcDepthQuad, const QuantPostParams* post,
              size_t z) {
    __m256i acc[N];
    for (int j = 0; j < N; ++j) {
        acc[j] = _mm256_setzero_si256();
    }
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const int8_t* ws = w + s * kStepBytes;
        const __m256i w0 = widen(ws), w1 = widen(ws + 16), w2 = widen(ws + 32), w3 = widen(ws + 48);
        const int8_t* a = src + s * kStepBytes;
        for (int j = 0; j < N; ++j) {
            const __m256i x = widen(a + 16 * j);
            const __m256i h01 = _mm256_hadd_epi32(_mm256_madd_epi16(x, w0), _mm256_madd_epi16(x, w1));
            const __m256i h23 = _mm256_hadd_epi32(_mm256_madd_epi16(x, w2), _mm256_madd_epi16(x, w3));
            acc[j] = _mm256_add_epi32(acc[j], _mm256_hadd_epi32(h01, h23));
        }
    }
    for (int j = 0; j < N; ++j) {
        const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc[j]), _mm256_extracti128_si256(acc[j], 1));
        postColumn(out, sum, 4 * z, j, post);
    }
}

} // namespace

void KVXMatMulInt8Tile4x4x16Avx2(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns) {
    const size_t groupStep = post->weightBlocks * srcDepthQuad * kStepBytes;
    for (size_t z = 0; z < dstDepthQuad; ++z) {
        const int8_t* w = weight + z * groupStep;
        int8_t* out = dst + z * dstStep;
        switch (realColumns) {
            case 1:
                runBlock<1>(out, src, w, srcDepthQuad, post, z);
                break;
            case 2:
                runBlock<2>(out, src, w, srcDepthQuad, post, z);
                break;
            case 3:
                runBlock<3>(out, src, w, srcDepthQuad, post, z);
                break;
            default:
                runBlock<4>(out, src, w, srcDepthQuad, post, z);
                break;
        }
    }
}

} // namespace VostraKVX
