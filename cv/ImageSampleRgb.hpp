#ifndef VOSTRAKVX_IMAGESAMPLERGB_HPP
#define VOSTRAKVX_IMAGESAMPLERGB_HPP

// One pixel of the 3-byte bilinear sampler at a clamped position, shared by its
// portable and vector forms.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

namespace VostraKVX {

inline void bilinear3Pixel(const uint8_t* source, uint8_t* out, float px, float py, size_t xMax, size_t yMax,
                           size_t yStride) {
    const float x0 = floorf(px), y0 = floorf(py);
    const size_t xa = (size_t)x0, ya = (size_t)y0;
    const size_t xb = xa < xMax ? xa + 1 : xa, yb = ya < yMax ? ya + 1 : ya;
    const float fx = px - x0, fy = py - y0;
    const float gx = 1.0f - fx, gy = 1.0f - fy;
    const float wtl = gx * gy, wtr = fx * gy, wbl = gx * fy, wbr = fx * fy;
    const uint8_t* top = source + ya * yStride;
    const uint8_t* bottom = source + yb * yStride;
    for (int c = 0; c < 3; ++c) {
        float v = wtl * top[xa * 3 + c] + wtr * top[xb * 3 + c] + wbl * bottom[xa * 3 + c] +
                  wbr * bottom[xb * 3 + c];
        v = fminf(fmaxf(v, 0.0f), 255.0f);
        out[c] = (uint8_t)roundf(v);
    }
}

} // namespace VostraKVX

#endif
