// Column sums of the dot-product layout: per depth step 12 columns of 4 bytes.
// Built with the dot-product instructions enabled, so this source uses nothing
// but intrinsics and plain code: no header templates whose copies the linker
// could share with sources that run on every processor.

#include "backend/cpu/kernels/ColumnSumKernels.hpp"

#include <string.h>

#if !defined(__aarch64__) || !defined(__ARM_FEATURE_DOTPROD)
#error "ColumnSums_dotprod.cpp is built with -march=armv8.2-a+dotprod only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

static const int kTileColumns = 12;
static const int kStepBytes = 48;

static inline float _scaleOf(const float* scale, int64_t column, int64_t single) {
    return single != 0 ? scale[0] : scale[column];
}

void KVXInputColumnSumsInt8Sdot(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                const InputSumParams* params) {
    const int64_t depth = params->depthUnits;
    const int64_t blocks = params->blockCount > 0 ? params->blockCount : 1;
    const int64_t blockSteps = depth / blocks;
    const int64_t single = params->singleScale;
    const int8x16_t ones = vdupq_n_s8(1);
    int64_t remain = realColumns;
    while (remain >= kTileColumns) {
        for (int64_t b = 0; b < blocks; ++b) {
            int32x4_t acc0 = vdupq_n_s32(0), acc1 = vdupq_n_s32(0), acc2 = vdupq_n_s32(0);
            const int8_t* step = packedA + b * blockSteps * kStepBytes;
            for (int64_t s = 0; s < blockSteps; ++s, step += kStepBytes) {
                acc0 = vdotq_s32(acc0, vld1q_s8(step), ones);
                acc1 = vdotq_s32(acc1, vld1q_s8(step + 16), ones);
                acc2 = vdotq_s32(acc2, vld1q_s8(step + 32), ones);
            }
            int32_t sums[kTileColumns];
            vst1q_s32(sums, acc0);
            vst1q_s32(sums + 4, acc1);
            vst1q_s32(sums + 8, acc2);
            for (int j = 0; j < kTileColumns; ++j) {
                dst[b * kTileColumns + j] = (float)sums[j] * _scaleOf(scale, j, single);
            }
        }
        packedA += depth * kStepBytes;
        dst += kTileColumns * blocks;
        if (single == 0) {
            scale += kTileColumns;
        }
        remain -= kTileColumns;
    }
    if (remain <= 0) {
        return;
    }
    // The last tile: pieces of 2 columns, then one, each reading its 4-byte
    // slots of every 48-byte step; rows hold the remaining columns.
    const int64_t n = remain;
    const int8x8_t ones8 = vdup_n_s8(1);
    for (int64_t first = 0; first < n;) {
        const int64_t width = n - first >= 2 ? 2 : 1;
        for (int64_t b = 0; b < blocks; ++b) {
            int32x2_t acc = vdup_n_s32(0);
            const int8_t* step = packedA + b * blockSteps * kStepBytes + first * 4;
            for (int64_t s = 0; s < blockSteps; ++s, step += kStepBytes) {
                int8x8_t v;
                if (width == 2) {
                    v = vld1_s8(step);
                } else {
                    int32_t word;
                    ::memcpy(&word, step, 4);
                    v = vreinterpret_s8_s32(vset_lane_s32(word, vdup_n_s32(0), 0));
                }
                acc = vdot_s32(acc, v, ones8);
            }
            dst[b * n + first] = (float)vget_lane_s32(acc, 0) * _scaleOf(scale, first, single);
            if (width == 2) {
                dst[b * n + first + 1] = (float)vget_lane_s32(acc, 1) * _scaleOf(scale, first + 1, single);
            }
        }
        first += width;
    }
}

} // namespace VostraKVX
