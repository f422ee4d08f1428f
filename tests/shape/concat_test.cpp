/*
 * Tests the shape rules of Concat, QuantizedConcat, Pack and Unpack, which all work along an axis
 * that may be negative. The helpers build an operator around a given parameter, make lists of
 * tensors from lists of shapes, and run the computation while collecting both its result and its
 * log text. Concat joins along an existing dimension, Pack inserts a new one and Unpack removes
 * one, so the valid axis range differs between them.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::formatOf;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

using TensorList = std::vector<std::shared_ptr<Tensor>>;

template <typename P>
OpBuffer paramOp(OpType type, P param, const std::string& name = "") {
    OpT op;
    op.type = type;
    op.name = name;
    // The parameter arrives by value and is moved into the operator, so callers can change their
    // own record afterwards without affecting an operator already built.
    op.param.Set(std::move(param));
    return OpBuffer(op);
}

OpBuffer concatOp(int axis, const std::string& name = "") {
    AxisParamT param;
    param.axis = axis;
    return paramOp(OpType_Concat, param, name);
}

TensorList shapes(const std::vector<std::vector<int>>& list, KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    TensorList result;
    for (auto& s : list) {
        result.push_back(makeShapeTensor(s, format));
    }
    return result;
}

struct Result {
    bool ok;
    std::string printed;
};

Result run(const OpBuffer& op, const TensorList& inputs, const TensorList& outputs) {
    Result result{false, ""};
    // The lambda stores the verdict while captureLog returns the text, so one call fills both
    // members.
    result.printed = kvxtest::captureLog([&] { result.ok = computeShape(op.op(), inputs, outputs); });
    return result;
}

} // namespace

TEST(ConcatShape, JoinsAlongTheAxis) {
    struct Case {
        std::vector<std::vector<int>> inputs;
        int axis;
        bool ok;
        std::vector<int> expected;
        std::string message;
    };
    // For rank 2, axis -1 means 1, so {2, 3} and {2, 5} give 3 + 5 = 8 there. An input with extent
    // 0 on the axis is accepted and adds nothing. Extents off the axis and the rank must agree;
    // the message names the offending input by its zero-based index, so "the 1 input" is the
    // second one.
    const Case cases[] = {
            {{{2, 3}, {2, 5}}, -1, true, {2, 8}, ""},
            {{{2, 3}, {4, 3}}, 0, true, {6, 3}, ""},
            {{{2, 3}, {2, 3}, {2, 0}}, 1, true, {2, 6}, ""},
            {{{2, 3, 4}}, 1, true, {2, 3, 4}, ""},
            {{{2, 3}, {4, 3}}, 1, false, {}, "Error for concat size of op [ cat ], the 1 input not match output\n"},
            {{{2, 3}, {2, 3, 1}}, 1, false, {}, "Error for concat size of op [ cat ], the 1 input not match output\n"},
    };
    for (const auto& c : cases) {
        auto op     = concatOp(c.axis, "cat");
        auto output = makeShapeTensor({1});
        auto r      = run(op, shapes(c.inputs, KVX_DATA_FORMAT_NHWC), {output});
        EXPECT_EQ(c.ok, r.ok);
        EXPECT_EQ(c.message, r.printed);
        if (c.ok) {
            EXPECT_EQ(c.expected, output->shape());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
        }
    }
    // The last input's type stays.
    auto op     = concatOp(0);
    auto output = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(
            op.op(), {makeShapeTensor({1, 2}), makeShapeTensor({3, 2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>())},
            {output}));
    EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
}

TEST(ConcatShape, AxisFieldPerOperatorType) {
    auto inputs = shapes({{2, 3}, {2, 3}});
    auto output = makeShapeTensor({1});

    // QuantizedConcat reads field 1.
    QuantizedConcatParamT quantized;
    // Both inputs are {2, 3}, so {2, 6} can only come from axis 1. Reading any other axis would
    // give {4, 3} or a refusal.
    quantized.axis = 1;
    ASSERT_TRUE(computeShape(paramOp(OpType_QuantizedConcat, quantized).op(), inputs, {output}));
    EXPECT_EQ(std::vector<int>({2, 6}), output->shape());

    // A table whose field 0 is no 4-byte value, and no table: axis 0.
    ASSERT_TRUE(computeShape(paramOp(OpType_Concat, PaddingParamT()).op(), inputs, {output}));
    EXPECT_EQ(std::vector<int>({4, 3}), output->shape());
    OpT bare;
    bare.type = OpType_Concat;
    ASSERT_TRUE(computeShape(OpBuffer(bare).op(), inputs, {output}));
    EXPECT_EQ(std::vector<int>({4, 3}), output->shape());

    // Rank 2 allows axes -2 to 1, so these are the first values outside on either side.
    for (int axis : {2, -3}) {
        EXPECT_FALSE(run(concatOp(axis), inputs, {output}).ok) << axis;
    }
    // Without dimensions there is no axis to join along, and without inputs there is no shape to
    // start from.
    EXPECT_FALSE(run(concatOp(0), shapes({{}, {}}), {output}).ok);
    EXPECT_FALSE(run(concatOp(0), {}, {output}).ok);
}

TEST(PackShape, StacksOnANewAxis) {
    struct Case {
        int axis;
        bool ok;
        std::vector<int> expected;
    };
    // The axis counts in the output, which has one dimension more than the inputs. Three {4, 5}
    // tensors give rank 3, so -1 means 2 and puts the new extent last, {4, 5, 3}. The valid range
    // is -3 to 2, which leaves 3 and -4 just outside.
    const Case cases[] = {{1, true, {4, 3, 5}}, {-1, true, {4, 5, 3}}, {0, true, {3, 4, 5}},
                          {2, true, {4, 5, 3}}, {3, false, {}},        {-4, false, {}}};
    for (const auto& c : cases) {
        PackParamT param;
        param.axis  = c.axis;
        auto output = makeShapeTensor({1});
        auto inputs = shapes({{4, 5}, {4, 5}, {4, 5}}, KVX_DATA_FORMAT_NHWC);
        auto r      = run(paramOp(OpType_Pack, param), inputs, {output});
        EXPECT_EQ(c.ok, r.ok) << c.axis;
        if (c.ok) {
            EXPECT_EQ(c.expected, output->shape());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
        }
    }
    // Nine dimensions and the new axis would make ten, which is refused.
    EXPECT_FALSE(run(paramOp(OpType_Pack, PackParamT()), shapes({std::vector<int>(9, 1)}), {makeShapeTensor({1})}).ok);
}

TEST(UnpackShape, OneOutputPerSlice) {
    AxisParamT param;
    // The axis is left at its default, 0, so {3, 4} splits into three slices of shape {4}. Asking
    // for a fourth output is refused further down.
    auto op      = paramOp(OpType_Unpack, param);
    auto input   = makeShapeTensor({3, 4}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
    auto outputs = shapes({{1}, {1}, {1}});
    ASSERT_TRUE(computeShape(op.op(), {input}, outputs));
    for (auto& output : outputs) {
        EXPECT_EQ(std::vector<int>({4}), output->shape());
        EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
    }
    EXPECT_FALSE(run(op, {input}, shapes({{1}, {1}, {1}, {1}})).ok);

    param.axis = -1;
    auto last  = paramOp(OpType_Unpack, param);
    // Axis -1 has extent 4, yet three outputs are accepted: fewer outputs than slices is allowed,
    // more is not.
    ASSERT_TRUE(computeShape(last.op(), {input}, outputs));
    EXPECT_EQ(std::vector<int>({3}), outputs[0]->shape());
    param.axis = 2;
    EXPECT_FALSE(run(paramOp(OpType_Unpack, param), {input}, outputs).ok);
    EXPECT_FALSE(run(op, {}, outputs).ok);
    EXPECT_FALSE(run(op, {input}, {}).ok);
}
