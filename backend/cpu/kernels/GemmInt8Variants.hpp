#ifndef VOSTRAKVX_GEMMINT8VARIANTS_HPP
#define VOSTRAKVX_GEMMINT8VARIANTS_HPP

#include <sys/types.h>
#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// One packed layout of the 8-bit matrix multiply: its tile shape, the input
// packer writing it, the column sums reading it (the float table's
// `inputColumnSums`) and the tiles multiplying it. They exist only together.
struct GemmInt8KernelSet {
    typedef void (*TileFn)(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                           size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post, size_t realColumns);
    typedef void (*ShapeFn)(int* unit, int* srcUnit, int* dstXUnit);
    typedef void (*PackFn)(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
    typedef void (*ColumnSumsFn)(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                 const InputSumParams* params);
#define KVX_GEMM_INT8_MEMBERS(X, arg)                                                                    \
    X(arg, ShapeFn, gemmShape) X(arg, PackFn, packGemmInput) X(arg, ColumnSumsFn, inputColumnSums)       \
    X(arg, TileFn, gemmTile) X(arg, TileFn, gemmTileFast)
    KVX_GEMM_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<GemmInt8KernelSet>& KVXGemmInt8Family();

// The 8-bit depthwise row kernels: the general line (16-channel pixels) and
// the 3x3 one (4-channel pixels; null where it cannot run).
struct DepthwiseInt8KernelSet {
    typedef void (*RowFn)(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                          size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                          size_t dilateYStep, const uint8_t* indexTable);
#define KVX_DEPTHWISE_INT8_MEMBERS(X, arg) X(arg, RowFn, depthwiseLine) X(arg, RowFn, depthwise3x3)
    KVX_DEPTHWISE_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<DepthwiseInt8KernelSet>& KVXDepthwiseInt8Family();

// The float <-> int8 conversions of the quantizing casts and executions.
struct QuantInt8KernelSet {
    typedef void (*QuantizeFn)(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                               ssize_t maxValue, const float* zeroPoint, ssize_t laneMode);
    typedef void (*DequantizeFn)(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                                 ssize_t zeroPoint);
#define KVX_QUANT_INT8_MEMBERS(X, arg) X(arg, QuantizeFn, quantize) X(arg, DequantizeFn, dequantize)
    KVX_QUANT_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<QuantInt8KernelSet>& KVXQuantInt8Family();

// The float-path 8-bit binary kernels (the others have only the generic form) and the
// weighted sum of the 8-bit Eltwise.
struct BinaryInt8KernelSet {
    typedef BinaryInt8Fn Fn;
    typedef void (*EltwiseSumFn)(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scale0,
                                 const float* scale1, const float* outputScale, size_t count);
#define KVX_BINARY_INT8_MEMBERS(X, arg) \
    X(arg, Fn, add) X(arg, Fn, sub) X(arg, Fn, mul) X(arg, Fn, squaredDiff) X(arg, EltwiseSumFn, eltwiseSum)
    KVX_BINARY_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<BinaryInt8KernelSet>& KVXBinaryInt8Family();

// The sparse 8-bit matrix multiply's shape and packers.
struct SparseInt8KernelSet {
    typedef void (*ShapeFn)(int* eP, int* lP, int* hP);
    typedef void (*PackWeightFn)(int8_t* dst, int32_t* blockNonZero, int32_t* dataOffset, int blockOC,
                                 const int8_t* weight, size_t outputCount, size_t kernelSize, size_t inputCount,
                                 int eP);
    typedef void (*PackInputFn)(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
#define KVX_SPARSE_INT8_MEMBERS(X, arg) \
    X(arg, ShapeFn, sparseShape) X(arg, PackWeightFn, packSparseWeight) X(arg, PackInputFn, packSparseInput)
    KVX_SPARSE_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<SparseInt8KernelSet>& KVXSparseInt8Family();

} // namespace VostraKVX

#endif
