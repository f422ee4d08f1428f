// The 4 pixels x 4 channels x 16 depth product of the TF quantized convolution
// on Advanced SIMD: pairs of 8-bit products summed in 16 bits (weights lie in
// [-127, 127], so a pair fits), widened into 32-bit accumulators.
#include "backend/cpu/kernels/FixedPointKernels.hpp"

#if !defined(__aarch64__)
#error "FixedPointKernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

void KVXMatMulInt8ToInt32Tile4x4x16Neon(int32_t* dst, const int8_t* a, const int8_t* b, const int32_t* sums,
                                        size_t groups, size_t dstStride, size_t ocQuads) {
    for (size_t q = 0; q < ocQuads; ++q) {
        int32x4_t acc[16];
        for (auto& v : acc) {
            v = vdupq_n_s32(0);
        }
        const int8_t* w = b + q * groups * 64;
        for (size_t g = 0; g < groups; ++g) {
            int8x16_t x[4], k[4];
            for (int i = 0; i < 4; ++i) {
                x[i] = vld1q_s8(a + g * 64 + i * 16);
                k[i] = vld1q_s8(w + g * 64 + i * 16);
            }
            for (int p = 0; p < 4; ++p) {
                for (int l = 0; l < 4; ++l) {
                    int16x8_t pair = vmull_s8(vget_low_s8(x[p]), vget_low_s8(k[l]));
                    pair = vmlal_s8(pair, vget_high_s8(x[p]), vget_high_s8(k[l]));
                    acc[p * 4 + l] = vpadalq_s16(acc[p * 4 + l], pair);
                }
            }
        }
        auto out = (int32_t*)((uint8_t*)dst + q * dstStride);
        for (int p = 0; p < 4; ++p) {
            for (int l = 0; l < 4; ++l) {
                out[p * 4 + l] = vaddvq_s32(acc[p * 4 + l]) - sums[p];
            }
        }
    }
}

} // namespace VostraKVX
