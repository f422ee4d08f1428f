#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

namespace {

// Element 0 of a host tensor read as int32; false when the memory does not hold it.
bool readFirstInt(const Tensor* tensor, int* value) {
    auto host = tensor->host<int32_t>();
    if (host == nullptr || tensor->size() < (int)sizeof(int32_t)) {
        return false;
    }
    *value = host[0];
    return true;
}

} // namespace

// Select: condition, X and Y broadcast together; typed and laid out like X.
class SelectSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto output           = outputs[0];
        output->buffer().type = inputs[1]->getType();
        if (!computeBroadCastDims(op, inputs, outputs)) {
            return false;
        }
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[1])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(SelectSizeComputer, OpType_Select);

// TopKV2: values and int32 indices, the axis cut to k.
class TopKV2SizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.size() < 2) {
            return false;
        }
        auto input     = inputs[0];
        const int rank = input->dimensions();
        int k          = 0;
        if (rank < 1 || !readFirstInt(inputs[1], &k)) {
            return false;
        }
        int axis = rank - 1;
        if (inputs.size() == 3 && !readFirstInt(inputs[2], &axis)) {
            return false;
        }
        if (axis < 0) {
            axis += rank;
        }
        // k picks among the axis' elements: more than it holds cannot be chosen.
        if (axis < 0 || axis >= rank || k < 0 || k > input->length(axis)) {
            return false;
        }
        auto values  = outputs[0];
        auto indices = outputs[1];
        TensorUtils::copyShape(input, values);
        TensorUtils::copyShape(input, indices);
        values->setLength(axis, k);
        indices->setLength(axis, k);
        values->buffer().type = input->getType();
        indices->setType(DataType_INT32);
        TensorUtils::getDescribe(values)->format  = TensorUtils::getDescribe(input)->format;
        TensorUtils::getDescribe(indices)->format = TensorUtils::getDescribe(inputs[1])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(TopKV2SizeComputer, OpType_TopKV2, 1, 2);

} // namespace VostraKVX
