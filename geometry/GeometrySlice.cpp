/*
 * Expresses splitting, unpacking and box slicing as regions on the outputs that point back into
 * input 0, so no command is added to the result. The split walks its outputs in order with a
 * running position on the axis, which makes the order of the outputs significant. The box slice
 * first turns the begins into one start offset, then maps up to three dimensions to the levels of
 * a region and repeats the region for the dimensions further out. Both compare the requested parts
 * with the input's extents before they write offsets, and return false when a part does not fit.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Consecutive parts of input 0 along one axis, one output each.
class SliceGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty()) {
            return false;
        }
        auto input   = inputs[0];
        int rank     = input->dimensions();
        // Unpack keeps its axis in a parameter slot, the other operator in its SliceParam. With no
        // SliceParam the axis stays 0.
        bool unstack = op->type() == OpType_Unpack;
        int axis     = 0;
        if (unstack) {
            axis = readParamSlotInt(op, 0, 0);
        } else if (op->param_as_SliceParam() != nullptr) {
            axis = op->param_as_SliceParam()->axis();
        }
        if (axis < 0) {
            axis += rank;
        }
        if (axis < 0 || axis >= rank) {
            KVX_ERROR("%s [%s]: axis %d outside %d dimensions\n", EnumNameOpType(op->type()), shapeOpName(op), axis,
                   rank);
            return false;
        }
        // Splits the shape around the axis: [2, 6, 4] on axis 1 gives outside = 2, f = 6 and
        // inside = 4. The products are 64-bit so that the size comparison below is not done in
        // int.
        int64_t outside = 1, inside = 1;
        for (int i = 0; i < axis; ++i) {
            outside *= input->length(i);
        }
        for (int i = axis + 1; i < rank; ++i) {
            inside *= input->length(i);
        }
        const int f     = input->length(axis);
        const bool none = TensorUtils::getRawSize(input) == 0;
        // First index on the axis not yet handed to an output. The parts may stop short of f; the
        // remainder is then not referenced.
        int64_t e       = 0;
        for (auto output : outputs) {
            auto des         = TensorUtils::getDescribe(output);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            // An empty input has nothing to point at, so its outputs get an empty region list and
            // skip the fit test.
            if (none) {
                des->regions.clear();
                continue;
            }
            // An unpacked output covers one index and no longer has the axis, so its extent is
            // taken as 1. For a slice of another rank the length cannot be read, and -1 makes the
            // test below fail.
            int g = 1;
            if (!unstack) {
                g = output->dimensions() == rank ? output->length(axis) : -1;
            }
            // The parts must lie inside the input and fill their outputs.
            if (g < 0 || e + g > f || TensorUtils::getRawSize(output) != outside * g * inside) {
                KVX_ERROR("%s [%s]: an output does not fit inside the input\n", EnumNameOpType(op->type()),
                       shapeOpName(op));
                des->regions.clear();
                return false;
            }
            des->regions.resize(1);
            auto& region                 = des->regions[0];
            // Example: for [2, 6, 4] on axis 1, a part of g = 2 that follows one of 3 starts at 3
            // * 4 = 12. Its source strides are 24, 4, 1, its destination strides 8, 4, 1 and its
            // size 2 x 2 x 4, so outer row 1 is read from 36 and written to 8.
            region.source.offset         = (int32_t)(e * inside);
            region.source.stride[0]      = (int32_t)(f * inside);
            region.source.stride[1]      = (int32_t)inside;
            region.source.stride[2]      = 1;
            region.destination.offset    = 0;
            region.destination.stride[0] = (int32_t)(g * inside);
            region.destination.stride[1] = (int32_t)inside;
            region.destination.stride[2] = 1;
            region.size[0]               = (int32_t)outside;
            region.size[1]               = g;
            region.size[2]               = (int32_t)inside;
            region.origin                = input;
            e += g;
        }
        return true;
    }
};

// A box of input 0 from the begins of input 1 with output 0's extents.
class SliceTfGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        int rank    = input->dimensions();
        const int32_t* begins = nullptr;
        // Just the begins are read from an input; the extents of the box are taken from the
        // output's shape, which must be set by now.
        if (!readPerDimensionContent(input, output, inputs[1], begins)) {
            KVX_ERROR("SliceTf [%s]: begins of %d dimensions are not readable\n", shapeOpName(op), rank);
            return false;
        }
        int stride[KVX_MAX_TENSOR_DIM];
        // Row-major strides in elements: [4, 5, 6] gives 30, 6, 1.
        int64_t s = 1;
        for (int i = rank - 1; i >= 0; --i) {
            stride[i] = (int)s;
            s *= input->length(i);
        }
        int64_t start = 0;
        for (int i = 0; i < rank; ++i) {
            int64_t extent = input->length(i);
            // A negative begin counts from the end: with extent 5, -2 becomes 3. An output length
            // of 2 then fits exactly, and a length of 3 is refused.
            int64_t begin  = begins[i] < 0 ? begins[i] + extent : begins[i];
            if (begin < 0 || begin + output->length(i) > extent) {
                KVX_ERROR("SliceTf [%s]: the box leaves dimension %d\n", shapeOpName(op), i);
                return false;
            }
            start += begin * stride[i];
        }
        int kept[KVX_MAX_TENSOR_DIM];
        int k = 0;
        for (int i = 0; i < rank; ++i) {
            // A dimension of length 1 needs no loop, as its begin is already part of `start`.
            // Leaving it out saves a level for a dimension that does need one.
            if (output->length(i) != 1) {
                kept[k++] = i;
            }
        }
        int32_t size[3]      = {1, 1, 1};
        int32_t srcStride[3] = {0, 0, 0};
        int levels           = k < 3 ? k : 3;
        for (int l = 0; l < levels; ++l) {
            // The innermost kept dimensions take the last levels. An output of [2, 1, 3, 4, 5]
            // keeps 0, 2, 3 and 4: dimensions 2, 3 and 4 fill the levels and dimension 0 is
            // unrolled into n = 2 regions. Unused outer levels stay at size 1 with stride 0.
            int dim            = kept[k - levels + l];
            size[3 - levels + l]      = output->length(dim);
            srcStride[3 - levels + l] = stride[dim];
        }
        int unrolled = k - levels;
        int64_t n    = 1;
        for (int u = 0; u < unrolled; ++u) {
            n *= output->length(kept[u]);
        }
        auto des = TensorUtils::getDescribe(output);
        des->regions.resize((size_t)n);
        if (n <= 0) {
            return true;
        }
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        int64_t elements = (int64_t)size[0] * size[1] * size[2];
        for (int64_t j = 0; j < n; ++j) {
            int64_t rest   = j;
            int64_t offset = start;
            // Reads j as a number whose digits are the unrolled coordinates, the innermost
            // changing fastest. With extents 2 and 3, j = 4 gives 4 % 3 = 1 and then 1, the
            // coordinates (1, 1).
            for (int u = unrolled - 1; u >= 0; --u) {
                int extent = output->length(kept[u]);
                offset += (rest % extent) * stride[kept[u]];
                rest /= extent;
            }
            auto& region                 = des->regions[(size_t)j];
            region.source.offset         = (int32_t)offset;
            // The regions follow the output's row-major order, so region j fills the j-th run of
            // `elements` without gaps.
            region.destination.offset    = (int32_t)(j * elements);
            for (int l = 0; l < 3; ++l) {
                region.source.stride[l] = srcStride[l];
                region.size[l]          = size[l];
            }
            region.destination.stride[0] = size[1] * size[2];
            region.destination.stride[1] = size[2];
            region.destination.stride[2] = 1;
            region.origin                = input;
        }
        return true;
    }
};

void registerSliceGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<SliceGeometryComputer>(), {OpType_Slice, OpType_Unpack}, 0);
    GeometryComputerRegistry::insert(std::make_shared<SliceTfGeometryComputer>(), {OpType_SliceTf}, 0);
}

} // namespace VostraKVX
