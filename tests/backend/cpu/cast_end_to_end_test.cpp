/*
 * Checks element casts on two levels. The first test builds one-op networks through castHarness
 * and compares their outputs with tables worked out by hand, ending with a refused target type.
 * The second calls CPUCast's buffer functions directly, where a scale, a zero point and a clamp
 * range take part. Its calls depend on their order, since the dequantizing one reads what the call
 * before it left in q.
 */
#include <math.h>
#include <string.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/CPUCast.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

template <typename T>
kvxtest::OpHarness castHarness(const std::vector<T>& x, DataType target) {
    CastParamT param;
    param.dstType = target;
    kvxtest::OpHarness h(OpType_Cast, "y");
    h.input("x", {(int)x.size()}, x).param(param).output("y");
    return h;
}

TEST(CastEndToEnd, TheCastTable) {
    const std::vector<float> f = {127.9f, 128.0f, -129.5f, 300.7f, -1.5f, NAN, 3e9f, -0.0f, 0.0f, -3e9f, INFINITY};
    // Fractions drop toward zero, NaN becomes 0, and values past the int32 range stop at its ends:
    // 3e9 gives INT32_MAX.
    castHarness(f, DataType_INT32)
        .check({kvxtest::HostTensor::of(
            "y", {11}, std::vector<int32_t>{127, 128, -129, 300, -1, 0, INT32_MAX, 0, 0, INT32_MIN, INT32_MAX})});
    // Float to 8 bits keeps the low byte of that int32 value, for either signedness.
    const std::vector<uint8_t> lowByte = {127, 0x80, 127, 44, 0xFF, 0, 0xFF, 0, 0, 0, 0xFF};
    castHarness(f, DataType_INT8)
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {11}, std::vector<int8_t>(lowByte.begin(), lowByte.end()))});
    castHarness(f, DataType_UINT8).sweep(false).check({kvxtest::HostTensor::of("y", {11}, lowByte)});
    // Zero is expected for +0.0f alone; the entries for -0.0f and NaN are 1.
    castHarness(f, DataType_BOOL)
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {11}, std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1})});

    // 16777217 is 2^24 + 1, which a float cannot hold, so the floating-point table expects
    // 16777216.
    const std::vector<int32_t> i = {-1, 300, 16777217, 7};
    castHarness(i, DataType_DOUBLE)
        .check({kvxtest::HostTensor::of("y", {4}, std::vector<float>{-1.0f, 300.0f, 16777216.0f, 7.0f})});
    // int32 to 8 bits keeps the low byte.
    castHarness(i, DataType_INT8)
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {4}, std::vector<int8_t>{-1, 0x2C, 0x01, 7})});
    castHarness(i, DataType_INT64).sweep(false).check({kvxtest::HostTensor::of("y", {4}, i)});

    kvxtest::startLogCapture();
    castHarness(f, DataType_INT16).expectError(ERROR_NOT_SUPPORTED);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("Don't support cast form 2, 32 to 5")) << text;
}

TEST(CastBuffer, QuantizesRoundsAndRefuses) {
    const float src[6] = {1, -1, 0.25f, 100, -100, 0.75f};
    int8_t q[6];
    // Values are divided by the scale, rounded, then clamped: 0.25 / 0.5 = 0.5 gives 1, and 100 /
    // 0.5 = 200 stops at 127.
    ASSERT_EQ(ERROR_NONE, CPUCast::castBuffer(src, q, 1, 6, nullptr, 0.5f, 0, -127, 127));
    EXPECT_EQ((std::vector<int8_t>{2, -2, 1, 127, -127, 2}), std::vector<int8_t>(q, q + 6));
    // With scale 0 the source drops out and each element is the rounded zero point, 3.4 to 3.
    ASSERT_EQ(ERROR_NONE, CPUCast::castBuffer(src, q, 1, 6, nullptr, 0.0f, 3.4f, -127, 127));
    EXPECT_EQ((std::vector<int8_t>(6, 3)), std::vector<int8_t>(q, q + 6));
    float back[6];
    // Reads the 3s left in q: (3 - 1) * 0.5 = 1.
    ASSERT_EQ(ERROR_NONE, CPUCast::castBuffer(q, back, 0, 6, nullptr, 0.5f, 1.0f, -127, 127));
    EXPECT_EQ(1.0f, back[0]);
    kvxtest::startLogCapture();
    EXPECT_EQ(ERROR_NOT_SUPPORTED, CPUCast::castBuffer(src, q, 2, 6, nullptr, 1, 0, -127, 127));
    EXPECT_EQ("Don't support cast type \n", kvxtest::takeLogCapture());
    std::unique_ptr<Tensor> plain(Tensor::create<float>({2}, nullptr));
    kvxtest::startLogCapture();
    EXPECT_EQ(ERROR_INVALID_VALUE, CPUCast::castByQuantization(plain.get(), plain.get(), nullptr, 1));
    EXPECT_EQ("No quant info for Cast\n", kvxtest::takeLogCapture());
}

} // namespace
