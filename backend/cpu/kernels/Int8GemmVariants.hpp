#ifndef VOSTRAKVX_INT8GEMMVARIANTS_HPP
#define VOSTRAKVX_INT8GEMMVARIANTS_HPP

#include <sys/types.h>
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// One packed layout of the 8-bit matrix multiply: its tile shape, the input
// packer writing it and the column sums reading it (the float table's
// `inputColumnSums`). They exist only together.
struct Int8GemmKernelSet {
    void (*gemmShape)(int* unit, int* srcUnit, int* dstXUnit);
    void (*packGemmInput)(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
    void (*inputColumnSums)(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                            const InputSumParams* params);
};

const KernelFamily<Int8GemmKernelSet>& KVXInt8GemmFamily();

// The sparse 8-bit matrix multiply's shape and packers.
struct Int8SparseKernelSet {
    void (*sparseShape)(int* eP, int* lP, int* hP);
    void (*packSparseWeight)(int8_t* dst, int32_t* blockNonZero, int32_t* dataOffset, int blockOC,
                             const int8_t* weight, size_t outputCount, size_t kernelSize, size_t inputCount,
                             int eP);
    void (*packSparseInput)(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
};

const KernelFamily<Int8SparseKernelSet>& KVXInt8SparseFamily();

} // namespace VostraKVX

#endif
