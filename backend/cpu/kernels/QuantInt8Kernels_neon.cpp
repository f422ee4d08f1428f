// The 8-bit quantizer and dequantizer with Advanced SIMD: the instructions
// round half away from zero and saturate as the definitions do. Plain headers only.

#include "backend/cpu/kernels/QuantInt8Kernels.hpp"

#include <string.h>

#if !defined(__aarch64__)
#error "QuantInt8Kernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

// Each value is scaled, offset, rounded and narrowed from 32 to 16 to 8 bits, saturating at each
// step, before the caller's limits apply. Source and destination advance by four elements per
// quad, and the tail needs no padding.
void KVXQuantizeFloatToInt8Neon(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                                ssize_t maxValue, const float* zeroPoint, ssize_t laneMode) {
    const bool laneScales = laneMode == 1 || laneMode == 3;
    const bool laneZeros = laneMode == 2 || laneMode == 3;
    const float32x4_t s = laneScales ? vld1q_f32(scale) : vdupq_n_f32(scale[0]);
    const float32x4_t z = laneZeros ? vld1q_f32(zeroPoint) : vdupq_n_f32(zeroPoint[0]);
    const int8x16_t lo = vdupq_n_s8((int8_t)(uint8_t)(minValue & 0xFF));
    const int8x16_t hi = vdupq_n_s8((int8_t)(uint8_t)(maxValue & 0xFF));
    auto convert = [&](const float* p) {
        // Multiply and add stay separate, so the product is rounded first. The conversion then
        // sends 2.5 to 3, -2.5 to -3 and NaN to 0.
        return vcvtaq_s32_f32(vaddq_f32(vmulq_f32(vld1q_f32(p), s), z));
    };
    size_t q = 0;
    for (; q + 4 <= quads; q += 4) {
        const float* p = src + 4 * q;
        // The high form fills the upper half and keeps the lower one, so the elements stay in
        // source order without a permute.
        const int16x8_t h0 = vqmovn_high_s32(vqmovn_s32(convert(p)), convert(p + 4));
        const int16x8_t h1 = vqmovn_high_s32(vqmovn_s32(convert(p + 8)), convert(p + 12));
        const int8x16_t b = vqmovn_high_s16(vqmovn_s16(h0), h1);
        vst1q_s8(dst + 4 * q, vmaxq_s8(vminq_s8(b, hi), lo));
    }
    for (; q < quads; ++q) {
        // The four results are doubled only to fill the 8-lane input of the next narrowing; the
        // copy is never stored.
        const int16x4_t h = vqmovn_s32(convert(src + 4 * q));
        const int8x8_t b = vmax_s8(vmin_s8(vqmovn_s16(vcombine_s16(h, h)), vget_low_s8(hi)), vget_low_s8(lo));
        // Storing one 32-bit lane writes exactly 4 bytes, so the last quad does not run past dst.
        vst1_lane_s32((int32_t*)(void*)(dst + 4 * q), vreinterpret_s32_s8(b), 0);
    }
}

void KVXDequantizeInt8ToFloatNeon(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                                  ssize_t zeroPoint) {
    const float32x4_t s = vld1q_f32(scale);
    const float32x4_t z = vdupq_n_f32((float)(int32_t)(uint32_t)((uint64_t)zeroPoint & 0xFFFFFFFFu));
    auto store = [&](float* d, int16x4_t v) {
        // Both widening steps and the conversion are exact for int8 values; rounding can begin
        // only at the subtraction of the zero point.
        vst1q_f32(d, vmulq_f32(vsubq_f32(vcvtq_f32_s32(vmovl_s16(v)), z), s));
    };
    size_t q = 0;
    for (; q + 4 <= blockCount; q += 4) {
        const int8x16_t b = vld1q_s8(src + 4 * q);
        const int16x8_t l = vmovl_s8(vget_low_s8(b)), h = vmovl_high_s8(b);
        store(dst + 4 * q, vget_low_s16(l));
        store(dst + 4 * q + 4, vget_high_s16(l));
        store(dst + 4 * q + 8, vget_low_s16(h));
        store(dst + 4 * q + 12, vget_high_s16(h));
    }
    for (; q < blockCount; ++q) {
        int32_t word;
        ::memcpy(&word, src + 4 * q, 4);
        // The word fills both halves of the register, and only the low four bytes are widened and
        // stored.
        const int8x8_t b = vreinterpret_s8_s32(vdup_n_s32(word));
        store(dst + 4 * q, vget_low_s16(vmovl_s8(b)));
    }
}

} // namespace VostraKVX
