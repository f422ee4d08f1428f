// The generic 8-bit matrix-multiply tiles (4 columns, 4 channels, 16 depth
// bytes per step): the reference of every other tile layout.

#include "backend/cpu/kernels/GemmInt8Kernels.hpp"

#include <math.h>
#include <string.h>
#include "backend/cpu/kernels/GemmInt8Post.hpp"
#include "backend/cpu/kernels/RoundingInt8.hpp"
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace VostraKVX {

namespace {

// Every 64-byte step holds four runs of 16 bytes: one run per column in the source, one per
// channel in the weights.
const int kColumns = 4;
const int kStepBytes = 64;

} // namespace

// Sums each column and channel over the depth in 32 bits, wrapping only inside each pair of
// products, then hands the sum to kvxGemmInt8PostOne. With a depth of 0 the sums stay 0 and the
// post-treatment still runs.
void KVXMatMulInt8Tile4x4x16(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                             size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post, size_t realColumns) {
    // Only 1, 2 or 3 narrows the tile; 0 and anything above 3 mean all four columns. Slots of
    // columns past n are neither read nor written.
    const int n = (realColumns >= 1 && realColumns <= 3) ? (int)realColumns : kColumns;
    // The stride counts weightBlocks blocks, so consecutive z can lie further apart than the one
    // block that is read.
    const size_t groupStep = post->weightBlocks * srcDepthQuad * kStepBytes;
    for (size_t z = 0; z < dstDepthQuad; ++z) {
        const int8_t* w = weight + z * groupStep;
        int32_t acc[kColumns][4] = {};
        for (size_t s = 0; s < srcDepthQuad; ++s) {
            const int8_t* a = src + s * kStepBytes;
            const int8_t* ws = w + s * kStepBytes;
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < 4; ++i) {
                    // Pairs of products in 16 bits (wrapping), then 32.
                    int32_t sum = 0;
                    for (int k = 0; k < 8; ++k) {
                        const int32_t p = a[16 * j + k] * ws[16 * i + k] + a[16 * j + k + 8] * ws[16 * i + k + 8];
                        // Keeps the low 16 bits as a signed value. Two products of -128 x -128
                        // give 32768, which becomes -32768; with weights of at least -127 the
                        // extreme is 2 x 128 x 127 = 32512, which fits.
                        sum += (int16_t)(uint16_t)(uint32_t)p;
                    }
                    acc[j][i] += sum;
                }
            }
        }
        // dstStep counts bytes for float output too, since dst is a byte pointer.
        int8_t* out = dst + z * dstStep;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < 4; ++i) {
                kvxGemmInt8PostOne(out, acc[j][i], j, i, post, z);
            }
        }
    }
}

// Keeps eight 16-bit sums per column and channel and widens them only after the last depth step,
// so it matches exact sums when KVXFastTileInt8IsExact holds for the weights. It applies no input
// scale, and it reads bias for both output kinds, so bias must not be null.
void KVXMatMulInt8Tile4x4x16Fast(int8_t* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                                 size_t dstStep, size_t dstDepthQuad, const QuantPostParams* post,
                                 size_t realColumns) {
    const int n = (realColumns >= 1 && realColumns <= 3) ? (int)realColumns : kColumns;
    for (size_t z = 0; z < dstDepthQuad; ++z) {
        // Groups lie back to back here; weightBlocks plays no part in the stride.
        const int8_t* w = weight + z * srcDepthQuad * kStepBytes;
        int8_t* out = dst + z * dstStep;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < 4; ++i) {
                // Each 16-bit lane runs over the whole depth, wrapping.
                int32_t acc = 0;
#if defined(__aarch64__)
                // Explicit multiply-accumulate: GCC 12 at -O3 vectorises the plain
                // lane loop two depth steps at a time and, vectorising the leftover
                // steps too, loses the second step's sums.
                int16x8_t lanes = vdupq_n_s16(0);
                for (size_t s = 0; s < srcDepthQuad; ++s) {
                    const int8x16_t a = vld1q_s8(src + s * kStepBytes + 16 * j);
                    const int8x16_t ws = vld1q_s8(w + s * kStepBytes + 16 * i);
                    const int16x8_t pair = vmlal_s8(vmull_s8(vget_low_s8(a), vget_low_s8(ws)), vget_high_s8(a),
                                                    vget_high_s8(ws));
                    lanes = vaddq_s16(lanes, pair);
                }
                // The widening add across lanes sums eight 16-bit values into 32 bits, so this
                // last step cannot wrap.
                acc = vaddlvq_s16(lanes);
#else
                uint16_t lanes[8] = {};
                for (size_t s = 0; s < srcDepthQuad; ++s) {
                    const int8_t* a = src + s * kStepBytes + 16 * j;
                    const int8_t* ws = w + s * kStepBytes + 16 * i;
                    for (int k = 0; k < 8; ++k) {
                        // Unsigned lanes make the wrap well defined; the cast to int16_t below
                        // restores the sign.
                        lanes[k] = (uint16_t)(lanes[k] + (uint16_t)(a[k] * ws[k] + a[k + 8] * ws[k + 8]));
                    }
                }
                for (int k = 0; k < 8; ++k) {
                    acc += (int16_t)lanes[k];
                }
#endif
                const size_t c = 4 * z + i;
                float r = (float)acc * post->scale[c];
                r = fmaf(post->weightBiasTerms[c], post->inputSums[j], r);
                r = r + post->bias[c];
                if (post->int8Output != 0) {
                    int32_t q = kvxSaturateInt8(kvxRoundForNarrowing(r));
                    out[4 * j + i] = (int8_t)kvxSaturate(q, post->minValue, post->maxValue);
                    continue;
                }
                if (post->floatMinMax != nullptr) {
                    // The upper bound goes first, so the lower one wins if they cross; a NaN fails
                    // both comparisons and passes through.
                    r = r > post->floatMinMax[1] ? post->floatMinMax[1] : r;
                    r = r < post->floatMinMax[0] ? post->floatMinMax[0] : r;
                }
                ((float*)out)[4 * j + i] = r;
            }
        }
    }
}

// Tests the worst case per lane, with groups back to back as the fast tile reads them. At depth 1,
// two weights of 127 reach 32258 and -32512 and pass; two of -128 reach 32768 and fail.
bool KVXFastTileInt8IsExact(const int8_t* weight, size_t groups, size_t srcDepthQuad) {
    for (size_t g = 0; g < groups; ++g) {
        const int8_t* w = weight + g * srcDepthQuad * kStepBytes;
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 8; ++k) {
                // The largest and smallest running sums of lane k over inputs in [-128, 127].
                int64_t high = 0, low = 0;
                for (size_t s = 0; s < srcDepthQuad; ++s) {
                    for (int h = 0; h < 2; ++h) {
                        const int64_t v = w[s * kStepBytes + 16 * i + k + 8 * h];
                        // Each weight takes the input that pushes furthest: -3 adds 384 to high
                        // and -381 to low. So high never falls and low never rises, and the final
                        // values bound every partial sum too.
                        high += v > 0 ? 127 * v : -128 * v;
                        low += v > 0 ? -128 * v : 127 * v;
                    }
                }
                if (high > INT16_MAX || low < INT16_MIN) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace VostraKVX
