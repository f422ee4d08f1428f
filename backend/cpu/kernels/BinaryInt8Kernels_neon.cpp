// The float-path 8-bit binary kernels (add, subtract, multiply, squared
// difference) and the Eltwise sum with Advanced SIMD, 16 elements per step: every step of the
// element formula maps to one instruction with the same rounding and
// saturation. Plain headers only.

#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"

#include <string.h>

#if !defined(__aarch64__)
#error "BinaryInt8Kernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

namespace {

enum Op { kAdd, kSub, kMul, kSquaredDiff };

// The input zero points are 8-bit vectors because the widening subtraction takes bytes, while zo
// is 16-bit because it is added after the first narrowing.
struct Constants {
    int8x8_t z0, z1;
    float32x4_t s0, s1, r;
    int16x8_t zo;
    int8x16_t lo, hi;
};

// Keeps the low 8 bits as a signed value; 255 becomes -1.
inline int8_t lowByte(int64_t v) {
    return (int8_t)(uint8_t)((uint64_t)v & 0xFF);
}

// Takes four differences x - z for each input and returns four rounded 32-bit results, before the
// output zero point is added.
template <int OP>
inline int32x4_t lanes(int16x4_t d0, int16x4_t d1, const Constants& k) {
    // Sign-extends to 32 bits first, since the conversion to float works on 32-bit lanes.
    const float32x4_t u0 = vmulq_f32(vcvtq_f32_s32(vmovl_s16(d0)), k.s0);
    const float32x4_t u1 = vmulq_f32(vcvtq_f32_s32(vmovl_s16(d1)), k.s1);
    float32x4_t v;
    if (OP == kAdd) {
        v = vaddq_f32(u0, u1);
    } else if (OP == kSub) {
        v = vsubq_f32(u0, u1);
    } else if (OP == kMul) {
        v = vmulq_f32(u0, u1);
    } else {
        const float32x4_t t = vsubq_f32(u0, u1);
        v = vmulq_f32(t, t);
    }
    // This conversion rounds to nearest with ties away from zero, so 2.5 gives 3 and -2.5 gives
    // -3. It also saturates and turns NaN into 0, so no explicit clamp is needed before it.
    return vcvtaq_s32_f32(vmulq_f32(v, k.r));
}

// 16 elements: d = x - z in 16 bits, the float steps, then the narrowing.
template <int OP>
inline int8x16_t sixteen(int8x16_t x0, int8x16_t x1, const Constants& k) {
    // The subtraction widens to 16 bits, so even -128 - 127 = -255 is exact.
    const int16x8_t dl0 = vsubl_s8(vget_low_s8(x0), k.z0), dh0 = vsubl_s8(vget_high_s8(x0), k.z0);
    const int16x8_t dl1 = vsubl_s8(vget_low_s8(x1), k.z1), dh1 = vsubl_s8(vget_high_s8(x1), k.z1);
    // The first narrowing fills the low four lanes and the "high" form appends the next four,
    // which keeps element order. Both saturate to int16.
    int16x8_t ql = vqmovn_high_s32(vqmovn_s32(lanes<OP>(vget_low_s16(dl0), vget_low_s16(dl1), k)),
                                   lanes<OP>(vget_high_s16(dl0), vget_high_s16(dl1), k));
    int16x8_t qh = vqmovn_high_s32(vqmovn_s32(lanes<OP>(vget_low_s16(dh0), vget_low_s16(dh1), k)),
                                   lanes<OP>(vget_high_s16(dh0), vget_high_s16(dh1), k));
    // A saturating add: 32767 plus a positive zero point stays 32767 where a plain add would wrap
    // to a negative value.
    ql = vqaddq_s16(ql, k.zo);
    qh = vqaddq_s16(qh, k.zo);
    const int8x16_t b = vqmovn_high_s16(vqmovn_s16(ql), qh);
    // Maximum with lo, then minimum with hi; swapping them would change the result if the bounds
    // crossed.
    return vminq_s8(vmaxq_s8(b, k.lo), k.hi);
}

// Splits the run into steps of 16 and one remainder. For groupCount 7 there are 28 elements: one
// whole step and 12 left over.
template <int OP>
void floatPath(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scales,
               const QuantElementParams* p, size_t groupCount, size_t broadcastFlag) {
    Constants k;
    k.z0 = vdup_n_s8(lowByte(p->inputZeroPoint[0]));
    k.z1 = vdup_n_s8(lowByte(p->inputZeroPoint[1]));
    k.s0 = vdupq_n_f32(scales[0]);
    k.s1 = vdupq_n_f32(scales[1]);
    k.r = vdupq_n_f32(scales[2]);
    k.zo = vdupq_n_s16(lowByte(p->outputZeroPoint[0]));
    k.lo = vdupq_n_s8(lowByte(p->minValue));
    k.hi = vdupq_n_s8(lowByte(p->maxValue));
    const size_t count = 4 * groupCount;
    const bool single0 = broadcastFlag == 0, single1 = broadcastFlag == 1;
    // Reads the first element of both sources regardless of the flag, so neither pointer may be
    // null or empty, even when there is nothing to compute.
    const int8x16_t b0 = vdupq_n_s8(src0[0]), b1 = vdupq_n_s8(src1[0]);
    size_t i = 0;
    // Written as i + 16 <= count, because count - 16 would wrap around for a shorter unsigned
    // count.
    for (; i + 16 <= count; i += 16) {
        const int8x16_t x0 = single0 ? b0 : vld1q_s8(src0 + i);
        const int8x16_t x1 = single1 ? b1 : vld1q_s8(src1 + i);
        vst1q_s8(dst + i, sixteen<OP>(x0, x1, k));
    }
    if (i < count) {
        // The last 4, 8 or 12 elements through one zero-filled step.
        int8_t t0[16] = {}, t1[16] = {}, out[16];
        const size_t n = count - i;
        // Only a full source is copied; a broadcast one has a single element and is taken from b0
        // or b1 instead.
        if (!single0) {
            ::memcpy(t0, src0 + i, n);
        }
        if (!single1) {
            ::memcpy(t1, src1 + i, n);
        }
        // The step works on the local buffers, so neither the load nor the store touches bytes
        // beyond the caller's remaining n.
        vst1q_s8(out, sixteen<OP>(single0 ? b0 : vld1q_s8(t0), single1 ? b1 : vld1q_s8(t1), k));
        ::memcpy(dst + i, out, n);
    }
}

} // namespace

