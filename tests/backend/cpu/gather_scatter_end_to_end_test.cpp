#include <algorithm>
#include <functional>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "OpRunHelpers.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

int64_t count(const std::vector<int>& s, size_t from = 0, size_t to = 1000) {
    int64_t n = 1;
    for (size_t i = from; i < std::min(to, s.size()); ++i) n *= s[i];
    return n;
}

std::vector<float> ramp(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + (float)i;
    return v;
}

class GatherScatterEndToEnd : public testing::TestWithParam<int> {};

// Gather and GatherV2: constant short index lists become regions, the rest loops; both zero a row whose index
// is outside the axis.
TEST_P(GatherScatterEndToEnd, GatherRowsAlongAnAxis) {
    struct Case {
        std::vector<int> params;
        int axis;
        std::vector<int> indexShape;
        std::vector<int32_t> indices;
        bool constant, axisInput;
    };
    const Case cases[] = {
        {{4, 5}, 0, {2}, {3, 1}, true, false},
        {{4, 5}, 0, {2}, {3, 7}, true, false},
        {{2, 3, 4}, 1, {5}, {2, 0, 3, -1, 1}, false, false},
        {{2, 3, 4}, -1, {2, 2}, {3, 0, 0, 3}, false, true},
        {{3, 2}, 0, {0}, {}, false, false},
        {{6}, 0, {3}, {5, 5, 2147483647}, true, false},
    };
    for (auto& c : cases) {
        kvxtest::NetBuilder b;
        std::vector<int> ins = {b.tensor("p"), b.tensor("i")};
        if (c.constant) {
            b.add(kvxtest::makeIntConst(b.tensor("i"), c.indexShape, c.indices, "i"));
        }
        if (c.axisInput) {
            b.add(kvxtest::makeIntConst(b.tensor("axis"), {1}, {c.axis}, "axis"));
            ins.push_back(b.tensor("axis"));
        }
        kvxtest::OpPtr op;
        if (c.axisInput) {
            op = kvxtest::makeOp(OpType_GatherV2, ins, {b.tensor("o")}, "o");
        } else {
            AxisParamT axis;
            axis.axis = c.axis;
            op = kvxtest::makeOp(OpType_GatherV2, ins, {b.tensor("o")}, std::move(axis), "o");
        }
        auto pv = ramp(count(c.params));
        std::vector<Feed> feeds = {floatFeed("p", c.params, pv)};
        if (!c.constant) {
            feeds.push_back(intFeed("i", c.indexShape, c.indices));
        }
        auto r = runNet(oneOpNet(b, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        const int rank = (int)c.params.size(), axis = c.axis < 0 ? c.axis + rank : c.axis;
        const int64_t outside = count(c.params, 0, axis), inside = count(c.params, axis + 1);
        const int extent = c.params[axis], n = (int)c.indices.size();
        std::vector<float> expected;
        for (int64_t o = 0; o < outside; ++o) {
            for (int i = 0; i < n; ++i) {
                for (int64_t k = 0; k < inside; ++k) {
                    const int m = c.indices[i];
                    expected.push_back(m >= 0 && m < extent ? pv[(o * extent + m) * inside + k] : 0.0f);
                }
            }
        }
        EXPECT_EQ(expected, r.floats) << testing::PrintToString(c.indices);
    }
}

// Flat offset of a tuple in a tensor of `shape` from axis `first`, plus the batch start.
int64_t tupleOffset(const std::vector<int>& shape, int first, const int32_t* tuple, int depth, int64_t batchStart) {
    int64_t off = batchStart;
    for (int j = 0; j < depth; ++j) off += (int64_t)tuple[j] * count(shape, first + j + 1);
    return off;
}

TEST_P(GatherScatterEndToEnd, GatherNDWithAndWithoutBatchDimensions) {
    struct Case {
        std::vector<int> params, indexShape;
        std::vector<int32_t> indices;
        int batchDims;
    };
    const Case cases[] = {
        {{4, 5, 6}, {2, 2}, {3, 4, 1, 2}, 0},
        {{4, 5, 6}, {3, 1}, {2, 4, -1}, 0},
        {{2, 3, 4}, {2, 2, 1}, {2, 0, 1, 1}, 1},
        {{2, 3, 4}, {2, 1, 2}, {2, 3, 0, 1}, 1},
        {{4, 5}, {0, 2}, {}, 0},
    };
    for (auto& c : cases) {
        kvxtest::NetBuilder b;
        AxisParamT axis;
        axis.axis = c.batchDims;
        auto op = kvxtest::makeOp(OpType_GatherND, {b.tensor("p"), b.tensor("i")}, {b.tensor("o")}, std::move(axis),
                                  "o");
        auto pv = ramp(count(c.params));
        std::vector<Feed> feeds = {floatFeed("p", c.params, pv), intFeed("i", c.indexShape, c.indices)};
        auto r = runNet(oneOpNet(b, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        const int depth = c.indexShape.back();
        const int64_t tuples = count(c.indexShape, 0, c.indexShape.size() - 1);
        const int64_t slice = count(c.params, c.batchDims + depth);
        const int64_t batches = count(c.params, 0, c.batchDims), batchSize = count(c.params, c.batchDims);
        std::vector<float> expected;
        for (int64_t t = 0; t < tuples; ++t) {
            const int64_t batch = t / (tuples / batches);
            const int64_t off = tupleOffset(c.params, c.batchDims, c.indices.data() + t * depth, depth, batch * batchSize);
            for (int64_t k = 0; k < slice; ++k) {
                const bool inside = off >= 0 && off + slice <= (int64_t)pv.size();
                expected.push_back(inside ? pv[off + k] : 0.0f);
            }
        }
        EXPECT_EQ(expected, r.floats) << testing::PrintToString(c.indices) << " batch " << c.batchDims;
    }
}

TEST_P(GatherScatterEndToEnd, GatherElementsReadsAlongItsAxis) {
    struct Case {
        std::vector<int> data, indexShape;
        std::vector<int32_t> indices;
        int axis;
    };
    const Case cases[] = {
        {{2, 3}, {2, 2}, {2, 0, 1, 1}, 1},
        {{3, 2, 2}, {2, 2, 2}, {2, 0, 1, 1, 0, 2, 2, 2}, 0},
        {{2, 3}, {1, 3}, {1, 0, 1}, -2},
    };
    for (auto& c : cases) {
        kvxtest::NetBuilder b;
        b.add(kvxtest::makeIntConst(b.tensor("axis"), {1}, {c.axis}, "axis"));
        auto op = kvxtest::makeOp(OpType_GatherElements, {b.tensor("d"), b.tensor("i"), b.tensor("axis")},
                                  {b.tensor("o")}, "o");
        auto dv = ramp(count(c.data));
        std::vector<Feed> feeds = {floatFeed("d", c.data, dv), intFeed("i", c.indexShape, c.indices)};
        auto r = runNet(oneOpNet(b, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        const int rank = (int)c.data.size(), axis = c.axis < 0 ? c.axis + rank : c.axis;
        std::vector<float> expected;
        for (size_t e = 0; e < c.indices.size(); ++e) {
            int64_t rest = (int64_t)e, off = 0;
            for (int k = 0; k < rank; ++k) {
                const int64_t inner = count(c.indexShape, k + 1);
                const int64_t coordinate = k == axis ? c.indices[e] : (rest / inner);
                rest %= inner;
                off += coordinate * count(c.data, k + 1);
            }
            expected.push_back(dv[off]);
        }
        EXPECT_EQ(expected, r.floats);
    }
}

// out = base (or zeros); each tuple in order writes or combines its slice; slices outside are skipped.
template <typename T>
std::vector<T> scatterReference(std::vector<T> out, const std::vector<int>& shape, const std::vector<int32_t>& idx,
                                int depth, const std::vector<T>& updates, int fuse) {
    const int64_t slice = count(shape, depth), tuples = depth > 0 ? (int64_t)idx.size() / depth : 0;
    for (int64_t t = 0; t < tuples; ++t) {
        const int64_t off = tupleOffset(shape, 0, idx.data() + t * depth, depth, 0);
        if (off < 0 || off + slice > (int64_t)out.size()) continue;
        for (int64_t k = 0; k < slice; ++k) {
            T& o = out[off + k];
            const T u = updates[t * slice + k];
            switch (fuse) {
                case -1: o = u; break;
                case BinaryOpOperation_ADD: o = o + u; break;
                case BinaryOpOperation_SUB: o = o - u; break;
                case BinaryOpOperation_MUL: o = o * u; break;
                case BinaryOpOperation_MAXIMUM: o = std::max(o, u); break;
            }
        }
    }
    return out;
}

TEST_P(GatherScatterEndToEnd, ScatterNdCombinesByItsCode) {
    struct Case {
        std::vector<int> shape, indexShape;
        std::vector<int32_t> indices;
        bool withBase;
    };
    const Case cases[] = {
        {{5, 4}, {2, 1}, {1, 3}, false},
        {{4, 4, 3}, {2, 2}, {0, 1, 3, 3}, true},
        {{4, 3}, {4, 1}, {2, 2, -1, 4}, true},
        {{4, 3}, {0, 1}, {}, true},
        {{4, 3}, {0, 1}, {}, false},
    };
    for (int fuse : {-1, (int)BinaryOpOperation_ADD, (int)BinaryOpOperation_SUB, (int)BinaryOpOperation_MUL,
                     (int)BinaryOpOperation_MAXIMUM}) {
        for (auto& c : cases) {
            const int depth = c.indexShape.back();
            const int64_t tuples = count(c.indexShape, 0, c.indexShape.size() - 1);
            std::vector<int> updateShape(c.indexShape.begin(), c.indexShape.end() - 1);
            updateShape.insert(updateShape.end(), c.shape.begin() + depth, c.shape.end());
            auto updates = ramp(tuples * count(c.shape, depth), 0.5f);
            auto base = ramp(count(c.shape), -3.0f);
            kvxtest::NetBuilder b;
            b.add(kvxtest::makeIntConst(b.tensor("shape"), {(int)c.shape.size()}, c.shape, "shape"));
            std::vector<int> ins = {b.tensor("i"), b.tensor("u"), b.tensor("shape")};
            std::vector<Feed> feeds = {intFeed("i", c.indexShape, c.indices), floatFeed("u", updateShape, updates)};
            if (c.withBase) {
                ins.push_back(b.tensor("base"));
                feeds.push_back(floatFeed("base", c.shape, base));
            }
            kvxtest::OpPtr op;
            if (fuse >= 0) {
                BinaryOpParamT param;
                param.opType = (BinaryOpOperation)fuse;
                op = kvxtest::makeOp(OpType_ScatterNd, ins, {b.tensor("o")}, std::move(param), "o");
            } else {
                op = kvxtest::makeOp(OpType_ScatterNd, ins, {b.tensor("o")}, "o");
            }
            if (updates.empty()) {
                feeds[1].floats = {0.0f}; // an empty feed; the shape has no elements
            }
            auto r = runNet(oneOpNet(b, feeds, std::move(op), "o"), feeds, "o", GetParam());
            ASSERT_EQ(ERROR_NONE, r.code);
            auto start = c.withBase ? base : std::vector<float>(count(c.shape), 0.0f);
            EXPECT_EQ(scatterReference(start, c.shape, c.indices, depth, updates, fuse), r.floats)
                << "fuse " << fuse << " " << testing::PrintToString(c.indices);
        }
    }
    // int32 data combines too.
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeIntConst(b.tensor("shape"), {1}, {3}, "shape"));
    BinaryOpParamT param;
    param.opType = BinaryOpOperation_ADD;
    auto op = kvxtest::makeOp(OpType_ScatterNd, {b.tensor("i"), b.tensor("u"), b.tensor("shape")}, {b.tensor("o")},
                              std::move(param), "o");
    std::vector<Feed> feeds = {intFeed("i", {3, 1}, {2, 0, 2}), intFeed("u", {3}, {5, 6, 7})};
    auto r = runNet(oneOpNet(b, feeds, std::move(op), "o"), feeds, "o", GetParam());
    ASSERT_EQ(ERROR_NONE, r.code);
    EXPECT_EQ((std::vector<int32_t>{6, 0, 12}), r.ints);
}

TEST_P(GatherScatterEndToEnd, ScatterElementsWritesAlongItsAxis) {
    for (int fuse : {-1, (int)BinaryOpOperation_ADD}) {
        kvxtest::NetBuilder b;
        b.add(kvxtest::makeIntConst(b.tensor("axis"), {1}, {1}, "axis"));
        std::vector<int> ins = {b.tensor("d"), b.tensor("i"), b.tensor("u"), b.tensor("axis")};
        kvxtest::OpPtr op;
        if (fuse >= 0) {
            BinaryOpParamT param;
            op = kvxtest::makeOp(OpType_ScatterElements, ins, {b.tensor("o")}, std::move(param), "o");
        } else {
            op = kvxtest::makeOp(OpType_ScatterElements, ins, {b.tensor("o")}, "o");
        }
        std::vector<Feed> feeds = {floatFeed("d", {2, 3}, {1, 2, 3, 4, 5, 6}), intFeed("i", {1, 3}, {0, 2, 0}),
                                   floatFeed("u", {1, 3}, {5, 6, 7})};
        auto r = runNet(oneOpNet(b, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        if (fuse < 0) {
            EXPECT_EQ((std::vector<float>{7, 2, 6, 4, 5, 6}), r.floats);
        } else {
            EXPECT_EQ((std::vector<float>{13, 2, 9, 4, 5, 6}), r.floats);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, GatherScatterEndToEnd, testing::Values(1, 4));

} // namespace
