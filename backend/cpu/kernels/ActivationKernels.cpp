/*
 * Portable float and int8 kernels for activations, scaling, normalisation and reductions. The
 * exponential is the shared core: KVXExpFloat sends whole blocks of 8 to KVXExpFloatUnit and the
 * rest through _expOne, and tanh and both sigmoids run it into dst, then rewrite dst in place as a
 * ratio of those values. Other float kernels go through _byQuads or borrow a channel-blocked
 * kernel with a plane of one vector, padding short tails in a local block so nothing past count is
 * read or written. The only state carried between calls is the caller's params record, whose
 * fourth entry accumulates the exponential's outputs. Changes to operation order here must be
 * mirrored in the AVX2 kernels, which promise identical bits.
 */
#include "backend/cpu/kernels/ActivationKernels.hpp"

#include <math.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/kernels/KVXVectorMath.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"

namespace VostraKVX {

namespace {

// Bit patterns of the exponential's constants.
inline float _bits(uint32_t v) {
    // Copying the bytes keeps the pattern as it is; a cast would convert the integer's value, and
    // reading it through a float pointer would break the aliasing rules.
    float f;
    ::memcpy(&f, &v, 4);
    return f;
}
const float kLn2 = _bits(0x3F317218);
const float kInvLn2 = _bits(0x3FB8AA3B);
const float kC3 = _bits(0x3E2AAAAB);
const float kC4 = _bits(0x3D2AAAAB);
const float kC5 = _bits(0x3C088889);
// Same pattern as kC3, but a separate name because it serves KVXHardSwishFloat and not the
// polynomial.
const float kSixth = _bits(0x3E2AAAAB);
const float kGeluK0 = _bits(0x3D372713);
const float kGeluK1 = _bits(0x3F4C422A);

// One element of the exponential, the steps of the vector form lane for lane.
inline float _expOne(float x, float inScale, float inBias, float outBias) {
    float t = x * inScale + inBias;
    // The clamp keeps n within [-125, 125], so the exponent addition below stays among normal
    // floats. With t as the first argument of std::max, a NaN fails both comparisons and passes
    // through instead of turning into a bound.
    t = std::min(std::max(t, -87.0f), 87.0f);
    const float nf = t * kInvLn2;
    // NaN converts to 0, as the vector conversion does.
    const int32_t n = nf != nf ? 0 : (int32_t)nf;
    // Fused, so the product n * kLn2 is not rounded before the subtraction. Truncation towards
    // zero gives r the sign of t and a magnitude below about ln2.
    const float r = fmaf(-(float)n, kLn2, t);
    float p = fmaf(r, kC5, kC4);
    p = fmaf(r, p, kC3);
    p = fmaf(r, p, 0.5f);
    p = fmaf(r, p, 1.0f);
    p = fmaf(r, p, 1.0f);
    uint32_t bits;
    ::memcpy(&bits, &p, 4);
    // The float's exponent field starts at bit 23, so this scales p by 2^n. The unsigned cast
    // makes a negative n well defined: the sum wraps and lowers the exponent.
    bits += (uint32_t)n << 23;
    ::memcpy(&p, &bits, 4);
    return p + outBias;
}

// Must stay step for step with _expOne, because one array is split between the two by position.
// Vec::fma takes the addend first, unlike fmaf, so the operands appear in another order for the
// same arithmetic.
KVX_VEC_INLINE Vec::Float4 _expVec(Vec::Float4 x, Vec::Float4 inScale, Vec::Float4 inBias, Vec::Float4 outBias) {
    Vec::Float4 t = Vec::add(Vec::mul(x, inScale), inBias);
    t = Vec::min(Vec::max(t, Vec::splat(-87.0f)), Vec::splat(87.0f));
    const Vec::Int4 n = Vec::truncToInt(Vec::mul(t, Vec::splat(kInvLn2)));
#ifdef KVX_VEC_NEON
    const Vec::Float4 nf = vcvtq_f32_s32(n);
#else
    const Vec::Float4 nf = __builtin_convertvector(n, Vec::Float4);
#endif
    const Vec::Float4 r = Vec::fma(t, Vec::sub(Vec::zeroFloat4(), nf), Vec::splat(kLn2));
    Vec::Float4 p = Vec::fma(Vec::splat(kC4), r, Vec::splat(kC5));
    p = Vec::fma(Vec::splat(kC3), r, p);
    p = Vec::fma(Vec::splat(0.5f), r, p);
    p = Vec::fma(Vec::splat(1.0f), r, p);
    p = Vec::fma(Vec::splat(1.0f), r, p);
    return Vec::add(Vec::addExponent(p, n), outBias);
}

// Horizontal sum of a running total: (l0 + l2) + (l1 + l3).
inline float _horizontal(Vec::Float4 v) {
    float l[4];
    Vec::store(l, v);
    return (l[0] + l[2]) + (l[1] + l[3]);
}

// Runs `fn` over whole blocks of 4 and the tail through a zero-filled block.
template <typename Fn>
inline void _byQuads(float* dst, const float* src, size_t count, Fn fn) {
    // Each block is loaded before it is stored, so dst may equal src. A count of 10 gives two
    // direct blocks and a tail of 2.
    const size_t quads = count / 4;
    for (size_t q = 0; q < quads; ++q) {
        Vec::store(dst + 4 * q, fn(Vec::load(src + 4 * q)));
    }
    const size_t rest = count - quads * 4;
    if (rest > 0) {
        // fn also runs on the zero padding, so it must accept zeros; only the first rest lanes are
        // copied out.
        float block[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        ::memcpy(block, src + quads * 4, rest * sizeof(float));
        Vec::store(block, fn(Vec::load(block)));
        ::memcpy(dst + quads * 4, block, rest * sizeof(float));
    }
}

} // namespace

void KVXExpFloatUnit(float* dst, const float* src, const float* params, const float* constants, size_t blocks) {
    // The record holds outBias before inBias, while _expVec takes inBias first.
    const Vec::Float4 inScale = Vec::splat(params[0]);
    const Vec::Float4 outBias = Vec::splat(params[1]);
    const Vec::Float4 inBias = Vec::splat(params[2]);
    Vec::Float4 total = Vec::zeroFloat4();
    for (size_t b = 0; b < blocks; ++b) {
        const Vec::Float4 y0 = _expVec(Vec::load(src + 8 * b), inScale, inBias, outBias);
        const Vec::Float4 y1 = _expVec(Vec::load(src + 8 * b + 4), inScale, inBias, outBias);
        Vec::store(dst + 8 * b, y0);
        Vec::store(dst + 8 * b + 4, y1);
        // Both halves of a block are added together before joining the total, which fixes the
        // rounding of the sum.
        total = Vec::add(total, Vec::add(y0, y1));
    }
    // The caller's record is written through the pointer it gave.
    float* sum = const_cast<float*>(params) + 3;
    *sum += _horizontal(total);
}

void KVXExpFloat(float* dst, const float* src, float* params, int count) {
    if (count <= 0) {
        return;
    }
    const size_t blocks = (size_t)count / 8;
    if (blocks > 0) {
        KVXExpFloatUnit(dst, src, params, nullptr, blocks);
    }
    // The tail adds to params[3] one element at a time after the blocks' total is in. The sum is
    // never reset here, so the caller sets its starting value. A count of 11 takes one block, then
    // elements 8 to 10.
    for (int i = (int)blocks * 8; i < count; ++i) {
        dst[i] = _expOne(src[i], params[0], params[2], params[1]);
        params[3] += dst[i];
    }
}

void KVXTanhFloat(float* dst, const float* src, size_t count) {
    // With e = exp(-2x), tanh(x) is (1 - e) / (1 + e). The exponential's clamp keeps e finite, so
    // a large negative x gives -1 instead of infinity over infinity. The accumulated sum in
    // params[3] is not used.
    float params[4] = {-2.0f, 0.0f, 0.0f, 0.0f};
    for (size_t start = 0; start < count;) {
        // Chunks keep the exponential's int count in range.
        const int n = (int)std::min<size_t>(count - start, 1 << 20);
        KVXExpFloat(dst + start, src + start, params, n);
        _byQuads(dst + start, dst + start, (size_t)n, [](Vec::Float4 e) {
            const Vec::Float4 one = Vec::splat(1.0f);
            return Vec::div(Vec::sub(one, e), Vec::add(one, e));
        });
        // The chunk size is a multiple of 8, so only the last chunk can have a scalar tail.
        start += (size_t)n;
    }
}

void KVXSigmoidFloat(float* dst, const float* src, size_t count) {
    // With e = exp(-x) the result is 1 / (1 + e); the second pass reads e back from dst.
    float params[4] = {-1.0f, 0.0f, 0.0f, 0.0f};
    for (size_t start = 0; start < count;) {
        const int n = (int)std::min<size_t>(count - start, 1 << 20);
        KVXExpFloat(dst + start, src + start, params, n);
        _byQuads(dst + start, dst + start, (size_t)n, [](Vec::Float4 e) {
            const Vec::Float4 one = Vec::splat(1.0f);
            return Vec::div(one, Vec::add(one, e));
        });
        start += (size_t)n;
    }
}

void KVXSigmoidFastFloat(float* dst, const float* src, int count) {
    if (count <= 0) {
        return;
    }
    float params[4] = {-1.0f, 0.0f, 0.0f, 0.0f};
    // The int count goes straight to the exponential, so no chunking is needed as in
    // KVXSigmoidFloat.
    KVXExpFloat(dst, src, params, count);
    _byQuads(dst, dst, (size_t)count,
             [](Vec::Float4 e) { return Vec::reciprocalEstimate(Vec::add(Vec::splat(1.0f), e)); });
}

void KVXSinFloat(float* dst, const float* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = sinf(src[i]);
    }
}

void KVXHardSwishFloat(float* dst, const float* src, size_t count) {
    _byQuads(dst, src, count, [](Vec::Float4 x) {
        // Computes x * clamp(x + 3, 0, 6) / 6: for x = 1 the clamped term is 4 and the result
        // about 0.667, while a finite x at or below -3 gives zero.
        Vec::Float4 t = Vec::min(Vec::max(Vec::add(x, Vec::splat(3.0f)), Vec::zeroFloat4()), Vec::splat(6.0f));
        return Vec::mul(x, Vec::mul(Vec::splat(kSixth), t));
    });
}

void KVXGeluTanhFloatUnit(float* dst, const float* src, size_t blocks, const float* constants) {
    // Computes 0.5 * x * (1 + tanh(u)), where u is a scaled cubic in x and tanh is a ratio of
    // polynomials in s = u * u.
    auto one = [](Vec::Float4 x) {
        Vec::Float4 x3 = Vec::mul(Vec::mul(x, x), x);
        Vec::Float4 u = Vec::mul(Vec::add(Vec::mul(x3, Vec::splat(kGeluK0)), x), Vec::splat(kGeluK1));
        // The ratio follows tanh only over a limited range, so u is held to [-5, 5], where tanh is
        // already almost flat.
        u = Vec::min(Vec::max(u, Vec::splat(-5.0f)), Vec::splat(5.0f));
        const Vec::Float4 s = Vec::mul(u, u);
        Vec::Float4 num = Vec::add(Vec::mul(Vec::add(s, Vec::splat(378.0f)), s), Vec::splat(17325.0f));
        num = Vec::mul(Vec::add(Vec::mul(num, s), Vec::splat(135135.0f)), u);
        Vec::Float4 den = Vec::add(Vec::mul(Vec::splat(28.0f), s), Vec::splat(3150.0f));
        den = Vec::add(Vec::mul(den, s), Vec::splat(62370.0f));
        den = Vec::add(Vec::mul(den, s), Vec::splat(135135.0f));
        // At u = 5 the ratio is 4100675 / 4100635, slightly above 1. Without this clamp, 1 + t
        // could turn slightly negative for large negative x.
        Vec::Float4 t = Vec::min(Vec::max(Vec::div(num, den), Vec::splat(-1.0f)), Vec::splat(1.0f));
        return Vec::mul(Vec::mul(Vec::add(t, Vec::splat(1.0f)), x), Vec::splat(0.5f));
    };
    for (size_t b = 0; b < blocks; ++b) {
        Vec::store(dst + 8 * b, one(Vec::load(src + 8 * b)));
        Vec::store(dst + 8 * b + 4, one(Vec::load(src + 8 * b + 4)));
    }
}

void KVXGeluTanhFloat(float* dst, const float* src, size_t count) {
    const size_t blocks = count / 8;
    KVXGeluTanhFloatUnit(dst, src, blocks, nullptr);
    const size_t rest = count - blocks * 8;
    if (rest > 0) {
        // The unit kernel handles only whole blocks of 8, so the tail runs as one zero-padded
        // block.
        float block[8] = {0.0f};
        ::memcpy(block, src + blocks * 8, rest * sizeof(float));
        KVXGeluTanhFloatUnit(block, block, 1, nullptr);
        ::memcpy(dst + blocks * 8, block, rest * sizeof(float));
    }
}

void KVXGeluErfFloat(float* dst, const float* src, size_t count) {
    // 1 divided by the single-precision square root of 2.
    const double c = 0.7071067932881648;
    for (size_t i = 0; i < count; ++i) {
        const double x = src[i];
        const double h = 0.5 * x;
        // With h = x / 2 this is h * erf(x * c) + h, worked in double and narrowed once at the
        // end. For x = 1 it gives about 0.841.
        dst[i] = (float)std::fma(erf(x * c), h, h);
    }
}

void KVXLeakyReluFloat(float* dst, const float* src, int count, float slope) {
    if (count <= 0) {
        return;
    }
    const float slopes[4] = {slope, slope, slope, slope};
    const size_t quads = (size_t)count / 4;
    for (size_t q = 0; q < quads; ++q) {
        // One vector and one channel block per call, so the same four slopes serve every quad.
        KVXPreluC4Float(dst + 4 * q, src + 4 * q, slopes, 1, 1);
    }
    const size_t rest = (size_t)count - quads * 4;
    if (rest > 0) {
        float block[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        ::memcpy(block, src + quads * 4, rest * sizeof(float));
        KVXPreluC4Float(block, block, slopes, 1, 1);
        ::memcpy(dst + quads * 4, block, rest * sizeof(float));
    }
}

void KVXScaleBiasScalarFloat(float* dst, const float* src, size_t count, float bias, float scale) {
    const float biases[4] = {bias, bias, bias, bias};
    const float scales[4] = {scale, scale, scale, scale};
    const size_t quads = count / 4;
    for (size_t q = 0; q < quads; ++q) {
        // This function takes bias before scale, and so does the kernel it calls; both are plain
        // floats or float pointers, so a swap would compile silently.
        KVXScaleBiasC4Float(dst + 4 * q, src + 4 * q, biases, scales, 1, 1);
    }
    for (size_t i = quads * 4; i < count; ++i) {
        dst[i] = fmaf(src[i], scale, bias);
    }
}

void KVXSumFloat(float* sumOut, const float* src, int count) {
    if (count <= 0) {
        *sumOut = 0.0f;
        return;
    }
    // Two running totals cover the halves of each block of 8 and meet only at the end, so the
    // rounding differs from a plain left-to-right sum.
    Vec::Float4 low = Vec::zeroFloat4();
    Vec::Float4 high = Vec::zeroFloat4();
    const int blocks = count / 8;
    for (int b = 0; b < blocks; ++b) {
        low = Vec::add(low, Vec::load(src + 8 * b));
        high = Vec::add(high, Vec::load(src + 8 * b + 4));
    }
    float sum = _horizontal(Vec::add(low, high));
    for (int i = blocks * 8; i < count; ++i) {
        sum += src[i];
    }
    *sumOut = sum;
}

void KVXFindMinMaxFloat(const float* src, float* minOut, float* maxOut, size_t count) {
    if (count == 0) {
        return;
    }
    float lo = src[0], hi = src[0];
    for (size_t i = 1; i < count; ++i) {
        // fminf and fmaxf return the other operand when one is NaN, so NaN elements are skipped,
        // even a leading one; the results are NaN only if every element is.
        lo = fminf(lo, src[i]);
        hi = fmaxf(hi, src[i]);
    }
    *minOut = lo;
    *maxOut = hi;
}

void KVXLayerNormFloat(float* dst, const float* src, const float* gamma, const float* beta, size_t size, bool noMean,
                       float epsilon) {
    if (size == 0) {
        return;
    }
    // With noMean the mean stays 0, and the values are scaled by their root mean square without
    // being centred.
    float mean = 0.0f;
    if (!noMean) {
        float sum = 0.0f;
        for (size_t i = 0; i < size; ++i) {
            sum += src[i];
        }
        mean = sum / (float)size;
    }
    float var = 0.0f;
    for (size_t i = 0; i < size; ++i) {
        const float d = src[i] - mean;
        var = fmaf(d, d, var);
    }
    // Divides by size, not size - 1. A positive epsilon keeps r finite when all elements are
    // equal. For {1, 3} the mean is 2, the squares sum to 2, and the outputs are about -1 and 1.
    const float r = 1.0f / sqrtf(var / (float)size + epsilon);
    // gamma and beta apply only as a pair; if either is null, the plain normalised values are
    // written.
    if (gamma != nullptr && beta != nullptr) {
        for (size_t i = 0; i < size; ++i) {
            dst[i] = fmaf((src[i] - mean) * r, gamma[i], beta[i]);
        }
    } else {
        for (size_t i = 0; i < size; ++i) {
            dst[i] = (src[i] - mean) * r;
        }
    }
}

void KVXPreluC4Float(float* dst, const float* src, const float* slope, size_t planeCount, size_t channelQuads) {
    for (size_t c = 0; c < channelQuads; ++c) {
        const Vec::Float4 s = Vec::load(slope + 4 * c);
        // Channel block c starts after c planes of planeCount vectors, 4 floats each; its four
        // slopes apply to every pixel of that plane.
        const float* x = src + 4 * planeCount * c;
        float* y = dst + 4 * planeCount * c;
        size_t p = 0;
        // Four pixels per step: the loop's own instructions are shared by four.
        for (; p + 4 <= planeCount; p += 4) {
            const Vec::Float4 a = Vec::load(x + 4 * p), b = Vec::load(x + 4 * p + 4);
            const Vec::Float4 d = Vec::load(x + 4 * p + 8), e = Vec::load(x + 4 * p + 12);
            Vec::store(y + 4 * p, Vec::prelu(a, s));
            Vec::store(y + 4 * p + 4, Vec::prelu(b, s));
            Vec::store(y + 4 * p + 8, Vec::prelu(d, s));
            Vec::store(y + 4 * p + 12, Vec::prelu(e, s));
        }
        // Up to three pixels remain when planeCount is not a multiple of 4.
        for (; p < planeCount; ++p) {
            Vec::store(y + 4 * p, Vec::prelu(Vec::load(x + 4 * p), s));
        }
    }
}

void KVXScaleBiasC4Float(float* dst, const float* src, const float* bias, const float* scale, size_t planeCount,
                         size_t channelQuads) {
    for (size_t c = 0; c < channelQuads; ++c) {
        const Vec::Float4 s = Vec::load(scale + 4 * c);
        const Vec::Float4 b = Vec::load(bias + 4 * c);
        const float* x = src + 4 * planeCount * c;
        float* y = dst + 4 * planeCount * c;
        for (size_t p = 0; p < planeCount; ++p) {
            Vec::store(y + 4 * p, Vec::add(Vec::mul(Vec::load(x + 4 * p), s), b));
        }
    }
}

void KVXAddBiasClampC4Float(float* C, const float* A, const float* bias, size_t width, size_t cStride,
                            size_t aStride, size_t height, const float* parameters) {
    // Only entries 1 to 3 of parameters are read; entry 0, the scale, plays no part here.
    const Vec::Float4 lower = Vec::splat(parameters[2]);
    const Vec::Float4 upper = Vec::splat(parameters[3]);
    for (size_t y = 0; y < height; ++y) {
        // Each row has its own four biases. The strides count floats, while width counts 4-lane
        // vectors.
        const Vec::Float4 b = Vec::mul(Vec::load(bias + 4 * y), Vec::splat(parameters[1]));
        const float* a = A + aStride * y;
        float* c = C + cStride * y;
        for (size_t x = 0; x < width; ++x) {
            Vec::Float4 v = Vec::add(Vec::load(a + 4 * x), b);
            // The upper bound is applied last, so it wins if the bounds cross.
            Vec::store(c + 4 * x, Vec::min(Vec::max(v, lower), upper));
        }
    }
}

void KVXPreluC4Int8(int8_t* dst, const int8_t* src, const float* slope, size_t planeCount, size_t channelQuads,
                    const QuantElementParams* params) {
    // Keeps the low byte and sign-extends it, so a stored 255 is read as -1.
    const int32_t inputZero = (int8_t)(*params->inputZeroPoint & 0xFF);
    const int32_t outputZero = (int8_t)(*params->outputZeroPoint & 0xFF);
    const int32_t lo = (int32_t)params->minValue;
    const int32_t hi = (int32_t)params->maxValue;
    for (size_t c = 0; c < channelQuads; ++c) {
        const int8_t* x = src + 4 * planeCount * c;
        int8_t* y = dst + 4 * planeCount * c;
        for (size_t i = 0; i < 4 * planeCount; ++i) {
            const int8_t v = x[i];
            if (v >= 0) {
                y[i] = v;
                continue;
            }
            const float scaled = (float)(v - inputZero) * slope[4 * c + i % 4];
            // Round half away from zero, then saturate to 16 and 8 bits.
            const float rounded = roundf(scaled);
            // The limits are tested while the value is still a float, because converting an
            // out-of-range float to an integer is undefined.
            int32_t q = rounded >= 32767.0f ? 32767 : rounded <= -32768.0f ? -32768 : (int32_t)rounded;
            q = kvxSaturateInt8(kvxSaturate(q, -32768, 32767) + outputZero);
            y[i] = (int8_t)std::min(hi, std::max(lo, q));
        }
    }
}

void KVXReluInt8(int8_t* dst, const int8_t* src, size_t count, int zeroPoint) {
    const Vec::Byte16 z = Vec::splat((int8_t)zeroPoint);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // Every lane of z holds the same zero point, so lane order does not matter.
        Vec::store(dst + i, Vec::max(Vec::load(src + i), z));
    }
    // The rest byte by byte, the count mod 4 last bytes included.
    for (; i < count; ++i) {
        dst[i] = std::max<int8_t>(src[i], (int8_t)zeroPoint);
    }
}

void KVXScaleBiasInt8(int8_t* dst, const int8_t* src, const int32_t* bias, const int32_t* scale, ssize_t unused,
                      int minValue, int maxValue, const int8_t* inputZero, const int8_t* outputZero,
                      size_t planeCount, size_t channelQuads) {
    const int32_t iz = inputZero[0];
    const int32_t oz = outputZero[0];
    for (size_t c = 0; c < channelQuads; ++c) {
        const int8_t* x = src + 4 * planeCount * c;
        int8_t* y = dst + 4 * planeCount * c;
        for (size_t i = 0; i < 4 * planeCount; ++i) {
            const size_t lane = 4 * c + i % 4;
            // Wrapping 32-bit arithmetic, as the vector lanes do.
            uint32_t v = (uint32_t)(x[i] - iz) * (uint32_t)scale[lane] + (uint32_t)bias[lane];
            // Adding 2^14 before the shift rounds to nearest, with halves going up. The cast to
            // signed binds before the shift, so negative values keep their sign. With scale 16384
            // and no bias, a difference of 3 gives 65536 >> 15 = 2, and -3 gives -32768 >> 15 =
            // -1.
            int32_t w = kvxSaturate((int32_t)(v + (1u << 14)) >> 15, -32768, 32767);
            w += oz;
            // The output zero point is already added, so minValue and maxValue are bounds in the
            // quantized output domain.
            y[i] = (int8_t)std::min(maxValue, std::max(minValue, (int32_t)kvxSaturateInt8(w)));
        }
    }
}

} // namespace VostraKVX
