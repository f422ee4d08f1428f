#ifndef VOSTRAKVX_CPUKERNELTABLE_HPP
#define VOSTRAKVX_CPUKERNELTABLE_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <array>
#include <memory>
#include <new>
#include <vector>
#include "core/GatedAllocator.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/ChannelVariants.hpp"
#include "backend/cpu/kernels/CopyVariants.hpp"
#include "backend/cpu/kernels/DepthwiseVariants.hpp"
#include "backend/cpu/kernels/ElementwiseVariants.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"
#include "backend/cpu/kernels/MatMulVariants.hpp"
#include "backend/cpu/kernels/PackVariants.hpp"
#include "backend/cpu/kernels/PoolVariants.hpp"
#include "backend/cpu/kernels/WinogradVariants.hpp"

namespace VostraKVX {

struct CPUInfo;

// Sample lists of the ROI-align kernels: per sample point four pixel indices and
// four weights; a point outside the feature map has a first index below 0.
typedef std::array<int, 4> RoiSampleIndex;
typedef std::array<float, 4> RoiSampleWeight;
// They grow at run time with the regions' values, so they ask the allocation gate.
typedef KVXGatedVector<RoiSampleIndex> RoiSampleIndices;
typedef KVXGatedVector<RoiSampleWeight> RoiSampleWeights;

struct ImageKernelSet; // cv/ImageVariants.hpp: the image family, owned by cv/

// The families of the table: record, pointer member, family, member list.
#define KVX_CPU_KERNEL_FAMILIES(X)                                                        \
    X(PackKernelSet, packKernels, KVXPackFamily, KVX_PACK_MEMBERS)                        \
    X(CopyKernelSet, copyKernels, KVXCopyFamily, KVX_COPY_MEMBERS)                        \
    X(DepthwiseKernelSet, depthwiseKernels, KVXDepthwiseFamily, KVX_DEPTHWISE_MEMBERS)    \
    X(WinogradKernelSet, winogradKernels, KVXWinogradFamily, KVX_WINOGRAD_MEMBERS)        \
    X(MatMulKernelSet, matMulKernels, KVXMatMulFamily, KVX_MATMUL_MEMBERS)                \
    X(PoolKernelSet, poolKernels, KVXPoolFamily, KVX_POOL_MEMBERS)                        \
    X(ElementwiseKernelSet, elementwiseKernels, KVXElementwiseFamily, KVX_ELEMENTWISE_MEMBERS) \
    X(ChannelKernelSet, channelKernels, KVXChannelFamily, KVX_CHANNEL_MEMBERS)

// The one record through which CPU code reaches its float kernels and the
// constants of the CPU data layout: one pointer per kernel family to the
// record its variant list selected, and the members as accessors over them,
// all generated from the family list above. Built once, then only read;
// KVXSelectCPUKernels switches every family of both tables.
struct CPUKernelTable {
    typedef PackKernelSet::PackFn PackFn;
    typedef PoolKernelSet::PoolFn PoolFn;
    typedef CopyKernelSet::C4StrideFn C4StrideFn;
    typedef void (*BlitFn)(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
    typedef void (*GridSample2DFn)(float* dst, const float* src, const float* coords, int inH, int inW, size_t count,
                                   size_t depthC4, size_t srcStride, size_t dstStride, bool nearest,
                                   bool zeroPadding);
    typedef void (*GridSample3DFn)(float* dst, const float* src, const float* coords, int inD, int inH, int inW,
                                   size_t count, size_t depthC4, size_t srcStride, size_t dstStride, bool nearest,
                                   bool zeroPadding);
    typedef void (*GridSampleCoords2DFn)(float* dst, const float* grid, size_t inH, size_t inW, size_t rows,
                                         size_t cols, size_t gridRowStride, bool alignCorners);
    typedef void (*GridSampleCoords3DFn)(float* dst, const float* grid, size_t inD, size_t inH, size_t inW,
                                         size_t outD, size_t outH, size_t outW, size_t gridDepthStride,
                                         size_t gridRowStride, bool alignCorners);
    typedef void (*RoiPoolFn)(float* dst, const float* src, int rows, int cols, int rowStrideC4);
    typedef void (*RoiAlignFn)(float* dst, const float* src, const RoiSampleIndices* indices,
                               const RoiSampleWeights* weights, int samplesPerBin, int pooledHeight,
                               int pooledWidth);
    typedef void (*MatrixC4Fn)(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                               size_t aStride, size_t bStride, size_t height);
    typedef void (*SingleMatMulFn)(const float* A, const float* B, float* C, const float* bias,
                                   const SingleMatMulParam* param, size_t tId);
    typedef void (*ShapeFn)(int* eP, int* lP, int* hP);
    typedef void (*SelectSparseFn)(int* blockOC, SparseMatMulFn* kernelOut);
    typedef void (*StrassenMergeFn)(float* c11, float* c12, float* c21, float* c22, const float* x,
                                    size_t cStride, size_t eSub, size_t hSub);
    typedef void (*FindMinMaxFn)(const float* src, float* minOut, float* maxOut, size_t count);
    typedef void (*SumFn)(float* sumOut, const float* src, int count);
    typedef UnaryInt8Fn (*SelectUnaryInt8Fn)(int operation);
    typedef void (*Fp32ToFp8Fn)(int8_t* dst, const float* src, size_t count);
    typedef void (*Fp16ToFp8Fn)(int8_t* dst, const int16_t* src, size_t count);
    typedef void (*Fp8ToFp32Fn)(float* dst, const int8_t* src, size_t count);
    typedef void (*Fp8ToFp16Fn)(int16_t* dst, const int8_t* src, size_t count);

    // The selected record of each family.
    KVX_CPU_KERNEL_FAMILIES(KVX_KERNEL_TABLE_RECORD)
    // The 8-bit layout whose column sums the float side runs; set by the 8-bit table's fill.
    const GemmInt8KernelSet* gemmInt8Kernels = nullptr;
    // Set only where the engine registered cv/'s family (KVXSetImageKernelSelector).
    const ImageKernelSet* imageKernels = nullptr;

    // Layout constants and the probe's flags.
    int32_t bytes = 4;
    int32_t matMulBytes = 0;
    int32_t pack = 4;
    float strassenCostFactor = 1.5f;
    bool supportFp16Arith = false;
    bool supportSdot = false;
    bool supportI8mm = false;

    KVX_CPU_KERNEL_FAMILIES(KVX_KERNEL_TABLE_ACCESSORS)

    auto inputColumnSums() const { return gemmInt8Kernels->inputColumnSums; }

    // Kernels of one form on every processor.
    Fp32ToFp8Fn fp32ToFp8() const;
    Fp16ToFp8Fn fp16ToFp8() const;
    Fp8ToFp32Fn fp8ToFp32() const;
    Fp8ToFp16Fn fp8ToFp16() const;
    ShapeFn sparseMatMulShape() const;
    SelectSparseFn selectSparseMatMul() const;
    SingleMatMulFn matMulSingleRow() const;
    SingleMatMulFn matMulSingleColumn() const;
    StrassenMergeFn strassenMerge() const;
    FindMinMaxFn findMinMax() const;
    SumFn sumFloat() const;
    MatrixC4Fn matrixAddC4() const;
    MatrixC4Fn matrixSubC4() const;
    SelectUnaryInt8Fn selectUnaryInt8Function() const;
    GridSampleCoords2DFn gridSampleCoords2D() const;
    GridSample2DFn gridSample2D() const;
    GridSample2DFn gridSampleGrad2D() const;
    GridSampleCoords3DFn gridSampleCoords3D() const;
    GridSample3DFn gridSample3D() const;
    RoiPoolFn roiPoolMax() const;
    RoiAlignFn roiAlignMax() const;
    RoiAlignFn roiAlignAvg() const;
    // This system has no block copier: null.
    typedef BlitFn (*SelectBlitFn)(int unitBytes);
    SelectBlitFn selectBlitFunction() const { return nullptr; }
    // Dynamic input quantization of the 8-bit convolutions, never enabled here: null.
    KVXAbsentKernelFn dynamicQuantStats() const { return nullptr; }
    KVXAbsentKernelFn dynamicQuantScales() const { return nullptr; }
    KVXAbsentKernelFn dynamicQuantize() const { return nullptr; }
    KVXAbsentKernelFn dynamicQuantRescale() const { return nullptr; }
    // Elements are 4 bytes (`bytes`): no low-precision converters, null.
    typedef void (*Fp32ToLowPrecisionFn)(const float* src, void* dst, size_t count);
    typedef void (*LowPrecisionToFp32Fn)(const void* src, float* dst, size_t count);
    Fp32ToLowPrecisionFn fp32ToLowPrecision() const { return nullptr; }
    LowPrecisionToFp32Fn lowPrecisionToFp32() const { return nullptr; }
};

// Builds the process table once: stores the kernels, probes the processor,
// records its features and builds the 8-bit table. Called by the CPU runtime's
// registration inside the engine's once-only registration.
void KVXInitCPUKernelTable();

// Refills both process tables with the variants `features` select, so tests
// and benchmarks can run the whole engine on each variant; only while no
// session runs. KVXProcessorFeatures() restores the processor's choice. Only
// in the static archive the tests and tools link (engine/KernelSelection.cpp).
void KVXSelectCPUKernels(KVXFeatureSet features);

// The process table; null before KVXInitCPUKernelTable has run.
CPUKernelTable* KVXGetCPUKernelTable();

// The image family lives in cv/, above the kernels; the composition root
// registers its selector before the table is built, and every fill and
// KVXSelectCPUKernels then selects it too.
typedef const ImageKernelSet* (*ImageKernelSelectFn)(KVXFeatureSet features);
void KVXSetImageKernelSelector(ImageKernelSelectFn select);

// Fills `table` with the variant of each kernel family that `features` select
// and records its feature flags; the column sums are the generic layout's
// until the 8-bit table's builder replaces them with its layout's.
void KVXFillCPUKernelTable(CPUKernelTable* table, KVXFeatureSet features);
// The same for the features a probe record names (only in the static archive).
void KVXFillCPUKernelTable(CPUKernelTable* table, const CPUInfo& features);

} // namespace VostraKVX

#endif
