// The camera frame's kernels on AVX2, built with -mavx2 -mfma and chosen only
// where the processor has both: the NV21 conversion 32 pixels at a time and
// the quarter turns in 16 x 16 luma and 8 x 8 chroma-pair blocks transposed
// in registers. The integer steps are the scalar ones, so the results are
// the same bit for bit.
#include <immintrin.h>
#include <stddef.h>
#include "detector/kernels/FrameKernels.hpp"

#if !defined(__AVX2__)
#error "FrameKernels_avx2.cpp is built with -mavx2 only"
#endif

namespace quil {

namespace {

// 16 R, G and B bytes to 48 interleaved bytes.
inline void storeRgb16(uint8_t* dst, __m128i r, __m128i g, __m128i b) {
    // Byte k of the output comes from channel k % 3, pixel k / 3 (+16 per block).
    const __m128i r0 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
    const __m128i g0 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i r1 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
    const __m128i g1 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i b1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
    const __m128i r2 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
    const __m128i g2 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    const __m128i b2 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r0), _mm_shuffle_epi8(g, g0)),
                                  _mm_shuffle_epi8(b, b0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16),
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r1), _mm_shuffle_epi8(g, g1)),
                                  _mm_shuffle_epi8(b, b1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32),
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r2), _mm_shuffle_epi8(g, g2)),
                                  _mm_shuffle_epi8(b, b2)));
}

// The three chroma terms of 16 pairs (32 pixels), each pair's term twice.
inline __m256i term(__m256i clo, __m256i chi, __m256i k) {
    // madd: c0 * k.lo + c1 * k.hi per pair in 32 bits, exact; >> 8 arithmetic.
    const __m256i t = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_madd_epi16(clo, k), 8),
                                         _mm256_srai_epi32(_mm256_madd_epi16(chi, k), 8));
    return t;
}

} // namespace

int nv21RowAvx2(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out) {
    int i = 0;
    const __m256i bias = _mm256_set1_epi16(128);
    const __m256i k0 = _mm256_set1_epi32(443);
    const __m256i k1 = _mm256_set1_epi32(179 << 16 | 86);
    const __m256i k2 = _mm256_set1_epi32(351 << 16);
    for (; i + 32 <= width; i += 32) {
        // 16 pairs, widened: lanes 0..3 and 8..11 in clo (pairs 0-3, 8-11),
        // 4..7 and 12..15 in chi, as the 256-bit unpacks split them.
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma + i));
        const __m256i clo = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(c)), bias);
        const __m256i chi = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(c, 1)), bias);
        // packs interleaves the 128-bit halves: pairs 0-3, 8-11, 4-7, 12-15.
        const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
        const __m256i t0 = _mm256_permutevar8x32_epi32(term(clo, chi, k0), order);
        const __m256i t1 = _mm256_permutevar8x32_epi32(term(clo, chi, k1), order);
        const __m256i t2 = _mm256_permutevar8x32_epi32(term(clo, chi, k2), order);
        // t holds 16 pair terms in order; pixels 0-15 use pairs 0-7, 16-31 pairs 8-15.
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + i));
        const __m256i ylo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(y));
        const __m256i yhi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(y, 1));
        // Each pair term twice: pixels 0-15 from pairs 0-7, 16-31 from pairs 8-15.
        const __m256i dup = _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9, 8, 9, 10, 11, 10,
                                             11, 12, 13, 12, 13, 14, 15, 14, 15);
        auto spread = [&](__m256i t, int half) {
            // half 0: pairs 0-7 across the register (pixels 0-15); half 1: pairs 8-15.
            const __m256i src = half == 0 ? _mm256_permute4x64_epi64(t, 0x50) : _mm256_permute4x64_epi64(t, 0xFA);
            return _mm256_shuffle_epi8(src, dup);
        };
        const __m256i r16lo = _mm256_add_epi16(ylo, spread(t0, 0)), r16hi = _mm256_add_epi16(yhi, spread(t0, 1));
        const __m256i g16lo = _mm256_sub_epi16(ylo, spread(t1, 0)), g16hi = _mm256_sub_epi16(yhi, spread(t1, 1));
        const __m256i b16lo = _mm256_add_epi16(ylo, spread(t2, 0)), b16hi = _mm256_add_epi16(yhi, spread(t2, 1));
        // packus limits to 0..255; it works per 128-bit half, so pack each half alone.
        auto pack = [](__m256i v) {
            return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        };
        storeRgb16(out + 3 * i, pack(r16lo), pack(g16lo), pack(b16lo));
        storeRgb16(out + 3 * i + 48, pack(r16hi), pack(g16hi), pack(b16hi));
    }
    return i;
}

