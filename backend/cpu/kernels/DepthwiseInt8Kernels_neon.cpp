// The 8-bit depthwise line kernel with Advanced SIMD: 16 channels of one
// output in four 32-bit vectors. Taps go in pairs: two byte products summed
// in 16 bits, then widened into the sums. With weights in [-127, 127] a pair
// is at most 2 x 128 x 127 in magnitude, so nothing wraps; windows holding a
// -128 weight take each tap alone. Plain headers only.

#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"

#if !defined(__aarch64__)
#error "DepthwiseInt8Kernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

namespace {

// Windows up to this many taps keep their tap offsets on the stack.
const size_t kMaxTaps = 64;

struct Sums {
    int32x4_t a0, a1, a2, a3;
    void add(int16x8_t lo, int16x8_t hi) {
        a0 = vaddw_s16(a0, vget_low_s16(lo));
        a1 = vaddw_high_s16(a1, lo);
        a2 = vaddw_s16(a2, vget_low_s16(hi));
        a3 = vaddw_high_s16(a3, hi);
    }
};

bool holdsMinus128(const int8_t* weight, size_t taps) {
    uint8x16_t any = vdupq_n_u8(0);
    const int8x16_t m = vdupq_n_s8(-128);
    for (size_t t = 0; t < taps; ++t) {
        any = vorrq_u8(any, vceqq_s8(vld1q_s8(weight + 16 * t), m));
    }
    return vmaxvq_u8(any) != 0;
}

} // namespace

// Without the first scheduling pass: hoisting the loads and products of the
// next taps keeps more vectors live than there are registers, and the
// weights are spilled and reloaded every output.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-schedule-insns")))
#endif
void KVXConvDepthwiseLineInt8Neon(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                                  size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                  size_t dilateYStep, const uint8_t* indexTable) {
    (void)indexTable;
    const int32x4_t b0 = vld1q_s32(post->biasInt32), b1 = vld1q_s32(post->biasInt32 + 4);
    const int32x4_t b2 = vld1q_s32(post->biasInt32 + 8), b3 = vld1q_s32(post->biasInt32 + 12);
    const float32x4_t s0 = vld1q_f32(post->scale), s1 = vld1q_f32(post->scale + 4);
    const float32x4_t s2 = vld1q_f32(post->scale + 8), s3 = vld1q_f32(post->scale + 12);
    const int8x16_t lo = vdupq_n_s8((int8_t)post->minValue), hi = vdupq_n_s8((int8_t)post->maxValue);
    const size_t taps = fw * fh;
    // Tap pairs need every weight above -128 and the offsets on the stack.
    const size_t pairs = taps <= kMaxTaps && !holdsMinus128(weight, taps) ? taps / 2 : 0;
    size_t offset[kMaxTaps];
    for (size_t t = 0; t < 2 * pairs; ++t) {
        offset[t] = (t / fw) * dilateYStep + (t % fw) * dilateXStep;
    }
    auto finish = [&](int8_t* out, const Sums& acc) {
        const int32x4_t q0 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(acc.a0), s0));
        const int32x4_t q1 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(acc.a1), s1));
        const int32x4_t q2 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(acc.a2), s2));
        const int32x4_t q3 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(acc.a3), s3));
        const int16x8_t h0 = vqmovn_high_s32(vqmovn_s32(q0), q1);
        const int16x8_t h1 = vqmovn_high_s32(vqmovn_s32(q2), q3);
        const int8x16_t b = vqmovn_high_s16(vqmovn_s16(h0), h1);
        vst1q_s8(out, vminq_s8(vmaxq_s8(b, lo), hi));
    };
    if (taps == 9 && pairs == 4) {
        // 3 x 3 (and 9 x 1, 1 x 9): the weights in registers, the offsets in scalars.
        int8x16_t k[9];
        for (int t = 0; t < 9; ++t) {
            k[t] = vld1q_s8(weight + 16 * t);
        }
        const size_t o1 = offset[1], o2 = offset[2], o3 = offset[3], o4 = offset[4];
        const size_t o5 = offset[5], o6 = offset[6], o7 = offset[7];
        const size_t o8 = (8 / fw) * dilateYStep + (8 % fw) * dilateXStep;
        for (size_t x = 0; x < width; ++x) {
            Sums acc = {b0, b1, b2, b3};
            const int8_t* origin = src + x * srcWStep;
            auto pair = [&](size_t oa, size_t ob, int8x16_t ka, int8x16_t kb) {
                const int8x16_t v = vld1q_s8(origin + oa), u = vld1q_s8(origin + ob);
                acc.add(vmlal_s8(vmull_s8(vget_low_s8(v), vget_low_s8(ka)), vget_low_s8(u), vget_low_s8(kb)),
                        vmlal_high_s8(vmull_high_s8(v, ka), u, kb));
            };
            pair(0, o1, k[0], k[1]);
            pair(o2, o3, k[2], k[3]);
            pair(o4, o5, k[4], k[5]);
            pair(o6, o7, k[6], k[7]);
            const int8x16_t v = vld1q_s8(origin + o8);
            acc.add(vmull_s8(vget_low_s8(v), vget_low_s8(k[8])), vmull_high_s8(v, k[8]));
            finish(dst + 16 * x, acc);
        }
        return;
    }
    for (size_t x = 0; x < width; ++x) {
        Sums acc = {b0, b1, b2, b3};
        const int8_t* origin = src + x * srcWStep;
        for (size_t p = 0; p < pairs; ++p) {
            const int8x16_t v = vld1q_s8(origin + offset[2 * p]), u = vld1q_s8(origin + offset[2 * p + 1]);
            const int8x16_t k = vld1q_s8(weight + 32 * p), l = vld1q_s8(weight + 32 * p + 16);
            const int16x8_t pl = vmlal_s8(vmull_s8(vget_low_s8(v), vget_low_s8(k)), vget_low_s8(u), vget_low_s8(l));
            const int16x8_t ph = vmlal_high_s8(vmull_high_s8(v, k), u, l);
            acc.add(pl, ph);
        }
        // The taps left over (the last of an odd count, or all): one by one,
        // each byte product exact in 16 bits.
        for (size_t t = 2 * pairs; t < taps; ++t) {
            const int8x16_t v = vld1q_s8(origin + (t / fw) * dilateYStep + (t % fw) * dilateXStep);
            const int8x16_t k = vld1q_s8(weight + 16 * t);
            acc.add(vmull_s8(vget_low_s8(v), vget_low_s8(k)), vmull_high_s8(v, k));
        }
        finish(dst + 16 * x, acc);
    }
}

} // namespace VostraKVX
