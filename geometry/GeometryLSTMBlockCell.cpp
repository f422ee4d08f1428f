/*
 * Lowers a single LSTM time step to plain matrix, unary and binary commands, without a loop. The
 * input and previous hidden state are joined by a view, multiplied once by the weights and split
 * into four gate views, from which the seven outputs are computed in place. Commands are pushed in
 * data order: the new cell state, clipping included, must be finished before the output gate, co
 * and h read it. The class keeps no state between calls and is reached through the factory at the
 * end.
 */
#include <math.h>
#include <memory>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include <VostraKVX/KVXDefine.h>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "shape/ShapeParamSlot.hpp"

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

// One time step of an LSTM cell with optional peepholes and cell clip, as
// element-wise commands around one product; concatenation and gate split are views.
class LSTMBlockCellGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        // Inputs 4 to 6 are the peephole weights. Their slots must exist even when unused, because
        // the bias is found at position 7.
        if (inputs.size() < 8 || outputs.size() < 7) {
            KVX_ERROR("LSTMBlockCell [%s]: needs 8 inputs and 7 outputs, has %d and %d\n", shapeOpName(op),
                      (int)inputs.size(), (int)outputs.size());
            return false;
        }
        auto x = inputs[0], csPrev = inputs[1], hPrev = inputs[2], w = inputs[3], b = inputs[7];
        if (x->dimensions() != 2 || hPrev->dimensions() != 2) {
            KVX_ERROR("LSTMBlockCell [%s]: input and hidden state must be matrices\n", shapeOpName(op));
            return false;
        }
        const int B = x->length(0), I = x->length(1), C = hPrev->length(1);
        // These values apply when the operator carries no parameter of this type.
        float cellClip = 3.0f, forgetBias = 1.0f;
        bool usePeephole = false;
        if (auto param = op->param_as_LSTMBlockCellParam()) {
            cellClip = param->cellClip();
            forgetBias = param->forgetBias();
            usePeephole = param->usePeephole();
        }
        const int64_t BC = (int64_t)B * C;
        bool fitting = hPrev->length(0) == B && TensorUtils::getRawSize(csPrev) == BC &&
                       TensorUtils::getRawSize(w) == (int64_t)(I + C) * 4 * C &&
                       TensorUtils::getRawSize(b) == 4 * (int64_t)C;
        // The loop body runs only with peepholes enabled, the one case in which these inputs are
        // read.
        for (int i = 4; usePeephole && i < 7; ++i) {
            fitting = fitting && TensorUtils::getRawSize(inputs[i]) == C;
        }
        for (int i = 0; i < 7; ++i) {
            fitting = fitting && TensorUtils::getRawSize(outputs[i]) == BC;
        }
        if (!fitting) {
            KVX_ERROR("LSTMBlockCell [%s]: inputs and outputs do not fit batch %d, input %d and cell %d\n",
                      shapeOpName(op), B, I, C);
            return false;
        }
        auto temp = [&](int rows, int cols, halide_type_t type = halide_type_of<float>()) {
            std::shared_ptr<Tensor> t(Tensor::createDevice({rows, cols}, type, Tensor::DIMENSION_NHWC));
            result.extras.push_back(t);
            return t.get();
        };
        // The scalars are read by the kept commands at every later run.
        auto scalar = [&](float value) -> Tensor* {
            // An empty shape gives a single value, which the commands below combine with [B, C]
            // tensors.
            auto t = context.allocConst(op, {}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
            if (t == nullptr) {
                return nullptr;
            }
            t->host<float>()[0] = value;
            result.extras.push_back(t);
            return t.get();
        };
        auto& cmd = result.command;

        Tensor* xh = temp(B, I + C);
        auto xhDes = TensorUtils::getDescribe(xh);
        xhDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        xhDes->regions.clear();
        Region fromX;
        fromX.size[0] = B;
        fromX.size[1] = I;
        fromX.source.stride[0] = I;
        fromX.destination.stride[0] = I + C;
        fromX.origin = x;
        // Copied to keep the batch count and the destination row stride; the fields that differ
        // are replaced.
        Region fromH = fromX;
        fromH.size[1] = C;
        fromH.source.stride[0] = C;
        fromH.destination.offset = I;
        fromH.origin = hPrev;
        xhDes->regions = {fromX, fromH};

        Tensor* gates = temp(B, 4 * C);
        cmd.push_back(GeometryComputerUtils::buildMatMulCommand(xh, w, gates, b, false, false));
        Tensor* g[4];
        for (int k : {0, 2, 1, 3}) {
            g[k] = temp(B, C);
            auto des = TensorUtils::getDescribe(g[k]);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            // Gate k is a window of C columns in a row of 4C. With C = 2, gate 2 starts at 4 and
            // its next row at 12. The column order is input, candidate, forget, output, unlike the
            // order used by the loop lowering.
            Region r;
            r.size[0] = B;
            r.size[1] = C;
            r.source.offset = k * C;
            r.source.stride[0] = 4 * C;
            r.destination.stride[0] = C;
            r.origin = gates;
            des->regions = {r};
        }
        auto forget = scalar(forgetBias);
        if (forget == nullptr) {
            return false;
        }
        Tensor* fb = temp(B, C);
        // The forget bias is added before the sigmoid, so it shifts the gate's input and not its
        // result.
        cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, g[2], forget, fb));
        // A peephole vector [C] repeated over the batch, so each unit has its own weight.
        auto perUnit = [&](Tensor* weight) {
            Tensor* v = temp(B, C);
            auto des = TensorUtils::getDescribe(v);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            Region r;
            r.size[0] = B;
            r.size[1] = C;
            // A zero source stride makes each batch row read the same C weights.
            r.source.stride[0] = 0;
            r.destination.stride[0] = C;
            r.origin = weight;
            des->regions = {r};
            return v;
        };
        auto iGate = outputs[0], cs = outputs[1], fGate = outputs[2], oGate = outputs[3];
        auto ci = outputs[4], co = outputs[5], h = outputs[6];
        // Input and forget gates look at the previous cell state. The output gate looks at the new
        // one, so its peephole has to wait until cs is written.
        if (usePeephole) {
            Tensor* p1 = temp(B, C);
            Tensor* p2 = temp(B, C);
            Tensor* p3 = temp(B, C);
            Tensor* p4 = temp(B, C);
            cmd.push_back(
                GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, csPrev, perUnit(inputs[4]), p1));
            cmd.push_back(
                GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, csPrev, perUnit(inputs[5]), p2));
            cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, p1, g[0], p3));
            cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, p2, fb, p4));
            cmd.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SIGMOID, p3, iGate));
            cmd.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SIGMOID, p4, fGate));
        } else {
            cmd.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SIGMOID, g[0], iGate));
            cmd.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SIGMOID, fb, fGate));
        }
        cmd.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_TANH, g[1], ci));
        // A zero or negative clip value turns clipping off.
        const bool clip = cellClip > 0.0f;
        // Without clipping the sum goes directly into the output; with it, the raw sum needs its
        // own tensor because both comparisons and the first select read it.
        Tensor* s = clip ? temp(B, C) : cs;
        Tensor* m1 = temp(B, C);
        Tensor* m2 = temp(B, C);
        cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, ci, iGate, m1));
        cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, csPrev, fGate, m2));
        cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, m1, m2, s));
        if (clip) {
            auto hi = scalar(fabsf(cellClip));
            auto lo = scalar(-fabsf(cellClip));
            if (hi == nullptr || lo == nullptr) {
                return false;
            }
            // Comparison results are integers, unlike the other temporaries.
            Tensor* k1 = temp(B, C, halide_type_of<int32_t>());
            Tensor* k2 = temp(B, C, halide_type_of<int32_t>());
            Tensor* k3 = temp(B, C);
            cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_GREATER, s, hi, k1));
            cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_LESS, s, lo, k2));
            // Takes a where cond is set and c elsewhere. The operator has no parameter, so a bare
            // type is enough to build it.
            auto select = [&](Tensor* cond, Tensor* a, Tensor* c, Tensor* out) {
                flatbuffers::FlatBufferBuilder builder(64);
                OpBuilder ob(builder);
                ob.add_type(OpType_Select);
                builder.Finish(ob.Finish());
                cmd.push_back(GeometryComputerUtils::buildCommand(builder, {cond, a, c}, {out}));
            };
            // The upper bound is applied first and the lower bound to its result. With a clip of
            // 3, a sum of 4.5 becomes 3 in k3 and stays 3; a sum of -5 passes the first select and
            // becomes -3 in the second.
            select(k1, hi, s, k3);
            select(k2, lo, k3, cs);
        }
        // Stays the raw gate view unless a peephole term is added.
        Tensor* oIn = g[3];
        if (usePeephole) {
            Tensor* q1 = temp(B, C);
            Tensor* q2 = temp(B, C);
            // Reads cs after clipping, so the output gate sees the same cell state that is
            // returned.
            cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, cs, perUnit(inputs[6]), q1));
            cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, q1, g[3], q2));
            oIn = q2;
        }
        cmd.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SIGMOID, oIn, oGate));
        cmd.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_TANH, cs, co));
        cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, co, oGate, h));
        return true;
    }
};

} // namespace

// The class has internal linkage, so this is how the registration code obtains an instance.
std::shared_ptr<GeometryComputer> makeLSTMBlockCellGeometryComputer() {
    return std::make_shared<LSTMBlockCellGeometryComputer>();
}

} // namespace VostraKVX
