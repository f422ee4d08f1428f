#ifndef VOSTRAKVX_QUANTINT8KERNELS_HPP
#define VOSTRAKVX_QUANTINT8KERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace VostraKVX {

// Groups of 4 floats to int8: y = x * scale + zero (two roundings), rounded
// half away from zero, saturated through 16 bits, then at most maxValue's and
// at least minValue's low byte. laneMode: 0 one scale and zero, 1 four scales,
// 2 four zeros, 3 four of each; others as 0. The scale is a multiplier.
void KVXQuantizeFloatToInt8(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                            ssize_t maxValue, const float* zeroPoint, ssize_t laneMode);
// Blocks of 4: dst = (src - zero) * scale[lane]; only zeroPoint's low 32 bits count.
void KVXDequantizeInt8ToFloat(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                              ssize_t zeroPoint);

// The same with Advanced SIMD (aarch64 only).
void KVXQuantizeFloatToInt8Neon(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                                ssize_t maxValue, const float* zeroPoint, ssize_t laneMode);
void KVXDequantizeInt8ToFloatNeon(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                                  ssize_t zeroPoint);
// The same with AVX2 (x86-64 only).
void KVXQuantizeFloatToInt8Avx2(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                                ssize_t maxValue, const float* zeroPoint, ssize_t laneMode);
void KVXDequantizeInt8ToFloatAvx2(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                                  ssize_t zeroPoint);

// 8-bit floats: sign, 5-bit exponent (bias 24 for the float pair, the half's
// 15 for the half pair), top two mantissa bits; truncating, no special codes.
void KVXFp32ToFp8(int8_t* dst, const float* src, size_t count);
void KVXFp8ToFp32(float* dst, const int8_t* src, size_t count);
void KVXFp16ToFp8(int8_t* dst, const int16_t* src, size_t count);
void KVXFp8ToFp16(int16_t* dst, const int8_t* src, size_t count);

} // namespace VostraKVX

#endif
