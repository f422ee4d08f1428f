#ifndef VOSTRAKVX_CPUINT8KERNELTABLE_HPP
#define VOSTRAKVX_CPUINT8KERNELTABLE_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "backend/cpu/kernels/BinaryInt8Variants.hpp"
#include "backend/cpu/kernels/DepthwiseInt8Variants.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"
#include "backend/cpu/kernels/QuantInt8Variants.hpp"
#include "backend/cpu/kernels/SparseInt8Variants.hpp"

namespace VostraKVX {

struct CPUKernelTable;

// The families of the table: record, pointer member, family, member list.
#define KVX_CPU_INT8_KERNEL_FAMILIES(X)                                                                \
    X(GemmInt8KernelSet, gemmKernels, KVXGemmInt8Family, KVX_GEMM_INT8_MEMBERS)                        \
    X(DepthwiseInt8KernelSet, depthwiseKernels, KVXDepthwiseInt8Family, KVX_DEPTHWISE_INT8_MEMBERS)    \
    X(SparseInt8KernelSet, sparseKernels, KVXSparseInt8Family, KVX_SPARSE_INT8_MEMBERS)                \
    X(QuantInt8KernelSet, quantKernels, KVXQuantInt8Family, KVX_QUANT_INT8_MEMBERS)                    \
    X(BinaryInt8KernelSet, binaryKernels, KVXBinaryInt8Family, KVX_BINARY_INT8_MEMBERS)

// The 8-bit counterpart of CPUKernelTable: the selected record of each 8-bit
// family and the members as accessors over them, generated from its family
// list. A tile, its shape, its input packer and the float table's column sums
// share one packed layout, so they are one variant of one family
// (GemmInt8Variants.cpp).
struct CPUInt8KernelTable {
    typedef void (*PoolMaxFn)(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW,
                              size_t kernelH, size_t strideX);
    typedef void (*PoolAvgFn)(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW,
                              size_t kernelH, size_t strideX, ssize_t padX, ssize_t factor);
    typedef void (*PreluFn)(int8_t* dst, const int8_t* src, const float* slope, size_t planeCount,
                            size_t channelQuads, const QuantElementParams* params);

    typedef void (*SparseMatMulFn)(int8_t* C, const int8_t* A, const int8_t* B, const size_t* sizes,
                                   const QuantPostParams* post, const int32_t* blockNonZero,
                                   const int32_t* dataOffset);

    KVX_CPU_INT8_KERNEL_FAMILIES(KVX_KERNEL_TABLE_RECORD)

    KVX_CPU_INT8_KERNEL_FAMILIES(KVX_KERNEL_TABLE_ACCESSORS)

    // Kernels of one form on every processor.
    SparseMatMulFn sparseMatMulBlock1() const;
    SparseMatMulFn sparseMatMulBlock4() const;
    PoolMaxFn poolMax() const;
    PoolAvgFn poolAvg() const;
    PreluFn preluC4() const;

    // No 16-bit activation tables and no 4-bit weights run on the tiles here: null.
    KVXAbsentKernelFn lowPrecisionGemmTile() const { return nullptr; }
    KVXAbsentKernelFn lowPrecisionGemmTileInt4() const { return nullptr; }
    KVXAbsentKernelFn gemmTileInt4() const { return nullptr; }
    KVXAbsentKernelFn lowPrecisionQuantize() const { return nullptr; }
    KVXAbsentKernelFn lowPrecisionQuantizeBatch() const { return nullptr; }
};

// Builds the process 8-bit table from the float table's feature flags; called
// only at the end of KVXInitCPUKernelTable.
void KVXInitCPUInt8KernelTable();

// The process 8-bit table; null before it is built.
CPUInt8KernelTable* KVXGetCPUInt8KernelTable();

// Fills `table` (and `core`'s column sums) with the variants `features` select.
void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core, KVXFeatureSet features);
// The same for the features core's flags record (on x86-64 that is none); only
// in the static archive.
void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core);

} // namespace VostraKVX

#endif
