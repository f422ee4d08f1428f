/*
 * Fills one run of destination pixels from a source image, at positions that start at points[0]
 * and move by points[1] per pixel. A LineWalker yields the positions, which are clamped to the
 * image before the nearest pixel or a blend of four neighbours is stored. The entry points turn a
 * run offset and the image size into a destination pointer and last-index limits, then run a
 * kernel. The YUV ones first work out where the planes lie, then write luma and, capacity bytes
 * further on, interleaved V, U pairs. The row copies read just the start point and move bytes
 * directly.
 */
#include "cv/ImageKernels.hpp"

#include <math.h>
#include <string.h>
#include "cv/ImageSampleRgb.hpp"
#include "cv/ImageVariants.hpp"

namespace VostraKVX {

namespace {

// Source positions along a run: four lanes start at p, p+s, p+s+s, p+s+s+s
// (successive additions) and each advances by 4 x s after use, exactly as the
// vector kernels step a group of four.
struct LineWalker {
    // The next unused position of each lane. Repeated float additions round differently from start
    // + k x step, so changing the way these advance can change which pixel is picked.
    float x[4], y[4];
    float stepX4, stepY4;
    // Scale and offset apply to the start alone; the step is taken as given, which is what the
    // chroma walk relies on.
    explicit LineWalker(const CV::Point* points, float scale = 1.0f, float offset = 0.0f) {
        x[0] = points[0].mX * scale + offset;
        y[0] = points[0].mY * scale + offset;
        for (int i = 1; i < 4; ++i) {
            x[i] = x[i - 1] + points[1].mX;
            y[i] = y[i - 1] + points[1].mY;
        }
        stepX4 = points[1].mX * 4.0f;
        stepY4 = points[1].mY * 4.0f;
    }
    // Must be called with k = 0, 1, 2 and so on without gaps, because each call advances just the
    // lane it reads. For k = 5 it reads lane 1, which has advanced once: (p + s) + 4 x s.
    void next(size_t k, float* px, float* py) {
        const int lane = (int)(k & 3);
        *px = x[lane];
        *py = y[lane];
        x[lane] += stepX4;
        y[lane] += stepY4;
    }
};

// Limits a position to 0..limit; NaN goes to 0.
inline float clampTo(float v, float limit) {
    return clampToRange(v, limit);
}

// Nearest integer, halves away from zero (the position is never negative here).
inline size_t roundAway(float v) {
    return roundHalfAway(v);
}

// Nearest integer, halves to even.
inline size_t roundEven(float v) {
    // nearbyintf follows the current rounding mode; in the default one 0.5 gives 0, 1.5 gives 2
    // and 2.5 gives 2.
    return (size_t)nearbyintf(v);
}

// Drops the fraction, then limits to a byte: 254.9 gives 254, and -0.5 gives 0.
inline uint8_t truncateByte(float v) {
    const int i = (int)v;
    return (uint8_t)(i < 0 ? 0 : (i > 255 ? 255 : i));
}

// xMax and yMax are the last valid column and row, not sizes. halfEven only matters on exact
// halves: at position 2.5 it picks pixel 2, while rounding away picks pixel 3.
template <int BPP>
inline void nearestPixels(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count, size_t xMax,
                          size_t yMax, size_t yStride, bool halfEven) {
    LineWalker walker(points);
    const float fxMax = (float)xMax, fyMax = (float)yMax;
    for (size_t k = 0; k < count; ++k) {
        float px, py;
        walker.next(k, &px, &py);
        // Clamping comes before rounding: a negative or NaN float has no defined conversion to
        // size_t, and a position past the edge would read outside the image. Positions outside
        // repeat the edge pixel.
        px = clampTo(px, fxMax);
        py = clampTo(py, fyMax);
        const size_t xi = halfEven ? roundEven(px) : roundAway(px);
        const size_t yi = halfEven ? roundEven(py) : roundAway(py);
        const uint8_t* s = source + yi * yStride + xi * BPP;
        for (int c = 0; c < BPP; ++c) {
            dest[k * BPP + c] = s[c];
        }
    }
}

// Interpolates along x, then between the two rows; truncated, not rounded.
template <int BPP>
inline void bilinearPixels(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count, size_t xMax,
                           size_t yMax, size_t yStride) {
    LineWalker walker(points);
    const float fxMax = (float)xMax, fyMax = (float)yMax;
    for (size_t k = 0; k < count; ++k) {
        float px, py;
        walker.next(k, &px, &py);
        px = clampTo(px, fxMax);
        py = clampTo(py, fyMax);
        const float x0 = floorf(px), y0 = floorf(py);
        // At a whole position ceil equals floor, so both columns are the same and the fraction is
        // 0. This also keeps the right neighbour inside the image at the last column, where px
        // equals xMax; the rows below work alike.
        const size_t xa = (size_t)x0, xb = (size_t)ceilf(px);
        const size_t ya = (size_t)y0, yb = (size_t)ceilf(py);
        const float fx = px - x0, fy = py - y0;
        const uint8_t* top = source + ya * yStride;
        const uint8_t* bottom = source + yb * yStride;
        for (int c = 0; c < BPP; ++c) {
            const float tl = top[xa * BPP + c], tr = top[xb * BPP + c];
            const float bl = bottom[xa * BPP + c], br = bottom[xb * BPP + c];
            // With tl 10, tr 20, bl 30, br 40, fx 0.25 and fy 0.5, t is 12.5, b is 32.5 and the
            // blend 22.5, stored as 22. The 3-byte sampler rounds the same blend to 23, so the two
            // are not interchangeable.
            const float t = tl + (tr - tl) * fx;
            const float b = bl + (br - bl) * fx;
            dest[k * BPP + c] = truncateByte(t + (b - t) * fy);
        }
    }
}

// The YUV planes of a source: luma pitch, chroma pitch and where the planes start.
struct YuvPlanes {
    // Start of the interleaved pairs in the NV21 layout, where uPlane and vPlane stay null.
    const uint8_t* chroma;
    const uint8_t* uPlane;
    const uint8_t* vPlane;
    // Pitches are in bytes, cw and ch in chroma samples. Both round up, so a 5 x 3 image has 3 x 2
    // chroma samples.
    size_t lumaPitch, chromaPitch, cw, ch;
};

// A zero yStride means tightly packed rows: with iw 5 the luma pitch is 5 and the chroma pitch 6,
// since three pairs take six bytes. A non-zero one is the pitch of both planes.
inline YuvPlanes nv21Planes(const uint8_t* source, size_t iw, size_t ih, size_t yStride) {
    YuvPlanes p;
    p.cw          = (iw + 1) / 2;
    p.ch          = (ih + 1) / 2;
    p.lumaPitch   = yStride == 0 ? iw : yStride;
    p.chromaPitch = yStride == 0 ? p.cw * 2 : yStride;
    p.chroma      = source + p.lumaPitch * ih;
    p.uPlane = p.vPlane = nullptr;
    return p;
}

// A non-zero pitch of an I420 source sets the chroma pitch to half of it
// (rounded up), and the V plane follows the U plane at that pitch.
inline YuvPlanes i420Planes(const uint8_t* source, size_t iw, size_t ih, size_t yStride) {
    YuvPlanes p;
    p.cw          = (iw + 1) / 2;
    p.ch          = (ih + 1) / 2;
    p.lumaPitch   = yStride == 0 ? iw : yStride;
    // For a 5 x 3 image with yStride 0, U starts at byte 15 with pitch 3 and V at 21. With yStride
    // 8, U starts at 24 with pitch 4 and V at 32.
    p.chromaPitch = yStride == 0 ? p.cw : (yStride + 1) / 2;
    p.uPlane      = source + p.lumaPitch * ih;
    p.vPlane      = p.uPlane + p.chromaPitch * p.ch;
    p.chroma      = p.uPlane;
    return p;
}

// Chroma pair j of a YUV run, V then U, at chroma position 0.5 x start - 0.005
// advancing one full step per pair.
template <bool I420>
inline void sampleChroma(const YuvPlanes& planes, uint8_t* dest, const CV::Point* points, size_t pairs) {
    // One pair spans two pixels, and two pixels are one chroma sample at half resolution, so the
    // full step per pair is right. The small offset pulls exact halves down: a start of 3 becomes
    // 1.495 and rounds to 1, the same as 3 / 2 in the row copies, where 1.5 would round to 2. A
    // start of 0 goes slightly negative and clamps back to 0.
    LineWalker walker(points, 0.5f, -0.005f);
    const float cxMax = (float)(planes.cw - 1), cyMax = (float)(planes.ch - 1);
    for (size_t j = 0; j < pairs; ++j) {
        float px, py;
        walker.next(j, &px, &py);
        const size_t cx = roundAway(clampTo(px, cxMax));
        const size_t cy = roundAway(clampTo(py, cyMax));
        if (I420) {
            // One index serves both planes, as they share a pitch; V is written first to match the
            // pair order of NV21.
            dest[2 * j]     = planes.vPlane[cy * planes.chromaPitch + cx];
            dest[2 * j + 1] = planes.uPlane[cy * planes.chromaPitch + cx];
        } else {
            const uint8_t* s = planes.chroma + cy * planes.chromaPitch + 2 * cx;
            dest[2 * j]     = s[0];
            dest[2 * j + 1] = s[1];
        }
    }
}

// count is in pairs, so 2 x count bytes are touched.
inline void swapPairs(uint8_t* pairs, size_t count) {
    for (size_t j = 0; j < count; ++j) {
        const uint8_t t  = pairs[2 * j];
        pairs[2 * j]     = pairs[2 * j + 1];
        pairs[2 * j + 1] = t;
    }
}

// Clears the lowest bit: 5 gives 4, 4 stays 4.
inline size_t evenFloor(size_t v) {
    return v & ~(size_t)1;
}

} // namespace

// Breaks ties to even, unlike the 3-byte and 4-byte nearest samplers: position 0.5 reads pixel 0
// here and pixel 1 there.
void KVXImageSampleNearest1UnitScalar(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                        size_t xMax, size_t yMax, size_t yStride) {
    nearestPixels<1>(source, dest, points, count, xMax, yMax, yStride, true);
}

void KVXImageSampleNearest4UnitScalar(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                        size_t xMax, size_t yMax, size_t yStride) {
    nearestPixels<4>(source, dest, points, count, xMax, yMax, yStride, false);
}

void KVXImageSampleBilinear1UnitScalar(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                         size_t xMax, size_t yMax, size_t yStride) {
    bilinearPixels<1>(source, dest, points, count, xMax, yMax, yStride);
}

void KVXImageSampleBilinear4UnitScalar(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                         size_t xMax, size_t yMax, size_t yStride) {
    bilinearPixels<4>(source, dest, points, count, xMax, yMax, yStride);
}

// Weighted sum of the four neighbours, limited to 0..255 and rounded half away.
// The right and lower neighbours are the next column and row within the image:
// where the position is whole their weight is 0, exactly as with ceil.
void KVXImageSampleBilinear3UnitScalar(const uint8_t* source, uint8_t* dest, const CV::Point* points,
                                         size_t count, size_t xMax, size_t yMax, size_t yStride) {
    // bilinear3Pixel converts positions to indices without checking them, so both coordinates have
    // to be clamped in the call below.
    LineWalker walker(points);
    const float fxMax = (float)xMax, fyMax = (float)yMax;
    for (size_t k = 0; k < count; ++k) {
        float px, py;
        walker.next(k, &px, &py);
        bilinear3Pixel(source, dest + 3 * k, clampTo(px, fxMax), clampTo(py, fyMax), xMax, yMax, yStride);
    }
}

// Elsewhere the vector kernels are the scalar ones; on 64-bit ARM they are
// the Advanced SIMD kernels of ImageKernels_neon.cpp.
#if !defined(__aarch64__)
void KVXImageSampleNearest1Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                size_t xMax, size_t yMax, size_t yStride) {
    KVXImageSampleNearest1UnitScalar(source, dest, points, count, xMax, yMax, yStride);
}
void KVXImageSampleNearest4Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                size_t xMax, size_t yMax, size_t yStride) {
    KVXImageSampleNearest4UnitScalar(source, dest, points, count, xMax, yMax, yStride);
}
void KVXImageSampleBilinear1Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                 size_t xMax, size_t yMax, size_t yStride) {
    KVXImageSampleBilinear1UnitScalar(source, dest, points, count, xMax, yMax, yStride);
}
void KVXImageSampleBilinear4Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                 size_t xMax, size_t yMax, size_t yStride) {
    KVXImageSampleBilinear4UnitScalar(source, dest, points, count, xMax, yMax, yStride);
}
// The 3-byte bilinear sampler has x86-64 variants of its own.
void KVXImageSampleBilinear3Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                 size_t xMax, size_t yMax, size_t yStride) {
#if defined(__x86_64__)
    // The kernel comes from the table KVXImageKernels() returns, so on x86-64 the scalar form is
    // not named here.
    KVXImageKernels().sampleBilinear3(source, dest, points, count, xMax, yMax, yStride);
#else
    KVXImageSampleBilinear3UnitScalar(source, dest, points, count, xMax, yMax, yStride);
#endif
}
#endif

