#ifndef VOSTRAKVX_IMAGESAMPLERGB_HPP
#define VOSTRAKVX_IMAGESAMPLERGB_HPP

// One pixel of the 3-byte bilinear sampler at a clamped position, shared by its
// scalar and vector forms. No libm calls: on a clamped position (never
// negative, never NaN) truncation is floor, and on 0..255 the rounding below is
// exactly roundf's. Internal linkage: sources built with wider instruction sets
// include it too, and their copies must never stand in for these.

#include <stddef.h>
#include <stdint.h>
#include <VostraKVX/Matrix.hpp>

namespace VostraKVX {

// v limited to 0..limit, NaN to +0: what fminf(fmaxf(v, 0), limit) gives,
// except that -0 becomes +0 (no caller tells them apart).
static inline float clampToRange(float v, float limit) {
    return v > 0.0f ? (v < limit ? v : limit) : 0.0f;
}

// Nearest integer of 0 <= v < 2^63 with halves away from zero, as roundf: below 2^23
// the integer part and the fraction are both exact, above it v is whole.
static inline size_t roundHalfAway(float v) {
    const size_t t = (size_t)(int64_t)v;
    return t + (v - (float)t >= 0.5f ? 1 : 0);
}

static inline void bilinear3Pixel(const uint8_t* source, uint8_t* out, float px, float py, size_t xMax, size_t yMax,
                           size_t yStride) {
    const size_t xa = (size_t)(int64_t)px, ya = (size_t)(int64_t)py;
    const float x0 = (float)xa, y0 = (float)ya;
    const size_t xb = xa < xMax ? xa + 1 : xa, yb = ya < yMax ? ya + 1 : ya;
    const float fx = px - x0, fy = py - y0;
    const float gx = 1.0f - fx, gy = 1.0f - fy;
    const float wtl = gx * gy, wtr = fx * gy, wbl = gx * fy, wbr = fx * fy;
    const uint8_t* top = source + ya * yStride;
    const uint8_t* bottom = source + yb * yStride;
    for (int c = 0; c < 3; ++c) {
        float v = wtl * top[xa * 3 + c] + wtr * top[xb * 3 + c] + wbl * bottom[xa * 3 + c] +
                  wbr * bottom[xb * 3 + c];
        out[c] = (uint8_t)roundHalfAway(clampToRange(v, 255.0f));
    }
}

// The first four positions of a run {start, step}: p, p+s, p+s+s, p+s+s+s by
// successive additions, as the scalar walker makes them.
static inline void firstFourPositions(const CV::Point* points, float* x, float* y) {
    x[0] = points[0].mX;
    y[0] = points[0].mY;
    for (int i = 1; i < 4; ++i) {
        x[i] = x[i - 1] + points[1].mX;
        y[i] = y[i - 1] + points[1].mY;
    }
}

// Pixels 0..n-1 at clamped positions (px[i], py[i]): the vector kernels' way
// out at the edges and tails.
static inline void bilinear3Pixels(const uint8_t* source, uint8_t* out, const float* px, const float* py, size_t n,
                                   size_t xMax, size_t yMax, size_t yStride) {
    for (size_t i = 0; i < n; ++i) {
        bilinear3Pixel(source, out + 3 * i, px[i], py[i], xMax, yMax, yStride);
    }
}

} // namespace VostraKVX

#endif
