/*
 * Checks the shape computers of the resampling operators: Interp, Resize, GridSample and
 * CropAndResize. Output extents come from scales or sizes in the parameter, from the content of a
 * size input or from the shape of another input, and the tables cover these sources with both
 * accepted and refused values. Messages printed on refusal are captured to keep the test output
 * quiet, and one test compares the text. For the first three operators the cost from computeFlops
 * is checked too, as a number of operations per output element.
 */
#include <math.h>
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

// Costs are expected in units of 2^20 operations, so a plain count is multiplied by this. As a
// power of two it is exact in float.
const float kUnit = 1.0f / 1048576.0f;

// One scale serves both directions. Sizes are given width first, while shapes list height first,
// so interp(2.0f, 64, 32) leads to {1, 3, 32, 64}. A size of 0 means that none is given.
InterpParamT interp(float scale, int outputWidth = 0, int outputHeight = 0) {
    InterpParamT p;
    p.widthScale   = scale;
    p.heightScale  = scale;
    p.outputWidth  = outputWidth;
    p.outputHeight = outputHeight;
    return p;
}

struct InterpCase {
    const char* what;
    InterpParamT param;
    std::vector<TensorP> inputs;
    bool ok;
    Shape output;
};

void expectInterp(const InterpCase& c) {
    SCOPED_TRACE(c.what);
    OpBuffer op(makeOp(OpType_Interp, {0}, {1}, c.param));
    // Starts with a format and type that the inputs in the tables do not ask for, so both have to
    // be written by the computer to match.
    auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    bool ok     = false;
    captureLog([&]() { ok = computeShape(op.op(), c.inputs, {output}); });
    ASSERT_EQ(ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(output->shape(), c.output);
        EXPECT_EQ(formatOf(output.get()), formatOf(c.inputs[0].get()));
        EXPECT_EQ(output->getType(), c.inputs[0]->getType());
    }
}

TEST(InterpShape, FromTheParameter) {
    const auto image = makeShapeTensor({1, 3, 10, 20});
    // Scaling {1, 3, 10, 20} by 2 gives 20 by 40. The output size is used only when width and
    // height are both given; with the width alone the scales still apply. Products are cut, not
    // rounded: 5 * 1.5 = 7.5 becomes 7 and 7 * 1.5 = 10.5 becomes 10. In NHWC the scaled axes are
    // 1 and 2. A result that is negative or does not fit in an int is refused.
    const InterpCase cases[] = {
            {"scales", interp(2.0f), {image}, true, {1, 3, 20, 40}},
            {"width alone is not enough", interp(2.0f, 64, 0), {image}, true, {1, 3, 20, 40}},
            {"output size", interp(2.0f, 64, 32), {image}, true, {1, 3, 32, 64}},
            {"scales truncate", interp(1.5f), {makeShapeTensor({1, 3, 5, 7})}, true, {1, 3, 7, 10}},
            {"nhwc", interp(2.0f), {makeShapeTensor({1, 10, 20, 3}, KVX_DATA_FORMAT_NHWC)}, true, {1, 20, 40, 3}},
            {"three dimensions", interp(2.0f), {makeShapeTensor({1, 3, 10})}, false, {}},
            // Width and height of 4-D planes: a fifth extent would stay unwritten.
            {"five dimensions", interp(2.0f), {makeShapeTensor({1, 3, 10, 20, 2})}, false, {}},
            {"five dimensions, output size", interp(0.0f, 8, 8), {makeShapeTensor({1, 3, 4, 4, 1})}, false, {}},
            {"no size at all", InterpParamT(), {image}, false, {}},
            {"negative size", interp(0.0f, -4, 8), {image}, false, {}},
            {"negative scale", interp(-2.0f), {image}, false, {}},
            {"scale overflows an int", interp(1e30f), {image}, false, {}},
    };
    for (auto& c : cases) {
        expectInterp(c);
    }
}

