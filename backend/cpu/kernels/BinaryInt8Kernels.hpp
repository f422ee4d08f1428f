#ifndef VOSTRAKVX_BINARYINT8KERNELS_HPP
#define VOSTRAKVX_BINARYINT8KERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// 4 * groupCount elements of an 8-bit binary operation. broadcastFlag 0:
// src0 is one element; 1: src1 is one element; else both are full.
// fixedScales: the two input factors with 16 fraction bits (min, max);
// scales: s0, s1 and the reciprocal output scale r.
typedef void (*BinaryInt8Fn)(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                             const float* scales, const QuantElementParams* params, size_t groupCount,
                             size_t broadcastFlag);

// Float path: zero points as their low byte, ((x0 - z0) s0 op (x1 - z1) s1) r.
void KVXBinaryAddInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag);
void KVXBinarySubInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag);
void KVXBinaryMulInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag);
void KVXBinarySquaredDiffInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                              const float* scales, const QuantElementParams* params, size_t groupCount,
                              size_t broadcastFlag);
// Fixed-point path: min / max of (x - z) F, rounded by (m + 2^15) >> 16.
void KVXBinaryMinInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag);
void KVXBinaryMaxInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                      const float* scales, const QuantElementParams* params, size_t groupCount, size_t broadcastFlag);

// Weighted sum of `count` NC4HW4 pixels of one channel block, lane k:
// sat8(sat16(trunc((x0 * scale0[k] + x1 * scale1[k]) * outputScale[k]))).
void KVXEltwiseSumInt8(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scale0,
                       const float* scale1, const float* outputScale, size_t count);

// The four float-path kernels and the Eltwise sum with Advanced SIMD (aarch64 only).
void KVXBinaryAddInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag);
void KVXBinarySubInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag);
void KVXBinaryMulInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag);
void KVXBinarySquaredDiffInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                                  const float* scales, const QuantElementParams* params, size_t groupCount,
                                  size_t broadcastFlag);
void KVXEltwiseSumInt8Neon(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scale0,
                           const float* scale1, const float* outputScale, size_t count);

// The same with AVX2 (x86-64 only).
void KVXBinaryAddInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag);
void KVXBinarySubInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag);
void KVXBinaryMulInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                          const float* scales, const QuantElementParams* params, size_t groupCount,
                          size_t broadcastFlag);
void KVXBinarySquaredDiffInt8Avx2(int8_t* dst, const int8_t* src0, const int8_t* src1, const int64_t* fixedScales,
                                  const float* scales, const QuantElementParams* params, size_t groupCount,
                                  size_t broadcastFlag);

// The kernel of a binary operation code: the process 8-bit table's
// int8-binary record for the float path; null for codes without one.
BinaryInt8Fn selectBinaryInt8Function(int opType);

} // namespace VostraKVX

#endif
