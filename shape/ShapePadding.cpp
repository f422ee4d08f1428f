/*
 * Computes output shapes for cropping, padding and filling. Cropping needs only the extents of its
 * inputs, whereas padding and filling read int32 content through readIntContent, which hands back
 * a pointer and a count. That count must be checked against the rank before any value is used. New
 * extents are validated before the output is written, so a refused padding or fill leaves the
 * output as it was.
 */
#include <stdint.h>
#include <stdio.h>
#include <algorithm>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Input 1's shape, with the dimensions before the crop axis kept from input 0.
class CropSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_CropParam();
        if (param == nullptr || inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        auto type   = input->getType();
        auto format = TensorUtils::getDescribe(input)->format;
        // Type, format and leading extents of input 0 are saved before the output is written, so
        // that the copy below cannot disturb them.
        int kept[KVX_MAX_TENSOR_DIM];
        // The smallest of the three bounds keeps the index valid in both shapes. Input 0 of
        // [1,21,44,44], input 1 of [1,3,32,32] and axis 2 give [1,21,32,32].
        int keptCount = std::min(std::min(param->axis(), input->dimensions()), inputs[1]->dimensions());
        for (int i = 0; i < keptCount; ++i) {
            kept[i] = input->length(i);
        }
        TensorUtils::copyShape(inputs[1], output, false, false);
        for (int i = 0; i < keptCount; ++i) {
            output->setLength(i, kept[i]);
        }
        // Only the spatial reference comes from input 1; the elements are those of input 0.
        output->buffer().type                    = type;
        TensorUtils::getDescribe(output)->format = format;
        return true;
    }
};
KVX_SHAPE_REGISTER(CropSizeComputer, OpType_Crop);

// Each extent grows by its two padding amounts (input 1, begin and end pairs).
class PaddingSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        // A third input is accepted, but it has no influence on the shape.
        if ((inputs.size() != 2 && inputs.size() != 3) || outputs.size() != 1) {
            KVX_ERROR("Padding inputs or outputs number error: %d -> %d\n", (int)inputs.size(), (int)outputs.size());
            return false;
        }
        auto input          = inputs[0];
        auto output         = outputs[0];
        const int32_t* pads = nullptr;
        int count           = 0;
        if (!readIntContent(inputs[1], pads, count)) {
            KVX_ERROR("Padding [%s]: padding amounts are not readable\n", shapeOpName(op));
            return false;
        }
        int rank = input->dimensions();
        // Two amounts are needed per axis; further entries are ignored.
        if (count < 2 * rank) {
            KVX_ERROR("Padding blob size not match output's dimension\n");
            return false;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < rank; ++i) {
            // The cast makes the whole sum 64 bits wide, so large amounts cannot overflow before
            // the range test. Length 5 with amounts 1 and 2 gives 8, and negative amounts shrink
            // the axis: -2 and -1 give 2.
            int64_t extent = (int64_t)input->length(i) + pads[2 * i] + pads[2 * i + 1];
            if (extent < 0 || extent > INT32_MAX) {
                KVX_ERROR("Padding [%s]: dimension %d padded to %lld\n", shapeOpName(op), i, (long long)extent);
                return false;
            }
            extents[i] = (int)extent;
        }
        output->buffer().type = input->getType();
        TensorUtils::copyShape(input, output, true, false);
        // The copy has set the rank and the old extents; the padded ones now replace them.
        for (int i = 0; i < rank; ++i) {
            output->setLength(i, extents[i]);
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(PaddingSizeComputer, OpType_Padding, 1);

// A tensor of the shape held by input 0, filled with input 1's value.
class FillSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto shape = inputs[0];
        if (shape->dimensions() < 1) {
            KVX_ERROR("Fill [%s]: the shape input is a scalar\n", shapeOpName(op));
            return false;
        }
        // The length of the shape tensor is the output's rank, so a tensor holding 2, 3 gives a 2
        // x 3 output.
        int rank              = shape->length(0);
        const int32_t* values = nullptr;
        int count             = 0;
        // The count must cover the rank, or the loops below would read past the content.
        if (rank > KVX_MAX_TENSOR_DIM || !readIntContent(shape, values, count) || count < rank) {
            KVX_ERROR("Fill [%s]: shape of %d dimensions is not readable or longer than 9\n", shapeOpName(op), rank);
            return false;
        }
        // All extents are tested before the first is written; zero is allowed and gives an empty
        // output.
        for (int i = 0; i < rank; ++i) {
            if (values[i] < 0) {
                KVX_ERROR("Fill [%s]: extent %d at position %d\n", shapeOpName(op), values[i], i);
                return false;
            }
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = rank;
        for (int i = 0; i < rank; ++i) {
            output->setLength(i, values[i]);
        }
        // The output's elements are copies of the fill value, so its type applies and not that of
        // the shape input.
        output->buffer().type                    = inputs[1]->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[1])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(FillSizeComputer, OpType_Fill, 0);

} // namespace VostraKVX
