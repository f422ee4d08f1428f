#ifndef VOSTRAKVX_GEMMINT8POST_HPP
#define VOSTRAKVX_GEMMINT8POST_HPP

// The scalar post-treatment of the 4-channel 8-bit tiles (input scale, then
// channel scale). Static only: -march sources include it too.

#include <stddef.h>
#include <stdint.h>
#include <math.h>
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/RoundingInt8.hpp"

namespace VostraKVX {

// Post-treats the sum of column j, channel i of block z and stores it.
static inline void kvxGemmInt8PostOne(int8_t* dst, int32_t acc, int j, int i, const QuantPostParams* post, size_t z) {
    const size_t c = 4 * z + i;
    float r = (float)acc;
    if (post->inputScales != nullptr) {
        r = r * post->inputScales[j];
    }
    r = r * post->scale[c];
    r = fmaf(post->weightBiasTerms[c], post->inputSums[j], r);
    if (post->int8Output != 0) {
        r = r + post->bias[c];
        int32_t q = kvxSaturateInt8(kvxRoundForNarrowing(r));
        q = kvxSaturate(q, post->minValue, post->maxValue);
        dst[4 * j + i] = (int8_t)q;
        return;
    }
    float* out = (float*)dst + 4 * j + i;
    if (post->bias != nullptr) {
        r = r + post->bias[c];
    } else {
        r = r + *out;
    }
    if (post->floatMinMax != nullptr) {
        r = r > post->floatMinMax[1] ? post->floatMinMax[1] : r;
        r = r < post->floatMinMax[0] ? post->floatMinMax[0] : r;
    }
    *out = r;
}

} // namespace VostraKVX

#endif
