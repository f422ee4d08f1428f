// The 8-bit depthwise line kernel with Advanced SIMD: 16 channels of one
// output in four 32-bit vectors, every tap a widening multiply-add. Plain
// headers only.

#include "backend/cpu/kernels/Int8DepthwiseKernels.hpp"

#if !defined(__aarch64__)
#error "Int8DepthwiseKernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

// Each pass of the outer loop makes one output of 16 channels, so the bias and scale arrays need
// 16 entries. Weights are dense, 16 bytes per tap and fw taps per row, while the source steps are
// free byte distances.
void KVXConvDepthwiseLineInt8Neon(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                                  size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                  size_t dilateYStep, const uint8_t* indexTable) {
    (void)indexTable;
    const int32x4_t b0 = vld1q_s32(post->biasInt32), b1 = vld1q_s32(post->biasInt32 + 4);
    const int32x4_t b2 = vld1q_s32(post->biasInt32 + 8), b3 = vld1q_s32(post->biasInt32 + 12);
    const float32x4_t s0 = vld1q_f32(post->scale), s1 = vld1q_f32(post->scale + 4);
    const float32x4_t s2 = vld1q_f32(post->scale + 8), s3 = vld1q_f32(post->scale + 12);
    // The limits are narrowed to 8 bits here, so they must already lie between -128 and 127.
    const int8x16_t lo = vdupq_n_s8((int8_t)post->minValue), hi = vdupq_n_s8((int8_t)post->maxValue);
    for (size_t x = 0; x < width; ++x) {
        // The sums start from the bias, so it is scaled along with the products.
        int32x4_t a0 = b0, a1 = b1, a2 = b2, a3 = b3;
        const int8_t* origin = src + x * srcWStep;
        for (size_t fy = 0; fy < fh; ++fy) {
            const int8_t* row = origin + fy * dilateYStep;
            const int8_t* w = weight + fy * fw * 16;
            for (size_t fx = 0; fx < fw; ++fx) {
                const int8x16_t v = vld1q_s8(row + fx * dilateXStep);
                const int8x16_t k = vld1q_s8(w + fx * 16);
                // Each byte product is exact in 16 bits; summed in 32.
                const int16x8_t pl = vmull_s8(vget_low_s8(v), vget_low_s8(k));
                const int16x8_t ph = vmull_high_s8(v, k);
                // Every product is widened before it is added: two products of -128 by -128 make
                // 32768, one more than a signed 16-bit lane can hold.
                a0 = vaddw_s16(a0, vget_low_s16(pl));
                a1 = vaddw_high_s16(a1, pl);
                a2 = vaddw_s16(a2, vget_low_s16(ph));
                a3 = vaddw_high_s16(a3, ph);
            }
        }
        // Scales per channel and rounds to nearest with halves away from zero, so 2.5 becomes 3
        // and -2.5 becomes -3.
        const int32x4_t q0 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(a0), s0));
        const int32x4_t q1 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(a1), s1));
        const int32x4_t q2 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(a2), s2));
        const int32x4_t q3 = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(a3), s3));
        // Both narrowing stages saturate, so a result of 300 ends as 127 instead of wrapping to
        // 44. The configured limits are applied after that, on bytes in channel order.
        const int16x8_t h0 = vqmovn_high_s32(vqmovn_s32(q0), q1);
        const int16x8_t h1 = vqmovn_high_s32(vqmovn_s32(q2), q3);
        const int8x16_t b = vqmovn_high_s16(vqmovn_s16(h0), h1);
        vst1q_s8(dst + 16 * x, vminq_s8(vmaxq_s8(b, lo), hi));
    }
}

} // namespace VostraKVX
