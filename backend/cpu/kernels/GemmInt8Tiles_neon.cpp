// The generic 8-bit tile layout (4 columns, 4 channels, 16 depth bytes per
// step) with Advanced SIMD: the exact tile pairs byte products in 16 bits and
// widens each pair sum into 32 bits; the fast tile keeps 16-bit running sums
// over the whole depth. Plain headers only.

#include "backend/cpu/kernels/GemmInt8Kernels.hpp"

#if !defined(__aarch64__)
#error "GemmInt8Tiles_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>
#include "backend/cpu/kernels/GemmInt8PostNeon.hpp"

namespace VostraKVX {

namespace {

const size_t kStepBytes = 64;

// Per step a[k] w[k] + a[k + 8] w[k + 8] in 16 bits (smull, smlal2), then
// the pair sums added pairwise into 32 bits (sadalp; the first step starts
// them, so nothing is zeroed).
template <int N, bool FIRST>
inline __attribute__((always_inline)) void stepExact(int32x4_t (&acc)[N][4], const int8_t* as, const int8_t* ws) {
    int8x16_t wv[4];
    for (int i = 0; i < 4; ++i) {
        wv[i] = vld1q_s8(ws + 16 * i);
    }
    for (int j = 0; j < N; ++j) {
        const int8x16_t a = vld1q_s8(as + 16 * j);
        for (int i = 0; i < 4; ++i) {
            int16x8_t pair = vmull_s8(vget_low_s8(a), vget_low_s8(wv[i]));
            pair = vmlal_high_s8(pair, a, wv[i]);
            acc[j][i] = FIRST ? vpaddlq_s16(pair) : vpadalq_s16(acc[j][i], pair);
        }
    }
}

// Lane k runs a[k] w[k] + a[k + 8] w[k + 8] over every step in 16 bits,
// wrapping (smlal, smlal2); each lane is widened only at the end.
template <int N, bool FIRST>
inline __attribute__((always_inline)) void stepFast(int16x8_t (&acc)[N][4], const int8_t* as, const int8_t* ws) {
    int8x16_t wv[4];
    for (int i = 0; i < 4; ++i) {
        wv[i] = vld1q_s8(ws + 16 * i);
    }
    for (int j = 0; j < N; ++j) {
        const int8x16_t a = vld1q_s8(as + 16 * j);
        for (int i = 0; i < 4; ++i) {
            const int16x8_t low = FIRST ? vmull_s8(vget_low_s8(a), vget_low_s8(wv[i]))
                                        : vmlal_s8(acc[j][i], vget_low_s8(a), vget_low_s8(wv[i]));
            acc[j][i] = vmlal_high_s8(low, a, wv[i]);
        }
    }
}

template <int N, bool FAST>
inline __attribute__((always_inline)) void columnSums(int32x4_t* sums, const int8_t* src, const int8_t* w, size_t srcDepthQuad) {
    int32x4_t acc[N][4];
    if (FAST) {
        int16x8_t lanes[N][4];
        stepFast<N, true>(lanes, src, w);
        for (size_t s = 1; s < srcDepthQuad; ++s) {
            stepFast<N, false>(lanes, src + s * kStepBytes, w + s * kStepBytes);
        }
        for (int j = 0; j < N; ++j) {
            for (int i = 0; i < 4; ++i) {
                acc[j][i] = vpaddlq_s16(lanes[j][i]);
            }
        }
    } else {
        stepExact<N, true>(acc, src, w);
        for (size_t s = 1; s < srcDepthQuad; ++s) {
            stepExact<N, false>(acc, src + s * kStepBytes, w + s * kStepBytes);
        }
    }
    // sums[j]: the 4 channel sums of column j.
    for (int j = 0; j < N; ++j) {
        sums[j] = vpaddq_s32(vpaddq_s32(acc[j][0], acc[j][1]), vpaddq_s32(acc[j][2], acc[j][3]));
    }
}

template <int N, bool FAST>
inline __attribute__((always_inline)) void runBlock(int8_t* out, const int8_t* src, const int8_t* w,
                                                    size_t srcDepthQuad, const KVXGemmInt8PostBlock& p) {
    int32x4_t sums[N];
    columnSums<N, FAST>(sums, src, w, srcDepthQuad);
    if (p.int8Output && N == 4) {
        kvxGemmInt8PostQuad(out, sums[0], sums[1 % N], sums[2 % N], sums[3 % N], 0, p, true);
        return;
    }
    const size_t columnBytes = p.int8Output ? 4 : 16;
    int j = 0;
    if (p.int8Output) {
        for (; j + 2 <= N; j += 2) {
            kvxGemmInt8PostPair(out + 4 * j, sums[j], sums[j + 1], (size_t)j, p, true);
        }
    }
    for (; j < N; ++j) {
        kvxGemmInt8PostColumn(out + j * columnBytes, sums[j], (size_t)j, p, true);
    }
}

// Without the first scheduling pass: hoisting all 16 products of a step
// ahead of their sums would need more registers than there are, and spill.
#if defined(__GNUC__) && !defined(__clang__)
#define KVX_TILE_SCHEDULE __attribute__((optimize("no-schedule-insns")))
#else
#define KVX_TILE_SCHEDULE
#endif

template <int N, bool FAST>
KVX_TILE_SCHEDULE void runBlocks(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t groupStep) {
    KVXGemmInt8PostBlock p = kvxGemmInt8PostBlock(0, post);
    if (FAST) {
        // Scale only, the bias always added, the destination never read.
        p.inputScales = nullptr;
        p.hasBias = true;
    }
    const float* scale = post->scale;
    const float* weightBias = post->weightBiasTerms;
    const float* bias = post->bias;
    for (size_t z = 0; z < dstDepthQuad; ++z) {
        if (z > 0) {
            kvxGemmInt8PostChannels(p, scale + 4 * z, weightBias + 4 * z, bias != nullptr ? bias + 4 * z : nullptr);
        }
        runBlock<N, FAST>(dst + z * dstStep, src, weight + z * groupStep, srcDepthQuad, p);
    }
}

template <bool FAST>
void runTile(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad, size_t dstStep,
             size_t dstDepthQuad, const QuantPostParams* post, size_t realColumns) {
    // The fast tile's groups follow each other directly.
    const size_t groupStep = (FAST ? 1 : post->weightBlocks) * srcDepthQuad * kStepBytes;
    switch (realColumns) {
        case 1:
            runBlocks<1, FAST>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, groupStep);
            break;
        case 2:
            runBlocks<2, FAST>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, groupStep);
            break;
        case 3:
            runBlocks<3, FAST>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, groupStep);
            break;
        default:
            runBlocks<4, FAST>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, groupStep);
            break;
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
