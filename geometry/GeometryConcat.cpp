/*
 * Joins tensors along one axis by describing output 0 as virtual, with one region for each
 * non-empty input. The axis is read from the operator, made non-negative and checked, and the
 * output shape is folded into three extents around it: outside, total and inside. The inputs are
 * then walked in order with a running position e on the axis, so their order decides their place.
 * An input that does not fill its slab clears the regions and refuses the operator.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// One region per non-empty input, laid along the axis of output 0.
class ConcatGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (outputs.empty()) {
            return false;
        }
        // AxisParam::axis is field 0; QuantizedConcatParam::axis and
        // PackParam::axis are field 1.
        int axis   = 0;
        bool stack = false;
        if (op->type() == OpType_Concat) {
            axis = readParamSlotInt(op, 0, 0);
        } else if (op->type() == OpType_QuantizedConcat) {
            axis = readParamSlotInt(op, 1, 0);
        } else if (op->type() == OpType_Pack) {
            // Pack inputs lack the joined axis, so each one takes a thickness of 1 along it.
            axis  = readParamSlotInt(op, 1, 0);
            stack = true;
        }
        auto output = outputs[0];
        int rank    = output->dimensions();
        // An axis of -1 on a rank 4 output becomes 3.
        if (axis < 0) {
            axis += rank;
        }
        if (axis < 0 || axis >= rank) {
            KVX_ERROR("%s [%s]: axis %d outside %d dimensions\n", EnumNameOpType(op->type()), shapeOpName(op), axis,
                   rank);
            return false;
        }
        // Slab extents, strides and offsets below are products of output extents.
        if (!TensorUtils::isAddressable(output)) {
            KVX_ERROR("%s [%s]: the output is too large to address\n", EnumNameOpType(op->type()), shapeOpName(op));
            return false;
        }
        auto des         = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        des->regions.reserve(inputs.size());
        int64_t outside = 1, inside = 1;
        for (int i = 0; i < axis; ++i) {
            outside *= output->length(i);
        }
        for (int i = axis + 1; i < rank; ++i) {
            inside *= output->length(i);
        }
        const int total = output->length(axis);
        // An output without elements is finished with no regions, before any input is looked at.
        if (outside <= 0 || inside <= 0 || total <= 0) {
            return true;
        }
        int e = 0;
        for (auto input : inputs) {
            int64_t count = TensorUtils::getRawSize(input);
            // An empty input adds no region and leaves e where it is.
            if (count == 0) {
                continue;
            }
            // An axis the input does not have gives -1, which the next check refuses.
            int g = stack ? 1 : (axis < input->dimensions() ? input->length(axis) : -1);
            // Each input must fill exactly its slab of the output.
            if (g < 0 || (int64_t)e + g > total || count != outside * g * inside) {
                KVX_ERROR("%s [%s]: an input does not fit the output\n", EnumNameOpType(op->type()), shapeOpName(op));
                des->regions.clear();
                return false;
            }
            // Joining [2, 3] and [2, 5] on axis 1 gives outside 2, inside 1 and total 8. The
            // second input starts at e = 3: it reads rows 5 apart and writes them 8 apart from
            // offset 3, with size {2, 5, 1}.
            Tensor::InsideDescribe::Region region;
            region.source.offset         = 0;
            region.source.stride[0]      = (int32_t)(g * inside);
            region.source.stride[1]      = (int32_t)inside;
            region.source.stride[2]      = 1;
            region.destination.offset    = (int32_t)(e * inside);
            region.destination.stride[0] = (int32_t)(total * inside);
            region.destination.stride[1] = (int32_t)inside;
            region.destination.stride[2] = 1;
            region.size[0]               = (int32_t)outside;
            region.size[1]               = g;
            region.size[2]               = (int32_t)inside;
            region.origin                = input;
            des->regions.push_back(region);
            e += g;
        }
        return true;
    }
};

void registerConcatGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<ConcatGeometryComputer>(),
                                     {OpType_QuantizedConcat, OpType_Concat, OpType_Pack}, 0);
}

} // namespace VostraKVX
