// The Winograd transforms with 128-bit VEX and FMA3; built with -mavx2 -mfma
// and chosen only when the processor has both.

#include "backend/cpu/kernels/WinogradKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "WinogradKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include "backend/cpu/kernels/WinogradTransformImpl.hpp"

namespace VostraKVX {

KVX_WINO_CHOOSERS(Avx2Ops, Avx2)

} // namespace VostraKVX
