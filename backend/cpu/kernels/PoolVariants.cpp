/*
 * Lists the float pooling kernels per instruction set for the "pool" family, ending in an
 * unconditional row that needs no CPU feature.
 */
#include "backend/cpu/kernels/PoolVariants.hpp"

#include "backend/cpu/kernels/PoolKernels.hpp"

namespace VostraKVX {

// Max with index is the same portable function in each row; only average and max have vector
// forms.
static const KernelVariant<PoolKernelSet> kPoolVariants[] = {
#if KVX_KERNELS_ARM64
    {"neon", KVX_FEATURE_NEON, {KVXPoolAvgC4FloatNeon, KVXPoolMaxC4FloatNeon, KVXPoolMaxWithIndexC4Float}},
#endif
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2, {KVXPoolAvgC4FloatAvx2, KVXPoolMaxC4FloatAvx2, KVXPoolMaxWithIndexC4Float}},
#endif
    {KVX_VECTOR_LAYER_VARIANT, 0, {KVXPoolAvgC4Float, KVXPoolMaxC4Float, KVXPoolMaxWithIndexC4Float}},
};

KVX_KERNEL_FAMILY(PoolKernelSet, KVXPoolFamily, "pool", kPoolVariants)

} // namespace VostraKVX
