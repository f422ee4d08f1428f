// The 12 x 8 x 4 layout of the 8-bit matrix multiply (the AVX2 tile's) with
// AVX-512 VNNI: two groups of 8 channels in one vector, each column's 4 bytes
// broadcast into one 8-bit dot product per depth step. The instruction takes
// unsigned bytes against signed ones, so the weights enter offset by 128
// (w + 128 in 0..255) and the column's 128 x sum of bytes, taken once per
// tile, comes off again: exact 32-bit sums for any weight, as the AVX2 tile.
// Built with -mavx512f -mavx512bw -mavx512vl -mavx512vnni; plain headers only.

#include "backend/cpu/kernels/Int8GemmKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX512VNNI__) || !defined(__AVX512BW__) || !defined(__AVX512VL__)
#error "Int8GemmTiles_avx512vnni.cpp is built with -mavx512f -mavx512bw -mavx512vl -mavx512vnni only"
#endif
// The compiler's own AVX-512 intrinsics start from self-initialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "backend/cpu/kernels/Int8GemmPostAvx2.hpp"

namespace VostraKVX {

namespace {

const size_t kStepBytes = 48;      // 12 columns x 4 bytes
const size_t kGroupStepBytes = 32; // 8 channels x 4 bytes

inline __m512i wordAt(const int8_t* p) {
    int32_t v;
    ::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// N columns against one or two groups (the second group's weights at
// w + groupStride); lanes 0-7: the first group's channels, 8-15 the second's.
template <int N>
void groupSums(__m512i* acc, const int8_t* src, const int8_t* w, size_t groupStride, bool two,
               size_t srcDepthQuad, const int32_t* columnOffsets) {
    __m512i a[N];
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        a[j] = _mm512_setzero_si512();
    }
    const __m512i offset = _mm512_set1_epi8((char)0x80);
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const __m256i lo = _mm256_loadu_si256((const __m256i*)(const void*)(w + s * kGroupStepBytes));
        const __m256i hi =
            two ? _mm256_loadu_si256((const __m256i*)(const void*)(w + groupStride + s * kGroupStepBytes)) : lo;
        // w + 128 as unsigned bytes: the sign bit flipped.
        const __m512i wv = _mm512_xor_si512(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1), offset);
        const int8_t* as = src + s * kStepBytes;
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            a[j] = _mm512_dpbusd_epi32(a[j], wv, wordAt(as + 4 * j));
        }
    }
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        acc[j] = _mm512_sub_epi32(a[j], _mm512_set1_epi32(columnOffsets[j]));
    }
}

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
        offsets = _mm512_dpbusd_epi32(offsets, offset, x);
    }
    int32_t columnOffsets[16];
    _mm512_storeu_si512((void*)columnOffsets, offsets);

    const size_t groupStride = post->weightBlocks * srcDepthQuad * kGroupStepBytes;
    const size_t columnBytes = post->int8Output != 0 ? 4 : 16;
    for (size_t z = 0; z < dstDepthQuad; z += 4) {
        const bool two = z + 2 < dstDepthQuad;
        __m512i acc[N];
        groupSums<N>(acc, src, weight + (z / 2) * groupStride, groupStride, two, srcDepthQuad, columnOffsets);
        for (int half = 0; half < (two ? 2 : 1); ++half) {
            const size_t block = z + 2 * half;
            const bool both = block + 1 < dstDepthQuad;
            int8_t* out0 = dst + block * dstStep;
            int8_t* out1 = out0 + dstStep;
            for (int first = 0; first < N; first += 4) {
                __m256i sum[4];
                for (int k = 0; k < 4; ++k) {
                    sum[k] = first + k < N ? (half == 0 ? _mm512_castsi512_si256(acc[first + k])
                                                        : _mm512_extracti64x4_epi64(acc[first + k], 1))
                                           : _mm256_setzero_si256();
                }
                int8_t* o0 = out0 + first * columnBytes;
                int8_t* o1 = out1 + first * columnBytes;
                switch (N - first >= 4 ? 4 : N - first) {
                    case 1:
                        kvxInt8StoreGroupAvx2<1>(o0, o1, both, sum, first, 4 * block, post);
                        break;
                    case 2:
                        kvxInt8StoreGroupAvx2<2>(o0, o1, both, sum, first, 4 * block, post);
                        break;
                    case 3:
                        kvxInt8StoreGroupAvx2<3>(o0, o1, both, sum, first, 4 * block, post);
                        break;
                    default:
                        kvxInt8StoreGroupAvx2<4>(o0, o1, both, sum, first, 4 * block, post);
                        break;
                }
            }
        }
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
