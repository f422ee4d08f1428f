#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

RunResult runUnary(const Feed& x, int code, bool withCode, int threads, std::vector<int8_t> table = {}) {
    kvxtest::NetBuilder b;
    UnaryOpParamT param;
    param.opType = (UnaryOpOperation)code;
    param.tableInt8 = std::move(table);
    auto op = withCode ? kvxtest::makeOp(OpType_UnaryOp, {b.tensor(x.name)}, {b.tensor("y")}, param, "y")
                       : kvxtest::makeOp(OpType_UnaryOp, {b.tensor(x.name)}, {b.tensor("y")}, "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", threads);
}

class UnaryEndToEnd : public testing::TestWithParam<int> {};

TEST_P(UnaryEndToEnd, FloatCodesInBothLayouts) {
    std::vector<float> v(2 * 3 * 5 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.05f + 0.9f * (float)((i * 7) % 19) / 19.0f;
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        auto x = floatFeed("x", {2, 3, 5, 3}, v, format);
        for (int code = 0; code <= 33; ++code) {
            auto r = runUnary(x, code, true, GetParam());
            ASSERT_EQ(ERROR_NONE, r.code) << code;
            std::vector<float> e(v.size());
            KVXSelectUnaryFloatFunction(code, 0)(e.data(), v.data(), v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                if (isnan(e[i])) {
                    ASSERT_TRUE(isnan(r.floats[i])) << "code " << code << " i " << i;
                } else {
                    ASSERT_EQ(e[i], r.floats[i]) << "code " << code << " i " << i;
                }
            }
        }
    }
}

TEST_P(UnaryEndToEnd, IntegersTablesAndRefusals) {
    auto ints = intFeed("x", {5}, {INT32_MIN, -4, 0, 3, -(1 << 24) - 1});
    auto absent = runUnary(ints, 0, false, GetParam());
    ASSERT_EQ(ERROR_NONE, absent.code);
    EXPECT_EQ((std::vector<int32_t>{INT32_MAX, 4, 0, 3, (1 << 24) + 1}), absent.ints);

    kvxtest::startLogCapture();
    auto floorInt = runUnary(ints, 2, true, GetParam());
    auto message = kvxtest::takeLogCapture();
    EXPECT_NE(ERROR_NONE, floorInt.code);
    EXPECT_NE(std::string::npos, message.find("ERROR: Unary Op can not execute"));

    auto x = floatFeed("x", {4}, {1, 2, 3, 4});
    kvxtest::startLogCapture();
    auto beyond = runUnary(x, 34, true, GetParam());
    message = kvxtest::takeLogCapture();
    EXPECT_NE(ERROR_NONE, beyond.code);
    EXPECT_NE(std::string::npos, message.find("ERROR: Unary Op can not execute"));

    // A table shorter than 255 entries is refused, not read past its end.
    kvxtest::startLogCapture();
    auto shortTable = runUnary(ints, 2, true, GetParam(), std::vector<int8_t>(10, 1));
    message = kvxtest::takeLogCapture();
    EXPECT_NE(ERROR_NONE, shortTable.code);
    EXPECT_NE(std::string::npos, message.find("255"));

    // With a full table the int32 floor maps one input byte per element
    // through it: the first four bytes for four elements, -128 read as -127.
    std::vector<int8_t> table(255);
    for (int i = 0; i < 255; ++i) table[i] = (int8_t)((i - 127) / 2);
    auto bytes = intFeed("x", {4}, {(int32_t)0x80FF0105u, 0, 0, 0});
    auto looked = runUnary(bytes, 2, true, GetParam(), table);
    ASSERT_EQ(ERROR_NONE, looked.code);
    EXPECT_EQ((int32_t)0xC1000002u, looked.ints[0]);
}

// TanH and Sigmoid ops are lowered into the unary operator.
TEST_P(UnaryEndToEnd, TanhAndSigmoidOperators) {
    std::vector<float> v = {-50.0f, -1.0f, 0.0f, 0.5f, 3.0f, 44.0f, 43.5f};
    for (auto type : {OpType_TanH, OpType_Sigmoid}) {
        kvxtest::NetBuilder b;
        auto x = floatFeed("x", {7}, v);
        auto op = kvxtest::makeOp(type, {b.tensor("x")}, {b.tensor("y")}, "y");
        auto r = runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        std::vector<float> e(7);
        KVXSelectUnaryFloatFunction(type == OpType_TanH ? 30 : 29, 0)(e.data(), v.data(), 7);
        EXPECT_EQ(e, r.floats);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, UnaryEndToEnd, testing::Values(1, 4));

} // namespace
