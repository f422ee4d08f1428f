#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

RunResult runEltwise(const std::vector<Feed>& xs, int type, std::vector<float> coeff, int threads) {
    kvxtest::NetBuilder b;
    EltwiseParamT param;
    param.type = (EltwiseType)type;
    param.coeff = std::move(coeff);
    std::vector<int> in;
    for (auto& x : xs) in.push_back(b.tensor(x.name));
    auto op = kvxtest::makeOp(OpType_Eltwise, in, {b.tensor("y")}, param, "y");
    return runNet(oneOpNet(b, xs, std::move(op), "y"), xs, "y", threads);
}

class EltwiseEndToEnd : public testing::TestWithParam<int> {};

TEST_P(EltwiseEndToEnd, SumProdMaxWithAndWithoutCoefficients) {
    const std::vector<int> dims = {1, 5, 3, 3};
    std::vector<std::vector<float>> v(3, std::vector<float>(45));
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 45; ++i) v[k][i] = (float)((i * (k + 3)) % 11) * 0.5f - 2.0f;
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        std::vector<Feed> xs = {floatFeed("a", dims, v[0], format), floatFeed("b", dims, v[1], format),
                                floatFeed("c", dims, v[2], format)};
        struct Case {
            int type;
            std::vector<float> coeff;
            int inputs;
            float (*fn)(const float*, const float*);
        };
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
            std::vector<Feed> use(xs.begin(), xs.begin() + c.inputs);
            auto r = runEltwise(use, c.type, c.coeff, GetParam());
            ASSERT_EQ(ERROR_NONE, r.code) << c.type;
            for (int i = 0; i < 45; ++i) {
                const float x[3] = {v[0][i], v[1][i], v[2][i]};
                ASSERT_EQ(c.fn(x, c.coeff.data()), r.floats[i]) << "type " << c.type << " i " << i;
            }
        }
    }
}

TEST_P(EltwiseEndToEnd, UnsupportedTypesAndCoefficients) {
    std::vector<Feed> xs = {floatFeed("a", {4}, {1, 2, 3, 4}), floatFeed("b", {4}, {1, 2, 3, 4})};
    kvxtest::startLogCapture();
    auto badType = runEltwise(xs, 4, {}, GetParam());
    auto badCoeff = runEltwise(xs, 0, {2, 3}, GetParam());
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(ERROR_NONE, badType.code);
    EXPECT_NE(ERROR_NONE, badCoeff.code);
    EXPECT_NE(std::string::npos, text.find("Don't support 4 type for eltwise")) << text;
    EXPECT_NE(std::string::npos, text.find("coefficients weigh only a SUM")) << text;
}

INSTANTIATE_TEST_SUITE_P(Threads, EltwiseEndToEnd, testing::Values(1, 4));

} // namespace
