/*
 * Covers the operators that change the element type while keeping the shape: the casts, Dequantize
 * and DynamicQuant. Outputs are created with a type or format that differs from the expected one
 * wherever a change has to be seen. Log text is captured along with the result, because an
 * unsupported cast target is reported but does not make the computation fail.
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

CastParamT castTo(DataType type) {
    CastParamT p;
    p.dstType = type;
    return p;
}

// Each row names an operator, the output type it must give and the exact log text. The 64-bit
// targets and bool are folded to 32-bit types, INT64 and BOOL to int32 and DOUBLE to float, while
// UINT8 stays as it is.
TEST(CastShape, TypesAndShape) {
    const struct {
        const char* what;
        OpPtr op;
        halide_type_t type;
        std::string message;
    } cases[] = {
            {"float to int8", makeOp(OpType_FloatToInt8, {0}, {1}), halide_type_of<int8_t>(), ""},
            {"int8 to float", makeOp(OpType_Int8ToFloat, {0}, {1}), halide_type_of<float>(), ""},
            {"int64 folds to int32", makeOp(OpType_Cast, {0}, {1}, castTo(DataType_INT64)), halide_type_of<int32_t>(),
             ""},
            {"bool folds to int32", makeOp(OpType_Cast, {0}, {1}, castTo(DataType_BOOL)), halide_type_of<int32_t>(),
             ""},
            {"double folds to float", makeOp(OpType_Cast, {0}, {1}, castTo(DataType_DOUBLE)), halide_type_of<float>(),
             ""},
            {"uint8", makeOp(OpType_Cast, {0}, {1}, castTo(DataType_UINT8)), halide_type_of<uint8_t>(), ""},
            {"no type keeps the output's", makeOp(OpType_Cast, {0}, {1}, CastParamT()), halide_type_of<int16_t>(),
             "Unsupported data type! 0\n"},
            {"no parameter", makeOp(OpType_Cast, {0}, {1}), halide_type_of<int16_t>(), "Unsupported data type! 0\n"},
    };
    auto input = makeShapeTensor({1, 3, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpBuffer op(*c.op);
        // No row converts to int16, so finding it afterwards means that the output type was left
        // alone. That is the result in the last two rows, where an unset dstType and a missing
        // parameter both read as 0.
        auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int16_t>());
        bool ok     = false;
        auto text   = captureLog([&]() { ok = computeShape(op.op(), {input}, {output}); });
        // This holds for the rows with a message too: shape and format are still set when the type
        // is not supported.
        ASSERT_TRUE(ok);
        EXPECT_EQ(text, c.message);
        EXPECT_EQ(output->shape(), (Shape{1, 3, 4, 4}));
        EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NC4HW4);
        EXPECT_EQ(output->getType(), c.type);
    }
}

TEST(CastShape, DstTypeReadFromTablesOfTheSameLayout) {
    auto input = makeShapeTensor({2, 2});
    // ArgMaxParam::topK sits where CastParam::dstType does.
    ArgMaxParamT sameLayout;
    // The field is read by its position, so a different parameter table with a 4-byte value in the
    // same place works as well.
    sameLayout.topK = DataType_INT32;
    OpBuffer op(makeOp(OpType_Cast, {0}, {1}, sameLayout));
    auto output = makeShapeTensor({});
    ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
    EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
    // MatMulParam has a one-byte field there: not read.
    MatMulParamT narrow;
    narrow.transposeA = true;
    OpBuffer narrowOp(makeOp(OpType_Cast, {0}, {1}, narrow));
    // The uint8 set here must survive, because a one-byte field gives no cast target. The call
    // still succeeds; its log text is swallowed and not compared.
    auto kept = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint8_t>());
    captureLog([&]() { EXPECT_TRUE(computeShape(narrowOp.op(), {input}, {kept})); });
    EXPECT_EQ(kept->getType(), halide_type_of<uint8_t>());
}

TEST(DequantizeShape, FloatOfTheSameShape) {
    // The operator lists three inputs, but one tensor is enough to compute the shape.
    OpBuffer op(makeOp(OpType_Dequantize, {0, 1, 2}, {3}));
    auto input  = makeShapeTensor({2, 5}, KVX_DATA_FORMAT_NHWC, halide_type_of<uint8_t>());
    auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>());
    ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
    EXPECT_EQ(output->shape(), (Shape{2, 5}));
    EXPECT_EQ(output->getType(), halide_type_of<float>());
    EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NHWC);
}

TEST(DynamicQuantShape, ValuesScaleAndZeroPoint) {
    OpBuffer op(makeOp(OpType_DynamicQuant, {0}, {1, 2, 3}));
    auto input   = makeShapeTensor({2, 16}, KVX_DATA_FORMAT_NHWC);
    // Output 0 holds the quantized values and repeats the input shape as int8. Outputs 1 and 2 are
    // single floats of shape {1}. All three take the input's format.
    auto outputs = std::vector<TensorP>{makeShapeTensor({}), makeShapeTensor({}), makeShapeTensor({})};
    ASSERT_TRUE(computeShape(op.op(), {input}, outputs));
    const Shape shapes[]        = {{2, 16}, {1}, {1}};
    const halide_type_t types[] = {halide_type_of<int8_t>(), halide_type_of<float>(), halide_type_of<float>()};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outputs[i]->shape(), shapes[i]);
        EXPECT_EQ(outputs[i]->getType(), types[i]);
        EXPECT_EQ(formatOf(outputs[i].get()), KVX_DATA_FORMAT_NHWC);
    }

    bool ok   = true;
    auto text = captureLog([&]() { ok = computeShape(op.op(), {input, input}, outputs); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "DynamicQuant only accept 1 input\n");

    // Three outputs are required, so a list of two is refused just as a second input is.
    auto two = std::vector<TensorP>{makeShapeTensor({}), makeShapeTensor({})};
    captureLog([&]() { ok = computeShape(op.op(), {input}, two); });
    EXPECT_FALSE(ok);
}

} // namespace
