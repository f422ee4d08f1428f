/*
 * Resamples in two passes: the sample kernels blend pixels along a row into an intermediate line,
 * and the line kernels blend such lines into output. In 8-bit bilinear the lines carry a factor of
 * 128, and the second pass removes both factors with one shift. In 8-bit cubic the first pass
 * subtracts the zero point and the second adds it back, so both must get the same one. The float
 * kernels ignore that argument.
 */
#include "backend/cpu/kernels/ResizeKernels.hpp"

#include <math.h>
#include "backend/cpu/kernels/QuantizeScalar.hpp"

namespace VostraKVX {

void KVXResizeBilinearSampleFloat(const float* src, float* dst, const int32_t* positions, const float* factors,
                                  const int8_t*, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const float t  = factors[i];
        const float s  = 1.0f - t;
        // Positions count whole pixels, two entries per output, and are used without a range
        // check, so they must already be clamped to the row.
        const float* a = src + 4 * (size_t)positions[2 * i];
        const float* b = src + 4 * (size_t)positions[2 * i + 1];
        for (int k = 0; k < 4; ++k) {
            dst[4 * i + k] = fmaf(b[k], t, a[k] * s);
        }
    }
}

void KVXResizeBilinearLineFloat(float* dst, const float* row0, const float* row1, const float* factor,
                                const int8_t*, size_t count) {
    const float t = *factor;
    const float s = 1.0f - t;
    for (size_t i = 0; i < 4 * count; ++i) {
        dst[i] = fmaf(row1[i], t, row0[i] * s);
    }
}

// The weights follow two cubics: 1.25x^3 - 2.25x^2 + 1 for the two near taps and -0.75d^3 +
// 3.75d^2 - 6d + 3 for the two far ones. At t = 0.5 they are -0.09375, 0.59375, 0.59375 and
// -0.09375, which add up to 1.
void KVXCubicWeightsFloat(float t, float* w) {
    w[1] = fmaf(t * t, fmaf(t, 1.25f, -2.25f), 1.0f);
    const float u = 1.0f - t;
    {
        const float a  = fmaf(u * u, -2.25f, 1.0f);
        const double b = (double)u * ((double)u * 1.25);
        w[2]           = (float)fma(b, (double)u, (double)a);
    }
    // These are the distances from the sample point to the first and the last tap.
    const float ds[2] = {1.0f + t, 2.0f - t};
    for (int k = 0; k < 2; ++k) {
        const float d  = ds[k];
        const float a  = fmaf(-6.0f, d, 3.0f);
        const double b = fma((double)d * (double)d, 3.75, (double)a);
        const float c  = d * ((d * 0.75f) * d);
        w[k == 0 ? 0 : 3] = (float)(b - (double)c);
    }
}

// The same cubics as in KVXCubicWeightsFloat, but grouped differently and kept in single
// precision. The last bits can differ, so the two functions are not interchangeable where exact
// results matter.
void KVXCubicWeightsInt8(float t, float* w) {
    auto inner = [](float x) {
        const float x2 = x * x;
        const float x3 = x * x2;
        return fmaf(-2.25f, x2, 1.25f * x3) + 1.0f;
    };
    auto outer = [](float d) {
        const float d2 = d * d;
        const float d3 = d2 * d;
        return fmaf(-6.0f, d, fmaf(3.75f, d2, -0.75f * d3)) + 3.0f;
    };
    const float u = 1.0f - t;
    w[0]          = outer(t + 1.0f);
    w[1]          = inner(t);
    w[2]          = inner(u);
    w[3]          = outer(u + 1.0f);
}

void KVXResizeCubicSampleFloat(const float* src, float* dst, const int32_t* positions, const float* factors,
                               const int8_t*, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        float w[4];
        KVXCubicWeightsFloat(factors[i], w);
        const float* x[4];
        for (int k = 0; k < 4; ++k) {
            x[k] = src + 4 * (size_t)positions[4 * i + k];
        }
        for (int k = 0; k < 4; ++k) {
            // The sum starts at tap 1, while the line kernel starts at row 0. Each fused step
            // rounds, so reordering the taps can change the result.
            float v = x[1][k] * w[1];
            v       = fmaf(x[0][k], w[0], v);
            v       = fmaf(x[2][k], w[2], v);
            v       = fmaf(x[3][k], w[3], v);
            dst[4 * i + k] = v;
        }
    }
}