// sta counts destination pixels and moves only dest; points already describe the run's first
// pixel. iw and ih must be at least 1, as iw - 1 on an unsigned zero would wrap to a huge limit.
// capacity matters only to the YUV functions.
void KVXImageSampleNearest1(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                            size_t capacity, size_t iw, size_t ih, size_t yStride) {
    KVXImageSampleNearest1Unit(source, dest + sta, points, count, iw - 1, ih - 1, yStride);
}

// Runs the template directly in every build, with ties rounded away from zero.
void KVXImageSampleNearest3(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                            size_t capacity, size_t iw, size_t ih, size_t yStride) {
    nearestPixels<3>(source, dest + sta * 3, points, count, iw - 1, ih - 1, yStride, false);
}

void KVXImageSampleNearest4(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                            size_t capacity, size_t iw, size_t ih, size_t yStride) {
    KVXImageSampleNearest4Unit(source, dest + sta * 4, points, count, iw - 1, ih - 1, yStride);
}

void KVXImageSampleBilinear1(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                             size_t capacity, size_t iw, size_t ih, size_t yStride) {
    KVXImageSampleBilinear1Unit(source, dest + sta, points, count, iw - 1, ih - 1, yStride);
}

void KVXImageSampleBilinear3(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                             size_t capacity, size_t iw, size_t ih, size_t yStride) {
    KVXImageSampleBilinear3Unit(source, dest + sta * 3, points, count, iw - 1, ih - 1, yStride);
}

