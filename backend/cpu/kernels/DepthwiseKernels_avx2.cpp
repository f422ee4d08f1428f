// The float depthwise kernels with 128-bit VEX and FMA3; built with -mavx2
// -mfma and chosen only when the processor has both.

#include "backend/cpu/kernels/DepthwiseKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "DepthwiseKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include "backend/cpu/kernels/DepthwiseKernelImpl.hpp"
#include "backend/cpu/kernels/SmallDepthConvX86.hpp"

namespace VostraKVX {

// 16 vector registers: blocks of 8 outputs keep the accumulators in registers.
KVX_DEPTHWISE_KERNELS(Avx2Ops, Avx2, 8)

} // namespace VostraKVX
