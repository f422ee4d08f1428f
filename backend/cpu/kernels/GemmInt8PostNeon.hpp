#ifndef VOSTRAKVX_GEMMINT8POSTNEON_HPP
#define VOSTRAKVX_GEMMINT8POSTNEON_HPP

// Post-treatment of four channel sums of one column, for the hand-written
// 8-bit tiles. Static only: each -march source gets its own copy.

#include <arm_neon.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// The record's per-block values, loaded once per 4-channel block (byte
// stores of the output could alias them, so the compiler would reload them).
struct KVXGemmInt8PostBlock {
    float32x4_t scale, weightBias, bias;
    int8x8_t lo, hi;
    int8x16_t lo16, hi16;
    float32x4_t floatLo, floatHi;
    bool hasBias, hasBounds, int8Output;
    // No weight offsets and 8-bit output: r + 0 x sums is r, so the term is skipped.
    bool noWeightBias;
    const float* inputScales;
    const float* inputSums;
};

static inline KVXGemmInt8PostBlock kvxGemmInt8PostBlock(size_t c, const QuantPostParams* post) {
    KVXGemmInt8PostBlock b;
    b.scale = vld1q_f32(post->scale + c);
    b.weightBias = vld1q_f32(post->weightBiasTerms + c);
    b.hasBias = post->bias != nullptr;
    b.bias = b.hasBias ? vld1q_f32(post->bias + c) : vdupq_n_f32(0.0f);
    b.int8Output = post->int8Output != 0;
    b.lo = vdup_n_s8((int8_t)post->minValue);
    b.hi = vdup_n_s8((int8_t)post->maxValue);
    b.lo16 = vdupq_n_s8((int8_t)post->minValue);
    b.hi16 = vdupq_n_s8((int8_t)post->maxValue);
    b.hasBounds = post->floatMinMax != nullptr;
    b.floatLo = vdupq_n_f32(b.hasBounds ? post->floatMinMax[0] : 0.0f);
    b.floatHi = vdupq_n_f32(b.hasBounds ? post->floatMinMax[1] : 0.0f);
    b.inputScales = post->inputScales;
    b.inputSums = post->inputSums;
    b.noWeightBias = b.int8Output && vmaxvq_u32(vreinterpretq_u32_f32(vabsq_f32(b.weightBias))) == 0;
    return b;
}

// Moves a block record to the channels at scale, weightBias and bias (bias
// null: none), keeping what holds for the whole call. The pointers are the
// caller's copies, which output stores cannot alias.
static inline void kvxGemmInt8PostChannels(KVXGemmInt8PostBlock& b, const float* scale, const float* weightBias,
                                       const float* bias) {
    b.scale = vld1q_f32(scale);
    b.weightBias = vld1q_f32(weightBias);
    b.bias = bias != nullptr ? vld1q_f32(bias) : vdupq_n_f32(0.0f);
    b.noWeightBias = b.int8Output && vmaxvq_u32(vreinterpretq_u32_f32(vabsq_f32(b.weightBias))) == 0;
}

// The float steps before rounding of an 8-bit output.
static inline float32x4_t kvxGemmInt8PostScaled(int32x4_t acc, size_t j, const KVXGemmInt8PostBlock& p,
                                            bool inputScaleFirst) {
    float32x4_t r = vcvtq_f32_s32(acc);
    if (inputScaleFirst && p.inputScales != nullptr) {
        r = vmulq_f32(r, vdupq_n_f32(p.inputScales[j]));
    }
    r = vmulq_f32(r, p.scale);
    if (!inputScaleFirst && p.inputScales != nullptr) {
        r = vmulq_f32(r, vdupq_n_f32(p.inputScales[j]));
    }
    if (!p.noWeightBias) {
        r = vfmaq_f32(r, p.weightBias, vdupq_n_f32(p.inputSums[j]));
    }
    return vaddq_f32(r, p.bias);
}

// Two neighbouring columns of an 8-bit output (their slots are adjacent),
// narrowed together: the same bytes as two single columns.
static inline void kvxGemmInt8PostPair(int8_t* out, int32x4_t acc0, int32x4_t acc1, size_t j, const KVXGemmInt8PostBlock& p,
                                   bool inputScaleFirst = false) {
    const int32x4_t q0 = vcvtaq_s32_f32(kvxGemmInt8PostScaled(acc0, j, p, inputScaleFirst));
    const int32x4_t q1 = vcvtaq_s32_f32(kvxGemmInt8PostScaled(acc1, j + 1, p, inputScaleFirst));
    const int8x8_t b = vqmovn_s16(vqmovn_high_s32(vqmovn_s32(q0), q1));
    vst1_s8(out, vmin_s8(vmax_s8(b, p.lo), p.hi));
}

