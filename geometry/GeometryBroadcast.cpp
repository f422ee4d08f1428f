/*
 * Makes the output a virtual tensor whose regions repeat the input, so no command is added to the
 * result. The shapes are checked first because makeBroadcastView returns nothing and, on a
 * mismatch, leaves the output without regions.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Input 0 widened to output 0's shape.
class BroadcastToGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        // With the flag the shape takes the target as given, unchecked: the view
        // would read past the input unless every extent broadcasts.
        int n = output->dimensions();
        int d = input->dimensions();
        // Axes are compared from the last one back. Input [3, 1] fits output [2, 3, 4]: 1
        // stretches to 4, 3 equals 3, and the missing leading axis is free. A shape that fails
        // here is still accepted if the element counts agree, since the view is then one full
        // slice.
        bool fits = d <= n;
        for (int k = 1; fits && k <= d; ++k) {
            int a = input->length(d - k);
            fits  = a == 1 || a == output->length(n - k);
        }
        if (!fits && TensorUtils::getRawSize(input) != TensorUtils::getRawSize(output)) {
            KVX_ERROR("BroadcastTo [%s]: the input does not broadcast to the target shape\n", shapeOpName(op));
            return false;
        }
        int flag = readParamSlotInt(op, 0, 0) != 0 ? 1 : 0;
        RegionConvertUtils::makeBroadcastView(input, output, flag);
        return true;
    }
};

void registerBroadcastToGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<BroadcastToGeometryComputer>(), {OpType_BroadcastTo}, 0);
}

} // namespace VostraKVX
