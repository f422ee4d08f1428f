#include "backend/cpu/kernels/ElementwiseVariants.hpp"

#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"

namespace VostraKVX {

// On 64-bit ARM the portable sources are Advanced SIMD through the vector layer.
static const KernelVariant<ElementwiseKernelSet> kElementwiseVariants[] = {
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2, {KVXSelectBinaryFloatFunctionAvx2, KVXSelectUnaryFloatFunctionAvx2, KVXExpFloatAvx2}},
#endif
    {"portable", 0, {KVXSelectBinaryFloatFunction, KVXSelectUnaryFloatFunction, KVXExpFloat}},
};

KVX_KERNEL_FAMILY(ElementwiseKernelSet, KVXElementwiseFamily, "elementwise", kElementwiseVariants)

} // namespace VostraKVX
