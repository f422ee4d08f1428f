/*
 * Produces a repeated value, zeros, or ones on a diagonal without adding a command, by describing
 * regions on a virtual output. The lowerings rest on two properties of regions: a source stride of
 * 0 repeats one element, and elements that no region covers are zero. The description belongs to
 * the output tensor and outlives the call, so each successful path clears or replaces the region
 * list that an earlier run may have left.
 */
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Every element takes the first element of input 1.
class FillGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto output = outputs[0];
        auto des    = TensorUtils::getDescribe(output);
        // Cleared ahead of the early returns, so an empty output does not keep regions from a
        // previous shape.
        des->regions.clear();
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        // A scalar output is one element and gets the value too.
        int64_t count = TensorUtils::getRawSize(output);
        if (count == 0) {
            return true;
        }
        if (TensorUtils::getRawSize(inputs[1]) < 1) {
            KVX_ERROR("Fill [%s]: the value is empty\n", shapeOpName(op));
            return false;
        }
        Tensor::InsideDescribe::Region region;
        // A single run along the innermost dimension covers the output whatever its rank: shape
        // {2, 3} gives a count of 6. Source stride 0 keeps the read on the first value, so further
        // values in input 1 are ignored.
        region.size[2]          = (int32_t)count;
        region.source.stride[2] = 0;
        region.origin           = inputs[1];
        des->regions.push_back(region);
        return true;
    }
};

// All zero: a virtual tensor without regions.
class ZerosLikeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (outputs.empty()) {
            return false;
        }
        // The inputs are not looked at; the output's own shape is enough.
        auto des         = TensorUtils::getDescribe(outputs[0]);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        return true;
    }
};

// Ones on the k-th diagonal of every matrix of the last two dimensions.
class EyeLikeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (outputs.empty()) {
            return false;
        }
        auto output = outputs[0];
        int rank    = output->dimensions();
        if (rank < 2) {
            KVX_ERROR("EyeLike [%s]: needs at least two dimensions\n", shapeOpName(op));
            return false;
        }
        int k = 0;
        // The second input is optional; without it k stays 0, the main diagonal. A positive k lies
        // above it and a negative one below.
        if (inputs.size() == 2) {
            const int32_t* values = nullptr;
            int count             = 0;
            if (!readIntContent(inputs[1], values, count) || count < 1) {
                KVX_ERROR("EyeLike [%s]: the diagonal is not readable\n", shapeOpName(op));
                return false;
            }
            k = values[0];
        }
        // The diagonal's offsets and strides are products of output extents.
        if (!TensorUtils::isAddressable(output)) {
            KVX_ERROR("EyeLike [%s]: the output is too large to address\n", shapeOpName(op));
            return false;
        }
        const int rows = output->length(rank - 2);
        const int cols = output->length(rank - 1);
        // A rank-3 output is a batch of matrices; any other rank gets the
        // diagonal of its first matrix only.
        const int batch = rank == 3 ? output->length(0) : 1;
        auto des         = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        // Such a k misses the matrix: with 3 rows and 4 columns the usable range is -2 to 3. The
        // test also has to precede -k * cols and rows + k, so that an extreme k cannot overflow
        // them.
        if (k <= -rows || k >= cols || TensorUtils::getRawSize(output) == 0) {
            des->regions.clear();
            return true;
        }
        auto type = output->getType();
        // One scalar is the source of the whole diagonal. It is made in the output's element type
        // because the region moves it without a conversion.
        auto one  = context.allocConst(op, {}, type, Tensor::DIMENSION_NHWC);
        if (one == nullptr || one->host<void>() == nullptr) {
            return false;
        }
        // Unchanged operators keep their commands across resizes: the constant
        // lives as long as they do.
        result.extras.push_back(one);
        _writeOne(one->host<uint8_t>(), type);
        des->regions.resize(1);
        auto& region                 = des->regions[0];
        region                       = Tensor::InsideDescribe::Region();
        region.origin                = one.get();
        region.source.stride[0]      = 0;
        region.source.stride[1]      = 0;
        region.size[0]               = batch;
        // Length of the diagonal inside the matrix. With 3 rows and 4 columns, k 1 gives min(3, 3)
        // = 3 elements at offsets 1, 6 and 11, and k -1 gives min(2, 4) = 2 elements at offsets 4
        // and 9.
        region.size[1]               = k >= 0 ? std::min(rows, cols - k) : std::min(rows + k, cols);
        region.destination.offset    = k >= 0 ? k : -k * cols;
        region.destination.stride[0] = rows * cols;
        // One row down and one column to the right.
        region.destination.stride[1] = cols + 1;
        return true;
    }

private:
    // The value 1 in the element type, at its own width.
    static void _writeOne(uint8_t* dst, halide_type_t type) {
        // Rounded up, so a 1-bit type still takes one byte. Zeroing the element first lets the
        // integer case write just its lowest byte.
        int bytes = (type.bits + 7) / 8;
        ::memset(dst, 0, bytes);
        if (type.code == halide_type_float && type.bits == 32) {
            float v = 1.0f;
            ::memcpy(dst, &v, 4);
        } else if (type.code == halide_type_float && type.bits == 64) {
            double v = 1.0;
            ::memcpy(dst, &v, 8);
        } else if (type.code == halide_type_float && type.bits == 16) {
            // Half precision 1.0: sign 0, the exponent bias 15 in bits 10 to 14, fraction 0.
            uint16_t v = 0x3C00;
            ::memcpy(dst, &v, 2);
        } else if (type.code == halide_type_bfloat && type.bits == 16) {
            // Bfloat16 keeps the upper half of a 32-bit float, so 1.0 has its exponent 127 in bits
            // 7 to 14.
            uint16_t v = 0x3F80;
            ::memcpy(dst, &v, 2);
        } else if (bytes > 0) {
            dst[0] = 1; // little-endian integer 1 of any width
        }
    }
};

void registerFillGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<FillGeometryComputer>(), {OpType_Fill}, 0);
    // Both operators get the same empty region list.
    GeometryComputerRegistry::insert(std::make_shared<ZerosLikeGeometryComputer>(),
                                     {OpType_ZerosLike, OpType_ZeroGrad}, 0);
    GeometryComputerRegistry::insert(std::make_shared<EyeLikeGeometryComputer>(), {OpType_EyeLike}, 0);
}

} // namespace VostraKVX
