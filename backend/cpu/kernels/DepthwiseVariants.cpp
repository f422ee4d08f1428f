/*
 * Pairs each set of depthwise kernels with the processor features it needs, and passes the table
 * to the family that callers reach through KVXDepthwiseFamily().
 */
#include "backend/cpu/kernels/DepthwiseVariants.hpp"

#include "backend/cpu/kernels/DepthwiseKernels.hpp"

namespace VostraKVX {

// Initialisation is positional, so the order must follow KVX_DEPTHWISE_MEMBERS; the nine pointer
// types all differ, so a swap fails to compile.
#define KVX_DEPTHWISE_SET(suffix)                                                                     \
    {KVXConvDepthwiseUnitFloat##suffix, KVXConvDepthwiseLineFloat##suffix,                            \
     KVXDepthwise3x3WinoMultiplyFloat##suffix, KVXDepthwise3x3WinoSourceFloat##suffix,                \
     KVXDepthwise3x3WinoMultiply3RowsFloat##suffix, KVXDeconvDepthwiseUnitFloat##suffix,              \
     KVXSmallDepthConvLineFloat##suffix, KVXDeconvDepthwiseLineFloat##suffix,                       \
     KVXConvDepthwiseLineBiasClampFloat##suffix}

// Rows go from most to least demanding: an AVX-512 processor also meets the avx2 mask, and mask 0
// demands nothing.
static const KernelVariant<DepthwiseKernelSet> kDepthwiseVariants[] = {
#if KVX_KERNELS_ARM64
    // Every 64-bit ARM processor fuses multiply-add.
    {"neon", KVX_FEATURE_NEON, KVX_DEPTHWISE_SET(Fused)},
#endif
#if KVX_KERNELS_X86_64
    {"avx512", KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512, KVX_DEPTHWISE_SET(Avx512)},
    {"avx2", KVX_FEATURE_AVX2, KVX_DEPTHWISE_SET(Avx2)},
#endif
    {KVX_VECTOR_LAYER_VARIANT, 0, KVX_DEPTHWISE_SET()},
};

KVX_KERNEL_FAMILY(DepthwiseKernelSet, KVXDepthwiseFamily, "depthwise", kDepthwiseVariants)

} // namespace VostraKVX
