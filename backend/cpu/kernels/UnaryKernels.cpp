/*
 * Supplies elementwise math kernels for float, int8 and int32 arrays and picks one by operation
 * code. The float kernels sit in a table indexed by that code, while the two integer selectors use
 * switches because they cover few codes. Kernels are either simple loops over a scalar function or
 * thin adapters that give a shared routine the common (dst, src, count) signature. The int8
 * kernels also take scales and zero points, and compute in float between removing the input zero
 * point and adding the output one.
 */
#include "backend/cpu/kernels/UnaryKernels.hpp"

#include <math.h>
#include <stdint.h>
#include <algorithm>
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"

namespace VostraKVX {

namespace {

// F is a template argument, so every instance has the plain three-argument signature and can be
// stored in the table.
template <float (*F)(float)>
void _each(float* dst, const float* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = F(src[i]);
    }
}

inline float _rsqrt(float x) {
    return 1.0f / sqrtf(x);
}
inline float _reciprocal(float x) {
    return 1.0f / x;
}
inline float _log1p(float x) {
    return logf(x + 1.0f);
}
inline float _softplus(float x) {
    // For positive x, log(1 + e^x) is rewritten as x + log(1 + e^-x), so x = 100 gives 100 where
    // expf(100) would overflow. The sum is done in double so that a small exponential survives: at
    // x = -20 it is about 2e-9, which adding 1 in float would drop.
    if (x > 0.0f) {
        const float e = expf(-x);
        return (float)((double)x + log((double)e + 1.0));
    }
    return (float)log((double)expf(x) + 1.0);
}
// NaN gives 0.
inline float _sign(float x) {
    return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
}

void _abs(float* dst, const float* src, size_t count) {
    // The slope of -1 flips negative inputs and leaves the others alone. The callee takes an int
    // count, hence chunks of at most 2^30 elements.
    for (size_t start = 0; start < count; start += (1 << 30)) {
        KVXLeakyReluFloat(dst + start, src + start, (int)std::min<size_t>(count - start, 1 << 30), -1.0f);
    }
}
void _neg(float* dst, const float* src, size_t count) {
    KVXScaleBiasScalarFloat(dst, src, count, 0.0f, -1.0f);
}
void _square(float* dst, const float* src, size_t count) {
    // Multiplies src by itself as a single row of count elements, so the three strides are 0.
    KVXMatrixProductFloat(dst, src, src, count, 0, 0, 0, 1);
}
// exp(x) * 1 + outBias through the shared exponential, in int-sized chunks.
template <int OutBias>
void _exp(float* dst, const float* src, size_t count) {
    for (size_t start = 0; start < count; start += (1 << 30)) {
        float params[4] = {1.0f, (float)OutBias, 0.0f, 0.0f};
        KVXExpFloat(dst + start, src + start, params, (int)std::min<size_t>(count - start, 1 << 30));
    }
}
void _sigmoidFast(float* dst, const float* src, size_t count) {
    for (size_t start = 0; start < count; start += (1 << 30)) {
        KVXSigmoidFastFloat(dst + start, src + start, (int)std::min<size_t>(count - start, 1 << 30));
    }
}

void _erfinv(float* dst, const float* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = KVXErfInvOne(src[i]);
    }
}

// The position is the operation code, so entries must not be reordered: _sign has to stay at 22
// and KVXSigmoidFloat at 29, which the selector tests by number.
const UnaryFloatFn gFloatKernels[34] = {
    _abs,         _neg,          _each<floorf>,  _each<ceilf>,   _square,           _each<sqrtf>,
    _each<_rsqrt>, _exp<0>,      _each<logf>,    KVXSinFloat,    _each<cosf>,       _each<tanf>,
    _each<asinf>, _each<acosf>,  _each<atanf>,   _each<_reciprocal>, _each<_log1p>, _each<_softplus>,
    _each<acoshf>, _each<sinhf>, _each<asinhf>,  _each<atanhf>,  _each<_sign>,      _each<roundf>,
    _each<coshf>, _each<erff>,   _each<erfcf>,   _erfinv,        _exp<-1>,          KVXSigmoidFloat,
    KVXTanhFloat, KVXHardSwishFloat, KVXGeluTanhFloat, KVXGeluErfFloat,
};

inline int32_t _sat16(float v) {
    // NaN and out-of-range values are handled before the cast, which is undefined for them. The
    // 16-bit limits also leave room to add a zero point without int32 overflow. In-range fractions
    // are cut towards zero: 2.7 becomes 2.
    if (v != v) {
        return 0;
    }
    return v >= 32767.0f ? 32767 : (v <= -32768.0f ? -32768 : (int32_t)v);
}

