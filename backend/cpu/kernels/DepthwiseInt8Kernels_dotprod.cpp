// The 8-bit 3x3 depthwise kernel on pixels of 4 channels: taps 0-7 of two
// neighbouring outputs gathered by table look-ups and summed with dot
// products, tap 8 as a 16-bit multiply. Built with the dot-product
// instructions enabled; plain headers only.

#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"

#include <string.h>

#if !defined(__aarch64__) || !defined(__ARM_FEATURE_DOTPROD)
#error "DepthwiseInt8Kernels_dotprod.cpp is built with -march=armv8.2-a+dotprod only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

namespace {

// The gather tables: taps 0-3 (rows 0, 1) and 4-7 (rows 1, 2) of the first and
// the second output of a pair, from two 16-byte rows of 4 pixels.
const uint8_t kTaps[64] = {0, 4, 8,  16, 1, 5, 9,  17, 2, 6, 10, 18, 3, 7, 11, 19,
                           4, 8, 16, 20, 5, 9, 17, 21, 6, 10, 18, 22, 7, 11, 19, 23,
                           4, 8, 12, 20, 5, 9, 13, 21, 6, 10, 14, 22, 7, 11, 15, 23,
                           8, 12, 20, 24, 9, 13, 21, 25, 10, 14, 22, 26, 11, 15, 23, 27};

inline int8x8_t requantize(int32x4_t acc, float32x4_t scale, int8x8_t lo, int8x8_t hi) {
    const int16x4_t h = vqmovn_s32(vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(acc), scale)));
    return vmin_s8(vmax_s8(vqmovn_s16(vcombine_s16(h, h)), lo), hi);
}

// Two neighbouring outputs narrowed together: the same bytes as two singles.
inline int8x8_t requantizePair(int32x4_t a, int32x4_t b, float32x4_t scale, int8x8_t lo, int8x8_t hi) {
    const int32x4_t qa = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(a), scale));
    const int32x4_t qb = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(b), scale));
    return vmin_s8(vmax_s8(vqmovn_s16(vqmovn_high_s32(vqmovn_s32(qa), qb)), lo), hi);
}

inline void store4(int8_t* dst, int8x8_t v) {
    vst1_lane_s32((int32_t*)(void*)dst, vreinterpret_s32_s8(v), 0);
}

} // namespace

void KVXConvDepthwise3x3Int8Sdot(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                                 size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                 size_t dilateYStep, const uint8_t* indexTable) {
    (void)srcWStep;
    (void)fw;
    (void)fh;
    (void)dilateXStep;
    (void)indexTable;
    const uint8x16_t t0 = vld1q_u8(kTaps), t1 = vld1q_u8(kTaps + 16);
    const uint8x16_t t2 = vld1q_u8(kTaps + 32), t3 = vld1q_u8(kTaps + 48);
    const int8x16_t w0 = vld1q_s8(weight), w1 = vld1q_s8(weight + 16);
    int32_t tap8;
    ::memcpy(&tap8, weight + 32, 4);
    const int8x8_t w8 = vreinterpret_s8_s32(vdup_n_s32(tap8));
    const int32x4_t bias = vld1q_s32(post->biasInt32);
    const float32x4_t scale = vld1q_f32(post->scale);
    const int8x8_t lo = vdup_n_s8((int8_t)post->minValue), hi = vdup_n_s8((int8_t)post->maxValue);
    const size_t dy = dilateYStep;
    size_t x = 0;
    // A pair reads pixels x .. x + 3 of each row, all inside the padded row.
    for (; x + 2 <= width; x += 2) {
        const int8_t* s = src + 4 * x;
        const int8x16_t r0 = vld1q_s8(s), r1 = vld1q_s8(s + dy), r2 = vld1q_s8(s + 2 * dy);
        int8x16x2_t rows01 = {{r0, r1}}, rows12 = {{r1, r2}};
        int32x4_t a = vdotq_s32(bias, vqtbl2q_s8(rows01, t0), w0);
        a = vdotq_s32(a, vqtbl2q_s8(rows12, t1), w1);
        int32x4_t b = vdotq_s32(bias, vqtbl2q_s8(rows01, t2), w0);
        b = vdotq_s32(b, vqtbl2q_s8(rows12, t3), w1);
        const int16x8_t last = vmull_s8(vget_high_s8(r2), w8);
        a = vaddw_s16(a, vget_low_s16(last));
        b = vaddw_s16(b, vget_high_s16(last));
        vst1_s8(dst + 4 * x, requantizePair(a, b, scale, lo, hi));
    }
    if (x < width) {
        // The last output alone: 3 pixels (12 bytes) of each row.
        int8_t rows[3][16] = {};
        for (int r = 0; r < 3; ++r) {
            ::memcpy(rows[r], src + 4 * x + r * dy, 12);
        }
        const int8x16_t r0 = vld1q_s8(rows[0]), r1 = vld1q_s8(rows[1]), r2 = vld1q_s8(rows[2]);
        int8x16x2_t rows01 = {{r0, r1}}, rows12 = {{r1, r2}};
        int32x4_t a = vdotq_s32(bias, vqtbl2q_s8(rows01, t0), w0);
        a = vdotq_s32(a, vqtbl2q_s8(rows12, t1), w1);
        a = vaddw_s16(a, vget_low_s16(vmull_s8(vget_high_s8(r2), w8)));
        store4(dst + 4 * x, requantize(a, scale, lo, hi));
    }
}

} // namespace VostraKVX
