#include "backend/cpu/kernels/ChannelVariants.hpp"

#include "backend/cpu/kernels/ActivationKernels.hpp"

namespace VostraKVX {

// The last line runs over the generic vector layer: Advanced SIMD on 64-bit ARM.
static const KernelVariant<ChannelKernelSet> kChannelVariants[] = {
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2, {KVXPreluC4FloatAvx2, KVXScaleBiasC4FloatAvx2, KVXAddBiasClampC4FloatAvx2}},
#endif
    {KVX_VECTOR_LAYER_VARIANT, 0, {KVXPreluC4Float, KVXScaleBiasC4Float, KVXAddBiasClampC4Float}},
};

KVX_KERNEL_FAMILY(ChannelKernelSet, KVXChannelFamily, "channel", kChannelVariants)

} // namespace VostraKVX
