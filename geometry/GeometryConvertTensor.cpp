/*
 * Expresses a layout conversion as one region of the output that reads the input, adding no
 * command to result; a missing input or output is the only refusal.
 */
#include <memory>
#include <vector>
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"

namespace VostraKVX {

// The target layout is the output's own, set by the shape computer.
class ConvertTensorGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        // Both layouts come from the tensors themselves, so no operator parameter is read here.
        return RegionConvertUtils::makeLayoutConvertView(inputs[0], outputs[0], result);
    }
};

void registerConvertTensorGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<ConvertTensorGeometryComputer>(), {OpType_ConvertTensor}, 0);
}

} // namespace VostraKVX
