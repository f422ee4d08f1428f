/*
 * Applies two-operand arithmetic to quantized 8-bit elements in portable C++ and maps an operation
 * code to its kernel. Add, subtract, multiply and squared difference run through floats, minimum
 * and maximum through 64-bit fixed point, and the remaining operations through a wider generic
 * path. All three hand a per-element lambda to one loop driver, which resolves broadcasting. The
 * float and fixed-point lambdas end in the same saturation sequence, while the generic path clamps
 * on its own. The Eltwise sum stands apart, with its own loop and four factors per source.
 */
#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"

#include <math.h>
#include "backend/cpu/kernels/BinaryInt8Variants.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/RoundingInt8.hpp"

namespace VostraKVX {

namespace {

// Reads the low 8 bits as a signed byte and drops the rest: 200 is 0xC8 and becomes -56, while
// values from -128 to 127 stay as they are.
inline int32_t lowByte(int64_t v) {
    return (int8_t)(uint8_t)((uint64_t)v & 0xFF);
}

// The 32-bit counterpart of lowByte: wraps instead of saturating, so a value outside int32
// changes.
inline int32_t low32(int64_t v) {
    return (int32_t)(uint32_t)((uint64_t)v & 0xFFFFFFFFu);
}

// The sum is formed in 64 bits, where two int32 values cannot overflow, and only then limited.
inline int32_t saturatingAdd32(int32_t a, int32_t b) {
    const int64_t s = (int64_t)a + b;
    return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : (int32_t)s);
}

// Steps shared by the hand-written kernels after q: int16 saturation, the
// output zero point's low byte, int8 saturation, the bounds' low bytes.
struct Finish {
    // Held as int32 so that adding zo to a 16-bit value cannot overflow before the next
    // saturation.
    int32_t zo, lo, hi;
    explicit Finish(const QuantElementParams* p)
        : zo(lowByte(p->outputZeroPoint[0])), lo(lowByte(p->minValue)), hi(lowByte(p->maxValue)) {
    }
    // Values copied out of the record: byte stores cannot alias them.
    int8_t operator()(int32_t q) const {
        // The zero point is added before the int8 limit: q = 200 with zo = -100 gives 100, whereas
        // limiting to int8 first would give 27.
        int32_t v = kvxSaturate(q, -32768, 32767);
        v = kvxSaturate(v + zo, -32768, 32767);
        v = kvxSaturate(v, -128, 127);
        // Lower bound first, upper bound second: should lo exceed hi, the result is hi. The vector
        // kernels apply the same order.
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        return (int8_t)v;
    }
};

// Calls element(x0, x1) for each position and stores the result. A broadcast source is read once
// before the loop, so it needs just one element, but that element must exist even when groupCount
// is 0.
template <typename Element>
void forEach(int8_t* dst, const int8_t* src0, const int8_t* src1, size_t groupCount, size_t broadcastFlag,
             Element element) {
    const size_t count = 4 * groupCount;
    // One plain loop per broadcast case, so each can vectorize.
    if (broadcastFlag == 0) {
        const int8_t x0 = src0[0];
        for (size_t i = 0; i < count; ++i) {
            dst[i] = element(x0, src1[i]);
        }
    } else if (broadcastFlag == 1) {
        const int8_t x1 = src1[0];
        for (size_t i = 0; i < count; ++i) {
            dst[i] = element(src0[i], x1);
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            dst[i] = element(src0[i], src1[i]);
        }
    }
}

// Used as a template argument, so the choice of operation is settled at compile time and costs no
// branch per element.
enum FloatOp { kAdd, kSub, kMul, kSquaredDiff };

// Dequantizes both inputs, applies OP and requantizes. With zero points 0, s0 = 0.5, s1 = 0.25 and
// r = 2, adding 8 and 6 gives 4 + 1.5 = 5.5, then 11 before the output zero point.
template <int OP>
void floatPath(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scales,
               const QuantElementParams* p, size_t groupCount, size_t broadcastFlag) {
    const int32_t z0 = lowByte(p->inputZeroPoint[0]), z1 = lowByte(p->inputZeroPoint[1]);
    const float s0 = scales[0], s1 = scales[1], r = scales[2];
    const Finish finish(p);
    forEach(dst, src0, src1, groupCount, broadcastFlag, [=](int8_t x0, int8_t x1) {
        // The difference lies within -255 to 255, so the int16 cast loses nothing.
        const float u0 = (float)(int16_t)(x0 - z0) * s0;
        const float u1 = (float)(int16_t)(x1 - z1) * s1;
        float v;
        if (OP == kAdd) {
            v = u0 + u1;
        } else if (OP == kSub) {
            v = u0 - u1;
        } else if (OP == kMul) {
            v = u0 * u1;
        } else {
            const float t = u0 - u1;
            v = t * t;
        }
        return finish(kvxRoundForNarrowing(v * r));
    });
}

// Compares the two inputs after scaling them to a common fixed-point unit, since raw bytes with
// different scales are not comparable.
template <bool MAX>
void fixedPath(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
               const QuantElementParams* p, size_t groupCount, size_t broadcastFlag) {
    const int32_t z0 = lowByte(p->inputZeroPoint[0]), z1 = lowByte(p->inputZeroPoint[1]);
    const int64_t f0 = fixedScales[0], f1 = fixedScales[1];
    const Finish finish(p);
    forEach(dst, src0, src1, groupCount, broadcastFlag, [=](int8_t x0, int8_t x1) {
        const int64_t p0 = (int64_t)(int16_t)(x0 - z0) * f0;
        const int64_t p1 = (int64_t)(int16_t)(x1 - z1) * f1;
        const int64_t m = MAX ? (p0 > p1 ? p0 : p1) : (p0 < p1 ? p0 : p1);
        // Adding half a unit before the shift rounds to nearest with ties upward. For a factor of
        // 32768 (0.5), a difference of 5 gives 163840 + 32768 = 196608, hence 3; a difference of
        // -5 gives -131072, hence -2.
        const int64_t q = (m + 32768) >> 16;
        // Limited while still 64 bits wide; casting first could wrap a large product to a small
        // number.
        const int32_t q32 = q > 32767 ? 32767 : (q < -32768 ? -32768 : (int32_t)q);
        return finish(q32);
    });
}

// Operations with only the generic form.
enum GenericOnlyOp { kPow, kDiv, kFloorDiv, kFloorMod, kMod, kAtan2 };

// Unlike the other two paths, this one takes the input zero points at full width and the output
// zero point and bounds as 32 bits, not as low bytes.
template <int OP>
void genericOnly(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales, const float* scales,
              const QuantElementParams* p, size_t groupCount, size_t broadcastFlag) {
    (void)fixedScales;
    const int64_t z0 = p->inputZeroPoint[0], z1 = p->inputZeroPoint[1];
    const float s0 = scales[0], s1 = scales[1], r = scales[2];
    const int32_t zo = low32(p->outputZeroPoint[0]);
    const int32_t lo = low32(p->minValue), hi = low32(p->maxValue);
    forEach(dst, src0, src1, groupCount, broadcastFlag, [&](int8_t x0, int8_t x1) {
        const float u0 = s0 * (float)((int64_t)x0 - z0);
        const float u1 = s1 * (float)((int64_t)x1 - z1);
        float v;
        switch (OP) {
            case kPow:
                v = powf(u0, u1);
                break;
            case kDiv:
                v = u0 / u1;
                break;
            case kFloorDiv:
                // Divides in double so that a quotient just below an integer is not rounded up to
                // it before floor sees it.
                v = (float)floor((double)u0 / (double)u1);
                break;
            case kFloorMod:
                // Computes u0 - floor(u0 / u1) * u1 with a single final rounding. For -7 and 3 the
                // floor is -3 and the result 2, where fmodf in kMod gives -1.
                v = fmaf(-floorf(u0 / u1), u1, u0);
                break;
            case kMod:
                v = fmodf(u0, u1);
                break;
            default:
                v = atan2f(u0, u1);
                break;
        }
        int32_t q = saturatingAdd32(kvxRoundToInt32(r * v), zo);
        // Upper bound first here, so lo wins if the bounds cross, the reverse of Finish.
        q = q > hi ? hi : q;
        q = q < lo ? lo : q;
        // Keeps the low byte without an int8 saturation, so the bounds must lie within -128 to 127
        // for the stored byte to equal q.
        return (int8_t)(uint8_t)(uint32_t)q;
    });
}

} // namespace

void KVXBinaryAddInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kAdd>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinarySubInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kSub>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinaryMulInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kMul>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinarySquaredDiffInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                              const float* scales, const QuantElementParams* params, size_t groupCount,
                              size_t broadcastFlag) {
    (void)fixedScales;
    floatPath<kSquaredDiff>(dst, src0, src1, scales, params, groupCount, broadcastFlag);
}

void KVXBinaryMinInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag) {
    (void)scales;
    fixedPath<false>(dst, src0, src1, fixedScales, params, groupCount, broadcastFlag);
}

void KVXBinaryMaxInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag) {
    (void)scales;
    fixedPath<true>(dst, src0, src1, fixedScales, params, groupCount, broadcastFlag);
}

// Zero points play no part here. Bytes at positions 0, 4, 8 and so on share the factors of lane 0,
// and likewise for the other lanes.
void KVXEltwiseSumInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scale0,
                       const float* scale1, const float* outputScale, size_t count) {
    // Copies: byte stores could alias the factors.
    float f0[4], f1[4], g[4];
    for (int k = 0; k < 4; ++k) {
        f0[k] = scale0[k];
        f1[k] = scale1[k];
        g[k] = outputScale[k];
    }
    for (size_t i = 0; i < 4 * count; ++i) {
        const int k = (int)(i % 4);
        float w = ((float)src0[i] * f0[k] + (float)src1[i] * f1[k]) * g[k];
        // Truncation as the vector conversion does it: NaN 0, saturated far
        // beyond the int16 range that follows.
        w = w == w ? w : 0.0f;
        w = w > 1073741824.0f ? 1073741824.0f : (w < -1073741824.0f ? -1073741824.0f : w);
        // The cast truncates, so 8.5 becomes 8 and -8.5 becomes -8. One int8 saturation suffices,
        // as nothing is added that would need a separate int16 step.
        dst[i] = kvxSaturateInt8((int32_t)w);
    }
}

