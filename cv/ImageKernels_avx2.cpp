// Image units with AVX2 (built with -mavx2 -mfma): the 3-byte bilinear sampler,
// the RGB to 4-lane float normaliser and the 3-byte red-blue swap. Each computes its pixels with the
// same operations in the same order as the scalar unit, so the bytes and
// float bits are the same.
#include "cv/ImageKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "ImageKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <string.h>
#include "cv/ImageSampleRgb.hpp"

namespace VostraKVX {

namespace {

// Channel c (0..2) of the 4 bytes gathered per pixel, as floats.
inline __m256 channelOf(__m256i words, int c) {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    switch (c) {
        case 0: return _mm256_cvtepi32_ps(_mm256_and_si256(words, byte));
        case 1: return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 8), byte));
        default: return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 16), byte));
    }
}

// wtl tl + wtr tr + wbl bl + wbr br, limited to 0..255 and rounded half away
// (truncation plus one where the exact fraction is at least one half).
inline __m256i blend(__m256 wtl, __m256 wtr, __m256 wbl, __m256 wbr, __m256i tl, __m256i tr, __m256i bl,
                     __m256i br, int c) {
    __m256 v = _mm256_mul_ps(wtl, channelOf(tl, c));
    v = _mm256_add_ps(v, _mm256_mul_ps(wtr, channelOf(tr, c)));
    v = _mm256_add_ps(v, _mm256_mul_ps(wbl, channelOf(bl, c)));
    v = _mm256_add_ps(v, _mm256_mul_ps(wbr, channelOf(br, c)));
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256i t = _mm256_cvttps_epi32(v);
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    return _mm256_sub_epi32(t, _mm256_castps_si256(up));
}

// Eight pixels' three bytes (one per 32-bit lane of c0, c1, c2) stored as 24 bytes.
inline void store24(uint8_t* d, __m256i c0, __m256i c1, __m256i c2) {
    const __m256i words = _mm256_or_si256(c0, _mm256_or_si256(_mm256_slli_epi32(c1, 8), _mm256_slli_epi32(c2, 16)));
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                             6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, squeeze), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128((__m128i*)(void*)d, _mm256_castsi256_si128(packed));
    _mm_storel_epi64((__m128i*)(void*)(d + 16), _mm256_extracti128_si256(packed, 1));
}

// The left and right neighbours of eight pixels in one row, one 32-bit lane
// per pixel (3 bytes used): one 8-byte gather per pixel. Pixels 0, 1, 4, 5 go
// into the first gather and 2, 3, 6, 7 into the second, so that taking the
// low halves of both, lane by lane, gives the pixels in order.
inline void gatherRow(const long long* base, __m256i offsets, __m256i* left, __m256i* right) {
    const __m256i order = _mm256_permutevar8x32_epi32(offsets, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    const __m256i a = _mm256_i32gather_epi64(base, _mm256_castsi256_si128(order), 1);
    const __m256i b = _mm256_i32gather_epi64(base, _mm256_extracti128_si256(order, 1), 1);
    const __m256 low = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 high = _mm256_shuffle_ps(_mm256_castsi256_ps(_mm256_srli_epi64(a, 24)),
                                          _mm256_castsi256_ps(_mm256_srli_epi64(b, 24)), _MM_SHUFFLE(2, 0, 2, 0));
    *left = _mm256_castps_si256(low);
    *right = _mm256_castps_si256(high);
}

} // namespace

