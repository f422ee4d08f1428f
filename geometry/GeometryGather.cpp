/*
 * Lowers gathers to loops that copy one slice of the source per index, with short constant index
 * lists turned into plain regions instead. Gather steers its loop by the indices themselves;
 * GatherND and GatherElements go through buildGatherLoopCommand, which turns index tuples into
 * element offsets, GatherElements after expanding its indices to full coordinates. Sizes are
 * computed in 64 bits and range-checked before they are narrowed to int. The update methods
 * rewrite an earlier build in place, so they depend on the order of commands, temporaries and
 * views that the compute methods produce.
 */
#include <stdint.h>
#include <initializer_list>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/OpQuantUse.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryGather.hpp"
#include "geometry/GeometryLoop.hpp"
#include "geometry/GeometryPackedLayout.hpp"

namespace VostraKVX {

namespace {

bool _refuse(const Op* op, const char* why) {
    KVX_ERROR("%s %s: %s\n", EnumNameOpType(op->type()), op->name() != nullptr ? op->name()->c_str() : "", why);
    return false;
}

bool _isInt32(const Tensor* t) {
    return t->getType().code == halide_type_int && t->getType().bits == 32;
}

// Saturated, so that a range check refuses what does not fit.
int64_t _product(const Tensor* t, int from, int to) {
    // The range includes from and excludes to. An empty range gives 1, the right slice size behind
    // the last axis. For {2, 3, 4}, 0 to 1 gives 2 and 2 to 3 gives 4.
    int64_t n = 1;
    for (int i = from; i < to; ++i) {
        n = saturatedProduct(n, t->length(i));
    }
    return n;
}

// An axis given by the content of `input`; false when it has none.
bool _axisFrom(const Tensor* input, int& axis) {
    // Content that is not on the host cannot be read while the geometry is computed, so the
    // pointer is tested before the value is used. A failure leaves axis as it was.
    if (input->host<int32_t>() == nullptr || !_isInt32(input) || TensorUtils::getRawSize(input) < 1) {
        return false;
    }
    axis = input->host<int32_t>()[0];
    return true;
}

// Axis, count and the products around the axis of a Gather, or what does not
// fit (the caller says it, or stays silent on an update).
struct GatherSizes {
    int axis = 0;
    // Kept in 64 bits until fitsIndexRange has accepted them. For params {2, 3, 4}, axis 1 and
    // five indices: outside 2, inside 4, extent 3 and count 5.
    int64_t count = 0, outside = 1, inside = 1, extent = 0;
};

enum class GatherFit { OK, NO_AXIS_CONTENT, BAD_AXIS, TOO_LARGE };

GatherFit _gatherSizes(const Op* op, const std::vector<Tensor*>& inputs, GatherSizes& g) {
    auto params = inputs[0];
    auto indices = inputs[1];
    g.axis = 0;
    // An axis input counts in the three-input form. An AxisParam is read afterwards and replaces
    // what the input gave.
    if (inputs.size() == 3 && !_axisFrom(inputs[2], g.axis)) {
        return GatherFit::NO_AXIS_CONTENT;
    }
    if (op->param_type() == OpParameter_AxisParam && op->param_as_AxisParam() != nullptr) {
        g.axis = op->param_as_AxisParam()->axis();
    }
    const int rank = params->dimensions();
    // A negative axis counts from the end: -1 on rank 3 becomes 2. Params of rank 0 have no axis
    // and fail the test that follows.
    if (g.axis < 0) {
        g.axis += rank;
    }
    if (g.axis < 0 || g.axis >= rank || !_isInt32(indices)) {
        return GatherFit::BAD_AXIS;
    }
    g.count = TensorUtils::getRawSize(indices);
    g.outside = _product(params, 0, g.axis);
    g.inside = _product(params, g.axis + 1, rank);
    g.extent = params->length(g.axis);
    // Offsets reach inside * count in the output and inside * extent in params.
    if (!fitsIndexRange({g.outside, g.count, saturatedProduct(g.inside, g.count), saturatedProduct(g.inside, g.extent)})) {
        return GatherFit::TOO_LARGE;
    }
    return GatherFit::OK;
}

// Tuple count, depth and slice size of a GatherND; false with the reason when it does not fit.
struct GatherNDSizes {
    int batchDims = 0;
    // For params {2, 3, 4} and indices {5, 2} there are 5 tuples of depth 2, and each names a
    // slice of 4 elements.
    int64_t tupleCount = 0, depth = 0, sliceSize = 0;
};

// Each path that returns false sets why, so the caller can print it without a null test.
bool _gatherNDSizes(const Op* op, Tensor* params, Tensor* indices, GatherNDSizes& g, const char*& why) {
    if (op->param_type() == OpParameter_AxisParam && op->param_as_AxisParam() != nullptr) {
        g.batchDims = op->param_as_AxisParam()->axis();
    }
    const int ir = indices->dimensions();
    if (ir < 1 || !_isInt32(indices)) {
        why = "its indices are not int32 tuples";
        return false;
    }
    g.depth = indices->length(ir - 1);
    // The last dimension of indices is the tuple itself, so batchDims stays below ir. The sum
    // bounds the axes that the tuples address, which buildGatherLoopCommand reads as firstAxis + j
    // without a further check.
    if (g.batchDims < 0 || g.batchDims >= ir || g.batchDims + g.depth > params->dimensions()) {
        why = "its batch dimensions and tuple depth do not fit params";
        return false;
    }
    // Equal extents make tupleCount a multiple of the number of batches, which the split into
    // tuples per batch needs.
    for (int i = 0; i < g.batchDims; ++i) {
        if (indices->length(i) != params->length(i)) {
            why = "its indices and params differ on a batch dimension";
            return false;
        }
    }
    g.tupleCount = _product(indices, 0, ir - 1);
    g.sliceSize = _product(params, g.batchDims + (int)g.depth, params->dimensions());
    // Offsets address params; the tuples and the output are copied by 32-bit regions and steps.
    if (!fitsIndexRange({_product(params, 0, params->dimensions()), g.tupleCount, saturatedProduct(g.tupleCount, g.depth),
                         saturatedProduct(g.tupleCount, g.sliceSize)})) {
        why = "its shapes pass the 32-bit range of region and loop fields";
        return false;
    }
    return true;
}

} // namespace

// Zero passes, as an empty extent is a valid size, and INT32_MAX itself still fits. Products
// should be saturated before they come here, since a wrapped one could fall back into the range.
bool fitsIndexRange(std::initializer_list<int64_t> extents) {
    for (auto e : extents) {
        if (e < 0 || e > INT32_MAX) {
            return false;
        }
    }
    return true;
}

// Copies one slice of params per tuple of the offsets; a slice not entirely
// inside params comes out as zeros.
bool buildGatherLoopCommand(const Op* op, Tensor* params, Tensor* tuples, Tensor* output, int tupleCount, int depth,
                            int sliceSize, GeometryComputer::Context& context, CommandBuffer& result, int firstAxis,
                            Tensor* batchOffsets = nullptr) {
    std::vector<int> strides(depth), extents(depth);
    for (int j = 0; j < depth; ++j) {
        // The distance in elements between neighbours on axis firstAxis + j. For params {2, 3, 4}
        // and depth 2 the strides are {12, 4}, so tuple (1, 2) starts at 12 + 8 = 20.
        strides[j] = (int)_product(params, firstAxis + j + 1, params->dimensions());
        extents[j] = params->length(firstAxis + j);
    }
    // O holds one element offset per tuple. The commands that compute it have to stand in result
    // ahead of the copy loop, which is therefore appended after this call. batchOffsets, when
    // given, adds the start of the batch that a tuple belongs to.
    auto O = LoopBuild::tupleOffsets(tuples, tupleCount, strides, extents,
                                     (int)_product(params, 0, params->dimensions()), batchOffsets, context, result);
    if (O == nullptr) {
        return false;
    }
    // Loop tensors 0 and 1 are params and O, and tensor 2 is the output; the lists below name the
    // output first. The output has no index tensor (-1) and advances by sliceSize per iteration.
    // Params is steered by tensor 1 with a step of 1, as the offsets already count elements.
    auto loop = LoopBuild::loop(3, {0, 1}, {2}, tupleCount);
    loop.commands.push_back(LoopBuild::step(LoopBuild::copyOp(), {2, 0},
                                            {{0, sliceSize, sliceSize, 1}, {0, sliceSize, sliceSize, 1}},
                                            {1, 1, sliceSize}, {sliceSize, 1}, {-1, 1}));
    result.command.push_back(LoopBuild::command(op, std::move(loop), {params, O}, {output}));
    // The command fills the output, so it must not stay a virtual tensor from an earlier run.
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
        GatherSizes g;
        switch (_gatherSizes(op, inputs, g)) {
            case GatherFit::NO_AXIS_CONTENT:
                return _refuse(op, "its axis input has no int32 content");
            case GatherFit::BAD_AXIS:
                return _refuse(op, "its axis is outside params or its indices are not int32");
            case GatherFit::TOO_LARGE:
                return _refuse(op, "its shapes pass the 32-bit range of region and loop fields");
            case GatherFit::OK:
                break;
        }
        const int count = (int)g.count;
        const int outside = (int)g.outside;
        const int inside = (int)g.inside;
        const int extent = (int)g.extent;
        const bool constant = TensorUtils::getDescribe(indices)->usage == TensorDescribe::USAGE_CONSTANT &&
                              indices->host<int32_t>() != nullptr;
        // A short constant list costs at most two regions. Longer lists, and indices whose values
        // may change, use the loop, which reads them when it runs.
        if (count > 2 || !constant) {
            auto loop = LoopBuild::loop(3, {0, 1}, {2}, count);
            // Iteration i writes at i * inside and reads at indices[i] * inside, so params has a
            // step of inside here, unlike in the offset form. The first stride leads from one
            // outside block to the next: inside * count in the output and inside * extent in
            // params.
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
            // A negative index is not wrapped around; it counts as out of range like one past the
            // end.
            if (m < 0 || m >= extent) {
                continue; // its rows stay zero
            }
            Tensor::InsideDescribe::Region r;
            r.origin = params;
            r.size[0] = 1;
            r.size[1] = outside;
            r.size[2] = inside;
            // For params {2, 3, 4}, axis 1 and indices {2, 0}: index 2 reads from offset 8 with
            // stride 12 and writes from 0 with stride 8, while index 0 reads from 0 and writes
            // from 4.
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

    // Only the loop form is updated: its count, sizes, steps and strides.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        // A build that used regions added no command, so it stops here and is not updated.
        if (result.command.size() != 1 || inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        const auto& cmd = *result.command[0];
        auto loop = LoopBuild::loopOf(cmd);
        GatherSizes g;
        // The loop must still be bound to these very tensors, since the update changes numbers and
        // not operands.
        if (loop == nullptr || cmd.inputs.size() != 2 || cmd.inputs[0] != inputs[0] || cmd.inputs[1] != inputs[1] ||
            _gatherSizes(op, inputs, g) != GatherFit::OK) {
            return false;
        }
        const int count = (int)g.count, outside = (int)g.outside, inside = (int)g.inside, extent = (int)g.extent;
        // The setters below repeat the values of the loop form in onComputeGeometry, so a change
        // there has to be made here too. Their chain stops at the first one that returns false,
        // with the fields before it already rewritten.
        TensorUtils::getDescribe(outputs[0])->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        // Views of the step: 0 the output, 1 params.
        return LoopBuild::setLoopNumber(loop, count) && LoopBuild::setStepStep(loop, 0, 0, inside) &&
               LoopBuild::setStepStep(loop, 0, 1, inside) && LoopBuild::setStepSize(loop, 0, 0, outside) &&
               LoopBuild::setStepSize(loop, 0, 2, inside) && LoopBuild::setViewStride(loop, 0, 0, 0, inside * count) &&
               LoopBuild::setViewStride(loop, 0, 0, 1, inside) &&
               LoopBuild::setViewStride(loop, 0, 1, 0, inside * extent) &&
               LoopBuild::setViewStride(loop, 0, 1, 1, inside);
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
        GatherNDSizes g;
        const char* why = nullptr;
        if (!_gatherNDSizes(op, params, indices, g, why)) {
            return _refuse(op, why);
        }
        const int batchDims = g.batchDims;
        const int tupleCount = (int)g.tupleCount;
        const int depth = (int)g.depth;
        const int sliceSize = (int)g.sliceSize;
        // An empty result needs no copy, and leaving here keeps zero counts out of the divisions
        // and the loop below. Tuples of depth 0 that would still have to deliver elements are
        // refused.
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
            // tupleCount is not zero here and the batch extents of indices and params agree, so
            // batches and perBatch are both at least 1.
            const int batches = (int)_product(params, 0, batchDims);
            const int perBatch = batches > 0 ? tupleCount / batches : 0;
            const int batchSize = (int)_product(params, batchDims, params->dimensions());
            auto table = context.allocConst(op, {tupleCount, 1}, halide_type_of<int32_t>(), Tensor::DIMENSION_NHWC);
            if (table == nullptr) {
                return false;
            }
            result.extras.push_back(table);
            for (int t = 0; t < tupleCount; ++t) {
                // With params {2, 3, 4}, one batch dimension and indices {2, 5, 1} there are 5
                // tuples per batch and 12 elements in a batch; tuple 7 lies in batch 1 and gets
                // 12.
                table->host<int32_t>()[t] = (t / perBatch) * batchSize;
            }
            batchOffsets = table.get();
        }
        return buildGatherLoopCommand(op, params, indices, outputs[0], tupleCount, depth, sliceSize, context, result,
                                      batchDims, batchOffsets);
    }

    // Reshapes the offset temporaries of a build without batch dimensions and
    // rewrites the copy loop; the offset commands take the new shapes when
    // they are resized.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        // The leading commands compute the offsets and the last one copies. An earlier build with
        // an empty result added no commands, so it is not accepted.
        if (result.extras.size() != LoopBuild::kOffsetTemporaries || result.command.size() != LoopBuild::kOffsetCommands + 1 ||
            inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto params = inputs[0];
        auto indices = inputs[1];
        const auto& copy = *result.command[LoopBuild::kOffsetCommands];
        auto loop = LoopBuild::loopOf(copy);
        GatherNDSizes g;
        const char* why = nullptr;
        if (loop == nullptr || copy.inputs.size() != 2 || copy.inputs[0] != params ||
            !_gatherNDSizes(op, params, indices, g, why) || g.batchDims != 0 || g.tupleCount == 0 || g.depth == 0 ||
            g.sliceSize == 0) {
            return false;
        }
        const int tupleCount = (int)g.tupleCount, depth = (int)g.depth, sliceSize = (int)g.sliceSize;
        // The build's temporaries in their order; the zero scalar (3) keeps its value.
        LoopBuild::OffsetTables t;
        // The order has to match the one in which the build added its temporaries to extras, as
        // position is the sole link between a tensor and its role. The array needs
        // kOffsetTemporaries entries.
        Tensor** slots[] = {&t.strides,  &t.lastIndex, &t.total,    nullptr,      &t.view,
                            &t.strideRows, &t.lastRows, &t.clampedLow, &t.clamped, &t.outside,
                            &t.products, &t.sums,      &t.anyOutside, &t.penalty, &t.offsets};
        for (size_t i = 0; i < LoopBuild::kOffsetTemporaries; ++i) {
            if (slots[i] != nullptr) {
                *slots[i] = result.extras[i].get();
            }
        }
        // The build's chain ends in the offsets that steer the copy.
        const auto& last = *result.command[LoopBuild::kOffsetCommands - 1];
        // Confirms that the positions mean what is assumed: this command must multiply the clamped
        // indices by the strides, and the last offset command must yield the tensor that the copy
        // reads.
        const auto& product = *result.command[3];
        if (last.outputs != std::vector<Tensor*>{t.offsets} || copy.inputs[1] != t.offsets ||
            product.inputs != std::vector<Tensor*>{t.clamped, t.strideRows} ||
            product.outputs != std::vector<Tensor*>{t.products}) {
            return false;
        }
        // The old depth has to be read before setShape replaces it. Both tables are allocated
        // again when the depth grows: 2 to 3 needs new memory, while 3 to 2 fits in the old. A
        // shape that is not one-dimensional counts as 0 and forces the allocation.
        const int before = t.strides->dimensions() == 1 ? t.strides->length(0) : 0;
        TensorUtils::setShape(t.strides, {depth});
        TensorUtils::setShape(t.lastIndex, {depth});
        if (before < depth && (!context.allocTensor(t.strides) || !context.allocTensor(t.lastIndex))) {
            return false;
        }
        std::vector<int> strides(depth), extents(depth);
        for (int j = 0; j < depth; ++j) {
            // The same tables as in buildGatherLoopCommand with firstAxis 0, which holds because
            // batch dimensions were refused above.
            strides[j] = (int)_product(params, j + 1, params->dimensions());
            extents[j] = params->length(j);
        }
        LoopBuild::fillTupleTables(t, strides, extents, (int)_product(params, 0, params->dimensions()));
        LoopBuild::shapeTupleOffsets(t, indices, tupleCount, depth);
        // The setters leave the step of params alone: it stays 1 whatever the slice size, because
        // the offsets count elements.
        TensorUtils::getDescribe(outputs[0])->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        // Views of the step: 0 the output, 1 params.
        return LoopBuild::setLoopNumber(loop, tupleCount) && LoopBuild::setStepStep(loop, 0, 0, sliceSize) &&
               LoopBuild::setStepSize(loop, 0, 2, sliceSize) && LoopBuild::setViewStride(loop, 0, 0, 0, sliceSize) &&
               LoopBuild::setViewStride(loop, 0, 0, 1, sliceSize) && LoopBuild::setViewStride(loop, 0, 1, 0, sliceSize) &&
               LoopBuild::setViewStride(loop, 0, 1, 1, sliceSize);
    }
};

// Column k of the tuples: coordinate k of each element, from constants.
Tensor* elementTuples(const Op* op, Tensor* indices, int axis, int rank, GeometryComputer::Context& context,
                      CommandBuffer& result) {
    // GatherElements returns before this call when M is 0, so no extent of indices is 0 and the
    // division and remainder below are defined.
    const int M = (int)TensorUtils::getRawSize(indices);
    auto F = LoopBuild::intTemp({M}, result);
    // F is a flat view of indices, so the axis coordinate follows their values at run time, while
    // the other coordinates depend on the shape alone and are fixed now.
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
                // Row-major unravelling: for indices {2, 3}, element 4 has coordinate (4 / 3) % 2
                // = 1 on axis 0 and 4 % 3 = 1 on axis 1.
                coordinates->host<int32_t>()[e] = (e / inner) % extent;
            }
            origin = coordinates.get();
        }
        Tensor::InsideDescribe::Region r;
        r.origin = origin;
        r.size[2] = M;
        // Column k starts at offset k and advances by rank, which interleaves the columns into
        // tuples: with rank 2, column 1 fills offsets 1, 3, 5 and so on.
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