// Column j + L of four real neighbouring columns, before rounding: the
// column's input sum and scale taken as lanes of one load.
template <int L>
static inline float32x4_t kvxGemmInt8PostScaledLane(int32x4_t acc, float32x4_t sums, float32x4_t inputScales,
                                                const KVXGemmInt8PostBlock& p, bool inputScaleFirst) {
    float32x4_t r = vcvtq_f32_s32(acc);
    if (inputScaleFirst && p.inputScales != nullptr) {
        r = vmulq_laneq_f32(r, inputScales, L);
    }
    r = vmulq_f32(r, p.scale);
    if (!inputScaleFirst && p.inputScales != nullptr) {
        r = vmulq_laneq_f32(r, inputScales, L);
    }
    if (!p.noWeightBias) {
        r = vfmaq_laneq_f32(r, p.weightBias, sums, L);
    }
    return vaddq_f32(r, p.bias);
}

// Four neighbouring real columns j..j+3 of an 8-bit output (16 adjacent
// bytes), narrowed together and stored with one vector store.
static inline void kvxGemmInt8PostQuad(int8_t* out, int32x4_t acc0, int32x4_t acc1, int32x4_t acc2, int32x4_t acc3,
                                   size_t j, const KVXGemmInt8PostBlock& p, bool inputScaleFirst = false) {
    const float32x4_t sums = p.noWeightBias ? vdupq_n_f32(0.0f) : vld1q_f32(p.inputSums + j);
    const float32x4_t scales = p.inputScales != nullptr ? vld1q_f32(p.inputScales + j) : vdupq_n_f32(0.0f);
    const int32x4_t q0 = vcvtaq_s32_f32(kvxGemmInt8PostScaledLane<0>(acc0, sums, scales, p, inputScaleFirst));
    const int32x4_t q1 = vcvtaq_s32_f32(kvxGemmInt8PostScaledLane<1>(acc1, sums, scales, p, inputScaleFirst));
    const int32x4_t q2 = vcvtaq_s32_f32(kvxGemmInt8PostScaledLane<2>(acc2, sums, scales, p, inputScaleFirst));
    const int32x4_t q3 = vcvtaq_s32_f32(kvxGemmInt8PostScaledLane<3>(acc3, sums, scales, p, inputScaleFirst));
    const int16x8_t h0 = vqmovn_high_s32(vqmovn_s32(q0), q1);
    const int16x8_t h1 = vqmovn_high_s32(vqmovn_s32(q2), q3);
    const int8x16_t b = vqmovn_high_s16(vqmovn_s16(h0), h1);
    vst1q_s8(out, vminq_s8(vmaxq_s8(b, p.lo16), p.hi16));
}

// acc: the block's 4 channels of column j; out: the column's slot. The
// generic layout scales by the input scale first, the others last.
static inline void kvxGemmInt8PostColumn(int8_t* out, int32x4_t acc, size_t j, const KVXGemmInt8PostBlock& p,
                                     bool inputScaleFirst = false) {
    float32x4_t r = vcvtq_f32_s32(acc);
    if (inputScaleFirst && p.inputScales != nullptr) {
        r = vmulq_f32(r, vdupq_n_f32(p.inputScales[j]));
    }
    r = vmulq_f32(r, p.scale);
    if (!inputScaleFirst && p.inputScales != nullptr) {
        r = vmulq_f32(r, vdupq_n_f32(p.inputScales[j]));
    }
    if (!p.noWeightBias) {
        r = vfmaq_f32(r, p.weightBias, vdupq_n_f32(p.inputSums[j]));
    }
    if (p.int8Output) {
        r = vaddq_f32(r, p.bias);
        const int16x4_t h = vqmovn_s32(vcvtaq_s32_f32(r));
        int8x8_t b = vqmovn_s16(vcombine_s16(h, h));
        b = vmin_s8(vmax_s8(b, p.lo), p.hi);
        vst1_lane_s32((int32_t*)(void*)out, vreinterpret_s32_s8(b), 0);
        return;
    }
    float* f = (float*)(void*)out;
    r = vaddq_f32(r, p.hasBias ? p.bias : vld1q_f32(f));
    if (p.hasBounds) {
        r = vmaxq_f32(vminq_f32(r, p.floatHi), p.floatLo);
    }
    vst1q_f32(f, r);
}

} // namespace VostraKVX

#endif