TEST(InterpShape, FromTheSizeInput) {
    const auto image  = makeShapeTensor({1, 3, 10, 20});
    const auto square = makeShapeTensor({1, 3, 10, 10});
    const auto none   = InterpParamT();
    // The parameter is left at its defaults, so the size has to come from the second input. Two
    // entries are height and width, floats being cut to 12 and 8. With one entry per dimension,
    // ints are sizes but floats are scales: 10 * 2.0 = 20 and 10 * 0.5 = 5. Batch and channel
    // entries are ignored, so {9, 9, 40, 50} still gives {1, 3, 40, 50}. Zero is accepted per
    // dimension but refused in the two-entry form.
    const InterpCase cases[] = {
            // Two entries are sizes, also as floats.
            {"float sizes", none, {image, makeFloatTensor({2}, {12.7f, 8.2f})}, true, {1, 3, 12, 8}},
            {"int sizes", none, {image, makeIntTensor({2}, {40, 50})}, true, {1, 3, 40, 50}},
            {"int sizes nhwc", none,
             {makeShapeTensor({1, 10, 20, 3}, KVX_DATA_FORMAT_NHWC), makeIntTensor({2}, {40, 50})}, true,
             {1, 40, 50, 3}},
            // One entry per dimension: int sizes or float scales after batch and channel.
            {"int per dimension", none, {image, makeIntTensor({4}, {9, 9, 40, 50})}, true, {1, 3, 40, 50}},
            {"float scales per dimension", none, {square, makeFloatTensor({4}, {1.0f, 1.0f, 2.0f, 0.5f})}, true,
             {1, 3, 20, 5}},
            {"per dimension keeps zero", none, {square, makeIntTensor({4}, {1, 3, 0, 0})}, true, {1, 3, 0, 0}},
            // Five dimensions only with one entry each (the volume form); never six.
            {"int per dimension of five", none,
             {makeShapeTensor({1, 3, 2, 10, 20}), makeIntTensor({5}, {1, 3, 4, 40, 50})}, true, {1, 3, 4, 40, 50}},
            {"two sizes for five dimensions", none,
             {makeShapeTensor({1, 3, 2, 10, 20}), makeIntTensor({2}, {40, 50})}, false, {}},
            {"int per dimension of six", none,
             {makeShapeTensor({1, 3, 2, 2, 10, 20}), makeIntTensor({6}, {1, 3, 2, 2, 40, 50})}, false, {}},
            {"zero sizes", none, {image, makeIntTensor({2}, {0, 0})}, false, {}},
            {"negative sizes", none, {image, makeIntTensor({2}, {-1, 5})}, false, {}},
            {"negative per dimension", none, {image, makeIntTensor({4}, {1, 3, -1, 5})}, false, {}},
            {"NaN size", none, {image, makeFloatTensor({2}, {NAN, 4.0f})}, false, {}},
            {"sizes without content", none,
             {image, makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())}, false, {}},
            {"sizes of another type", none,
             {image, makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint8_t>())}, false, {}},
    };
    for (auto& c : cases) {
        expectInterp(c);
    }
}

