/*
 * Runs Select, the activations that decompose into it, Where, SetDiff1D, Unique, UnravelIndex and
 * Segment as small models and compares their outputs with values written by hand or computed by a
 * plain loop. A harness is given its operands as constants or inputs, then its output names, and
 * check compares the results. In the tabled tests, the first case is recognised by its address and
 * passes true to sweep. Those loops must therefore iterate by reference, and a case inserted at
 * the front becomes the swept one.
 */
#include <math.h>
#include <algorithm>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

// The condition is read in its own type; one-element and broadcast operands repeat.
TEST(SelectionEndToEnd, SelectWithBoolUint8AndInt32Conditions) {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {-1, -2, -3, -4, -5, -6};
    // 256 and 512 have a zero low byte but are true int32 values.
    struct Case {
        const char* what;
        DataType type;
        std::vector<int> dims;
        std::vector<int32_t> ints;
        // One of ints and bytes is filled, matching type; the other stays empty.
        std::vector<uint8_t> bytes;
        std::vector<float> expected;
    };
    // A nonzero condition takes the element of a, zero that of b. The [2, 1] condition {3, 0}
    // stretches along the columns, so row 0 is a's 1, 2, 3 and row 1 is b's -4, -5, -6. The single
    // 0 selects b everywhere.
    const Case cases[] = {
        {"uint8", DataType_UINT8, {2, 3}, {}, {1, 0, 255, 0, 7, 0}, {1, -2, 3, -4, 5, -6}},
        {"int32", DataType_INT32, {2, 3}, {256, 0, 512, -1, 0, 0}, {}, {1, -2, 3, 4, -5, -6}},
        {"int32 [2, 1]", DataType_INT32, {2, 1}, {3, 0}, {}, {1, 2, 3, -4, -5, -6}},
        {"one element", DataType_INT32, {1}, {0}, {}, b},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpHarness h(OpType_Select);
        // The vector's element type has to match the case's type, since constant is given no
        // separate type argument.
        if (c.type == DataType_UINT8) {
            h.constant("c", c.dims, c.bytes);
        } else {
            h.constant("c", c.dims, c.ints);
        }
        // The first case sweeps the allocation failures.
        h.input("a", {2, 3}, a).input("b", {2, 3}, b).output("o").sweep(&c == &cases[0]);
        h.check({HostTensor::of("o", {2, 3}, c.expected)});
    }
    // A bool condition, cast from floats.
    {
        // Two operators are chained here, so the model is built by hand and wrapped with ofModel.
        // The inputs are then filled under the names declared in the net.
        kvxtest::NetBuilder net;
        for (const char* name : {"f", "a", "b"}) {
            net.add(kvxtest::makeInput(net.tensor(name), {2, 3}, name, KVX_DATA_FORMAT_NCHW));
        }
        CastParamT cast;
        cast.dstType = DataType_BOOL;
        net.add(kvxtest::makeOp(OpType_Cast, {net.tensor("f")}, {net.tensor("c")}, std::move(cast), "c"));
        net.add(kvxtest::makeOp(OpType_Select, {net.tensor("c"), net.tensor("a"), net.tensor("b")},
                                {net.tensor("o")}, "o"));
        net.output("o");
        auto h = OpHarness::ofModel(net.finish());
        // 0.5 and -2 must both become true: a cast that truncated to an integer first would turn
        // 0.5 into false and give -4 at index 3.
        h.input("f", {2, 3}, std::vector<float>{0, 1, 0, 0.5f, -2, 0}).input("a", {2, 3}, a).input("b", {2, 3}, b);
        h.output("o");
        h.check({HostTensor::of("o", {2, 3}, std::vector<float>{-1, 2, -3, 4, 5, -6})});
    }
    // a and b of one element each broadcast both.
    OpHarness h(OpType_Select);
    // The output takes its four elements from the condition's shape, as neither a nor b has more
    // than one.
    h.input("c", {4}, std::vector<int32_t>{1, 0, 0, 1})
        .input("a", {1}, std::vector<float>{7})
        .input("b", {1}, std::vector<float>{9})
        .output("o")
        .sweep(false);
    h.check({HostTensor::of("o", {4}, std::vector<float>{7, 9, 9, 7})});
}