BinaryInt8Fn selectBinaryInt8Function(int opType) {
    // The float path's four kernels are the process 8-bit table's, so that
    // switching the tables switches them; before the table is built, the
    // processor's choice.
    const CPUInt8KernelTable* table = KVXGetCPUInt8KernelTable();
    const BinaryInt8KernelSet& chosen = table != nullptr && table->binaryKernels != nullptr
                                            ? *table->binaryKernels
                                            : KVXBinaryInt8Family().select(KVXProcessorFeatures()).kernels;
    // The position in this array is the operation code, so entries must not shift. It is rebuilt
    // on each call and thus follows a switched table, but a pointer returned earlier does not.
    const BinaryInt8Fn byCode[21] = {
        chosen.add,             chosen.sub,              chosen.mul,       nullptr,          nullptr,
        nullptr,                genericOnly<kPow>,       genericOnly<kDiv>, KVXBinaryMinInt8, KVXBinaryMaxInt8,
        nullptr,                nullptr,                 nullptr,          genericOnly<kFloorDiv>,
        chosen.squaredDiff,     nullptr,                 nullptr,          genericOnly<kFloorMod>, nullptr,
        genericOnly<kMod>,      genericOnly<kAtan2>,
    };
    // The unsigned cast turns negative codes into huge values, so one comparison rejects both
    // ends.
    if ((unsigned)opType >= 21u) {
        return nullptr;
    }
    return byCode[opType];
}

} // namespace VostraKVX