// The entry points differ only in the template argument, so a change to rounding or saturation
// belongs in lanes() or sixteen() and reaches all four.
void KVXBinaryAddInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kAdd>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinarySubInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kSub>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinaryMulInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kMul>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinarySquaredDiffInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                                  const float* scales, const QuantElementParams* params, size_t groupCount,
                                  size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kSquaredDiff>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

namespace {

// One pixel group of 4 lanes: products and sum each rounded (no fused
// multiply-add), times the output factor, truncated toward zero with
// saturation (NaN 0) as the generic kernel does.
inline int32x4_t eltwiseLanes(int16x4_t x0, int16x4_t x1, float32x4_t f0, float32x4_t f1, float32x4_t g) {
    const float32x4_t p0 = vmulq_f32(vcvtq_f32_s32(vmovl_s16(x0)), f0);
    const float32x4_t p1 = vmulq_f32(vcvtq_f32_s32(vmovl_s16(x1)), f1);
    return vcvtq_s32_f32(vmulq_f32(vaddq_f32(p0, p1), g));
}

} // namespace

// Here count is in pixels of four bytes, unlike groupCount with its broadcast cases above: both
// sources are always full. Six pixels take one step of 4 and two single ones.
void KVXEltwiseSumInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scale0,
                           const float* scale1, const float* outputScale, size_t count) {
    // Four factors are loaded per vector, one for each lane of a pixel, and read even when count
    // is 0.
    const float32x4_t f0 = vld1q_f32(scale0), f1 = vld1q_f32(scale1), g = vld1q_f32(outputScale);
    size_t i = 0;
    // 4 pixels (16 bytes) per step.
    for (; i + 4 <= count; i += 4) {
        // The index counts pixels, so byte offsets are 4 * i.
        const int8x16_t a = vld1q_s8(src0 + 4 * i), b = vld1q_s8(src1 + 4 * i);
        const int16x8_t al = vmovl_s8(vget_low_s8(a)), ah = vmovl_s8(vget_high_s8(a));
        const int16x8_t bl = vmovl_s8(vget_low_s8(b)), bh = vmovl_s8(vget_high_s8(b));
        // Each call handles exactly one pixel, so lane k meets factor k. Regrouping the bytes
        // differently would apply the wrong channel's factors.
        const int16x8_t lo = vqmovn_high_s32(vqmovn_s32(eltwiseLanes(vget_low_s16(al), vget_low_s16(bl), f0, f1, g)),
                                             eltwiseLanes(vget_high_s16(al), vget_high_s16(bl), f0, f1, g));
        const int16x8_t hi = vqmovn_high_s32(vqmovn_s32(eltwiseLanes(vget_low_s16(ah), vget_low_s16(bh), f0, f1, g)),
                                             eltwiseLanes(vget_high_s16(ah), vget_high_s16(bh), f0, f1, g));
        vst1q_s8(dst + 4 * i, vqmovn_high_s16(vqmovn_s16(lo), hi));
    }
    // Then single pixels.
    for (; i < count; ++i) {
        // Moves exactly four bytes through an integer: a vector load would read beyond the last
        // pixel, and memcpy asks for no alignment.
        int32_t a, b;
        ::memcpy(&a, src0 + 4 * i, 4);
        ::memcpy(&b, src1 + 4 * i, 4);
        // The duplicate fills both halves of the 8-byte vector; after widening, only the low four
        // lanes are kept.
        const int16x4_t x0 = vget_low_s16(vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(a))));
        const int16x4_t x1 = vget_low_s16(vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(b))));
        const int16x4_t q = vqmovn_s32(eltwiseLanes(x0, x1, f0, f1, g));
        // The narrowing takes eight lanes, so q is passed twice; the four bytes wanted are in the
        // first 32-bit lane.
        const int8x8_t r = vqmovn_s16(vcombine_s16(q, q));
        const int32_t bytes = vget_lane_s32(vreinterpret_s32_s8(r), 0);
        ::memcpy(dst + 4 * i, &bytes, 4);
    }
}

} // namespace VostraKVX
