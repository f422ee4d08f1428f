// The 12 x 8 x 4 layout of the 8-bit matrix multiply (the AVX2 tile's) with
// AVX-512 VNNI: two groups of 8 channels in one vector, each column's 4 bytes
// broadcast into one 8-bit dot product per depth step; the 16 channels are
// post-treated together. The instruction takes
// unsigned bytes against signed ones, so the weights enter offset by 128
// (w + 128 in 0..255) and the column's 128 x sum of bytes, taken once per
// tile, comes off again: exact 32-bit sums for any weight, as the AVX2 tile.
// Built with -mavx512f -mavx512bw -mavx512vl -mavx512vnni; plain headers only.

#include "backend/cpu/kernels/GemmInt8Kernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX512VNNI__) || !defined(__AVX512BW__) || !defined(__AVX512VL__)
#error "GemmInt8Tiles_avx512vnni.cpp is built with -mavx512f -mavx512bw -mavx512vl -mavx512vnni only"
#endif
// The compiler's own AVX-512 intrinsics start from self-initialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <string.h>
#include "backend/cpu/kernels/Avx512VnniInt8.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

namespace {

const size_t kStepBytes = 48;      // 12 columns x 4 bytes
const size_t kGroupStepBytes = 32; // 8 channels x 4 bytes

// The post-treatment of the AVX2 tile (same steps, same order) on the 16
// channels of up to 4 output blocks at once: lane l is channel c + l of
// block l / 4. Column j's sums `acc[j]`; dst: the first block's row.
template <int N>
void postColumns(int8_t* dst, size_t dstStep, size_t blocks, const __m512i* acc, size_t c,
                 const QuantPostParams* post) {
    const __mmask16 lanes = (__mmask16)((1u << (4 * blocks)) - 1);
    const __m512 scale = _mm512_maskz_loadu_ps(lanes, post->scale + c);
    const __m512 weightBias = _mm512_maskz_loadu_ps(lanes, post->weightBiasTerms + c);
    const bool hasBias = post->bias != nullptr;
    const __m512 bias = hasBias ? _mm512_maskz_loadu_ps(lanes, post->bias + c) : _mm512_setzero_ps();
    __m512 r[N];
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        r[j] = _mm512_cvtepi32_ps(acc[j]);
        if (post->inputScales != nullptr) {
            r[j] = _mm512_mul_ps(r[j], _mm512_set1_ps(post->inputScales[j]));
        }
        r[j] = _mm512_mul_ps(r[j], scale);
        r[j] = _mm512_fmadd_ps(weightBias, _mm512_set1_ps(post->inputSums[j]), r[j]);
    }
    if (post->int8Output != 0) {
        const __m128i lo = _mm_set1_epi8((int8_t)post->minValue), hi = _mm_set1_epi8((int8_t)post->maxValue);
        __m128i q[12];
#pragma GCC unroll 12
        for (int j = 0; j < 12; ++j) {
            // Saturated to int8 like the two narrowing packs, then the bounds.
            q[j] = j < N ? _mm512_cvtsepi32_epi8(kvxRoundForNarrowingAvx512(_mm512_add_ps(r[j], bias)))
                         : _mm_setzero_si128();
            q[j] = _mm_min_epi8(_mm_max_epi8(q[j], lo), hi);
        }
#pragma GCC unroll 3
        for (int first = 0; first < N; first += 4) {
            kvxTransposeWords4(q[first], q[first + 1], q[first + 2], q[first + 3]);
            const int n = N - first >= 4 ? 4 : N - first;
            const __mmask8 words = (__mmask8)((1u << n) - 1);
            for (size_t k = 0; k < blocks; ++k) {
                _mm_mask_storeu_epi32(dst + k * dstStep + 4 * first, words, q[first + k]);
            }
        }
        return;
    }
    const bool hasBounds = post->floatMinMax != nullptr;
    const __m512 floatLo = _mm512_set1_ps(hasBounds ? post->floatMinMax[0] : 0.0f);
    const __m512 floatHi = _mm512_set1_ps(hasBounds ? post->floatMinMax[1] : 0.0f);
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        // Column j's 4 floats in each block's row.
        float* f0 = (float*)(void*)(dst + 16 * j);
        float* f1 = (float*)(void*)(dst + dstStep + 16 * j);
        float* f2 = (float*)(void*)(dst + 2 * dstStep + 16 * j);
        float* f3 = (float*)(void*)(dst + 3 * dstStep + 16 * j);
        __m512 add = bias;
        if (!hasBias) {
            add = _mm512_castps128_ps512(_mm_loadu_ps(f0));
            if (blocks > 1) {
                add = _mm512_insertf32x4(add, _mm_loadu_ps(f1), 1);
            }
            if (blocks > 2) {
                add = _mm512_insertf32x4(add, _mm_loadu_ps(f2), 2);
            }
            if (blocks > 3) {
                add = _mm512_insertf32x4(add, _mm_loadu_ps(f3), 3);
            }
        }
        __m512 v = _mm512_add_ps(r[j], add);
        if (hasBounds) {
            v = _mm512_max_ps(floatLo, _mm512_min_ps(floatHi, v));
        }
        _mm_storeu_ps(f0, _mm512_castps512_ps128(v));
        if (blocks > 1) {
            _mm_storeu_ps(f1, _mm512_extractf32x4_ps(v, 1));
        }
        if (blocks > 2) {
            _mm_storeu_ps(f2, _mm512_extractf32x4_ps(v, 2));
        }
        if (blocks > 3) {
            _mm_storeu_ps(f3, _mm512_extractf32x4_ps(v, 3));
        }
    }
}

