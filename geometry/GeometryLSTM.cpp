/*
 * Lowers LSTM and RNN operators to While loop commands made of matrix products and element-wise
 * steps, with a separate set of loops per direction. Weights given as inputs go straight to the
 * shared lowering; weights held in the operator's parameter are first copied into constants, and
 * the two leading axes are swapped on the way in and out. For a direction, one product computes
 * the input part of the gates over the whole sequence, a single-iteration loop does the first
 * step, and a sequential loop does the other T - 1 steps, reading the previous hidden state back
 * from Y. Commands name tensors by fixed loop numbers, which must agree with the index lists
 * handed to emit.
 */
#include <string.h>
#include <memory>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include <VostraKVX/KVXDefine.h>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryPackedLayout.hpp"
#include "shape/ShapeParamSlot.hpp"

namespace VostraKVX {

// Declared by hand because the class behind it has internal linkage in its own source, while
// registration for both happens here.
std::shared_ptr<GeometryComputer> makeLSTMBlockCellGeometryComputer();

namespace {

typedef std::unique_ptr<LoopCommandT> LoopCommandPtr;

// A strided walk over a flat buffer: in iteration n, element (i, j, k) sits at offset + n * step +
// i * strides[0] + j * strides[1] + k * strides[2].
struct Operand {
    // Number in the loop's own tensor table, not a position among the operator's inputs.
    int tensor;
    int offset;
    std::vector<int> strides;
    // In elements. Zero keeps the operand in place, as scratch tensors need.
    int step;
};

std::unique_ptr<OpT> unaryOp(int type) {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_UnaryOp;
    UnaryOpParamT p;
    p.opType = (UnaryOpOperation)type;
    op->param.Set(p);
    return op;
}

std::unique_ptr<OpT> binaryOp(int type) {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_BinaryOp;
    BinaryOpParamT p;
    p.opType = (BinaryOpOperation)type;
    op->param.Set(p);
    return op;
}

std::unique_ptr<OpT> matMulOp() {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_MatMul;
    MatMulParamT p;
    // Weights are stored with one row per gate unit, so the second factor is the transposed one;
    // the {0, 1, I} and {0, 1, H} strides of the callers follow from that.
    p.transposeB = true;
    op->param.Set(p);
    return op;
}

// Operands output first; every operand follows the loop counter by its step.
LoopCommandPtr command(std::unique_ptr<OpT> op, std::vector<int> size, const std::vector<Operand>& operands) {
    LoopCommandPtr c(new LoopCommandT);
    c->op = std::move(op);
    c->size = std::move(size);
    for (auto& o : operands) {
        // Entry k of these lists and of view describes the same operand. buildStep later patches
        // entry 0, relying on the output coming first.
        c->indexes.push_back(o.tensor);
        c->steps.push_back(o.step);
        c->iterIndexes.push_back(-1);
        std::unique_ptr<TensorViewT> v(new TensorViewT);
        v->offset = o.offset;
        v->stride = o.strides;
        c->view.push_back(std::move(v));
    }
    c->fuse = -1;
    return c;
}

// Used with size {1, 1, count}: the outer dimensions have length 1, so the walk is one dense run.
const std::vector<int> kFlat = {0, 0, 1};

// The lowering of one recurrent operator (Y, cell state and gate input are loop tensors 0, 1 and 3).
class RecurrentLowering {
public:
    // Holds references to outputs and result, so it must not outlive them. Inputs 0 to 3 are read
    // unconditionally, which is why lowerRecurrent appends a missing bias first.
    RecurrentLowering(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, CommandBuffer& result,
                      int opType, Tensor* initialCell)
        : mOutputs(outputs), mResult(result), mOpType(opType) {
        X = inputs[0];
        W = inputs[1];
        R = inputs[2];
        B = inputs[3];
        h0 = inputs.size() >= 5 ? inputs[4] : nullptr;
        c0 = inputs.size() >= 6 ? inputs[5] : initialCell;
        Y = outputs[0];
        T = X->length(0);
        N = X->length(1);
        I = X->length(2);
        H = Y->length(3);
        D = Y->length(1);
        // Gate blocks per hidden unit; a row of gate values is G * H wide.
        G = opType == OpType_RNN ? 1 : 4;
    }

