/*
 * Sizes the output of an image conversion from the extents stored in its parameter table, and
 * estimates the cost from the number of output elements. The batch entry of that table is not
 * used; the extent copied from the input stays.
 */
#include <stdio.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"

namespace VostraKVX {

class ImageProcessSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto output = outputs[0];
        // The three-input form yields a single-element output and needs no parameter table.
        if (inputs.size() == 3) {
            output->buffer().dimensions = 1;
            output->setLength(0, 1);
            return true;
        }
        auto param = op->param_as_ImageProcessParam();
        // A missing table also leaves shape null, so the refusal below protects the later use of
        // param->outputType().
        auto shape = param != nullptr ? param->shape() : nullptr;
        if (shape == nullptr || shape->size() < 4) {
            return shapeRefuse(op, "needs a shape of four entries [batch, channel, height, width]");
        }
        for (int i = 1; i < 4; ++i) {
            if (shape->Get(i) < 0) {
                return shapeRefuse(op, "shape has a negative extent");
            }
        }
        auto input = inputs[0];
        TensorUtils::copyShape(input, output, true, false);
        // The table is in channel, height, width order. Entries [1,3,224,200] become 224, 200, 3
        // for an NHWC input and 3, 224, 200 otherwise.
        if (input->getDimensionType() == Tensor::DIMENSION_NHWC) {
            output->setLength(1, shape->Get(2));
            output->setLength(2, shape->Get(3));
            output->setLength(3, shape->Get(1));
        } else {
            output->setLength(1, shape->Get(1));
            output->setLength(2, shape->Get(2));
            output->setLength(3, shape->Get(3));
        }
        output->setType(param->outputType());
        return true;
    }

    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        // Four operations are counted per output element.
        return shapeElementCount(outputs[0]) * 4.0f * KVX_FLOPS_UNIT;
    }
};
KVX_SHAPE_REGISTER(ImageProcessSizeComputer, OpType_ImageProcess);

} // namespace VostraKVX
