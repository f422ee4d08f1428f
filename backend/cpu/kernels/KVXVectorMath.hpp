/*
 * Implements each vector operation twice under the same names, and KVX_VEC_NEON picks one set at
 * compile time: Advanced SIMD intrinsics, or compiler vector types with scalar helpers for lanes
 * where plain operators would differ. The two estimate routines ahead of the switch rebuild the
 * processor's table-like results in integer arithmetic, and the second set calls them lane by
 * lane. Nothing here keeps state, so calls may come in any order. A change to one set must be
 * matched in the other, or results will differ between architectures.
 */
#ifndef VOSTRAKVX_KVXVECTORMATH_HPP
#define VOSTRAKVX_KVXVECTORMATH_HPP

// Lane-wise arithmetic, comparisons and selections over the vectors of
// KVXVector.hpp, for the element-wise kernels. The generic forms give the same
// lanes as the Advanced SIMD instructions (NaN-propagating minimum and maximum
// with -0 below +0, comparisons as 0 or 1), so both architectures agree bit for
// bit.

#include <math.h>
#include "backend/cpu/kernels/KVXVector.hpp"

namespace VostraKVX {
namespace Vec {

// The Advanced SIMD reciprocal estimate (8 significant bits), lane by lane.
KVX_VEC_INLINE float _reciprocalEstimateLane(float x) {
    uint32_t bits;
    ::memcpy(&bits, &x, 4);
    const uint32_t sign = bits & 0x80000000u;
    int32_t exponent = (int32_t)((bits >> 23) & 0xFF);
    uint64_t fraction = (uint64_t)(bits & 0x7FFFFFu) << 29;
    uint32_t out;
    if (exponent == 0xFF) {
        // A NaN keeps its payload and becomes quiet; an infinity gives a zero of the same sign.
        out = fraction != 0 ? (bits | 0x00400000u) : sign;
    } else if ((bits & 0x7FFFFFFFu) == 0 || (bits & 0x7FFFFFFFu) < 0x00200000u) {
        // Below 2^-128 the reciprocal exceeds the float range, so zeros and these tiny inputs give
        // a signed infinity.
        out = sign | 0x7F800000u;
    } else {
        if (exponent == 0) {
            // Subnormals have no implicit leading one, so it is shifted out here. The range test
            // above guarantees that one of the top two fraction bits is set, so a shift of one or
            // two is enough.
            if (((fraction >> 51) & 1) == 0) {
                exponent = -1;
                fraction = (fraction << 2) & ((1ull << 52) - 1);
            } else {
                fraction = (fraction << 1) & ((1ull << 52) - 1);
            }
        }
        const uint32_t scaled = 0x100u | (uint32_t)((fraction >> 44) & 0xFF);
        int32_t resultExponent = 253 - exponent;
        // Doubling and adding one takes the midpoint of the input interval; b + 1 halved then
        // rounds the quotient to 256..511, whose bit 8 is the implicit one.
        const uint32_t a = scaled * 2 + 1;
        const uint32_t b = (1u << 19) / a;
        const uint32_t estimate = (b + 1) >> 1;
        uint64_t f = (uint64_t)(estimate & 0xFF) << 44;
        // Inputs of 2^126 and above have subnormal reciprocals: the leading one must be stored
        // explicitly and the fraction shifted right by one or two places.
        if (resultExponent == 0) {
            f = (1ull << 51) | (f >> 1);
        } else if (resultExponent == -1) {
            f = (1ull << 50) | (f >> 2);
            resultExponent = 0;
        }
        out = sign | ((uint32_t)(resultExponent & 0xFF) << 23) | (uint32_t)(f >> 29);
    }
    float r;
    ::memcpy(&r, &out, 4);
    return r;
}
// The Advanced SIMD reciprocal square root estimate (8 significant bits).
KVX_VEC_INLINE uint32_t _rsqrtEstimate9(uint32_t a) {
    if (a < 256) {
        a = a * 2 + 1;
    } else {
        a = (a >> 1) << 1;
        a = (a + 1) * 2;
    }
    uint64_t b = 512;
    // Stops at the largest b with a * b * b below 2^28. For input 128, a is 257, b ends at 1022
    // and the result is 511.
    while ((uint64_t)a * (b + 1) * (b + 1) < (1ull << 28)) {
        ++b;
    }
    return (uint32_t)((b + 1) / 2);
}
KVX_VEC_INLINE float _rsqrtEstimateLane(float x) {
    uint32_t bits;
    ::memcpy(&bits, &x, 4);
    const uint32_t sign = bits & 0x80000000u;
    int32_t exponent = (int32_t)((bits >> 23) & 0xFF);
    uint64_t fraction = (uint64_t)(bits & 0x7FFFFFu) << 29;
    uint32_t out;
    // The order of these tests matters: NaN goes first whatever its sign, and zero goes before the
    // sign test so that -0 gives -infinity instead of NaN.
    if (exponent == 0xFF && fraction != 0) {
        out = bits | 0x00400000u;
    } else if ((bits & 0x7FFFFFFFu) == 0) {
        out = sign | 0x7F800000u;
    } else if (sign != 0) {
        out = 0x7FC00000u;
    } else if (exponent == 0xFF) {
        out = 0;
    } else {
        if (exponent == 0) {
            // Terminates because zero was handled above, so some fraction bit is set. The exponent
            // may go negative, and the shift after the loop drops the leading one.
            while (((fraction >> 51) & 1) == 0) {
                fraction = (fraction << 1) & ((1ull << 52) - 1);
                --exponent;
            }
            fraction = (fraction << 1) & ((1ull << 52) - 1);
        }
        // A square root halves the exponent, so its parity decides the scaling: an odd biased
        // exponent uses the lower range. For 4.0 the exponent is 129, scaled is 128 and
        // resultExponent is 125, giving about 0.499.
        const uint32_t scaled = (exponent & 1) == 0 ? (0x100u | (uint32_t)((fraction >> 44) & 0xFF))
                                                    : (0x80u | (uint32_t)((fraction >> 45) & 0x7F));
        const int32_t resultExponent = (380 - exponent) / 2;
        const uint32_t estimate = _rsqrtEstimate9(scaled);
        out = ((uint32_t)(resultExponent & 0xFF) << 23) | ((estimate & 0xFF) << 15);
    }
    float r;
    ::memcpy(&r, &out, 4);
    return r;
}

#ifdef KVX_VEC_NEON
KVX_VEC_INLINE Float4 sub(Float4 a, Float4 b) {
    return vsubq_f32(a, b);
}
KVX_VEC_INLINE Float4 mul(Float4 a, Float4 b) {
    return vmulq_f32(a, b);
}
KVX_VEC_INLINE Float4 div(Float4 a, Float4 b) {
    return vdivq_f32(a, b);
}
// a + b * c with one rounding.
KVX_VEC_INLINE Float4 fma(Float4 a, Float4 b, Float4 c) {
    return vfmaq_f32(a, b, c);
}
KVX_VEC_INLINE Float4 min(Float4 a, Float4 b) {
    return vminq_f32(a, b);
}
KVX_VEC_INLINE Float4 max(Float4 a, Float4 b) {
    return vmaxq_f32(a, b);
}
KVX_VEC_INLINE Int4 ones() {
    return vdupq_n_s32(1);
}
KVX_VEC_INLINE Int4 cmpGt(Float4 a, Float4 b) {
    // The comparison yields all ones in a true lane; the mask reduces that to 1. A NaN operand
    // compares false and gives 0.
    return vreinterpretq_s32_u32(vandq_u32(vcgtq_f32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Int4 cmpGe(Float4 a, Float4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vcgeq_f32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Int4 cmpLt(Float4 a, Float4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vcltq_f32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Int4 cmpEq(Float4 a, Float4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vceqq_f32(a, b), vdupq_n_u32(1)));
}
// 1 unless a > b (so a NaN operand gives 1).
KVX_VEC_INLINE Int4 cmpNotGt(Float4 a, Float4 b) {
    // Subtracting from 1 is not the same as testing a <= b, which would give 0 for NaN.
    return vsubq_s32(vdupq_n_s32(1), cmpGt(a, b));
}
// x <= 0 ? x * s : x, lane by lane.
KVX_VEC_INLINE Float4 prelu(Float4 x, Float4 s) {
    // NaN compares false, so it passes through unmultiplied.
    uint32x4_t neg = vcleq_f32(x, vdupq_n_f32(0.0f));
    return vbslq_f32(neg, vmulq_f32(x, s), x);
}
KVX_VEC_INLINE Int4 add(Int4 a, Int4 b) {
    return vaddq_s32(a, b);
}
KVX_VEC_INLINE Int4 sub(Int4 a, Int4 b) {
    return vsubq_s32(a, b);
}
KVX_VEC_INLINE Int4 mul(Int4 a, Int4 b) {
    return vmulq_s32(a, b);
}
KVX_VEC_INLINE Int4 min(Int4 a, Int4 b) {
    return vminq_s32(a, b);
}
KVX_VEC_INLINE Int4 max(Int4 a, Int4 b) {
    return vmaxq_s32(a, b);
}
KVX_VEC_INLINE Int4 cmpGt(Int4 a, Int4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vcgtq_s32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Int4 cmpGe(Int4 a, Int4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vcgeq_s32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Int4 cmpLt(Int4 a, Int4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vcltq_s32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Int4 cmpEq(Int4 a, Int4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vceqq_s32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Int4 cmpNotGt(Int4 a, Int4 b) {
    return vreinterpretq_s32_u32(vandq_u32(vcleq_s32(a, b), vdupq_n_u32(1)));
}
KVX_VEC_INLINE Byte16 max(Byte16 a, Byte16 b) {
    return vmaxq_s8(a, b);
}
// Truncated toward zero.
KVX_VEC_INLINE Int4 truncToInt(Float4 v) {
    return vcvtq_s32_f32(v);
}
// p * 2^n by adding n to the exponent field.
KVX_VEC_INLINE Float4 addExponent(Float4 p, Int4 n) {
    // Valid only while p and the result are normal numbers, since nothing stops the exponent field
    // from overflowing. With p = 1.5 and n = 3, 0x3FC00000 becomes 0x41400000, which is 12.0.
    return vreinterpretq_f32_s32(vaddq_s32(vreinterpretq_s32_f32(p), vshlq_n_s32(n, 23)));
}
// The processor's reciprocal estimate, without refinement.
KVX_VEC_INLINE Float4 reciprocalEstimate(Float4 v) {
    return vrecpeq_f32(v);
}
KVX_VEC_INLINE Float4 rsqrtEstimate(Float4 v) {
    return vrsqrteq_f32(v);
}
#else
// Unsigned lanes make overflow wrap by definition; in signed arithmetic it would be undefined.
typedef uint32_t UInt4 __attribute__((vector_size(16)));

KVX_VEC_INLINE Float4 sub(Float4 a, Float4 b) {
    return a - b;
}
KVX_VEC_INLINE Float4 mul(Float4 a, Float4 b) {
    return a * b;
}
KVX_VEC_INLINE Float4 div(Float4 a, Float4 b) {
    return a / b;
}
KVX_VEC_INLINE Float4 fma(Float4 a, Float4 b, Float4 c) {
    Float4 r;
    for (int i = 0; i < 4; ++i) {
        // fmaf takes the addend last, while this function takes it first.
        r[i] = ::fmaf(b[i], c[i], a[i]);
    }
    return r;
}
// The instruction's rules: NaN when either lane is NaN; of two zeros the
// minimum is -0 when either is, the maximum +0 when either is.
KVX_VEC_INLINE float _minLane(float a, float b) {
    if (a != a || b != b) {
        // Adding carries the NaN through from whichever operand holds it.
        return a + b;
    }
    if (a == b) {
        uint32_t x, y;
        ::memcpy(&x, &a, 4);
        ::memcpy(&y, &b, 4);
        // Equal nonzero values have identical bits, so OR changes only a pair of zeros: 0x80000000
        // | 0 keeps the minus sign.
        x |= y;
        ::memcpy(&a, &x, 4);
        return a;
    }
    return a < b ? a : b;
}
KVX_VEC_INLINE float _maxLane(float a, float b) {
    if (a != a || b != b) {
        return a + b;
    }
    if (a == b) {
        uint32_t x, y;
        ::memcpy(&x, &a, 4);
        ::memcpy(&y, &b, 4);
        // AND keeps the sign only if both zeros are negative.
        x &= y;
        ::memcpy(&a, &x, 4);
        return a;
    }
    return a > b ? a : b;
}
KVX_VEC_INLINE Float4 min(Float4 a, Float4 b) {
    return Float4{_minLane(a[0], b[0]), _minLane(a[1], b[1]), _minLane(a[2], b[2]), _minLane(a[3], b[3])};
}
KVX_VEC_INLINE Float4 max(Float4 a, Float4 b) {
    return Float4{_maxLane(a[0], b[0]), _maxLane(a[1], b[1]), _maxLane(a[2], b[2]), _maxLane(a[3], b[3])};
}
KVX_VEC_INLINE Int4 ones() {
    return Int4{1, 1, 1, 1};
}
KVX_VEC_INLINE Int4 cmpGt(Float4 a, Float4 b) {
    return (Int4)(a > b) & ones();
}
KVX_VEC_INLINE Int4 cmpGe(Float4 a, Float4 b) {
    return (Int4)(a >= b) & ones();
}
KVX_VEC_INLINE Int4 cmpLt(Float4 a, Float4 b) {
    return (Int4)(a < b) & ones();
}
KVX_VEC_INLINE Int4 cmpEq(Float4 a, Float4 b) {
    return (Int4)(a == b) & ones();
}
KVX_VEC_INLINE Int4 cmpNotGt(Float4 a, Float4 b) {
    return ones() - cmpGt(a, b);
}
KVX_VEC_INLINE Float4 prelu(Float4 x, Float4 s) {
    Int4 neg = (Int4)(x <= Float4{0.0f, 0.0f, 0.0f, 0.0f});
    Float4 m = x * s;
    // Selects by bits: neg is all ones or all zeros per lane, so exactly one side survives.
    return (Float4)(((Int4)m & neg) | ((Int4)x & ~neg));
}
// Integer lanes wrap modulo 2^32.
KVX_VEC_INLINE Int4 add(Int4 a, Int4 b) {
    return (Int4)((UInt4)a + (UInt4)b);
}
KVX_VEC_INLINE Int4 sub(Int4 a, Int4 b) {
    return (Int4)((UInt4)a - (UInt4)b);
}
KVX_VEC_INLINE Int4 mul(Int4 a, Int4 b) {
    return (Int4)((UInt4)a * (UInt4)b);
}
KVX_VEC_INLINE Int4 min(Int4 a, Int4 b) {
    return a < b ? a : b;
}
KVX_VEC_INLINE Int4 max(Int4 a, Int4 b) {
    return a > b ? a : b;
}
KVX_VEC_INLINE Int4 cmpGt(Int4 a, Int4 b) {
    return (a > b) & ones();
}
KVX_VEC_INLINE Int4 cmpGe(Int4 a, Int4 b) {
    return (a >= b) & ones();
}
KVX_VEC_INLINE Int4 cmpLt(Int4 a, Int4 b) {
    return (a < b) & ones();
}
KVX_VEC_INLINE Int4 cmpEq(Int4 a, Int4 b) {
    return (a == b) & ones();
}
KVX_VEC_INLINE Int4 cmpNotGt(Int4 a, Int4 b) {
    return (a <= b) & ones();
}
KVX_VEC_INLINE Byte16 max(Byte16 a, Byte16 b) {
    return a > b ? a : b;
}
KVX_VEC_INLINE Int4 truncToInt(Float4 v) {
    Int4 r;
    for (int i = 0; i < 4; ++i) {
        // The bounds are tested before the cast because converting NaN or an out-of-range float to
        // int32_t is undefined. 2147483648.0f is 2^31, the first value too large; -2^31 itself
        // still fits.
        const float x = v[i];
        // The instruction's saturation; NaN gives 0.
        r[i] = x != x ? 0 : x >= 2147483648.0f ? INT32_MAX : x < -2147483648.0f ? INT32_MIN : (int32_t)x;
    }
    return r;
}
KVX_VEC_INLINE Float4 addExponent(Float4 p, Int4 n) {
    // The unsigned shift also handles negative n: -1 becomes 0xFF800000, and adding it to 2.0
    // (0x40000000) wraps to 0x3F800000, which is 1.0.
    return (Float4)((UInt4)p + ((UInt4)n << 23));
}
KVX_VEC_INLINE Float4 reciprocalEstimate(Float4 v) {
    return Float4{_reciprocalEstimateLane(v[0]), _reciprocalEstimateLane(v[1]), _reciprocalEstimateLane(v[2]),
                  _reciprocalEstimateLane(v[3])};
}
KVX_VEC_INLINE Float4 rsqrtEstimate(Float4 v) {
    return Float4{_rsqrtEstimateLane(v[0]), _rsqrtEstimateLane(v[1]), _rsqrtEstimateLane(v[2]),
                  _rsqrtEstimateLane(v[3])};
}
#endif

} // namespace Vec
} // namespace VostraKVX

#endif