// ELU, Selu and Threshold run as chains ending in a Select.
TEST(SelectionEndToEnd, ActivationDecompositionsThroughSelect) {
    // 0.5 sits exactly on the threshold used below and must give 0, while 0.6 gives 1. As six
    // channels, the values fill one packed block of four and part of a second.
    const std::vector<float> x = {2.0f, -1.0f, 0.0f, 0.5f, 0.6f, -3.0f};
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        for (OpType type : {OpType_ELU, OpType_Selu, OpType_Threshold}) {
            SCOPED_TRACE(testing::Message() << type << " format " << format);
            OpHarness h(type);
            if (type == OpType_Selu) {
                SeluParamT p;
                p.scale = 2.0f;
                p.alpha = 3.0f;
                h.param(std::move(p));
            } else {
                // Threshold shares ELU's parameter type, with alpha carrying the threshold, 0.5.
                ELUParamT p;
                p.alpha = type == OpType_ELU ? 1.0f : 0.5f;
                h.param(std::move(p));
            }
            // Each operator sweeps in the first layout.
            h.input("x", {1, 6, 1, 1}, x, format).output("y").sweep(format == KVX_DATA_FORMAT_NCHW);
            std::vector<float> expected(x.size());
            for (size_t i = 0; i < x.size(); ++i) {
                if (type == OpType_ELU) {
                    expected[i] = x[i] > 0 ? x[i] : (expf(x[i]) - 1.0f);
                } else if (type == OpType_Selu) {
                    // 6 is scale times alpha, 2 * 3; for x = -1 the result is about -3.793.
                    expected[i] = x[i] > 0 ? 2.0f * x[i] : 6.0f * (expf(x[i]) - 1.0f);
                } else {
                    expected[i] = x[i] > 0.5f ? 1.0f : 0.0f;
                }
            }
            h.check({HostTensor::of("y", {1, 6, 1, 1}, expected)}, 1e-5);
        }
    }
}

TEST(SelectionEndToEnd, WhereListsCoordinatesOfTrueElements) {
    // One true element (negative values are false); the rows the shape left are zeros.
    OpHarness ints(OpType_Where);
    ints.input("c", {4}, std::vector<int32_t>{0, -1, 3, 0}).output("o");
    ints.check({HostTensor::of("o", {4, 1}, std::vector<int32_t>{2, 0, 0, 0})});

    OpHarness floats(OpType_Where);
    // Coordinates come in row-major order, one row per true element: 1.5 is at (0, 1) and the two
    // 2s at (1, 0) and (1, 1). Three zero rows fill the rest of the six.
    floats.input("c", {2, 3}, std::vector<float>{0, 1.5f, 0, 2, 2, -1}).output("o").sweep(false);
    floats.check({HostTensor::of("o", {6, 2}, std::vector<int32_t>{0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0})});

    OpHarness empty(OpType_Where);
    empty.input("c", {0}, std::vector<int32_t>{}).output("o").sweep(false);
    // No rows, yet still one column, because the condition has one dimension.
    empty.check({HostTensor::of("o", {0, 1}, std::vector<int32_t>{})});
}

