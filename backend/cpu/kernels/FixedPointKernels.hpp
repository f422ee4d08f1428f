#ifndef VOSTRAKVX_FIXEDPOINTKERNELS_HPP
#define VOSTRAKVX_FIXEDPOINTKERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace VostraKVX {

// 32-bit fixed point of the uint8 quantized operators: Qm has m integer and
// 31 - m fraction bits; 1.0 in Q0 is 2147483647.

// Saturating rounding doubling high multiply.
int32_t KVXFixedSRDHM(int32_t a, int32_t b);
// Rounding divide by 2^e, halves away from zero; e may pass 31 (then a value
// of 32 bits rounds to 0, or to -1 at exactly -2^31 / 2^32).
int32_t KVXFixedRDBPOT(int32_t x, int e);
// Rounding shift right by e, halves up; e = 0 leaves x.
int32_t KVXFixedRSHR(int32_t x, int e);
// x * 2^e (e >= 0) saturated to 32 bits; a negative e shifts right.
int32_t KVXFixedShiftLeft(int64_t x, int e);
// r > 0 as a Q0.31 multiplier and a power-of-two exponent: r = m / 2^31 * 2^n.
void KVXQuantizeMultiplier(double r, int32_t* multiplier, int* exponent);

// exp on [-1/4, 0) in Q0.
int32_t KVXFixedExpOnQuarterInterval(int32_t a);
// exp(a) for a <= 0 in Q5, result in Q0.
int32_t KVXFixedExpOnNegativeValues(int32_t a);
// The same for a in Q4.
int32_t KVXFixedPointExpNegQ31(int32_t a);
// 1 / (1 + a) for a in Q0 within [0, 1), result in Q0.
int32_t KVXFixedOneOverOnePlusX(int32_t a);

// The record the uint8 depthwise kernels read; steps in bytes.
struct QuantizedDepthwiseParams {
    size_t kernelX;
    size_t kernelY;
    size_t weightYStep;
    size_t dilateXStep;
    size_t dilateYStep;
    size_t strideXStep;
    int32_t outputMultiplier;
    int32_t outputShiftBefore;
    int32_t outputShiftAfter; // a right shift, as a non-positive number
    int32_t outputOffset;
    int32_t outputActivationMin;
    int32_t outputActivationMax;
};

// rows rows of count 4-byte pixels minus offset as int16 (wrapping); strides in bytes.
void KVXUint8ToInt16Offset(int16_t* dst, const uint8_t* src, uint8_t offset, size_t count, size_t rows,
                           size_t dstRowStride, size_t srcRowStride);
// One output pixel of a channel quad over fw x fh taps.
void KVXConvDepthwiseUnitUint8(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t fw, size_t fh,
                               const QuantizedDepthwiseParams* params, const int32_t* bias);
// width consecutive outputs of one row whose windows lie inside the input.
void KVXConvDepthwiseLineUint8(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t width,
                               const QuantizedDepthwiseParams* params, const int32_t* bias);
// params: multiplier, shiftBefore, shiftAfter (non-positive), min, max, offset.
// Rows are channel quads (4 bias values each) of width 4-lane pixels.
void KVXRequantizeInt32ToUint8(uint8_t* dst, const int32_t* src, const int32_t* bias, size_t rows, size_t width,
                               size_t dstRowStride, size_t srcRowStride, const int32_t* params);
// NC4HW4 uint8 average pooling; dims {N, H, W, C}.
void KVXQuantizedAvgPoolUint8(const uint8_t* src, const std::vector<int32_t>* inputDims, int strideX, int strideY,
                              int padX, int padY, int kernelX, int kernelY, int activationMin, int activationMax,
                              uint8_t* dst, const std::vector<int32_t>* outputDims);
// Logistic of every value, output scale 1/256 and zero point 0.
void KVXQuantizedLogisticUint8(const uint8_t* src, const std::vector<int32_t>* inputDims, int32_t zeroPoint,
                               int32_t inputRangeRadius, int32_t inputMultiplier, int32_t inputLeftShift,
                               uint8_t* dst, const std::vector<int32_t>* outputDims);

// Per pixel, groups x 16 channel bytes (quads quadStride bytes apart, 4 bytes
// per pixel in a quad) as u - 128 into dst (64 bytes between groups, 16 per
// pixel), sums[pixel] = factor * their sum.
void KVXPackUint8ToInt8WithSums(int32_t* sums, int8_t* dst, const uint8_t* src, size_t quadStride, size_t groups,
                                size_t pixels, int32_t factor);
// dst[quad][pixel][lane] (quads dstStride bytes apart) = sum over the K = 16
// groups depth of a[pixel] * b[oc] - sums[pixel]; a is [groups][4 pixels][16],
// b is [ocQuads][groups][4][16].
void KVXMatMulInt8ToInt32Tile4x4x16(int32_t* dst, const int8_t* a, const int8_t* b, const int32_t* sums,
                                    size_t groups, size_t dstStride, size_t ocQuads);
#if defined(__aarch64__)
// The same with 16-bit pair sums on Advanced SIMD (weights in [-127, 127]).
void KVXMatMulInt8ToInt32Tile4x4x16Neon(int32_t* dst, const int8_t* a, const int8_t* b, const int32_t* sums,
                                        size_t groups, size_t dstStride, size_t ocQuads);
#endif

} // namespace VostraKVX

#endif
