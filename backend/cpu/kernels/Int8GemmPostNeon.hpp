#ifndef VOSTRAKVX_INT8GEMMPOSTNEON_HPP
#define VOSTRAKVX_INT8GEMMPOSTNEON_HPP

// Post-treatment of four channel sums of one column, for the hand-written
// 8-bit tiles. Static only: each -march source gets its own copy.

#include <arm_neon.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// acc: channels c..c+3 of column j; out: the column's slot in its output block.
static inline void kvxInt8PostColumn(int8_t* out, int32x4_t acc, size_t c, size_t j, const QuantPostParams* post) {
    float32x4_t r = vcvtq_f32_s32(acc);
    r = vmulq_f32(r, vld1q_f32(post->scale + c));
    if (post->inputScales != nullptr) {
        r = vmulq_f32(r, vdupq_n_f32(post->inputScales[j]));
    }
    r = vfmaq_f32(r, vld1q_f32(post->weightBiasTerms + c), vdupq_n_f32(post->inputSums[j]));
    if (post->int8Output != 0) {
        r = vaddq_f32(r, vld1q_f32(post->bias + c));
        const int16x4_t h = vqmovn_s32(vcvtaq_s32_f32(r));
        int8x8_t b = vqmovn_s16(vcombine_s16(h, h));
        b = vmax_s8(b, vdup_n_s8((int8_t)post->minValue));
        b = vmin_s8(b, vdup_n_s8((int8_t)post->maxValue));
        vst1_lane_s32((int32_t*)(void*)out, vreinterpret_s32_s8(b), 0);
        return;
    }
    float* f = (float*)(void*)out;
    r = vaddq_f32(r, post->bias != nullptr ? vld1q_f32(post->bias + c) : vld1q_f32(f));
    if (post->floatMinMax != nullptr) {
        r = vminq_f32(r, vdupq_n_f32(post->floatMinMax[1]));
        r = vmaxq_f32(r, vdupq_n_f32(post->floatMinMax[0]));
    }
    vst1q_f32(f, r);
}

} // namespace VostraKVX

#endif
