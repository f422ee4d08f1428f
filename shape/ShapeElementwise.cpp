/*
 * Derives the output of an element-wise operation on two tensors by settling the element type
 * first, then the layout, and leaving the extents and the final verdict to computeBroadCastDims.
 */
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

// Two operands broadcast against each other; comparisons give int32.
class BinaryOpSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto A      = inputs[0];
        auto B      = inputs[1];
        auto output = outputs[0];
        auto param  = op->param_as_BinaryOpParam();
        // Without a parameter table the operation counts as an addition, so the output takes the
        // type of operand 0.
        int opType  = param != nullptr ? param->opType() : BinaryOpOperation_ADD;
        switch (opType) {
            case BinaryOpOperation_GREATER:
            case BinaryOpOperation_GREATER_EQUAL:
            case BinaryOpOperation_LESS:
            case BinaryOpOperation_EQUAL:
            case BinaryOpOperation_LESS_EQUAL:
            case BinaryOpOperation_NOT_EQUAL:
                output->buffer().type = halide_type_of<int32_t>();
                break;
            default:
                output->buffer().type = A->getType();
                break;
        }
        // Only the type codes are compared, so operands that differ in bit width alone get past
        // this test.
        if (A->getType().code != B->getType().code) {
            return false;
        }
        // On equal ranks A wins; the layout comes from B only when B has strictly more dimensions.
        auto wider = B->dimensions() > A->dimensions() ? B : A;
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(wider)->format;
        return computeBroadCastDims(op, inputs, outputs);
    }
};
KVX_SHAPE_REGISTER(BinaryOpSizeComputer, OpType_BinaryOp);

} // namespace VostraKVX
