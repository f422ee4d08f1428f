/*
 * Lists the 8-bit depthwise row kernels by instruction set, each with the CPU feature bits it
 * needs, and passes the table to the kernel-family macro.
 */
#include "backend/cpu/kernels/DepthwiseInt8Variants.hpp"

#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"

namespace VostraKVX {

// The scalar entry requires no feature bits; only dotprod supplies a 3x3 kernel.
static const KernelVariant<DepthwiseInt8KernelSet> kDepthwiseInt8Variants[] = {
#if KVX_KERNELS_ARM64
    {"dotprod", KVX_FEATURE_DOTPROD, {KVXConvDepthwiseLineInt8Neon, KVXConvDepthwise3x3Int8Sdot}},
    {"neon", KVX_FEATURE_NEON, {KVXConvDepthwiseLineInt8Neon, nullptr}},
#endif
#if KVX_KERNELS_X86_64
    {"avx512vnni", KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512 | KVX_FEATURE_AVX512VNNI,
     {KVXConvDepthwiseLineInt8Avx512Vnni, nullptr}},
    {"avx2", KVX_FEATURE_AVX2, {KVXConvDepthwiseLineInt8Avx2, nullptr}},
#endif
    {"scalar", 0, {KVXConvDepthwiseLineInt8, nullptr}},
};

KVX_KERNEL_FAMILY(DepthwiseInt8KernelSet, KVXDepthwiseInt8Family, "int8-depthwise", kDepthwiseInt8Variants)

} // namespace VostraKVX
