#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "OpRunHelpers.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Running sum or product along `axis` of a tensor of `shape`.
std::vector<float> running(const std::vector<float>& x, const std::vector<int>& shape, int axis, bool product,
                           bool exclusive, bool reverse) {
    int outside = 1, inside = 1;
    for (int i = 0; i < (int)shape.size(); ++i) {
        if (i < axis) outside *= shape[i];
        if (i > axis) inside *= shape[i];
    }
    const int L = shape.empty() ? 1 : shape[axis];
    std::vector<float> y(x.size());
    for (int o = 0; o < outside; ++o) {
        for (int i = 0; i < inside; ++i) {
            float acc = product ? 1.0f : 0.0f;
            for (int s = 0; s < L; ++s) {
                const int k = reverse ? L - 1 - s : s;
                const size_t at = ((size_t)o * L + k) * inside + i;
                if (exclusive) {
                    y[at] = acc;
                    acc = product ? acc * x[at] : acc + x[at];
                } else {
                    acc = product ? acc * x[at] : acc + x[at];
                    y[at] = acc;
                }
            }
        }
    }
    return y;
}

std::vector<uint8_t> cumSumNet(const Feed& x, int axis, bool exclusive, bool reverse) {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeIntConst(b.tensor("axis"), {1}, {axis}, "axis"));
    CumSumParamT param;
    param.exclusive = exclusive;
    param.reverse = reverse;
    auto op = kvxtest::makeOp(OpType_CumSum, {b.tensor("x"), b.tensor("axis")}, {b.tensor("y")}, std::move(param),
                              "y");
    return oneOpNet(b, {x}, std::move(op), "y");
}

class CumulativeEndToEnd : public testing::TestWithParam<int> {};

TEST_P(CumulativeEndToEnd, CumSumInEveryModeAlongEveryAxis) {
    const std::vector<float> four = {1, 2, 3, 4};
    struct Known {
        bool exclusive, reverse;
        std::vector<float> expected;
    };
    const Known known[] = {
        {false, false, {1, 3, 6, 10}},
        {true, false, {0, 1, 3, 6}},
        {false, true, {10, 9, 7, 4}},
        {true, true, {9, 7, 4, 0}},
    };
    for (auto& k : known) {
        auto x = floatFeed("x", {4}, four);
        auto r = runNet(cumSumNet(x, 0, k.exclusive, k.reverse), {x}, "y", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ(k.expected, r.floats);
    }
    struct Case {
        std::vector<int> shape;
        int axis;
    };
    const Case cases[] = {{{2, 3}, 1}, {{2, 3}, -1}, {{3, 4, 5}, 1}, {{3, 1, 5}, 1}, {{2, 3, 4}, -3}, {{}, 0}};
    for (auto& c : cases) {
        size_t n = 1;
        for (int d : c.shape) n *= d;
        auto v = pseudoRandom(n, 5);
        const int axis = c.shape.empty() ? 0 : (c.axis + (int)c.shape.size()) % (int)c.shape.size();
        for (bool exclusive : {false, true}) {
            for (bool reverse : {false, true}) {
                auto x = floatFeed("x", c.shape, v);
                auto r = runNet(cumSumNet(x, c.axis, exclusive, reverse), {x}, "y", GetParam());
                ASSERT_EQ(ERROR_NONE, r.code);
                auto e = running(v, c.shape, axis, false, exclusive, reverse);
                ASSERT_EQ(e.size(), r.floats.size());
                for (size_t i = 0; i < e.size(); ++i) {
                    ASSERT_NEAR(e[i], r.floats[i], 1e-5f) << testing::PrintToString(c.shape) << " axis " << c.axis;
                }
            }
        }
    }
    // int32 sums run with the integer kernels.
    auto xi = intFeed("x", {2, 2}, {1, 2, 3, 4});
    auto ri = runNet(cumSumNet(xi, 0, false, false), {xi}, "y", GetParam());
    ASSERT_EQ(ERROR_NONE, ri.code);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 4, 6}), ri.ints);
}

TEST_P(CumulativeEndToEnd, CumSumRefusesAnAxisOutsideItsInput) {
    auto x = floatFeed("x", {2, 3}, {1, 2, 3, 4, 5, 6});
    testing::internal::CaptureStdout();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(cumSumNet(x, -3, false, false).data(),
                                                                   cumSumNet(x, -3, false, false).size()));
    ScheduleConfig config;
    auto session = net->createSession(config);
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(session == nullptr || net->runSession(session) != ERROR_NONE);
    EXPECT_NE(std::string::npos, out.find("axis -3 is outside a tensor of rank 2")) << out;
}

TEST_P(CumulativeEndToEnd, CumProdAlongItsAxis) {
    struct Case {
        std::vector<int> shape;
        int axis;
        bool withParam;
    };
    const Case cases[] = {{{4}, 0, false}, {{2, 3, 2}, 1, true}, {{2, 3}, -1, true}, {{3, 2}, 0, false}};
    for (auto& c : cases) {
        size_t n = 1;
        for (int d : c.shape) n *= d;
        auto v = pseudoRandom(n, 9, 2.0f);
        if (c.shape.size() == 1) v = {1, 2, 3, 4};
        kvxtest::NetBuilder b;
        kvxtest::OpPtr op;
        if (c.withParam) {
            AxisParamT axis;
            axis.axis = c.axis;
            op = kvxtest::makeOp(OpType_CumProd, {b.tensor("x")}, {b.tensor("y")}, std::move(axis), "y");
        } else {
            op = kvxtest::makeOp(OpType_CumProd, {b.tensor("x")}, {b.tensor("y")}, "y");
        }
        auto x = floatFeed("x", c.shape, v);
        auto r = runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        const int axis = c.withParam ? (c.axis + (int)c.shape.size()) % (int)c.shape.size() : 0;
        auto e = running(v, c.shape, axis, true, false, false);
        ASSERT_EQ(e.size(), r.floats.size());
        for (size_t i = 0; i < e.size(); ++i) {
            ASSERT_NEAR(e[i], r.floats[i], 1e-5f) << testing::PrintToString(c.shape);
        }
        if (c.shape.size() == 1) {
            EXPECT_EQ((std::vector<float>{1, 2, 6, 24}), r.floats);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, CumulativeEndToEnd, testing::Values(1, 4));

} // namespace