void KVXImageSampleBilinear4(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                             size_t capacity, size_t iw, size_t ih, size_t yStride) {
    KVXImageSampleBilinear4Unit(source, dest + sta * 4, points, count, iw - 1, ih - 1, yStride);
}

// Luma goes to dest + sta and the pairs to dest + capacity. A pair is two bytes for two pixels, so
// the pixel offset, made even, is also the byte offset. With sta 512 and count 5, three pairs fill
// six bytes from capacity + 512, so an odd count needs room for one byte more than count.
void KVXImageSampleNv21(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                        size_t capacity, size_t iw, size_t ih, size_t yStride) {
    const YuvPlanes planes = nv21Planes(source, iw, ih, yStride);
    // The resolved pitch is passed, not yStride: the kernel multiplies by it as it stands, and 0
    // would make every row read the first one.
    KVXImageSampleNearest1Unit(source, dest + sta, points, count, iw - 1, ih - 1, planes.lumaPitch);
    sampleChroma<false>(planes, dest + capacity + evenFloor(sta), points, (count + 1) / 2);
}

// Has the geometry of NV21 with each pair stored the other way round, so it samples as NV21 and
// then swaps. The swap must cover exactly the pairs just written, hence the same offset and pair
// count.
void KVXImageSampleNv12(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                        size_t capacity, size_t iw, size_t ih, size_t yStride) {
    KVXImageSampleNv21(source, dest, points, sta, count, capacity, iw, ih, yStride);
    swapPairs(dest + capacity + evenFloor(sta), (count + 1) / 2);
}

