#ifndef VOSTRAKVX_GEMMINT8VARIANTS_HPP
#define VOSTRAKVX_GEMMINT8VARIANTS_HPP

#include <sys/types.h>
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

} // namespace VostraKVX

#endif
