#ifndef VOSTRAKVX_CPUQUANTIZEDUINT8_HPP
#define VOSTRAKVX_CPUQUANTIZEDUINT8_HPP

#include <math.h>
#include <algorithm>
#include "KVX_generated.h"
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {

// Output clamp of the uint8 quantized operators from the fused activation and
// the output zero point zp and scale s (rounding halves away from zero).
inline void uint8ActivationRange(int activation, int zp, float s, int32_t* lo, int32_t* hi) {
    // A tiny scale makes v / s far larger than an int; beyond +-1024 every clamp
    // ends at a byte bound anyway.
    auto q = [s](float v) {
        const float r = roundf(v / s);
        return r >= 1024.0f ? 1024 : (r > -1024.0f ? (int)r : -1024);
    };
    switch (activation) {
        case FusedActivation_RELU6:
            *lo = std::max(zp, 0);
            *hi = std::min(zp + q(6.0f), 255);
            break;
        case FusedActivation_RELU1:
            *lo = std::max(zp + q(-1.0f), 0);
            *hi = std::min(zp + q(1.0f), 255);
            break;
        case FusedActivation_RELU:
            *lo = std::max(zp, 0);
            *hi = 255;
            break;
        default:
            *lo = 0;
            *hi = 255;
            break;
    }
}

// ceil(a / b) for b > 0 and any sign of a: the first kernel tap inside the input.
inline int uint8CeilDiv(int a, int b) {
    return a <= 0 ? -((-a) / b) : (a + b - 1) / b;
}

// Whether the tensor's elements are single bytes (the uint8 operators' data).
inline bool uint8Elements(const Tensor* t) {
    return t->getType().bits == 8;
}

// Whether the zero point of quantization `q` (the `what` of operator `name` of
// type `kind`) is a uint8 value: offsets and clamps are 32-bit sums of it and a
// byte, which a model's arbitrary int32 would overflow. An absent table reads 0.
inline bool uint8ZeroPointFits(const QuantizedParam* q, const char* kind, const char* name, const char* what) {
    const int zp = q != nullptr ? q->zeroPoint() : 0;
    if (zp < 0 || zp > 255) {
        KVX_ERROR("%s %s: the %s zero point %d is not a uint8 value\n", kind, name, what, zp);
        return false;
    }
    return true;
}

} // namespace VostraKVX

#endif
