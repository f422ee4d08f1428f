// Column sums of the matrix-multiply layout: per depth step 10 columns of 8
// bytes. Built with the 8-bit matrix-multiply instructions enabled, so this
// source uses nothing but intrinsics and plain code: no header templates whose
// copies the linker could share with sources that run on every processor.

#include "backend/cpu/kernels/ColumnSumKernels.hpp"

#if !defined(__aarch64__) || !defined(__ARM_FEATURE_MATMUL_INT8)
#error "ColumnSums_i8mm.cpp is built with -march=armv8.2-a+dotprod+i8mm only"
#endif
#include <arm_neon.h>

namespace VostraKVX {

static const int64_t kTileColumns = 10;
static const int64_t kStepBytes = 80;

static inline float _scaleOf(const float* scale, int64_t column, int64_t single) {
    return single != 0 ? scale[0] : scale[column];
}

// Sums `width` columns (10, 8, 4, 2 or 1) starting `first` columns into the
// tile, over the steps of every block; writes rows of `n` floats.
static void _sumPiece(float* dst, const int8_t* tile, const float* scale, int64_t first, int64_t width, int64_t n,
                      int64_t blocks, int64_t blockSteps, int64_t single) {
    // Multiplying two 8-byte columns by two rows of ones gives each column's
    // sum twice: lanes 0 and 1 for the first column, 2 and 3 for the second.
    const int8x16_t ones = vdupq_n_s8(1);
    const int64_t pairs = width / 2;
    for (int64_t b = 0; b < blocks; ++b) {
        int32x4_t acc[5] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
        const int8_t* step = tile + b * blockSteps * kStepBytes + first * 8;
        for (int64_t s = 0; s < blockSteps; ++s, step += kStepBytes) {
            if (width == 1) {
                acc[0] = vmmlaq_s32(acc[0], vcombine_s8(vld1_s8(step), vdup_n_s8(0)), ones);
                continue;
            }
            for (int64_t q = 0; q < pairs; ++q) {
                acc[q] = vmmlaq_s32(acc[q], vld1q_s8(step + 16 * q), ones);
            }
        }
        if (width == 1) {
            dst[b * n + first] = (float)vgetq_lane_s32(acc[0], 0) * _scaleOf(scale, first, single);
            continue;
        }
        for (int64_t q = 0; q < pairs; ++q) {
            const int64_t column = first + 2 * q;
            dst[b * n + column] = (float)vgetq_lane_s32(acc[q], 0) * _scaleOf(scale, column, single);
            dst[b * n + column + 1] = (float)vgetq_lane_s32(acc[q], 2) * _scaleOf(scale, column + 1, single);
        }
    }
}

void KVXInputColumnSumsInt8I8mm(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                const InputSumParams* params) {
    const int64_t depth = params->depthUnits;
    const int64_t blocks = params->blockCount > 0 ? params->blockCount : 1;
    const int64_t blockSteps = depth / blocks;
    const int64_t single = params->singleScale;
    int64_t remain = realColumns;
    while (remain >= kTileColumns) {
        _sumPiece(dst, packedA, scale, 0, kTileColumns, kTileColumns, blocks, blockSteps, single);
        packedA += depth * kStepBytes;
        dst += kTileColumns * blocks;
        if (single == 0) {
            scale += kTileColumns;
        }
        remain -= kTileColumns;
    }
    int64_t first = 0;
    for (int64_t width = 8; width >= 1; width /= 2) {
        if (remain - first >= width) {
            _sumPiece(dst, packedA, scale, first, width, remain, blocks, blockSteps, single);
            first += width;
        }
    }
}

} // namespace VostraKVX
