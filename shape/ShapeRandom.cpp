/*
 * Shapes the output of the random generators from the content of their first input, an int32 list
 * of extents. Everything is checked before the output is touched, so a refused shape leaves it as
 * it was.
 */
#include <stdio.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"

namespace VostraKVX {

class RandomUniformSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs a shape input and an output");
        }
        auto shape = inputs[0];
        auto type  = shape->getType();
        // The values are read as int32 below, so any other element type, int64 included, is
        // refused.
        if (shape->host<void>() == nullptr || type.code != halide_type_int || type.bits != 32) {
            return shapeRefuse(op, "needs the content of an int32 shape");
        }
        // The rank is the number of values stored: 16 bytes make a four-dimensional output, and an
        // empty list makes a scalar.
        const size_t rank = shape->usize() / sizeof(int32_t);
        if (rank > KVX_MAX_TENSOR_DIM) {
            return shapeRefuse(op, "shape has more than 9 dimensions");
        }
        auto values = shape->host<int32_t>();
        // Only negative extents are refused; a zero passes and gives an empty output.
        for (size_t i = 0; i < rank; ++i) {
            if (values[i] < 0) {
                return shapeRefuse(op, "shape has a negative extent");
            }
        }
        auto param  = op->param_as_RandomUniformParam();
        auto output = outputs[0];
        // Without a parameter table the output is float.
        output->setType(param != nullptr ? (int)param->dataType() : (int)DataType_FLOAT);
        output->buffer().dimensions = (int)rank;
        for (size_t i = 0; i < rank; ++i) {
            output->setLength((int)i, values[i]);
        }
        // Comes last because linear strides depend on the rank and extents just written.
        TensorUtils::setLinearLayout(output);
        return true;
    }
};
KVX_SHAPE_REGISTER(RandomUniformSizeComputer, OpType_RandomUniform, 0);
KVX_SHAPE_REGISTER(RandomUniformSizeComputer, OpType_RandomNormal, 0);

} // namespace VostraKVX