void KVXResizeCubicLineFloat(float* dst, const float* row0, const float* row1, const float* row2,
                             const float* row3, const float* factor, const int8_t*, size_t count) {
    float w[4];
    KVXCubicWeightsFloat(*factor, w);
    for (size_t i = 0; i < 4 * count; ++i) {
        float v = row0[i] * w[0];
        v       = fmaf(row1[i], w[1], v);
        v       = fmaf(row2[i], w[2], v);
        v       = fmaf(row3[i], w[3], v);
        dst[i]  = v;
    }
}

// Weights that hold 128, rounded halves away from zero: their sum may be 129.
static inline void _bilinearWeightsInt8(float t, int32_t& w0, int32_t& w1) {
    // At t = 1/256 the products are 0.5 and 127.5, which round to 1 and 128 and so give 129.
    w1 = (int32_t)roundf(t * 128.0f);
    w0 = (int32_t)roundf((1.0f - t) * 128.0f);
}

void KVXResizeBilinearSampleInt8(const int8_t* src, int16_t* dst, const int32_t* positions, const float* factors,
                                 const int8_t*, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int32_t w0, w1;
        _bilinearWeightsInt8(factors[i], w0, w1);
        const int8_t* a = src + 8 * (size_t)positions[2 * i];
        const int8_t* b = src + 8 * (size_t)positions[2 * i + 1];
        for (int k = 0; k < 8; ++k) {
            // For fractions from 0 to 1 the magnitude is at most 128 * 129 = 16512, which fits
            // int16.
            dst[8 * i + k] = (int16_t)((int32_t)a[k] * w0 + (int32_t)b[k] * w1);
        }
    }
}

void KVXResizeBilinearLineInt8(int8_t* dst, const int16_t* row0, const int16_t* row1, const float* factor,
                               const int8_t*, size_t count) {
    int32_t w0, w1;
    _bilinearWeightsInt8(*factor, w0, w1);
    for (size_t i = 0; i < 8 * count; ++i) {
        // The shift by 14 divides by 128 * 128 and rounds down. Pixels 10 and 20 at half way give
        // 1920; two such lines give 1920 * 128 = 245760, and the shift leaves 15.
        const int32_t acc = (int32_t)row0[i] * w0 + (int32_t)row1[i] * w1;
        // Saturation is needed even for plain blends: with both weight sums at 129, a constant 127
        // comes out of the shift as 128.
        dst[i]            = kvxSaturateInt8(acc >> 14);
    }
}

void KVXResizeCubicSampleInt8(const int8_t* src, float* dst, const int32_t* positions, const float* factors,
                              const int8_t* zero, size_t count) {
    const int32_t z = *zero;
    for (size_t i = 0; i < count; ++i) {
        float w[4];
        KVXCubicWeightsInt8(factors[i], w);
        const int8_t* x[4];
        for (int k = 0; k < 4; ++k) {
            x[k] = src + 16 * (size_t)positions[4 * i + k];
        }
        for (int k = 0; k < 16; ++k) {
            float v = (float)((int32_t)x[0][k] - z) * w[0];
            v       = fmaf((float)((int32_t)x[1][k] - z), w[1], v);
            v       = fmaf((float)((int32_t)x[2][k] - z), w[2], v);
            v       = fmaf((float)((int32_t)x[3][k] - z), w[3], v);
            dst[16 * i + k] = v;
        }
    }
}

void KVXResizeCubicLineInt8(int8_t* dst, const float* row0, const float* row1, const float* row2,
                            const float* row3, const float* factor, const int8_t* zero, size_t count, ssize_t min,
                            ssize_t max) {
    float w[4];
    KVXCubicWeightsInt8(*factor, w);
    const int32_t z  = *zero;
    const int8_t lo  = (int8_t)min;
    const int8_t hi  = (int8_t)max;
    for (size_t i = 0; i < 16 * count; ++i) {
        float v = row0[i] * w[0];
        v       = fmaf(row1[i], w[1], v);
        v       = fmaf(row2[i], w[2], v);
        v       = fmaf(row3[i], w[3], v);
        // Rounded halves away from zero, saturated to 16 then 8 bits.
        float r   = roundf(v);
        // Limiting to 16 bits here also keeps the later addition of the zero point far from int32
        // overflow.
        int32_t q = r >= 32767.0f ? 32767 : (r <= -32768.0f ? -32768 : (int32_t)r);
        if (v != v) {
            q = 0;
        }
        // The zero point is added after rounding, so ties are decided without it: -2.5 with zero
        // point 3 gives -3 + 3 = 0, whereas rounding 0.5 would give 1.
        int8_t out = kvxSaturateInt8(q + z);
        out        = out > hi ? hi : out;
        // The lower limit comes last and wins if the limits cross.
        out        = out < lo ? lo : out;
        dst[i]     = out;
    }
}

} // namespace VostraKVX
