#ifndef VOSTRAKVX_CPUQUANTIZEDUINT8_HPP
#define VOSTRAKVX_CPUQUANTIZEDUINT8_HPP

#include <math.h>
#include <algorithm>
#include "KVX_generated.h"
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>
#include "backend/cpu/kernels/FixedPointKernels.hpp"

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

// The kernel taps k0..k1-1 of one axis that fall inside an input of `in`
// pixels, for a window starting at `start` with taps `dilate` apart.
inline void uint8TapRange(int start, int dilate, int kernel, int in, int* k0, int* k1) {
    *k0 = std::max(0, uint8CeilDiv(-start, dilate));
    *k1 = std::min(kernel, uint8CeilDiv(in - start, dilate));
}

// The output requantization of the uint8 convolutions: the multiplier and
// shifts of (filter scale * input scale, multiplied in float) / output scale,
// and the clamp from the activation and the output zero point. Absent tables
// read scale 0 and zero point 0; the caller refuses an output scale <= 0.
struct Uint8OutputQuant {
    int32_t multiplier = 0;
    int32_t shiftBefore = 0; // a left shift, >= 0
    int32_t shiftAfter = 0;  // a right shift, as a non-positive number
    int32_t zero = 0;
    int32_t lo = 0;
    int32_t hi = 255;
};

inline Uint8OutputQuant uint8OutputQuant(const TfQuantizedConv2DParam* p) {
    auto fq = p->filterQuantizedParam();
    auto iq = p->inputQuantizedParam();
    auto oq = p->outputQuantizedParam();
    const float filterScale = fq != nullptr ? fq->scale() : 0.0f;
    const float inputScale = iq != nullptr ? iq->scale() : 0.0f;
    const float outputScale = oq != nullptr ? oq->scale() : 0.0f;
    Uint8OutputQuant q;
    q.zero = oq != nullptr ? oq->zeroPoint() : 0;
    int exponent = 0;
    KVXQuantizeMultiplier((double)(filterScale * inputScale) / (double)outputScale, &q.multiplier, &exponent);
    q.shiftBefore = std::max(exponent, 0);
    q.shiftAfter = std::min(exponent, 0);
    uint8ActivationRange(p->activationType(), q.zero, outputScale, &q.lo, &q.hi);
    return q;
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

// The checks both uint8 convolutions' creators make of operator `name` of
// type `kind`: a positive window, stride, dilation and output count, weights,
// and zero points that fold into the packed weights and biases at creation.
inline bool uint8ConvolutionFits(const TfQuantizedConv2DParam* p, const char* kind, const char* name) {
    auto common = p != nullptr ? p->common() : nullptr;
    if (common == nullptr || p->weight() == nullptr || common->outputCount() <= 0 || common->kernelX() <= 0 ||
        common->kernelY() <= 0 || common->strideX() <= 0 || common->strideY() <= 0 || common->dilateX() <= 0 ||
        common->dilateY() <= 0) {
        KVX_ERROR("%s %s: needs a window, weights and a positive output count\n", kind, name);
        return false;
    }
    return uint8ZeroPointFits(p->filterQuantizedParam(), kind, name, "filter") &&
           uint8ZeroPointFits(p->inputQuantizedParam(), kind, name, "input") &&
           uint8ZeroPointFits(p->outputQuantizedParam(), kind, name, "output");
}

} // namespace VostraKVX

#endif
