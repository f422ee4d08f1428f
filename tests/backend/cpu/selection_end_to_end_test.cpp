#include <math.h>
#include <algorithm>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "OpRunHelpers.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

kvxtest::OpPtr blobConst(kvxtest::NetBuilder& b, const std::string& name, std::vector<int> dims, DataType type,
                         std::vector<int32_t> ints, std::vector<uint8_t> bytes = {}) {
    BlobT blob;
    blob.dims = std::move(dims);
    blob.dataType = type;
    blob.dataFormat = KVX_DATA_FORMAT_NCHW;
    blob.int32s = std::move(ints);
    blob.uint8s = std::move(bytes);
    return kvxtest::makeOp(OpType_Const, {}, {b.tensor(name)}, std::move(blob), name);
}

class SelectionEndToEnd : public testing::TestWithParam<int> {};

// The condition is read in its own type; one-element and broadcast operands repeat.
TEST_P(SelectionEndToEnd, SelectWithBoolUint8AndInt32Conditions) {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {-1, -2, -3, -4, -5, -6};
    // 256 and 512 have a zero low byte but are true int32 values.
    struct Case {
        const char* what;
        DataType type;
        std::vector<int> dims;
        std::vector<int32_t> ints;
        std::vector<uint8_t> bytes;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"uint8", DataType_UINT8, {2, 3}, {}, {1, 0, 255, 0, 7, 0}, {1, -2, 3, -4, 5, -6}},
        {"int32", DataType_INT32, {2, 3}, {256, 0, 512, -1, 0, 0}, {}, {1, -2, 3, 4, -5, -6}},
        {"int32 [2, 1]", DataType_INT32, {2, 1}, {3, 0}, {}, {1, 2, 3, -4, -5, -6}},
        {"one element", DataType_INT32, {1}, {0}, {}, b},
    };
    for (auto& c : cases) {
        kvxtest::NetBuilder net;
        net.add(blobConst(net, "c", c.dims, c.type, c.ints, c.bytes));
        auto op = kvxtest::makeOp(OpType_Select, {net.tensor("c"), net.tensor("a"), net.tensor("b")},
                                  {net.tensor("o")}, "o");
        std::vector<Feed> feeds = {floatFeed("a", {2, 3}, a), floatFeed("b", {2, 3}, b)};
        auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code) << c.what;
        EXPECT_EQ(c.expected, r.floats) << c.what;
    }
    // A bool condition, cast from floats.
    {
        kvxtest::NetBuilder net;
        CastParamT cast;
        cast.dstType = DataType_BOOL;
        net.add(kvxtest::makeOp(OpType_Cast, {net.tensor("f")}, {net.tensor("c")}, std::move(cast), "c"));
        auto op = kvxtest::makeOp(OpType_Select, {net.tensor("c"), net.tensor("a"), net.tensor("b")},
                                  {net.tensor("o")}, "o");
        std::vector<Feed> feeds = {floatFeed("f", {2, 3}, {0, 1, 0, 0.5f, -2, 0}), floatFeed("a", {2, 3}, a),
                                   floatFeed("b", {2, 3}, b)};
        auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ((std::vector<float>{-1, 2, -3, 4, 5, -6}), r.floats);
    }
    // a and b of one element each broadcast both.
    kvxtest::NetBuilder net;
    auto op = kvxtest::makeOp(OpType_Select, {net.tensor("c"), net.tensor("a"), net.tensor("b")}, {net.tensor("o")},
                              "o");
    std::vector<Feed> feeds = {intFeed("c", {4}, {1, 0, 0, 1}), floatFeed("a", {1}, {7}), floatFeed("b", {1}, {9})};
    auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
    ASSERT_EQ(ERROR_NONE, r.code);
    EXPECT_EQ((std::vector<float>{7, 9, 9, 7}), r.floats);
}

// ELU, Selu and Threshold run as chains ending in a Select.
TEST_P(SelectionEndToEnd, ActivationDecompositionsThroughSelect) {
    const std::vector<float> x = {2.0f, -1.0f, 0.0f, 0.5f, 0.6f, -3.0f};
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        for (OpType type : {OpType_ELU, OpType_Selu, OpType_Threshold}) {
            kvxtest::NetBuilder net;
            kvxtest::OpPtr op;
            if (type == OpType_Selu) {
                SeluParamT p;
                p.scale = 2.0f;
                p.alpha = 3.0f;
                op = kvxtest::makeOp(type, {net.tensor("x")}, {net.tensor("y")}, std::move(p), "y");
            } else {
                ELUParamT p;
                p.alpha = type == OpType_ELU ? 1.0f : 0.5f;
                op = kvxtest::makeOp(type, {net.tensor("x")}, {net.tensor("y")}, std::move(p), "y");
            }
            auto feed = floatFeed("x", {1, 6, 1, 1}, x, format);
            auto r = runNet(oneOpNet(net, {feed}, std::move(op), "y"), {feed}, "y", GetParam());
            ASSERT_EQ(ERROR_NONE, r.code) << type << " format " << format;
            ASSERT_EQ(x.size(), r.floats.size());
            for (size_t i = 0; i < x.size(); ++i) {
                float e;
                if (type == OpType_ELU) {
                    e = x[i] > 0 ? x[i] : (expf(x[i]) - 1.0f);
                } else if (type == OpType_Selu) {
                    e = x[i] > 0 ? 2.0f * x[i] : 6.0f * (expf(x[i]) - 1.0f);
                } else {
                    e = x[i] > 0.5f ? 1.0f : 0.0f;
                }
                EXPECT_NEAR(e, r.floats[i], 1e-5f) << type << " at " << i;
            }
        }
    }
}