namespace {

// rows[i] = 16 bytes of row i; on return rows[j] = column j (byte i = row i).
inline void transpose16x16(__m128i rows[16]) {
    __m128i a[16], b[16];
    for (int i = 0; i < 8; ++i) {
        a[2 * i] = _mm_unpacklo_epi8(rows[2 * i], rows[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi8(rows[2 * i], rows[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 2; ++k) {
            b[4 * i + 2 * k] = _mm_unpacklo_epi16(a[4 * i + k], a[4 * i + 2 + k]);
            b[4 * i + 2 * k + 1] = _mm_unpackhi_epi16(a[4 * i + k], a[4 * i + 2 + k]);
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 4; ++k) {
            a[8 * i + 2 * k] = _mm_unpacklo_epi32(b[8 * i + k], b[8 * i + 4 + k]);
            a[8 * i + 2 * k + 1] = _mm_unpackhi_epi32(b[8 * i + k], b[8 * i + 4 + k]);
        }
    }
    for (int k = 0; k < 8; ++k) {
        rows[2 * k] = _mm_unpacklo_epi64(a[k], a[8 + k]);
        rows[2 * k + 1] = _mm_unpackhi_epi64(a[k], a[8 + k]);
    }
}

// rows[i] = 8 pairs of row i; on return rows[j] = column j.
inline void transpose8x8Pairs(__m128i rows[8]) {
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi16(rows[2 * i], rows[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(rows[2 * i], rows[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 2; ++k) {
            b[4 * i + 2 * k] = _mm_unpacklo_epi32(a[4 * i + k], a[4 * i + 2 + k]);
            b[4 * i + 2 * k + 1] = _mm_unpackhi_epi32(a[4 * i + k], a[4 * i + 2 + k]);
        }
    }
    for (int k = 0; k < 4; ++k) {
        rows[2 * k] = _mm_unpacklo_epi64(b[k], b[4 + k]);
        rows[2 * k + 1] = _mm_unpackhi_epi64(b[k], b[4 + k]);
    }
}

// Turns every B x B block of [0, w / B * B) x [0, h / B * B) through
// `turnBlock`, in 64 x 64 tiles so that rows read and written stay in cache.
template <int B, typename F>
inline void forBlocks(int w, int h, F turnBlock) {
    const int wb = w / B * B, hb = h / B * B;
    for (int ty = 0; ty < hb; ty += 64) {
        for (int tx = 0; tx < wb; tx += 64) {
            for (int y = ty; y < ty + 64 && y < hb; y += B) {
                for (int x = tx; x < tx + 64 && x < wb; x += B) {
                    turnBlock(x, y);
                }
            }
        }
    }
}

} // namespace

void turnLumaAvx2(const uint8_t* src, uint8_t* dst, int w, int h, int rotation) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    forBlocks<16>(w, h, [&](int x0, int y0) {
        __m128i r[16];
        for (int i = 0; i < 16; ++i) {
            r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (size_t)(y0 + i) * w + x0));
        }
        transpose16x16(r);
        // r[j] = source column x0 + j, rows y0 .. y0 + 15.
        for (int j = 0; j < 16; ++j) {
            if (rotation == 90) {
                // Source (x, y) lands at column h-1-y of row x.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (size_t)(x0 + j) * h + (h - 16 - y0)),
                                 _mm_shuffle_epi8(r[j], reverse));
            } else {
                // 270: at column y of row w-1-x.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (size_t)(w - 1 - x0 - j) * h + y0), r[j]);
            }
        }
    });
}

void turnChromaAvx2(const uint8_t* src, uint8_t* dst, int w, int h, int rotation) {
    // Reverses the order of 8 pairs, keeping each pair's bytes.
    const __m128i reverse = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    forBlocks<8>(w, h, [&](int x0, int y0) {
        __m128i r[8];
        for (int i = 0; i < 8; ++i) {
            r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * ((size_t)(y0 + i) * w + x0)));
        }
        transpose8x8Pairs(r);
        for (int j = 0; j < 8; ++j) {
            if (rotation == 90) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * ((size_t)(x0 + j) * h + (h - 8 - y0))),
                                 _mm_shuffle_epi8(r[j], reverse));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * ((size_t)(w - 1 - x0 - j) * h + y0)), r[j]);
            }
        }
    });
}

} // namespace quil
