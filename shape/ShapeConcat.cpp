/*
 * Computes output shapes for joining tensors along an existing axis, stacking them along a new
 * one, and splitting one tensor along an axis. Each method reads its axis from the operator's
 * parameters with 0 as the default, counts a negative axis from the end, and refuses one outside
 * the rank. The new extents are complete before the first output is written, so a refusal leaves
 * the outputs as they were.
 */
#include <stdint.h>
#include <stdio.h>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Joins the inputs along one axis; every other extent must agree with input 0.
class ConcatSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        // AxisParam::axis is field 0, QuantizedConcatParam::axis field 1.
        int axis = 0;
        // The two operators carry different parameter tables, so the field that holds the axis
        // depends on the operator type.
        if (op->type() == OpType_Concat) {
            axis = readParamSlotInt(op, 0, 0);
        } else if (op->type() == OpType_QuantizedConcat) {
            axis = readParamSlotInt(op, 1, 0);
        }
        auto output = outputs[0];
        auto first  = inputs[0];
        int rank    = first->dimensions();
        if (axis < 0) {
            // Axis -1 of a 4-dimensional input becomes 3. The range test below follows this step,
            // so -5 turns into -1 and is refused.
            axis += rank;
        }
        // A scalar has rank 0 and fails here for every axis, so the later steps can rely on at
        // least one dimension.
        if (axis < 0 || axis >= rank) {
            KVX_ERROR("Error for concat size of op [ %s ], axis %d outside %d dimensions\n",
                      shapeOpName(op), axis, rank);
            return false;
        }
        // Work on a copy: the output may be one of the inputs' tensors.
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < rank; ++i) {
            extents[i] = first->length(i);
        }
        // The loop overwrites this with each input's type, so the output ends up with the last
        // input's type, while shape and format come from input 0.
        halide_type_t type = first->getType();
        int64_t sum        = 0;
        for (size_t k = 0; k < inputs.size(); ++k) {
            auto input = inputs[k];
            // Inputs of another rank cannot be laid against input 0.
            bool match = input->dimensions() == rank;
            for (int i = 0; match && i < rank; ++i) {
                // The joined axis is exempt from the comparison. [2, 3, 4] and [2, 5, 4] match on
                // axis 1 and join to [2, 8, 4].
                if (i != axis && input->length(i) != extents[i]) {
                    match = false;
                }
            }
            if (!match) {
                KVX_ERROR("Error for concat size of op [ %s ], the %d input not match output\n",
                          shapeOpName(op), (int)k);
                return false;
            }
            // Summed in 64 bits, so inputs whose joined extent passes an int are caught after the
            // loop instead of wrapping.
            sum += input->length(axis);
            type = input->getType();
        }
        if (sum > INT32_MAX) {
            KVX_ERROR("Error for concat size of op [ %s ], the joined extent does not fit an int\n", shapeOpName(op));
            return false;
        }
        TensorUtils::copyShape(first, output, false, false);
        // Comes after the shape copy, which would otherwise put input 0's own extent back on the
        // axis.
        output->setLength(axis, (int)sum);
        output->buffer().dimensions              = rank;
        output->buffer().type                    = type;
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(first)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(ConcatSizeComputer, OpType_Concat);
KVX_SHAPE_REGISTER(ConcatSizeComputer, OpType_QuantizedConcat);

// Stacks the inputs along a new axis.
class PackSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        int outRank = input->dimensions() + 1;
        // PackParam::axis is field 1.
        int axis = readParamSlotInt(op, 1, 0);
        // Counted against the output's rank, not the input's: for inputs of 3 dimensions -1
        // becomes 3, which makes the new axis the last one.
        if (axis < 0) {
            axis += outRank;
        }
        // The rank test keeps the loop below inside its fixed array, as stacking adds a dimension
        // to an input that may already have the maximum.
        if (outRank > KVX_MAX_TENSOR_DIM || axis < 0 || axis >= outRank) {
            KVX_ERROR("Pack [%s]: axis %d does not fit %d dimensions\n", shapeOpName(op), axis, outRank);
            return false;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        int next = 0;
        for (int i = 0; i < outRank; ++i) {
            // The counter moves on only off the new axis, so the input's extents close up around
            // it. Three inputs of [4, 5] stacked on axis 1 give [4, 3, 5]. The extents come from
            // input 0 alone; the other inputs only add to the count.
            extents[i] = i == axis ? (int)inputs.size() : input->length(next++);
        }
        auto output                 = outputs[0];
        output->buffer().type       = input->getType();
        output->buffer().dimensions = outRank;
        for (int i = 0; i < outRank; ++i) {
            output->setLength(i, extents[i]);
        }
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(PackSizeComputer, OpType_Pack);

// Splits input 0 along one axis into its outputs, dropping the axis.
class UnpackSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        // The axis is field 0 (AxisParam::axis).
        int axis = readParamSlotInt(op, 0, 0);
        if (axis < 0) {
            axis += rank;
        }
        if (axis < 0 || axis >= rank) {
            KVX_ERROR("Unpack [%s]: axis %d outside %d dimensions\n", shapeOpName(op), axis, rank);
            return false;
        }
        // Fewer outputs than slices are allowed: an axis of extent 4 may feed 3 outputs, but not
        // 5.
        if (input->length(axis) < (int)outputs.size()) {
            return false;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        int count = 0;
        for (int i = 0; i < rank; ++i) {
            if (i != axis) {
                // Packs the remaining extents to the front: [2, 3, 4] split on axis 1 gives
                // outputs of [2, 4]. A 1-dimensional input leaves count at 0, so its outputs are
                // scalars.
                extents[count++] = input->length(i);
            }
        }
        // Type and format are read once before the loop, so writing one output cannot change what
        // the next one receives.
        auto type   = input->getType();
        auto format = TensorUtils::getDescribe(input)->format;
        for (auto output : outputs) {
            output->buffer().dimensions = count;
            for (int i = 0; i < count; ++i) {
                output->setLength(i, extents[i]);
            }
            output->buffer().type                    = type;
            TensorUtils::getDescribe(output)->format = format;
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(UnpackSizeComputer, OpType_Unpack);

} // namespace VostraKVX
