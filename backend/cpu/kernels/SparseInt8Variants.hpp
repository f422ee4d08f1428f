/*
 * Declares the record of function pointers that a sparse int8 variant fills in, and the accessor
 * that returns the family built from such records.
 */
#ifndef VOSTRAKVX_SPARSEINT8VARIANTS_HPP
#define VOSTRAKVX_SPARSEINT8VARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The sparse 8-bit matrix multiply's shape and packers.
struct SparseInt8KernelSet {
    typedef void (*ShapeFn)(int* eP, int* lP, int* hP);
    typedef void (*PackWeightFn)(int8_t* dst, int32_t* blockNonZero, int32_t* dataOffset, int blockOC,
                                 const int8_t* weight, size_t outputCount, size_t kernelSize, size_t inputCount,
                                 int eP);
    typedef void (*PackInputFn)(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el);
// The members are listed once and expanded through X. Their order is also the order of the
// initialisers in the variant table, so both must change together.
#define KVX_SPARSE_INT8_MEMBERS(X, arg) \
    X(arg, ShapeFn, sparseShape) X(arg, PackWeightFn, packSparseWeight) X(arg, PackInputFn, packSparseInput)
    KVX_SPARSE_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<SparseInt8KernelSet>& KVXSparseInt8Family();

} // namespace VostraKVX

#endif
