/*
 * Checks the output shape, element type and data format computed for transposing, permuting and
 * format-converting operators. Each test builds a one-operator buffer, runs computeShape on it
 * with small input tensors and then reads what was written into the output tensor. Inputs that
 * must be refused go through quietly, which keeps the log of an expected failure out of the test
 * output.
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

// The static type P decides which member of the parameter union is set, independently of `type`.
// That lets a test pair an operator type with a parameter table of another kind, as the Permute
// cases do.
template <typename P>
OpBuffer paramOp(OpType type, P param) {
    OpT op;
    op.type = type;
    op.param.Set(std::move(param));
    return OpBuffer(op);
}

OpBuffer bareOp(OpType type) {
    OpT op;
    op.type = type;
    return OpBuffer(op);
}

bool quietly(const OpBuffer& op, const std::vector<std::shared_ptr<Tensor>>& inputs,
             const std::vector<std::shared_ptr<Tensor>>& outputs) {
    bool ok = false;
    kvxtest::captureLog([&] { ok = computeShape(op.op(), inputs, outputs); });
    return ok;
}

} // namespace

TEST(TransposeShape, PermutationInput) {
    auto op     = bareOp(OpType_Transpose);
    auto input  = makeShapeTensor({2, 3, 4}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
    auto output = makeShapeTensor({1});
    // Entry i of the permutation names the input axis that becomes output axis i, so {2, 0, 1}
    // over {2, 3, 4} gives {4, 2, 3}. The inverse reading would give {3, 4, 2}, so this choice
    // tells the two apart.
    ASSERT_TRUE(computeShape(op.op(), {input, makeIntTensor({3}, {2, 0, 1})}, {output}));
    EXPECT_EQ(std::vector<int>({4, 2, 3}), output->shape());
    // Type and format must follow the data input, not the int32 permutation.
    EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));

    struct Case {
        const char* what;
        std::shared_ptr<Tensor> permutation;
    };
    // Each case differs from an acceptable permutation in one respect. For example {1, 0} is a
    // valid order for two axes but too short for rank 3, and the last tensor has the right type
    // and length but no values to read while shapes are computed.
    const Case refused[] = {
            {"two entries", makeIntTensor({2}, {1, 0})},
            {"an index equal to the rank", makeIntTensor({3}, {0, 1, 3})},
            {"a negative index", makeIntTensor({3}, {0, -1, 2})},
            {"float entries", makeFloatTensor({3}, {2, 0, 1})},
            {"a scalar", makeIntTensor({}, {0})},
            {"no memory", makeShapeTensor({3}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(quietly(op, {input, c.permutation}, {output})) << c.what;
    }
    // The permutation input is required here; Transpose does not fall back to reversing the axes
    // as Permute does.
    EXPECT_FALSE(quietly(op, {input}, {output}));
}

TEST(PermuteShape, DimsOrReversal) {
    auto input  = makeShapeTensor({2, 3, 4}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int32_t>());
    auto output = makeShapeTensor({1});

    SpareParam29T dims;
    dims.dims    = {1, 2, 0};
    // The same reading as for Transpose: {1, 2, 0} over {2, 3, 4} picks sizes 3, 4 and 2, where
    // the inverse would give {4, 2, 3}.
    auto ordered = paramOp(OpType_Permute, dims);
    ASSERT_TRUE(computeShape(ordered.op(), {input}, {output}));
    EXPECT_EQ(std::vector<int>({3, 4, 2}), output->shape());
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(output.get()));
    EXPECT_EQ(halide_type_of<int32_t>(), output->getType());

    // Field 0 of any member that stores an int vector there serves.
    InputParamT other;
    other.dims      = {0, 2, 1};
    auto otherTable = paramOp(OpType_Permute, other);
    ASSERT_TRUE(computeShape(otherTable.op(), {input}, {output}));
    EXPECT_EQ(std::vector<int>({2, 4, 3}), output->shape());

    // Without the vector, or with a member whose field 0 is no int vector, or
    // without any table: the axes are reversed.
    SpareParam29T empty;
    for (const auto& op :
         {paramOp(OpType_Permute, empty), paramOp(OpType_Permute, AxisParamT()), bareOp(OpType_Permute)}) {
        ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
        EXPECT_EQ(std::vector<int>({4, 3, 2}), output->shape());
    }

    // The vector must name an axis for every dimension.
    dims.dims = {1, 0};
    // The length is wrong here; below it is right, but index 3 lies outside 0 to 2.
    EXPECT_FALSE(quietly(paramOp(OpType_Permute, dims), {input}, {output}));
    dims.dims = {0, 1, 3};
    EXPECT_FALSE(quietly(paramOp(OpType_Permute, dims), {input}, {output}));
}

TEST(ConvertTensorShape, MovesChannelsBetweenFamilies) {
    struct Case {
        std::vector<int> input;
        KVX_DATA_FORMAT from, to;
        std::vector<int> expected;
    };
    // Leaving a channel-first format for NHWC moves axis 1 to the end, so {2, 3, 4, 5, 6} becomes
    // {2, 4, 5, 6, 3}; the opposite direction moves the last axis to position 1. Within one family
    // the sizes stay as they are, and the NHWC4 row shows that format counted with NCHW. With rank
    // 1 or 2 there is nothing to move.
    const Case cases[] = {
            {{1, 16, 7, 9}, KVX_DATA_FORMAT_NC4HW4, KVX_DATA_FORMAT_NHWC, {1, 7, 9, 16}},
            {{1, 7, 9, 16}, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NC4HW4, {1, 16, 7, 9}},
            {{1, 7, 9, 16}, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NCHW, {1, 16, 7, 9}},
            {{2, 3, 4, 5, 6}, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NHWC, {2, 4, 5, 6, 3}},
            {{2, 3, 4}, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NCHW, {2, 4, 3}},
            {{1, 16, 7, 9}, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4, {1, 16, 7, 9}},
            {{1, 16, 7, 9}, KVX_DATA_FORMAT_NC4HW4, KVX_DATA_FORMAT_NCHW, {1, 16, 7, 9}},
            {{5, 6}, KVX_DATA_FORMAT_NC4HW4, KVX_DATA_FORMAT_NHWC, {5, 6}},
            {{5, 6}, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NCHW, {5, 6}},
            {{1, 16, 7, 9}, KVX_DATA_FORMAT_NHWC4, KVX_DATA_FORMAT_NCHW, {1, 16, 7, 9}},
            {{6}, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NHWC, {6}},
    };
    for (const auto& c : cases) {
        ConvertTensorParamT param;
        // Only the destination is stored in the parameter; the source format comes from the input
        // tensor.
        param.dest  = c.to;
        auto op     = paramOp(OpType_ConvertTensor, param);
        auto output = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor(c.input, c.from, halide_type_of<uint8_t>())}, {output}));
        EXPECT_EQ(c.expected, output->shape());
        EXPECT_EQ(c.to, formatOf(output.get()));
        EXPECT_EQ(halide_type_of<uint8_t>(), output->getType());
    }
    auto input  = makeShapeTensor({1, 2, 3, 4});
    auto output = makeShapeTensor({1});
    // Without a parameter table there is no destination format, and the operator is refused rather
    // than passed through.
    EXPECT_FALSE(quietly(bareOp(OpType_ConvertTensor), {input}, {output}));
    ConvertTensorParamT unknown;
    unknown.dest = (KVX_DATA_FORMAT)12;
    EXPECT_FALSE(quietly(paramOp(OpType_ConvertTensor, unknown), {input}, {output}));
}
