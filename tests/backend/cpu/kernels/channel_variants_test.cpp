#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/ChannelVariants.hpp"
#include "support/KernelVariantTesting.hpp"
#include <gtest/gtest.h>
#include <limits>
#include <math.h>
#include <random>
#include <string.h>
#include <vector>

using namespace VostraKVX;

namespace {

using ChannelVariants = kvxtest::VariantTest<ChannelKernelSet>;
KVX_INSTANTIATE_VARIANTS(ChannelVariants, KVXChannelFamily());

float fromBits(uint32_t v) {
    float f;
    memcpy(&f, &v, 4);
    return f;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Vector counts that end on every tail of the 4-, 2- and 1-vector steps.
std::vector<size_t> planeCounts() {
    std::vector<size_t> c;
    for (size_t i = 0; i <= 13; ++i) c.push_back(i);
    c.push_back(37);
    return c;
}

// A quiet NaN with a sign and a payload, unlike any NaN the processor makes.
const float kMarkedNaN = fromBits(0xFFC00001u);

// Values with every special lane: both zeros, infinities, subnormals, the
// clamp bounds used below, and NaNs: all kMarkedNaN (and no infinity) when
// oneNaN, else of several kinds (signalling, positive, negative, payloads).
std::vector<float> specialValues(size_t n, uint32_t seed, bool oneNaN) {
    static const float specials[] = {0.0f, -0.0f, kNaN, kMarkedNaN, fromBits(0x7F800001u), kInf, -kInf,
                                     fromBits(1u), fromBits(0x80000001u), 6.0f, -1.0f, 2.0f, 1.0f, -6.0f,
                                     std::numeric_limits<float>::max()};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = rng() % 3 == 0 ? specials[rng() % (sizeof(specials) / sizeof(specials[0]))] : dist(rng);
        // No infinities either: their sums and products would make new NaNs.
        if (oneNaN && v[i] != v[i]) v[i] = kMarkedNaN;
        if (oneNaN && isinf(v[i])) v[i] = std::numeric_limits<float>::max();
    }
    return v;
}

// Bit for bit. Which NaN comes out where two different NaNs meet in one
// operation is left open (the compiler may swap the operands of an addition),
// so with several NaN kinds (strictNaN false) any NaN matches a NaN.
void expectSameBits(const std::vector<float> &got, const std::vector<float> &want, const char *what,
                    bool strictNaN = true) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        uint32_t g, w;
        memcpy(&g, &got[i], 4);
        memcpy(&w, &want[i], 4);
        if (!strictNaN && want[i] != want[i]) {
            ASSERT_TRUE(got[i] != got[i]) << what << " at " << i;
            continue;
        }
        ASSERT_EQ(w, g) << what << " at " << i;
    }
}

TEST_P(ChannelVariants, PreluAndScaleBiasEqualTheGenericOnes) {
    for (bool oneNaN : {true, false}) {
        for (size_t quads : {1, 3}) {
            for (size_t plane : planeCounts()) {
                const size_t n = 4 * plane * quads;
                auto src = specialValues(n, (uint32_t)(plane * 7 + quads), oneNaN);
                auto slope = specialValues(4 * quads, (uint32_t)plane + 100, oneNaN);
                auto bias = specialValues(4 * quads, (uint32_t)plane + 200, oneNaN);
                slope[0] = 0.0f; // ReLU
                for (int inPlace = 0; inPlace < 2; ++inPlace) {
                    std::vector<float> got(n + 8, 3.0f), want(n + 8, 3.0f);
                    if (inPlace) {
                        std::copy(src.begin(), src.end(), got.begin());
                        std::copy(src.begin(), src.end(), want.begin());
                    }
                    const float *in1 = inPlace ? got.data() : src.data();
                    const float *in2 = inPlace ? want.data() : src.data();
                    kernels().preluC4(got.data(), in1, slope.data(), plane, quads);
                    generic().preluC4(want.data(), in2, slope.data(), plane, quads);
                    expectSameBits(got, want, "prelu", oneNaN);
                    if (inPlace) {
                        std::copy(src.begin(), src.end(), got.begin());
                        std::copy(src.begin(), src.end(), want.begin());
                    }
                    kernels().scaleBiasC4(got.data(), in1, bias.data(), slope.data(), plane, quads);
                    generic().scaleBiasC4(want.data(), in2, bias.data(), slope.data(), plane, quads);
                    expectSameBits(got, want, "scale and bias", oneNaN);
                }
            }
        }
    }
}

