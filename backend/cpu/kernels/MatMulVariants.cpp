/*
 * Binds the float matrix-multiply functions of each instruction set into the rows of one table and
 * publishes it as the kernel family "matmul".
 */
#include "backend/cpu/kernels/MatMulVariants.hpp"

#include "backend/cpu/kernels/MatMulKernels.hpp"

namespace VostraKVX {

// Every tile shares the 12 x 8 shape and packers of the generic one.
#define KVX_MATMUL_SET(tile, remain, blocked) \
    {KVXMatMulFloatShape, KVXPackMatMulFloatA, KVXPackMatMulFloatB, tile, remain, blocked}
#define KVX_MATMUL_FMA_SET(suffix) \
    KVX_MATMUL_SET(KVXMatMulFloatTile##suffix, KVXMatMulFloatRemain##suffix, KVXMatMulFloatBlocked##suffix)

// The avx512 row asks for both feature bits and stands ahead of avx2, which asks for one; the last
// row asks for none, so its mask is 0.
static const KernelVariant<MatMulKernelSet> kMatMulVariants[] = {
#if KVX_KERNELS_ARM64
    {"neon", KVX_FEATURE_NEON, KVX_MATMUL_FMA_SET(Neon)},
#endif
#if KVX_KERNELS_X86_64
    {"avx512", KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512, KVX_MATMUL_FMA_SET(Avx512)},
    {"avx2", KVX_FEATURE_AVX2, KVX_MATMUL_FMA_SET(Avx2)},
#endif
    {KVX_VECTOR_LAYER_VARIANT, 0, KVX_MATMUL_SET(KVXMatMulFloatTile12x8, KVXMatMulFloatRemain, KVXMatMulFloatBlocked)},
};

KVX_KERNEL_FAMILY(MatMulKernelSet, KVXMatMulFamily, "matmul", kMatMulVariants)

} // namespace VostraKVX
