#ifndef VOSTRAKVX_PACKINT8KERNELS_HPP
#define VOSTRAKVX_PACKINT8KERNELS_HPP

#include <stddef.h>
#include <stdint.h>

namespace VostraKVX {

// The tile of one 8-bit matrix-multiply layout: output channels per weight
// group, depth bytes per step, columns (output positions) per tile.
struct TileShapeInt8 {
    int channels;
    int depthBytes;
    int columns;
};
// The layout of the generic lines (plain, NEON, AVX2): 4 columns of 16 depth bytes.
constexpr TileShapeInt8 kTileInt8Generic = {4, 16, 4};
// The dot-product layout: 12 columns of one 4-byte dot-product step.
constexpr TileShapeInt8 kTileInt8DotProduct = {8, 4, 12};
// The 8-bit matrix-multiply layout: 10 columns of 8 depth bytes (2 x 8 blocks).
constexpr TileShapeInt8 kTileInt8MatrixMultiply = {8, 8, 10};
// The sparse product: eP columns, one depth byte, hP output channels per block.
constexpr TileShapeInt8 kTileInt8Sparse = {4, 1, 16};

// Each writes its layout's tile (unit = channels, srcUnit = depth bytes,
// dstXUnit = columns).
void KVXMatMulInt8Shape(int* unit, int* srcUnit, int* dstXUnit);
void KVXMatMulInt8ShapeSdot(int* unit, int* srcUnit, int* dstXUnit);
void KVXMatMulInt8ShapeI8mm(int* unit, int* srcUnit, int* dstXUnit);
void KVXSparseMatMulInt8Shape(int* eP, int* lP, int* hP);

// Dense input packers, one per tile layout, named columns x depth bytes. info = {sources, eReal, eDest,
// offset}; el holds {e, l, eOffset, lOffset} per source. Bytes that no source
// covers keep their content.
void KVXPackMatMulInt8A4x16(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
void KVXPackMatMulInt8A12x4(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
void KVXPackMatMulInt8A10x8(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
// The packers with Advanced SIMD (aarch64 only).
void KVXPackMatMulInt8A4x16Neon(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
void KVXPackMatMulInt8A12x4Neon(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
void KVXPackMatMulInt8A10x8Neon(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);

// Sparse input packer: one row of eDest bytes per input channel.
void KVXPackSparseMatMulInt8A(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);

// Keeps the weights of every depth position where a block of blockOC output
// channels (then each remaining channel alone) is non-zero, with the count per
// block and the byte steps between kept positions of the packed input.
void KVXPackSparseInt8Weight(int8_t* dst, int32_t* blockNonZero, int32_t* dataOffset, int blockOC,
                             const int8_t* weight, size_t outputCount, size_t kernelSize, size_t inputCount, int eP);

} // namespace VostraKVX

#endif
