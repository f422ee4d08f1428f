/*
 * Checks the unary functions that the selectors return for a numeric code, for float, int32 and
 * int8 data. Float codes with a plain definition are compared bit for bit with a scalar formula;
 * the others are checked by function identity, tolerances or special values. Unsupported codes
 * must select a null pointer.
 */
#include <math.h>
#include <string.h>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"

using namespace VostraKVX;

namespace {

// Comparing bits tells 0.0 from -0.0, which float equality does not.
uint32_t bitsOf(float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// Per-element definitions of the library-backed codes.
float definition(int code, float x) {
    switch (code) {
        case 0: return x <= 0.0f ? x * -1.0f : x;
        case 2: return floorf(x);
        case 3: return ceilf(x);
        case 4: return x * x;
        case 5: return sqrtf(x);
        case 6: return 1.0f / sqrtf(x);
        case 8: return logf(x);
        case 10: return cosf(x);
        case 11: return tanf(x);
        case 12: return asinf(x);
        case 13: return acosf(x);
        case 14: return atanf(x);
        case 15: return 1.0f / x;
        // Adding 1 in float before the logarithm is part of the definition: log1pf would give
        // other bits for small x.
        case 16: return logf(x + 1.0f);
        // Splitting on the sign keeps the argument of expf at or below zero, so a large x cannot
        // overflow it. The exponential is float and the rest double, and changing either precision
        // could change the bits compared.
        case 17: return x > 0 ? (float)((double)x + log((double)expf(-x) + 1.0)) : (float)log((double)expf(x) + 1.0);
        case 18: return acoshf(x);
        case 19: return sinhf(x);
        case 20: return asinhf(x);
        case 21: return atanhf(x);
        // NaN fails both comparisons and gives 0, as does a zero of either sign.
        case 22: return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f);
        case 23: return roundf(x);
        case 24: return coshf(x);
        case 25: return erff(x);
        case 26: return erfcf(x);
    }
    return 0.0f;
}

TEST(UnaryFloatKernels, LibraryCodesMatchTheirDefinitionsOverEveryTail) {
    const std::vector<int> codes = {0, 2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                    24, 25, 26};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    for (int code : codes) {
        auto fn = KVXSelectUnaryFloatFunction(code, 0);
        ASSERT_NE(nullptr, fn);
        for (int count = 0; count <= 41; ++count) {
            // Counts 0 to 40 cover the short lengths and tails; the last round uses 333 for a long
            // run.
            const int n = count == 41 ? 333 : count;
            std::vector<float> src(n), dst(n + 4, 9.0f);
            for (auto& v : src) v = dist(rng);
            fn(dst.data(), src.data(), n);
            for (int i = 0; i < n; ++i) {
                const float e = definition(code, src[i]);
                // Inputs from -3 to 3 leave the domain of functions such as sqrtf and logf. NaN
                // results are matched as NaN only, since their bits may differ.
                if (isnan(e)) {
                    ASSERT_TRUE(isnan(dst[i])) << code;
                } else {
                    ASSERT_EQ(bitsOf(e), bitsOf(dst[i])) << "code " << code << " x " << src[i];
                }
            }
            // Four sentinels behind the output catch a tail that writes too far.
            for (int i = n; i < n + 4; ++i) ASSERT_EQ(9.0f, dst[i]);
        }
    }
}

TEST(UnaryFloatKernels, SharedKernelsAndNamedValues) {
    // Codes routed to the activation kernels are those kernels.
    EXPECT_EQ(&KVXSinFloat, KVXSelectUnaryFloatFunction(9, 0));
    EXPECT_EQ(&KVXSigmoidFloat, KVXSelectUnaryFloatFunction(29, 0));
    // The second argument matters for code 29, where 2 selects another function, but code 30 with
    // 2 still gives the same tanh kernel.
    EXPECT_NE(&KVXSigmoidFloat, KVXSelectUnaryFloatFunction(29, 2));
    EXPECT_EQ(&KVXTanhFloat, KVXSelectUnaryFloatFunction(30, 2));
    EXPECT_EQ(&KVXHardSwishFloat, KVXSelectUnaryFloatFunction(31, 0));
    EXPECT_EQ(&KVXGeluTanhFloat, KVXSelectUnaryFloatFunction(32, 0));
    EXPECT_EQ(&KVXGeluErfFloat, KVXSelectUnaryFloatFunction(33, 0));
    EXPECT_EQ(nullptr, KVXSelectUnaryFloatFunction(34, 0));
    EXPECT_EQ(nullptr, KVXSelectUnaryFloatFunction(-1, 0));

    float x[3] = {100.0f, 87.0f, -200.0f}, y[3];
    KVXSelectUnaryFloatFunction(7, 0)(y, x, 3);
    // Inputs 100 and 87 give equal results, so the exponential limits its input; an unlimited
    // expf(100) would overflow to infinity.
    EXPECT_EQ(y[0], y[1]);
    float expm1[1];
    KVXSelectUnaryFloatFunction(28, 0)(expm1, x + 2, 1);
    float e87 = 0, m87 = -87.0f, p[4] = {1, 0, 0, 0};
    KVXExpFloat(&e87, &m87, p, 1);
    // The exponential of -87 is about 1.6e-38, so subtracting 1 leaves exactly -1 in float.
    EXPECT_EQ(e87 - 1.0f, expm1[0]);
    float neg[2] = {2.5f, -0.0f}, out[2];
    KVXSelectUnaryFloatFunction(1, 0)(out, neg, 2);
    EXPECT_EQ(-2.5f, out[0]);
    float fast = 0.0f;
    // The input is out[1], the negated -0.0, so the negation has to run first. The exact sigmoid
    // of zero is 0.5, and this selection is expected to miss it.
    KVXSelectUnaryFloatFunction(29, 2)(&fast, out + 1, 1);
    EXPECT_NE(0.5f, fast);

    // Softplus against a double reference, and the sign of zero.
    for (float v : {-30.0f, -1.0f, 0.0f, 0.5f, 20.0f}) {
        float s;
        KVXSelectUnaryFloatFunction(17, 0)(&s, &v, 1);
        EXPECT_NEAR(log1p(exp((double)v)), s, 1e-6 * (1 + fabs(v)));
    }
}

TEST(UnaryFloatKernels, ErfInvInvertsErf) {
    for (float v = -0.999f; v < 1.0f; v += 0.0371f) {
        const float r = KVXErfInvOne(v);
        // Mapping back through erff forgives errors near the ends, where erf is almost flat, so
        // the inverse is also checked directly at 0.5 and 0.99 below.
        EXPECT_NEAR(v, erff(r), 2e-6f) << v;
    }
    EXPECT_EQ(INFINITY, KVXErfInvOne(1.0f));
    EXPECT_EQ(-INFINITY, KVXErfInvOne(-1.0f));
    EXPECT_EQ(0.0f, KVXErfInvOne(0.0f));
    float src[3] = {0.5f, -0.5f, 0.99f}, dst[3];
    KVXSelectUnaryFloatFunction(27, 0)(dst, src, 3);
    EXPECT_EQ(-dst[0], dst[1]);
    EXPECT_NEAR(0.4769362762f, dst[0], 1e-6f);
    EXPECT_NEAR(1.8213863677f, dst[2], 1e-5f);
}

TEST(UnaryOtherKernels, Int32AndInt8) {
    // The value -(2^24) - 1 has no exact float form, so a detour through float would lose its last
    // digit.
    int32_t in[5] = {INT32_MIN, -(1 << 24) - 1, -3, 0, 7}, out[5];
    KVXSelectUnaryInt32Function(0)(out, in, 5);
    // The absolute value of INT32_MIN saturates to INT32_MAX, whereas negation below leaves
    // INT32_MIN as it is.
    EXPECT_EQ((std::vector<int32_t>{INT32_MAX, (1 << 24) + 1, 3, 0, 7}), std::vector<int32_t>(out, out + 5));
    KVXSelectUnaryInt32Function(1)(out, in, 5);
    EXPECT_EQ((std::vector<int32_t>{INT32_MIN, (1 << 24) + 1, 3, 0, -7}), std::vector<int32_t>(out, out + 5));
    KVXSelectUnaryInt32Function(22)(out, in, 5);
    EXPECT_EQ((std::vector<int32_t>{-1, -1, -1, 0, 1}), std::vector<int32_t>(out, out + 5));
    // Starts at the third element because the squares of the first two do not fit in 32 bits.
    KVXSelectUnaryInt32Function(4)(out, in + 2, 3);
    EXPECT_EQ((std::vector<int32_t>{9, 0, 49}), std::vector<int32_t>(out, out + 3));
    EXPECT_EQ(nullptr, KVXSelectUnaryInt32Function(2));

    const float one = 1.0f, half = 0.5f;
    const int64_t zero = 0, three = 3;
    // The parameters hold pointers, so the scales and zero points must outlive the calls. With
    // unit scales and zero offsets, the absolute value of -128 is 128 and saturates to 127.
    UnaryInt8Parameters unit = {&one, &one, &zero, &zero};
    int8_t bytes[4] = {-128, -5, 0, 100}, res[4];
    KVXSelectUnaryInt8Function(0)(res, bytes, 4, &unit);
    EXPECT_EQ((std::vector<int8_t>{127, 5, 0, 100}), std::vector<int8_t>(res, res + 4));
    UnaryInt8Parameters scaled = {&half, &one, &three, &zero};
    KVXSelectUnaryInt8Function(1)(res, bytes, 4, &scaled);
    // -(0.5 * (x - 3)) truncated: 65.5 -> 65, 4, 1.5 -> 1, -48.5 -> -48.
    EXPECT_EQ((std::vector<int8_t>{65, 4, 1, -48}), std::vector<int8_t>(res, res + 4));
    KVXSelectUnaryInt8Function(22)(res, bytes, 4, &scaled);
    // The sign is taken after subtracting the zero point 3, so byte 0 counts as negative.
    EXPECT_EQ((std::vector<int8_t>{-1, -1, -1, 1}), std::vector<int8_t>(res, res + 4));
    EXPECT_EQ(nullptr, KVXSelectUnaryInt8Function(2));
}

} // namespace
