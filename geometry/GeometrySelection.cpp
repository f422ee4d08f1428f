/*
 * Prepares select, determinant and top-k operators for execution by emitting one command whose
 * operands have the layout the operator wants. Where an operand or result has another shape, it
 * goes through a virtual tensor, which holds no data of its own but regions that say which
 * elements to take from an origin tensor. The command holds raw pointers, so tensors made here are
 * also pushed to result.extras, which keeps them alive. On the input side a view reads the
 * original tensor; on the output side the operator's own output becomes the view and the command
 * writes a new tensor behind it.
 */
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryPackedLayout.hpp"

namespace VostraKVX {

namespace {

// Treats size() as a byte count and rounds the element width up to whole bytes: 96 bytes of a
// 32-bit type give 24 elements. A type of 0 bits yields 0 instead of a division by zero.
int64_t _elements(const Tensor* t) {
    const int width = (t->getType().bits + 7) / 8;
    return width > 0 ? (int64_t)t->size() / width : 0;
}

// The tensors are passed as raw pointers, so a temporary named here must also be placed in
// result.extras by the caller.
std::shared_ptr<Command> _command(const Op* op, const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs) {
    auto cmd = std::make_shared<Command>();
    cmd->op = op;
    cmd->inputs = inputs;
    cmd->outputs = outputs;
    return cmd;
}

// A tensor of `shape` that is the single region `region` over its origin.
std::shared_ptr<Tensor> _view(const std::vector<int>& shape, const Tensor* like,
                              const Tensor::InsideDescribe::Region& region) {
    std::shared_ptr<Tensor> t(Tensor::createDevice(shape, like->getType(), like->getDimensionType()));
    auto des = TensorUtils::getDescribe(t.get());
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    // The list is replaced by this one region, so the region alone has to fill the whole of
    // `shape`.
    des->regions = {region};
    return t;
}

// Levels run from outermost to innermost: step (a, b, c) reads a*src[0] + b*src[1] + c*src[2] and
// writes the same sum over dst, counted in elements. Offsets keep the defaults of a new Region.
Tensor::InsideDescribe::Region _region(Tensor* origin, const int src[3], const int dst[3], const int size[3]) {
    Tensor::InsideDescribe::Region r;
    r.origin = origin;
    for (int i = 0; i < 3; ++i) {
        r.source.stride[i] = src[i];
        r.destination.stride[i] = dst[i];
        r.size[i] = size[i];
    }
    return r;
}

} // namespace

// Select reads condition, a and b of the output's element count or of one element.
class SelectGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto O = outputs[0];
        const int64_t n = _elements(O);
        std::vector<Tensor*> ins(inputs.begin(), inputs.begin() + 3);
        for (int k = 0; k < 3; ++k) {
            // Counts are compared, not shapes. For an output of 24 elements, an operand of 24 is
            // passed on as it is, while a single element is widened by a view.
            if (_elements(ins[k]) == n) {
                continue;
            }
            std::shared_ptr<Tensor> view(new Tensor(4, Tensor::DIMENSION_NCHW));
            TensorUtils::copyShape(O, view.get(), true, false);
            // The condition keeps its own type, which may differ from the output's; a and b are
            // read as the output's type.
            view->buffer().type = k == 0 ? ins[k]->getType() : O->getType();
            RegionConvertUtils::makeBroadcastView(ins[k], view.get(), 0);
            // The shared pointer ends with this iteration, so extras must own the view before ins
            // keeps its raw pointer.
            result.extras.push_back(view);
            ins[k] = view.get();
        }
        result.command.push_back(_command(op, ins, outputs));
        return true;
    }
};

// Det runs on [batch, M, M] into [batch].
class DetGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() < 2) {
            return false;
        }
        auto X = inputs[0];
        auto O = outputs[0];
        // The output holds one value per matrix, so its element count is the flattened batch: X of
        // [2, 5, 3, 3] has an output of 10 elements and is viewed as [10, 3, 3].
        const int b = (int)_elements(O);
        const int M = X->length(X->dimensions() - 1);
        auto XV = _view({b, M, M}, X, TensorUtils::makeFullSlice(X));
        result.extras.push_back(XV);
        std::shared_ptr<Tensor> OV(Tensor::createDevice({b}, O->getType(), O->getDimensionType()));
        result.extras.push_back(OV);
        // O keeps its own batch shape and becomes a flat view of OV, the tensor that the command
        // really writes.
        auto des = TensorUtils::getDescribe(O);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions = {TensorUtils::makeFullSlice(OV.get())};
        result.command.push_back(_command(op, {XV.get()}, {OV.get()}));
        return true;
    }
};