TEST_P(ChannelVariants, BiasAndClampEqualTheGenericOne) {
    const float max = std::numeric_limits<float>::max();
    // {scale (unread), bias multiplier, lower, upper}
    const float cases[][4] = {
        {1, 1, 0.0f, 6.0f},   {1, 1, -max, max},     {1, 0.5f, -1.0f, 2.0f}, {1, 1, -kInf, kInf},
        {1, 1, -0.0f, 0.0f},  {1, 1, 0.0f, -0.0f},   {1, 1, 0.0f, 0.0f},     {1, 1, -0.0f, -0.0f},
        {1, 1, kNaN, 6.0f},   {1, 1, 0.0f, kNaN},    {1, 1, kNaN, kNaN},     {1, 1, 3.0f, 1.0f},
        {1, 0.0f, 0.0f, max}, {1, -1, -6.0f, -0.0f}, {1, kNaN, 0.0f, 6.0f},  {1, 1, kMarkedNaN, 1.0f},
    };
    for (bool oneNaN : {true, false}) {
        for (const auto& post : cases) {
            // The NaN bounds are kMarkedNaN too when the inputs have one NaN.
            float bounds[4] = {post[0], post[1], post[2], post[3]};
            for (float& b : bounds) {
                if (oneNaN && b != b) b = kMarkedNaN;
            }
            for (size_t height : {1, 3}) {
                for (size_t width : planeCounts()) {
                    // Rows further apart than they are long; the gaps must stay.
                    const size_t aStride = 4 * width + 4, cStride = 4 * width + 8;
                    auto a = specialValues(aStride * height, (uint32_t)(width * 3 + height), oneNaN);
                    auto bias = specialValues(4 * height, (uint32_t)width + 300, oneNaN);
                    bias[1] = -0.0f;
                    std::vector<float> got(cStride * height + 8, 5.0f), want(cStride * height + 8, 5.0f);
                    kernels().addBiasClamp(got.data(), a.data(), bias.data(), width, cStride, aStride, height, bounds);
                    generic().addBiasClamp(want.data(), a.data(), bias.data(), width, cStride, aStride, height,
                                            bounds);
                    expectSameBits(got, want, "bias and clamp", oneNaN);
                    // In place, as the convolutions and ReLU6 call it.
                    std::vector<float> got2 = a, want2 = a;
                    kernels().addBiasClamp(got2.data(), got2.data(), bias.data(), width, aStride, aStride, height,
                                           bounds);
                    generic().addBiasClamp(want2.data(), want2.data(), bias.data(), width, aStride, aStride, height,
                                            bounds);
                    expectSameBits(got2, want2, "bias and clamp in place", oneNaN);
                }
            }
        }
    }
}

// Every sum that lands on a zero or a bound, against every simple bound pair.
TEST_P(ChannelVariants, BiasAndClampZerosAndBoundsExhaustively) {
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 6.0f, -6.0f, kMarkedNaN,
                            kInf, fromBits(1u), -std::numeric_limits<float>::max()};
    const size_t n = sizeof(values) / sizeof(values[0]);
    std::vector<float> bias;
    for (size_t j = 0; j < n; ++j) {
        for (int k = 0; k < 4; ++k) {
            bias.push_back(values[j]);
        }
    }
    for (float lower : values) {
        for (float upper : values) {
            const float post[4] = {1.0f, 1.0f, lower, upper};
            // Row j adds bias value j to every value.
            std::vector<float> src(4 * n * n), got(src.size()), want(src.size());
            for (size_t row = 0; row < n; ++row) {
                for (size_t x = 0; x < n; ++x) {
                    for (int k = 0; k < 4; ++k) src[row * 4 * n + 4 * x + k] = values[x];
                }
            }
            kernels().addBiasClamp(got.data(), src.data(), bias.data(), n, 4 * n, 4 * n, n, post);
            generic().addBiasClamp(want.data(), src.data(), bias.data(), n, 4 * n, 4 * n, n, post);
            expectSameBits(got, want, "bias and clamp");
        }
    }
}

} // namespace
