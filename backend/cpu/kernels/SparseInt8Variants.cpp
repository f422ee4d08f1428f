/*
 * Lists a single scalar row for the sparse int8 family, its functions given in the member order of
 * SparseInt8KernelSet.
 */
#include "backend/cpu/kernels/SparseInt8Variants.hpp"

#include "backend/cpu/kernels/PackInt8Kernels.hpp"

namespace VostraKVX {

static const KernelVariant<SparseInt8KernelSet> kSparseInt8Variants[] = {
    {"scalar", 0, {KVXSparseMatMulInt8Shape, KVXPackSparseInt8Weight, KVXPackSparseMatMulInt8A}},
};

KVX_KERNEL_FAMILY(SparseInt8KernelSet, KVXSparseInt8Family, "int8-sparse", kSparseInt8Variants)

} // namespace VostraKVX
