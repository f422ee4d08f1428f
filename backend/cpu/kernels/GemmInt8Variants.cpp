/*
 * Lists the matched sets of 8-bit matrix-multiply functions for each instruction set, along with
 * the processor features each one needs. A record ties a tile shape to the packer, column sums and
 * tiles that agree on that layout, so entries must be changed together and never mixed between
 * records.
 */
#include "backend/cpu/kernels/GemmInt8Variants.hpp"

#include "backend/cpu/kernels/ColumnSumKernels.hpp"
#include "backend/cpu/kernels/GemmInt8Kernels.hpp"
#include "backend/cpu/kernels/PackInt8Kernels.hpp"

namespace VostraKVX {

// The scalar record asks for no features and stands outside the platform guards, so the table is
// never empty. Where both tile slots name the same function, the fast path gives the same results
// as the exact one.
static const KernelVariant<GemmInt8KernelSet> kGemmInt8Variants[] = {
#if KVX_KERNELS_ARM64
    {"i8mm", KVX_FEATURE_I8MM,
     {KVXMatMulInt8ShapeI8mm, KVXPackMatMulInt8A10x8Neon, KVXInputColumnSumsInt8I8mm, KVXMatMulInt8Tile10x8x8I8mm,
      KVXMatMulInt8Tile10x8x8I8mm}},
    {"dotprod", KVX_FEATURE_DOTPROD,
     {KVXMatMulInt8ShapeSdot, KVXPackMatMulInt8A12x4Neon, KVXInputColumnSumsInt8Sdot, KVXMatMulInt8Tile12x8x4Sdot,
      KVXMatMulInt8Tile12x8x4Sdot}},
    {"neon", KVX_FEATURE_NEON,
     {KVXMatMulInt8Shape, KVXPackMatMulInt8A4x16Neon, KVXInputColumnSumsInt8, KVXMatMulInt8Tile4x4x16Neon,
      KVXMatMulInt8Tile4x4x16FastNeon}},
#endif
#if KVX_KERNELS_X86_64
    {"avx512vnni", KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512 | KVX_FEATURE_AVX512VNNI,
     {KVXMatMulInt8ShapeSdot, KVXPackMatMulInt8A12x4, KVXInputColumnSumsInt8Avx2, KVXMatMulInt8Tile12x8x4Avx512Vnni,
      KVXMatMulInt8Tile12x8x4Avx512Vnni}},
    {"avx2", KVX_FEATURE_AVX2,
     {KVXMatMulInt8ShapeSdot, KVXPackMatMulInt8A12x4, KVXInputColumnSumsInt8Avx2, KVXMatMulInt8Tile12x8x4Avx2,
      KVXMatMulInt8Tile12x8x4Avx2}},
#endif
    {"scalar", 0,
     {KVXMatMulInt8Shape, KVXPackMatMulInt8A4x16, KVXInputColumnSumsInt8, KVXMatMulInt8Tile4x4x16,
      KVXMatMulInt8Tile4x4x16Fast}},
};

KVX_KERNEL_FAMILY(GemmInt8KernelSet, KVXGemmInt8Family, "int8-gemm", kGemmInt8Variants)

} // namespace VostraKVX
