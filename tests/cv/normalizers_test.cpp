/*
 * Checks the kernels that turn 8-bit pixels into normalised floats, and those that fill a row with
 * one colour. A table runs each float kernel over many lengths and compares it bit for bit with a
 * plain loop, then looks for writes past the end. Smaller tests pin values worked out by hand, the
 * zeros in padding lanes and the bytes a fill must leave alone. Counts are in pixels throughout,
 * not in bytes or floats.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <vector>
#include "cv/ImageKernels.hpp"

using namespace VostraKVX;

namespace {

typedef void (*Normaliser)(const uint8_t*, float*, const float*, const float*, size_t);

// (x - mean) * normal with two roundings; channels in, stride floats out.
std::vector<float> reference(const std::vector<uint8_t>& src, size_t count, int channels, int stride, const float* mean,
                             const float* normal) {
    // When stride exceeds channels, the lanes the loop skips keep this +0, which is what the
    // kernels must write there.
    std::vector<float> out(count * stride, 0.0f);
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Storing the difference in a volatile float forces its rounding and keeps the
            // compiler from fusing it with the multiplication, which would round once and change
            // the last bits.
            volatile float d = (float)src[i * channels + c] - mean[c];
            out[i * stride + c] = d * normal[c];
        }
    }
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b, size_t n) {
    // Comparing bytes tells -0 from +0, which == would not. The n == 0 test comes first because
    // data() of an empty vector may be null, which memcmp must not receive.
    return n == 0 || memcmp(a.data(), b.data(), n * sizeof(float)) == 0;
}

} // namespace

TEST(ImageNormalizersTest, EveryLengthMatchesTheFormula) {
    struct Case {
        const char* name;
        Normaliser f;
        int channels, stride;
    };
    const Case cases[] = {
        {"gray", KVXImageGrayToFloat, 1, 1},          {"rgb", KVXImageRgbToFloat, 3, 3},
        {"rgba", KVXImageRgbaToFloat, 4, 4},          {"grayC4", KVXImageGrayToFloatC4, 1, 4},
        {"rgbC4", KVXImageRgbToFloatC4, 3, 4},        {"grayC4 scalar", KVXImageGrayToFloatC4UnitScalar, 1, 4},
        {"rgbC4 scalar", KVXImageRgbToFloatC4UnitScalar, 3, 4},
    };
    // Odd factors so that every product rounds; the fourth mean and normal must not leak into lane 3.
    const float mean[4] = {10.3f, 127.77f, 0.1f, 99.0f}, normal[4] = {0.0173f, 1.1f, -3.7f, 5.0f};
    std::mt19937 rng(2);
    for (const auto& c : cases) {
        // Starting at 0 covers the empty run, and the consecutive lengths exercise the leftover
        // pixels of a kernel that works in blocks.
        for (size_t count = 0; count <= 40; ++count) {
            std::vector<uint8_t> src(count * c.channels);
            for (auto& b : src) {
                b = (uint8_t)(rng() & 0xFF);
            }
            // Four guard floats follow the result. In the C4 cases the -1 fill also exposes a
            // padding lane that was never written, as zero is expected there.
            std::vector<float> out(count * c.stride + 4, -1.0f);
            c.f(src.data(), out.data(), mean, normal, count);
            auto expected = reference(src, count, c.channels, c.stride, mean, normal);
            ASSERT_TRUE(sameBits(out, expected, expected.size())) << c.name << " count " << count;
            for (size_t i = expected.size(); i < out.size(); ++i) {
                ASSERT_EQ(out[i], -1.0f) << c.name << " wrote past count " << count;
            }
        }
    }
}

TEST(ImageNormalizersTest, ValuesAndZeroLanes) {
    const float mean[4] = {128, 128, 128, 128}, normal[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const uint8_t src[3] = {0, 255, 128};
    float out[3];
    KVXImageRgbToFloat(src, out, mean, normal, 1);
    // (0 - 128) * 0.5 = -64, (255 - 128) * 0.5 = 63.5 and (128 - 128) * 0.5 = 0.
    EXPECT_EQ(out[0], -64.0f);
    EXPECT_EQ(out[1], 63.5f);
    EXPECT_EQ(out[2], 0.0f);
    const float m10[4] = {10, 0, 0, 0}, n2[4] = {2, 1, 1, 1};
    std::vector<uint8_t> twenty(13, 20);
    // The 7 fill makes an unwritten lane visible. Lane 0 becomes (20 - 10) * 2 = 20, and the
    // others must be +0, so signbit is checked because -0 == 0.
    std::vector<float> c4(13 * 4, 7.0f);
    KVXImageGrayToFloatC4(twenty.data(), c4.data(), m10, n2, 13);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(c4[4 * i], 20.0f);
        for (int lane = 1; lane < 4; ++lane) {
            EXPECT_EQ(c4[4 * i + lane], 0.0f);
            EXPECT_FALSE(signbit(c4[4 * i + lane]));
        }
    }
    const float identityMean[4] = {0, 0, 0, 0}, one[4] = {1, 1, 1, 1};
    KVXImageGrayToFloat(src, out, identityMean, one, 3);
    EXPECT_EQ(out[1], 255.0f);
}

TEST(ImageFillersTest, RepeatTheColour) {
    const uint8_t colour[4] = {1, 2, 3, 4};
    std::vector<uint8_t> out(10, 0);
    // Two pixels of three bytes fill six, and the trailing zeros show that nothing is written
    // beyond them.
    KVXImageFill3(colour, out.data(), 2);
    EXPECT_EQ(out, std::vector<uint8_t>({1, 2, 3, 1, 2, 3, 0, 0, 0, 0}));
    std::fill(out.begin(), out.end(), 0);
    KVXImageFill4(colour, out.data(), 2);
    EXPECT_EQ(out, std::vector<uint8_t>({1, 2, 3, 4, 1, 2, 3, 4, 0, 0}));
    std::fill(out.begin(), out.end(), 0);
    KVXImageFill1(colour, out.data(), 3);
    EXPECT_EQ(out, std::vector<uint8_t>({1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    // A count of 0 writes nothing: out[0] keeps the 1 from the previous fill although the colour
    // passed here starts with 2, so the buffer must not be cleared in between.
    KVXImageFill1(colour + 1, out.data(), 0);
    EXPECT_EQ(out[0], 1);
}
