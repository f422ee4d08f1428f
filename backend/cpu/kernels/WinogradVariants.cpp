/*
 * Tabulates the Winograd transform choosers by CPU feature and passes the table to the macro that
 * defines KVXWinogradFamily.
 */
#include "backend/cpu/kernels/WinogradVariants.hpp"

#include "backend/cpu/kernels/WinogradKernels.hpp"

namespace VostraKVX {

// Choosers in a row follow the member order of WinogradKernelSet. The last row stands outside
// every #if, so the table is never empty.
static const KernelVariant<WinogradKernelSet> kWinogradVariants[] = {
#if KVX_KERNELS_ARM64
    {"neon", KVX_FEATURE_NEON,
     {chooseWinoSourcePackTransformFused, chooseWinoSourceTransformFused, chooseWinoDestUnrollTransformFused}},
#endif
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2,
     {chooseWinoSourcePackTransformAvx2, chooseWinoSourceTransformAvx2, chooseWinoDestUnrollTransformAvx2}},
#endif
    {KVX_VECTOR_LAYER_VARIANT, 0,
     {chooseWinoSourcePackTransform, chooseWinoSourceTransform, chooseWinoDestUnrollTransform}},
};

KVX_KERNEL_FAMILY(WinogradKernelSet, KVXWinogradFamily, "winograd", kWinogradVariants)

} // namespace VostraKVX
