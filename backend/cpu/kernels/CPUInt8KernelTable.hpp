#ifndef VOSTRAKVX_CPUINT8KERNELTABLE_HPP
#define VOSTRAKVX_CPUINT8KERNELTABLE_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

struct CPUKernelTable;

// The 8-bit counterpart of CPUKernelTable. A tile, its shape, its input packer
// and the float table's column sums share one packed layout, so they are one
// variant of one family (Int8GemmVariants.cpp).
struct CPUInt8KernelTable {
    typedef void (*UnusedFn)();
    typedef void (*GemmTileFn)(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                               size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                               size_t realColumns);
    typedef void (*PackInputFn)(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
    typedef void (*SparseMatMulInt8Fn)(int8_t* C, const int8_t* A, const int8_t* B, const size_t* sizes,
                                       const QuantPostParams* post, const int32_t* blockNonZero,
                                       const int32_t* dataOffset);
    typedef void (*DepthwiseInt8Fn)(int8_t* dst, const int8_t* src, const int8_t* weight,
                                    const QuantPostParams* post, size_t width, size_t srcWStep, size_t fw,
                                    size_t fh, size_t dilateXStep, size_t dilateYStep, const uint8_t* indexTable);

    GemmTileFn gemmTile = nullptr;
    GemmTileFn gemmTileFast = nullptr;
    void (*gemmShape)(int* unit, int* srcUnit, int* dstXUnit) = nullptr;
    PackInputFn packGemmInput = nullptr;
    GemmTileFn lowPrecisionGemmTile = nullptr;
    GemmTileFn lowPrecisionGemmTileInt4 = nullptr;
    GemmTileFn gemmTileInt4 = nullptr;
    void (*sparseShape)(int* eP, int* lP, int* hP) = nullptr;
    void (*packSparseWeight)(int8_t* dst, int32_t* blockNonZero, int32_t* dataOffset, int blockOC,
                             const int8_t* weight, size_t outputCount, size_t kernelSize, size_t inputCount,
                             int eP) = nullptr;
    SparseMatMulInt8Fn sparseMatMulBlock1 = nullptr;
    SparseMatMulInt8Fn sparseMatMulBlock4 = nullptr;
    PackInputFn packSparseInput = nullptr;
    DepthwiseInt8Fn depthwiseLine = nullptr;
    DepthwiseInt8Fn depthwise3x3 = nullptr;
    UnusedFn lowPrecisionQuantize = nullptr;
    UnusedFn lowPrecisionQuantizeBatch = nullptr;
    void (*quantize)(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                     ssize_t maxValue, const float* zeroPoint, ssize_t laneMode) = nullptr;
    void (*dequantize)(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                       ssize_t zeroPoint) = nullptr;
    void (*poolMax)(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW, size_t kernelH,
                    size_t strideX) = nullptr;
    void (*poolAvg)(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW, size_t kernelH,
                    size_t strideX, ssize_t padX, ssize_t factor) = nullptr;
    void (*preluC4)(int8_t* dst, const int8_t* src, const float* slope, size_t planeCount, size_t channelQuads,
                    const QuantElementParams* params) = nullptr;
};

// Builds the process 8-bit table from the float table's feature flags; called
// only at the end of KVXInitCPUKernelTable.
void KVXInitCPUInt8KernelTable();

// The process 8-bit table; null before it is built.
CPUInt8KernelTable* KVXGetCPUInt8KernelTable();

// Fills `table` (and `core`'s column sums) with the variants `features` select.
void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core, KVXFeatureSet features);
// The same for the features core's flags record (on x86-64 that is none).
void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core);

} // namespace VostraKVX

#endif
