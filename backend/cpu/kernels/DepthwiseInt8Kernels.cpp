/*
 * Computes a row of 16-channel depthwise outputs in scalar code, one pixel at a time: sum the
 * window in 32 bits, then scale, round and clamp.
 */
#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"

#include "backend/cpu/kernels/RoundingInt8.hpp"

namespace VostraKVX {

void KVXConvDepthwiseLineInt8(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                              size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                              size_t dilateYStep, const uint8_t* indexTable) {
    (void)indexTable;
    for (size_t x = 0; x < width; ++x) {
        int32_t acc[16];
        for (int c = 0; c < 16; ++c) {
            acc[c] = post->biasInt32[c];
        }
        const int8_t* origin = src + x * srcWStep;
        for (size_t fy = 0; fy < fh; ++fy) {
            for (size_t fx = 0; fx < fw; ++fx) {
                const int8_t* s = origin + fy * dilateYStep + fx * dilateXStep;
                // Weights advance 16 per tap, row by row: with fw = 3, fy = 1 and fx = 2 select
                // tap 5, at byte 80.
                const int8_t* w = weight + (fy * fw + fx) * 16;
                for (int c = 0; c < 16; ++c) {
                    acc[c] += (int32_t)((int16_t)s[c] * (int16_t)w[c]);
                }
            }
        }
        for (int c = 0; c < 16; ++c) {
            const float r = (float)acc[c] * post->scale[c];
            // Saturation precedes the clamp: a sum of 300 scaled by 0.5 gives 150, then 127, then
            // at most maxValue.
            const int32_t q = kvxSaturateInt8(kvxRoundForNarrowing(r));
            dst[16 * x + c] = (int8_t)kvxSaturate(q, post->minValue, post->maxValue);
        }
    }
}

} // namespace VostraKVX
