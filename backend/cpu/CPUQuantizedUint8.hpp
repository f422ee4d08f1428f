#ifndef VOSTRAKVX_CPUQUANTIZEDUINT8_HPP
#define VOSTRAKVX_CPUQUANTIZEDUINT8_HPP

#include <math.h>
#include <algorithm>
#include "KVX_generated.h"
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {

// Output clamp of the uint8 quantized operators from the fused activation and
// the output zero point zp and scale s (rounding halves away from zero).
inline void uint8ActivationRange(int activation, int zp, float s, int32_t* lo, int32_t* hi) {
    auto q = [s](float v) { return (int)roundf(v / s); };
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

} // namespace VostraKVX

#endif
