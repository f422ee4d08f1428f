/*
 * Does integer-only arithmetic for uint8 quantized operators, so real scales become a 32-bit
 * multiplier plus shifts. Rounding multiply and shift primitives come first; the exponential and
 * reciprocal are built on them, and the logistic chains those two. Depthwise convolution and int32
 * requantization both end in one shared path that scales, offsets and clamps to uint8. The int8
 * matrix product needs its packing step first, because packing lays out the input and produces the
 * per-pixel sums that the product subtracts. Nothing is kept between calls; results go only into
 * buffers the caller supplies.
 */
#include "backend/cpu/kernels/FixedPointKernels.hpp"
#include <limits.h>
#include <math.h>
#include <string.h>
#include <algorithm>
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace VostraKVX {

static int32_t saturate32(int64_t v) {
    return (int32_t)std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX);
}

// Wrapping addition: the fixed-point sums stay in range, and signed overflow
// must not be undefined if a caller's values do not.
static int32_t add32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a + (uint32_t)b);
}

int32_t KVXFixedSRDHM(int32_t a, int32_t b) {
    // The one product that does not fit: 2^62 / 2^31 is 2^31, one above INT32_MAX.
    if (a == INT32_MIN && b == INT32_MIN) {
        return INT32_MAX;
    }
    const int64_t p = (int64_t)a * (int64_t)b;
    // The division truncates toward zero, so the nudge follows the sign of p. Exact halves round
    // upward: p = 2^30 gives 1, while p = -2^30 gives 0.
    const int64_t nudge = p >= 0 ? (1ll << 30) : (1 - (1ll << 30));
    return (int32_t)((p + nudge) / (1ll << 31));
}

int32_t KVXFixedRDBPOT(int32_t x, int e) {
    if (e <= 0) {
        return x;
    }
    // Keeps 1ll << e below the sign bit of the 64-bit type.
    e = std::min(e, 62);
    const int64_t mask = (1ll << e) - 1;
    const int64_t remainder = (int64_t)x & mask;
    // The shift floors, so a negative x needs a higher threshold to send halves away from zero.
    // With e = 2, x = 6 has remainder 2 over threshold 1 and gives 2; x = -6 has remainder 2, not
    // over threshold 2, and stays at the floor, -2.
    const int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (int32_t)(((int64_t)x >> e) + (remainder > threshold ? 1 : 0));
}

int32_t KVXFixedRSHR(int32_t x, int e) {
    if (e <= 0) {
        return x;
    }
    e = std::min(e, 62);
    // The sum is 64-bit so that adding the half cannot overflow near INT32_MAX. Unlike
    // KVXFixedRDBPOT, x = -6 with e = 2 gives -1.
    return saturate32(((int64_t)x + (1ll << (e - 1))) >> e);
}

int32_t KVXFixedShiftLeft(int64_t x, int e) {
    if (e < 0) {
        // This right shift floors and does not round: -3 with e = -1 gives -2.
        return saturate32(x >> std::min(-e, 63));
    }
    // Zero has to leave before the large-shift case, which would otherwise saturate it to
    // INT32_MIN.
    if (x == 0) {
        return 0;
    }
    // Anything shifted past 31 bits saturates.
    if (e > 31) {
        return x > 0 ? INT32_MAX : INT32_MIN;
    }
    // Multiplying avoids left-shifting a negative value. For x within 32 bits the product is at
    // most 2^62 in magnitude, so it fits before saturation.
    return saturate32(x * (1ll << e));
}

void KVXQuantizeMultiplier(double r, int32_t* multiplier, int* exponent) {
    if (r == 0.0) {
        *multiplier = 0;
        *exponent = 0;
        return;
    }
    int n = 0;
    // For positive r, f lies in [0.5, 1), which keeps the multiplier at 2^30 or more and so at
    // full precision. r = 3 gives f = 0.75, multiplier 1610612736 and exponent 2.
    const double f = frexp(r, &n);
    int64_t q = llround(f * 2147483648.0);
    // Rounding an f just under 1 can reach 2^31, which int32_t cannot hold; halving q and raising
    // n keeps the same value.
    if (q == (1ll << 31)) {
        q = 1ll << 30;
        n += 1;
    }
    *multiplier = (int32_t)q;
    *exponent = n;
}

