/*
 * Computes output shapes for four operators that trade spatial extent against another dimension:
 * two against the channels, two against the batch. The two directions of each trade share one
 * helper, and the registered classes only pass it the direction. The helpers locate the spatial
 * dimensions by the input's format, calculate in 64 bits and check that each new extent fits a
 * non-negative int before they touch the output. Only then is the input shape copied and the new
 * lengths written over it, an order that must be kept because the copy would undo them.
 */
#include <stdint.h>
#include <stdio.h>
#include <vector>
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
// Positions of height, width and channel by the layout rule.
struct SpatialIndex {
    int height;
    int width;
    int channel;
};

// Every format other than NHWC is treated as channel-first. The positions go up to 3, so the
// tensor needs at least four dimensions before they are used; _blockRearrange checks that first.
SpatialIndex _spatialIndex(const Tensor* tensor) {
    if (TensorUtils::getDescribe(tensor)->format == KVX_DATA_FORMAT_NHWC) {
        return {1, 2, 3};
    }
    return {2, 3, 1};
}

// Integer division where a zero divisor gives 0.
int64_t _divide(int64_t a, int64_t b) {
    // Lets a block size of 0 produce an extent of 0 instead of undefined behaviour, so the callers
    // only have to refuse negative blocks.
    return b == 0 ? 0 : a / b;
}

// Must hold before a 64-bit result is cast to the int passed to setLength. An extent of 0 counts
// as valid.
bool _fitsExtent(int64_t value) {
    return value >= 0 && value <= INT32_MAX;
}

// Moves blocks of bs x bs pixels between the spatial and channel dimensions.
bool _blockRearrange(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     bool toSpace) {
    auto param = op->param_as_DepthToSpaceParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) {
        return false;
    }
    auto input    = inputs[0];
    int64_t block = param->blockSize();
    if (input->dimensions() < 4 || block < 0) {
        KVX_ERROR("%s [%s]: block %d for a %d-dimensional input\n", EnumNameOpType(op->type()), shapeOpName(op),
               param->blockSize(), input->dimensions());
        return false;
    }
    auto index      = _spatialIndex(input);
    int64_t height  = input->length(index.height);
    int64_t width   = input->length(index.width);
    int64_t channel = input->length(index.channel);
    // Extents and the block are ints, so their products fit 64 bits until the
    // block area multiplies a channel count: checked.
    bool fits = true;
    // With block 2, a channel-last input of 1x2x3x12 becomes 1x4x6x3, since 12 / (2 * 2) = 3. The
    // other branch turns 1x4x6x3 back into 1x2x3x12.
    if (toSpace) {
        height *= block;
        width *= block;
        channel = _divide(channel, block * block);
    } else {
        height  = _divide(height, block);
        width   = _divide(width, block);
        // The block is applied once for the height and once for the width. The && stops after a
        // failed first step, so the second never works on a bad value.
        fits    = checkedScale(channel, block) && checkedScale(channel, block);
    }
    if (!fits || !_fitsExtent(height) || !_fitsExtent(width) || !_fitsExtent(channel)) {
        KVX_ERROR("%s [%s]: block %d gives extents that do not fit an int\n",
                  EnumNameOpType(op->type()), shapeOpName(op),
               param->blockSize());
        return false;
    }
    auto output = outputs[0];
    TensorUtils::copyShape(input, output, true, false);
    output->buffer().type = input->getType();
    output->setLength(index.height, (int)height);
    output->setLength(index.width, (int)width);
    output->setLength(index.channel, (int)channel);
    return true;
}

// Block sizes and (begin, end) pairs of paddings or crops: inputs 1 and 2 with
// three inputs, else the SpaceBatchParam.
bool _blockTables(const Op* op, const std::vector<Tensor*>& inputs, std::vector<int>& blocks, std::vector<int>& pads) {
    const char* name = EnumNameOpType(op->type());
    if (inputs.size() == 3) {
        const int32_t* blockValues = nullptr;
        const int32_t* padValues   = nullptr;
        int blockCount             = 0;
        int padCount               = 0;
        // The first extent of input 1 is the number of blocked dimensions. A scalar has no such
        // extent, and the -1 makes the test below refuse it before any content is read.
        int count                  = inputs[1]->dimensions() >= 1 ? inputs[1]->length(0) : -1;
        if (count < 0 || !readIntContent(inputs[1], blockValues, blockCount) ||
            !readIntContent(inputs[2], padValues, padCount) || blockCount < count || padCount < 2 * count) {
            KVX_ERROR("%s [%s]: block and padding inputs do not hold their values\n", name, shapeOpName(op));
            return false;
        }
        // The pairs stay flat: pads[2 * i] is the begin and pads[2 * i + 1] the end of blocked
        // dimension i, which is how _spaceBatch indexes them.
        blocks.assign(blockValues, blockValues + count);
        pads.assign(padValues, padValues + 2 * count);
        return true;
    }
    // A missing parameter leads to null tables and so ends in the same refusal as a missing block
    // shape.
    auto param      = op->param_as_SpaceBatchParam();
    auto blockShape = param != nullptr ? param->blockShape() : nullptr;
    auto padding    = param != nullptr ? param->padding() : nullptr;
    if (blockShape == nullptr || blockShape->dims() == nullptr || blockShape->dims()->size() < 1) {
        KVX_ERROR("%s [%s]: no block shape\n", name, shapeOpName(op));
        return false;
    }
    int count        = blockShape->dims()->Get(0);
    auto blockValues = blockShape->int32s();
    auto padValues   = padding != nullptr ? padding->int32s() : nullptr;
    // The padding may be absent only when count is 0, because the loop below then reads nothing
    // from it. The sizes are unsigned, so they are widened to 64 bits to compare correctly with a
    // signed count and its double.
    if (count < 0 || blockValues == nullptr || (int64_t)blockValues->size() < count ||
        (count > 0 && (padValues == nullptr || (int64_t)padValues->size() < 2 * (int64_t)count))) {
        KVX_ERROR("%s [%s]: block shape of %d values without as many values and padding pairs\n", name, shapeOpName(op),
               count);
        return false;
    }
    blocks.assign(blockValues->begin(), blockValues->begin() + count);
    pads.clear();
    for (int i = 0; i < 2 * count; ++i) {
        pads.push_back(padValues->Get(i));
    }
    return true;
}