// Gathers the separate planes into V, U pairs, so its output has the same layout as the NV21 and
// NV12 samplers.
void KVXImageSampleI420(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                        size_t capacity, size_t iw, size_t ih, size_t yStride) {
    const YuvPlanes planes = i420Planes(source, iw, ih, yStride);
    KVXImageSampleNearest1Unit(source, dest + sta, points, count, iw - 1, ih - 1, planes.lumaPitch);
    sampleChroma<true>(planes, dest + capacity + evenFloor(sta), points, (count + 1) / 2);
}

// Row copies: the caller guarantees that the `count` pixels from the start lie
// inside the source row (identity matrix, source at least as large).
void KVXImageCopyRowNv21(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                         size_t capacity, size_t iw, size_t ih, size_t yStride) {
    const YuvPlanes planes = nv21Planes(source, iw, ih, yStride);
    // Only the start point is read; the step is taken to be one source pixel per destination
    // pixel, so rounding once places the whole run.
    const size_t x = roundAway(clampTo(points[0].mX, (float)(iw - 1)));
    const size_t y = roundAway(clampTo(points[0].mY, (float)(ih - 1)));
    memcpy(dest + sta, source + y * planes.lumaPitch + x, count);
    // x / 2 picks the pair and x 2 turns it into bytes: x = 5 starts at byte 4 of the chroma row.
    // The length rounds up to whole pairs, so 5 or 6 pixels both copy 6 bytes.
    memcpy(dest + capacity + evenFloor(sta), planes.chroma + (y / 2) * planes.chromaPitch + (x / 2) * 2,
           evenFloor(count + 1));
}

