#include "backend/cpu/kernels/DepthwiseKernels.hpp"

#include "backend/cpu/kernels/DepthwiseKernelImpl.hpp"

namespace VostraKVX {

KVX_DEPTHWISE_KERNELS(PlainOps, , 16)

#if defined(__aarch64__)
// 16 accumulators, the weight and the sources fit the 32 vector registers.
KVX_DEPTHWISE_KERNELS(FusedOps, Fused, 16)
#endif

} // namespace VostraKVX
