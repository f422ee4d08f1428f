/*
 * Checks the shapes that the shape computers give the recurrent operators: LSTM, RNN,
 * LSTMBlockCell and the sequence GRU. Each shape test builds a serialized operator and passes it
 * with input tensors to computeShape, which answers whether the shapes could be worked out and
 * writes them into the output tensors. Those outputs start with a placeholder shape, so an output
 * that was left alone can be told from a written one. The last test replaces entries in the shared
 * suite and has to put the first objects back, because other tests look them up there.
 */
#include <gtest/gtest.h>
#include <typeinfo>
#include "core/TensorUtils.hpp"
#include "shape/ShapeRecurrent.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

typedef std::shared_ptr<Tensor> TensorPtr;

// The hidden size travels in outputCount of an LSTMParam table. The RNN tests use the same table,
// so type alone selects the operator. The caller owns the returned buffer.
std::unique_ptr<OpBuffer> lstmOp(OpType type, int hidden) {
    LSTMParamT param;
    param.outputCount = hidden;
    OpT op;
    op.type = type;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

std::unique_ptr<OpBuffer> gruOp(int units, bool bidirectional, bool keepAll) {
    RNNSequenceGRUParamT param;
    param.numUnits       = units;
    param.bidirectional  = bidirectional;
    param.keepAllOutputs = keepAll;
    OpT op;
    op.type = OpType_RNNSequenceGRU;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

// Builds count separate tensors with a placeholder shape that no computed result below has.
std::vector<TensorPtr> outputs(int count) {
    std::vector<TensorPtr> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(makeShapeTensor({7, 7, 7, 7, 7}));
    }
    return result;
}

} // namespace

TEST(LSTMShape, OneOutputKeepsTheInputsLeadingAxes) {
    auto op    = lstmOp(OpType_LSTM, 16);
    // The int8 type and packed format differ on purpose: the checks below show that the format
    // follows the input while the type becomes float whatever the input holds.
    auto input = makeShapeTensor({2, 3, 5, 8}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    auto out   = outputs(1);
    ASSERT_TRUE(computeShape(op->op(), {input}, out));
    // The first two extents stay, the third collapses to 1 and the last becomes the hidden size
    // 16.
    EXPECT_EQ(std::vector<int>({2, 3, 1, 16}), out[0]->shape());
    EXPECT_EQ(halide_type_of<float>(), out[0]->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, kvxtest::formatOf(out[0].get()));
    // Time-major [T, N, I] gains the hidden axis the same way.
    ASSERT_TRUE(computeShape(op->op(), {makeShapeTensor({6, 2, 8})}, out));
    // out still held {2, 3, 1, 16} from the call before, so this also shows that a second run
    // overwrites the earlier shape.
    EXPECT_EQ(std::vector<int>({6, 2, 1, 16}), out[0]->shape());
}

TEST(LSTMShape, WeightInputsGiveYhc) {
    auto op    = lstmOp(OpType_LSTM, 4);
    auto input = makeShapeTensor({6, 3, 8}, KVX_DATA_FORMAT_NHWC);
    // Bidirectional: input 1 is [2, 4H, I].
    auto weights = makeShapeTensor({2, 16, 8});
    auto out     = outputs(3);
    ASSERT_TRUE(computeShape(op->op(), {input, weights, makeShapeTensor({2, 16, 4})}, out));
    // With T = 6, N = 3 and H = 4 the sequence output is {T, directions, N, H}. The direction
    // count 2 is axis 0 of the weights, and the two state outputs are the same shape without the
    // time axis.
    EXPECT_EQ(std::vector<int>({6, 2, 3, 4}), out[0]->shape());
    EXPECT_EQ(std::vector<int>({2, 3, 4}), out[1]->shape());
    EXPECT_EQ(std::vector<int>({2, 3, 4}), out[2]->shape());
    for (auto& t : out) {
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(t.get()));
    }

    // Two outputs, or a rank-1 input, leave outputs without shapes: refused.
    EXPECT_FALSE(computeShape(op->op(), {input, weights}, outputs(2)));
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({6}), weights}, outputs(3)));
    // The direction count comes from the weights, so three outputs are refused when the input
    // stands alone, although one output would be accepted.
    EXPECT_FALSE(computeShape(op->op(), {input}, outputs(3)));
}

TEST(LSTMShape, HiddenSizeReadOnlyFromAFourByteField) {
    auto input = makeShapeTensor({6, 3, 8});
    auto w     = makeShapeTensor({1, 16, 8});
    // Any table with an int first field serves.
    AxisParamT axis;
    axis.axis = 5;
    OpT withAxis;
    withAxis.type = OpType_RNN;
    withAxis.param.Set(axis);
    OpBuffer axisOp(withAxis);
    auto out = outputs(2);
    ASSERT_TRUE(computeShape(axisOp.op(), {input, w}, out));
    // The trailing 5 is axis, read as the hidden size; the 1 is axis 0 of w.
    EXPECT_EQ(std::vector<int>({6, 1, 3, 5}), out[0]->shape());
    EXPECT_EQ(std::vector<int>({1, 3, 5}), out[1]->shape());
    // A table whose first field is a bool cannot be read as an int.
    TensorArrayParamT narrow;
    narrow.dynamicSize = true;
    OpT withNarrow;
    withNarrow.type = OpType_RNN;
    withNarrow.param.Set(narrow);
    OpBuffer narrowOp(withNarrow);
    // out still carries the shapes of the call above, so the return value is what counts here.
    EXPECT_FALSE(computeShape(narrowOp.op(), {input, w}, out));
    // No table at all: no hidden extent.
    OpT bare;
    bare.type = OpType_RNN;
    OpBuffer bareOp(bare);
    ASSERT_TRUE(computeShape(bareOp.op(), {input, w}, out));
    // A missing table is not an error, unlike a first field of the wrong width: the hidden extent
    // falls back to 0 and the shape is still written.
    EXPECT_EQ(std::vector<int>({6, 1, 3, 0}), out[0]->shape());
}