int32_t KVXFixedExpOnQuarterInterval(int32_t a) {
    // Re-centres on -1/8 (1 << 28 is 1/8 in Q0), so |x| is at most 1/8 and a fourth-order Taylor
    // series is enough.
    const int32_t x = add32(a, 1 << 28);
    const int32_t x2 = KVXFixedSRDHM(x, x);
    const int32_t x3 = KVXFixedSRDHM(x2, x);
    const int32_t x4 = KVXFixedSRDHM(x2, x2);
    const int32_t x4over4 = KVXFixedRDBPOT(x4, 2);
    // 715827883 is 1/3 in Q0, so this nests to x^4/24 + x^3/6 + x^2/2.
    const int32_t poly = KVXFixedRDBPOT(add32(KVXFixedSRDHM(add32(x4over4, x3), 715827883), x2), 1);
    // 1895147668 is exp(-1/8) in Q0. It is added separately for the series' leading 1, giving
    // exp(-1/8) * (1 + x + poly).
    return add32(1895147668, KVXFixedSRDHM(1895147668, add32(x, poly)));
}

// Entry i is exp(-2^(i - 2)) in Q0, from exp(-1/4) to exp(-16).
static const int32_t kExpMultipliers[7] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};

// a <= 0 with `fractionBits` fraction bits: the residue in [-1/4, 0), then one
// multiply per set bit of the rest.
static int32_t expNegative(int32_t a, int fractionBits, int lastBit) {
    // Zero has no residue in [-1/4, 0): r would be -1/4 and the remainder would wrap, setting
    // every tested bit.
    if (a == 0) {
        return INT32_MAX;
    }
    const int32_t quarter = 1 << (fractionBits - 2);
    const int32_t r = (int32_t)((a & (quarter - 1)) - quarter);
    int32_t result = KVXFixedExpOnQuarterInterval((int32_t)((uint32_t)r << (31 - fractionBits)));
    // A non-negative multiple of 1/4. For a = -1 in Q5, r is -1/4 and the remainder 3/4 sets bits
    // 24 and 25, so the result is exp(-1/4) * exp(-1/4) * exp(-1/2).
    const uint32_t remainder = (uint32_t)r - (uint32_t)a;
    for (int k = fractionBits - 2, i = 0; k <= lastBit; ++k, ++i) {
        if (remainder & (1u << k)) {
            result = KVXFixedSRDHM(result, kExpMultipliers[i]);
        }
    }
    return result;
}

int32_t KVXFixedExpOnNegativeValues(int32_t a) {
    // Q5 has 26 fraction bits, so bits 24 to 30 use all seven multipliers; Q4 below starts at bit
    // 25 and uses the first six.
    return expNegative(a, 26, 30);
}

int32_t KVXFixedPointExpNegQ31(int32_t a) {
    return expNegative(a, 27, 30);
}

int32_t KVXFixedOneOverOnePlusX(int32_t a) {
    // rounding half sum of a and 1.0 (2147483647)
    const int64_t sum = (int64_t)a + INT32_MAX;
    const int32_t h = (int32_t)((sum + (sum >= 0 ? 1 : -1)) / 2);
    // Newton's method for 1/h, where h = (1 + a) / 2 lies in [1/2, 1]. The start is 48/17 - 32/17
    // * h in Q2, because 1/h can reach 2.
    int32_t x = add32(1515870810, KVXFixedSRDHM(h, -1010580540));
    for (int i = 0; i < 3; ++i) {
        const int32_t t = KVXFixedSRDHM(h, x);
        // x += x * (1 - h * x), with 1 << 29 as 1.0 in Q2. A Q2 by Q2 product is Q4, so the shift
        // by 2 returns it to Q2.
        x = add32(x, KVXFixedShiftLeft(KVXFixedSRDHM(x, add32(1 << 29, -t)), 2));
    }
    // Halving 1/h and moving from Q2 to Q0 combine into one doubling. For a = 0, x near 2^30
    // doubles to about 1.0, and saturation stops it from wrapping.
    return KVXFixedShiftLeft(x, 1);
}

void KVXUint8ToInt16Offset(int16_t* dst, const uint8_t* src, uint8_t offset, size_t count, size_t rows,
                           size_t dstRowStride, size_t srcRowStride) {
    for (size_t r = 0; r < rows; ++r) {
        auto d = (int16_t*)((uint8_t*)dst + r * dstRowStride);
        auto s = src + r * srcRowStride;
        for (size_t i = 0; i < count * 4; ++i) {
            d[i] = (int16_t)(uint16_t)((uint16_t)s[i] - (uint16_t)offset);
        }
    }
}

// With acc = 1000, multiplier 2^30, shiftBefore 0, shiftAfter -2 and offset 10: 1000 becomes 500,
// then 125, then 135. The offset is added before clamping, so lo and hi are in output units. A
// positive shiftAfter has no effect.
static uint8_t requantize(int32_t acc, int32_t multiplier, int shiftBefore, int shiftAfter, int32_t offset,
                          int32_t lo, int32_t hi) {
    int32_t v = KVXFixedShiftLeft(acc, shiftBefore);
    v = KVXFixedSRDHM(v, multiplier);
    v = KVXFixedRSHR(v, -shiftAfter);
    v = add32(v, offset);
    v = std::min(std::max(v, lo), hi);
    return (uint8_t)std::min(std::max(v, 0), 255);
}

