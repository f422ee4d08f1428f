/*
 * Builds the table of channel-packing movers offered by the "pack" kernel family, one row per
 * instruction set. The x86-64 rows exist only in builds for that target, while the portable row is
 * unconditional and asks for no CPU feature, so the table is never empty.
 */
#include "backend/cpu/kernels/PackVariants.hpp"

#include "backend/cpu/kernels/PackKernels.hpp"

namespace VostraKVX {

// The function lists are positional and their slots share one pointer type, so a swapped pair
// would still compile. Keep them in the order of KVX_PACK_MEMBERS.
static const KernelVariant<PackKernelSet> kPackVariants[] = {
#if KVX_KERNELS_X86_64
    // Wider float plane <-> C4 movers; the other movers stay portable.
    {"avx512", KVX_FEATURE_AVX512,
     {KVXPackC4Int16, KVXUnpackC4Int16, KVXPackC4FromNhwcInt16, KVXUnpackC4ToNhwcInt16, KVXPackC4Int8,
      KVXUnpackC4Int8, KVXPackC4FromNhwcInt8, KVXUnpackC4ToNhwcInt8, KVXPackC4FloatAvx512, KVXUnpackC4FloatAvx512,
      KVXPackC4FromNhwcFloat, KVXUnpackC4ToNhwcFloat}},
    {"avx2", KVX_FEATURE_AVX2,
     {KVXPackC4Int16, KVXUnpackC4Int16, KVXPackC4FromNhwcInt16, KVXUnpackC4ToNhwcInt16, KVXPackC4Int8,
      KVXUnpackC4Int8, KVXPackC4FromNhwcInt8, KVXUnpackC4ToNhwcInt8, KVXPackC4FloatAvx2, KVXUnpackC4FloatAvx2,
      KVXPackC4FromNhwcFloat, KVXUnpackC4ToNhwcFloat}},
#endif
    // The portable movers run over the vector layer (NEON on aarch64).
    {"portable", 0,
     {KVXPackC4Int16, KVXUnpackC4Int16, KVXPackC4FromNhwcInt16, KVXUnpackC4ToNhwcInt16, KVXPackC4Int8,
      KVXUnpackC4Int8, KVXPackC4FromNhwcInt8, KVXUnpackC4ToNhwcInt8, KVXPackC4Float, KVXUnpackC4Float,
      KVXPackC4FromNhwcFloat, KVXUnpackC4ToNhwcFloat}},
};

KVX_KERNEL_FAMILY(PackKernelSet, KVXPackFamily, "pack", kPackVariants)

} // namespace VostraKVX