TEST(SelectionEndToEnd, SetDiffUniqueAndUnravelOnRepeatedAndEmptyInputs) {
    struct SetDiff {
        std::vector<int32_t> x, y, expected;
    };
    // Repeats in x survive when y lacks the value, so {4, 4} minus nothing stays {4, 4}. Repeats
    // in y change nothing, and the result may be empty.
    const SetDiff diffs[] = {{{1, 2, 2, 3}, {2}, {1, 3}}, {{4, 4}, {}, {4, 4}}, {{5}, {5, 5}, {}}};
    for (auto& c : diffs) {
        SCOPED_TRACE("SetDiff1D of " + testing::PrintToString(c.x));
        OpHarness h(OpType_SetDiff1D);
        h.constant("x", {(int)c.x.size()}, c.x).constant("y", {(int)c.y.size()}, c.y).output("o");
        h.sweep(&c == &diffs[0]).check({HostTensor::of("o", {(int)c.expected.size()}, c.expected)});
    }
    struct Unique {
        std::vector<int32_t> x, values, indexes;
    };
    // Many repeated values, negative ones among them, against a plain first-seen scan.
    Unique many;
    for (int i = 0; i < 300; ++i) {
        // The product is taken after the remainder, so 300 elements cycle through 61 distinct
        // values from -30000 to 31440, all 1024 apart. For i = 1 the value is 37 * 1024 - 30000 =
        // 7888.
        many.x.push_back((i * 37) % 61 * 1024 - 30000);
    }
    for (int32_t v : many.x) {
        auto at = std::find(many.values.begin(), many.values.end(), v);
        // For a new value, at is the end, so the distance equals the index that value is about to
        // get. It must be taken before push_back, which can invalidate the iterator.
        many.indexes.push_back((int32_t)(at - many.values.begin()));
        if (at == many.values.end()) {
            many.values.push_back(v);
        }
    }
    const Unique uniques[] = {{{5, 7, 5, 9}, {5, 7, 9}, {0, 1, 0, 2}}, {{3, 3, 3}, {3}, {0, 0, 0}}, many, {{}, {}, {}}};
    for (auto& c : uniques) {
        SCOPED_TRACE("Unique of " + testing::PrintToString(c.x));
        OpHarness h(OpType_Unique);
        h.constant("x", {(int)c.x.size()}, c.x).output("v").output("i").sweep(&c == &uniques[0]);
        h.check({HostTensor::of("v", {(int)c.values.size()}, c.values),
                 HostTensor::of("i", {(int)c.indexes.size()}, c.indexes)});
    }
    struct Unravel {
        std::vector<int32_t> indexes, dims, expected;
    };
    // The result has one row per dimension and one column per index. With dims {2, 3}, 7 gives 7 /
    // 3 = 2 and 7 % 3 = 1; the leading coordinate is neither wrapped nor clamped. For {7, 0, 5, 5}
    // the first row is 2, 0, 1, 1 and the second 1, 0, 2, 2.
    const Unravel unravels[] = {{{7}, {2, 3}, {2, 1}}, {{7, 0, 5, 5}, {2, 3}, {2, 0, 1, 1, 1, 0, 2, 2}}, {{}, {4}, {}}};
    for (auto& c : unravels) {
        SCOPED_TRACE("UnravelIndex of " + testing::PrintToString(c.indexes));
        OpHarness h(OpType_UnravelIndex);
        h.input("x", {(int)c.indexes.size()}, c.indexes).constant("d", {(int)c.dims.size()}, c.dims).output("o");
        h.sweep(&c == &unravels[0])
            .check({HostTensor::of("o", {(int)c.dims.size(), (int)c.indexes.size()}, c.expected)});
    }
}

// Output row s is the mean of the rows whose id is s; a segment without rows is zero.
TEST(SelectionEndToEnd, SegmentMeansWithGapsInTheIds) {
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
        SCOPED_TRACE(testing::PrintToString(c.ids));
        OpHarness h(OpType_Segment);
        h.input("x", {5, 2}, std::vector<float>{0, 0, 1, 10, 2, 20, 3, 30, 4, 40}).constant("ids", {5}, c.ids);
        h.output("o").sweep(&c == &cases[0]);
        // The row count follows from the expected values, two per row, and equals the largest id
        // plus one.
        h.check({HostTensor::of("o", {(int)c.expected.size() / 2, 2}, c.expected)});
    }
}

} // namespace
