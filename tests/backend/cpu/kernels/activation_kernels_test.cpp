/*
 * Compares activation, reduction, normalisation and channel-block kernels with scalar definitions
 * of the same arithmetic. Where a definition repeats the kernel's order of operations, results are
 * compared by their bits, so an algebraically equal rewrite of the reference can break a test.
 * Sums, layer normalisation and some named values use tolerances instead. expDefinition is the
 * shared base of the exponential, tanh and sigmoid checks, and checkUnary runs the unary kernels
 * over the lengths from tailCounts with guard values behind the output.
 */
#include <math.h>
#include <string.h>
#include <algorithm>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/ActivationKernels.hpp"

using namespace VostraKVX;

namespace {

float bitsToFloat(uint32_t v) {
    float f;
    memcpy(&f, &v, 4);
    return f;
}
uint32_t floatBits(float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// The exponential's definition, element by element.
float expDefinition(float x, float inScale, float inBias, float outBias) {
    // Multiply and add are rounded separately here, unlike the fused steps below; fusing them
    // could change the last bit.
    float t = x * inScale + inBias;
    // Bounding t also bounds n, so the addition to the exponent bits at the end stays within the
    // range of normal floats.
    t = fminf(fmaxf(t, -87.0f), 87.0f);
    // The cast truncates toward zero, so the reduction does not pick the nearest multiple.
    const int32_t n = (int32_t)(t * bitsToFloat(0x3FB8AA3B));
    const float r = fmaf(-(float)n, bitsToFloat(0x3F317218), t);
    // The polynomial is evaluated from the highest power down, with one rounding per fused step.
    float p = fmaf(r, bitsToFloat(0x3C088889), bitsToFloat(0x3D2AAAAB));
    p = fmaf(r, p, bitsToFloat(0x3E2AAAAB));
    p = fmaf(r, p, 0.5f);
    p = fmaf(r, p, 1.0f);
    p = fmaf(r, p, 1.0f);
    // Adding n to the exponent field multiplies p by 2^n. The shift is unsigned so that a negative
    // n works by wrapping: n = -1 lowers the field by one and halves p.
    return bitsToFloat(floatBits(p) + ((uint32_t)n << 23)) + outBias;
}

// The Advanced SIMD reciprocal estimate for normal positive inputs.
float reciprocalEstimate(float x) {
    const uint32_t bits = floatBits(x);
    const int exponent = (bits >> 23) & 0xFF;
    // The implied leading one and the top eight mantissa bits form a number from 256 to 511; lower
    // bits are ignored. For x = 1 it is 256, the estimate is 511 and the result is 0.998046875,
    // not 1.
    const uint32_t scaled = 0x100 | ((bits >> 15) & 0xFF);
    const uint32_t estimate = (((1u << 19) / (scaled * 2 + 1)) + 1) >> 1;
    // The estimate also lies between 256 and 511, so its top bit is the implied one and is masked
    // off. The exponent is mirrored around 253, so callers must keep the input's exponent field
    // below that.
    return bitsToFloat(((uint32_t)(253 - exponent) << 23) | ((estimate & 0xFF) << 15));
}

std::vector<int> tailCounts() {
    std::vector<int> counts;
    // Short lengths cover an empty call and every remainder of a vector loop; 1029 adds a long run
    // that leaves 5 after groups of eight.
    for (int c = 0; c <= 40; ++c) counts.push_back(c);
    counts.push_back(1029);
    return counts;
}

std::vector<float> randomFloats(int n, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Runs a unary kernel on a guarded buffer and compares every lane bit for bit.
template <typename Kernel, typename Definition>
void checkUnary(const char* name, Kernel kernel, Definition definition, float lo, float hi) {
    for (int count : tailCounts()) {
        auto src = randomFloats(count, lo, hi, 3 + count);
        // Eight extra floats hold a marker, so a kernel that rounds its count up to a whole vector
        // is caught.
        std::vector<float> dst(count + 8, 1234.5f);
        kernel(dst.data(), src.data(), count);
        for (int i = 0; i < count; ++i) {
            const float e = definition(src[i]);
            // Comparing bits also tells -0 from +0, which a float comparison would not.
            ASSERT_EQ(floatBits(e), floatBits(dst[i])) << name << " count " << count << " x " << src[i];
        }
        for (int i = count; i < count + 8; ++i) {
            ASSERT_EQ(1234.5f, dst[i]) << name << " wrote past " << count;
        }
    }
}

TEST(ExpKernels, MatchTheDefinitionAndAddTheSum) {
    for (int count : tailCounts()) {
        auto src = randomFloats(count, -100.0f, 100.0f, count);
        // The order is input scale, output bias, input bias, running sum. The last entry is both
        // read and written: it starts at 10 and must end at 10 plus the biased outputs.
        float params[4] = {0.75f, -0.5f, 0.25f, 10.0f};
        std::vector<float> dst(count);
        KVXExpFloat(dst.data(), src.data(), params, count);
        float sum = 0.0f;
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(floatBits(expDefinition(src[i], 0.75f, 0.25f, -0.5f)), floatBits(dst[i])) << i;
            sum += dst[i];
        }
        // The tolerance grows with the sum because the kernel may add the values in another order.
        EXPECT_NEAR(10.0f + sum, params[3], 1e-4f * (fabsf(sum) + 10.0f)) << count;
    }
    // 100 is clamped to 87, so both outputs are the same finite value instead of an infinity.
    float x[2] = {100.0f, 87.0f}, y[2], params[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    KVXExpFloat(y, x, params, 2);
    EXPECT_EQ(y[0], y[1]);
    EXPECT_FALSE(isinf(y[0]));
    EXPECT_NEAR(6.0760302e37, y[0], 1e33);
}

TEST(ActivationKernels, MatchTheirDefinitions) {
    // Uses (1 - e) / (1 + e) with e = exp(-2x). Inputs up to 50 in size push the exponent to 100,
    // past the clamp at 87.
    checkUnary("tanh", KVXTanhFloat, [](float x) {
        const float e = expDefinition(x, -2.0f, 0.0f, 0.0f);
        return (1.0f - e) / (1.0f + e);
    }, -50.0f, 50.0f);
    checkUnary("sigmoid", KVXSigmoidFloat, [](float x) {
        return 1.0f / (1.0f + expDefinition(x, -1.0f, 0.0f, 0.0f));
    }, -90.0f, 90.0f);
    // The division is replaced by the coarse hardware estimate, so expected values come from
    // reciprocalEstimate and not from the true sigmoid.
    checkUnary("fast sigmoid", KVXSigmoidFastFloat, [](float x) {
        return reciprocalEstimate(1.0f + expDefinition(x, -1.0f, 0.0f, 0.0f));
    }, -80.0f, 80.0f);
    checkUnary("hard swish", KVXHardSwishFloat, [](float x) {
        return x * (bitsToFloat(0x3E2AAAAB) * fminf(fmaxf(x + 3.0f, 0.0f), 6.0f));
    }, -6.0f, 6.0f);
    checkUnary("gelu tanh", KVXGeluTanhFloat, [](float x) {
        float u = (x * x * x * bitsToFloat(0x3D372713) + x) * bitsToFloat(0x3F4C422A);
        // The input of the rational approximation is limited to 5 in size, and its quotient is
        // limited again to the range of tanh, since the approximation may step slightly outside
        // it.
        u = fminf(fmaxf(u, -5.0f), 5.0f);
        const float s = u * u;
        const float num = (((s + 378.0f) * s + 17325.0f) * s + 135135.0f) * u;
        const float den = ((28.0f * s + 3150.0f) * s + 62370.0f) * s + 135135.0f;
        const float t = fminf(fmaxf(num / den, -1.0f), 1.0f);
        return (t + 1.0f) * x * 0.5f;
    }, -8.0f, 8.0f);
    checkUnary("gelu erf", KVXGeluErfFloat, [](float x) {
        const double h = 0.5 * x;
        // Evaluated in double and rounded to float once at the end.
        return (float)fma(erf((double)x * 0.7071067932881648), h, h);
    }, -6.0f, 6.0f);
    checkUnary("sin", KVXSinFloat, [](float x) { return sinf(x); }, -10.0f, 10.0f);
    // The lambda fixes the slope to fit the unary signature. A negative slope makes negative
    // inputs come out positive, so a plain clamp at zero could not pass.
    checkUnary("leaky relu", [](float* d, const float* s, int n) { KVXLeakyReluFloat(d, s, n, -0.25f); },
               [](float x) { return x <= 0.0f ? x * -0.25f : x; }, -5.0f, 5.0f);
}

TEST(ActivationKernels, ScaleBiasScalarFusesOnlyTheTail) {
    auto src = randomFloats(11, -3.0f, 3.0f, 5);
    std::vector<float> dst(11);
    KVXScaleBiasScalarFloat(dst.data(), src.data(), 11, 0.1f, 1.3f);
    for (int i = 0; i < 11; ++i) {
        // Of 11 values, the first eight are multiplied and added with two roundings; the last
        // three use a fused step with one. The results can differ in the last bit, so the split at
        // 8 is part of the expected behaviour.
        const float e = i < 8 ? src[i] * 1.3f + 0.1f : fmaf(src[i], 1.3f, 0.1f);
        EXPECT_EQ(floatBits(e), floatBits(dst[i])) << i;
    }
}

TEST(ActivationKernels, NamedValues) {
    float x[3] = {-3.0f, 3.0f, 0.0f}, y[3];
    KVXHardSwishFloat(y, x, 2);
    EXPECT_EQ(0.0f, fabsf(y[0]));
    EXPECT_EQ(3.0f, y[1]);
    KVXSigmoidFloat(y, x + 2, 1);
    EXPECT_EQ(0.5f, y[0]);
    KVXSigmoidFastFloat(y, x + 2, 1);
    // The estimate for 1 / 2 is about 0.49902, so exactly 0.5 would mean that a true division was
    // used.
    EXPECT_NE(0.5f, y[0]);
    EXPECT_NEAR(0.5f, y[0], 2e-3f);
    KVXTanhFloat(y, x + 2, 1);
    EXPECT_EQ(0.0f, y[0]);
    // Doubling 44 passes the exponent clamp and doubling 43.5 lands on it, so the results agree.
    // The call also works in place.
    float big[2] = {44.0f, 43.5f};
    KVXTanhFloat(big, big, 2);
    EXPECT_EQ(big[0], big[1]);
    float g = bitsToFloat(floatBits(0.031f)), r;
    KVXGeluErfFloat(&r, &g, 1);
    EXPECT_EQ(0.0158833228f, r);
    float negZero = -0.0f, out;
    KVXLeakyReluFloat(&out, &negZero, 1, -0.5f);
    // Negative zero takes the multiplying branch, and -0 * -0.5 is +0. Passing it through
    // unchanged would leave the sign bit set.
    EXPECT_EQ(0u, floatBits(out));
}

TEST(ReductionKernels, SumAndMinMax) {
    for (int count : tailCounts()) {
        auto src = randomFloats(count, -10.0f, 10.0f, count);
        // The start value of -1 must be overwritten, even for a count of 0; this kernel does not
        // accumulate as the exponential's sum does.
        float sum = -1.0f;
        KVXSumFloat(&sum, src.data(), count);
        double e = 0;
        for (float v : src) e += v;
        EXPECT_NEAR(e, sum, 1e-4 * (count + 1)) << count;
        if (count > 0) {
            // A NaN in the middle must be skipped by both results, wherever it falls in a vector.
            src[count / 2] = NAN;
            float lo = 0.0f, hi = 0.0f;
            KVXFindMinMaxFloat(src.data(), &lo, &hi, count);
            float elo = INFINITY, ehi = -INFINITY;
            for (float v : src) {
                if (!isnan(v)) elo = std::min(elo, v), ehi = std::max(ehi, v);
            }
            // With a single element the NaN is the only value, so no minimum or maximum is
            // expected.
            if (count > 1 || !isnan(src[0])) {
                EXPECT_EQ(elo, lo);
                EXPECT_EQ(ehi, hi);
            }
        }
    }
    // A count of 0 must leave both outputs alone and not touch the null source.
    float lo = 7.0f, hi = 8.0f;
    KVXFindMinMaxFloat(nullptr, &lo, &hi, 0);
    EXPECT_EQ(7.0f, lo);
    EXPECT_EQ(8.0f, hi);
}

TEST(LayerNormKernel, MatchesADoubleReference) {
    for (int size : {1, 3, 8, 37, 300}) {
        auto src = randomFloats(size, -5.0f, 5.0f, size);
        auto gamma = randomFloats(size, 0.5f, 2.0f, size + 1);
        auto beta = randomFloats(size, -1.0f, 1.0f, size + 2);
        for (int noMean = 0; noMean < 2; ++noMean) {
            for (int affine = 0; affine < 2; ++affine) {
                std::vector<float> dst(size);
                // Null gamma and beta switch the affine step off.
                KVXLayerNormFloat(dst.data(), src.data(), affine ? gamma.data() : nullptr,
                                  affine ? beta.data() : nullptr, size, noMean, 1e-5f);
                // With noMean set the mean stays 0, so var becomes the sum of squares. For size 1
                // without it the variance is 0, and the epsilon under the root keeps the division
                // finite.
                double mean = 0, var = 0;
                if (!noMean) {
                    for (float v : src) mean += v;
                    mean /= size;
                }
                for (float v : src) var += (v - mean) * (v - mean);
                const double r = 1.0 / sqrt(var / size + 1e-5);
                for (int i = 0; i < size; ++i) {
                    double e = (src[i] - mean) * r;
                    if (affine) e = e * gamma[i] + beta[i];
                    ASSERT_NEAR(e, dst[i], 1e-4) << size << " " << i;
                }
            }
        }
    }
}

TEST(ChannelBlockKernels, PreluScaleBiasAndClamp) {
    const size_t plane = 5, quads = 3;
    auto src = randomFloats(plane * quads * 4, -4.0f, 4.0f, 9);
    src[1] = -0.0f;
    auto slope = randomFloats(quads * 4, -1.0f, 1.0f, 10);
    auto bias = randomFloats(quads * 4, -1.0f, 1.0f, 11);
    std::vector<float> dst(src.size());
    KVXPreluC4Float(dst.data(), src.data(), slope.data(), plane, quads);
    for (size_t i = 0; i < src.size(); ++i) {
        // Data is laid out as quads, then positions, then four lanes, with one slope per lane of a
        // quad. With 20 floats per quad, element 27 is in quad 1, lane 3, and uses slope 7.
        const float s = slope[(i / (plane * 4)) * 4 + i % 4];
        const float e = src[i] <= 0.0f ? src[i] * s : src[i];
        ASSERT_EQ(floatBits(e), floatBits(dst[i])) << i;
    }
    KVXScaleBiasC4Float(dst.data(), src.data(), bias.data(), slope.data(), plane, quads);
    for (size_t i = 0; i < src.size(); ++i) {
        const size_t lane = (i / (plane * 4)) * 4 + i % 4;
        ASSERT_EQ(floatBits(src[i] * slope[lane] + bias[lane]), floatBits(dst[i])) << i;
    }
    // Rows of `plane` vectors, strides in floats.
    const float post[4] = {1.0f, 0.5f, -1.0f, 2.0f};
    // Output rows have room for seven vectors but only five are written; the 99s show that the gap
    // between rows stays untouched.
    std::vector<float> out(quads * 7 * 4, 99.0f);
    KVXAddBiasClampC4Float(out.data(), src.data(), bias.data(), plane, 7 * 4, plane * 4, quads, post);
    for (size_t y = 0; y < quads; ++y) {
        for (size_t k = 0; k < 7 * 4; ++k) {
            const float got = out[y * 28 + k];
            if (k >= plane * 4) {
                ASSERT_EQ(99.0f, got);
                continue;
            }
            // The second entry of post multiplies the bias, and the last two are the lower and
            // upper limits.
            const float v = src[y * plane * 4 + k] + bias[y * 4 + k % 4] * 0.5f;
            ASSERT_EQ(fminf(fmaxf(v, -1.0f), 2.0f), got);
        }
    }
}

int8_t saturate8(int v) {
    return (int8_t)std::min(127, std::max(-128, v));
}

TEST(ElementKernelsInt8, PreluReluAndScaleBias) {
    std::vector<int8_t> src(4 * 6 * 2);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (int8_t)(i * 37 - 100);
    const float slope[8] = {0.5f, -1.25f, 2.0f, 0.1f, 3.0f, -0.3f, 1.0f, 0.75f};
    const float scale = 1.0f;
    const int64_t inZero = 5, outZero = -3;
    QuantElementParams params = {&scale, &scale, &inZero, &outZero, -100, 100};
    std::vector<int8_t> dst(src.size());
    KVXPreluC4Int8(dst.data(), src.data(), slope, 6, 2, &params);
    for (size_t i = 0; i < src.size(); ++i) {
        int8_t e = src[i];
        if (src[i] < 0) {
            // Negative raw values are offset, scaled, rounded half away from zero and offset
            // again: -100 with slope 0.5 gives -52.5, then -53, then -56. Other values are copied
            // without these steps.
            const float v = roundf((float)(src[i] - 5) * slope[(i / 24) * 4 + i % 4]);
            e = (int8_t)std::min(100, std::max(-100, (int)saturate8((int)v - 3)));
        }
        ASSERT_EQ(e, dst[i]) << i;
    }
    std::vector<int8_t> relu(7, 77);
    const int8_t in[7] = {-5, 3, -1, 10, -9, -9, -9};
    // The last argument is the floor that values are raised to, here 2, so 3 and 10 are the only
    // inputs kept.
    KVXReluInt8(relu.data(), in, 7, 2);
    // The count mod 4 last bytes are written too.
    EXPECT_EQ((std::vector<int8_t>{2, 3, 2, 10, 2, 2, 2}), relu);
    std::vector<int8_t> in40(40);
    for (int i = 0; i < 40; ++i) in40[i] = (int8_t)(i * 7 - 140);
    std::vector<int8_t> out40(40, 0);
    KVXReluInt8(out40.data(), in40.data(), 40, -3);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(std::max<int8_t>(in40[i], -3), out40[i]);

    const int32_t bias[8] = {100, -20000, 0, 16384, 5, 6, 7, 8};
    const int32_t mul[8] = {32768, 16384, -32768, 1000, 70000, 2, 3, 4};
    const int8_t iz = 3, oz = -2;
    KVXScaleBiasInt8(dst.data(), src.data(), bias, mul, 0, -120, 110, &iz, &oz, 6, 2);
    for (size_t i = 0; i < src.size(); ++i) {
        const size_t lane = (i / 24) * 4 + i % 4;
        int64_t v = (int64_t)(src[i] - 3) * mul[lane] + bias[lane];
        // Multipliers have 15 fraction bits, so 32768 means 1, and adding 16384 rounds before the
        // shift. For the first element, -103 * 32768 + 100 becomes -103, and the output zero point
        // makes it -105. The 16-bit limit comes before the 8-bit one.
        v = std::min<int64_t>(32767, std::max<int64_t>(-32768, (v + 16384) >> 15));
        const int e = std::min(110, std::max(-120, (int)saturate8((int)v - 2)));
        ASSERT_EQ(e, dst[i]) << i;
    }
}

} // namespace
