/*
 * Writes updates into a copy of a base tensor at positions given by index tuples. Both computers
 * check their shapes against the 32-bit range, bring their operands into the form of tuples plus
 * slices, and hand them to one shared builder. That builder turns the tuples into flat offsets and
 * emits a loop command that first fills the output from the base and then applies the slices in
 * order. When there is nothing to scatter, the output is just a view of the base.
 */
#include <string.h>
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

// The combining code: the BinaryOpParam's operation (ADD when absent), or -1 to overwrite.
int _fuse(const Op* op) {
    // The param type is tested first, so a param of another kind is not read as a BinaryOpParam
    // and means overwrite.
    if (op->param_type() != OpParameter_BinaryOpParam || op->param_as_BinaryOpParam() == nullptr) {
        return -1;
    }
    return op->param_as_BinaryOpParam()->opType();
}

// Saturated at INT64_MAX, so that a range check refuses what does not fit.
int64_t _count(const Tensor* t) {
    return TensorUtils::getRawSize(t);
}

// The output starts as the base, then tuple after tuple the slice t of the
// updates lands at O[t]; a slice not entirely inside the output is skipped.
bool buildScatterLoopCommand(const Op* op, Tensor* tuples, Tensor* updates, Tensor* base, Tensor* output,
                             int tupleCount, int depth, int sliceSize, int outputCount, int fuse,
                             GeometryComputer::Context& context, CommandBuffer& result) {
    // Row-major strides come from dividing the element count by each leading length. An output of
    // 4x5x6 with depth 2 gives 120 / 4 = 30 and 30 / 5 = 6, so tuple (2, 3) points at 2 * 30 + 3 *
    // 6 = 78. A zero length gives stride 0 instead of a division by zero.
    std::vector<int> strides(depth), extents(depth);
    int64_t rest = outputCount;
    for (int j = 0; j < depth; ++j) {
        rest = output->length(j) > 0 ? rest / output->length(j) : 0;
        strides[j] = (int)rest;
        extents[j] = output->length(j);
    }
    auto O = LoopBuild::tupleOffsets(tuples, tupleCount, strides, extents, outputCount, nullptr, context, result);
    if (O == nullptr) {
        return false;
    }
    // The numbers 0, 1, 2 and 3 are tensor slots: updates, offsets, base and output. They must
    // match the order of the operands passed to LoopBuild::command below.
    auto loop = LoopBuild::loop(4, {0, 1, 2}, {3}, tupleCount);
    loop.parallel = false; // later tuples win
    // In iteration t the source starts at t * sliceSize in the updates, while the destination
    // start is looked up in slot 1, the offsets; -1 means no lookup. With a slice of 6, tuple 2
    // reads updates 12 to 17.
    loop.commands.push_back(LoopBuild::step(LoopBuild::copyOp(), {3, 0},
                                            {{0, sliceSize, sliceSize, 1}, {0, sliceSize, sliceSize, 1}},
                                            {1, 1, sliceSize}, {1, sliceSize}, {1, -1}, fuse));
    // A base without dimensions is read with stride 0, so its one value fills all outputCount
    // elements.
    const bool scalarBase = base->dimensions() == 0;
    loop.initCommands.push_back(LoopBuild::step(
        LoopBuild::copyOp(), {3, 2},
        {{0, outputCount, outputCount, 1},
         scalarBase ? LoopBuild::View{0, 0, 0, 0} : LoopBuild::View{0, outputCount, outputCount, 1}},
        {1, 1, outputCount}, {}));
    result.command.push_back(LoopBuild::command(op, std::move(loop), {updates, O, base}, {output}));
    // The loop writes into real memory, so the output must not stay marked as a virtual view.
    TensorUtils::getDescribe(output)->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
    return true;
}

} // namespace

