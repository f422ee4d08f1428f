/*
 * Works out the one-dimensional output shape of two sequence operators from the values of their
 * scalar inputs, not from the shapes of those inputs. Both classes check the number of inputs
 * first, then that the scalars they need can be read on the host, and only then settle a length.
 * Each refusal comes before the first write to the output, so a failed call leaves the output as
 * it was. The format is taken from input 0.
 */
#include <math.h>
#include <stdio.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"

namespace VostraKVX {

// One readable 32-bit element on the host.
static bool _hasScalar32(const Tensor* tensor) {
    // Only the width is tested: an int32 and a float both pass, so the type code has to be settled
    // apart from this call.
    return tensor->host<void>() != nullptr && tensor->getType().bits == 32 && tensor->usize() >= 4;
}

class RangeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return shapeRefuse(op, "needs start, limit, delta and an output");
        }
        auto output        = outputs[0];
        auto type          = inputs[0]->getType();
        const bool isInt   = type.code == halide_type_int && type.bits == 32;
        const bool isFloat = type.code == halide_type_float && type.bits == 32;
        int length         = 0;
        if (isInt || isFloat) {
            for (int i = 0; i < 3; ++i) {
                if (!_hasScalar32(inputs[i])) {
                    return shapeRefuse(op, "needs the content of start, limit and delta");
                }
            }
            float start = 0.0f, limit = 0.0f, delta = 0.0f;
            bool forward = false;
            if (isInt) {
                start    = (float)inputs[0]->host<int32_t>()[0];
                limit    = (float)inputs[1]->host<int32_t>()[0];
                int step = inputs[2]->host<int32_t>()[0];
                delta    = (float)step;
                forward  = step >= 1;
            } else {
                start   = inputs[0]->host<float>()[0];
                limit   = inputs[1]->host<float>()[0];
                delta   = inputs[2]->host<float>()[0];
                forward = delta > 0.0f;
            }
            // Refused before the division below, which would give infinity, or NaN when start
            // equals limit.
            if (delta == 0.0f) {
                return shapeRefuse(op, "delta is 0");
            }
            // The step has to lead from start towards limit; if it leads away, length stays 0. The
            // limit itself is excluded: 0 to 10 by 3 gives ceil(3.33) = 4 elements, 5 to 0 by -2
            // gives ceil(2.5) = 3.
            if ((forward && limit >= start) || (!forward && limit <= start)) {
                float count = ceilf(fabsf((limit - start) / delta));
                // Written as a negated test so that a NaN count, which fails both comparisons, is
                // refused too. The bound is 2 to the power 31, the first float past the int range,
                // which keeps the cast below defined.
                if (!(count >= 0.0f && count < 2147483648.0f)) {
                    return shapeRefuse(op, "length is not a valid extent");
                }
                length = (int)count;
            }
            output->buffer().type = isInt ? halide_type_of<int32_t>() : halide_type_of<float>();
        }
        output->buffer().dimensions = 1;
        output->setLength(0, length);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[0])->format;
        return true;
    }
};
// The numbers after the operator type are the inputs whose content the method reads.
KVX_SHAPE_REGISTER(RangeSizeComputer, OpType_Range, 0, 1, 2);

// Only the value of count matters for the shape; start and stop are not read, and the output is
// float whatever their type.
class LinSpaceSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return shapeRefuse(op, "needs start, stop, count and an output");
        }
        auto num = inputs[2];
        if (num->getType().code != halide_type_int || !_hasScalar32(num)) {
            return shapeRefuse(op, "needs the content of an int32 count");
        }
        const int count = num->host<int32_t>()[0];
        // A count of 0 is accepted and gives an empty output.
        if (count < 0) {
            return shapeRefuse(op, "count is negative");
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = 1;
        output->setLength(0, count);
        output->buffer().type                    = halide_type_of<float>();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[0])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(LinSpaceSizeComputer, OpType_LinSpace, 2);

} // namespace VostraKVX
