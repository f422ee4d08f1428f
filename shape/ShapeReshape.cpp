/*
 * Infers the output shape of operators that regroup extents without changing the elements:
 * reshape, flatten, squeeze, unsqueeze and expand-dims. The target shape or axes come from the
 * parameter table or, except for flatten, from the integer content of input 1. The result is built
 * in a local array of KVX_MAX_TENSOR_DIM entries, and where its rank could exceed that, the limit
 * is checked first. _setExtents runs after the last refusal, so a false return leaves the output's
 * extents as they were. Type and format come from input 0.
 */
#include <stdint.h>
#include <stdio.h>
#include <vector>
#include "core/OpParam.hpp"
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

static void _takeTypeAndFormat(const Tensor* input, Tensor* output) {
    output->buffer().type                    = input->getType();
    TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
}

// extents must hold count entries; count may be 0, which gives the output rank 0.
static void _setExtents(Tensor* output, const int* extents, int count) {
    output->buffer().dimensions = count;
    for (int i = 0; i < count; ++i) {
        output->setLength(i, extents[i]);
    }
}

// Axes of Squeeze and Unsqueeze: the parameter's list, else input 1's content.
static bool _squeezeAxes(const Op* op, const std::vector<Tensor*>& inputs, std::vector<int>& axes) {
    auto param = op->param_as_SqueezeParam();
    // A list in the table wins even when it is empty; input 1 is then not read.
    if (param != nullptr && param->squeezeDims() != nullptr) {
        axes.assign(param->squeezeDims()->begin(), param->squeezeDims()->end());
        return true;
    }
    // With neither a list nor a second input, axes stays empty and the call succeeds: Squeeze then
    // removes every unit dimension and Unsqueeze inserts nothing.
    if (inputs.size() >= 2) {
        const int32_t* values = nullptr;
        int count             = 0;
        if (!readIntContent(inputs[1], values, count)) {
            KVX_ERROR("%s [%s]: axes input is not readable\n", EnumNameOpType(op->type()), shapeOpName(op));
            return false;
        }
        axes.assign(values, values + count);
    }
    return true;
}

// A new shape for the same elements; 0 copies an input extent, one -1 is inferred.
class ReshapeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input            = inputs[0];
        auto output           = outputs[0];
        output->buffer().type = input->getType();

        std::vector<int> target;
        bool zeroCopies = true;
        if (inputs.size() == 1) {
            if (!paramSlotIsVector4(op, 0)) {
                KVX_ERROR("Reshape [%s]: no target shape\n", shapeOpName(op));
                return false;
            }
            auto dims = readParamSlotInts(op, 0);
            // A null list leaves target empty, hence rank 0 and an element count of 1, so the
            // count test below passes just for a one-element input.
            if (dims != nullptr) {
                target.assign(dims->begin(), dims->end());
            }
        } else {
            const int32_t* values = nullptr;
            int count             = 0;
            if (!readIntContent(inputs[1], values, count)) {
                KVX_ERROR("Reshape [%s]: shape input is not readable\n", shapeOpName(op));
                return false;
            }
            target.assign(values, values + count);
            // In a shape tensor of NHWC format a 0 is a literal extent; in other formats it copies
            // the input's extent at the same position.
            zeroCopies      = TensorUtils::getDescribe(inputs[1])->format != KVX_DATA_FORMAT_NHWC;
            auto param      = op->param_as_ReshapeParam();
            bool nhwcValues = param == nullptr || param->dimType() == KVX_DATA_FORMAT_NHWC;
            // The values are reordered when they are in channel-last order, which a missing table
            // also implies, and the input is packed, with its extents in channel-first order.
            if (nhwcValues && TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NC4HW4) {
                if (target.size() != 4) {
                    KVX_ERROR("Reshape [%s]: a channel-last shape for a packed input needs 4 values, %d given\n",
                           shapeOpName(op), (int)target.size());
                    return false;
                }
                // {1, 224, 224, 3} becomes {1, 3, 224, 224}. This has to happen before zeros are
                // resolved, because a 0 copies the input extent at its position after the move.
                target = {target[0], target[3], target[1], target[2]};
            }
        }
        int rank = (int)target.size();
        if (rank > KVX_MAX_TENSOR_DIM) {
            KVX_ERROR("Reshape [%s]: target of %d dimensions, at most 9\n", shapeOpName(op), rank);
            return false;
        }

        int extents[KVX_MAX_TENSOR_DIM];
        int inferred = -1;
        for (int i = 0; i < rank; ++i) {
            int value = target[i];
            if (value == 0 && zeroCopies) {
                if (i >= input->dimensions()) {
                    KVX_ERROR("Reshape [%s]: 0 at position %d copies no input extent\n", shapeOpName(op), i);
                    return false;
                }
                extents[i] = input->length(i);
            } else if (value == -1) {
                // The 1 holds the place so that outputCount becomes the product of the other
                // extents, by which the input count is divided later.
                extents[i] = 1;
                inferred   = i;
            } else if (value < 0) {
                KVX_ERROR("Reshape [%s]: extent %d at position %d\n", shapeOpName(op), value, i);
                return false;
            } else {
                extents[i] = value;
            }
        }
        // The counts are 64-bit, and once a multiplication fails, fits stays false and the
        // remaining ones are skipped.
        int64_t inputCount  = 1;
        int64_t outputCount = 1;
        bool fits           = true;
        for (int i = 0; i < input->dimensions(); ++i) {
            fits = fits && shapeMultiply(inputCount, input->length(i));
        }
        for (int i = 0; i < rank; ++i) {
            fits = fits && shapeMultiply(outputCount, extents[i]);
        }
        if (fits && inferred >= 0) {
            // Input [2, 3, 4] with target {-1, 6} gives 24 / 6 = 4. Target {-1, 5} gives 24 / 5 =
            // 4 and a product of 20, which the comparison below refuses. If the other extents
            // multiply to 0, the result is 0 instead of a division by zero, and it then passes
            // just for an empty input.
            int64_t extent    = outputCount == 0 ? 0 : inputCount / outputCount;
            fits              = extent <= INT32_MAX;
            extents[inferred] = (int)extent;
            outputCount *= extent;
        }
        if (!fits) {
            KVX_ERROR("Reshape [%s]: element count does not fit an int\n", shapeOpName(op));
            return false;
        }
        if (inputCount != outputCount) {
            KVX_ERROR("Reshape error: %d -> %d\n", (int)inputCount, (int)outputCount);
            return false;
        }
        _setExtents(output, extents, rank);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(ReshapeSizeComputer, OpType_Reshape, 1);