// TopKV2 selects along the last axis: another axis is moved last and back.
class TopKV2GeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (outputs.size() != 2 || inputs.size() < 2 || inputs.size() > 3) {
            KVX_ERROR("TopK should have 2 output and 2~3 input, get %lu in and %lu out\n",
                      (unsigned long)inputs.size(), (unsigned long)outputs.size());
            return false;
        }
        auto X = inputs[0];
        const int rank = X->dimensions();
        // Without a third input the last axis is used, which leads to the plain command at the
        // end.
        int axis = rank - 1;
        if (inputs.size() == 3) {
            if (inputs[2]->host<int32_t>() == nullptr) {
                KVX_ERROR("Invalid k or axis\n");
                return false;
            }
            axis = inputs[2]->host<int32_t>()[0];
            if (axis < 0) {
                axis += rank;
            }
        }
        if (inputs.size() == 3 && axis != rank - 1) {
            // A negative axis was wrapped once before this test: at rank 3, -2 becomes 1 and is
            // accepted, while -4 becomes -1 and is refused. The value of k is needed here because
            // it sizes the new tensors.
            if (inputs[1]->host<int32_t>() == nullptr || axis < 0 || axis >= rank) {
                KVX_ERROR("Invalid k or axis\n");
                return false;
            }
            const int k = inputs[1]->host<int32_t>()[0];
            // c multiplies the extents before the axis and d those after it, so X is treated as
            // [c, L, d].
            int c = 1, d = 1;
            for (int i = 0; i < axis; ++i) {
                c *= X->length(i);
            }
            for (int i = axis + 1; i < rank; ++i) {
                d *= X->length(i);
            }
            const int L = X->length(axis);
            // row o * d + i of XV holds X[o, 0..L-1, i]
            const int xs[3] = {L * d, 1, d}, xd[3] = {L * d, L, 1}, xz[3] = {c, d, L};
            // Example: X of [2, 3, 4] with axis 1 has c = 2, L = 3, d = 4. For o = 1, i = 2 and
            // axis index 1 the source is 12 + 2 + 4 = 18, and the destination is 12 + 6 + 1 = 19,
            // which is row 6, column 1 of XV.
            auto XV = _view({c * d, L}, X, _region(X, xs, xd, xz));
            result.extras.push_back(XV);
            auto V = outputs[0], I = outputs[1];
            std::shared_ptr<Tensor> VV(Tensor::createDevice({c * d, k}, V->getType(), V->getDimensionType()));
            std::shared_ptr<Tensor> IV(Tensor::createDevice({c * d, k}, I->getType(), I->getDimensionType()));
            // The way back, from rows of k to [c, k, d]. With c = 2, d = 4, k = 2, the entry o =
            // 1, rank 1, i = 2 is read at 8 + 1 + 4 = 13 (row 6, column 1) and lands at 8 + 4 + 2
            // = 14.
            const int vs[3] = {d * k, 1, k}, vd[3] = {d * k, d, 1}, vz[3] = {c, k, d};
            // Values and indices share one mapping. The indices need no correction, since column l
            // of a row in XV is index l on the original axis.
            for (auto pair : {std::make_pair(V, VV.get()), std::make_pair(I, IV.get())}) {
                auto des = TensorUtils::getDescribe(pair.first);
                des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
                des->regions = {_region(pair.second, vs, vd, vz)};
            }
            result.extras.push_back(VV);
            result.extras.push_back(IV);
            result.command.push_back(_command(op, {XV.get(), inputs[1]}, {VV.get(), IV.get()}));
            return true;
        }
        // The axis input is dropped, because the selection already runs along the last axis when
        // control gets here.
        result.command.push_back(_command(op, {inputs[0], inputs[1]}, outputs));
        return true;
    }
};

void registerDetGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<DetGeometryComputer>(), {OpType_Det}, 0);
}

void registerTopKV2Geometry() {
    // Its execution selects along runs of the logical order: packed operands are converted around it.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<TopKV2GeometryComputer>>(),
                                     {OpType_TopKV2}, 0);
}

void registerSelectGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<SelectGeometryComputer>(), {OpType_Select}, 0);
}

} // namespace VostraKVX