TEST(InterpShape, WrongSizeLength) {
    OpBuffer op(makeOp(OpType_Interp, {0, 1}, {2}, InterpParamT()));
    auto output = makeShapeTensor({});
    // Three entries are neither a height and width pair nor one per dimension of the 4-D image.
    // The second tensor is a scalar holding one value.
    for (auto sizes : {makeIntTensor({3}, {1, 2, 3}), makeIntTensor({}, {5})}) {
        // Starts as true, so the check below passes only if the call really answered false.
        bool ok   = true;
        auto text = captureLog([&]() {
            ok = computeShape(op.op(), {makeShapeTensor({1, 3, 10, 20}), sizes}, {output});
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, "Tensorflow's interp's shape should be length two\n");
    }
}

TEST(InterpShape, Flops) {
    // computeFlops is called here without computeShape before it, so the computers have to be
    // registered explicitly.
    ensureShapeComputers();
    auto input        = makeShapeTensor({1, 3, 10, 10});
    auto output       = makeShapeTensor({1, 3, 20, 20});
    // The output has 1 * 3 * 20 * 20 = 1200 elements.
    const float count = 1200.0f * kUnit;
    // factor is the cost per output element that each resizeType is charged; the values at both
    // ends, 0 and 5, cost nothing.
    const struct {
        int resizeType;
        float factor;
    } cases[] = {{0, 0.0f}, {1, 1.0f}, {2, 4.0f}, {3, 16.0f}, {4, 1.0f}, {5, 0.0f}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.resizeType);
        auto p       = interp(2.0f);
        p.resizeType = c.resizeType;
        OpBuffer op(makeOp(OpType_Interp, {0}, {1}, p));
        EXPECT_FLOAT_EQ(SizeComputer::computeFlops(op.op(), {input.get()}, {output.get()}), count * c.factor);
    }
    // Bilinear over a 5-D input counts 8 per element.
    auto p       = interp(2.0f);
    p.resizeType = 2;
    OpBuffer op(makeOp(OpType_Interp, {0}, {1}, p));
    auto input5 = makeShapeTensor({1, 3, 10, 10, 10});
    // The output is still the 4-D one, so the rank of the input is what raises the factor from 4
    // to 8.
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(op.op(), {input5.get()}, {output.get()}), count * 8.0f);
}

TEST(ResizeShape, ScalesFollowTheLayout) {
    ResizeParamT p;
    p.xScale = 2.0f;
    p.yScale = 3.0f;
    OpBuffer op(makeOp(OpType_Resize, {0}, {1}, p));
    const struct {
        Shape input;
        KVX_DATA_FORMAT format;
        // yScale applies to the height, 10 * 3 = 30, and xScale to the width, 20 * 2 = 40. The
        // packed format lists its extents in NCHW order, so only NHWC moves the scaled axes to 1
        // and 2.
        Shape output;
    } cases[] = {
            {{1, 3, 10, 20}, KVX_DATA_FORMAT_NCHW, {1, 3, 30, 40}},
            {{1, 3, 10, 20}, KVX_DATA_FORMAT_NC4HW4, {1, 3, 30, 40}},
            {{1, 10, 20, 3}, KVX_DATA_FORMAT_NHWC, {1, 30, 40, 3}},
    };
    for (auto& c : cases) {
        auto input  = makeShapeTensor(c.input, c.format, halide_type_of<int32_t>());
        auto output = makeShapeTensor({});
        ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
        EXPECT_EQ(output->shape(), c.output);
        EXPECT_EQ(formatOf(output.get()), c.format);
        EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
    }
    auto output = makeShapeTensor({1, 3, 30, 40});
    // 3 * 30 * 40 = 3600 output elements at 4 operations each. The inputs are left empty, so the
    // cost depends on the output alone.
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(op.op(), {}, {output.get()}), 3600.0f * 4.0f * kUnit);

    p.xScale = -1.0f;
    OpBuffer negative(makeOp(OpType_Resize, {0}, {1}, p));
    bool ok = true;
    captureLog([&]() { ok = computeShape(negative.op(), {makeShapeTensor({1, 3, 10, 20})}, {output}); });
    EXPECT_FALSE(ok);
}

struct GridCase {
    const char* what;
    std::vector<TensorP> inputs;
    bool ok;
    Shape output;
};

