#include "backend/cpu/kernels/GemmInt8Variants.hpp"

#include "backend/cpu/kernels/ColumnSumKernels.hpp"
#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"
#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"
#include "backend/cpu/kernels/GemmInt8Kernels.hpp"
#include "backend/cpu/kernels/PackInt8Kernels.hpp"
#include "backend/cpu/kernels/QuantInt8Kernels.hpp"

namespace VostraKVX {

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

static const KernelVariant<QuantInt8KernelSet> kQuantInt8Variants[] = {
#if KVX_KERNELS_ARM64
    {"neon", KVX_FEATURE_NEON, {KVXQuantizeFloatToInt8Neon, KVXDequantizeInt8ToFloatNeon}},
#endif
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2, {KVXQuantizeFloatToInt8Avx2, KVXDequantizeInt8ToFloatAvx2}},
#endif
    {"scalar", 0, {KVXQuantizeFloatToInt8, KVXDequantizeInt8ToFloat}},
};

KVX_KERNEL_FAMILY(QuantInt8KernelSet, KVXQuantInt8Family, "int8-quant", kQuantInt8Variants)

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

static const KernelVariant<SparseInt8KernelSet> kSparseInt8Variants[] = {
    {"scalar", 0, {KVXSparseMatMulInt8Shape, KVXPackSparseInt8Weight, KVXPackSparseMatMulInt8A}},
};

KVX_KERNEL_FAMILY(SparseInt8KernelSet, KVXSparseInt8Family, "int8-sparse", kSparseInt8Variants)

} // namespace VostraKVX
