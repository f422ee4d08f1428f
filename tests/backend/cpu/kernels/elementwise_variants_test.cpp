/*
 * Runs each variant of the elementwise kernels and the generic kernels on the same random input
 * and compares the raw output. Three parameterised tests cover the binary, the unary and the
 * summing exponential kernels, and all of them take their lengths from counts(). Seeds are fixed,
 * so a failure repeats. Output buffers carry extra elements behind the requested count, and
 * comparing these too exposes a write past the end.
 */
#include <math.h>
#include <string.h>
#include <limits>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/ElementwiseVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

using ElementwiseVariants = kvxtest::VariantTest<ElementwiseKernelSet>;
KVX_INSTANTIATE_VARIANTS(ElementwiseVariants, KVXElementwiseFamily());

// Lengths 0 to 40 cover the empty call and each possible tail behind short vector loops. 1031 is a
// long run that is not a multiple of a power-of-two width: 1031 = 128 x 8 + 7.
std::vector<int> counts() {
    std::vector<int> c;
    for (int i = 0; i <= 40; ++i) c.push_back(i);
    c.push_back(1031);
    return c;
}

// Every binary code, every flag, separate and in place: bit for bit the
// generic kernels, NaN and signed zeros included.
TEST_P(ElementwiseVariants, BinaryKernelsEqualTheGenericOnes) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> dist(-6.0f, 6.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int op = 0; op <= 22; ++op) {
        auto fn = kernels().selectBinaryFloatFunction(op);
        auto ref = generic().selectBinaryFloatFunction(op);
        // Null is a legal answer for an unsupported code, but both tables must agree on which
        // codes those are.
        ASSERT_EQ(fn == nullptr, ref == nullptr) << op;
        if (fn == nullptr) continue;
        for (int count : counts()) {
            std::vector<float> a(count + 1), b(count + 1);
            for (int i = 0; i <= count; ++i) {
                // Rounding to halves makes ties and exact quotients frequent. NaN is tested first,
                // so i = 22, which matches both patterns, is NaN and not -0.0.
                a[i] = i % 9 == 4 ? nan : i % 7 == 1 ? -0.0f : std::round(dist(rng) * 2) / 2;
                // Copying a[i] yields equal operands, and at i = 22 a pair of NaNs. At i = 15 the
                // operands are -0.0 and +0.0.
                b[i] = i % 11 == 6 ? nan : i % 5 == 2 ? a[i] : i % 6 == 3 ? 0.0f : std::round(dist(rng) * 2) / 2;
            }
            for (int flag = -1; flag <= 1; ++flag) {
                for (int inPlace = 0; inPlace < 2; ++inPlace) {
                    // Fresh copies for each call, because an in-place run overwrites one of its
                    // inputs.
                    std::vector<float> x = a, y = b, x2 = a, y2 = b;
                    std::vector<uint32_t> got(count + 1, 7u), want(count + 1, 7u);
                    // In place, flag 0 writes over the second input and the other flags over the
                    // first.
                    void* d1 = inPlace ? (flag == 0 ? (void*)y.data() : (void*)x.data()) : (void*)got.data();
                    void* d2 = inPlace ? (flag == 0 ? (void*)y2.data() : (void*)x2.data()) : (void*)want.data();
                    fn(d1, x.data(), y.data(), count, flag);
                    ref(d2, x2.data(), y2.data(), count, flag);
                    ASSERT_EQ(0, memcmp(d1, d2, (count + (inPlace ? 0 : 1)) * 4))
                        << variantName() << " op " << op << " count " << count << " flag " << flag;
                }
            }
        }
    }
}

TEST_P(ElementwiseVariants, UnaryKernelsEqualTheGenericOnes) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    for (int op = 0; op <= 34; ++op) {
        for (int precision : {0, 2}) {
            auto fn = kernels().selectUnaryFloatFunction(op, precision);
            auto ref = generic().selectUnaryFloatFunction(op, precision);
            ASSERT_EQ(fn == nullptr, ref == nullptr) << op;
            if (fn == nullptr) continue;
            for (int count : counts()) {
                std::vector<float> src(count);
                // Counts divisible by three shrink the range from 100 to 5 either side of zero, so
                // moderate arguments are tested too.
                for (auto& v : src) v = dist(rng) * (count % 3 == 0 ? 0.05f : 1.0f);
                if (count > 3) src[3] = std::numeric_limits<float>::quiet_NaN();
                std::vector<float> got(count + 2, 5.0f), want(count + 2, 5.0f);
                fn(got.data(), src.data(), count);
                ref(want.data(), src.data(), count);
                for (int i = 0; i < count + 2; ++i) {
                    // A NaN result only has to be NaN on both sides; its sign and payload may
                    // differ.
                    if (isnan(want[i])) {
                        ASSERT_TRUE(isnan(got[i])) << op;
                    } else {
                        ASSERT_EQ(0, memcmp(&got[i], &want[i], 4))
                            << variantName() << " op " << op << " count " << count << " i " << i << " x "
                            << (i < count ? src[i] : 0.0f);
                    }
                }
            }
        }
    }
}

// The exponential with its running sum, every parameter in play: bit for bit.
TEST_P(ElementwiseVariants, ExpWithSumEqualsTheGenericOne) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> dist(-30.0f, 30.0f);
    const float params[][4] = {{1.0f, 0.0f, 0.0f, 0.0f}, {-2.0f, 1.0f, 0.5f, 3.0f}, {1.0f, 0.0f, -25.0f, 0.0f}};
    for (const auto& p : params) {
        for (int count : counts()) {
            std::vector<float> src(count);
            for (auto& v : src) v = dist(rng);
            if (count > 5) src[5] = 200.0f; // clamped
            std::vector<float> got(count + 2, 5.0f), want(count + 2, 5.0f);
            // Each side gets its own parameters, since the kernel updates the running sum in them.
            float gotParams[4] = {p[0], p[1], p[2], p[3]}, wantParams[4] = {p[0], p[1], p[2], p[3]};
            kernels().expFloat(got.data(), src.data(), gotParams, count);
            generic().expFloat(want.data(), src.data(), wantParams, count);
            ASSERT_EQ(0, memcmp(got.data(), want.data(), got.size() * 4)) << variantName() << " count " << count;
            // Float addition depends on its order, so equal bits here mean that a variant adds up
            // in a way that matches the generic kernel.
            ASSERT_EQ(0, memcmp(gotParams, wantParams, sizeof(gotParams))) << variantName() << " count " << count;
        }
    }
}

} // namespace