// The last dimension of the indices holds one tuple and the dimensions before it count the tuples.
// Each tuple fixes the leading output dimensions, and the remaining ones form the slice it writes.
class ScatterNdGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto indices = inputs[0];
        auto updates = inputs[1];
        auto output = outputs[0];
        const int fuse = _fuse(op);
        Tensor* base = nullptr;
        // Only the four-input form brings its own base. Element count and type must match the
        // output, while the shape may differ because the base is copied as a flat run.
        if (inputs.size() == 4) {
            base = inputs[3];
            if (_count(base) != _count(output) || base->getType() != output->getType()) {
                KVX_ERROR("ScatterNd %s: its base does not hold the output\n",
                          op->name() != nullptr ? op->name()->c_str() : "");
                return false;
            }
        } else {
            // Without a given base a single zero is enough, since the builder spreads a
            // dimensionless base over the whole output.
            auto zero = context.allocConst(op, {}, updates->getType(), Tensor::DIMENSION_NHWC);
            if (zero == nullptr) {
                return false;
            }
            ::memset(zero->host<void>(), 0, (size_t)(zero->getType().bits + 7) / 8);
            result.extras.push_back(zero);
            base = zero.get();
        }
        // At least one dimension is needed because the tuple length is read from the last one.
        const int ir = indices->dimensions();
        if (ir < 1 || indices->getType() != halide_type_of<int32_t>()) {
            KVX_ERROR("ScatterNd %s: its indices are not int32 tuples\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return false;
        }
        const int depth = indices->length(ir - 1);
        // Indices of 4x2x3 hold 8 tuples of depth 3; a single dimension gives one tuple. The
        // product saturates, so an oversized count reaches the range check below instead of
        // wrapping around.
        int64_t tuples = 1;
        for (int i = 0; i + 1 < ir; ++i) {
            tuples = saturatedProduct(tuples, indices->length(i));
        }
        // Must precede the builder, which reads one output length for each tuple coordinate.
        if (depth > output->dimensions()) {
            KVX_ERROR("ScatterNd %s: its tuples are deeper than the output\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return false;
        }
        // Offsets address the output; the tuples are copied by 32-bit regions.
        if (!fitsIndexRange({_count(output), tuples, saturatedProduct(tuples, depth), _count(updates)})) {
            KVX_ERROR("ScatterNd %s: its shapes pass the 32-bit range of region and loop fields\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return false;
        }
        const int tupleCount = (int)tuples;
        int sliceSize = 1;
        for (int i = depth; i < output->dimensions(); ++i) {
            sliceSize *= output->length(i);
        }
        // The loop needs at least one tuple, one coordinate and a non-empty slice; otherwise the
        // output becomes a view of the base.
        if (tupleCount != 0 && sliceSize != 0 && depth > 0) {
            return buildScatterLoopCommand(op, indices, updates, base, output, tupleCount, depth, sliceSize,
                                           (int)_count(output), fuse, context, result);
        }
        auto des = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions = {TensorUtils::makeFullSlice(base)};
        return true;
    }
};

// Each index is expanded to a full-rank tuple, so the shared builder can treat every update as a
// slice of one element. For data of 3x4 the strides are 4 and 1, and tuple (2, 1) writes element
// 9.
class ScatterElementsGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto data = inputs[0];
        auto indices = inputs[1];
        auto updates = inputs[2];
        auto output = outputs[0];
        const int rank = data->dimensions();
        int axis;
        if (!elementAxis(op, inputs, 3, rank, indices, axis)) {
            return false;
        }
        // The index count is multiplied by the rank because the tuple tensor holds rank
        // coordinates for each index.
        if (!fitsIndexRange({saturatedProduct(_count(indices), rank), _count(output), _count(data)})) {
            KVX_ERROR("ScatterElements %s: its shapes pass the 32-bit range of region and loop fields\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return false;
        }
        const int M = (int)_count(indices);
        if (M == 0) {
            auto des = TensorUtils::getDescribe(output);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            des->regions = {TensorUtils::makeFullSlice(data)};
            return true;
        }
        // Surplus updates are allowed: the flat view below takes only the first M. Fewer would
        // make that view read past their end.
        if (_count(updates) < M) {
            KVX_ERROR("ScatterElements %s: fewer updates than indices\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return false;
        }
        auto U = std::shared_ptr<Tensor>(Tensor::createDevice({M}, updates->getType(), Tensor::DIMENSION_NHWC));
        // result takes ownership because the loop command refers to this view after the function
        // returns.
        result.extras.push_back(U);
        GeometryComputerUtils::makeContiguousView(U.get(), updates, 0, M, 0);
        auto T = elementTuples(op, indices, axis, rank, context, result);
        if (T == nullptr) {
            return false;
        }
        return buildScatterLoopCommand(op, T, U.get(), data, output, M, rank, 1, (int)_count(output), _fuse(op),
                                       context, result);
    }
};

// The builder derives offsets from logical lengths, so another computer that reuses it needs the
// same plain-layout wrapper.
void registerScatterGeometry() {
    // The loops address the logical order: packed operands are converted around them.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<ScatterNdGeometryComputer>>(),
                                     {OpType_ScatterNd}, 2);
    // Its region copies move values: the output keeps the quantization record.
    declareOpQuantUse(OpType_ScatterNd, OpQuantUse{true, false, nullptr, -1});
    GeometryComputerRegistry::insert(
        std::make_shared<InPlainLayout<ScatterElementsGeometryComputer>>(), {OpType_ScatterElements},
        2);
}

} // namespace VostraKVX