// The copied pairs keep the source order, so they are swapped in dest afterwards; the source is
// left untouched.
void KVXImageCopyRowNv12(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                         size_t capacity, size_t iw, size_t ih, size_t yStride) {
    KVXImageCopyRowNv21(source, dest, points, sta, count, capacity, iw, ih, yStride);
    swapPairs(dest + capacity + evenFloor(sta), (count + 1) / 2);
}

void KVXImageCopyRowI420(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                         size_t capacity, size_t iw, size_t ih, size_t yStride) {
    const YuvPlanes planes = i420Planes(source, iw, ih, yStride);
    const size_t x = roundAway(clampTo(points[0].mX, (float)(iw - 1)));
    const size_t y = roundAway(clampTo(points[0].mY, (float)(ih - 1)));
    memcpy(dest + sta, source + y * planes.lumaPitch + x, count);
    uint8_t* pairs = dest + capacity + evenFloor(sta);
    // The same offset is valid in both planes. With x = 5, y = 3 and a chroma pitch of 4 it is 1 x
    // 4 + 2 = 6.
    const size_t row = (y / 2) * planes.chromaPitch + x / 2;
    const size_t n = (count + 1) / 2;
    // The pairs have to be interleaved one at a time, since U and V lie in separate planes and no
    // single memcpy yields them.
    for (size_t j = 0; j < n; ++j) {
        pairs[2 * j]     = planes.vPlane[row + j];
        pairs[2 * j + 1] = planes.uPlane[row + j];
    }
}

} // namespace VostraKVX
