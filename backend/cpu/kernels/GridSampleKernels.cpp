/*
 * Samples images and volumes at arbitrary positions, with data stored in blocks of 4 channels.
 * Grid values between -1 and 1 are first turned into pixel coordinates; the samplers then read
 * those coordinates and either pick the nearest pixel or blend the 4 or 8 around it. The 2D
 * gradient routine runs the same geometry backwards, spreading each output gradient over the
 * pixels that were read. Positions outside the input give an index of -1 under zero padding and
 * are clamped to the border otherwise, so index and weight rules must stay the same in both
 * directions.
 */
#include <math.h>
#include <string.h>
#include "backend/cpu/kernels/SamplingKernels.hpp"

namespace VostraKVX {

// Pixel coordinate of normalised g on an axis of `size` pixels: -1 and 1 reach
// the outer edges, or the first and last centres with alignCorners.
static inline float _unnormalise(float g, size_t size, bool alignCorners) {
    // Computes ((size - h) * (g + 1) + c) / 2 with a single rounding in the multiply-add. For size
    // 4, g = -1 and 1 give 0 and 3 with alignCorners, and -0.5 and 3.5 without. Adding -0.0 leaves
    // any product unchanged, even the sign of a zero.
    const float h = alignCorners ? 1.0f : 0.0f;
    const float c = alignCorners ? -0.0f : -1.0f;
    return fmaf((float)size - h, g + 1.0f, c) * 0.5f;
}

// Grid points are (x, y) pairs, so the first value scales with the width and the second with the
// height. gridRowStride counts floats and may skip padding; the output rows are packed tightly, 2
// * cols floats each.
void KVXGridSampleCoords2D(float* dst, const float* grid, size_t inH, size_t inW, size_t rows, size_t cols,
                           size_t gridRowStride, bool alignCorners) {
    for (size_t i = 0; i < rows; ++i) {
        const float* g = grid + i * gridRowStride;
        float* d       = dst + 2 * i * cols;
        for (size_t j = 0; j < cols; ++j) {
            const float x = _unnormalise(g[2 * j], inW, alignCorners);
            const float y = _unnormalise(g[2 * j + 1], inH, alignCorners);
            d[2 * j]      = x;
            d[2 * j + 1]  = y;
        }
    }
}

void KVXGridSampleCoords3D(float* dst, const float* grid, size_t inD, size_t inH, size_t inW, size_t outD,
                           size_t outH, size_t outW, size_t gridDepthStride, size_t gridRowStride,
                           bool alignCorners) {
    for (size_t i = 0; i < outD; ++i) {
        for (size_t j = 0; j < outH; ++j) {
            const float* g = grid + i * gridDepthStride + j * gridRowStride;
            // Output points are dense in depth, row, column order, 3 floats each, whatever strides
            // the grid has.
            float* d       = dst + 3 * outW * (i * outH + j);
            for (size_t k = 0; k < outW; ++k) {
                const float x = _unnormalise(g[3 * k], inW, alignCorners);
                const float y = _unnormalise(g[3 * k + 1], inH, alignCorners);
                const float z = _unnormalise(g[3 * k + 2], inD, alignCorners);
                d[3 * k]      = x;
                d[3 * k + 1]  = y;
                d[3 * k + 2]  = z;
            }
        }
    }
}

namespace {

// Repeats the border pixel: with n = 4, -1 becomes 0 and 7 becomes 3. n must be at least 1 for the
// result to be a valid index.
inline int clampTo(int v, int n) {
    return v < 0 ? 0 : (v > n - 1 ? n - 1 : v);
}

// A coordinate to an integer without overflow: values far outside any plane
// saturate, which zero padding and clamping treat like any outside position.
inline int toIndex(float v) {
    // The negated test also catches NaN, which every comparison rejects, so it never reaches the
    // cast; converting NaN or an out-of-range float to int is undefined.
    if (!(v > -1e9f)) {
        return -1000000000;
    }
    return v < 1e9f ? (int)v : 1000000000;
}

// One axis of a sample: the two neighbours and their weights.
struct Axis {
    int i0, i1;
    float w0, w1;
    explicit Axis(float v) {
        const float lo = floorf(v), hi = ceilf(v);
        i0 = toIndex(lo), i1 = toIndex(hi);
        // For v = 2.25 the neighbours are 2 and 3 with weights 0.75 and 0.25. At a whole number
        // floor and ceil agree, so w0 is 0 and w1 is 1 on the same pixel. A sample exactly on the
        // last pixel therefore does not reach past the edge.
        w0 = hi - v;
        w1 = 1.0f - w0;
    }
};

// Pixel index of (x, y[, z]) or -1 when zero padding puts it outside.
inline int pixel2D(int x, int y, int inW, int inH, bool zeroPadding) {
    if (zeroPadding && (x < 0 || x >= inW || y < 0 || y >= inH)) {
        return -1;
    }
    // Row-major index after clamping: x = 5, y = 1 on a plane 4 wide and 3 high gives 1 * 4 + 3 =
    // 7. The arithmetic is in int, so the pixel count must fit one.
    return clampTo(y, inH) * inW + clampTo(x, inW);
}

inline int pixel3D(int x, int y, int z, int inW, int inH, int inD, bool zeroPadding) {
    if (zeroPadding && (x < 0 || x >= inW || y < 0 || y >= inH || z < 0 || z >= inD)) {
        return -1;
    }
    // Depth is the slowest axis: x = 2, y = 1, z = 1 with width 4 and height 3 gives (1 * 3 + 1) *
    // 4 + 2 = 18.
    return (clampTo(z, inD) * inH + clampTo(y, inH)) * inW + clampTo(x, inW);
}

// An index of -1 reads as zero without touching memory. The cast comes before the multiplication
// by 4 so that the offset of a large plane does not overflow int.
inline float lane(const float* block, int p, int k) {
    return p < 0 ? 0.0f : block[4 * (size_t)p + k];
}

} // namespace

// Strides count floats between 4-channel blocks. Indices and weights depend only on the point, so
// they are worked out once and reused for all depthC4 blocks.
void KVXGridSample2D(float* dst, const float* src, const float* coords, int inH, int inW, size_t count,
                     size_t depthC4, size_t srcStride, size_t dstStride, bool nearest, bool zeroPadding) {
    for (size_t i = 0; i < count; ++i) {
        const float x = coords[2 * i], y = coords[2 * i + 1];
        if (nearest) {
            // Adding 0.5 before floor sends halves upwards: 1.5 becomes 2, 2.5 becomes 3 and -0.5
            // becomes 0.
            const int p = pixel2D(toIndex(floorf(x + 0.5f)), toIndex(floorf(y + 0.5f)), inW, inH, zeroPadding);
            for (size_t b = 0; b < depthC4; ++b) {
                for (int k = 0; k < 4; ++k) {
                    dst[b * dstStride + 4 * i + k] = lane(src + b * srcStride, p, k);
                }
            }
            continue;
        }
        const Axis ax(x), ay(y);
        const int p00 = pixel2D(ax.i0, ay.i0, inW, inH, zeroPadding);
        const int p10 = pixel2D(ax.i1, ay.i0, inW, inH, zeroPadding);
        const int p01 = pixel2D(ax.i0, ay.i1, inW, inH, zeroPadding);
        const int p11 = pixel2D(ax.i1, ay.i1, inW, inH, zeroPadding);
        for (size_t b = 0; b < depthC4; ++b) {
            const float* s = src + b * srcStride;
            for (int k = 0; k < 4; ++k) {
                // Blends along x within the upper and lower rows, then along y between them.
                // Outside corners count as zero but keep their weight, so samples fade out across
                // the border under zero padding.
                const float top    = fmaf(lane(s, p10, k), ax.w1, lane(s, p00, k) * ax.w0);
                const float bottom = fmaf(lane(s, p11, k), ax.w1, lane(s, p01, k) * ax.w0);
                dst[b * dstStride + 4 * i + k] = fmaf(ay.w1, bottom, top * ay.w0);
            }
        }
    }
}

// Reads grad and adds into mapGrad, which must be writable despite its const type and must hold
// its starting values, as nothing is cleared here. Several points may hit one pixel, so calls
// running at once must not share the destination.
void KVXGridSampleGrad2D(float* grad, const float* mapGrad, const float* coords, int inH, int inW, size_t count,
                         size_t depthC4, size_t srcStride, size_t dstStride, bool nearest, bool zeroPadding) {
    // The second pointer is the destination the caller accumulates into.
    float* acc = const_cast<float*>(mapGrad);
    for (size_t i = 0; i < count; ++i) {
        const float x = coords[2 * i], y = coords[2 * i + 1];
        if (nearest) {
            const int p = pixel2D(toIndex(floorf(x + 0.5f)), toIndex(floorf(y + 0.5f)), inW, inH, zeroPadding);
            // An outside sample contributed a constant zero, so it passes no gradient back.
            if (p < 0) {
                continue;
            }
            for (size_t b = 0; b < depthC4; ++b) {
                for (int k = 0; k < 4; ++k) {
                    acc[b * srcStride + 4 * (size_t)p + k] += grad[b * dstStride + 4 * i + k];
                }
            }
            continue;
        }
        const Axis ax(x), ay(y);
        const int p00 = pixel2D(ax.i0, ay.i0, inW, inH, zeroPadding);
        const int p10 = pixel2D(ax.i1, ay.i0, inW, inH, zeroPadding);
        const int p01 = pixel2D(ax.i0, ay.i1, inW, inH, zeroPadding);
        const int p11 = pixel2D(ax.i1, ay.i1, inW, inH, zeroPadding);
        for (size_t b = 0; b < depthC4; ++b) {
            float* s = acc + b * srcStride;
            for (int k = 0; k < 4; ++k) {
                const float g  = grad[b * dstStride + 4 * i + k];
                // The y weight is applied first, then each share is split by the x weights. For x
                // = 2.25, y = 1, g0 is 0 and g1 is g, giving 0.75 g to column 2 and 0.25 g to
                // column 3 of row 1.
                const float g0 = g * ay.w0, g1 = g * ay.w1;
                auto add = [&](int p, float a, float w) {
                    if (p >= 0) {
                        float& v = s[4 * (size_t)p + k];
                        v        = fmaf(a, w, v);
                    }
                };
                // The shares are added one after another, because clamping or a whole-number
                // coordinate can make several corners the same pixel, and each share must still
                // count.
                add(p00, g0, ax.w0);
                add(p10, ax.w1, g0);
                add(p01, g1, ax.w0);
                add(p11, g1, ax.w1);
            }
        }
    }
}

void KVXGridSample3D(float* dst, const float* src, const float* coords, int inD, int inH, int inW, size_t count,
                     size_t depthC4, size_t srcStride, size_t dstStride, bool nearest, bool zeroPadding) {
    for (size_t i = 0; i < count; ++i) {
        const float x = coords[3 * i], y = coords[3 * i + 1], z = coords[3 * i + 2];
        if (nearest) {
            const int p = pixel3D(toIndex(floorf(x + 0.5f)), toIndex(floorf(y + 0.5f)), toIndex(floorf(z + 0.5f)),
                                  inW, inH, inD, zeroPadding);
            for (size_t b = 0; b < depthC4; ++b) {
                for (int k = 0; k < 4; ++k) {
                    dst[b * dstStride + 4 * i + k] = lane(src + b * srcStride, p, k);
                }
            }
            continue;
        }
        const Axis ax(x), ay(y), az(z);
        // Indexed as [depth][row][column], where 0 is the lower neighbour and 1 the upper one on
        // each axis.
        int p[2][2][2];
        for (int c = 0; c < 2; ++c) {
            for (int r = 0; r < 2; ++r) {
                for (int q = 0; q < 2; ++q) {
                    p[c][r][q] = pixel3D(q ? ax.i1 : ax.i0, r ? ay.i1 : ay.i0, c ? az.i1 : az.i0, inW, inH, inD,
                                         zeroPadding);
                }
            }
        }
        for (size_t b = 0; b < depthC4; ++b) {
            const float* s = src + b * srcStride;
            for (int k = 0; k < 4; ++k) {
                // Each of the two depth planes is reduced by the x and y blends of the 2D case,
                // and the last step blends the two results along z.
                float plane[2];
                for (int c = 0; c < 2; ++c) {
                    const float r0 = fmaf(lane(s, p[c][0][1], k), ax.w1, lane(s, p[c][0][0], k) * ax.w0);
                    const float r1 = fmaf(lane(s, p[c][1][1], k), ax.w1, lane(s, p[c][1][0], k) * ax.w0);
                    plane[c]       = fmaf(ay.w1, r1, r0 * ay.w0);
                }
                dst[b * dstStride + 4 * i + k] = fmaf(az.w1, plane[1], plane[0] * az.w0);
            }
        }
    }
}

} // namespace VostraKVX
