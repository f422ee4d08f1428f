/*
 * Checks the shape, type and format that computeShape writes to the output of image-processing
 * operators, and the cost that computeFlops reports. The tests build an operator, in most cases
 * with a parameter from imageParam, run computeShape on small tensors and then read the result
 * back from the output tensor. Only shapes and types are compared, not pixel values.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

using Shape = std::vector<int>;

ImageProcessParamT imageParam(std::vector<int> shape, DataType outputType) {
    ImageProcessParamT p;
    p.shape      = std::move(shape);
    p.outputType = outputType;
    return p;
}

TEST(ImageProcessShape, ShapeFollowsTheLayout) {
    const struct {
        KVX_DATA_FORMAT format;
        Shape output;
    } cases[] = {
            {KVX_DATA_FORMAT_NHWC, {2, 224, 200, 3}},
            {KVX_DATA_FORMAT_NCHW, {2, 3, 224, 200}},
            {KVX_DATA_FORMAT_NC4HW4, {2, 3, 224, 200}},
    };
    // The parameter gives its extents as batch, channels, height, width for each layout. Its batch
    // of 1 yields to the input's 2, and for NHWC the 3 channels move to the end.
    OpBuffer op(makeOp(OpType_ImageProcess, {0}, {1}, imageParam({1, 3, 224, 200}, DataType_UINT8)));
    for (auto& c : cases) {
        auto input  = makeShapeTensor({2, 8, 8, 4}, c.format);
        auto output = makeShapeTensor({});
        ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
        EXPECT_EQ(output->shape(), c.output);
        EXPECT_EQ(formatOf(output.get()), c.format);
        EXPECT_EQ(output->getType(), halide_type_of<uint8_t>());
    }
    auto output = makeShapeTensor({2, 3, 224, 200});
    // The cost is 4 per output element in units of 1048576: 268800 elements give about 1.025. The
    // input list is empty, so the output and the operator must be enough.
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(op.op(), {}, {output.get()}), 2.0f * 3 * 224 * 200 * 4.0f / 1048576.0f);
}

TEST(ImageProcessShape, ThreeInputsGiveOneElement) {
    OpBuffer op(makeOp(OpType_ImageProcess, {0, 1, 2}, {3}, imageParam({}, DataType_FLOAT)));
    // Starts with four extents, so a result of {1} proves that the old shape was replaced.
    auto output = makeShapeTensor({1, 3, 8, 8});
    ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor({1, 3, 8, 8}), makeShapeTensor({4}), makeShapeTensor({4})},
                             {output}));
    EXPECT_EQ(output->shape(), (Shape{1}));
}

TEST(ImageProcessShape, UnsupportedOutputTypeKeepsTheType) {
    OpBuffer op(makeOp(OpType_ImageProcess, {0}, {1}, imageParam({1, 3, 4, 4}, DataType_INVALID)));
    // The int32 type is set beforehand because an unsupported output type is only logged: the call
    // succeeds, computes the shape and leaves this type in place.
    auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    bool ok     = false;
    auto text   = captureLog([&]() { ok = computeShape(op.op(), {makeShapeTensor({1, 3, 8, 8})}, {output}); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "Unsupported data type! 0\n");
    EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
    EXPECT_EQ(output->shape(), (Shape{1, 3, 4, 4}));
}

TEST(ImageProcessShape, RefusesShortOrNegativeShapes) {
    OpBuffer shortShape(makeOp(OpType_ImageProcess, {0}, {1}, imageParam({1, 3, 224}, DataType_FLOAT)));
    OpBuffer negative(makeOp(OpType_ImageProcess, {0}, {1}, imageParam({1, 3, -224, 224}, DataType_FLOAT)));
    OpBuffer noParam(makeOp(OpType_ImageProcess, {0}, {1}));
    for (auto op : {shortShape.op(), negative.op(), noParam.op()}) {
        auto output = makeShapeTensor({});
        // Starts true, so the check below passes only if the call itself returned false.
        bool ok     = true;
        captureLog([&]() { ok = computeShape(op, {makeShapeTensor({1, 3, 8, 8})}, {output}); });
        EXPECT_FALSE(ok);
    }
}

} // namespace