KVX_SHAPE_REGISTER(ReshapeSizeComputer, OpType_QuantizedReshape, 1);

// Merges the dimensions axis..endAxis (or axis..last into a 2-D result).
class FlattenSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_FlattenParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        int axis   = param->axis();
        int end    = param->endAxis();
        // Negative axes count from the end: with rank 4, -1 becomes 3. Both are resolved before
        // end is compared with 0, so an endAxis of -4 then selects the same form as 0.
        if (axis < 0) {
            axis += rank;
        }
        if (end < 0) {
            end += rank;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        int count = 0;
        bool fits = true;
        if (end != 0) {
            // Axes first: the rank sum below is only formed from axes inside the input.
            bool inside = axis >= 0 && axis <= rank && end >= 0 && end < rank;
            // axis extents stay in front, one merged extent follows and rank - end - 1 stay
            // behind, which sums to rank + axis - end: rank 4 with axes 1..2 gives 3.
            int outRank = inside ? rank + axis - end : 0;
            if (!inside || outRank < 1 || outRank > KVX_MAX_TENSOR_DIM) {
                KVX_ERROR("Flatten [%s]: axes %d..%d do not fit %d dimensions\n", shapeOpName(op), param->axis(),
                       param->endAxis(), rank);
                return false;
            }
            for (int i = 0; i < axis; ++i) {
                extents[count++] = input->length(i);
            }
            int64_t merged = 1;
            // [2, 3, 4, 5] with axes 1..2 merges 3 * 4 = 12 and yields [2, 12, 5].
            for (int i = axis; i <= end; ++i) {
                fits = fits && shapeMultiply(merged, input->length(i));
            }
            fits             = fits && merged <= INT32_MAX;
            extents[count++] = (int)merged;
            for (int i = end + 1; i < rank; ++i) {
                extents[count++] = input->length(i);
            }
        } else {
            // An end of 0 selects the 2-D form. axis may equal rank, which leaves the second group
            // empty with a product of 1; axis 0 does the same to the first. [2, 3, 4, 5] split at
            // axis 1 gives [2, 60].
            if (axis < 0 || axis > rank) {
                KVX_ERROR("Flatten [%s]: axis %d outside %d dimensions\n", shapeOpName(op), param->axis(), rank);
                return false;
            }
            int64_t outside = 1;
            int64_t inside  = 1;
            for (int i = 0; i < rank; ++i) {
                fits = fits && shapeMultiply(i < axis ? outside : inside, input->length(i));
            }
            fits       = fits && outside <= INT32_MAX && inside <= INT32_MAX;
            extents[0] = (int)outside;
            extents[1] = (int)inside;
            count      = 2;
        }
        // Serves both forms; values narrowed to int above are dropped here before they can reach
        // the output.
        if (!fits) {
            KVX_ERROR("Flatten [%s]: merged extent does not fit an int\n", shapeOpName(op));
            return false;
        }
        auto output = outputs[0];
        _setExtents(output, extents, count);
        _takeTypeAndFormat(input, output);
        return true;
    }
};
KVX_SHAPE_REGISTER(FlattenSizeComputer, OpType_Flatten);

