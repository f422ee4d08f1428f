/*
 * Gathers the int8 binary kernels into one list of variants and registers it as a family, so a
 * build holds the rows its architecture compiles plus the scalar one.
 */
#include "backend/cpu/kernels/BinaryInt8Variants.hpp"

#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"

namespace VostraKVX {

// Initialization is positional, so the functions in a row must follow the member order of
// BinaryInt8KernelSet.
static const KernelVariant<BinaryInt8KernelSet> kBinaryInt8Variants[] = {
#if KVX_KERNELS_ARM64
    {"neon", KVX_FEATURE_NEON,
     {KVXBinaryAddInt8Neon, KVXBinarySubInt8Neon, KVXBinaryMulInt8Neon, KVXBinarySquaredDiffInt8Neon,
      KVXEltwiseSumInt8Neon}},
#endif
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2,
     {KVXBinaryAddInt8Avx2, KVXBinarySubInt8Avx2, KVXBinaryMulInt8Avx2, KVXBinarySquaredDiffInt8Avx2,
      KVXEltwiseSumInt8}},
#endif
    {"scalar", 0,
     {KVXBinaryAddInt8, KVXBinarySubInt8, KVXBinaryMulInt8, KVXBinarySquaredDiffInt8, KVXEltwiseSumInt8}},
};

KVX_KERNEL_FAMILY(BinaryInt8KernelSet, KVXBinaryInt8Family, "int8-binary", kBinaryInt8Variants)

} // namespace VostraKVX
