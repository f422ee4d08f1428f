#include "backend/cpu/kernels/MatMulVariants.hpp"

#include "backend/cpu/kernels/MatMulKernels.hpp"

namespace VostraKVX {

// Every tile shares the 12 x 8 shape and packers of the generic one.
#define KVX_MATMUL_SET(tileVariant)                                                                    \
    {KVXMatMulFloatShape, KVXPackMatMulFloatA, KVXPackMatMulFloatB, (tileVariant).tile, (tileVariant).remain, \
     (tileVariant).blocked}

// Built on first use: the tiles are reached through their sources' accessors.
const KernelFamily<MatMulKernelSet>& KVXMatMulFamily() {
    static const KernelVariant<MatMulKernelSet> variants[] = {
#if KVX_KERNELS_ARM64
        {"neon", KVX_FEATURE_NEON, KVX_MATMUL_SET(KVXMatMulTileNeon())},
#endif
#if KVX_KERNELS_X86_64
        {"avx512", KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512, KVX_MATMUL_SET(KVXMatMulTileAvx512())},
        {"avx2", KVX_FEATURE_AVX2, KVX_MATMUL_SET(KVXMatMulTileAvx2())},
#endif
        {KVX_VECTOR_LAYER_VARIANT, 0,
         KVX_MATMUL_SET((MatMulTileVariant{KVX_VECTOR_LAYER_VARIANT, KVXMatMulFloatTile12x8, KVXMatMulFloatRemain,
                                            KVXMatMulFloatBlocked}))},
    };
    static const KernelFamily<MatMulKernelSet> family = {"matmul", variants, sizeof(variants) / sizeof(variants[0])};
    return family;
}

} // namespace VostraKVX
