/*
 * Reduces regions of a four-lane feature map to one pixel per bin. Pooling scans a rectangle of
 * pixels directly, while the two align kernels walk prepared lists of four indices and four
 * weights per sample. The lists are stored bin by bin and must hold samplesPerBin entries for each
 * bin.
 */
#include <float.h>
#include <math.h>
#include "backend/cpu/kernels/LaneOps.hpp"
#include "backend/cpu/kernels/SamplingKernels.hpp"

namespace VostraKVX {

void KVXRoiPoolMaxC4(float* dst, const float* src, int rows, int cols, int rowStrideC4) {
    float m[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (int r = 0; r < rows; ++r) {
        // The stride counts pixels of four floats, not floats.
        const float* row = src + 4 * (size_t)r * rowStrideC4;
        for (int c = 0; c < cols; ++c) {
            for (int k = 0; k < 4; ++k) {
                m[k] = kvxMaxNaN(m[k], row[4 * c + k]);
            }
        }
    }
    for (int k = 0; k < 4; ++k) {
        dst[k] = m[k];
    }
}

// The bilinear value of one sample entry in lane k; an entry outside the map is 0.
static inline float _sample(const float* src, const RoiSampleIndex& at, const RoiSampleWeight& w, int k) {
    // Only the first index marks an entry as outside; the other three are then never read.
    if (at[0] < 0) {
        return 0.0f;
    }
    float v = src[4 * (size_t)at[0] + k] * w[0];
    v       = fmaf(src[4 * (size_t)at[1] + k], w[1], v);
    v       = fmaf(src[4 * (size_t)at[2] + k], w[2], v);
    return fmaf(src[4 * (size_t)at[3] + k], w[3], v);
}

void KVXRoiAlignMaxC4(float* dst, const float* src, const RoiSampleIndices* indices, const RoiSampleWeights* weights,
                      int samplesPerBin, int pooledHeight, int pooledWidth) {
    const int bins = pooledHeight * pooledWidth;
    for (int bin = 0; bin < bins; ++bin) {
        float m[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (int s = 0; s < samplesPerBin; ++s) {
            // With 4 samples per bin, sample 1 of bin 2 is entry 9.
            const size_t e = (size_t)bin * samplesPerBin + s;
            for (int k = 0; k < 4; ++k) {
                // An outside sample is not skipped here but enters the reduction as 0.
                m[k] = kvxMaxNaN(m[k], _sample(src, (*indices)[e], (*weights)[e], k));
            }
        }
        for (int k = 0; k < 4; ++k) {
            dst[4 * bin + k] = samplesPerBin > 0 ? m[k] : 0.0f;
        }
    }
}

void KVXRoiAlignAvgC4(float* dst, const float* src, const RoiSampleIndices* indices, const RoiSampleWeights* weights,
                      int samplesPerBin, int pooledHeight, int pooledWidth) {
    const int bins  = pooledHeight * pooledWidth;
    // Outside samples still count in the divisor: three samples of 8 and one outside give 24 *
    // 0.25 = 6. The test avoids dividing by zero for empty bins.
    const float inv = samplesPerBin > 0 ? 1.0f / (float)samplesPerBin : 0.0f;
    for (int bin = 0; bin < bins; ++bin) {
        float sum[4] = {0, 0, 0, 0};
        for (int s = 0; s < samplesPerBin; ++s) {
            const size_t e = (size_t)bin * samplesPerBin + s;
            const auto& at = (*indices)[e];
            const auto& w  = (*weights)[e];
            if (at[0] < 0) {
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                // The four products are fused straight into the running sum, so rounding differs
                // from adding finished _sample values.
                float v = fmaf(src[4 * (size_t)at[0] + k], w[0], sum[k]);
                v       = fmaf(src[4 * (size_t)at[1] + k], w[1], v);
                v       = fmaf(src[4 * (size_t)at[2] + k], w[2], v);
                sum[k]  = fmaf(src[4 * (size_t)at[3] + k], w[3], v);
            }
        }
        for (int k = 0; k < 4; ++k) {
            dst[4 * bin + k] = sum[k] * inv;
        }
    }
}

} // namespace VostraKVX