TEST(GridSampleShape, GridOrExplicitShape) {
    // Images are int32, so the type check below can tell that the output takes its type from the
    // image.
    auto image = [](Shape shape) { return makeShapeTensor(shape, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()); };
    const auto small = image({1, 3, 4, 4});
    const auto grid  = makeShapeTensor({1, 7, 9, 2});
    // Without a shape input, batch and channel come from the image and the spatial extents from
    // the grid, whose last axis holds the coordinates: {2, 3, 10, 10} with {2, 5, 6, 2} gives {2,
    // 3, 5, 6}. The batch extents must agree. A third input gives the whole output shape and must
    // hold int32 content without negative entries. The grid is required.
    const GridCase cases[] = {
            {"2-D grid", {image({2, 3, 10, 10}), makeShapeTensor({2, 5, 6, 2})}, true, {2, 3, 5, 6}},
            {"3-D grid", {image({2, 3, 8, 8, 8}), makeShapeTensor({2, 4, 5, 6, 3})}, true, {2, 3, 4, 5, 6}},
            {"batch mismatch", {image({2, 3, 10, 10}), makeShapeTensor({1, 5, 6, 2})}, false, {}},
            {"grid of 6 dimensions", {image({2, 3, 10, 10}), makeShapeTensor({2, 1, 1, 1, 1, 2})}, false, {}},
            {"shape input", {small, grid, makeIntTensor({4}, {1, 3, 7, 9})}, true, {1, 3, 7, 9}},
            {"shape input of 10 entries", {small, grid, makeIntTensor({10}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1})}, false,
             {}},
            {"negative shape entry", {small, grid, makeIntTensor({4}, {1, 3, -7, 9})}, false, {}},
            {"shape input without content",
             {small, grid, makeShapeTensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())}, false, {}},
            {"float shape input", {small, grid, makeFloatTensor({4}, {1, 3, 7, 9})}, false, {}},
            {"no grid", {small}, false, {}},
    };
    OpBuffer op(makeOp(OpType_GridSample, {0, 1}, {2}, GridSampleParamT()));
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The packed format is a starting value that the computer has to replace with the image's
        // NCHW.
        auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NC4HW4);
        bool ok     = false;
        captureLog([&]() { ok = computeShape(op.op(), c.inputs, {output}); });
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), c.output);
            EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NCHW);
            EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
        }
    }
}

TEST(GridSampleShape, Flops) {
    ensureShapeComputers();
    auto output       = makeShapeTensor({2, 3, 5, 6});
    // 2 * 3 * 5 * 6 = 180 output elements.
    const float count = 180.0f * kUnit;
    OpBuffer bilinear(makeOp(OpType_GridSample, {0, 1}, {2}, GridSampleParamT()));
    // A default parameter counts as bilinear sampling, with 4 operations per element; nearest
    // below counts 1.
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(bilinear.op(), {}, {output.get()}), count * 4.0f);
    GridSampleParamT nearest;
    nearest.mode = SampleMode_NEAREST;
    OpBuffer nearestOp(makeOp(OpType_GridSample, {0, 1}, {2}, nearest));
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(nearestOp.op(), {}, {output.get()}), count);
    OpBuffer noParam(makeOp(OpType_GridSample, {0, 1}, {2}));
    // An operator without a parameter table is charged like the bilinear one.
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(noParam.op(), {}, {output.get()}), count * 4.0f);
}

TEST(CropAndResizeShape, BoxesTimesCropSize) {
    OpBuffer op(makeOp(OpType_CropAndResize, {0, 1, 2, 3}, {4}));
    auto image   = makeShapeTensor({1, 100, 100, 3}, KVX_DATA_FORMAT_NHWC);
    auto boxes   = makeShapeTensor({5, 4});
    auto indexes = makeShapeTensor({5}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    auto output  = makeShapeTensor({});
    ASSERT_TRUE(computeShape(op.op(), {image, boxes, indexes, makeIntTensor({2}, {7, 9})}, {output}));
    // The five boxes become the batch, the crop size 7 by 9 is the content of the fourth input,
    // and the channel count 3 is the last extent of the NHWC image.
    EXPECT_EQ(output->shape(), (Shape{5, 7, 9, 3}));
    EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NHWC);

    // The crop size must be two non-negative int32 values. The rows break this with a negative
    // extent, a single entry, float values and no size input.
    const std::vector<TensorP> badSizes[] = {
            {image, boxes, indexes, makeIntTensor({2}, {-7, 7})},
            {image, boxes, indexes, makeIntTensor({1}, {7})},
            {image, boxes, indexes, makeFloatTensor({2}, {7, 7})},
            {image, boxes, indexes},
    };
    for (auto& inputs : badSizes) {
        // Starts as true, so a call that never reported back would fail the check.
        bool ok = true;
        captureLog([&]() { ok = computeShape(op.op(), inputs, {output}); });
        EXPECT_FALSE(ok);
    }
}

} // namespace
