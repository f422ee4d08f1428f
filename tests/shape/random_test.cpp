/*
 * Checks that the random operators take their output shape from the contents of an int32 tensor,
 * and which shape tensors they refuse. The element type comes from the dataType parameter, or is
 * float when the operator has no parameter.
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

TEST(RandomUniformShape, ShapeFromContent) {
    RandomUniformParamT ints;
    ints.dataType = DataType_INT32;
    OpBuffer uniform(makeOp(OpType_RandomUniform, {0}, {1}));
    OpBuffer normal(makeOp(OpType_RandomNormal, {0}, {1}, ints));
    const struct {
        const Op* op;
        halide_type_t type;
    } cases[] = {{uniform.op(), halide_type_of<float>()}, {normal.op(), halide_type_of<int32_t>()}};
    for (auto& c : cases) {
        // The output starts as uint8, so a stage that left the type alone would fail both cases.
        auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NHWC, halide_type_of<uint8_t>());
        ASSERT_TRUE(computeShape(c.op, {makeIntTensor({2}, {2, 3})}, {output}));
        EXPECT_EQ(output->shape(), (Shape{2, 3}));
        EXPECT_EQ(output->stride(0), 3);
        EXPECT_EQ(output->stride(1), 1);
        EXPECT_EQ(output->getType(), c.type);
        EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NHWC);
    }
}

TEST(RandomUniformShape, Refusals) {
    OpBuffer op(makeOp(OpType_RandomUniform, {0}, {1}));
    // In turn: ten extents, one more than a tensor may have; a negative extent; a shape tensor
    // made without contents; and float contents.
    const std::shared_ptr<Tensor> shapes[] = {
            makeIntTensor({10}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
            makeIntTensor({2}, {2, -3}),
            makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()),
            makeFloatTensor({2}, {2, 3}),
    };
    for (auto& shape : shapes) {
        auto output = makeShapeTensor({});
        bool ok     = true;
        captureLog([&]() { ok = computeShape(op.op(), {shape}, {output}); });
        EXPECT_FALSE(ok);
    }
    // Nine extents are the upper bound and still pass.
    auto output = makeShapeTensor({});
    EXPECT_TRUE(computeShape(op.op(), {makeIntTensor({9}, {1, 1, 1, 1, 1, 1, 1, 1, 2})}, {output}));
    EXPECT_EQ(output->dimensions(), 9);
}

} // namespace