void _absInt8(int8_t* dst, const int8_t* src, size_t count, const UnaryInt8Parameters* p) {
    // With input scale 0.5, input zero 10, inverse output scale 4 and output zero -3, a source of
    // 4 gives |0.5 * -6| * 4 = 12, stored as 9.
    const float si = *p->inputScale, ro = *p->outputScaleInverse;
    const int32_t zi = (int8_t)*p->inputZero, zo = (int8_t)*p->outputZero;
    for (size_t i = 0; i < count; ++i) {
        dst[i] = kvxSaturateInt8(_sat16(fabsf(si * (float)(src[i] - zi)) * ro) + zo);
    }
}
void _negInt8(int8_t* dst, const int8_t* src, size_t count, const UnaryInt8Parameters* p) {
    const float f = *p->outputScaleInverse * *p->inputScale;
    const int32_t zi = (int8_t)*p->inputZero, zo = (int8_t)*p->outputZero;
    for (size_t i = 0; i < count; ++i) {
        dst[i] = kvxSaturateInt8(_sat16(-(f * (float)(src[i] - zi))) + zo);
    }
}
void _signInt8(int8_t* dst, const int8_t* src, size_t count, const UnaryInt8Parameters* p) {
    const int32_t zi = (int8_t)*p->inputZero;
    for (size_t i = 0; i < count; ++i) {
        const int32_t d = src[i] - zi;
        dst[i] = d > 0 ? 1 : (d == 0 ? 0 : -1);
    }
}

void _absInt32(int32_t* dst, const int32_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // INT32_MIN has no positive counterpart, so it saturates to INT32_MAX.
        dst[i] = src[i] == INT32_MIN ? INT32_MAX : (src[i] < 0 ? -src[i] : src[i]);
    }
}
void _negInt32(int32_t* dst, const int32_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic avoids signed overflow; INT32_MIN wraps back to itself.
        dst[i] = (int32_t)(0u - (uint32_t)src[i]);
    }
}
void _squareInt32(int32_t* dst, const int32_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Keeps the low 32 bits of the square: 65536 gives 0.
        dst[i] = (int32_t)((uint32_t)src[i] * (uint32_t)src[i]);
    }
}
void _signInt32(int32_t* dst, const int32_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = src[i] > 0 ? 1 : (src[i] < 0 ? -1 : 0);
    }
}

} // namespace

float KVXErfInvOne(float x) {
    // The float next to 1 is about 6e-8 away, so just 1 and -1 themselves get here. Without this
    // branch log1pf would return minus infinity and the polynomial would run on an infinite t.
    if (fabs(fabs((double)x) - 1.0) < 1e-8) {
        // The formula is odd in x: -1 gives minus infinity.
        return x > 0.0f ? INFINITY : -INFINITY;
    }
    // log1pf keeps precision when x * x is tiny. For |x| above 1 it yields NaN, which passes
    // through the second branch to the result.
    const float a = log1pf(-x * x);
    float t, p;
    // The split lies at 1 - x * x = e^-5, or |x| of about 0.9966. In the central branch t runs
    // from -2.5 at x = 0 to just under 2.5; the tail uses the square root of -a instead. Both
    // polynomials are evaluated from the highest power down.
    if (a > -5.0f) {
        t = -2.5f - a;
        p = 2.81022636e-08f;
        p = 3.43273939e-07f + p * t;
        p = -3.5233877e-06f + p * t;
        p = -4.39150654e-06f + p * t;
        p = 0.00021858087f + p * t;
        p = -0.00125372503f + p * t;
        p = -0.00417768164f + p * t;
        p = 0.246640727f + p * t;
        p = 1.50140941f + p * t;
    } else {
        t = sqrtf(-a) - 3.0f;
        p = -0.000200214257f;
        p = 0.000100950558f + p * t;
        p = 0.00134934322f + p * t;
        p = -0.00367342844f + p * t;
        p = 0.00573950773f + p * t;
        p = -0.0076224613f + p * t;
        p = 0.00943887047f + p * t;
        p = 1.00167406f + p * t;
        p = 2.83297682f + p * t;
    }
    return p * x;
}

UnaryFloatFn KVXSelectUnaryFloatFunction(int operation, int precision) {
    // The unsigned cast turns a negative code into a huge one, so a single comparison rejects both
    // ends.
    if ((unsigned)operation >= sizeof(gFloatKernels) / sizeof(gFloatKernels[0])) {
        return nullptr;
    }
    if (operation == 29 && precision == 2) {
        return _sigmoidFast;
    }
    return gFloatKernels[operation];
}

UnaryInt8Fn KVXSelectUnaryInt8Function(int operation) {
    switch (operation) {
        case 0:
            return _absInt8;
        case 1:
            return _negInt8;
        case 22:
            return _signInt8;
        default:
            return nullptr;
    }
}

UnaryInt32Fn KVXSelectUnaryInt32Function(int operation) {
    switch (operation) {
        case 0:
            return _absInt32;
        case 1:
            return _negInt32;
        case 4:
            return _squareInt32;
        case 22:
            return _signInt32;
        default:
            return nullptr;
    }
}

} // namespace VostraKVX
