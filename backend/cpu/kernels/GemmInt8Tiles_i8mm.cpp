// The 8-bit matrix-multiply tile: 10 columns by 8 output channels, 8 depth
// bytes per step. Built with the 8-bit matrix-multiply instructions enabled;
// plain headers only.

#include "backend/cpu/kernels/GemmInt8Kernels.hpp"

#if !defined(__aarch64__) || !defined(__ARM_FEATURE_MATMUL_INT8)
#error "GemmInt8Tiles_i8mm.cpp is built with -march=armv8.2-a+dotprod+i8mm only"
#endif
#include <arm_neon.h>
#include "backend/cpu/kernels/GemmInt8PostNeon.hpp"

namespace VostraKVX {

namespace {

// One depth step holds 8 bytes for each of 10 columns. The step keeps this length when fewer
// columns are real.
const size_t kStepBytes = 80;
// 8 channels by 8 depth bytes, stored as four 16-byte vectors of two channels each.
const size_t kGroupStepBytes = 64;

// The sums of one 8-channel group (HALVES 4) or of its first 4 channels
// (HALVES 2), all constant bounds so the accumulators stay in registers.
template <int PAIRS, int HALVES>
void accumulate(int32x4_t (*acc)[4], const int8_t* a, const int8_t* w, size_t srcDepthQuad) {
    // All four accumulators of a pair are cleared even when HALVES is 2; the last two then stay
    // zero and are not read. With no depth steps the sums are simply zero.
    for (int m = 0; m < PAIRS; ++m) {
        for (int k = 0; k < 4; ++k) {
            acc[m][k] = vdupq_n_s32(0);
        }
    }
    for (size_t s = 0; s < srcDepthQuad; ++s) {
        const int8_t* as = a + s * kStepBytes;
        const int8_t* ws = w + s * kGroupStepBytes;
        int8x16_t b[HALVES];
        for (int k = 0; k < HALVES; ++k) {
            b[k] = vld1q_s8(ws + 16 * k);
        }
        for (int m = 0; m < PAIRS; ++m) {
            const int8x16_t v = vld1q_s8(as + 16 * m);
            for (int k = 0; k < HALVES; ++k) {
                // The instruction treats both vectors as two rows of 8 bytes and adds the 2 by 2
                // table of their dot products. One call thus advances two columns by two channels,
                // in the lane order given for runColumns.
                acc[m][k] = vmmlaq_s32(acc[m][k], v, b[k]);
            }
        }
    }
}

// Columns [first, first + 2 * PAIRS) of the tile, storing the first `store`.
// acc[m][n]: columns 2m, 2m+1 by channels 2n, 2n+1, as {c0 n0, c0 n1, c1 n0, c1 n1}.
template <int PAIRS>
void runColumns(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad, size_t dstStep,
                size_t dstDepthQuad, const QuantPostParams* post, size_t first, size_t store, size_t groupStride,
                size_t columnBytes) {
    // Each column takes 8 bytes of a step, and a 16-byte load covers two of them. The pieces run
    // in the order 8, 4, 2, 1, so first is even and the loads line up with the packed pairs.
    const int8_t* a = src + 8 * first;
    for (size_t z = 0; z < dstDepthQuad; z += 2) {
        const bool both = z + 1 < dstDepthQuad;
        const int8_t* w = weight + (z / 2) * groupStride;
        int32x4_t acc[PAIRS][4];
        if (both) {
            // The group's weights are walked once for both channel blocks; the loop over h then
            // picks the sums of each block. A last odd block accumulates only channels 0 to 3 of
            // its group.
            accumulate<PAIRS, 4>(acc, a, w, srcDepthQuad);
        } else {
            accumulate<PAIRS, 2>(acc, a, w, srcDepthQuad);
        }
        for (int h = 0; h < (both ? 2 : 1); ++h) {
            int8_t* out = dst + (z + h) * dstStep + first * columnBytes;
            const KVXGemmInt8PostBlock p = kvxGemmInt8PostBlock(4 * (z + h), post);
            if (p.int8Output && store == 2 * PAIRS) {
                // Every column: a loop of constant count, so the sums stay in registers.
                int32x4_t columns[2 * PAIRS];
                for (int m = 0; m < PAIRS; ++m) {
                    // Each accumulator mixes two columns, so they are separated by 64-bit halves.
                    // lo holds {c0 n0, c0 n1, c1 n0, c1 n1} and hi the same for n2 and n3; the
                    // first zip gives column c0 with channels n0 to n3, the second gives c1.
                    const int64x2_t lo = vreinterpretq_s64_s32(acc[m][2 * h]);
                    const int64x2_t hi = vreinterpretq_s64_s32(acc[m][2 * h + 1]);
                    columns[2 * m] = vreinterpretq_s32_s64(vzip1q_s64(lo, hi));
                    columns[2 * m + 1] = vreinterpretq_s32_s64(vzip2q_s64(lo, hi));
                }
                int m = 0;
                // Two pairs make four columns of 4 bytes each, so a pair advances the output by 8
                // bytes. With PAIRS 5, quads start at bytes 0 and 16, and the remaining pair at
                // byte 32 holds columns 8 and 9.
                for (; m + 2 <= PAIRS; m += 2) {
                    kvxGemmInt8PostQuad(out + 8 * m, columns[2 * m], columns[2 * m + 1], columns[2 * m + 2], columns[2 * m + 3],
                                    first + 2 * m, p);
                }
                if (m < PAIRS) {
                    kvxGemmInt8PostPair(out + 8 * m, columns[2 * m], columns[2 * m + 1], first + 2 * m, p);
                }
                continue;
            }
            // Wider output and the single leftover column come here. Both columns of a pair are
            // unpacked, but c1 is stored only if it lies within store, so one real column never
            // writes a second.
            for (size_t j = 0; j < store; j += 2) {
                const int64x2_t lo = vreinterpretq_s64_s32(acc[j / 2][2 * h]);
                const int64x2_t hi = vreinterpretq_s64_s32(acc[j / 2][2 * h + 1]);
                const int32x4_t c0 = vreinterpretq_s32_s64(vzip1q_s64(lo, hi));
                const int32x4_t c1 = vreinterpretq_s32_s64(vzip2q_s64(lo, hi));
                if (p.int8Output && j + 2 <= store) {
                    kvxGemmInt8PostPair(out + 4 * j, c0, c1, first + j, p);
                    continue;
                }
                kvxGemmInt8PostColumn(out + j * columnBytes, c0, first + j, p);
                if (j + 1 < store) {
                    kvxGemmInt8PostColumn(out + (j + 1) * columnBytes, c1, first + j + 1, p);
                }
            }
        }
    }
}

} // namespace

void KVXMatMulInt8Tile10x8x8I8mm(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns) {
    // Bytes from one 8-channel group to the next, across all weightBlocks: 2 blocks of 5 depth
    // steps give 640.
    const size_t groupStride = post->weightBlocks * srcDepthQuad * kGroupStepBytes;
    const size_t columnBytes = post->int8Output != 0 ? 4 : 16;
    // Counts above 10 are treated as 10, the width of the packed step; a count of 0 falls through
    // every branch and writes nothing.
    const size_t n = realColumns > 10 ? 10 : realColumns;
    if (n == 10) {
        runColumns<5>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, 0, 10, groupStride, columnBytes);
        return;
    }
    // Pieces of 8, 4, 2 and 1 columns; every pair read lies inside the 80-byte step.
    size_t first = 0;
    // The sizes are tried from large to small, each at most once: n = 7 runs as 4, 2 and 1, while
    // n = 9 runs as 8 and 1.
    if (n - first >= 8) {
        runColumns<4>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, first, 8, groupStride,
                      columnBytes);
        first += 8;
    }
    if (n - first >= 4) {
        runColumns<2>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, first, 4, groupStride,
                      columnBytes);
        first += 4;
    }
    if (n - first >= 2) {
        runColumns<1>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, first, 2, groupStride,
                      columnBytes);
        first += 2;
    }
    // One column still needs a whole pair of input, but stores only its first half. For n = 9 the
    // load covers bytes 64 to 79, the end of the step.
    if (n > first) {
        runColumns<1>(dst, src, weight, srcDepthQuad, dstStep, dstDepthQuad, post, first, 1, groupStride,
                      columnBytes);
    }
}

} // namespace VostraKVX
