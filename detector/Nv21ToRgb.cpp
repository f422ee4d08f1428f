#include <string.h>
#include "detector/DetectorUtils.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quil {

namespace {
inline uint8_t limit(int v) {
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}
} // namespace

void nv21RowPortable(const uint8_t* luma, const uint8_t* chroma, const uint8_t* chromaEnd, int begin, int end,
                     uint8_t* out) {
    for (int i = begin; i < end; ++i) {
        const uint8_t* pair = chroma + (i - (i & 1));
        // Only the last pixel of an odd width, or a frame without a full chroma
        // row, reaches past the frame; it reads the frame's last byte instead.
        const uint8_t* second = pair + 1;
        if (pair >= chromaEnd) {
            pair = chromaEnd - 1;
        }
        if (second >= chromaEnd) {
            second = chromaEnd - 1;
        }
        const int y = luma[i];
        const int c0 = (int)*pair - 128;
        const int c1 = (int)*second - 128;
        // >> on negative ints is arithmetic with GCC and clang (rounds toward minus infinity).
        out[3 * i + 0] = limit(y + ((443 * c0) >> 8));
        out[3 * i + 1] = limit(y - ((86 * c0 + 179 * c1) >> 8));
        out[3 * i + 2] = limit(y + ((351 * c1) >> 8));
    }
}

#if defined(__aarch64__)
int nv21RowVector(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out) {
    int i = 0;
    const int16x8_t bias = vdupq_n_s16(128);
    for (; i + 16 <= width; i += 16) {
        const uint8x16_t y = vld1q_u8(luma + i);
        // 8 pairs: first bytes in val[0], second bytes in val[1].
        const uint8x8x2_t pairs = vld2_u8(chroma + i);
        const int16x8_t c0 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(pairs.val[0])), bias);
        const int16x8_t c1 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(pairs.val[1])), bias);
        // Products need 32 bits (443 x 128 > 32767); the shifted terms fit 16.
        const int16x8_t t0 = vcombine_s16(vshrn_n_s32(vmull_n_s16(vget_low_s16(c0), 443), 8),
                                          vshrn_n_s32(vmull_n_s16(vget_high_s16(c0), 443), 8));
        const int32x4_t s1lo = vmlal_n_s16(vmull_n_s16(vget_low_s16(c0), 86), vget_low_s16(c1), 179);
        const int32x4_t s1hi = vmlal_n_s16(vmull_n_s16(vget_high_s16(c0), 86), vget_high_s16(c1), 179);
        const int16x8_t t1 = vcombine_s16(vshrn_n_s32(s1lo, 8), vshrn_n_s32(s1hi, 8));
        const int16x8_t t2 = vcombine_s16(vshrn_n_s32(vmull_n_s16(vget_low_s16(c1), 351), 8),
                                          vshrn_n_s32(vmull_n_s16(vget_high_s16(c1), 351), 8));
        // Each pair serves two neighbouring pixels.
        const int16x8_t ylo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(y)));
        const int16x8_t yhi = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(y)));
        uint8x16x3_t rgb;
        rgb.val[0] = vcombine_u8(vqmovun_s16(vaddq_s16(ylo, vzip1q_s16(t0, t0))),
                                 vqmovun_s16(vaddq_s16(yhi, vzip2q_s16(t0, t0))));
        rgb.val[1] = vcombine_u8(vqmovun_s16(vsubq_s16(ylo, vzip1q_s16(t1, t1))),
                                 vqmovun_s16(vsubq_s16(yhi, vzip2q_s16(t1, t1))));
        rgb.val[2] = vcombine_u8(vqmovun_s16(vaddq_s16(ylo, vzip1q_s16(t2, t2))),
                                 vqmovun_s16(vaddq_s16(yhi, vzip2q_s16(t2, t2))));
        vst3q_u8(out + 3 * i, rgb);
    }
    return i;
}
#elif defined(__SSE2__)
int nv21RowVector(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out) {
    int i = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    // Each pair (c0, c1) times (a, b) summed in 32 bits: exact for every term.
    const __m128i k0 = _mm_set1_epi32(443);
    const __m128i k1 = _mm_set1_epi32(179 << 16 | 86);
    const __m128i k2 = _mm_set1_epi32(351 << 16);
    alignas(16) uint8_t r[16], g[16], b[16];
    for (; i + 16 <= width; i += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + i));
        const __m128i clo = _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), bias);
        const __m128i chi = _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), bias);
        // One term per pair (8 pairs), then each pair serves two pixels.
        const __m128i t0 = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(clo, k0), 8),
                                           _mm_srai_epi32(_mm_madd_epi16(chi, k0), 8));
        const __m128i t1 = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(clo, k1), 8),
                                           _mm_srai_epi32(_mm_madd_epi16(chi, k1), 8));
        const __m128i t2 = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(clo, k2), 8),
                                           _mm_srai_epi32(_mm_madd_epi16(chi, k2), 8));
        const __m128i ylo = _mm_unpacklo_epi8(y, zero), yhi = _mm_unpackhi_epi8(y, zero);
        // packus limits to 0..255.
        _mm_store_si128(reinterpret_cast<__m128i*>(r),
                        _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(t0, t0)),
                                         _mm_add_epi16(yhi, _mm_unpackhi_epi16(t0, t0))));
        _mm_store_si128(reinterpret_cast<__m128i*>(g),
                        _mm_packus_epi16(_mm_sub_epi16(ylo, _mm_unpacklo_epi16(t1, t1)),
                                         _mm_sub_epi16(yhi, _mm_unpackhi_epi16(t1, t1))));
        _mm_store_si128(reinterpret_cast<__m128i*>(b),
                        _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(t2, t2)),
                                         _mm_add_epi16(yhi, _mm_unpackhi_epi16(t2, t2))));
        uint8_t* dst = out + 3 * i;
        for (int k = 0; k < 16; ++k) {
            dst[3 * k + 0] = r[k];
            dst[3 * k + 1] = g[k];
            dst[3 * k + 2] = b[k];
        }
    }
    return i;
}
#else
int nv21RowVector(const uint8_t*, const uint8_t*, int, uint8_t*) {
    return 0;
}
#endif

} // namespace quil

extern "C" int jimgutil_NV212RGB(const uint8_t* nv21, int nv21Size, int width, int height, uint8_t* out,
                                 int outSize) {
    if (nv21 == nullptr || out == nullptr) {
        return -1;
    }
    // 64-bit sizes: width x height x 3 overflows an int for large frames.
    const long long pixels = (long long)width * height;
    if ((long long)nv21Size != pixels * 3 / 2) {
        return -2;
    }
    if ((long long)outSize != pixels * 3) {
        return -3;
    }
    if (height < 1 || width < 1) {
        return 0;
    }
    const uint8_t* chromaPlane = nv21 + pixels;
    const uint8_t* frameEnd = nv21 + nv21Size;
    const int chromaRows = height / 2;
    for (int r = 0; r < height; ++r) {
        // An odd height's last row shares the chroma row above it.
        int cr = r / 2;
        if (cr >= chromaRows && chromaRows > 0) {
            cr = chromaRows - 1;
        }
        const uint8_t* luma = nv21 + (size_t)r * width;
        const uint8_t* chroma = chromaPlane + (size_t)cr * width;
        uint8_t* row = out + (size_t)r * width * 3;
        int done = 0;
        // The vector path reads 16 whole chroma bytes, so it needs a full chroma row.
        if (chromaRows > 0) {
            done = quil::nv21RowVector(luma, chroma, width, row);
        }
        quil::nv21RowPortable(luma, chroma, frameEnd, done, width, row);
    }
    return 0;
}
