#ifndef VOSTRAKVX_QUANTIZESCALAR_HPP
#define VOSTRAKVX_QUANTIZESCALAR_HPP

// Float-to-int8 quantization of one value, one named rule per path: the paths
// round and clamp differently on purpose, so each keeps its own function.
// The integer saturations (kvxSaturate, kvxSaturateInt8) live in
// RoundingInt8.hpp, included here: one include gives every scalar step.
// Static like RoundingInt8.hpp: sources built with extra -march flags include it.

#include <math.h>
#include <stdint.h>
#include <algorithm>
#include "backend/cpu/kernels/RoundingInt8.hpp"

namespace VostraKVX {

// The multiplier that quantizes by `scale`: 1 / scale, and 0 for a scale of 0.
static inline float kvxInverseScale(float scale) {
    return scale == 0.0f ? 0.0f : 1.0f / scale;
}

// The 8-bit quantize rule (kernels, casts, the backend's copies): y, already
// scaled and offset, to nearest with ties away from zero (NaN 0), saturated
// through 16 to 8 bits, limited to at most hi and then to at least lo.
static inline int8_t kvxQuantizeInt8(float y, int32_t lo, int32_t hi) {
    int32_t v = kvxSaturateInt8(kvxRoundForNarrowing(y));
    v = v > hi ? hi : v;
    v = v < lo ? lo : v;
    return (int8_t)v;
}

// The requantizing ReLU: the scaled value rounds (ties away from zero) before
// the zero point is added, then is clamped in float (NaN gives lo); lo and hi
// lie within int8.
static inline int8_t kvxRequantizeInt8(float scaled, int32_t zero, int32_t lo, int32_t hi) {
    const float q = roundf(scaled) + (float)zero;
    return (int8_t)std::min<float>((float)hi, std::max<float>((float)lo, q));
}

// Transformed Winograd weights: moved 1e-6 away from zero before rounding
// (ties away from zero), kept in the symmetric range [-127, 127].
static inline int8_t kvxQuantizeWeightNudged(float v) {
    const float q = v > 0 ? roundf(v + 1e-6f) : roundf(v - 1e-6f);
    // NaN gives -127.
    return (int8_t)std::min(127.0f, std::max(-127.0f, q));
}

} // namespace VostraKVX

#endif
