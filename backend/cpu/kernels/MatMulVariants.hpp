#ifndef VOSTRAKVX_MATMULVARIANTS_HPP
#define VOSTRAKVX_MATMULVARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// One packed float matrix multiply: its tile shape, the packers writing its
// layout and the tile and remainder reading it.
struct MatMulKernelSet {
    typedef void (*ShapeFn)(int* eP, int* lP, int* hP);
    typedef void (*PackAFn)(float* dst, const float** sources, const int32_t* info, const int32_t* el);
    typedef void (*PackBFn)(float* dst, const float* src, size_t h, size_t l, bool transpose);
    typedef void (*TileFn)(float* C, const float* A, const float* B, const size_t* parameter,
                           const float* postParameters, const float* bias);
    // matMulRemain; matMulBlocked: null or the product from A in place
    // (KVXMatMulFloatBlocked's contract).
    typedef void (*RemainFn)(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                             const float* postParameters, const float* bias);
#define KVX_MATMUL_MEMBERS(X, arg)                                                                       \
    X(arg, ShapeFn, matMulShape) X(arg, PackAFn, packMatMulA) X(arg, PackBFn, packMatMulB)               \
    X(arg, TileFn, matMulTile) X(arg, RemainFn, matMulRemain) X(arg, RemainFn, matMulBlocked)
    KVX_MATMUL_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<MatMulKernelSet>& KVXMatMulFamily();

} // namespace VostraKVX

#endif
