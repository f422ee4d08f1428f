/*
 * Checks shape computation for cropping, padding and filling. Crop takes its sizes from a
 * reference tensor's shape, while padding and filling read them from the values of an int tensor,
 * so that tensor must have readable content. Accepted inputs go straight to computeShape; most
 * refusals go through run, which also returns the log text so that messages can be compared.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::formatOf;
using kvxtest::makeFloatTensor;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

// Gives an operator with a type and no parameter. Padding and filling work without one, while crop
// must refuse it.
OpBuffer bareOp(OpType type) {
    OpT op;
    op.type = type;
    return OpBuffer(op);
}

struct Result {
    bool ok;
    std::string printed;
};

Result run(const OpBuffer& op, const std::vector<std::shared_ptr<Tensor>>& inputs,
           const std::vector<std::shared_ptr<Tensor>>& outputs) {
    Result result{false, ""};
    // The call happens inside the lambda, so result.ok is set by the time captureLog returns the
    // text.
    result.printed = kvxtest::captureLog([&] { result.ok = computeShape(op.op(), inputs, outputs); });
    return result;
}

} // namespace

TEST(CropShape, ReferenceShapeFromTheAxis) {
    struct Case {
        int axis; // 99: field absent (default 2)
        std::vector<int> input, reference, expected;
    };
    // Extents before the axis come from the input, and those from the axis on come from the
    // reference: axis 3 turns {2, 5, 10, 10} into {2, 5, 10, 6}. A negative axis is not counted
    // from the end, so -1 takes the whole reference. The output has the reference's rank: with
    // axis 9 and an input of rank 2, the last two extents still come from the reference.
    const Case cases[] = {
            {99, {1, 3, 10, 10}, {1, 3, 6, 6}, {1, 3, 6, 6}}, {99, {2, 5, 10, 10}, {1, 3, 6, 6}, {2, 5, 6, 6}},
            {0, {2, 5, 10, 10}, {1, 3, 6, 6}, {1, 3, 6, 6}},  {3, {2, 5, 10, 10}, {1, 3, 6, 6}, {2, 5, 10, 6}},
            {-1, {2, 5, 10, 10}, {1, 3, 6, 6}, {1, 3, 6, 6}}, {9, {2, 5}, {1, 3, 6, 6}, {2, 5, 6, 6}},
    };
    for (const auto& c : cases) {
        CropParamT param;
        if (c.axis != 99) {
            param.axis = c.axis;
        }
        OpT record;
        record.type = OpType_Crop;
        record.param.Set(param);
        OpBuffer op(record);
        auto output = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op.op(),
                                 {makeShapeTensor(c.input, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>()),
                                  makeShapeTensor(c.reference)},
                                 {output}));
        EXPECT_EQ(c.expected, output->shape()) << c.axis;
        EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(output.get()));
    }
    EXPECT_FALSE(computeShape(bareOp(OpType_Crop).op(), {makeShapeTensor({1, 3, 4, 4}), makeShapeTensor({1, 3, 2, 2})},
                              {makeShapeTensor({1})}));
}

TEST(PaddingShape, AddsBothAmounts) {
    auto op     = bareOp(OpType_Padding);
    auto input  = makeShapeTensor({1, 3, 4, 4}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
    auto output = makeShapeTensor({1});
    // The amounts are pairs of before and after, one pair per dimension in order: 4 + 1 + 1 = 6
    // and 4 + 2 + 2 = 8.
    ASSERT_TRUE(computeShape(op.op(), {input, makeIntTensor({8}, {0, 0, 0, 0, 1, 1, 2, 2})}, {output}));
    EXPECT_EQ(std::vector<int>({1, 3, 6, 8}), output->shape());
    EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
    // Negative amounts shrink; a third input (the value) is allowed.
    ASSERT_TRUE(computeShape(op.op(),
                             {input, makeIntTensor({4, 2}, {0, 0, -1, 0, -1, -1, 0, 0}), makeFloatTensor({1}, {0.5f})},
                             {output}));
    EXPECT_EQ(std::vector<int>({1, 2, 2, 4}), output->shape());
}

TEST(PaddingShape, Refusals) {
    auto op    = bareOp(OpType_Padding);
    auto input = makeShapeTensor({1, 3, 4, 4});
    auto pads  = makeIntTensor({8}, {0, 0, 0, 0, 0, 0, 0, 0});

    // Four dimensions need eight amounts, and six are given.
    auto r = run(op, {input, makeIntTensor({6}, {0, 0, 0, 0, 1, 1})}, {makeShapeTensor({1})});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("Padding blob size not match output's dimension\n", r.printed);

    // The numbers in the message are the input and output counts. Two or three inputs and exactly
    // one output are expected.
    r = run(op, {input}, {makeShapeTensor({1})});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("Padding inputs or outputs number error: 1 -> 1\n", r.printed);
    r = run(op, {input, pads}, {makeShapeTensor({1}), makeShapeTensor({1})});
    EXPECT_EQ("Padding inputs or outputs number error: 2 -> 2\n", r.printed);

    // Shrinking must not go below zero: a batch of 1 with -2 would end at -1.
    EXPECT_FALSE(run(op, {input, makeIntTensor({8}, {-2, 0, 0, 0, 0, 0, 0, 0})}, {makeShapeTensor({1})}).ok);
    EXPECT_FALSE(
            run(op, {input, makeShapeTensor({8}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())}, {makeShapeTensor({1})})
                    .ok);
}

TEST(FillShape, ShapeFromInputZero) {
    auto op     = bareOp(OpType_Fill);
    // Supplies the type and the format of the output. It has no content, since the shape does not
    // depend on the fill value.
    auto value  = makeShapeTensor({}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
    auto output = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op.op(), {makeIntTensor({2}, {2, 3}), value}, {output}));
    EXPECT_EQ(std::vector<int>({2, 3}), output->shape());
    EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
    // An empty list of extents is valid and gives a scalar. The output still has {2, 3} from the
    // call above, so this also shows that the old extents are cleared.
    ASSERT_TRUE(computeShape(op.op(), {makeIntTensor({0}, {}), value}, {output}));
    EXPECT_EQ(0, output->dimensions());

    struct Case {
        const char* what;
        std::shared_ptr<Tensor> shape;
    };
    // The shape input must be a one-dimensional tensor with readable, non-negative extents. Ten of
    // them are too many, even though each is 1 and the element count is tiny.
    const Case refused[] = {
            {"ten extents", makeIntTensor({10}, std::vector<int>(10, 1))},
            {"a negative extent", makeIntTensor({2}, {2, -3})},
            {"a scalar shape", makeIntTensor({}, {2})},
            {"no memory", makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(run(op, {c.shape, value}, {output}).ok) << c.what;
    }
}
