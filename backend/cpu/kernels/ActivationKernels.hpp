#ifndef VOSTRAKVX_ACTIVATIONKERNELS_HPP
#define VOSTRAKVX_ACTIVATIONKERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// params = {inScale, outBias, inBias, sum}: dst = exp(x * inScale + inBias) +
// outBias with the argument clamped to [-87, 87]; the outputs are added to sum.
void KVXExpFloat(float* dst, const float* src, float* params, int count);
// The same on 256-bit AVX2 (built with -mavx2 -mfma), equal to it bit for bit.
void KVXExpFloatAvx2(float* dst, const float* src, float* params, int count);
// Blocks of 8; `constants` is unused (the constants are built in).
void KVXExpFloatUnit(float* dst, const float* src, const float* params, const float* constants, size_t blocks);
void KVXTanhFloat(float* dst, const float* src, size_t count);
void KVXSigmoidFloat(float* dst, const float* src, size_t count);
// 1 / (1 + exp(-x)) through the reciprocal estimate, without refinement.
void KVXSigmoidFastFloat(float* dst, const float* src, int count);
void KVXSinFloat(float* dst, const float* src, size_t count);
void KVXHardSwishFloat(float* dst, const float* src, size_t count);
void KVXGeluTanhFloat(float* dst, const float* src, size_t count);
void KVXGeluTanhFloatUnit(float* dst, const float* src, size_t blocks, const float* constants);
void KVXGeluErfFloat(float* dst, const float* src, size_t count);
void KVXLeakyReluFloat(float* dst, const float* src, int count, float slope);
void KVXScaleBiasScalarFloat(float* dst, const float* src, size_t count, float bias, float scale);
void KVXSumFloat(float* sumOut, const float* src, int count);
// A count of 0 writes nothing.
void KVXFindMinMaxFloat(const float* src, float* minOut, float* maxOut, size_t count);
void KVXLayerNormFloat(float* dst, const float* src, const float* gamma, const float* beta, size_t size, bool noMean,
                       float epsilon);
// Channel-blocked: planeCount 4-lane vectors per block of 4 channels.
void KVXPreluC4Float(float* dst, const float* src, const float* slope, size_t planeCount, size_t channelQuads);
void KVXScaleBiasC4Float(float* dst, const float* src, const float* bias, const float* scale, size_t planeCount,
                         size_t channelQuads);
// parameters: {scale, bias multiplier, lower clamp, upper clamp}.
void KVXAddBiasClampC4Float(float* C, const float* A, const float* bias, size_t width, size_t cStride,
                            size_t aStride, size_t height, const float* parameters);
// The same three kernels on 256-bit AVX2 (built with -mavx2 -mfma), equal to the
// portable ones bit for bit.
void KVXPreluC4FloatAvx2(float* dst, const float* src, const float* slope, size_t planeCount, size_t channelQuads);
void KVXScaleBiasC4FloatAvx2(float* dst, const float* src, const float* bias, const float* scale, size_t planeCount,
                             size_t channelQuads);
void KVXAddBiasClampC4FloatAvx2(float* C, const float* A, const float* bias, size_t width, size_t cStride,
                                size_t aStride, size_t height, const float* parameters);
void KVXPreluC4Int8(int8_t* dst, const int8_t* src, const float* slope, size_t planeCount, size_t channelQuads,
                    const QuantElementParams* params);
// max(x, zeroPoint) over the first count / 4 * 4 bytes.
void KVXReluInt8(int8_t* dst, const int8_t* src, size_t count, int zeroPoint);
// scale and bias in units of 2^-15.
void KVXScaleBiasInt8(int8_t* dst, const int8_t* src, const int32_t* bias, const int32_t* scale, ssize_t unused,
                      int minValue, int maxValue, const int8_t* inputZero, const int8_t* outputZero,
                      size_t planeCount, size_t channelQuads);

} // namespace VostraKVX

#endif
