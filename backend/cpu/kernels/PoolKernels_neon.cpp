// Float pooling of 4-lane pixels on Advanced SIMD: one vector per pixel, the
// same operations in the same order as the generic kernels.
#include "backend/cpu/kernels/PoolKernels.hpp"

#if !defined(__aarch64__)
#error "PoolKernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>
#include <math.h>
#include "backend/cpu/kernels/PoolKernelImpl.hpp"

namespace VostraKVX {

namespace {

struct NeonPoolOps : FusedOps {
    // fmax would turn a -0 running maximum into +0 on meeting +0.
    KVX_VEC_INLINE V maxNaN(V v, V m) {
        const uint32x4_t take = vorrq_u32(vcgtq_f32(v, m), vmvnq_u32(vceqq_f32(v, v)));
        return vbslq_f32(take, v, m);
    }
};

} // namespace

void KVXPoolAvgC4FloatNeon(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType) {
    poolAvgC4<NeonPoolOps>(src, inW, inH, dst, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY, padType,
                           countType);
}

void KVXPoolMaxC4FloatNeon(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int, int) {
    poolMaxC4<NeonPoolOps>(src, inW, inH, dst, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
}

} // namespace VostraKVX
