#ifndef VOSTRAKVX_MATMULKERNELS_HPP
#define VOSTRAKVX_MATMULKERNELS_HPP

// The packed float matrix-multiply family: C = A x B over tiles of 12 columns
// of A against blocks of 8 output channels of B, results in channel groups of
// 4 (NC4HW4). Pure functions; callers give each thread its own tiles.

#include <stddef.h>
#include <stdint.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

struct CPUKernelTable;

void KVXMatMulFloatShape(int* eP, int* lP, int* hP);
void KVXSparseMatMulFloatShape(int* eP, int* lP, int* hP);
// info {sources, eReal, eDest, offset}; el per source {e, l, eOffset, lOffset}.
void KVXPackMatMulFloatA(float* dst, const float** sources, const int32_t* info, const int32_t* el);
void KVXPackMatMulFloatB(float* dst, const float* src, size_t h, size_t l, bool transpose);
void KVXTransposePack8Float(float* dst, const float* src, size_t l, size_t h);

// parameter: {A depth-step bytes, l, h, C group stride bytes, 0, extra B bytes per block}
// post: {-, bias multiplier, lower, upper}; null = no bias, no clamp.
void KVXMatMulFloatTile12x8(float* C, const float* A, const float* B, const size_t* parameter,
                            const float* postParameters, const float* bias);
void KVXMatMulFloatRemain(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                          const float* postParameters, const float* bias);
// The remainder's product with A read in place from its channel-blocked plane
// (no packing): parameter[0] is the bytes between planes of 4 depth steps, the
// depth l a multiple of 4; any eSize.
void KVXMatMulFloatBlocked(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                           const float* postParameters, const float* bias);

void KVXSelectSparseMatMulFloat(int* blockOC, SparseMatMulFn* kernelOut);
void KVXSparseMatMulFloatBlock1(float* C, const float* A, const float* values, size_t eSize,
                                const size_t* parameter, const float* postParameters, const float* bias,
                                const int32_t* counts, const int32_t* deltas);
void KVXSparseMatMulFloatBlock4(float* C, const float* A, const float* values, size_t eSize,
                                const size_t* parameter, const float* postParameters, const float* bias,
                                const int32_t* counts, const int32_t* deltas);

void KVXMatMulFloatSingleRow(const float* A, const float* B, float* C, const float* bias,
                             const SingleMatMulParam* param, size_t tId);
void KVXMatMulFloatSingleColumn(const float* A, const float* B, float* C, const float* bias,
                                const SingleMatMulParam* param, size_t tId);

void KVXStrassenMergeC4Float(float* c11, float* c12, float* c21, float* c22, const float* x, size_t cStride,
                             size_t eSub, size_t hSub);

// Every element a row of `length` 4-vectors; T holds b coefficients per row.
void KVXMatrixProdLeftFloatUnit(const float* S, const float* T, float* D, size_t a, size_t b, size_t k,
                                size_t length);
void KVXMatrixProdRightFloatUnit(const float* S, const float* T, float* D, size_t a, size_t b, size_t k,
                                 size_t length);
void KVXMatrixProdLeftFloat(const float* S, const float* T, float* D, size_t a, size_t b, size_t c, size_t n);
void KVXMatrixProdRightFloat(const float* S, const float* T, float* D, size_t a, size_t b, size_t c, size_t n);

// The fused multiply-add tiles, remainders and in-place products of the
// "matmul" family (MatMulVariants.cpp), each with its own source and flags
// and only for its architecture. Same contracts as KVXMatMulFloatTile12x8,
// KVXMatMulFloatRemain and KVXMatMulFloatBlocked.
#define KVX_MATMUL_TILE_PROTOTYPES(suffix)                                                                   \
    void KVXMatMulFloatTile##suffix(float* C, const float* A, const float* B, const size_t* parameter,     \
                                    const float* postParameters, const float* bias);                       \
    void KVXMatMulFloatRemain##suffix(float* C, const float* A, const float* B, size_t eSize,              \
                                      const size_t* parameter, const float* postParameters, const float* bias); \
    void KVXMatMulFloatBlocked##suffix(float* C, const float* A, const float* B, size_t eSize,             \
                                       const size_t* parameter, const float* postParameters, const float* bias);
#if defined(__aarch64__)
KVX_MATMUL_TILE_PROTOTYPES(Neon)
#endif
#if defined(__x86_64__)
KVX_MATMUL_TILE_PROTOTYPES(Avx2)
KVX_MATMUL_TILE_PROTOTYPES(Avx512)
#endif
#undef KVX_MATMUL_TILE_PROTOTYPES

// Defines a source's three entries over its static bodies (each the only
// caller of its body, which it inlines).
#define KVX_DEFINE_MATMUL_TILE_ENTRIES(suffix, tile, remain, blocked)                                       \
    void KVXMatMulFloatTile##suffix(float* C, const float* A, const float* B, const size_t* parameter,     \
                                    const float* postParameters, const float* bias) {                      \
        tile(C, A, B, parameter, postParameters, bias);                                                    \
    }                                                                                                      \
    void KVXMatMulFloatRemain##suffix(float* C, const float* A, const float* B, size_t eSize,              \
                                      const size_t* parameter, const float* postParameters, const float* bias) { \
        remain(C, A, B, eSize, parameter, postParameters, bias);                                           \
    }                                                                                                      \
    void KVXMatMulFloatBlocked##suffix(float* C, const float* A, const float* B, size_t eSize,             \
                                       const size_t* parameter, const float* postParameters, const float* bias) { \
        blocked(C, A, B, eSize, parameter, postParameters, bias);                                          \
    }

} // namespace VostraKVX

#endif
