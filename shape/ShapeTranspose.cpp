/*
 * Derives output shapes for three operators that reorder axes or change their layout. Each
 * computer checks its inputs, collects the new extents in a local array and only then writes the
 * output's extents, element type and layout, so a refused operator leaves its output tensor
 * untouched. The axis order comes from the values of a second input, from the operator's
 * parameter, or from the pair of source and destination layouts. The registrations hand the
 * computers to the shared suite, which must exist by then.
 */
#include <stdint.h>
#include <stdio.h>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Sets the dimension count and the extents only; element type and layout stay with the caller. The
// array must hold at least count values.
static void _setExtents(Tensor* output, const int* extents, int count) {
    output->buffer().dimensions = count;
    for (int i = 0; i < count; ++i) {
        output->setLength(i, extents[i]);
    }
}

// Output extent i is input extent permutation[i]; the permutation is input 1.
class TransposeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input       = inputs[0];
        auto permutation = inputs[1];
        int rank         = input->dimensions();
        auto type        = permutation->getType();
        // The values are read as int32_t below, so another element type is refused. The dimension
        // check has to precede length(0), and that length must equal the rank so that each output
        // axis has one source.
        if (type.code != halide_type_int || type.bits != 32 || permutation->dimensions() < 1 ||
            permutation->length(0) != rank) {
            return false;
        }
        const int32_t* values = nullptr;
        int count             = 0;
        if (!readIntContent(permutation, values, count) || count < rank) {
            return false;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < rank; ++i) {
            // p comes from tensor data and indexes the input's dimensions, so both bounds are
            // checked first. Input [2, 3, 5] with permutation [2, 0, 1] gives [5, 2, 3].
            int p = values[i];
            if (p < 0 || p >= rank) {
                return false;
            }
            extents[i] = input->length(p);
        }
        auto output           = outputs[0];
        output->buffer().type = input->getType();
        _setExtents(output, extents, rank);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
// The trailing 1 marks input 1 as content the shape depends on: its values, not just its extents,
// decide the result.
KVX_SHAPE_REGISTER(TransposeSizeComputer, OpType_Transpose, 1);

// Like Transpose with the permutation in the parameter; none reverses the axes.
class PermuteSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        auto dims  = readParamSlotInts(op, 0);
        int extents[KVX_MAX_TENSOR_DIM];
        if (dims != nullptr) {
            // A longer list is accepted and its extra axes are ignored, whereas Transpose needs an
            // exact length.
            if ((int)dims->size() < rank) {
                KVX_ERROR("Permute [%s]: %d axes for %d dimensions\n", shapeOpName(op), (int)dims->size(), rank);
                return false;
            }
            for (int i = 0; i < rank; ++i) {
                int p = dims->Get(i);
                if (p < 0 || p >= rank) {
                    KVX_ERROR("Permute [%s]: axis %d outside %d dimensions\n", shapeOpName(op), p, rank);
                    return false;
                }
                extents[i] = input->length(p);
            }
        } else {
            for (int i = 0; i < rank; ++i) {
                // Input [2, 3, 5] gives [5, 3, 2].
                extents[i] = input->length(rank - 1 - i);
            }
        }
        auto output = outputs[0];
        _setExtents(output, extents, rank);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        output->buffer().type                    = input->getType();
        return true;
    }
};
KVX_SHAPE_REGISTER(PermuteSizeComputer, OpType_Permute);

// 1 for the channel-first layouts, 0 for channel-last, -1 for the others.
static int _channelFirst(int format) {
    switch (format) {
        case KVX_DATA_FORMAT_NCHW:
        case KVX_DATA_FORMAT_NC4HW4:
            return 1;
        case KVX_DATA_FORMAT_NHWC:
            return 0;
        default:
            return -1;
    }
}

// Same elements in another layout: channels move between position 1 and last.
class ConvertTensorSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_ConvertTensorParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            return false;
        }
        int dest = param->dest();
        // dest is a plain number from the model that is later cast to KVX_DATA_FORMAT, so values
        // outside the known layouts stop here.
        if (!isKnownFormat(dest)) {
            KVX_ERROR("ConvertTensor [%s]: unknown layout %d\n", shapeOpName(op), dest);
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        int from   = _channelFirst(TensorUtils::getDescribe(input)->format);
        int to     = _channelFirst(dest);
        int extents[KVX_MAX_TENSOR_DIM];
        // Starts from unchanged extents, which is the final answer for NCHW to NC4HW4. Axis 0 is
        // not touched by the reordering either.
        for (int i = 0; i < rank; ++i) {
            extents[i] = input->length(i);
        }
        // Only the channel-first / channel-last pairs reorder; rank 2 (and
        // lower) has no spatial part to move the channels over.
        if (from >= 0 && to >= 0 && from != to && rank > 2) {
            // [1, 3, 224, 200] becomes [1, 224, 200, 3] here, and the other branch turns that
            // back. Both read from the input, so no extent is overwritten before it is used.
            if (from == 1) {
                for (int i = 1; i < rank - 1; ++i) {
                    extents[i] = input->length(i + 1);
                }
                extents[rank - 1] = input->length(1);
            } else {
                extents[1] = input->length(rank - 1);
                for (int i = 2; i < rank; ++i) {
                    extents[i] = input->length(i - 1);
                }
            }
        }
        auto output           = outputs[0];
        output->buffer().type = input->getType();
        _setExtents(output, extents, rank);
        TensorUtils::getDescribe(output)->format = (KVX_DATA_FORMAT)dest;
        return true;
    }
};
KVX_SHAPE_REGISTER(ConvertTensorSizeComputer, OpType_ConvertTensor);

} // namespace VostraKVX