// N columns against up to 4 output blocks (two groups; the second group's
// weights at w + groupStride): lanes 0-7 the first group's channels, 8-15
// the second's.
template <int N>
void tileColumns(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad, size_t dstStep,
                 size_t dstDepthQuad, const QuantPostParams* post) {
    // 128 x the sum of each column's bytes over the depth, all columns in one
    // product per step; only the N columns' slots are read.
    __m512i offsets = _mm512_setzero_si512();
    const __m512i offset = _mm512_set1_epi8((char)0x80);
    const __mmask64 slots = (__mmask64)((1ull << (4 * N)) - 1);
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const __m512i x = _mm512_maskz_loadu_epi8(slots, src + s * kStepBytes);
        kvxDotBytesInPlace(offsets, offset, x);
    }
    int32_t columnOffsets[16];
    _mm512_storeu_si512((void*)columnOffsets, offsets);

    const size_t groupStride = post->weightBlocks * srcDepthQuad * kGroupStepBytes;
    for (size_t z = 0; z < dstDepthQuad; z += 4) {
        const size_t blocks = dstDepthQuad - z < 4 ? dstDepthQuad - z : 4;
        const int8_t* w0 = weight + (z / 2) * groupStride;
        // One group: its weights twice, the upper half never stored.
        const int8_t* w1 = blocks > 2 ? w0 + groupStride : w0;
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0,
                a8 = a0, a9 = a0, a10 = a0, a11 = a0;
        for (size_t s = 0; s < srcDepthQuad; ++s) {
            const __m256i lo = _mm256_loadu_si256((const __m256i*)(const void*)(w0 + s * kGroupStepBytes));
            const __m256i hi = _mm256_loadu_si256((const __m256i*)(const void*)(w1 + s * kGroupStepBytes));
            // w + 128 as unsigned bytes: the sign bit flipped.
            const __m512i wv = _mm512_xor_si512(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1), offset);
            const int8_t* as = src + s * kStepBytes;
#define KVX_COLUMN_PRODUCT(j)                      \
    if (N > j) {                                   \
        kvxDotWordInPlace(a##j, wv, as + 4 * j);   \
    }
            KVX_COLUMN_PRODUCT(0)
            KVX_COLUMN_PRODUCT(1)
            KVX_COLUMN_PRODUCT(2)
            KVX_COLUMN_PRODUCT(3)
            KVX_COLUMN_PRODUCT(4)
            KVX_COLUMN_PRODUCT(5)
            KVX_COLUMN_PRODUCT(6)
            KVX_COLUMN_PRODUCT(7)
            KVX_COLUMN_PRODUCT(8)
            KVX_COLUMN_PRODUCT(9)
            KVX_COLUMN_PRODUCT(10)
            KVX_COLUMN_PRODUCT(11)
#undef KVX_COLUMN_PRODUCT
        }
        const __m512i sums[12] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
        __m512i acc[N];
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            acc[j] = _mm512_sub_epi32(sums[j], _mm512_set1_epi32(columnOffsets[j]));
        }
        postColumns<N>(dst + z * dstStep, dstStep, blocks, acc, 4 * z, post);
    }
}

typedef void (*TileColumnsFn)(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                              size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post);

const TileColumnsFn kTileColumns[12] = {
    tileColumns<1>, tileColumns<2>, tileColumns<3>, tileColumns<4>,  tileColumns<5>,  tileColumns<6>,
    tileColumns<7>, tileColumns<8>, tileColumns<9>, tileColumns<10>, tileColumns<11>, tileColumns<12>,
};

} // namespace

void KVXMatMulInt8Tile12x8x4Avx512Vnni(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                       size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                       size_t realColumns) {
    const size_t n = realColumns > 12 ? 12 : realColumns;
    if (n == 0) {
        return;
    }
    kTileColumns[n - 1](dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post);
}

} // namespace VostraKVX
