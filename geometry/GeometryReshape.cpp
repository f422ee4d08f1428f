/*
 * Turns ops that only rearrange or forward elements into region views of their input. In the plain
 * cases the output becomes virtual with one full region on the input, and no command is needed. A
 * packed input whose new shape was written for channel-last order goes through two temporaries and
 * two layout conversions instead. The registration at the end binds each computer to its op types.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Assigning a new list drops regions left by an earlier pass. The region holds the input by raw
// pointer, so the input must outlive the view.
static void _fullSliceView(Tensor* output, Tensor* input) {
    auto des         = TensorUtils::getDescribe(output);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions     = {TensorUtils::makeFullSlice(input)};
}

// The elements keep their row-major order: one full copy.
class SqueezeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        _fullSliceView(outputs[0], inputs[0]);
        return true;
    }
    // Patches the region left by onComputeGeometry in place. When that region cannot be reused it
    // returns false and leaves the output untouched.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto des = TensorUtils::getDescribe(outputs[0]);
        // Exactly one region is required, because any further one would survive the rewrite below
        // and still describe the old shape.
        if (des->regions.size() != 1 || !TensorUtils::getDescribe(inputs[0])->regions.empty()) {
            return false;
        }
        auto& region                 = des->regions[0];
        region.origin                = inputs[0];
        region.size[0]               = 1;
        region.size[1]               = 1;
        // The copy is one flat run: a 2x3x4 input gives sizes 1, 1, 24. The outer strides are left
        // alone because a level of size 1 takes no step.
        region.size[2]               = (int32_t)TensorUtils::getRawSize(inputs[0]);
        region.source.offset         = 0;
        region.source.stride[2]      = 1;
        region.destination.offset    = 0;
        region.destination.stride[2] = 1;
        des->storageKind             = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        return true;
    }
};

class ReshapeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        auto param  = op->param_as_ReshapeParam();
        // Only here does the order matter. With two channels a0 a1 and b0 b1, the logical order is
        // a0 a1 b0 b1 but the channel-last order is a0 b0 a1 b1, so a new shape cuts the data at
        // different elements.
        bool layout = TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NC4HW4 && param != nullptr &&
                      param->dimType() == KVX_DATA_FORMAT_NHWC;
        if (!layout) {
            _fullSliceView(output, input);
            return true;
        }
        // The shape was written for channel-last order: reshape there, between
        // two layout conversions. The temporaries mirror the rank of the tensor
        // they stand for.
        std::shared_ptr<Tensor> a(new Tensor(input->dimensions(), Tensor::DIMENSION_NCHW));
        a->buffer().type = input->getType();
        TensorUtils::setupTensorInfo(input, a.get(), KVX_DATA_FORMAT_NHWC);
        TensorUtils::setLinearLayout(a.get());
        RegionConvertUtils::makeLayoutConvertView(input, a.get(), result);

        std::shared_ptr<Tensor> b(new Tensor(output->dimensions(), Tensor::DIMENSION_NCHW));
        b->buffer().type = output->getType();
        TensorUtils::setupTensorInfo(output, b.get(), KVX_DATA_FORMAT_NHWC);
        TensorUtils::setLinearLayout(b.get());
        auto aDes        = TensorUtils::getDescribe(a.get());
        auto bDes        = TensorUtils::getDescribe(b.get());
        // If the conversion filled a through regions, b takes them over and reads their origins
        // directly; otherwise b views a. Both tensors have linear strides, so equal offsets mean
        // the same element in either shape.
        bDes->regions    = aDes->regions.empty() ? std::vector<Tensor::InsideDescribe::Region>{TensorUtils::makeFullSlice(a.get())}
                                                 : aDes->regions;
        bDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        RegionConvertUtils::makeLayoutConvertView(b.get(), output, result);
        // Regions and commands keep raw pointers to the temporaries, so result must own them after
        // this function returns.
        result.extras.push_back(a);
        result.extras.push_back(b);
        return true;
    }
};

// Output i is input i. An array input also hands its attribute on, and the
// remaining pairs are still copied.
class IdentityGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        // Checked before the loop, so a refusal changes no output. Surplus outputs are allowed and
        // left as they are.
        if (outputs.size() < inputs.size()) {
            KVX_ERROR("Identity: %d inputs but only %d outputs\n", (int)inputs.size(), (int)outputs.size());
            return false;
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            auto array = TensorUtils::getDescribe(inputs[i])->tensorArray;
            if (array != nullptr) {
                TensorUtils::getDescribe(outputs[i])->tensorArray = array;
            }
            _fullSliceView(outputs[i], inputs[i]);
        }
        return true;
    }
};

void registerReshapeGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<ReshapeGeometryComputer>(), {OpType_Reshape}, 0);
    GeometryComputerRegistry::insert(std::make_shared<SqueezeGeometryComputer>(),
                                     {OpType_Squeeze, OpType_Unsqueeze, OpType_ExpandDims, OpType_Flatten,
                                      OpType_QuantizedReshape},
                                     0);
    GeometryComputerRegistry::insert(std::make_shared<IdentityGeometryComputer>(), {OpType_Identity}, 0);
}

} // namespace VostraKVX
