#include <tuple>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"

namespace VostraKVX {

namespace {

void _viewOf(Tensor* view, Tensor* origin) {
    auto des = TensorUtils::getDescribe(view);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions = {TensorUtils::makeFullSlice(origin)};
}

// An axis list that is given but names no axis: the shape computer keeps
// every axis, so nothing is reduced.
bool _noAxisGiven(const Op* op, const std::vector<Tensor*>& inputs) {
    if (inputs.size() > 1) {
        return inputs[1] != nullptr && TensorUtils::getRawSize(inputs[1]) == 0;
    }
    auto param = op->param_as_ReductionParam();
    return param != nullptr && param->dims() != nullptr && param->dims()->size() == 0;
}

} // namespace

// Each run of adjacent reduced axes becomes one single-axis Reduction over a
// [outside, axis, inside] view of the previous result.
class ReductionGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto x = inputs[0];
        auto o = outputs[0];
        auto param = op->param_as_ReductionParam();
        const int kind = param != nullptr ? param->operation() : ReductionType_SUM;
        if (TensorUtils::getRawSize(x) == 0) {
            // Nothing to reduce: zeros (a virtual tensor without regions), or ones for a
            // product. The output stays an ordinary tensor, so no region of an earlier
            // pass and no memory given outside the plan outlive this one.
            auto des = TensorUtils::getDescribe(o);
            des->regions.clear();
            des->storageKind   = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            const int64_t count = TensorUtils::getRawSize(o);
            if (count == 0 || kind != ReductionType_PROD) {
                return true;
            }
            if (o->getType().bytes() != 4) {
                return false;
            }
            auto one = context.allocConst(op, {}, o->getType(), Tensor::DIMENSION_NHWC);
            if (one == nullptr || one->host<void>() == nullptr) {
                return false;
            }
            result.extras.push_back(one);
            if (o->getType() == halide_type_of<float>()) {
                one->host<float>()[0] = 1.0f;
            } else {
                one->host<int32_t>()[0] = 1;
            }
            Tensor::InsideDescribe::Region region;
            region.size[2]          = (int32_t)count;
            region.source.stride[2] = 0;
            region.origin           = one.get();
            des->regions.push_back(region);
            return true;
        }
        if (_noAxisGiven(op, inputs)) {
            _viewOf(o, x);
            return true;
        }
        auto steps = OpCommonUtils::computeReduceDims(inputs, op);
        Tensor* current = x;
        const auto dimType = x->getDimensionType();
        for (auto& step : steps) {
            const int outside = std::get<0>(step), axis = std::get<1>(step), inside = std::get<2>(step);
            std::shared_ptr<Tensor> in(Tensor::createDevice(std::vector<int>{outside, axis, inside}, x->getType(),
                                                            dimType));
            _viewOf(in.get(), current);
            std::shared_ptr<Tensor> out(
                Tensor::createDevice(std::vector<int>{outside, 1, inside}, x->getType(), dimType));
            result.extras.push_back(in);
            result.extras.push_back(out);
            result.command.push_back(GeometryComputerUtils::buildReductionCommand(kind, in.get(), out.get()));
            current = out.get();
        }
        _viewOf(o, current);
        return true;
    }
};

void registerReductionGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<ReductionGeometryComputer>(), {OpType_Reduction}, 0);
}

} // namespace VostraKVX
