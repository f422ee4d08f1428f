#ifndef VOSTRAKVX_MATMULVARIANTS_HPP
#define VOSTRAKVX_MATMULVARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// One packed float matrix multiply: its tile shape, the packers writing its
// layout and the tile and remainder reading it.
struct MatMulKernelSet {
    void (*matMulShape)(int* eP, int* lP, int* hP);
    void (*packMatMulA)(float* dst, const float** sources, const int32_t* info, const int32_t* el);
    void (*packMatMulB)(float* dst, const float* src, size_t h, size_t l, bool transpose);
    void (*matMulTile)(float* C, const float* A, const float* B, const size_t* parameter,
                       const float* postParameters, const float* bias);
    void (*matMulRemain)(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                         const float* postParameters, const float* bias);
    // Null or the product from A in place (KVXMatMulFloatBlocked's contract).
    void (*matMulBlocked)(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                          const float* postParameters, const float* bias);
};

const KernelFamily<MatMulKernelSet>& KVXMatMulFamily();

} // namespace VostraKVX

#endif