    // State outputs are reset before the loops run, because buildLoops appends one region per
    // direction to them.
    void lower() {
        if (mOutputs.size() >= 2) {
            makeStateOutput(mOutputs[1]);
        }
        if (mOutputs.size() >= 3) {
            makeStateOutput(mOutputs[2]);
        }
        auto xv = temp({T * N, I});
        GeometryComputerUtils::makeContiguousView(xv, X, 0, T * N * I, 0);
        buildLoops(xv, 0);
        if (D >= 2) {
            auto xr = temp({T * N, I});
            auto des = TensorUtils::getDescribe(xr);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            Tensor::InsideDescribe::Region r;
            r.size[1] = T;
            r.size[2] = N * I;
            r.source.offset = (T - 1) * N * I;
            r.source.stride[0] = 0;
            r.source.stride[1] = -N * I;
            r.destination.stride[0] = 0;
            r.destination.stride[1] = N * I;
            r.origin = X;
            des->regions = {r};
            buildLoops(xr, 1);
        }
    }

    int T, N, I, H, D, G;
    // Borrowed pointers. h0 and c0 may be null, and buildLoops chooses its first step by that.
    Tensor *X, *W, *R, *B, *h0, *c0, *Y;

private:
    static void makeStateOutput(Tensor* t) {
        auto des = TensorUtils::getDescribe(t);
        des->regions.clear();
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    }