// Eight pixels per step. The walker's four lanes make pixels k..k+3 and one
// more step of them k+4..k+7; two further steps give the next eight. Each
// pixel's two neighbours of a row are one 8-byte gather, so a step whose left column is
// within two of the last goes through the scalar pixel, as do the tail and
// images too large for 32-bit offsets.
void KVXImageSampleBilinear3UnitAvx2(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                     size_t xMax, size_t yMax, size_t yStride) {
    if (count == 0) {
        return;
    }
    if (xMax >= (1u << 24) || yMax >= (1u << 24) || yStride > 0x7fffffff ||
        (uint64_t)yMax * yStride + 3 * (uint64_t)(xMax + 1) > 0x7fffffff) {
        KVXImageSampleBilinear3UnitScalar(source, dest, points, count, xMax, yMax, yStride);
        return;
    }
    float lx[4], ly[4];
    firstFourPositions(points, lx, ly);
    const __m256 stepX4 = _mm256_set1_ps(points[1].mX * 4.0f), stepY4 = _mm256_set1_ps(points[1].mY * 4.0f);
    const __m128 x4 = _mm_loadu_ps(lx), y4 = _mm_loadu_ps(ly);
    __m256 x = _mm256_set_m128(_mm_add_ps(x4, _mm256_castps256_ps128(stepX4)), x4);
    __m256 y = _mm256_set_m128(_mm_add_ps(y4, _mm256_castps256_ps128(stepY4)), y4);
    const __m256 fxMax = _mm256_set1_ps((float)xMax), fyMax = _mm256_set1_ps((float)yMax);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256i lastRow = _mm256_set1_epi32((int)yMax), lastColumn = _mm256_set1_epi32((int)xMax);
    const __m256i pitch = _mm256_set1_epi32((int)yStride), three = _mm256_set1_epi32(3);
    const long long* base = (const long long*)(const void*)source;
    for (size_t k = 0; k < count; k += 8) {
        const __m256 cx = _mm256_min_ps(_mm256_max_ps(x, zero), fxMax);
        const __m256 cy = _mm256_min_ps(_mm256_max_ps(y, zero), fyMax);
        x = _mm256_add_ps(_mm256_add_ps(x, stepX4), stepX4);
        y = _mm256_add_ps(_mm256_add_ps(y, stepY4), stepY4);
        const __m256i xa = _mm256_cvttps_epi32(cx);
        const bool nearEdge =
            !_mm256_testz_si256(_mm256_cmpgt_epi32(_mm256_add_epi32(xa, _mm256_set1_epi32(2)), lastColumn),
                                _mm256_set1_epi32(-1));
        if (count - k < 8 || nearEdge) {
            alignas(32) float px[8], py[8];
            _mm256_store_ps(px, cx);
            _mm256_store_ps(py, cy);
            bilinear3Pixels(source, dest + 3 * k, px, py, count - k < 8 ? count - k : 8, xMax, yMax, yStride);
            continue;
        }
        const __m256i ya = _mm256_cvttps_epi32(cy);
        const __m256 fx = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(xa)), fy = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(ya));
        const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
        const __m256 wtl = _mm256_mul_ps(gx, gy), wtr = _mm256_mul_ps(fx, gy);
        const __m256 wbl = _mm256_mul_ps(gx, fy), wbr = _mm256_mul_ps(fx, fy);
        const __m256i column = _mm256_mullo_epi32(xa, three);
        const __m256i yb = _mm256_min_epi32(_mm256_add_epi32(ya, _mm256_set1_epi32(1)), lastRow);
        const __m256i top = _mm256_add_epi32(_mm256_mullo_epi32(ya, pitch), column);
        const __m256i bottom = _mm256_add_epi32(_mm256_mullo_epi32(yb, pitch), column);
        __m256i tl, tr, bl, br;
        gatherRow(base, top, &tl, &tr);
        gatherRow(base, bottom, &bl, &br);
        store24(dest + 3 * k, blend(wtl, wtr, wbl, wbr, tl, tr, bl, br, 0),
                blend(wtl, wtr, wbl, wbr, tl, tr, bl, br, 1), blend(wtl, wtr, wbl, wbr, tl, tr, bl, br, 2));
    }
}

// Eight pixels per step: two 16-byte loads cover their 24 bytes; each 32-bit
// lane takes one byte, the fourth lane of a pixel a zero whose mean and normal
// are 0, so that it becomes +0 as in the scalar unit.
void KVXImageRgbToFloatC4UnitAvx2(const uint8_t* source, float* dest, const float* mean, const float* normal,
                                  size_t count) {
    const __m256 m = _mm256_setr_ps(mean[0], mean[1], mean[2], 0.0f, mean[0], mean[1], mean[2], 0.0f);
    const __m256 n = _mm256_setr_ps(normal[0], normal[1], normal[2], 0.0f, normal[0], normal[1], normal[2], 0.0f);
    // Pixels (0, 1) and (2, 3) of a 16-byte load starting at `first` bytes.
    const __m256i pair0 = _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1, 3, -1, -1,
                                           -1, 4, -1, -1, -1, 5, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pair1 = _mm256_setr_epi8(6, -1, -1, -1, 7, -1, -1, -1, 8, -1, -1, -1, -1, -1, -1, -1, 9, -1, -1,
                                           -1, 10, -1, -1, -1, 11, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pair2 = _mm256_setr_epi8(4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1, -1, -1, -1, -1, -1, 7, -1, -1,
                                           -1, 8, -1, -1, -1, 9, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pair3 = _mm256_setr_epi8(10, -1, -1, -1, 11, -1, -1, -1, 12, -1, -1, -1, -1, -1, -1, -1, 13, -1,
                                           -1, -1, 14, -1, -1, -1, 15, -1, -1, -1, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t* s = source + 3 * i;
        const __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)(const void*)s));
        const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)(const void*)(s + 8)));
        const __m256i lanes[4] = {_mm256_shuffle_epi8(a, pair0), _mm256_shuffle_epi8(a, pair1),
                                  _mm256_shuffle_epi8(b, pair2), _mm256_shuffle_epi8(b, pair3)};
        for (int q = 0; q < 4; ++q) {
            const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(lanes[q]), m), n);
            _mm256_storeu_ps(dest + 4 * i + 8 * q, v);
        }
    }
    if (i < count) {
        KVXImageRgbToFloatC4UnitScalar(source + 3 * i, dest + 4 * i, mean, normal, count - i);
    }
}

// Eight pixels per block from two overlapping 16-byte loads (bytes 0..15 and
// 8..23), both taken before anything is stored, so that a swap in place works.
// The second gives output bytes 9..23, the first 0..11; the first is stored
// last because the second's byte 8 has no source in its load.
void KVXImageSwapRB3UnitAvx2(const uint8_t* source, uint8_t* dest, size_t blocks) {
    const __m128i first = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
    const __m128i second = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* s = source + 24 * b;
        uint8_t* d = dest + 24 * b;
        const __m128i low = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(const void*)s), first);
        const __m128i high = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(const void*)(s + 8)), second);
        _mm_storeu_si128((__m128i*)(void*)(d + 8), high);
        _mm_storel_epi64((__m128i*)(void*)d, low);
        const int32_t middle = _mm_cvtsi128_si32(_mm_srli_si128(low, 8));
        memcpy(d + 8, &middle, 4);
    }
}

} // namespace VostraKVX
