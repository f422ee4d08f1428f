/*
 * Computes output shapes for operators that change the element type and keep the extents of their
 * first input: casts, conversions between int8 and float, dequantization and dynamic quantization.
 * The shape is taken over first and the type set afterwards. For a general cast the type comes
 * from the operator's parameters, for the others the operator fixes it. Dynamic quantization also
 * yields two one-element tensors beside the values.
 */
#include <stdio.h>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Serves three operators with one method: the operator type picks a fixed result type, and
// anything but the two int8 conversions reads its type from the parameters.
class CastSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto output = outputs[0];
        TensorUtils::copyShape(inputs[0], output, true, false);
        switch (op->type()) {
            case OpType_FloatToInt8:
                output->buffer().type = halide_type_of<int8_t>();
                break;
            case OpType_Int8ToFloat:
                output->buffer().type = halide_type_of<float>();
                break;
            default: {
                // CastParam::dstType, read from whatever table of that layout the
                // operator carries; 0 (unsupported, type kept) without it.
                output->setType(readParamSlotInt(op, 1, 0));
                break;
            }
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(CastSizeComputer, OpType_Cast);
KVX_SHAPE_REGISTER(CastSizeComputer, OpType_FloatToInt8);
KVX_SHAPE_REGISTER(CastSizeComputer, OpType_Int8ToFloat);

// The first input alone decides the shape, and the result is float whatever type came in. Further
// inputs are accepted without being looked at.
class DequantizeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        TensorUtils::copyShape(inputs[0], outputs[0], true, false);
        outputs[0]->buffer().type = halide_type_of<float>();
        return true;
    }
};
KVX_SHAPE_REGISTER(DequantizeSizeComputer, OpType_Dequantize);

// Outputs: the int8 tensor, then its scale and zero point.
class DynamicQuantSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1) {
            KVX_ERROR("DynamicQuant only accept 1 input\n");
            return false;
        }
        // More than three outputs pass this test, but the ones after the third are left untouched.
        if (outputs.size() < 3) {
            return shapeRefuse(op, "needs three outputs: values, scale and zero point");
        }
        auto input                  = inputs[0];
        // Read before an output is written, so it is still the input's format if a tensor is
        // shared between the two sides.
        auto format                 = TensorUtils::getDescribe(input)->format;
        auto values                 = outputs[0];
        values->buffer().dimensions = input->dimensions();
        for (int i = 0; i < input->dimensions(); ++i) {
            values->setLength(i, input->length(i));
        }
        values->buffer().type = halide_type_of<int8_t>();
        // Scale and zero point both have shape [1] and type float; the zero point does not take
        // the int8 type of the values.
        for (int i = 1; i <= 2; ++i) {
            outputs[i]->buffer().dimensions = 1;
            outputs[i]->setLength(0, 1);
            outputs[i]->buffer().type = halide_type_of<float>();
        }
        // The one-element outputs get the input's format too, so the three outputs agree.
        for (int i = 0; i < 3; ++i) {
            TensorUtils::getDescribe(outputs[i])->format = format;
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(DynamicQuantSizeComputer, OpType_DynamicQuant);

} // namespace VostraKVX