void KVXConvDepthwiseUnitUint8(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t fw, size_t fh,
                               const QuantizedDepthwiseParams* p, const int32_t* bias) {
    // steps are in bytes of int16 elements
    const size_t srcX = p->dilateXStep / 2, srcY = p->dilateYStep / 2, weightY = p->weightYStep / 2;
    int32_t acc[4];
#if defined(__aarch64__)
    // Explicit multiply-accumulate: GCC 12 at -O3 vectorises the plain tap loop
    // two taps at a time and, vectorising the leftover taps too, loses every
    // second tap.
    int32x4_t sum = vld1q_s32(bias);
    for (size_t y = 0; y < fh; ++y) {
        for (size_t x = 0; x < fw; ++x) {
            sum = vmlal_s16(sum, vld1_s16(src + y * srcY + x * srcX), vld1_s16(weight + y * weightY + x * 4));
        }
    }
    vst1q_s32(acc, sum);
#else
    for (int l = 0; l < 4; ++l) {
        acc[l] = bias[l];
    }
    for (size_t y = 0; y < fh; ++y) {
        for (size_t x = 0; x < fw; ++x) {
            const int16_t* s = src + y * srcY + x * srcX;
            const int16_t* w = weight + y * weightY + x * 4;
            for (int l = 0; l < 4; ++l) {
                acc[l] = add32(acc[l], (int32_t)s[l] * (int32_t)w[l]);
            }
        }
    }
#endif
    for (int l = 0; l < 4; ++l) {
        dst[l] = requantize(acc[l], p->outputMultiplier, p->outputShiftBefore, p->outputShiftAfter,
                            p->outputOffset, p->outputActivationMin, p->outputActivationMax);
    }
}

// Every output reuses the same weights and four biases; only the window moves, by strideXStep
// bytes.
void KVXConvDepthwiseLineUint8(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t width,
                               const QuantizedDepthwiseParams* p, const int32_t* bias) {
    for (size_t k = 0; k < width; ++k) {
        KVXConvDepthwiseUnitUint8(dst + 4 * k, (const int16_t*)((const uint8_t*)src + k * p->strideXStep), weight,
                                  p->kernelX, p->kernelY, p, bias);
    }
}

void KVXRequantizeInt32ToUint8(uint8_t* dst, const int32_t* src, const int32_t* bias, size_t rows, size_t width,
                               size_t dstRowStride, size_t srcRowStride, const int32_t* params) {
    for (size_t r = 0; r < rows; ++r) {
        auto s = (const int32_t*)((const uint8_t*)src + r * srcRowStride);
        auto d = dst + r * dstRowStride;
        const int32_t* b = bias + 4 * r;
        for (size_t i = 0; i < width; ++i) {
            for (int l = 0; l < 4; ++l) {
                // The record stores min and max ahead of the offset, so the indices are not in
                // argument order.
                d[4 * i + l] = requantize(add32(s[4 * i + l], b[l]), params[0], params[1], params[2], params[5],
                                          params[3], params[4]);
            }
        }
    }
}

void KVXQuantizedAvgPoolUint8(const uint8_t* src, const std::vector<int32_t>* inputDims, int strideX, int strideY,
                              int padX, int padY, int kernelX, int kernelY, int activationMin, int activationMax,
                              uint8_t* dst, const std::vector<int32_t>* outputDims) {
    const int N = (*inputDims)[0], H = (*inputDims)[1], W = (*inputDims)[2], C = (*inputDims)[3];
    const int OH = (*outputDims)[1], OW = (*outputDims)[2];
    const int quads = (C + 3) / 4;
    const uint16_t lo = (uint16_t)activationMin, hi = (uint16_t)activationMax;
    for (int n = 0; n < N; ++n) {
        for (int z = 0; z < quads; ++z) {
            // channel block z of batch item n is plane z * N + n
            const uint8_t* plane = src + ((size_t)z * N + n) * H * W * 4;
            uint8_t* out = dst + ((size_t)z * N + n) * OH * OW * 4;
            for (int y = 0; y < OH; ++y) {
                const int top = y * strideY - padY;
                // Clips the window to the input, so padding adds to neither sum nor count. With
                // padY = 1 and kernelY = 3, the first row starts at ky = 1 and averages at most
                // two rows.
                const int y0 = std::max(0, -top), y1 = std::min(kernelY, H - top);
                for (int x = 0; x < OW; ++x) {
                    const int left = x * strideX - padX;
                    const int x0 = std::max(0, -left), x1 = std::min(kernelX, W - left);
                    const int count = std::max(0, y1 - y0) * std::max(0, x1 - x0);
                    // 32-bit sums: a 16-bit one would lose the carry above 257 elements.
                    uint32_t sum[4] = {0, 0, 0, 0};
                    for (int ky = y0; ky < y1; ++ky) {
                        for (int kx = x0; kx < x1; ++kx) {
                            const uint8_t* s = plane + ((size_t)(top + ky) * W + (left + kx)) * 4;
                            for (int l = 0; l < 4; ++l) {
                                sum[l] += s[l];
                            }
                        }
                    }
                    for (int l = 0; l < 4; ++l) {
                        // Adding count / 2 rounds to nearest: sum 10 over 4 gives 3. A window
                        // wholly in padding yields 0, which the clamp may then raise to lo.
                        uint16_t avg = count == 0 ? 0 : (uint16_t)((sum[l] + (uint32_t)count / 2) / (uint32_t)count);
                        avg = std::min(avg, hi);
                        avg = std::max(avg, lo);
                        out[((size_t)y * OW + x) * 4 + l] = (uint8_t)avg;
                    }
                }
            }
        }
    }
}

