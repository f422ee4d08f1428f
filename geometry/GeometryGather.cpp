#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/OpQuantUse.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryGather.hpp"
#include "geometry/GeometryLoop.hpp"

namespace VostraKVX {

namespace {

bool _refuse(const Op* op, const char* why) {
    KVX_ERROR("%s %s: %s\n", EnumNameOpType(op->type()), op->name() != nullptr ? op->name()->c_str() : "", why);
    return false;
}

bool _isInt32(const Tensor* t) {
    return t->getType().code == halide_type_int && t->getType().bits == 32;
}

int64_t _product(const Tensor* t, int from, int to) {
    int64_t n = 1;
    for (int i = from; i < to; ++i) {
        n *= t->length(i);
    }
    return n;
}

// An axis given by the content of `input`; false when it has none.
bool _axisFrom(const Tensor* input, int& axis) {
    if (input->host<int32_t>() == nullptr || !_isInt32(input) || TensorUtils::getRawSize(input) < 1) {
        return false;
    }
    axis = input->host<int32_t>()[0];
    return true;
}

} // namespace

// Copies one slice of params per tuple of the offsets; a slice not entirely
// inside params comes out as zeros.
bool buildGatherLoopCommand(const Op* op, Tensor* params, Tensor* tuples, Tensor* output, int tupleCount, int depth,
                            int sliceSize, GeometryComputer::Context& context, CommandBuffer& result, int firstAxis,
                            Tensor* batchOffsets = nullptr) {
    std::vector<int> strides(depth);
    for (int j = 0; j < depth; ++j) {
        strides[j] = (int)_product(params, firstAxis + j + 1, params->dimensions());
    }
    auto O = LoopBuild::tupleOffsets(tuples, tupleCount, strides, batchOffsets, context, result);
    if (O == nullptr) {
        return false;
    }
    auto loop = LoopBuild::loop(3, {0, 1}, {2}, tupleCount);
    loop.commands.push_back(LoopBuild::step(LoopBuild::copyOp(), {2, 0},
                                            {{0, sliceSize, sliceSize, 1}, {0, sliceSize, sliceSize, 1}},
                                            {1, 1, sliceSize}, {sliceSize, 1}, {-1, 1}));
    result.command.push_back(LoopBuild::command(op, std::move(loop), {params, O}, {output}));
    TensorUtils::getDescribe(output)->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
    return true;
}

// Gather and GatherV2: rows along one axis chosen by an index list.
class GatherGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto params = inputs[0];
        auto indices = inputs[1];
        auto output = outputs[0];
        int axis = 0;
        if (inputs.size() == 3 && !_axisFrom(inputs[2], axis)) {
            return _refuse(op, "its axis input has no int32 content");
        }
        if (op->param_type() == OpParameter_AxisParam && op->param_as_AxisParam() != nullptr) {
            axis = op->param_as_AxisParam()->axis();
        }
        const int rank = params->dimensions();
        if (axis < 0) {
            axis += rank;
        }
        if (axis < 0 || axis >= rank || !_isInt32(indices)) {
            return _refuse(op, "its axis is outside params or its indices are not int32");
        }
        const int count = (int)(TensorUtils::getRawSize(indices));
        const int outside = (int)_product(params, 0, axis);
        const int inside = (int)_product(params, axis + 1, rank);
        const int extent = params->length(axis);
        const bool constant = TensorUtils::getDescribe(indices)->usage == TensorDescribe::USAGE_CONSTANT &&
                              indices->host<int32_t>() != nullptr;
        if (count > 2 || !constant) {
            auto loop = LoopBuild::loop(3, {0, 1}, {2}, count);
            loop.commands.push_back(LoopBuild::step(LoopBuild::copyOp(), {2, 0},
                                                    {{0, inside * count, inside, 1}, {0, inside * extent, inside, 1}},
                                                    {outside, 1, inside}, {inside, inside}, {-1, 1}));
            result.command.push_back(LoopBuild::command(op, std::move(loop), {params, indices}, {output}));
            TensorUtils::getDescribe(output)->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
            return true;
        }
        auto des = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        for (int i = 0; i < count; ++i) {
            const int m = indices->host<int32_t>()[i];
            if (m < 0 || m >= extent) {
                continue; // its rows stay zero
            }
            Tensor::InsideDescribe::Region r;
            r.origin = params;
            r.size[0] = 1;
            r.size[1] = outside;
            r.size[2] = inside;
            r.source.offset = m * inside;
            r.source.stride[0] = 0;
            r.source.stride[1] = inside * extent;
            r.source.stride[2] = 1;
            r.destination.offset = i * inside;
            r.destination.stride[0] = 1;
            r.destination.stride[1] = inside * count;
            r.destination.stride[2] = 1;
            des->regions.push_back(r);
        }
        return true;
    }
};

