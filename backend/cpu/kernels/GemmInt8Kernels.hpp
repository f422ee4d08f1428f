#ifndef VOSTRAKVX_GEMMINT8KERNELS_HPP
#define VOSTRAKVX_GEMMINT8KERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// One tile of the 8-bit matrix multiply: packed input columns times the packed
// weights of dstDepthQuad 4-channel output blocks, post-treated into int8 or
// float NC4HW4 (see QuantPostParams). Weights: [group][weightBlocks][step]
// [unit][srcUnit]; input: [step][column][srcUnit].
//   Tile4x4x16: generic, 16-bit pair sums; weights in [-127, 127].
//   Tile4x4x16Fast: 16-bit running sums over the whole depth; weightBlocks ignored.
//   Tile12x8x4Sdot: dot-product instructions only.
//   Tile10x8x8I8mm: 8-bit matrix-multiply instructions only.
void KVXMatMulInt8Tile4x4x16(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                             size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post, size_t realColumns);
void KVXMatMulInt8Tile4x4x16Fast(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns);
// True when the fast tile's 16-bit lane sums over these packed weights
// (groups x srcDepthQuad steps of 4 x 16 bytes) stay in range for every 8-bit
// input: the fast tile then gives the exact tile's sums.
bool KVXFastTileInt8IsExact(const int8_t* weight, size_t groups, size_t srcDepthQuad);
// The generic layout's two tiles with Advanced SIMD (aarch64 only).
void KVXMatMulInt8Tile4x4x16Neon(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns);
void KVXMatMulInt8Tile4x4x16FastNeon(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                     size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                     size_t realColumns);
// The dot-product layout (12 x 8 x 4) with AVX2 (x86-64 only).
void KVXMatMulInt8Tile12x8x4Avx2(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns);
// The same layout with AVX-512 VNNI (x86-64 only).
void KVXMatMulInt8Tile12x8x4Avx512Vnni(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                       size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                       size_t realColumns);
void KVXMatMulInt8Tile12x8x4Sdot(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns);
void KVXMatMulInt8Tile10x8x8I8mm(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns);

} // namespace VostraKVX

#endif
