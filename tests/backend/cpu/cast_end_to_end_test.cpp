#include <math.h>
#include <string.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "backend/cpu/CPUCast.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

RunResult runCast(const Feed& x, DataType target, int threads) {
    kvxtest::NetBuilder b;
    CastParamT param;
    param.dstType = target;
    auto op = kvxtest::makeOp(OpType_Cast, {b.tensor(x.name)}, {b.tensor("y")}, param, "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", threads);
}

class CastEndToEnd : public testing::TestWithParam<int> {};

TEST_P(CastEndToEnd, TheCastTable) {
    const std::vector<float> f = {127.9f, 128.0f, -129.5f, 300.7f, -1.5f, NAN, 3e9f, -0.0f, 0.0f, -3e9f, INFINITY};
    auto x = floatFeed("x", {11}, f);
    auto toInt = runCast(x, DataType_INT32, GetParam());
    ASSERT_EQ(ERROR_NONE, toInt.code);
    EXPECT_EQ((std::vector<int32_t>{127, 128, -129, 300, -1, 0, INT32_MAX, 0, 0, INT32_MIN, INT32_MAX}), toInt.ints);
    // Float to 8 bits keeps the low byte of that int32 value, for either signedness.
    const std::vector<uint8_t> lowByte = {127, 0x80, 127, 44, 0xFF, 0, 0xFF, 0, 0, 0, 0xFF};
    auto toInt8 = runCast(x, DataType_INT8, GetParam());
    ASSERT_EQ(ERROR_NONE, toInt8.code);
    EXPECT_EQ(lowByte, toInt8.raw);
    auto toUInt8 = runCast(x, DataType_UINT8, GetParam());
    ASSERT_EQ(ERROR_NONE, toUInt8.code);
    EXPECT_EQ(lowByte, toUInt8.raw);
    auto toBool = runCast(x, DataType_BOOL, GetParam());
    ASSERT_EQ(ERROR_NONE, toBool.code);
    EXPECT_EQ((std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1}), toBool.ints);

    auto i = intFeed("x", {4}, {-1, 300, 16777217, 7});
    auto toFloat = runCast(i, DataType_DOUBLE, GetParam());
    ASSERT_EQ(ERROR_NONE, toFloat.code);
    EXPECT_EQ((std::vector<float>{-1.0f, 300.0f, 16777216.0f, 7.0f}), toFloat.floats);
    // int32 to 8 bits keeps the low byte.
    auto low = runCast(i, DataType_INT8, GetParam());
    ASSERT_EQ(ERROR_NONE, low.code);
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x2C, 0x01, 7}), low.raw);
    auto copy = runCast(i, DataType_INT64, GetParam());
    ASSERT_EQ(ERROR_NONE, copy.code);
    EXPECT_EQ(i.ints, copy.ints);

    kvxtest::startLogCapture();
    auto refused = runCast(x, DataType_INT16, GetParam());
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(ERROR_NONE, refused.code);
    EXPECT_NE(std::string::npos, text.find("Don't support cast form 2, 32 to 5")) << text;
}

TEST(CastBuffer, QuantizesRoundsAndRefuses) {
    const float src[6] = {1, -1, 0.25f, 100, -100, 0.75f};
    int8_t q[6];
    ASSERT_EQ(ERROR_NONE, CPUCast::castBuffer(src, q, 1, 6, nullptr, 0.5f, 0, -127, 127));
    EXPECT_EQ((std::vector<int8_t>{2, -2, 1, 127, -127, 2}), std::vector<int8_t>(q, q + 6));
    ASSERT_EQ(ERROR_NONE, CPUCast::castBuffer(src, q, 1, 6, nullptr, 0.0f, 3.4f, -127, 127));
    EXPECT_EQ((std::vector<int8_t>(6, 3)), std::vector<int8_t>(q, q + 6));
    float back[6];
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

INSTANTIATE_TEST_SUITE_P(Threads, CastEndToEnd, testing::Values(1, 4));

} // namespace