TEST_P(SelectionEndToEnd, WhereListsCoordinatesOfTrueElements) {
    {
        kvxtest::NetBuilder net;
        auto op = kvxtest::makeOp(OpType_Where, {net.tensor("c")}, {net.tensor("o")}, "o");
        std::vector<Feed> feeds = {intFeed("c", {4}, {0, -1, 3, 0})};
        auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        // One true element (negative values are false); the rows the shape left are zeros.
        EXPECT_EQ((std::vector<int32_t>{2, 0, 0, 0}), r.ints);
    }
    {
        kvxtest::NetBuilder net;
        auto op = kvxtest::makeOp(OpType_Where, {net.tensor("c")}, {net.tensor("o")}, "o");
        std::vector<Feed> feeds = {floatFeed("c", {2, 3}, {0, 1.5f, 0, 2, 2, -1})};
        auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ((std::vector<int>{6, 2}), r.shape);
        EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}), r.ints);
    }
    {
        kvxtest::NetBuilder net;
        auto op = kvxtest::makeOp(OpType_Where, {net.tensor("c")}, {net.tensor("o")}, "o");
        std::vector<Feed> feeds = {intFeed("c", {0}, {})};
        auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ((std::vector<int>{0, 1}), r.shape);
    }
}

TEST_P(SelectionEndToEnd, SetDiffUniqueAndUnravelOnRepeatedAndEmptyInputs) {
    struct SetDiff {
        std::vector<int32_t> x, y, expected;
    };
    const SetDiff diffs[] = {{{1, 2, 2, 3}, {2}, {1, 3}}, {{4, 4}, {}, {4, 4}}, {{5}, {5, 5}, {}}};
    for (auto& c : diffs) {
        kvxtest::NetBuilder net;
        net.add(blobConst(net, "x", {(int)c.x.size()}, DataType_INT32, c.x));
        net.add(blobConst(net, "y", {(int)c.y.size()}, DataType_INT32, c.y));
        net.add(kvxtest::makeOp(OpType_SetDiff1D, {net.tensor("x"), net.tensor("y")}, {net.tensor("o")}, "o"));
        net.output("o");
        auto r = runNet(net.finish(), {}, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ(c.expected, r.ints) << testing::PrintToString(c.x);
    }
    struct Unique {
        std::vector<int32_t> x, values, indexes;
    };
    // Many repeated values, negative ones among them, against a plain first-seen scan.
    Unique many;
    for (int i = 0; i < 300; ++i) {
        many.x.push_back((i * 37) % 61 * 1024 - 30000);
    }
    for (int32_t v : many.x) {
        auto at = std::find(many.values.begin(), many.values.end(), v);
        many.indexes.push_back((int32_t)(at - many.values.begin()));
        if (at == many.values.end()) {
            many.values.push_back(v);
        }
    }
    const Unique uniques[] = {{{5, 7, 5, 9}, {5, 7, 9}, {0, 1, 0, 2}}, {{3, 3, 3}, {3}, {0, 0, 0}}, many, {{}, {}, {}}};
    for (auto& c : uniques) {
        for (const char* out : {"v", "i"}) {
            kvxtest::NetBuilder net;
            net.add(blobConst(net, "x", {(int)c.x.size()}, DataType_INT32, c.x));
            net.add(kvxtest::makeOp(OpType_Unique, {net.tensor("x")}, {net.tensor("v"), net.tensor("i")}, "v"));
            net.output(out);
            auto r = runNet(net.finish(), {}, out, GetParam());
            ASSERT_EQ(ERROR_NONE, r.code);
            EXPECT_EQ(std::string(out) == "v" ? c.values : c.indexes, r.ints);
        }
    }
    struct Unravel {
        std::vector<int32_t> indexes, dims, expected;
    };
    const Unravel unravels[] = {{{7}, {2, 3}, {2, 1}}, {{7, 0, 5, 5}, {2, 3}, {2, 0, 1, 1, 1, 0, 2, 2}}, {{}, {4}, {}}};
    for (auto& c : unravels) {
        kvxtest::NetBuilder net;
        net.add(blobConst(net, "d", {(int)c.dims.size()}, DataType_INT32, c.dims));
        auto op = kvxtest::makeOp(OpType_UnravelIndex, {net.tensor("x"), net.tensor("d")}, {net.tensor("o")}, "o");
        std::vector<Feed> feeds = {intFeed("x", {(int)c.indexes.size()}, c.indexes)};
        auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ(c.expected, r.ints);
    }
}

// Output row s is the mean of the rows whose id is s; a segment without rows is zero.
TEST_P(SelectionEndToEnd, SegmentMeansWithGapsInTheIds) {
    struct Case {
        std::vector<int32_t> ids;
        std::vector<float> expected;
    };
    // Rows of 2: row i is {i, 10 i}.
    const Case cases[] = {
        {{0, 0, 1, 1, 1}, {0.5f, 5, 3, 30}},
        {{0, 0, 2, 2, 2}, {0.5f, 5, 0, 0, 3, 30}},
        {{1, 1, 1, 3, 3}, {0, 0, 1, 10, 0, 0, 3.5f, 35}},
    };
    for (auto& c : cases) {
        kvxtest::NetBuilder net;
        net.add(blobConst(net, "ids", {5}, DataType_INT32, c.ids));
        auto op = kvxtest::makeOp(OpType_Segment, {net.tensor("x"), net.tensor("ids")}, {net.tensor("o")}, "o");
        std::vector<Feed> feeds = {floatFeed("x", {5, 2}, {0, 0, 1, 10, 2, 20, 3, 30, 4, 40})};
        auto r = runNet(oneOpNet(net, feeds, std::move(op), "o"), feeds, "o", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ(c.expected, r.floats) << testing::PrintToString(c.ids);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SelectionEndToEnd, testing::Values(1, 4));

} // namespace
