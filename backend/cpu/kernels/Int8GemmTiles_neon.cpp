// The portable 8-bit tile layout (4 columns, 4 channels, 16 depth bytes per
// step) with Advanced SIMD: byte products paired in 16 bits as the portable
// tile defines them, widened in pairs into 32 bits. Plain headers only.

#include "backend/cpu/kernels/Int8GemmKernels.hpp"

#if !defined(__aarch64__)
#error "Int8GemmTiles_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>
#include "backend/cpu/kernels/Int8GemmPostNeon.hpp"

namespace VostraKVX {

namespace {

const size_t kStepBytes = 64;

template <int N>
void runBlock(int8_t* out, const int8_t* src, const int8_t* w, size_t srcDepthQuad, const KVXInt8PostBlock& p) {
    int32x4_t acc[N][4];
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < 4; ++i) {
            acc[j][i] = vdupq_n_s32(0);
        }
    }
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const int8_t* ws = w + s * kStepBytes;
        const int8_t* as = src + s * kStepBytes;
        int8x16_t wv[4];
        for (int i = 0; i < 4; ++i) {
            wv[i] = vld1q_s8(ws + 16 * i);
        }
        for (int j = 0; j < N; ++j) {
            const int8x16_t a = vld1q_s8(as + 16 * j);
            for (int i = 0; i < 4; ++i) {
                // a[k] w[k] + a[k + 8] w[k + 8] in 16 bits, then pairs into 32.
                int16x8_t pair = vmull_s8(vget_low_s8(a), vget_low_s8(wv[i]));
                pair = vmlal_s8(pair, vget_high_s8(a), vget_high_s8(wv[i]));
                acc[j][i] = vpadalq_s16(acc[j][i], pair);
            }
        }
    }
    const size_t columnBytes = p.int8Output ? 4 : 16;
    int32x4_t sums[N];
    for (int j = 0; j < N; ++j) {
        sums[j] = vpaddq_s32(vpaddq_s32(acc[j][0], acc[j][1]), vpaddq_s32(acc[j][2], acc[j][3]));
    }
    int j = 0;
    if (p.int8Output) {
        for (; j + 2 <= N; j += 2) {
            kvxInt8PostPair(out + 4 * j, sums[j], sums[j + 1], (size_t)j, p, true);
        }
    }
    for (; j < N; ++j) {
        kvxInt8PostColumn(out + j * columnBytes, sums[j], (size_t)j, p, true);
    }
}

} // namespace

void KVXMatMulInt8Tile4x4x16Neon(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns) {
    const size_t groupStep = post->weightBlocks * srcDepthQuad * kStepBytes;
    for (size_t z = 0; z < dstDepthQuad; ++z) {
        const int8_t* w = weight + z * groupStep;
        int8_t* out = dst + z * dstStep;
        const KVXInt8PostBlock p = kvxInt8PostBlock(4 * z, post);
        switch (realColumns) {
            case 1:
                runBlock<1>(out, src, w, srcDepthQuad, p);
                break;
            case 2:
                runBlock<2>(out, src, w, srcDepthQuad, p);
                break;
            case 3:
                runBlock<3>(out, src, w, srcDepthQuad, p);
                break;
            default:
                runBlock<4>(out, src, w, srcDepthQuad, p);
                break;
        }
    }
}

} // namespace VostraKVX
