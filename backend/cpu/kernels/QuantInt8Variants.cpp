/*
 * Lists the quantize and dequantize pairs by the processor feature they need and passes the table
 * to the family macro. The scalar pair asks for no feature and is compiled on every platform.
 */
#include "backend/cpu/kernels/QuantInt8Variants.hpp"

#include "backend/cpu/kernels/QuantInt8Kernels.hpp"

namespace VostraKVX {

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

} // namespace VostraKVX
