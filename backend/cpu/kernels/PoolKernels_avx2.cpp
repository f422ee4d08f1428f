// Float pooling of 4-lane pixels with 128-bit VEX and FMA3 (built with -mavx2
// -mfma): one vector per pixel, the same operations in the same order as the
// generic kernels, NaN propagated as there.
#include "backend/cpu/kernels/PoolKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "PoolKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <math.h>
#include "backend/cpu/kernels/PoolKernelImpl.hpp"

namespace VostraKVX {

namespace {

struct Avx2PoolOps : Avx2Ops {
    // maxps gives its second operand when either is NaN or both are equal:
    // keep a NaN of v too.
    KVX_VEC_INLINE V maxNaN(V v, V m) {
        return _mm_blendv_ps(_mm_max_ps(v, m), v, _mm_cmpunord_ps(v, v));
    }
};

} // namespace

void KVXPoolAvgC4FloatAvx2(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType) {
    poolAvgC4<Avx2PoolOps>(src, inW, inH, dst, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY, padType,
                           countType);
}

void KVXPoolMaxC4FloatAvx2(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int, int) {
    poolMaxC4<Avx2PoolOps>(src, inW, inH, dst, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
}

} // namespace VostraKVX
