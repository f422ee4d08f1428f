// The dot-product 8-bit tile: 12 columns by 8 output channels, 4 depth bytes
// per step. Built with the dot-product instructions enabled; plain headers only.

#include "backend/cpu/kernels/GemmInt8Kernels.hpp"

#if !defined(__aarch64__) || !defined(__ARM_FEATURE_DOTPROD)
#error "GemmInt8Tiles_dotprod.cpp is built with -march=armv8.2-a+dotprod only"
#endif
#include <arm_neon.h>
#include "backend/cpu/kernels/GemmInt8PostNeon.hpp"

namespace VostraKVX {

namespace {

// One depth step holds 4 bytes for each of 12 columns, so 48 bytes of input. This length holds for
// narrow tiles too, since the packed input is stepped by it whatever the number of columns stored.
const size_t kStepBytes = 48;
// Weights come in groups of 8 channels with 4 depth bytes each: the first 16 bytes feed channels 0
// to 3, the last 16 feed channels 4 to 7.
const size_t kGroupStepBytes = 32;

// Four columns (the 16 bytes of `a`) against the 4 channels of `w`.
inline void dot4(int32x4_t* acc, int8x16_t w, int8x16_t a) {
    // The lane number picks one column's 4 depth bytes and multiplies them with every channel's 4
    // weight bytes. Each accumulator therefore already holds one column's 4 channel sums in output
    // order, and no transpose is needed before storing.
    acc[0] = vdotq_laneq_s32(acc[0], w, a, 0);
    acc[1] = vdotq_laneq_s32(acc[1], w, a, 1);
    acc[2] = vdotq_laneq_s32(acc[2], w, a, 2);
    acc[3] = vdotq_laneq_s32(acc[3], w, a, 3);
}

// Post-treats and stores `store` columns of one output block.
inline void storeColumns(int8_t* out, const int32x4_t* acc, size_t store, size_t first, size_t columnBytes,
                         const KVXGemmInt8PostBlock& p) {
    // Pairs are taken only for 8-bit output, where a column is 4 bytes wide. With store 3, columns
    // 0 and 1 go as a pair and column 2 is written alone at byte 8; wider output goes column by
    // column from the start.
    size_t j = 0;
    if (p.int8Output) {
        for (; j + 2 <= store; j += 2) {
            kvxGemmInt8PostPair(out + 4 * j, acc[j], acc[j + 1], first + j, p);
        }
    }
    for (; j < store; ++j) {
        kvxGemmInt8PostColumn(out + j * columnBytes, acc[j], first + j, p);
    }
}

// Columns [first, first + 4 * QUADS) of the tile, storing the first `store`.
template <int QUADS>
void runColumns(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad, size_t dstStep,
                size_t dstDepthQuad, const QuantPostParams* post, size_t first, size_t store, size_t groupStride,
                size_t columnBytes) {
    // A column owns 4 bytes of each step, so first = 8 starts at byte 32 and one quad ends exactly
    // at byte 48.
    const int8_t* a = src + 4 * first;
    // z counts blocks of 4 output channels, while weights are grouped by 8, hence two blocks per
    // pass. With dstDepthQuad 3, z = 0 fills both halves and z = 2 fills only the first.
    for (size_t z = 0; z < dstDepthQuad; z += 2) {
        const bool both = z + 1 < dstDepthQuad;
        const int8_t* w = weight + (z / 2) * groupStride;
        int32x4_t acc0[4 * QUADS], acc1[4 * QUADS];
        for (int k = 0; k < 4 * QUADS; ++k) {
            acc0[k] = vdupq_n_s32(0);
            acc1[k] = vdupq_n_s32(0);
        }
        if (both) {
            for (size_t s = 0; s < srcDepthQuad; ++s) {
                const int8_t* as = a + s * kStepBytes;
                const int8x16_t w0 = vld1q_s8(w + s * kGroupStepBytes);
                const int8x16_t w1 = vld1q_s8(w + s * kGroupStepBytes + 16);
                for (int q = 0; q < QUADS; ++q) {
                    const int8x16_t v = vld1q_s8(as + 16 * q);
                    dot4(acc0 + 4 * q, w0, v);
                    dot4(acc1 + 4 * q, w1, v);
                }
            }
        } else {
            // A last odd block reads just the first 16 bytes of each weight step, but still
            // advances by the full 32 because the group layout does not shrink.
            for (size_t s = 0; s < srcDepthQuad; ++s) {
                const int8_t* as = a + s * kStepBytes;
                const int8x16_t w0 = vld1q_s8(w + s * kGroupStepBytes);
                for (int q = 0; q < QUADS; ++q) {
                    dot4(acc0 + 4 * q, w0, vld1q_s8(as + 16 * q));
                }
            }
        }
        int8_t* out0 = dst + z * dstStep + first * columnBytes;
        storeColumns(out0, acc0, store, first, columnBytes, kvxGemmInt8PostBlock(4 * z, post));
        if (both) {
            storeColumns(out0 + dstStep, acc1, store, first, columnBytes, kvxGemmInt8PostBlock(4 * z + 4, post));
        }
    }
}

} // namespace

void KVXMatMulInt8Tile12x8x4Sdot(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns) {
    // Distance between 8-channel groups, counted over all weightBlocks: 2 blocks of 10 depth steps
    // put the next group 640 bytes on.
    const size_t groupStride = post->weightBlocks * srcDepthQuad * kGroupStepBytes;
    const size_t columnBytes = post->int8Output != 0 ? 4 : 16;
    const size_t n = realColumns > 12 ? 12 : realColumns;
    if (n == 12) {
        runColumns<3>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, 0, 12, groupStride, columnBytes);
        return;
    }
    // Pieces of 8 and 4 columns, then the last 1 to 3 in one quad; the input
    // step stays 48 bytes long, so every quad read lies inside it.
    size_t first = 0;
    // With n = 11 this stores columns 0 to 7, and the last call below stores 8 to 10. With n = 0
    // no piece runs and nothing is written.
    if (n - first >= 8) {
        runColumns<2>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, first, 8, groupStride,
                      columnBytes);
        first += 8;
    }
    if (n - first >= 4) {
        runColumns<1>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, first, 4, groupStride,
                      columnBytes);
        first += 4;
    }
    // The full quad is computed, but only n - first columns are stored, so the output past the
    // real columns stays untouched. Here first is at most 8, as 12 columns returned earlier.
    if (n > first) {
        runColumns<1>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, first, n - first, groupStride,
                      columnBytes);
    }
}

} // namespace VostraKVX
