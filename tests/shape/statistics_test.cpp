/*
 * Checks the shapes computed for ArgMax and ArgMin, Moments, Histogram and Svd. Each test builds
 * an operator with makeOp, wraps it in an OpBuffer, runs computeShape on shape tensors and
 * compares the outputs' dimensions and format, and mostly their element type. Refused inputs run
 * inside captureLog, so their messages stay out of the test output.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

using Shape   = std::vector<int>;
using TensorP = std::shared_ptr<Tensor>;

ArgMaxParamT argMax(int axis, int topK = 0, int withValues = 0) {
    ArgMaxParamT p;
    p.axis       = axis;
    p.topK       = topK;
    p.withValues = withValues;
    return p;
}

// When ok is false the output and type fields are placeholders and are not compared.
struct ArgMaxCase {
    const char* what;
    Shape input;
    KVX_DATA_FORMAT format;
    ArgMaxParamT param;
    bool ok;
    Shape output;
    halide_type_t type;
};

TEST(ArgMaxShape, AxisAndPackedForms) {
    const auto i32 = halide_type_of<int32_t>(), f32 = halide_type_of<float>();
    const auto nchw = KVX_DATA_FORMAT_NCHW, packed = KVX_DATA_FORMAT_NC4HW4;
    const Shape scores{1, 1000, 1, 1}, map{1, 16, 8, 8};
    // Outside the packed format the chosen axis is removed, a negative axis counts from the end,
    // topK has no effect and the result is int32. In NC4HW4 the rank stays 4, the type is float
    // and the reduced extent becomes topK, doubled when values are returned too: axis 2 with topK
    // 3 gives 3 * 2 = 6. Packed axis 0 falls on the width if that is above 1, then on the height,
    // then on the channels. In the no-axis form topK goes to the height, and values make the
    // channels 2.
    const ArgMaxCase cases[] = {
            {"axis 1", {2, 10, 4}, nchw, argMax(1), true, {2, 4}, i32},
            {"axis -1", {2, 10, 4}, nchw, argMax(-1), true, {2, 10}, i32},
            {"topK does not change it", {2, 10, 4}, KVX_DATA_FORMAT_NHWC, argMax(0, 5, 1), true, {10, 4}, i32},
            {"vector", {7}, nchw, argMax(0), true, {}, i32},
            {"axis beyond", {2, 10, 4}, nchw, argMax(3), false, {}, i32},
            {"axis below", {2, 10, 4}, nchw, argMax(-4), false, {}, i32},
            {"scalar", {}, nchw, argMax(0), false, {}, i32},
            {"packed axis 0", scores, packed, argMax(0, 5), true, {1, 5, 1, 1}, f32},
            {"packed axis 0 pairs", scores, packed, argMax(0, 5, 1), true, {1, 10, 1, 1}, f32},
            {"packed axis 0 over width", {1, 3, 8, 8}, packed, argMax(0, 1), true, {1, 3, 8, 1}, f32},
            {"packed axis 0 over height", {1, 3, 8, 1}, packed, argMax(0, 2), true, {1, 3, 2, 1}, f32},
            {"packed no axis", scores, packed, argMax(10000, 3), true, {1, 1, 3, 1}, f32},
            {"packed no axis pairs", scores, packed, argMax(10000, 3, 1), true, {1, 2, 3, 1}, f32},
            {"packed axis 2", map, packed, argMax(2, 3, 1), true, {1, 16, 6, 8}, f32},
            {"packed axis 3", map, packed, argMax(3, 4), true, {1, 16, 8, 4}, f32},
            {"packed axis beyond", map, packed, argMax(4, 4), false, {}, f32},
            {"packed negative axis", map, packed, argMax(-1, 4), false, {}, f32},
            {"packed negative topK", map, packed, argMax(0, -1), false, {}, f32},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both operators must follow the same shape rules, so every case runs once for each.
        for (auto type : {OpType_ArgMax, OpType_ArgMin}) {
            OpBuffer op(makeOp(type, {0}, {1}, c.param));
            // A new output for each operator keeps a shape left by ArgMax from satisfying the
            // ArgMin check.
            auto output = makeShapeTensor({});
            bool ok     = false;
            captureLog([&]() { ok = computeShape(op.op(), {makeShapeTensor(c.input, c.format)}, {output}); });
            ASSERT_EQ(ok, c.ok);
            if (c.ok) {
                EXPECT_EQ(output->shape(), c.output);
                EXPECT_EQ(output->getType(), c.type);
                EXPECT_EQ(formatOf(output.get()), c.format);
            }
        }
    }
}

MomentsParamT moments(std::vector<int> dims, bool keepDims) {
    MomentsParamT p;
    p.dim      = std::move(dims);
    p.keepDims = keepDims;
    return p;
}

OpPtr momentsOp(MomentsParamT param) {
    return makeOp(OpType_Moments, {0}, {1, 2}, std::move(param));
}

TEST(MomentsShape, MeanAndVariance) {
    // The input is {2, 3, 4, 5}. Reducing dimensions 2 and 3 leaves {2, 3, 1, 1} or {2, 3}, and
    // naming dimension 2 twice removes it once. An axis of -1 is not wrapped around as ArgMax does
    // it, so nothing is reduced. A list of dimensions gives an NC4HW4 output; an empty list or no
    // parameter gives a scalar in NCHW.
    const struct {
        const char* what;
        OpPtr op;
        Shape output;
        KVX_DATA_FORMAT format;
    } cases[] = {
            {"keep dims", momentsOp(moments({2, 3}, true)), {2, 3, 1, 1}, KVX_DATA_FORMAT_NC4HW4},
            {"drop dims", momentsOp(moments({2, 3}, false)), {2, 3}, KVX_DATA_FORMAT_NC4HW4},
            {"duplicates fold", momentsOp(moments({3, 2, 2}, false)), {2, 3}, KVX_DATA_FORMAT_NC4HW4},
            {"negative axes match nothing", momentsOp(moments({-1}, false)), {2, 3, 4, 5}, KVX_DATA_FORMAT_NC4HW4},
            {"no dims", momentsOp(MomentsParamT()), {}, KVX_DATA_FORMAT_NCHW},
            {"no parameter", makeOp(OpType_Moments, {0}, {1, 2}), {}, KVX_DATA_FORMAT_NCHW},
    };
    // NHWC is neither of the expected formats, so a format merely copied from the input would
    // fail.
    auto input = makeShapeTensor({2, 3, 4, 5}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpBuffer op(*c.op);
        // No case expects {9}, so an output that was left untouched is noticed.
        auto outputs = std::vector<TensorP>{makeShapeTensor({9}), makeShapeTensor({9})};
        ASSERT_TRUE(computeShape(op.op(), {input}, outputs));
        for (auto& output : outputs) {
            EXPECT_EQ(output->shape(), c.output);
            EXPECT_EQ(formatOf(output.get()), c.format);
            EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
        }
    }
}

TEST(HistogramShape, Bins) {
    ArgMaxParamT bins;
    // For this operator withValues carries the number of bins, not a flag. The output is {16}
    // whatever the input's length of 100, and it is float although the input is int32.
    bins.withValues = 16;
    OpBuffer op(makeOp(OpType_Histogram, {0}, {1}, bins));
    auto input  = makeShapeTensor({100}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
    auto output = makeShapeTensor({});
    ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
    EXPECT_EQ(output->shape(), (Shape{16}));
    EXPECT_EQ(output->getType(), halide_type_of<float>());
    EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NHWC);

    // The bin count is read at the first field of whatever table of that layout...
    AxisParamT axis;
    // The axis value is taken as the bin count, so the output becomes {8}.
    axis.axis = 8;
    OpBuffer sameLayout(makeOp(OpType_Histogram, {0}, {1}, axis));
    ASSERT_TRUE(computeShape(sameLayout.op(), {input}, {output}));
    EXPECT_EQ(output->shape(), (Shape{8}));
    // ...but not from a table whose first field is one byte wide, nor without a table.
    ReductionParamT reduction;
    reduction.operation = ReductionType_MEAN;
    OpBuffer narrow(makeOp(OpType_Histogram, {0}, {1}, reduction));
    // A count that cannot be read is taken as 0: the call succeeds with an empty output instead of
    // being refused.
    ASSERT_TRUE(computeShape(narrow.op(), {input}, {output}));
    EXPECT_EQ(output->shape(), (Shape{0}));
    OpBuffer none(makeOp(OpType_Histogram, {0}, {1}));
    ASSERT_TRUE(computeShape(none.op(), {input}, {output}));
    EXPECT_EQ(output->shape(), (Shape{0}));

    bins.withValues = -2;
    OpBuffer negative(makeOp(OpType_Histogram, {0}, {1}, bins));
    // Starting from true means that a false result can only have come from computeShape.
    bool ok = true;
    captureLog([&]() { ok = computeShape(negative.op(), {input}, {output}); });
    EXPECT_FALSE(ok);
}

TEST(SvdShape, Factors) {
    OpBuffer op(makeOp(OpType_Svd, {0}, {1, 2, 3}));
    auto input   = makeShapeTensor({6, 4}, KVX_DATA_FORMAT_NHWC);
    auto outputs = std::vector<TensorP>{makeShapeTensor({}), makeShapeTensor({}), makeShapeTensor({})};
    ASSERT_TRUE(computeShape(op.op(), {input}, outputs));
    // For a 6 by 4 input the outputs are, in order, a vector of 4 values, a 6 by 4 factor and a
    // square 4 by 4 factor.
    const Shape expected[] = {{4}, {6, 4}, {4, 4}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outputs[i]->shape(), expected[i]);
        EXPECT_EQ(formatOf(outputs[i].get()), KVX_DATA_FORMAT_NHWC);
    }
    bool ok = true;
    // A one-dimensional input is not a matrix and is refused.
    captureLog([&]() { ok = computeShape(op.op(), {makeShapeTensor({6})}, outputs); });
    EXPECT_FALSE(ok);
}

} // namespace
