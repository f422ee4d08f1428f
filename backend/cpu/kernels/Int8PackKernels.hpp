#ifndef VOSTRAKVX_INT8PACKKERNELS_HPP
#define VOSTRAKVX_INT8PACKKERNELS_HPP

#include <stddef.h>
#include <stdint.h>

namespace VostraKVX {

// Tile shapes of the 8-bit matrix multiply: output channels per weight group,
// depth bytes per step, columns per tile.
void KVXMatMulInt8Shape(int* unit, int* srcUnit, int* dstXUnit);
void KVXMatMulInt8ShapeSdot(int* unit, int* srcUnit, int* dstXUnit);
void KVXMatMulInt8ShapeI8mm(int* unit, int* srcUnit, int* dstXUnit);
void KVXSparseMatMulInt8Shape(int* eP, int* lP, int* hP);

// Dense input packers, one per tile layout. info = {sources, eReal, eDest,
// offset}; el holds {e, l, eOffset, lOffset} per source. Bytes that no source
// covers keep their content.
void KVXPackMatMulInt8A4x16(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
void KVXPackMatMulInt8A12x4(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
void KVXPackMatMulInt8A10x8(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);

// Sparse input packer: one row of eDest bytes per input channel.
void KVXPackSparseMatMulInt8A(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);

// Keeps the weights of every depth position where a block of blockOC output
// channels (then each remaining channel alone) is non-zero, with the count per
// block and the byte steps between kept positions of the packed input.
void KVXPackSparseInt8Weight(int8_t* dst, int32_t* blockNonZero, int32_t* dataOffset, int blockOC,
                             const int8_t* weight, size_t outputCount, size_t kernelSize, size_t inputCount, int eP);

} // namespace VostraKVX

#endif