// Shared by both directions: batch and the blocked spatial extents.
bool _spaceBatch(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, bool toBatch) {
    if (inputs.empty() || outputs.empty()) {
        return false;
    }
    std::vector<int> blocks, pads;
    if (!_blockTables(op, inputs, blocks, pads)) {
        return false;
    }
    auto input = inputs[0];
    int count  = (int)blocks.size();
    // Batch and channels are never blocked, so two dimensions must remain beside the blocked ones.
    // This also keeps first + i inside the shape: channel-first starts at 2 and ends at count + 1.
    if (count + 2 > input->dimensions()) {
        KVX_ERROR("%s [%s]: %d blocked dimensions for a %d-dimensional input\n", EnumNameOpType(op->type()),
               shapeOpName(op), count, input->dimensions());
        return false;
    }
    // Channel-last keeps the channels after the blocked dimensions, the others
    // keep them at 1.
    int first = TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NHWC ? 1 : 2;
    int extents[KVX_MAX_TENSOR_DIM];
    for (int i = 0; i < input->dimensions(); ++i) {
        extents[i] = input->length(i);
    }
    int64_t batch = input->length(0);
    for (int i = 0; i < count; ++i) {
        int64_t block  = blocks[i];
        int64_t extent = input->length(first + i);
        // The first value is widened before the addition so that two large paddings cannot
        // overflow an int.
        int64_t sides  = (int64_t)pads[2 * i] + pads[2 * i + 1];
        // Padding is added before the division, while crops come off after the multiplication.
        // Extent 4 with sides 1 and 1 and block 2 gives 6 / 2 = 3, and the way back gives 3 * 2 -
        // 2 = 4.
        int64_t result = toBatch ? _divide(extent + sides, block) : extent * block - sides;
        // All blocks act on one running batch: batch 1 with blocks 2 and 2 goes to 2 and then 4,
        // and the reverse takes 4 back to 1. It is checked in each round, so the next product is
        // again one of two int-sized values.
        batch          = toBatch ? batch * block : _divide(batch, block);
        // The sign of the block needs its own test, since a batch of 0 times a negative block is
        // still 0 and would pass as an extent.
        if (block < 0 || !_fitsExtent(result) || !_fitsExtent(batch)) {
            KVX_ERROR("%s [%s]: block %d of dimension %d gives extents that do not fit\n", EnumNameOpType(op->type()),
                   shapeOpName(op), blocks[i], first + i);
            return false;
        }
        extents[first + i] = (int)result;
    }
    extents[0]  = (int)batch;
    auto output = outputs[0];
    TensorUtils::copyShape(input, output, true, false);
    output->buffer().type = input->getType();
    for (int i = 0; i < input->dimensions(); ++i) {
        output->setLength(i, extents[i]);
    }
    return true;
}
} // namespace

// Height and width grow by the block and the channels shrink by its square. The block comes from
// the parameter, so the registration names no input content.
class DepthToSpaceSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        return _blockRearrange(op, inputs, outputs, true);
    }
};
KVX_SHAPE_REGISTER(DepthToSpaceSizeComputer, OpType_DepthToSpace);

class SpaceToDepthSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        return _blockRearrange(op, inputs, outputs, false);
    }
};
KVX_SHAPE_REGISTER(SpaceToDepthSizeComputer, OpType_SpaceToDepth);

// The pairs are paddings here, and the batch grows by the product of the blocks.
class SpaceToBatchNDSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        return _spaceBatch(op, inputs, outputs, true);
    }
};
KVX_SHAPE_REGISTER(SpaceToBatchNDSizeComputer, OpType_SpaceToBatchND, 1, 2);

// The pairs are crops here, and the batch shrinks by each block in turn.
class BatchToSpaceNDSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        return _spaceBatch(op, inputs, outputs, false);
    }
};
KVX_SHAPE_REGISTER(BatchToSpaceNDSizeComputer, OpType_BatchToSpaceND, 1, 2);

} // namespace VostraKVX
