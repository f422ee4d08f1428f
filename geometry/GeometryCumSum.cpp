/*
 * Lowers a running sum or product along one axis to a first slice described by memory regions plus
 * a sequential loop that derives the remaining slices. The axis splits the shape into outside,
 * length and inside, and offsets, strides and steps come from these three numbers. _firstSlice
 * must run before _runningLoop, because the first iteration reads the slice that the regions
 * supply. The output is therefore both an input and the output of the loop command.
 */
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryLoop.hpp"
#include "geometry/GeometryPackedLayout.hpp"

namespace VostraKVX {

namespace {

struct Axis {
    // For a shape of {2, 3, 4} and axis 1 these become outside 2, inside 4 and length 3. The
    // defaults of 1 describe a scalar, which _split leaves untouched.
    int outside = 1, inside = 1, length = 1;
};

// Splits X around axis `a`; false (after a message) when the axis is outside X.
bool _split(const Op* op, const Tensor* X, int a, Axis& s) {
    const int n = X->dimensions();
    if (n == 0) {
        return true; // one element: its own running value
    }
    if (a < -n || a >= n) {
        KVX_ERROR("%s %s: axis %d is outside a tensor of rank %d\n", EnumNameOpType(op->type()),
                  op->name() != nullptr ? op->name()->c_str() : "", a, n);
        return false;
    }
    // The range test has to come first, since the remainder would fold a bad axis into a valid
    // one: with n = 3, -1 rightly becomes 2, but 4 would become 1.
    a = (a + n) % n;
    for (int i = 0; i < n; ++i) {
        if (i < a) {
            s.outside *= X->length(i);
        } else if (i > a) {
            s.inside *= X->length(i);
        }
    }
    s.length = X->length(a);
    return true;
}

// Y's first (or last) slice: a copy of X's, or zeros when exclusive.
void _firstSlice(Tensor* X, Tensor* Y, const Axis& s, bool exclusive, bool reverse) {
    auto des = TensorUtils::getDescribe(Y);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    // Elements that no region covers are zero, so an empty list is the zero slice. Zero is neutral
    // for a sum but not for a product, so the exclusive form suits ADD, and CumProd passes false.
    if (exclusive) {
        des->regions.clear();
        return;
    }
    des->regions.resize(1);
    auto& r = des->regions[0];
    r = Tensor::InsideDescribe::Region();
    r.origin = X;
    // In reverse the run starts at the far end: with inside 4 and length 3 the offset is 8, and
    // the outside repeats lie 12 apart.
    const int offset = reverse ? s.inside * (s.length - 1) : 0;
    r.source.offset = r.destination.offset = offset;
    r.source.stride[0] = r.destination.stride[0] = s.inside * s.length;
    r.size[0] = s.outside;
    r.size[1] = s.inside;
}

// Y[k] = Y[k -/+ 1] op X[k or its neighbour], one slice per iteration, in order.
void _runningLoop(const Op* op, Tensor* X, Tensor* Y, const Axis& s, int opType, bool exclusive, bool reverse,
                  CommandBuffer& result) {
    // With a single slice _firstSlice has already given the whole result.
    if (s.length <= 1 || s.outside == 0 || s.inside == 0) {
        return;
    }
    const int in = s.inside, stride = s.inside * s.length;
    int dst, prev, src, step;
    if (!reverse) {
        dst = in;
        prev = 0;
        src = exclusive ? 0 : in;
        step = in;
    } else {
        // Reverse starts at the last slice but one. With inside 4 and length 3, dst is 4, prev is
        // 8 and step is -4, so the two iterations write at 4 and then at 0. Exclusive reads X at 8
        // instead of 4.
        const int A = in * (s.length - 2);
        dst = A;
        prev = A + in;
        src = exclusive ? A + in : A;
        step = -in;
    }
    // Loop tensors 0 and 1 are Y and X as read and tensor 2 is Y as written, so the step lists its
    // views as destination, running value, new term.
    auto loop = LoopBuild::loop(3, {0, 1}, {2}, s.length - 1);
    loop.parallel = false; // each slice reads the one before
    loop.commands.push_back(LoopBuild::step(LoopBuild::binaryOp(opType), {2, 0, 1},
                                            {{dst, stride, 1, 1}, {prev, stride, 1, 1}, {src, stride, 1, 1}},
                                            {s.outside, s.inside, 1}, {step, step, step}));
    result.command.push_back(LoopBuild::command(op, std::move(loop), {Y, X}, {Y}));
}

} // namespace

class CumSumGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto X = inputs[0];
        auto axisTensor = inputs[1];
        if (axisTensor->host<int32_t>() == nullptr || axisTensor->getType() != halide_type_of<int32_t>() ||
            TensorUtils::getRawSize(axisTensor) < 1) {
            KVX_ERROR("CumSum %s: its axis input has no int32 content\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return false;
        }
        bool exclusive = false, reverse = false;
        if (op->param_type() == OpParameter_CumSumParam && op->param_as_CumSumParam() != nullptr) {
            exclusive = op->param_as_CumSumParam()->exclusive();
            reverse = op->param_as_CumSumParam()->reverse();
        }
        Axis s;
        if (!_split(op, X, axisTensor->host<int32_t>()[0], s)) {
            return false;
        }
        _firstSlice(X, outputs[0], s, exclusive, reverse);
        _runningLoop(op, X, outputs[0], s, BinaryOpOperation_ADD, exclusive, reverse, result);
        return true;
    }
};

class CumProdGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        int axis = 0;
        if (op->param_type() == OpParameter_AxisParam && op->param_as_AxisParam() != nullptr) {
            axis = op->param_as_AxisParam()->axis();
        }
        Axis s;
        if (!_split(op, inputs[0], axis, s)) {
            return false;
        }
        _firstSlice(inputs[0], outputs[0], s, false, false);
        _runningLoop(op, inputs[0], outputs[0], s, BinaryOpOperation_MUL, false, false, result);
        return true;
    }
};

void registerCumSumGeometry() {
    // The running loop addresses the logical order: packed operands are converted around it.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<CumSumGeometryComputer>>(),
                                     {OpType_CumSum}, 0);
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<CumProdGeometryComputer>>(),
                                     {OpType_CumProd}, 0);
}

} // namespace VostraKVX
