#ifndef VOSTRAKVX_ROUNDINGINT8_HPP
#define VOSTRAKVX_ROUNDINGINT8_HPP

// Scalar rounding and saturation steps of the 8-bit kernels. Every function
// is static: sources built with extra -march flags include this header, and no
// copy may be shared with code that runs on every processor.

#include <stdint.h>

namespace VostraKVX {

// To a 32-bit integer, nearest with ties away from zero; beyond the range its
// limits, NaN 0 (what the vector conversion instructions give).
static inline int32_t kvxRoundToInt32(float x) {
    if (!(x == x)) {
        return 0;
    }
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    // |x| < 2^31: the truncation of x +- 0.5 is exact except where x already
    // holds no fraction bits (|x| >= 2^23), which the first test keeps.
    if (x >= 8388608.0f || x <= -8388608.0f) {
        return (int32_t)x;
    }
    const float t = (float)(int32_t)x;
    const float f = x - t;
    int32_t r = (int32_t)t;
    if (f >= 0.5f) {
        ++r;
    } else if (f <= -0.5f) {
        --r;
    }
    return r;
}

// The same for results that are narrowed to 16 bits or less right after:
// limited to +-2^30 first (NaN 0), branch-free, so loops over it vectorize.
static inline int32_t kvxRoundForNarrowing(float x) {
    x = x == x ? x : 0.0f;
    x = x > 1073741824.0f ? 1073741824.0f : x;
    x = x < -1073741824.0f ? -1073741824.0f : x;
    int32_t t = (int32_t)x;
    // Exact: below 2^24 t is exact in float, above it x has no fraction.
    const float f = x - (float)t;
    t += f >= 0.5f ? 1 : 0;
    t -= f <= -0.5f ? 1 : 0;
    return t;
}

static inline int32_t kvxSaturate(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// int32 -> int16 -> int8 with saturation.
static inline int8_t kvxSaturateInt8(int32_t v) {
    return (int8_t)kvxSaturate(kvxSaturate(v, -32768, 32767), -128, 127);
}

} // namespace VostraKVX

#endif
