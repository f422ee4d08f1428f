// The portable 8-bit tile layout (4 columns, 4 channels, 16 depth bytes per
// step) with Advanced SIMD: the exact tile pairs byte products in 16 bits and
// widens each pair sum into 32 bits; the fast tile keeps 16-bit running sums
// over the whole depth. Plain headers only.

#include "backend/cpu/kernels/Int8GemmKernels.hpp"

#if !defined(__aarch64__)
#error "Int8GemmTiles_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>
#include "backend/cpu/kernels/Int8GemmPostNeon.hpp"

namespace VostraKVX {

namespace {

const size_t kStepBytes = 64;

// sums[j]: the 4 channel sums of column j, from 16 per-pair vectors acc[j][i].
template <int N>
inline void reduceColumns(int32x4_t* sums, const int32x4_t (*acc)[4]) {
    for (int j = 0; j < N; ++j) {
        sums[j] = vpaddq_s32(vpaddq_s32(acc[j][0], acc[j][1]), vpaddq_s32(acc[j][2], acc[j][3]));
    }
}

// Per step a[k] w[k] + a[k + 8] w[k + 8] in 16 bits (smull, smlal2), then
// the pair sums added pairwise into 32 bits (sadalp).
template <int N>
inline void sumsExact(int32x4_t* sums, const int8_t* src, const int8_t* w, size_t srcDepthQuad) {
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
                int16x8_t pair = vmull_s8(vget_low_s8(a), vget_low_s8(wv[i]));
                pair = vmlal_high_s8(pair, a, wv[i]);
                acc[j][i] = vpadalq_s16(acc[j][i], pair);
            }
        }
    }
    reduceColumns<N>(sums, acc);
}

// Lane k runs a[k] w[k] + a[k + 8] w[k + 8] over every step in 16 bits,
// wrapping (smlal, smlal2); each lane is widened only at the end.
template <int N>
inline void sumsFast(int32x4_t* sums, const int8_t* src, const int8_t* w, size_t srcDepthQuad) {
    int16x8_t acc[N][4];
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < 4; ++i) {
            acc[j][i] = vdupq_n_s16(0);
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
                acc[j][i] = vmlal_s8(acc[j][i], vget_low_s8(a), vget_low_s8(wv[i]));
                acc[j][i] = vmlal_high_s8(acc[j][i], a, wv[i]);
            }
        }
    }
    int32x4_t wide[N][4];
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < 4; ++i) {
            wide[j][i] = vpaddlq_s16(acc[j][i]);
        }
    }
    reduceColumns<N>(sums, wide);
}

template <int N, bool FAST>
void runBlock(int8_t* out, const int8_t* src, const int8_t* w, size_t srcDepthQuad, const KVXInt8PostBlock& p) {
    int32x4_t sums[N];
    if (FAST) {
        sumsFast<N>(sums, src, w, srcDepthQuad);
    } else {
        sumsExact<N>(sums, src, w, srcDepthQuad);
    }
    if (p.int8Output && N == 4) {
        kvxInt8PostQuad(out, sums, 0, p, true);
        return;
    }
    const size_t columnBytes = p.int8Output ? 4 : 16;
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

template <bool FAST>
void runTile(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad, size_t dstStep,
             size_t dstDepthQuad, const QuantPostParams* post, size_t realColumns) {
    // The fast tile's groups follow each other directly.
    const size_t groupStep = (FAST ? 1 : post->weightBlocks) * srcDepthQuad * kStepBytes;
    for (size_t z = 0; z < dstDepthQuad; ++z) {
        const int8_t* w = weight + z * groupStep;
        int8_t* out = dst + z * dstStep;
        KVXInt8PostBlock p = kvxInt8PostBlock(4 * z, post);
        if (FAST) {
            // Scale only, the bias always added, the destination never read.
            p.inputScales = nullptr;
            p.hasBias = true;
        }
        switch (realColumns) {
            case 1:
                runBlock<1, FAST>(out, src, w, srcDepthQuad, p);
                break;
            case 2:
                runBlock<2, FAST>(out, src, w, srcDepthQuad, p);
                break;
            case 3:
                runBlock<3, FAST>(out, src, w, srcDepthQuad, p);
                break;
            default:
                runBlock<4, FAST>(out, src, w, srcDepthQuad, p);
                break;
        }
    }
}

} // namespace

void KVXMatMulInt8Tile4x4x16Neon(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns) {
    runTile<false>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, realColumns);
}

void KVXMatMulInt8Tile4x4x16FastNeon(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                     size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                     size_t realColumns) {
    runTile<true>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, realColumns);
}

} // namespace VostraKVX