// A missing input at position means axis 0, while one without readable content is refused. On
// success axis lies in 0 to rank - 1.
bool elementAxis(const Op* op, const std::vector<Tensor*>& inputs, size_t position, int rank, Tensor* indices,
                 int& axis) {
    axis = 0;
    if (inputs.size() > position && !_axisFrom(inputs[position], axis)) {
        return _refuse(op, "its axis input has no int32 content");
    }
    if (axis < 0) {
        axis += rank;
    }
    // The ranks must be equal because an element's own coordinates are used as coordinates into
    // the data.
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
        const int64_t elements = TensorUtils::getRawSize(indices);
        // Each element becomes a tuple of rank coordinates and an int32 offset into data.
        if (!fitsIndexRange({saturatedProduct(elements, rank), TensorUtils::getRawSize(data)})) {
            return _refuse(op, "its shapes pass the 32-bit range of region and loop fields");
        }
        const int M = (int)elements;
        if (M == 0) {
            TensorUtils::getDescribe(outputs[0])->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            TensorUtils::getDescribe(outputs[0])->regions.clear();
            return true;
        }
        auto T = elementTuples(op, indices, axis, rank, context, result);
        if (T == nullptr) {
            return false;
        }
        // Slices of one element, with tuples as deep as the data. For data {2, 3}, axis 1 and
        // indices {2, 2}, element 3 holding index 2 becomes tuple (1, 2) and reads offset 1 * 3 +
        // 2 = 5.
        return buildGatherLoopCommand(op, data, T, outputs[0], M, rank, 1, context, result, 0);
    }
};

void registerGatherGeometry() {
    // The loops address the logical order: packed operands are converted around them.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<GatherGeometryComputer>>(),
                                     {OpType_Gather, OpType_GatherV2}, 2);
    // Their region copies move values: the output keeps the data's quantization record.
    declareOpQuantUse(OpType_Gather, OpQuantUse{true, false, nullptr, -1});
    declareOpQuantUse(OpType_GatherV2, OpQuantUse{true, false, nullptr, -1});
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<GatherNDGeometryComputer>>(),
                                     {OpType_GatherND}, 2);
    GeometryComputerRegistry::insert(
        std::make_shared<InPlainLayout<GatherElementsGeometryComputer>>(), {OpType_GatherElements},
        2);
}

} // namespace VostraKVX