TEST(RNNShape, NeedsBothOutputs) {
    auto op = lstmOp(OpType_RNN, 4);
    auto out = outputs(2);
    // Two outputs are enough here because an RNN has a single state output, where the LSTM with
    // weights needs three.
    ASSERT_TRUE(computeShape(op->op(), {makeShapeTensor({6, 3, 8}), makeShapeTensor({2, 4, 8})}, out));
    EXPECT_EQ(std::vector<int>({6, 2, 3, 4}), out[0]->shape());
    EXPECT_EQ(std::vector<int>({2, 3, 4}), out[1]->shape());
    // Unlike the LSTM, the RNN has no form with one output.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({6, 3, 8}), makeShapeTensor({2, 4, 8})}, outputs(1)));
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({6, 3, 8})}, outputs(2)));
}

TEST(LSTMBlockCellShape, EveryOutputLikeTheCellState) {
    OpT record;
    record.type = OpType_LSTMBlockCell;
    OpBuffer op(record);
    auto out = outputs(3);
    // The operator has no parameter table and the first input ends in 8, so an extent of 5 can
    // come only from the state inputs.
    ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor({2, 8}), makeShapeTensor({2, 5}), makeShapeTensor({2, 5})},
                             out));
    for (auto& t : out) {
        EXPECT_EQ(std::vector<int>({2, 5}), t->shape());
    }
    EXPECT_FALSE(computeShape(op.op(), {makeShapeTensor({2, 8})}, out));
}

TEST(RNNSequenceGRUShape, LastStateOrEveryStep) {
    struct Case {
        bool bidirectional, keepAll;
        int outputCount;
        std::vector<int> first, second;
    };
    // With T = 6, N = 3 and 8 units, the last state is {directions, N, units}, and keepAll puts
    // the time axis in front. A second output is written only when keepAll is set too. Rows with
    // one output leave second empty, since it is not compared.
    const Case cases[] = {
            {false, false, 1, {1, 3, 8}, {}},
            {true, false, 2, {2, 3, 8}, {7, 7, 7, 7, 7}},     // the second output is left alone
            {false, true, 1, {6, 1, 3, 8}, {}},
            {true, true, 2, {6, 2, 3, 8}, {2, 3, 8}},
    };
    for (auto& c : cases) {
        auto op    = gruOp(8, c.bidirectional, c.keepAll);
        auto input = makeShapeTensor({6, 3, 4}, KVX_DATA_FORMAT_NHWC, halide_type_of<int>());
        auto out   = outputs(c.outputCount);
        ASSERT_TRUE(computeShape(op->op(), {input}, out));
        EXPECT_EQ(c.first, out[0]->shape());
        // The GRU passes the input's type through, where the LSTM sets float.
        EXPECT_EQ(halide_type_of<int>(), out[0]->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out[0].get()));
        if (c.outputCount > 1) {
            EXPECT_EQ(c.second, out[1]->shape());
        }
    }
    // The temporary operator lives until the end of the full expression, so the pointer from op()
    // stays valid during the call.
    EXPECT_FALSE(computeShape(gruOp(8, false, false)->op(), {makeShapeTensor({6})}, outputs(1)));
}

// Each named registration puts a fresh computer of its class in its type's slot.
TEST(RecurrentShapeRegistration, EachFunctionRegistersItsOperator) {
    // The slots must be filled first, or there would be no earlier object to compare with and to
    // restore.
    kvxtest::ensureShapeComputers();
    const struct {
        void (*registration)();
        OpType type;
    } cases[] = {
        {registerLSTMSize, OpType_LSTM},
        {registerRNNSize, OpType_RNN},
        {registerLSTMBlockCellSize, OpType_LSTMBlockCell},
        {registerRNNSequenceGRUSize, OpType_RNNSequenceGRU},
    };
    auto suite = SizeComputerSuite::get();
    for (const auto& c : cases) {
        SCOPED_TRACE(EnumNameOpType(c.type));
        SizeComputer* before = suite->search(c.type);
        ASSERT_NE(nullptr, before);
        c.registration();
        SizeComputer* fresh = suite->search(c.type);
        ASSERT_NE(nullptr, fresh);
        EXPECT_NE(before, fresh);
        // Reading *before after its slot was overwritten relies on the suite leaving a replaced
        // object alive.
        EXPECT_EQ(typeid(*before), typeid(*fresh));
        EXPECT_TRUE(fresh->neededContentInputs.empty());
        // The suite keeps its first object; the fresh one is ours to delete.
        suite->insert(before, c.type);
        // The delete must follow the insert; otherwise the suite would hold a pointer to a freed
        // object.
        delete fresh;
    }
}