    // Ownership goes to the result's extras, so the returned raw pointer stays valid as long as
    // they do.
    Tensor* temp(std::vector<int> shape) {
        std::shared_ptr<Tensor> t(Tensor::createDevice(shape, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
        mResult.extras.push_back(t);
        return t.get();
    }

    // Tensors are bound by position: entry k of inputs belongs to loop.inputIndexes[k], and
    // likewise for outputs. Reordering one list without the other connects the wrong buffers.
    void emit(LoopParamT& loop, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
        OpT op;
        op.type = OpType_While;
        op.param.Set(loop);
        flatbuffers::FlatBufferBuilder builder(1024);
        builder.Finish(Op::Pack(builder, &op));
        mResult.command.push_back(GeometryComputerUtils::buildCommand(builder, inputs, outputs));
    }

    // Applies an activation straight to gate block g of the first time step, without a recurrent
    // term, so it fits only a step whose previous states are zero. With G = 4 and H = 3, block 3
    // starts at 9 and moves 12 per batch row.
    void unaryStep(LoopParamT& loop, int op, int out, int g, int outOffset = 0) {
        loop.commands.push_back(command(
            unaryOp(op), {1, N, H}, {{out, outOffset, {N * H, H, 1}, 0}, {3, g * H, {T * N * G * H, G * H, 1}, 0}}));
    }
    // t lists the output, then the two inputs. bOffset shifts the second input alone; outStep and
    // outOffset move the output alone.
    void binaryStep(LoopParamT& loop, std::vector<int> t, int op, int bOffset = 0, int outStep = 0, int outOffset = 0) {
        loop.commands.push_back(
            command(binaryOp(op), {1, 1, N * H},
                    {{t[0], outOffset, kFlat, outStep}, {t[1], 0, kFlat, 0}, {t[2], bOffset, kFlat, 0}}));
    }
    void tanhStep(LoopParamT& loop, int out, int a) {
        loop.commands.push_back(
            command(unaryOp(UnaryOpOperation_TANH), {1, 1, N * H}, {{out, 0, kFlat, 0}, {a, 0, kFlat, 0}}));
    }
    // Adds the recurrent product to the input part of gate g and activates the sum. Tensor 8 must
    // already hold this step's product, and tensor 9 is overwritten. The gate input advances by N
    // * G * H per iteration, which is one time step.
    void gateStep(LoopParamT& loop, int out, int op, int g, int inOffset) {
        loop.commands.push_back(command(binaryOp(BinaryOpOperation_ADD), {1, N, H},
                                        {{9, 0, {N * H, H, 1}, 0},
                                         {3, inOffset, {T * N * G * H, G * H, 1}, N * G * H},
                                         {8, g * H, {N * G * H, G * H, 1}, 0}}));
        loop.commands.push_back(command(unaryOp(op), {1, 1, N * H}, {{out, 0, kFlat, 0}, {9, 0, kFlat, 0}}));
    }

    // Appends the commands of one recurrent step. a is the sequence position at iteration 0, h the
    // tensor holding the previous hidden state (10 for the initial state, 0 for Y), and c the one
    // holding the previous cell state (11 or 1).
    void buildStep(int a, int h, int c, LoopParamT& loop) {
        const int NH = N * H;
        const int t = mDirection == 0 ? a : T - 1 - a;
        const int yStep = mDirection == 0 ? D * NH : -D * NH;
        // Y is laid out [T, D, N, H]. For T = 3, D = 2, a = 1 in reverse, t is 1 and the offset is
        // 3 * NH; the step of -2 * NH then leads to NH, which is time 0 of direction 1.
        const int yOffset = NH * (D * t + mDirection);
        int hOffset = mDirection * NH;
        if (h == 0) {
            // The slot written one step earlier in this direction. In the same example it is 5 *
            // NH, time 2 of direction 1. It moves with yStep, so it stays one step behind the
            // output.
            hOffset = mDirection == 0 ? NH * (D * (a - 1) + mDirection) : NH * (D * (T - a) + mDirection);
        }
        // The running cell tensor holds a single direction, while an initial cell state holds D of
        // them back to back.
        const int cOffset = c == 1 ? 0 : mDirection * NH;
        loop.commands.push_back(command(
            matMulOp(), {N, H, G * H},
            {{8, 0, {G * H, 0, 1}, 0}, {h, hOffset, {H, 1, 0}, yStep}, {7, mDirection * G * H * H, {0, 1, H}, 0}}));
        if (mOpType == OpType_RNN) {
            gateStep(loop, 0, UnaryOpOperation_TANH, 0, a * NH);
            // gateStep pushes its activation last, so back() is that command. Its output is
            // redirected from the start of Y to this step's slot, which saves a copy.
            auto& unary = loop.commands.back();
            unary->view[0]->offset = yOffset;
            unary->steps[0] = yStep;
            return;
        }
        // Start of gate g at position a. The factor 4 is G, since the RNN case has returned by
        // now.
        auto inOffset = [&](int g) { return 4 * a * NH + g * H; };
        gateStep(loop, 4, UnaryOpOperation_SIGMOID, 0, inOffset(0));
        gateStep(loop, 5, UnaryOpOperation_TANH, 3, inOffset(3));
        gateStep(loop, 6, UnaryOpOperation_SIGMOID, 2, inOffset(2));
        // Tensor 9 doubles as the gate scratch, so this product has to be summed into the cell
        // before the next gateStep overwrites it.
        binaryStep(loop, {9, 4, 5}, BinaryOpOperation_MUL);
        binaryStep(loop, {4, 6, c}, BinaryOpOperation_MUL, cOffset);
        // The old cell was consumed by the line above, so tensor 1 can be updated in place and
        // carry the state to the next iteration.
        binaryStep(loop, {1, 9, 4}, BinaryOpOperation_ADD);
        // Tensors 4 and 5 are free again once the cell is formed, and are reused for the output
        // gate and the squashed cell.
        gateStep(loop, 5, UnaryOpOperation_SIGMOID, 1, inOffset(1));
        tanhStep(loop, 4, 1);
        binaryStep(loop, {0, 4, 5}, BinaryOpOperation_MUL, 0, yStep, yOffset);
    }

    // Emits three loops for direction d: gate input, first step, remaining steps. The order
    // matters, since the last one reads the Y slot and cell written by the second.
    void buildLoops(Tensor* input, int d) {
        mDirection = d;
        const int NH = N * H;
        auto gateInput = temp({T * N, G * H});
        {
            LoopParamT loop;
            loop.tensorNumber = 4;
            loop.inputIndexes = {0, 1, 2};
            loop.outputIndexes = {3};
            loop.parallel = true;
            loop.loopNumber = 1;
            // One product covers T * N rows. Weights and bias are offset to direction d, and the
            // zero outer strides repeat the bias for each row.
            loop.commands.push_back(command(matMulOp(), {T * N, I, G * H},
                                            {{3, 0, {G * H, 0, 1}, 0},
                                             {0, 0, {I, 1, 0}, 0},
                                             {1, d * G * H * I, {0, 1, I}, 0},
                                             {2, d * G * H, {0, 0, 1}, 0}}));
            emit(loop, {input, W, B}, {gateInput});
        }
        auto a = temp({N, H});
        auto b = temp({N, H});
        auto c = temp({N, H});
        auto hidden = temp({N, H});
        // Allocated per direction, so the cell state region added below refers to this direction's
        // own final state.
        auto cell = temp({N, H});
        auto product = temp({N, G * H});
        auto sum = temp({N, H});
        {
            LoopParamT loop;
            loop.parallel = true;
            loop.loopNumber = 1;
            // Without initial states the recurrent product and the forget term are zero, so the
            // first step needs neither R nor a forget gate and the cell is just input gate times
            // candidate.
            if (h0 == nullptr && c0 == nullptr) {
                loop.tensorNumber = 7;
                loop.inputIndexes = {3};
                loop.outputIndexes = {0, 1, 2, 4, 5, 6};
                // Zero going forwards. In reverse it is the last time slot of direction 1: T = 3
                // and D = 2 give 5 * NH.
                const int y0 = d * NH * (D * (T - 1) + 1);
                if (mOpType == OpType_RNN) {
                    unaryStep(loop, UnaryOpOperation_TANH, 0, 0, y0);
                } else {
                    unaryStep(loop, UnaryOpOperation_SIGMOID, 4, 0);
                    unaryStep(loop, UnaryOpOperation_TANH, 5, 3);
                    binaryStep(loop, {1, 4, 5}, BinaryOpOperation_MUL);
                    unaryStep(loop, UnaryOpOperation_SIGMOID, 5, 1);
                    tanhStep(loop, 4, 1);
                    binaryStep(loop, {0, 4, 5}, BinaryOpOperation_MUL, 0, 0, y0);
                }
                emit(loop, {gateInput}, {Y, cell, hidden, a, b, c});
            } else {
                const bool rnn = mOpType == OpType_RNN;
                // Loop numbers run from 0 to 10, plus 11 for the initial cell state. An RNN omits
                // it because buildStep returns before using c.
                loop.tensorNumber = rnn ? 11 : 12;
                loop.inputIndexes = rnn ? std::vector<int>{3, 7, 10} : std::vector<int>{3, 7, 10, 11};
                loop.outputIndexes = {0, 4, 5, 6, 8, 9, 2, 1};
                buildStep(0, 10, 11, loop);
                std::vector<Tensor*> ins = {gateInput, R, h0};
                if (!rnn) {
                    ins.push_back(c0);
                }
                emit(loop, ins, {Y, a, b, c, product, sum, hidden, cell});
            }
        }
        {
            LoopParamT loop;
            loop.tensorNumber = 10;
            loop.inputIndexes = {3, 7, 2, 1};
            loop.outputIndexes = {0, 4, 5, 6, 8, 9};
            // Each iteration reads the Y slot and, for an LSTM, the cell written by the one
            // before, so iterations cannot run side by side.
            loop.parallel = false;
            // A sequence of length 1 was finished by the first step and gives zero iterations
            // here.
            loop.loopNumber = T - 1;
            buildStep(1, 0, 1, loop);
            emit(loop, {gateInput, R, hidden, cell}, {Y, a, b, c, product, sum});
        }
        if (mOutputs.size() >= 2) {
            TensorUtils::getDescribe(mOutputs[1])
                ->regions.push_back(
                    GeometryComputerUtils::makeContiguousRegion(Y, NH * (D * (d == 0 ? T - 1 : 0) + d), NH, d * NH));
        }
        if (mOutputs.size() >= 3) {
            TensorUtils::getDescribe(mOutputs[2])
                ->regions.push_back(GeometryComputerUtils::makeContiguousRegion(cell, 0, NH, d * NH));
        }
    }

    const std::vector<Tensor*>& mOutputs;
    CommandBuffer& mResult;
    int mOpType;
    int mDirection = 0;
};

// Logs the reason and returns false, so callers can return its result directly.
bool refuse(const Op* op, const char* why) {
    KVX_ERROR("%s [%s]: %s\n", EnumNameOpType(op->type()), shapeOpName(op), why);
    return false;
}

// Weights as inputs: shapes checked, a missing bias or initial cell state taken as zeros.
bool lowerRecurrent(const Op* op, std::vector<Tensor*> inputs, const std::vector<Tensor*>& outputs,
                    GeometryComputer::Context& context, CommandBuffer& result, int opType) {
    auto X = inputs[0];
    if (outputs.empty() || X->dimensions() != 3 || outputs[0]->dimensions() != 4) {
        return refuse(op, "needs a [T, N, I] input and a [T, D, N, H] output");
    }
    const int T = X->length(0), N = X->length(1), I = X->length(2);
    const int D = outputs[0]->length(1), H = outputs[0]->length(3), G = opType == OpType_RNN ? 1 : 4;
    // The first step is emitted unconditionally, so T must be at least 1; two is the largest
    // direction count lower() handles.
    if (T < 1 || N < 1 || I < 1 || H < 1 || (D != 1 && D != 2) || outputs[0]->length(0) != T ||
        outputs[0]->length(2) != N) {
        return refuse(op, "its sequence, directions or hidden size do not fit its output");
    }
    // Returns null when the allocation fails; callers then give up the lowering.
    auto zeros = [&](int count) -> Tensor* {
        auto t = context.allocConst(op, {count}, halide_type_of<float>(), Tensor::DIMENSION_NCHW);
        if (t == nullptr) {
            return nullptr;
        }
        ::memset(t->host<float>(), 0, (size_t)count * sizeof(float));
        result.extras.push_back(t);
        return t.get();
    };
    if (inputs.size() == 3) {
        auto bias = zeros(D * G * H);
        if (bias == nullptr) {
            return false;
        }
        inputs.push_back(bias);
    }
    Tensor* initialCell = nullptr;
    // A hidden state without a cell state still takes the path with initial states, which reads
    // tensor 11, so an LSTM needs zeros there.
    if (inputs.size() == 5 && opType != OpType_RNN) {
        initialCell = zeros(D * N * H);
        if (initialCell == nullptr) {
            return false;
        }
    }
    // Minimum element counts by input position, in 64 bits so the products do not overflow; slot 0
    // is a placeholder. An LSTM with D = 2, H = 3, I = 5 needs 120, 72 and 24 values for W, R and
    // B. Larger inputs are accepted.
    const int64_t want[] = {
        0, (int64_t)D * G * H * I, (int64_t)D * G * H * H, (int64_t)D * G * H, (int64_t)D * N * H, (int64_t)D * N * H};
    for (size_t i = 1; i < inputs.size() && i < 6; ++i) {
        if (TensorUtils::getRawSize(inputs[i]) < want[i] || inputs[i]->getType() != halide_type_of<float>()) {
            return refuse(op, "a weight, bias or initial state input is shorter than its shape needs");
        }
    }
    RecurrentLowering lowering(inputs, outputs, result, opType, initialCell);
    lowering.lower();
    return true;
}

// Handles both operator forms. At least three inputs means the weights are inputs; otherwise an
// LSTM takes them from its parameter and a plain RNN is rejected.
class LSTMGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() >= 3) {
            return lowerRecurrent(op, inputs, outputs, context, result, op->type());
        }
        if (op->type() == OpType_RNN) {
            KVX_ERROR("Navie RNN only support onnx model\n");
            return false;
        }
        if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() != 4 || outputs[0]->dimensions() != 4) {
            return refuse(op, "needs a 4-dimensional input and output");
        }
        const int d0 = inputs[0]->length(0), d1 = inputs[0]->length(1), I = inputs[0]->length(3);
        const int H = outputs[0]->length(3);
        if (H < 1 || I < 1) {
            return refuse(op, "its hidden or input size is not positive");
        }
        auto& cached = context.searchConst(op);
        std::shared_ptr<Tensor> W, R, B;
        // Constants are read back by position, so the W, R, B allocation order below must stay as
        // it is.
        if (cached.size() >= 3) {
            W = cached[0];
            R = cached[1];
            B = cached[2];
            if (W->length(2) != I || B->length(0) != 4 * H) {
                return refuse(op, "its input size changed from the weights it was lowered with");
            }
        } else {
            // Has to come first: fillParameterWeights dereferences the blobs without checks of its
            // own.
            if (!readParameterWeights(op, I, H)) {
                return false;
            }
            W = context.allocConst(op, {1, 4 * H, I}, halide_type_of<float>(), Tensor::DIMENSION_NCHW);
            R = context.allocConst(op, {1, 4 * H, H}, halide_type_of<float>(), Tensor::DIMENSION_NCHW);
            B = context.allocConst(op, {4 * H}, halide_type_of<float>(), Tensor::DIMENSION_NCHW);
            if (W == nullptr || R == nullptr || B == nullptr) {
                return false;
            }
            fillParameterWeights(op, I, H, W.get(), R.get(), B.get());
        }
        std::shared_ptr<Tensor> xt(Tensor::createDevice({d1, d0, I}, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
        auto xDes = TensorUtils::getDescribe(xt.get());
        xDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        // Swaps the leading axes from [d0, d1, I] to [d1, d0, I], the time-first order of the
        // lowering. With d0 = 2, d1 = 3, I = 4, time 1 of batch 1 moves from offset 16 to 12.
        Tensor::InsideDescribe::Region r;
        r.size[0] = d1;
        r.size[1] = d0;
        r.size[2] = I;
        r.source.stride[0] = I;
        r.source.stride[1] = I * d1;
        r.destination.stride[0] = I * d0;
        r.destination.stride[1] = I;
        r.origin = inputs[0];
        xDes->regions = {r};
        std::shared_ptr<Tensor> yt(
            Tensor::createDevice({d1, 1, d0, H}, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
        if (!lowerRecurrent(op, {xt.get(), W.get(), R.get(), B.get()}, {yt.get()}, context, result, op->type())) {
            return false;
        }
        // The emitted commands and the output region refer to both tensors after this function
        // returns.
        result.extras.push_back(xt);
        result.extras.push_back(yt);
        auto yDes = TensorUtils::getDescribe(outputs[0]);
        yDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        // The inverse swap, with a single direction: strides (H * d0, H) in yt become (H, H * d1)
        // in the output.
        Tensor::InsideDescribe::Region o;
        o.size[0] = d1;
        o.size[1] = d0;
        o.size[2] = H;
        o.source.stride[0] = H * d0;
        o.source.stride[1] = H;
        o.destination.stride[0] = H;
        o.destination.stride[1] = H * d1;
        o.origin = yt.get();
        yDes->regions = {o};
        return true;
    }

private:
    static int floatCount(const Blob* blob) {
        return blob != nullptr && blob->float32s() != nullptr ? (int)blob->float32s()->size() : 0;
    }
    // Packed means one blob carries input weights, recurrent weights and bias, recognised by its
    // first dimension. I = 3 and H = 2 give 8 * 7 = 56.
    static bool isPacked(const LSTMParam* p, int I, int H) {
        return p->inputWeights() != nullptr && p->recurrentWeights() == nullptr &&
               p->inputWeights()->dims() != nullptr && p->inputWeights()->dims()->size() > 0 &&
               (int64_t)p->inputWeights()->dims()->Get(0) == 4LL * H * (I + H + 2);
    }
    // The parameter holds every weight the lowering reads.
    static bool readParameterWeights(const Op* op, int I, int H) {
        auto p = op->param_as_LSTMParam();
        if (p == nullptr || floatCount(p->inputWeights()) == 0) {
            return refuse(op, "has no input weights in its parameter");
        }
        const int64_t fourH = 4LL * H;
        const int64_t inputCount = floatCount(p->inputWeights());
        const bool packed = isPacked(p, I, H);
        const int64_t biasCount = floatCount(p->bias());
        if (packed) {
            // Without a separate bias, the packed blob must also supply one block of 4H values
            // after the weights.
            if (inputCount < fourH * (I + H) || (biasCount == 0 && inputCount < fourH * (I + H + 1))) {
                return refuse(op, "its packed weights are shorter than their size says");
            }
        } else if (inputCount < fourH * I || floatCount(p->recurrentWeights()) < fourH * H) {
            return refuse(op, "its input or recurrent weights are missing or short");
        } else if (biasCount == 0) {
            return refuse(op, "has no bias in its parameter");
        }
        // Zero gets here only for packed weights. Counts strictly between 4H and 8H are refused
        // because the second half would be incomplete.
        if (biasCount != 0 && biasCount != fourH && biasCount < 2 * fourH) {
            return refuse(op, "its bias holds neither 4H nor 8H values");
        }
        return true;
    }
    static void fillParameterWeights(const Op* op, int I, int H, Tensor* W, Tensor* R, Tensor* B) {
        auto p = op->param_as_LSTMParam();
        const int fourH = 4 * H;
        const bool packed = isPacked(p, I, H);
        const float* input = p->inputWeights()->float32s()->data();
        const float* recurrent = packed ? input + (size_t)fourH * I : p->recurrentWeights()->float32s()->data();
        std::vector<float> bias((size_t)fourH);
        if (floatCount(p->bias()) != 0) {
            const float* b = p->bias()->float32s()->data();
            for (int i = 0; i < fourH; ++i) {
                // With two bias halves, one for the input and one for the recurrent side, their
                // sum is stored, as the lowering adds a single bias.
                bias[i] = floatCount(p->bias()) == fourH ? b[i] : b[i] + b[fourH + i];
            }
        } else {
            ::memcpy(bias.data(), input + (size_t)(I + H) * fourH, (size_t)fourH * sizeof(float));
        }
        // Entry k is the source block for target gate k. Unpacked weights are stored as input,
        // forget, output, candidate; packed ones as input, forget, candidate, output.
        const int order[2][4] = {{0, 2, 1, 3}, {0, 3, 1, 2}};
        const int* blocks = order[packed ? 1 : 0];
        // Gate blocks of H rows, reordered to input, output, forget, candidate.
        for (int k = 0; k < 4; ++k) {
            const int from = blocks[k];
            ::memcpy(W->host<float>() + (size_t)k * H * I, input + (size_t)from * H * I, (size_t)H * I * sizeof(float));
            ::memcpy(R->host<float>() + (size_t)k * H * H, recurrent + (size_t)from * H * H,
                     (size_t)H * H * sizeof(float));
            ::memcpy(B->host<float>() + (size_t)k * H, bias.data() + (size_t)from * H, (size_t)H * sizeof(float));
        }
    }
};

} // namespace

// LSTM and RNN share one object that tells them apart by op->type() in each call, so it must not
// keep per-operator state.
void registerLSTMGeometry() {
    // The loops address the logical order: packed operands are converted around them.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<LSTMGeometryComputer>>(), {OpType_LSTM, OpType_RNN},
                                     Runtime::COMPILER_LOOP);
    GeometryComputerRegistry::insert(makeLSTMBlockCellGeometryComputer(), {OpType_LSTMBlockCell}, 0);
}

} // namespace VostraKVX
