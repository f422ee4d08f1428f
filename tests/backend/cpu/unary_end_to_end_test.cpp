/*
 * Tests the unary operator on float and int32 input. Float results are compared bit for bit with
 * the kernel that KVXSelectUnaryFloatFunction returns for the same code, so the tests cover the
 * operator around the kernel, not the accuracy of the kernel. Int32 input covers the absolute
 * value, the table-driven floor and the refused combinations. TanH and Sigmoid ops must match the
 * kernels for codes 30 and 29.
 */
#include <math.h>
#include <string.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

kvxtest::OpHarness unaryHarness(int code, bool withCode, std::vector<int8_t> table = {}) {
    kvxtest::OpHarness h(OpType_UnaryOp, "y");
    // Without a code the op gets no parameter at all. The cast lets a test pass a number that the
    // operator does not support, such as 34.
    if (withCode) {
        UnaryOpParamT param;
        param.opType = (UnaryOpOperation)code;
        param.tableInt8 = std::move(table);
        h.param(param);
    }
    return h;
}

// Outputs equal to `e` bit for bit, except that any NaN stands for any other.
void expectSameOrNan(const std::vector<float>& e, const std::vector<kvxtest::HostTensor>& outputs) {
    auto got = outputs[0].values<float>();
    ASSERT_EQ(e.size(), got.size());
    for (size_t i = 0; i < e.size(); ++i) {
        if (isnan(e[i])) {
            ASSERT_TRUE(isnan(got[i])) << i;
        } else {
            // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal.
            ASSERT_EQ(0, memcmp(&e[i], &got[i], sizeof(float))) << i << ": " << got[i] << ", expected " << e[i];
        }
    }
}

TEST(UnaryEndToEnd, FloatCodesInBothLayouts) {
    std::vector<float> v(2 * 3 * 5 * 3);
    // The values run from 0.05 to about 0.90, strictly between 0 and 1, and i * 7 % 19 visits each
    // of the 19 steps.
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.05f + 0.9f * (float)((i * 7) % 19) / 19.0f;
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        for (int code = 0; code <= 33; ++code) {
            SCOPED_TRACE("code " + std::to_string(code) + (format == KVX_DATA_FORMAT_NC4HW4 ? " packed" : ""));
            std::vector<float> e(v.size());
            KVXSelectUnaryFloatFunction(code, 0)(e.data(), v.data(), v.size());
            // One sweep for the operator, in each layout.
            unaryHarness(code, true)
                .input("x", {2, 3, 5, 3}, v, format)
                .output("y")
                .sweep(code == 0)
                .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                    EXPECT_EQ((std::vector<int>{2, 3, 5, 3}), outputs[0].shape);
                    expectSameOrNan(e, outputs);
                });
        }
    }
}

TEST(UnaryEndToEnd, IntegersTablesAndRefusals) {
    // INT32_MIN has no positive counterpart in int32, so its absolute value is expected to
    // saturate at INT32_MAX. The last value, -16777217, needs more than the 24 bits of a float's
    // significand and would change if it went through float.
    const std::vector<int32_t> ints = {INT32_MIN, -4, 0, 3, -(1 << 24) - 1};
    unaryHarness(0, false)
        .input("x", {5}, ints)
        .output("y")
        .check({kvxtest::HostTensor::of("y", {5}, std::vector<int32_t>{INT32_MAX, 4, 0, 3, (1 << 24) + 1})});

    kvxtest::startLogCapture();
    // Code 2 on int32 input works only with a table, and none is given here.
    unaryHarness(2, true).input("x", {5}, ints).output("y").expectError(ERROR_NOT_SUPPORTED);
    auto message = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, message.find("ERROR: Unary Op can not execute"));

    kvxtest::startLogCapture();
    // Codes 0 to 33 are covered by the float test above; 34 is the first one past them.
    unaryHarness(34, true).input("x", {4}, std::vector<float>{1, 2, 3, 4}).output("y").expectError(ERROR_NOT_SUPPORTED);
    message = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, message.find("ERROR: Unary Op can not execute"));

    // A table shorter than 255 entries is refused, not read past its end.
    kvxtest::startLogCapture();
    unaryHarness(2, true, std::vector<int8_t>(10, 1)).input("x", {5}, ints).output("y").expectError(ERROR_NOT_SUPPORTED);
    message = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, message.find("255"));

    // With a full table the int32 floor maps one input byte per element
    // through it: the first four bytes for four elements, -128 read as -127.
    std::vector<int8_t> table(255);
    // Entry i belongs to the input byte i - 127, and the division rounds toward zero.
    for (int i = 0; i < 255; ++i) table[i] = (int8_t)((i - 127) / 2);
    unaryHarness(2, true, table)
        .input("x", {4}, std::vector<int32_t>{(int32_t)0x80FF0105u, 0, 0, 0})
        .output("y")
        .forEachRun([](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            // In little-endian order the first element holds the bytes 5, 1, -1 and -128. The
            // table turns them into 2, 0, 0 and, with -128 read as -127, -63, which is 0xC1. Put
            // together again they give 0xC1000002. The four mapped bytes fill just this first
            // element, so only it is checked.
            EXPECT_EQ((int32_t)0xC1000002u, outputs[0].values<int32_t>().at(0));
        });
}

// TanH and Sigmoid ops are lowered into the unary operator.
TEST(UnaryEndToEnd, TanhAndSigmoidOperators) {
    std::vector<float> v = {-50.0f, -1.0f, 0.0f, 0.5f, 3.0f, 44.0f, 43.5f};
    for (auto type : {OpType_TanH, OpType_Sigmoid}) {
        std::vector<float> e(7);
        // The expected values come from one kernel call over the same seven inputs.
        KVXSelectUnaryFloatFunction(type == OpType_TanH ? 30 : 29, 0)(e.data(), v.data(), 7);
        kvxtest::OpHarness h(type, "y");
        h.input("x", {7}, v).output("y");
        h.check({kvxtest::HostTensor::of("y", {7}, e)});
    }
}

} // namespace
