/*
 * Checks the shape computers of operators that remove or collapse axes: Reduction, InnerProduct,
 * CosineSimilarity and Det. Most cases sit in tables that pair an input shape with the expected
 * answer and output shape, and a loop runs computeShape on each row. The axes may come from the
 * operator's parameter or from the content of an input tensor, so some inputs carry values and
 * others only a shape. For Det the printed messages are compared as well.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

std::unique_ptr<OpBuffer> plainOp(OpType type) {
    OpT op;
    op.type = type;
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

// A Reduction operator built directly, so that a present but empty dims list
// survives (the object API leaves empty lists out).
class ReductionOp {
public:
    // dims: null for an absent list.
    ReductionOp(const std::vector<int>* dims, bool keepDims) {
        flatbuffers::FlatBufferBuilder builder;
        flatbuffers::Offset<flatbuffers::Vector<int32_t>> list;
        if (dims != nullptr) {
            // FlatBuffers cannot create a vector while a table is being built, so the list has to
            // be written before the ReductionParam table is started.
            list = builder.CreateVector(*dims);
        }
        ReductionParamBuilder param(builder);
        // A null pointer leaves the field out, while an empty vector is stored as a list of length
        // 0. The computer tells the two apart: absent reduces every axis, empty reduces none.
        if (dims != nullptr) {
            param.add_dims(list);
        }
        param.add_keepDims(keepDims);
        // The parameter table must be finished before the operator table is started, since tables
        // cannot be nested while under construction.
        auto paramOffset = param.Finish();
        OpBuilder op(builder);
        op.add_type(OpType_Reduction);
        op.add_param_type(OpParameter_ReductionParam);
        op.add_param(paramOffset.Union());
        builder.Finish(op.Finish());
        // The builder owns its buffer and dies with this constructor, so the bytes are copied out.
        mBytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    }
    const Op* op() const {
        // Points into mBytes, so the result is valid only while this object lives.
        return flatbuffers::GetRoot<Op>(mBytes.data());
    }

private:
    std::vector<uint8_t> mBytes;
};

} // namespace

TEST(ReductionShape, ShapesTable) {
    // The rows below keep pointers to these vectors, so they have to outlive the table.
    const std::vector<int> one{1}, last{-1}, none{}, two{0, 2}, far{3}, farNegative{-4};
    struct Case {
        const std::vector<int>* dims;
        bool keepDims;
        std::shared_ptr<Tensor> axes;  // input 1, or null
        bool ok;
        std::vector<int> expected;
    };
    // The input is {2, 3, 4}. Reducing axis 1 drops the 3 and gives {2, 4}, or {2, 1, 4} with
    // keepDims. Negative axes count from the end, so -1 removes the 4. The accepted axes are -3 to
    // 2, which puts 3 and -4 just outside. With neither a list nor an axes tensor, everything is
    // reduced. The last row has an axes tensor with a shape but no content, which is refused.
    const Case cases[] = {
            {&one, false, nullptr, true, {2, 4}},
            {&one, true, nullptr, true, {2, 1, 4}},
            {&last, false, nullptr, true, {2, 3}},
            {nullptr, false, nullptr, true, {}},
            {nullptr, true, nullptr, true, {1, 1, 1}},
            {nullptr, false, makeIntTensor({2}, {0, 2}), true, {3}},
            {nullptr, true, makeIntTensor({1}, {-1}), true, {2, 3, 1}},
            {nullptr, false, makeIntTensor({0}, {}), true, {2, 3, 4}},
            {&none, false, nullptr, true, {2, 3, 4}},       // present but empty: nothing reduced
            {&two, false, makeIntTensor({1}, {1}), true, {3}},  // the parameter wins over input 1
            {&far, false, nullptr, false, {}},
            {&farNegative, false, nullptr, false, {}},
            {nullptr, false, makeIntTensor({1}, {5}), false, {}},
            {nullptr, false, makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>()), false, {}},
    };
    for (auto& c : cases) {
        ReductionOp op(c.dims, c.keepDims);
        auto input = makeShapeTensor({2, 3, 4}, KVX_DATA_FORMAT_NHWC, halide_type_of<int>());
        std::vector<std::shared_ptr<Tensor>> inputs{input};
        if (c.axes) {
            inputs.push_back(c.axes);
        }
        // Starts as {1}, so that a scalar result, an empty shape, has to be written to be seen.
        auto out = makeShapeTensor({1});
        ASSERT_EQ(c.ok, computeShape(op.op(), inputs, {out}));
        if (c.ok) {
            EXPECT_EQ(c.expected, out->shape());
            EXPECT_EQ(halide_type_of<int>(), out->getType());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));
        }
    }
}

TEST(InnerProductShape, OutputCountThenOnes) {
    InnerProductParamT param;
    param.outputCount = 10;
    OpT record;
    record.type = OpType_InnerProduct;
    record.param.Set(param);
    OpBuffer op(record);
    struct Case {
        std::vector<int> input, expected;
    };
    // The batch extent stays, outputCount goes to axis 1 and further axes become 1: {2, 16, 4, 4}
    // turns into {2, 10, 1, 1}.
    const Case cases[] = {{{1, 512}, {1, 10}}, {{2, 16, 4, 4}, {2, 10, 1, 1}}};
    for (auto& c : cases) {
        auto out = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op.op(),
                                 {makeShapeTensor(c.input, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>())}, {out}));
        EXPECT_EQ(c.expected, out->shape());
        // The type is float even for an int8 input, while the format follows the input.
        EXPECT_EQ(halide_type_of<float>(), out->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, kvxtest::formatOf(out.get()));
    }
    auto out = makeShapeTensor({1});
    // A rank-1 input has no axis 1 to take the output count.
    EXPECT_FALSE(computeShape(op.op(), {makeShapeTensor({512})}, {out}));
    // Without a parameter table there is no output count, so the shape cannot be formed.
    EXPECT_FALSE(computeShape(plainOp(OpType_InnerProduct)->op(), {makeShapeTensor({1, 512})}, {out}));
}

TEST(CosineSimilarityShape, AxisRemoved) {
    auto op  = plainOp(OpType_CosineSimilarity);
    auto a   = makeShapeTensor({2, 8, 5}, KVX_DATA_FORMAT_NHWC);
    auto out = makeShapeTensor({1});
    // The axis is the content of the third input; taking axis 1 out of {2, 8, 5} leaves {2, 5}.
    ASSERT_TRUE(computeShape(op->op(), {a, a, makeIntTensor({1}, {1})}, {out}));
    EXPECT_EQ(std::vector<int>({2, 5}), out->shape());
    // The format is set to NCHW here and does not follow the NHWC input.
    EXPECT_EQ(KVX_DATA_FORMAT_NCHW, kvxtest::formatOf(out.get()));
    // Negative axes are not counted from the end, unlike in Reduction, and 3 is one past the last
    // axis of a rank-3 input.
    for (int axis : {-1, 3}) {
        EXPECT_FALSE(computeShape(op->op(), {a, a, makeIntTensor({1}, {axis})}, {out})) << axis;
    }
    EXPECT_FALSE(computeShape(op->op(), {a, a}, {out}));
}

TEST(DetShape, SquareMatricesOnly) {
    auto op = plainOp(OpType_Det);
    struct Case {
        std::vector<int> input;
        const char* message;
        std::vector<int> expected;
    };
    // The last two extents must be equal and are dropped, leaving the batch axes: {4, 3, 3} gives
    // {4}, and a single {3, 3} matrix gives a scalar.
    const Case cases[] = {
            {{4, 3, 3}, "", {4}},
            {{3, 3}, "", {}},
            {{3, 4}, "input must be [*, M, M]\n", {}},
            {{3}, "input must be [*, M, M]\n", {}},
    };
    for (auto& c : cases) {
        auto out = makeShapeTensor({1});
        kvxtest::startLogCapture();
        bool ok = computeShape(op->op(), {makeShapeTensor(c.input, KVX_DATA_FORMAT_NHWC)}, {out});
        EXPECT_EQ(c.message, kvxtest::takeLogCapture());
        // The expected message doubles as the expected answer: an empty text means success, and a
        // refusal must print its reason.
        EXPECT_EQ(std::string(c.message).empty(), ok);
        if (ok) {
            EXPECT_EQ(c.expected, out->shape());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));
        }
    }
    auto out = makeShapeTensor({1});
    kvxtest::startLogCapture();
    // Both matrices are square, so the number of inputs is the reason for the refusal.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({3, 3}), makeShapeTensor({3, 3})}, {out}));
    EXPECT_EQ("Det only accept 1 input\n", kvxtest::takeLogCapture());
}
