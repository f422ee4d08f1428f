/*
 * Checks the output shapes computed for the depth/space and space/batch operators. A builder fills
 * an operator table and wraps it in an OpBuffer, computeShape runs on it with the input tensors,
 * and the output's shape, format and element type are compared with the expected ones. The
 * space/batch tables can arrive either as extra inputs or inside the parameter, and both routes
 * have to give the same shape. Cases that must be refused go through a helper that captures the
 * log and returns the plain result.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::formatOf;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

// Both directions carry a DepthToSpaceParamT, so SpaceToDepth reads its block size from the same
// table type.
OpBuffer blockOp(OpType type, int blockSize) {
    DepthToSpaceParamT param;
    param.blockSize = blockSize;
    OpT op;
    op.type = type;
    op.param.Set(param);
    return OpBuffer(op);
}

// A space/batch operator with its tables in the parameter.
OpBuffer tableOp(OpType type, std::vector<int> blockDims, std::vector<int> blocks, std::vector<int> pads,
                 bool withPadding = true) {
    // The declared dims and the values are set independently, so a test can state a block count
    // that disagrees with the data, such as dims {3} with two values.
    SpaceBatchParamT param;
    param.blockShape.reset(new BlobT);
    param.blockShape->dims     = std::move(blockDims);
    param.blockShape->dataType = DataType_INT32;
    param.blockShape->int32s   = std::move(blocks);
    // Without padding the blob pointer stays null, which is a different case from a blob that
    // holds no values.
    if (withPadding) {
        param.padding.reset(new BlobT);
        param.padding->dataType = DataType_INT32;
        param.padding->int32s   = std::move(pads);
    }
    OpT op;
    op.type = type;
    op.param.Set(param);
    return OpBuffer(op);
}

// Serves both the form whose tables come as inputs and the refusals of an operator that has no
// parameter.
OpBuffer bareOp(OpType type) {
    OpT op;
    op.type = type;
    return OpBuffer(op);
}

// Captures what computeShape prints and drops it, since the callers expect a refusal and care
// about the result alone.
bool quietly(const OpBuffer& op, const std::vector<std::shared_ptr<Tensor>>& inputs,
             const std::vector<std::shared_ptr<Tensor>>& outputs) {
    bool ok = false;
    kvxtest::captureLog([&] { ok = computeShape(op.op(), inputs, outputs); });
    return ok;
}

} // namespace

TEST(DepthSpaceShape, BlocksMoveBetweenChannelsAndSpace) {
    struct Case {
        OpType type;
        int block;
        std::vector<int> input;
        KVX_DATA_FORMAT format;
        std::vector<int> expected;
    };
    // DepthToSpace with block 2 on {1, 2, 3, 8} NHWC gives 2 * 2 = 4, 3 * 2 = 6 and 8 / (2 * 2) =
    // 2 channels. SpaceToDepth rounds down: 5 / 2 = 2 and 7 / 2 = 3, with 2 * 4 = 8 channels. A
    // block of 0 is accepted in both directions and leaves zero extents instead of dividing by
    // zero.
    const Case cases[] = {
            {OpType_DepthToSpace, 2, {1, 2, 3, 8}, KVX_DATA_FORMAT_NHWC, {1, 4, 6, 2}},
            {OpType_DepthToSpace, 2, {1, 8, 2, 3}, KVX_DATA_FORMAT_NCHW, {1, 2, 4, 6}},
            {OpType_DepthToSpace, 2, {3, 8, 2, 3}, KVX_DATA_FORMAT_NC4HW4, {3, 2, 4, 6}},
            {OpType_DepthToSpace, 0, {1, 8, 2, 3}, KVX_DATA_FORMAT_NCHW, {1, 0, 0, 0}},
            {OpType_SpaceToDepth, 2, {1, 4, 6, 2}, KVX_DATA_FORMAT_NHWC, {1, 2, 3, 8}},
            {OpType_SpaceToDepth, 2, {1, 2, 5, 7}, KVX_DATA_FORMAT_NCHW, {1, 8, 2, 3}},
            {OpType_SpaceToDepth, 0, {1, 2, 4, 6}, KVX_DATA_FORMAT_NCHW, {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto op     = blockOp(c.type, c.block);
        auto output = makeShapeTensor({1});
        // The int8 input lets the type check below show that the element type follows the input.
        ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor(c.input, c.format, halide_type_of<int8_t>())}, {output}));
        EXPECT_EQ(c.expected, output->shape()) << EnumNameOpType(c.type) << " " << c.block;
        EXPECT_EQ(c.format, formatOf(output.get()));
        EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    }
    auto output = makeShapeTensor({1});
    EXPECT_FALSE(quietly(blockOp(OpType_DepthToSpace, -2), {makeShapeTensor({1, 8, 2, 3})}, {output}));
    EXPECT_FALSE(quietly(blockOp(OpType_DepthToSpace, 2), {makeShapeTensor({8, 2, 3})}, {output}));
    // A height of 4096 times a block of 2^20 is 2^32, more than a 32-bit extent can hold.
    EXPECT_FALSE(quietly(blockOp(OpType_DepthToSpace, 1 << 20), {makeShapeTensor({1, 8, 4096, 3})}, {output}));
    // A block whose area times the channels passes 64 bits.
    EXPECT_FALSE(quietly(blockOp(OpType_SpaceToDepth, 2147483647), {makeShapeTensor({1, 2147483647, 4, 4})}, {output}));
    EXPECT_FALSE(quietly(bareOp(OpType_SpaceToDepth), {makeShapeTensor({1, 8, 2, 3})}, {output}));
}

TEST(SpaceBatchShape, BlocksAndPaddings) {
    struct Case {
        OpType type;
        std::vector<int> input;
        KVX_DATA_FORMAT format;
        std::vector<int> blocks, pads;
        std::vector<int> expected;
    };
    // Pads are begin and end pairs for each block entry. SpaceToBatchND on an extent of 5 gives (5
    // + 1 + 0) / 2 = 3 and multiplies the batch by 2 * 2; BatchToSpaceND undoes it with 3 * 2 - 1
    // = 5. With one block entry of 3 on {2, 4, 6}, dimension 1 becomes (4 + 2) / 3 = 2, the batch
    // becomes 6 and the last dimension stays. A block of 0 zeroes the batch and its own extent,
    // while the other extent still becomes 5 / 2 = 2.
    const Case cases[] = {
            {OpType_SpaceToBatchND, {1, 3, 5, 5}, KVX_DATA_FORMAT_NCHW, {2, 2}, {1, 0, 1, 0}, {4, 3, 3, 3}},
            {OpType_BatchToSpaceND, {4, 3, 3, 3}, KVX_DATA_FORMAT_NCHW, {2, 2}, {1, 0, 1, 0}, {1, 3, 5, 5}},
            {OpType_SpaceToBatchND, {1, 5, 5, 3}, KVX_DATA_FORMAT_NHWC, {2, 2}, {1, 0, 1, 0}, {4, 3, 3, 3}},
            {OpType_BatchToSpaceND, {4, 3, 3, 3}, KVX_DATA_FORMAT_NHWC, {2, 2}, {1, 0, 1, 0}, {1, 5, 5, 3}},
            {OpType_SpaceToBatchND, {2, 4, 6}, KVX_DATA_FORMAT_NHWC, {3}, {2, 0}, {6, 2, 6}},
            {OpType_SpaceToBatchND, {1, 3, 5, 5}, KVX_DATA_FORMAT_NCHW, {0, 2}, {0, 0, 0, 0}, {0, 3, 0, 2}},
    };
    for (const auto& c : cases) {
        // From the inputs ...
        auto output = makeShapeTensor({1});
        auto input  = makeShapeTensor(c.input, c.format, halide_type_of<int8_t>());
        // The operator has no parameter here, so the blocks and pads can come from the second and
        // third inputs alone.
        ASSERT_TRUE(computeShape(bareOp(c.type).op(),
                                 {input, makeIntTensor({(int)c.blocks.size()}, c.blocks),
                                  makeIntTensor({(int)c.blocks.size(), 2}, c.pads)},
                                 {output}));
        EXPECT_EQ(c.expected, output->shape()) << EnumNameOpType(c.type);
        EXPECT_EQ(c.format, formatOf(output.get()));
        EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
        // ... and from the parameter.
        auto fromParam = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(tableOp(c.type, {(int)c.blocks.size()}, c.blocks, c.pads).op(), {input}, {fromParam}));
        EXPECT_EQ(c.expected, fromParam->shape()) << EnumNameOpType(c.type);
    }
}

TEST(SpaceBatchShape, RefusesTablesThatDoNotFit) {
    auto input  = makeShapeTensor({1, 3, 5, 5});
    auto output = makeShapeTensor({1});
    struct Case {
        const char* what;
        OpBuffer op;
        std::vector<std::shared_ptr<Tensor>> inputs;
    };
    // The input is {1, 3, 5, 5} in each case, which leaves two spatial dimensions for blocks. The
    // crop case fails because 5 * 1 - 3 - 3 is -1. Two blocks need four padding values, so an
    // input with two is too short, and a block tensor without memory has no content to read.
    Case cases[] = {
            {"no parameter", bareOp(OpType_SpaceToBatchND), {input}},
            {"block count past the values", tableOp(OpType_SpaceToBatchND, {3}, {2, 2}, {0, 0, 0, 0, 0, 0}), {input}},
            {"too few padding values", tableOp(OpType_SpaceToBatchND, {2}, {2, 2}, {0, 0}), {input}},
            {"no padding blob", tableOp(OpType_BatchToSpaceND, {2}, {2, 2}, {}, false), {input}},
            {"negative block count", tableOp(OpType_SpaceToBatchND, {-1}, {2}, {0, 0}), {input}},
            {"more blocks than spatial dimensions",
             tableOp(OpType_SpaceToBatchND, {3}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}),
             {input}},
            {"a negative block", tableOp(OpType_SpaceToBatchND, {2}, {-2, 2}, {0, 0, 0, 0}), {input}},
            {"crops past the extent", tableOp(OpType_BatchToSpaceND, {2}, {1, 1}, {3, 3, 0, 0}), {input}},
            {"short padding input",
             bareOp(OpType_SpaceToBatchND),
             {input, makeIntTensor({2}, {2, 2}), makeIntTensor({2}, {0, 0})}},
            {"block input without memory",
             bareOp(OpType_BatchToSpaceND),
             {input, makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>()),
              makeIntTensor({4}, {0, 0, 0, 0})}},
    };
    // The output tensor is shared by the cases because its shape is not looked at after a refusal.
    for (auto& c : cases) {
        EXPECT_FALSE(quietly(c.op, c.inputs, {output})) << c.what;
    }
}