// GatherND: slices of params named by index tuples; with batch dimensions b,
// tuple t reads inside batch position t / (tuples per batch).
class GatherNDGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto params = inputs[0];
        auto indices = inputs[1];
        int batchDims = 0;
        if (op->param_type() == OpParameter_AxisParam && op->param_as_AxisParam() != nullptr) {
            batchDims = op->param_as_AxisParam()->axis();
        }
        const int ir = indices->dimensions();
        if (ir < 1 || !_isInt32(indices)) {
            return _refuse(op, "its indices are not int32 tuples");
        }
        const int depth = indices->length(ir - 1);
        if (batchDims < 0 || batchDims >= ir || batchDims + depth > params->dimensions()) {
            return _refuse(op, "its batch dimensions and tuple depth do not fit params");
        }
        for (int i = 0; i < batchDims; ++i) {
            if (indices->length(i) != params->length(i)) {
                return _refuse(op, "its indices and params differ on a batch dimension");
            }
        }
        const int tupleCount = (int)_product(indices, 0, ir - 1);
        const int sliceSize = (int)_product(params, batchDims + depth, params->dimensions());
        if (tupleCount == 0 || depth == 0 || sliceSize == 0) {
            if (depth == 0 && tupleCount > 0 && sliceSize > 0) {
                return _refuse(op, "its index tuples are empty");
            }
            TensorUtils::getDescribe(outputs[0])->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            TensorUtils::getDescribe(outputs[0])->regions.clear();
            return true;
        }
        Tensor* batchOffsets = nullptr;
        if (batchDims > 0) {
            const int batches = (int)_product(params, 0, batchDims);
            const int perBatch = batches > 0 ? tupleCount / batches : 0;
            const int batchSize = (int)_product(params, batchDims, params->dimensions());
            auto table = context.allocConst(op, {tupleCount, 1}, halide_type_of<int32_t>(), Tensor::DIMENSION_NHWC);
            if (table == nullptr) {
                return false;
            }
            result.extras.push_back(table);
            for (int t = 0; t < tupleCount; ++t) {
                table->host<int32_t>()[t] = (t / perBatch) * batchSize;
            }
            batchOffsets = table.get();
        }
        return buildGatherLoopCommand(op, params, indices, outputs[0], tupleCount, depth, sliceSize, context, result,
                                      batchDims, batchOffsets);
    }
};

// Column k of the tuples: coordinate k of each element, from constants.
Tensor* elementTuples(const Op* op, Tensor* indices, int axis, int rank, GeometryComputer::Context& context,
                      CommandBuffer& result) {
    const int M = (int)TensorUtils::getRawSize(indices);
    auto F = LoopBuild::intTemp({M}, result);
    GeometryComputerUtils::makeContiguousView(F, indices, 0, M, 0);
    std::vector<Tensor::InsideDescribe::Region> regions;
    for (int k = 0; k < rank; ++k) {
        Tensor* origin = F;
        if (k != axis) {
            auto coordinates = context.allocConst(op, {M}, halide_type_of<int32_t>(), Tensor::DIMENSION_NHWC);
            if (coordinates == nullptr) {
                return nullptr;
            }
            result.extras.push_back(coordinates);
            const int extent = k < indices->dimensions() ? indices->length(k) : 1;
            const int inner = (int)_product(indices, k + 1, indices->dimensions());
            for (int e = 0; e < M; ++e) {
                coordinates->host<int32_t>()[e] = (e / inner) % extent;
            }
            origin = coordinates.get();
        }
        Tensor::InsideDescribe::Region r;
        r.origin = origin;
        r.size[2] = M;
        r.destination.offset = k;
        r.destination.stride[2] = rank;
        regions.push_back(r);
    }
    auto T = LoopBuild::intTemp({M, rank}, result);
    auto des = TensorUtils::getDescribe(T);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions = regions;
    return T;
}

bool elementAxis(const Op* op, const std::vector<Tensor*>& inputs, size_t position, int rank, Tensor* indices,
                 int& axis) {
    axis = 0;
    if (inputs.size() > position && !_axisFrom(inputs[position], axis)) {
        return _refuse(op, "its axis input has no int32 content");
    }
    if (axis < 0) {
        axis += rank;
    }
    if (axis < 0 || axis >= rank || !_isInt32(indices) || indices->dimensions() != rank) {
        return _refuse(op, "its axis, index type or index rank does not fit its data");
    }
    return true;
}

// GatherElements: every element of the output reads data at its own
// coordinates with the axis coordinate taken from indices.
class GatherElementsGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto data = inputs[0];
        auto indices = inputs[1];
        const int rank = data->dimensions();
        int axis;
        if (!elementAxis(op, inputs, 2, rank, indices, axis)) {
            return false;
        }
        const int M = (int)TensorUtils::getRawSize(indices);
        if (M == 0) {
            TensorUtils::getDescribe(outputs[0])->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            TensorUtils::getDescribe(outputs[0])->regions.clear();
            return true;
        }
        auto T = elementTuples(op, indices, axis, rank, context, result);
        if (T == nullptr) {
            return false;
        }
        return buildGatherLoopCommand(op, data, T, outputs[0], M, rank, 1, context, result, 0);
    }
};

void registerGatherGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<GatherGeometryComputer>(), {OpType_Gather, OpType_GatherV2}, 2);
    // Their region copies move values: the output keeps the data's quantization record.
    declareOpQuantUse(OpType_Gather, OpQuantUse{true, false, nullptr, -1});
    declareOpQuantUse(OpType_GatherV2, OpQuantUse{true, false, nullptr, -1});
    GeometryComputerRegistry::insert(std::make_shared<GatherNDGeometryComputer>(), {OpType_GatherND}, 2);
    GeometryComputerRegistry::insert(std::make_shared<GatherElementsGeometryComputer>(), {OpType_GatherElements}, 2);
}

} // namespace VostraKVX
