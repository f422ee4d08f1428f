/*
 * Runs Eltwise as a one-operator model and compares its output with values worked out element by
 * element in plain C++. eltwiseHarness builds the operator from a type code and a coefficient
 * list; the tests chain inputs and an output onto it and end with check or expectError. The first
 * test repeats its case table in two layouts, the second reads the log captured around two refused
 * models.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// The type is a plain int so that a test can pass a code that the case table does not use, such as
// 4.
kvxtest::OpHarness eltwiseHarness(int type, std::vector<float> coeff) {
    EltwiseParamT param;
    param.type = (EltwiseType)type;
    param.coeff = std::move(coeff);
    kvxtest::OpHarness h(OpType_Eltwise, "y");
    h.param(param);
    return h;
}

TEST(EltwiseEndToEnd, SumProdMaxWithAndWithoutCoefficients) {
    const std::vector<int> dims = {1, 5, 3, 3};
    // 45 is 1 * 5 * 3 * 3. The values are halves from -2 to 3 (k = 1, i = 3: 12 % 11 = 1 gives
    // -1.5), so the sums and products below are exact in float.
    std::vector<std::vector<float>> v(3, std::vector<float>(45));
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 45; ++i) v[k][i] = (float)((i * (k + 3)) % 11) * 0.5f - 2.0f;
    const char* names[3] = {"a", "b", "c"};
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        struct Case {
            int type;
            std::vector<float> coeff;
            int inputs;
            float (*fn)(const float*, const float*);
        };
        // A lone coefficient for two inputs is expected to have no effect, while {1, 0} drops the
        // second input. The weighted case at i = 1 has inputs -0.5, 0 and 0.5: 0.5 * -0.5 - 2 * 0
        // + 3 * 0.5 = 1.25.
        const std::vector<Case> cases = {
            {1, {}, 3, [](const float* x, const float*) { return (x[0] + x[1]) + x[2]; }},
            {1, {1, 1}, 2, [](const float* x, const float*) { return x[0] + x[1]; }},
            {1, {2}, 2, [](const float* x, const float*) { return x[0] + x[1]; }},
            {1, {1, 0}, 2, [](const float* x, const float*) { return x[0]; }},
            {1, {0.5f, -2, 3}, 3, [](const float* x, const float* c) { return (c[0] * x[0] + c[1] * x[1]) + c[2] * x[2]; }},
            {0, {}, 3, [](const float* x, const float*) { return (x[0] * x[1]) * x[2]; }},
            {2, {1, 1, 1}, 3, [](const float* x, const float*) { return fmaxf(fmaxf(x[0], x[1]), x[2]); }},
            {3, {}, 2, [](const float* x, const float*) { return x[0] - x[1]; }},
        };
        for (auto& c : cases) {
            SCOPED_TRACE("type " + std::to_string(c.type) + " case " + std::to_string(&c - &cases[0]));
            auto h = eltwiseHarness(c.type, c.coeff);
            for (int k = 0; k < c.inputs; ++k) {
                h.input(names[k], dims, v[k], format);
            }
            std::vector<float> y(45);
            for (int i = 0; i < 45; ++i) {
                const float x[3] = {v[0][i], v[1][i], v[2][i]};
                y[i] = c.fn(x, c.coeff.data());
            }
            // One sweep for the operator, in each layout.
            h.output("y").sweep(&c == &cases[0]).check({kvxtest::HostTensor::of("y", dims, y)});
        }
    }
}

TEST(EltwiseEndToEnd, UnsupportedTypesAndCoefficients) {
    const std::vector<float> x = {1, 2, 3, 4};
    kvxtest::startLogCapture();
    // An unknown type is refused at resize, weights of a product at creation.
    eltwiseHarness(4, {}).input("a", {4}, x).input("b", {4}, x).output("y").expectError(ERROR_INPUT_DATA);
    eltwiseHarness(0, {2, 3}).input("a", {4}, x).input("b", {4}, x).output("y").expectError(ERROR_NOT_SUPPORTED);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("Don't support 4 type for eltwise")) << text;
    EXPECT_NE(std::string::npos, text.find("coefficients weigh only a SUM")) << text;
}

} // namespace