// Removes the listed unit dimensions, or every unit dimension.
class SqueezeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        std::vector<int> axes;
        if (!_squeezeAxes(op, inputs, axes)) {
            return false;
        }
        auto input     = inputs[0];
        int rank       = input->dimensions();
        bool marked[KVX_MAX_TENSOR_DIM] = {false};
        for (int axis : axes) {
            int a = axis < 0 ? axis + rank : axis;
            // The range tests come before marked[a] so that the array is indexed within the rank.
            // Axis -1 and axis 2 name the same dimension of a rank 3 input, so giving both is
            // refused.
            if (a < 0 || a >= rank || marked[a]) {
                KVX_ERROR("Squeeze [%s]: axis %d is outside %d dimensions or listed twice\n",
                          shapeOpName(op), axis, rank);
                return false;
            }
            if (input->length(a) != 1) {
                KVX_ERROR("Cannot Squeeze dim[%d], 1 is expected, %d is got. input shape:", a, input->length(a));
                input->printShape();
                return false;
            }
            marked[a] = true;
        }
        // With no axes given, each dimension of extent 1 goes: [1, 3, 1, 5] becomes [3, 5], while
        // the explicit axis 0 leaves [3, 1, 5].
        if (axes.empty()) {
            for (int i = 0; i < rank; ++i) {
                marked[i] = input->length(i) == 1;
            }
        }
        int extents[KVX_MAX_TENSOR_DIM];
        int count = 0;
        for (int i = 0; i < rank; ++i) {
            if (!marked[i]) {
                extents[count++] = input->length(i);
            }
        }
        auto output = outputs[0];
        _setExtents(output, extents, count);
        _takeTypeAndFormat(input, output);
        return true;
    }
};
KVX_SHAPE_REGISTER(SqueezeSizeComputer, OpType_Squeeze);

// Inserts unit dimensions at the listed output positions.
class UnsqueezeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        std::vector<int> axes;
        if (!_squeezeAxes(op, inputs, axes)) {
            return false;
        }
        auto input  = inputs[0];
        // Axes refer to positions in the result, so its rank must be known before negative ones
        // are resolved: with a rank 2 input and one axis, -1 becomes 2.
        int outRank = input->dimensions() + (int)axes.size();
        if (outRank > KVX_MAX_TENSOR_DIM) {
            KVX_ERROR("Unsqueeze [%s]: result of %d dimensions, at most 9\n", shapeOpName(op), outRank);
            return false;
        }
        bool marked[KVX_MAX_TENSOR_DIM] = {false};
        for (int axis : axes) {
            int a = axis < 0 ? axis + outRank : axis;
            if (a < 0 || a >= outRank || marked[a]) {
                KVX_ERROR("Unsqueeze [%s]: axis %d is outside %d dimensions or listed twice\n", shapeOpName(op), axis,
                       outRank);
                return false;
            }
            marked[a] = true;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        int next = 0;
        for (int i = 0; i < outRank; ++i) {
            // Refusing duplicates leaves as many unmarked positions as the input has dimensions,
            // so next stays inside its rank. Input [3, 4] with axes {0, 3} gives [1, 3, 4, 1].
            extents[i] = marked[i] ? 1 : input->length(next++);
        }
        auto output = outputs[0];
        _setExtents(output, extents, outRank);
        _takeTypeAndFormat(input, output);
        return true;
    }
};
KVX_SHAPE_REGISTER(UnsqueezeSizeComputer, OpType_Unsqueeze);

// Inserts one unit dimension before `axis`.
class ExpandDimsSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        int axis   = 0;
        // With exactly two inputs the axis is the first value of input 1; otherwise it comes from
        // the table.
        if (inputs.size() == 2) {
            const int32_t* values = nullptr;
            int count             = 0;
            if (!readIntContent(inputs[1], values, count) || count < 1) {
                KVX_ERROR("ExpandDims [%s]: axis input is not readable\n", shapeOpName(op));
                return false;
            }
            axis = values[0];
        } else {
            axis = readParamSlotInt(op, 2, 0);
        }
        if (axis < 0) {
            // The result has rank + 1 positions, so with rank 3 an axis of -1 becomes 3 and
            // appends the new dimension.
            axis += rank + 1;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        int count = 0;
        // An axis outside 0..rank inserts nothing.
        bool inserts = axis >= 0 && axis <= rank;
        if (inserts && rank + 1 > KVX_MAX_TENSOR_DIM) {
            KVX_ERROR("ExpandDims [%s]: result of %d dimensions, at most 9\n", shapeOpName(op), rank + 1);
            return false;
        }
        for (int i = 0; i < rank; ++i) {
            if (inserts && i == axis) {
                extents[count++] = 1;
            }
            extents[count++] = input->length(i);
        }
        // The loop stops before position rank, so appending needs its own step: [2, 3] with axis 2
        // gives [2, 3, 1], while axis 1 gives [2, 1, 3] inside the loop.
        if (inserts && axis == rank) {
            extents[count++] = 1;
        }
        auto output = outputs[0];
        _setExtents(output, extents, count);
        _takeTypeAndFormat(input, output);
        return true;
    }
};
KVX_SHAPE_REGISTER(ExpandDimsSizeComputer, OpType_ExpandDims, 1);

} // namespace VostraKVX
