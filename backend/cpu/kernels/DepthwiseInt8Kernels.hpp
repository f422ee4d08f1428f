#ifndef VOSTRAKVX_DEPTHWISEINT8KERNELS_HPP
#define VOSTRAKVX_DEPTHWISEINT8KERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// One output row of an 8-bit depthwise convolution over a padded input:
// acc = biasInt32[c] + sum of weight * input over the window, then
// round(acc * scale[c]) half away from zero, saturated, clamped to
// [minValue, maxValue]. Steps in bytes.
// Line: pixels of 16 channels, weights [fh * fw][16], any window.
void KVXConvDepthwiseLineInt8(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                              size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                              size_t dilateYStep, const uint8_t* indexTable);
// The line kernel with Advanced SIMD (aarch64 only).
void KVXConvDepthwiseLineInt8Neon(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                                  size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                  size_t dilateYStep, const uint8_t* indexTable);
// The line kernel with AVX2 (x86-64 only).
void KVXConvDepthwiseLineInt8Avx2(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                                  size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                  size_t dilateYStep, const uint8_t* indexTable);
// The line kernel with AVX-512 VNNI (x86-64 only); windows of more than 64
// taps go to the AVX2 one.
void KVXConvDepthwiseLineInt8Avx512Vnni(int8_t* dst, const int8_t* src, const int8_t* weight,
                                        const QuantPostParams* post, size_t width, size_t srcWStep, size_t fw,
                                        size_t fh, size_t dilateXStep, size_t dilateYStep,
                                        const uint8_t* indexTable);
// 3x3, stride and dilation 1, pixels of 4 channels (srcWStep 4); weights: taps
// 0-3 of channel c at 4c, taps 4-7 at 16 + 4c, tap 8 at 32 + c; biasInt32 holds
// the 4 biases four times. Dot-product instructions only.
void KVXConvDepthwise3x3Int8Sdot(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                                 size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                 size_t dilateYStep, const uint8_t* indexTable);

} // namespace VostraKVX

#endif
