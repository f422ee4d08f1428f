#include "backend/cpu/kernels/ElementwiseVariants.hpp"

#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"

namespace VostraKVX {

// The last line runs over the generic vector layer: Advanced SIMD on 64-bit ARM.
static const KernelVariant<ElementwiseKernelSet> kElementwiseVariants[] = {
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2, {KVXSelectBinaryFloatFunctionAvx2, KVXSelectUnaryFloatFunctionAvx2, KVXExpFloatAvx2}},
#endif
    {KVX_VECTOR_LAYER_VARIANT, 0, {KVXSelectBinaryFloatFunction, KVXSelectUnaryFloatFunction, KVXExpFloat}},
};

KVX_KERNEL_FAMILY(ElementwiseKernelSet, KVXElementwiseFamily, "elementwise", kElementwiseVariants)

} // namespace VostraKVX
