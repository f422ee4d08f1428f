#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

RunResult runReduction(const Feed& x, int operation, const std::vector<int>* dims, bool keep, int threads) {
    kvxtest::NetBuilder b;
    ReductionParamT param;
    param.operation = (ReductionType)operation;
    param.keepDims = keep;
    if (dims != nullptr) {
        param.dims = *dims;
    }
    auto op = kvxtest::makeOp(OpType_Reduction, {b.tensor(x.name)}, {b.tensor("y")}, param, "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", threads);
}

// Element-wise reference over the reduced axes (double accumulation).
template <typename T>
std::vector<double> reference(const std::vector<T>& x, const std::vector<int>& shape, std::vector<int> axes, int op) {
    const int rank = (int)shape.size();
    std::vector<bool> reduced(rank, axes.empty());
    for (int& a : axes) reduced[a < 0 ? a + rank : a] = true;
    std::vector<int> outShape;
    for (int i = 0; i < rank; ++i) outShape.push_back(reduced[i] ? 1 : shape[i]);
    size_t outCount = 1;
    for (int e : outShape) outCount *= e;
    std::vector<double> acc(outCount, op == 6 || op == 8 ? 1 : 0), n(outCount, 0);
    std::vector<bool> first(outCount, true);
    std::vector<int> c(rank);
    for (size_t i = 0; i < x.size(); ++i) {
        size_t rest = i, o = 0;
        for (int d = rank - 1; d >= 0; --d) {
            c[d] = rest % shape[d];
            rest /= shape[d];
        }
        for (int d = 0; d < rank; ++d) o = o * outShape[d] + (reduced[d] ? 0 : c[d]);
        const double v = x[i];
        switch (op) {
            case 0: case 3: acc[o] += v; break;
            case 4: acc[o] = first[o] ? v : std::max(acc[o], v); break;
            case 5: acc[o] = first[o] ? v : std::min(acc[o], v); break;
            case 6: acc[o] *= v; break;
            case 7: acc[o] = acc[o] || v > 0; break;
            case 8: acc[o] = acc[o] && v != 0; break;
        }
        first[o] = false;
        n[o] += 1;
    }
    if (op == 3) {
        for (size_t o = 0; o < outCount; ++o) acc[o] /= n[o];
    }
    return acc;
}

class ReductionEndToEnd : public testing::TestWithParam<int> {};

TEST_P(ReductionEndToEnd, EveryModeOverAxisPatterns) {
    const std::vector<int> shape = {2, 3, 4, 5};
    std::vector<float> v(120);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((int)((i * 17) % 13) - 6) * 0.25f + (i % 7 == 0 ? 0.0f : 0.5f);
    const std::vector<std::vector<int>> axesList = {{1}, {-1}, {0, 2}, {1, 2}, {0, 1, 2, 3}, {3, -3}, {2}};
    for (int op : {0, 3, 4, 5, 6, 7, 8}) {
        for (auto& axes : axesList) {
            for (bool keep : {false, true}) {
                auto r = runReduction(floatFeed("x", shape, v), op, &axes, keep, GetParam());
                ASSERT_EQ(ERROR_NONE, r.code) << op;
                auto e = reference(v, shape, axes, op);
                ASSERT_EQ(e.size(), r.floats.size());
                for (size_t i = 0; i < e.size(); ++i) {
                    ASSERT_NEAR(e[i], r.floats[i], 1e-4 * (1 + fabs(e[i])))
                        << "op " << op << " axes " << testing::PrintToString(axes) << " " << i;
                }
                if (keep) {
                    EXPECT_EQ(4u, r.shape.size());
                }
            }
        }
    }
}

TEST_P(ReductionEndToEnd, IntegersAndAxisLists) {
    std::vector<int> one = {1};
    auto mean = runReduction(intFeed("x", {2, 3}, {1, 2, 2, -1, -2, -2}), 3, &one, false, GetParam());
    ASSERT_EQ(ERROR_NONE, mean.code);
    EXPECT_EQ((std::vector<int32_t>{1, -1}), mean.ints);
    auto any = runReduction(intFeed("x", {2, 2}, {-1, 0, -1, 2}), 7, &one, false, GetParam());
    EXPECT_EQ((std::vector<int32_t>{0, 1}), any.ints);
    auto all = runReduction(intFeed("x", {2, 2}, {-1, 2, 0, 3}), 8, &one, false, GetParam());
    EXPECT_EQ((std::vector<int32_t>{1, 0}), all.ints);
    auto wrap = runReduction(intFeed("x", {2}, {INT32_MAX, 1}), 0, nullptr, false, GetParam());
    ASSERT_EQ(ERROR_NONE, wrap.code);
    EXPECT_EQ((std::vector<int32_t>{INT32_MIN}), wrap.ints);
    // Without dims every element is reduced.
    auto total = runReduction(floatFeed("x", {2, 3}, {1, 2, 3, 4, 5, 6}), 0, nullptr, false, GetParam());
    ASSERT_EQ(ERROR_NONE, total.code);
    EXPECT_EQ((std::vector<float>{21.0f}), total.floats);
}

INSTANTIATE_TEST_SUITE_P(Threads, ReductionEndToEnd, testing::Values(1, 4));

} // namespace
