#ifndef VOSTRAKVX_SPARSEINT8KERNELS_HPP
#define VOSTRAKVX_SPARSEINT8KERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// 8-bit multiply of packed input columns (rows of eP bytes per depth
// position) by the weights KVXPackSparseInt8Weight kept, walking the input by
// dataOffset; acc starts at biasInt32 (0 when null), is scaled and rounded
// when `scale` is given, clamped to [minValue, maxValue] and stored as int8
// NC4HW4. sizes = {eSize, eP, aStride, depth, h, cStride}. Block1 reads weights
// packed one channel at a time, Block4 in blocks of 4 (then single channels).
void KVXSparseMatMulInt8Block1(int8_t* C, const int8_t* A, const int8_t* B, const size_t* sizes,
                               const QuantPostParams* post, const int32_t* blockNonZero, const int32_t* dataOffset);
void KVXSparseMatMulInt8Block4(int8_t* C, const int8_t* A, const int8_t* B, const size_t* sizes,
                               const QuantPostParams* post, const int32_t* blockNonZero, const int32_t* dataOffset);

} // namespace VostraKVX

#endif