void KVXQuantizedLogisticUint8(const uint8_t* src, const std::vector<int32_t>* inputDims, int32_t zeroPoint,
                               int32_t inputRangeRadius, int32_t inputMultiplier, int32_t inputLeftShift,
                               uint8_t* dst, const std::vector<int32_t>* outputDims) {
    size_t n = 1;
    for (auto d : *inputDims) {
        n *= (size_t)d;
    }
    for (size_t i = 0; i < n; ++i) {
        const int32_t c = (int32_t)src[i] - zeroPoint;
        if (c < -inputRangeRadius) {
            dst[i] = 0;
            continue;
        }
        if (c > inputRangeRadius) {
            dst[i] = 255;
            continue;
        }
        const int32_t x = KVXFixedSRDHM(KVXFixedShiftLeft(c, inputLeftShift), inputMultiplier);
        // INT32_MIN has no positive counterpart, so its magnitude is taken as INT32_MAX.
        const int32_t e = KVXFixedPointExpNegQ31(x == INT32_MIN ? -INT32_MAX : -std::abs(x));
        const int32_t p = KVXFixedOneOverOnePlusX(e);
        // p is the logistic of |x|; negative inputs use 1 - p by symmetry, and zero gets exactly
        // one half.
        const int32_t y = x > 0 ? p : (x < 0 ? INT32_MAX - p : (1 << 30));
        const int32_t out = KVXFixedRDBPOT(y, 23);
        // Dividing by 2^23 maps 1.0 to 256, so the top value must be capped; one half maps to 128.
        dst[i] = (uint8_t)std::min(out, 255);
    }
}

void KVXPackUint8ToInt8WithSums(int32_t* sums, int8_t* dst, const uint8_t* src, size_t quadStride, size_t groups,
                                size_t pixels, int32_t factor) {
    for (size_t p = 0; p < pixels; ++p) {
        int32_t sum = 0;
        for (size_t g = 0; g < groups; ++g) {
            for (int k = 0; k < 16; ++k) {
                const size_t quad = g * 4 + k / 4;
                const int8_t v = (int8_t)((int)src[quad * quadStride + p * 4 + k % 4] - 128);
                // Groups are 64 bytes apart, room for four pixels; with several groups, a fifth
                // pixel would overwrite the next group's first.
                dst[g * 64 + p * 16 + k] = v;
                sum += v;
            }
        }
        // Low 32 bits of the product: unsigned, so wrapping is defined.
        sums[p] = (int32_t)((uint32_t)factor * (uint32_t)sum);
    }
}

// Subtracting sums[p], built with factor f, makes each result the sum of x * (w - f) without
// touching the weights. All four pixel slots of a and sums are read, so a partial tile still needs
// them readable.
void KVXMatMulInt8ToInt32Tile4x4x16(int32_t* dst, const int8_t* a, const int8_t* b, const int32_t* sums,
                                    size_t groups, size_t dstStride, size_t ocQuads) {
    for (size_t q = 0; q < ocQuads; ++q) {
        auto out = (int32_t*)((uint8_t*)dst + q * dstStride);
        for (int p = 0; p < 4; ++p) {
            for (int l = 0; l < 4; ++l) {
                const int8_t* w = b + ((q * groups) * 4 + l) * 16;
                int32_t acc = 0;
                for (size_t g = 0; g < groups; ++g) {
                    const int8_t* x = a + g * 64 + p * 16;
                    const int8_t* wg = w + g * 64;
                    for (int k = 0; k < 16; ++k) {
                        // One group adds at most 16 * 16384 = 2^18, so up to 8191 groups fit in 32
                        // bits for any int8 values.
                        acc += (int32_t)x[k] * (int32_t)wg[k];
                    }
                }
                out[p * 4 + l] = acc - sums[p];
            }
        }
    }
}

} // namespace VostraKVX
