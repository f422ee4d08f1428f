/*
 * Exercises the rules of SizeComputer that are shared between operators: the fallback that copies
 * input shapes, constants shaped by a Blob, While outputs taken from stored descriptions,
 * broadcasting, the inputs whose content is needed, and flops. Most tests fill an OpT record,
 * build an OpBuffer from it and pass its op() to computeShape or to a static SizeComputer
 * function. OpType_ReLU stands for a type without a computer and OpType_Reshape for one that has a
 * computer. Failures are judged by the return value and often by the captured log, because some
 * paths must print an exact message and others must stay silent.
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

// The static SizeComputer functions take plain pointers. These are borrowed from list, so list has
// to outlive their use.
std::vector<Tensor*> raw(const TensorList& list) {
    std::vector<Tensor*> result;
    for (auto& t : list) {
        result.push_back(t.get());
    }
    return result;
}

OpT plainOp(OpType type, const std::string& name = "") {
    OpT op;
    op.type = type;
    op.name = name;
    return op;
}

// Describes one While output. The dims are taken over as given, so an empty vector describes a
// scalar.
std::unique_ptr<TensorInfoT> loopInfo(std::vector<int> dims, DataType type, KVX_DATA_FORMAT format) {
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->blob.reset(new BlobT);
    info->blob->dims       = std::move(dims);
    info->blob->dataType   = type;
    info->blob->dataFormat = format;
    return info;
}

// Sets just the size, the part of a command that the flops count multiplies out.
std::unique_ptr<LoopCommandT> loopCommand(std::vector<int> size) {
    std::unique_ptr<LoopCommandT> command(new LoopCommandT);
    command->size = std::move(size);
    return command;
}

} // namespace

// A type without a computer copies its inputs' shapes one to one.
TEST(SizeComputerFramework, FallbackCopiesShapeTypeAndFormat) {
    OpBuffer op(plainOp(OpType_ReLU));
    auto input = makeShapeTensor({2, 3, 4}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
    // Dense strides for {2, 3, 4} would start with 12, so finding 77 in the output shows that
    // strides are copied along with the extents and not recomputed.
    input->setStride(0, 77);
    auto output = makeShapeTensor({1}, KVX_DATA_FORMAT_NCHW);
    ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
    EXPECT_EQ(std::vector<int>({2, 3, 4}), output->shape());
    EXPECT_EQ(77, output->stride(0));
    EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));

    // One output and several inputs: only input 0 is copied.
    auto other = makeShapeTensor({9});
    // The output still holds {2, 3, 4} from the call before, so {9} also shows that a larger rank
    // is replaced completely.
    ASSERT_TRUE(computeShape(op.op(), {other, input}, {output}));
    EXPECT_EQ(std::vector<int>({9}), output->shape());

    // As many outputs as inputs: pairwise.
    auto second = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op.op(), {input, other}, {output, second}));
    EXPECT_EQ(std::vector<int>({2, 3, 4}), output->shape());
    EXPECT_EQ(std::vector<int>({9}), second->shape());
}

// The copy applies to one output with at least one input, or to equal counts. Three inputs for two
// outputs fit neither rule, and one output with no input has nothing to copy from. The message
// carries the numeric operator type and leaves the name blank when there is none.
TEST(SizeComputerFramework, FallbackRefusesOtherCountsWithMessage) {
    OpBuffer named(plainOp(OpType_ReLU, "act"));
    TensorList inputs{makeShapeTensor({1}), makeShapeTensor({2}), makeShapeTensor({3})};
    TensorList outputs{makeShapeTensor({1}), makeShapeTensor({1})};
    bool ok  = true;
    auto out = kvxtest::captureLog([&] { ok = computeShape(named.op(), inputs, outputs); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("Can't compute size for " + std::to_string((int)OpType_ReLU) + ", name=act\n", out);

    OpBuffer unnamed(plainOp(OpType_ReLU));
    out = kvxtest::captureLog([&] { ok = computeShape(unnamed.op(), {}, {makeShapeTensor({1})}); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("Can't compute size for " + std::to_string((int)OpType_ReLU) + ", name=\n", out);

    // Without an operator only the copy can apply, and a failure prints nothing.
    out = kvxtest::captureLog([&] { ok = computeShape(nullptr, inputs, outputs); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("", out);
    auto copy = makeShapeTensor({1});
    EXPECT_TRUE(computeShape(nullptr, {inputs[2]}, {copy}));
    EXPECT_EQ(std::vector<int>({3}), copy->shape());
}

// The same tensor is input 0 and the output. Copying a tensor onto itself must leave its shape
// intact, and the unrelated second input must not change that.
TEST(SizeComputerFramework, OutputThatIsTheInputSucceedsUntouched) {
    OpBuffer op(plainOp(OpType_ReLU));
    auto tensor = makeShapeTensor({4, 5});
    ASSERT_TRUE(computeShape(op.op(), {tensor, makeShapeTensor({7})}, {tensor}));
    EXPECT_EQ(std::vector<int>({4, 5}), tensor->shape());
}

TEST(SizeComputerFramework, BlobParameterShapesTheConstantAlways) {
    struct Case {
        std::vector<int> dims;
        DataType type;
    };
    // The dims are passed on without checking or computing: a zero extent, a -1 and an empty list
    // (a scalar) all come out as they went in. A -1 in an input shape, by contrast, makes the call
    // fail.
    const Case cases[] = {
            {{2, 3}, DataType_INT32}, {{2, 0}, DataType_FLOAT}, {{-1, 4}, DataType_FLOAT}, {{}, DataType_INT8}};
    for (const auto& c : cases) {
        BlobT blob;
        blob.dims       = c.dims;
        blob.dataType   = c.type;
        blob.dataFormat = KVX_DATA_FORMAT_NHWC;
        auto record     = plainOp(OpType_Const);
        record.param.Set(blob);
        OpBuffer op(record);
        auto output = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op.op(), {}, {output}));
        EXPECT_EQ(c.dims, output->shape());
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
    }
}

// A Blob on any other operator would give its output the blob's shape while its
// execution writes one computed from its inputs (a scalar output for a [1, 4, 6, 6]
// softmax once overflowed).
TEST(SizeComputerFramework, BlobParameterOfAnOperatorThatIsNoConstantIsRefused) {
    // The input is valid and the plain copy could shape a ReLU, so the refusal is due to the Blob
    // alone.
    for (OpType type : {OpType_Softmax, OpType_ReLU, OpType_UnaryOp, OpType_LayerNorm, OpType_Sigmoid}) {
        SCOPED_TRACE(EnumNameOpType(type));
        auto record = plainOp(type);
        BlobT blob;
        blob.dims = {1};
        record.param.Set(blob);
        OpBuffer op(record);
        auto input = makeShapeTensor({1, 4, 6, 6});
        auto output = makeShapeTensor({1});
        bool ok = true;
        auto log = kvxtest::captureLog([&] { ok = computeShape(op.op(), {input}, {output}); });
        EXPECT_FALSE(ok);
        EXPECT_NE(std::string::npos, log.find("a Blob parameter gives the shape of a constant")) << log;
    }
    // TrainableParam counts as a constant just as Const does, so here the Blob is accepted and
    // shapes the output without any input.
    auto record = plainOp(OpType_TrainableParam);
    BlobT blob;
    blob.dims = {3, 2};
    record.param.Set(blob);
    OpBuffer op(record);
    auto output = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op.op(), {}, {output}));
    EXPECT_EQ(std::vector<int>({3, 2}), output->shape());
}

TEST(SizeComputerFramework, WhileTakesOutputsFromExtraTensorInfos) {
    LoopParamT loop;
    loop.extraTensorInfos.push_back(loopInfo({3, 4}, DataType_INT32, KVX_DATA_FORMAT_NHWC));
    loop.extraTensorInfos.push_back(loopInfo({}, DataType_INT8, KVX_DATA_FORMAT_NCHW));
    auto record = plainOp(OpType_While);
    record.param.Set(loop);
    OpBuffer op(record);
    auto first  = makeShapeTensor({1});
    auto second = makeShapeTensor({5, 5});
    // Output i takes dims, type and layout from extraTensorInfos[i]. The input's extent of -1
    // would make an ordinary operator fail, but the inputs play no part in shaping a While.
    ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor({-1})}, {first, second}));
    EXPECT_EQ(std::vector<int>({3, 4}), first->shape());
    EXPECT_EQ(halide_type_of<int32_t>(), first->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(first.get()));
    // Empty dims turn the former {5, 5} into a scalar of rank 0; they do not mean that the shape
    // is left alone.
    EXPECT_EQ(0, second->dimensions());
    EXPECT_EQ(halide_type_of<int8_t>(), second->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NCHW, formatOf(second.get()));

    // An operator without outputs needs nothing; one output more than there are
    // descriptions cannot be shaped.
    EXPECT_TRUE(computeShape(op.op(), {}, {}));
    EXPECT_FALSE(computeShape(op.op(), {}, {first, second, makeShapeTensor({1})}));
}

TEST(SizeComputerFramework, WhileAndIfWithoutDescriptionsFail) {
    auto output = makeShapeTensor({1});
    // One input and one output would suit the copy, yet a While without descriptions fails: it
    // does not fall back to copying.
    LoopParamT empty;
    auto loopRecord = plainOp(OpType_While);
    loopRecord.param.Set(empty);
    OpBuffer noInfos(loopRecord);
    EXPECT_FALSE(computeShape(noInfos.op(), {makeShapeTensor({2})}, {output}));

    // Other parameters, and every If, fail without a message even where the
    // copy could apply.
    auto otherRecord = plainOp(OpType_While);
    // AxisParamT is a parameter of the wrong kind for a While, so there are no descriptions to
    // read.
    otherRecord.param.Set(AxisParamT());
    OpBuffer other(otherRecord);
    OpBuffer branch(plainOp(OpType_If));
    // Both start out true, so a false afterwards can only come from the calls.
    bool first = true, second = true;
    auto out = kvxtest::captureLog([&] {
        first  = computeShape(other.op(), {makeShapeTensor({2})}, {output});
        second = computeShape(branch.op(), {makeShapeTensor({2})}, {output});
    });
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ("", out);
}

TEST(SizeComputerFramework, NegativeInputExtentFailsBeforeTheComputer) {
    ReshapeParamT reshape;
    // A single -1 lets Reshape infer the extent from the element count. For {2, 0} that count is 2
    // * 0 = 0, which gives the {0} expected further down.
    reshape.dims = {-1};
    auto record  = plainOp(OpType_Reshape);
    record.param.Set(reshape);
    OpBuffer registered(record);
    OpBuffer fallback(plainOp(OpType_ReLU));
    auto output = makeShapeTensor({1});
    bool ok     = true;
    auto out    = kvxtest::captureLog([&] {
        // The second call runs only if the first returned false, so ok stays false only when both
        // fail. In the second the -1 sits in input 1, which the copy would not even use: every
        // input is checked, not just the one that is copied.
        ok = computeShape(registered.op(), {makeShapeTensor({2, -1})}, {output}) ||
             computeShape(fallback.op(), {makeShapeTensor({3}), makeShapeTensor({-1})}, {output});
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ("", out);
    // Zero extents are shapes like any other.
    EXPECT_TRUE(computeShape(registered.op(), {makeShapeTensor({2, 0})}, {output}));
    EXPECT_EQ(std::vector<int>({0}), output->shape());
    EXPECT_TRUE(computeShape(fallback.op(), {makeShapeTensor({0, 3})}, {output}));
    EXPECT_EQ(std::vector<int>({0, 3}), output->shape());
}

TEST(SizeComputerFramework, BroadcastShapes) {
    struct Case {
        std::vector<std::vector<int>> inputs;
        bool ok;
        std::vector<int> expected;
        std::string message;
    };
    // Shapes are aligned at their last axis and an extent of 1 yields to the other: {2, 1, 4} with
    // {3, 1} gives 4, then 3, then the 2 that has no partner. A 1 yields to 0 as well, so the
    // result can be empty, and a scalar changes nothing. In the message dim1 is the extent of the
    // later input and dim2 the one gathered so far.
    const Case cases[] = {
            {{{2, 1, 4}, {3, 1}}, true, {2, 3, 4}, ""},
            {{{3, 1}, {2, 1, 4}}, true, {2, 3, 4}, ""},
            {{{2, 3}, {4, 3}}, false, {}, "Broad cast error, dim1 = 4, dim2 = 2\n"},
            {{{1}, {0}}, true, {0}, ""},
            {{{0}, {1}}, true, {0}, ""},
            {{{2, 1}, {1, 5}, {}}, true, {2, 5}, ""},
            {{{}, {}}, true, {}, ""},
            {{{5}}, true, {5}, ""},
            {{{2, 3, 1}, {2, 3, 7}, {7}}, true, {2, 3, 7}, ""},
    };
    for (const auto& c : cases) {
        TensorList inputs;
        for (auto& shape : c.inputs) {
            inputs.push_back(makeShapeTensor(shape));
        }
        // Rank 4 is larger than any expected result, so an extent left over from before would show
        // up in the comparison.
        auto output = makeShapeTensor({9, 9, 9, 9}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
        bool ok     = false;
        // The operator is null because broadcasting works from the tensors alone.
        auto out    = kvxtest::captureLog(
                [&] { ok = SizeComputer::computeBroadCastDims(nullptr, raw(inputs), {output.get()}); });
        EXPECT_EQ(c.ok, ok);
        EXPECT_EQ(c.message, out);
        // The output's shape is compared only after a success; nothing is promised about it after
        // a failure.
        if (c.ok) {
            EXPECT_EQ(c.expected, output->shape());
            // Type and layout are the caller's.
            EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
        }
    }
}

TEST(SizeComputerFramework, NeedInputContentSpecials) {
    kvxtest::ensureShapeComputers();
    struct Case {
        OpType type;
        int inputCount;
        std::vector<int> expected;
    };
    // The result lists the input indices whose values, not just shapes, are needed to size the
    // output. It is not always limited by inputCount: CumSum names input 1 even with 0 inputs, and
    // StridedSlice names input 4 when there are only 0 to 3. A caller has to compare each index
    // with its own input count before using it.
    const Case cases[] = {
            {OpType_Squeeze, 1, {}},
            {OpType_Squeeze, 2, {1}},
            {OpType_Unsqueeze, 1, {}},
            {OpType_Unsqueeze, 3, {1}},
            {OpType_ReverseSequence, 2, {1}},
            {OpType_Reverse, 2, {1}},
            {OpType_Reverse, 1, {}},
            {OpType_CumSum, 1, {1}},
            {OpType_CumSum, 0, {1}},
            {OpType_StridedSlice, 4, {1, 2, 3, 4}},
            {OpType_ReLU, 2, {}},
    };
    for (const auto& c : cases) {
        OpBuffer op(plainOp(c.type));
        EXPECT_EQ(c.expected, SizeComputer::needInputContent(op.op(), c.inputCount))
                << EnumNameOpType(c.type) << " with " << c.inputCount;
    }
    EXPECT_TRUE(SizeComputer::needInputContent(nullptr, 3).empty());

    // A deconvolution sized by its last input.
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->hasOutputShape = true;
    auto record                 = plainOp(OpType_Deconvolution);
    record.param.Set(conv);
    OpBuffer sized(record);
    // The index is inputCount - 1, so it moves from 2 to 3 when a fourth input is added.
    EXPECT_EQ(std::vector<int>({2}), SizeComputer::needInputContent(sized.op(), 3));
    EXPECT_EQ(std::vector<int>({3}), SizeComputer::needInputContent(sized.op(), 4));
    // With the flag off the output size no longer depends on an input's values, so the list is
    // empty.
    conv.common->hasOutputShape = false;
    record.param.Set(conv);
    OpBuffer plain(record);
    EXPECT_TRUE(SizeComputer::needInputContent(plain.op(), 3).empty());
}

TEST(SizeComputerFramework, WhileFlopsCountLoopCommands) {
    LoopParamT loop;
    // Each command counts the product of its size: 2 * 3 * 4 = 24 and 1 * 1 * 8 = 8, together 32,
    // times 10 loops is 320. The init command's 1000000 and the output's 1000 elements are left
    // out, and both are large enough to be noticed if they slipped in.
    loop.commands.push_back(loopCommand({2, 3, 4}));
    loop.commands.push_back(loopCommand({1, 1, 8}));
    loop.initCommands.push_back(loopCommand({100, 100, 100}));
    loop.loopNumber = 10;
    auto record     = plainOp(OpType_While);
    record.param.Set(loop);
    OpBuffer counted(record);
    auto output = makeShapeTensor({1000});
    // The factor is exactly 2 to the power -20, so the product has no rounding error and can be
    // compared for equality.
    EXPECT_EQ(320.0f * 9.5367431640625e-07f, SizeComputer::computeFlops(counted.op(), {}, {output.get()}));

    // No iterations means no work: the result is 0 and does not fall back to counting output
    // elements.
    loop.loopNumber = 0;
    record.param.Set(loop);
    OpBuffer noLoops(record);
    EXPECT_EQ(0.0f, SizeComputer::computeFlops(noLoops.op(), {}, {output.get()}));
}

TEST(SizeComputerFramework, DefaultFlopsCountOutputElements) {
    kvxtest::ensureShapeComputers();
    // Without a computer: every output, NC4HW4 channels rounded up to four.
    OpBuffer fallback(plainOp(OpType_ReLU));
    // Three channels take up four, so this counts 1 * 4 * 2 * 2 = 16 elements and not 12. The 5 of
    // the next tensor are added without rounding, and its one-byte type makes no difference.
    auto packed = makeShapeTensor({1, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto bytes  = makeShapeTensor({5}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>());
    EXPECT_EQ((16.0f + 5.0f) * KVX_FLOPS_UNIT,
              SizeComputer::computeFlops(fallback.op(), {}, {packed.get(), bytes.get()}));
    // A computer's default: output 0 only.
    OpBuffer reshape(plainOp(OpType_Reshape));
    // The record has no parameter, and the default count needs none because it looks only at the
    // output.
    EXPECT_EQ(16.0f * KVX_FLOPS_UNIT, SizeComputer::computeFlops(reshape.op(), {}, {packed.get(), bytes.get()}));
}
