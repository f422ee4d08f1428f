/*
 * Lowers matrix products with optional bias. 1-D operands are first wrapped as 2-D views, and a
 * product without batch axes becomes a single MatMul command. With batch axes it becomes one While
 * loop whose step multiplies one pair of matrices: fixed steps are enough when each operand has
 * either one matrix or one per output batch, and otherwise two index tables choose the matrices.
 * The update path patches the fixed-step form or keeps the original operator, and returns false
 * for the rest so that the command is rebuilt. Both paths share the helpers for sizes, batches and
 * range checks, so they judge a shape alike.
 */
#include <stdint.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryLoop.hpp"
#include "geometry/GeometryPackedLayout.hpp"

namespace VostraKVX {

namespace {

// A missing parameter table reads as no transpose on either side. BatchMatMul and MatMul keep
// their flags in different tables, so the type decides which one is read.
void _flags(const Op* op, bool& transposeA, bool& transposeB) {
    transposeA = transposeB = false;
    if (op->type() == OpType_BatchMatMul) {
        if (auto p = op->param_as_BatchMatMulParam()) {
            transposeA = p->transposeA();
            transposeB = p->transposeB();
        }
        return;
    }
    if (auto p = op->param_as_MatMulParam()) {
        transposeA = p->transposeA();
        transposeB = p->transposeB();
    }
}

// A new tensor with the type of `source` but its own extents. The extents are set before
// setLinearLayout, since a linear layout depends on them.
std::shared_ptr<Tensor> _shapedLike(const Tensor* source, const std::vector<int>& extents) {
    std::shared_ptr<Tensor> t(new Tensor(4, Tensor::DIMENSION_NCHW));
    TensorUtils::copyShape(source, t.get(), true, false);
    t->buffer().dimensions = (int)extents.size();
    for (size_t i = 0; i < extents.size(); ++i) {
        t->setLength((int)i, extents[i]);
    }
    t->buffer().type = source->getType();
    TensorUtils::setLinearLayout(t.get());
    return t;
}

// A 1-D operand as a 2-D view over it.
std::shared_ptr<Tensor> _matrixView(Tensor* vector, bool row) {
    // A vector of n values becomes 1 x n as the left operand (row) or n x 1 as the right one. No
    // data is copied: the region refers to `vector`, which must outlive the view.
    const int n = vector->length(0);
    auto view = _shapedLike(vector, row ? std::vector<int>{1, n} : std::vector<int>{n, 1});
    auto des = TensorUtils::getDescribe(view.get());
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions = {TensorUtils::makeFullSlice(vector)};
    return view;
}

// Matrix sizes of the 2-D (or higher) operands.
void _sizes(const Tensor* A, const Tensor* B, bool transposeA, bool transposeB, int& M, int& K, int& N) {
    // Batch axes are skipped by indexing from the end. A stored as [2, 3] gives M = 2 and K = 3,
    // or M = 3 and K = 2 when transposed. K is read from A alone, so B is taken to agree with it.
    const int ra = A->dimensions(), rb = B->dimensions();
    M = transposeA ? A->length(ra - 1) : A->length(ra - 2);
    K = transposeA ? A->length(ra - 2) : A->length(ra - 1);
    N = transposeB ? B->length(rb - 2) : B->length(rb - 1);
}

// Batch strides of D, A and B, innermost batch axis first; an operand axis of
// extent 1 does not move.
struct Batches {
    // Entry j belongs to batch axis j of the output. The strides count whole matrices, not
    // elements.
    std::vector<int> outStride, aStride, bStride;
    // count is the number of output matrices; a and b are the numbers of distinct matrices in A
    // and B.
    int64_t count = 1, a = 1, b = 1;
};

// Products past 2^31 are refused anyway; capping them keeps the next product exact.
int64_t _capped(int64_t n) {
    // A capped value is at most 2^31, and an axis length is below 2^31, so their product stays
    // under 2^62 and fits int64_t.
    return std::min<int64_t>(n, (int64_t)INT32_MAX + 1);
}

Batches _batches(const Tensor* D, const Tensor* A, const Tensor* B) {
    // Example: D is [2, 3, M, N], A is [3, M, K] and B is [2, 1, K, N]. Going from the last batch
    // axis to the first gives outStride {3, 1}, aStride {0, 1} and bStride {1, 0}, with count 6, a
    // 3 and b 2.
    const int r = D->dimensions();
    Batches batches;
    batches.outStride.resize(r - 2);
    batches.aStride.resize(r - 2);
    batches.bStride.resize(r - 2);
    for (int j = r - 3; j >= 0; --j) {
        batches.outStride[j] = (int)batches.count;
        batches.count = _capped(batches.count * D->length(j));
        auto batchStride = [&](const Tensor* t, int64_t& run) {
            // Aligns the operand's axes with the output's from the right, as numpy does: a missing
            // leading axis behaves like one of extent 1. The run advances only for axes that
            // really move.
            const int shift = r - t->dimensions();
            if (j < shift || t->length(j - shift) < 2) {
                return 0;
            }
            const int s = (int)run;
            run = _capped(run * t->length(j - shift));
            return s;
        };
        batches.aStride[j] = batchStride(A, batches.a);
        batches.bStride[j] = batchStride(B, batches.b);
    }
    return batches;
}

// Every form adds the bias to each of the N columns: a shorter bias is refused
// (after its message) rather than read past or left out.
bool _biasCovers(const Tensor* bias, int N, bool say) {
    // An absent bias passes. `say` is false on the update path, where a refusal only leads to a
    // rebuild that prints the message itself.
    if (bias == nullptr || TensorUtils::getRawSize(bias) >= N) {
        return true;
    }
    if (say) {
        KVX_ERROR("MatMul bias of %d values is shorter than its %d columns\n", (int)TensorUtils::getRawSize(bias), N);
    }
    return false;
}

// With a equal to count, A has every output batch axis at full extent, so matrix i belongs to
// iteration i; with a equal to 1 the same matrix is reused. Anything between, such as a = 3 with
// count = 6, repeats in a pattern that a fixed step cannot follow.
bool _isDirect(const Batches& batches) {
    return (batches.a == 1 || batches.a == batches.count) && (batches.b == 1 || batches.b == batches.count);
}

// Loop sizes, steps and strides are 32-bit fields.
bool _fitsLoopFields(int M, int K, int N, const Batches& batches) {
    // Each product is widened to 64 bits before multiplying, otherwise it could overflow before
    // the comparison.
    const int64_t largest = std::max({(int64_t)M * N, (int64_t)M * K, (int64_t)K * N, batches.count});
    return largest <= INT32_MAX;
}

} // namespace

// Products with batch axes become one loop of single matrix products, with
// numpy broadcasting of the batch axes; plain 2-D products stay MatMul.
class MatMulGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        bool transposeA, transposeB;
        _flags(op, transposeA, transposeB);
        Tensor* A = inputs[0];
        Tensor* B = inputs[1];
        Tensor* bias = inputs.size() >= 3 ? inputs[2] : nullptr;
        Tensor* C = outputs[0];
        // Shapes ignore a transpose of a 1-D operand; so does the product.
        const bool ownFlags = !(transposeA && A->dimensions() == 1) && !(transposeB && B->dimensions() == 1);
        // The flags are dropped for 1-D operands before the views replace them, because afterwards
        // both operands look 2-D. ownFlags remembers that the operator's stored flags then no
        // longer describe the product.
        transposeA = transposeA && A->dimensions() != 1;
        transposeB = transposeB && B->dimensions() != 1;
        // With an empty operand no command is emitted: the output becomes a view without regions.
        // Stale regions are cleared because the output may have been a view earlier.
        if (TensorUtils::getRawSize(A) == 0 || TensorUtils::getRawSize(B) == 0) {
            auto des = TensorUtils::getDescribe(C);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            des->regions.clear();
            return true;
        }
        // A scalar has no axis to multiply along and is refused before the code below reads
        // length(ra - 2).
        if (A->dimensions() < 1 || B->dimensions() < 1) {
            return false;
        }
        // Counts the unit axes that the wrapping adds, which the output shape lacks.
        int views = 0;
        if (A->dimensions() == 1) {
            auto view = _matrixView(A, true);
            result.extras.push_back(view);
            A = view.get();
            ++views;
        }
        if (B->dimensions() == 1) {
            auto view = _matrixView(B, false);
            result.extras.push_back(view);
            B = view.get();
            ++views;
        }
        int M, K, N;
        _sizes(A, B, transposeA, transposeB, M, K, N);
        if (!_biasCovers(bias, N, true)) {
            return false;
        }
        Tensor* D = C;
        if (views > 0) {
            // P holds the product as [..., M, N]; C is its view without the unit axes.
            std::vector<int> extents;
            // The rank with the unit axes restored is C->dimensions() + views, and all but two of
            // those axes are batch axes. For a 1-D A and B of [5, K, N], C is [5, N], the rank is
            // 3 and only the 5 is copied here.
            for (int i = 0; i + 2 < C->dimensions() + views; ++i) {
                extents.push_back(C->length(i));
            }
            extents.push_back(N);
            extents.push_back(M);
            auto P = _shapedLike(C, extents);
            result.extras.push_back(P);
            auto des = TensorUtils::getDescribe(C);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            des->regions = {TensorUtils::makeFullSlice(P.get())};
            D = P.get();
        }
        const int r = D->dimensions();
        if (r == 2) {
            std::vector<Tensor*> ins = {A, B};
            if (bias != nullptr) {
                ins.push_back(bias);
            }
            // The operator can be reused only if it is a MatMul whose stored flags match the flags
            // in use.
            if (op->type() == OpType_MatMul && op->param_as_MatMulParam() != nullptr && ownFlags) {
                auto cmd = std::make_shared<Command>();
                cmd->op = op;
                cmd->inputs = ins;
                cmd->outputs = {D};
                result.command.push_back(cmd);
            } else {
                // A 2-D BatchMatMul (or a MatMul without its table or transposing a 1-D operand) runs as MatMul.
                result.command.push_back(GeometryComputerUtils::buildMatMulCommand(A, B, D, bias, transposeA, transposeB));
            }
            return true;
        }
        if (r < 2) {
            return false;
        }
        const auto batches = _batches(D, A, B);
        if (!_fitsLoopFields(M, K, N, batches)) {
            KVX_ERROR("%s %s: its matrices or batch count pass the 32-bit range of a loop\n",
                      EnumNameOpType(op->type()), op->name() != nullptr ? op->name()->c_str() : "");
            return false;
        }
        // The loop writes into D, so it needs memory of its own. An earlier run with an empty
        // operand may have left it marked as a view.
        TensorUtils::getDescribe(D)->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        const auto& outStride = batches.outStride;
        const auto& aStride = batches.aStride;
        const auto& bStride = batches.bStride;
        const int batchCount = (int)batches.count, aBatch = (int)batches.a, bBatch = (int)batches.b;
        // Returning here also keeps the divisors in the table code below nonzero.
        if (batchCount == 0) {
            return true;
        }
        // Each view gives an offset and then the strides along the M, K and N axes, in the order
        // product, A, B. With M = 2, K = 3, N = 4, product element (1, 2) sits at 1 * 4 + 2 = 6
        // and A's (1, 2) at 1 * 3 + 2 = 5. A transposed A is stored as K x M, so its K stride is M
        // and its M stride is 1.
        std::vector<LoopBuild::View> stepViews = {
            {0, N, 0, 1},
            transposeA ? LoopBuild::View{0, 1, M, 0} : LoopBuild::View{0, K, 1, 0},
            transposeB ? LoopBuild::View{0, 0, 1, K} : LoopBuild::View{0, 0, N, 1},
        };
        // Elements from one matrix to the next, in the same operand order as the views.
        std::vector<int> steps = {M * N, M * K, K * N};
        if (bias != nullptr) {
            // The bias moves only along the columns, and its step 0 makes every batch reuse the
            // same values.
            stepViews.push_back({0, 0, 0, 1});
            steps.push_back(0);
        }
        const bool direct = _isDirect(batches);
        LoopParamT loop;
        std::vector<Tensor*> ins;
        if (direct) {
            // A single matrix must stay in place while the loop advances.
            if (aBatch == 1) {
                steps[1] = 0;
            }
            if (bBatch == 1) {
                steps[2] = 0;
            }
            // Loop tensor numbers: 0 is A, 1 is B, 2 the product and 3 the bias. The step lists
            // its output first, hence {2, 0, 1}. The bias is numbered after the output although it
            // is an input.
            std::vector<int> indexes = {2, 0, 1};
            if (bias != nullptr) {
                indexes.push_back(3);
            }
            loop = LoopBuild::loop(bias != nullptr ? 4 : 3,
                                   bias != nullptr ? std::vector<int>{0, 1, 3} : std::vector<int>{0, 1}, {2},
                                   batchCount);
            loop.commands.push_back(LoopBuild::step(LoopBuild::matMulOp(transposeA, transposeB), indexes, stepViews,
                                                    {M, K, N}, steps));
            ins = {A, B};
        } else {
            // Neither operand pattern is guaranteed to be a fixed step here, so each iteration
            // looks up its matrix. The tables hold matrix numbers; the step sizes turn them into
            // element offsets.
            auto aTable = context.allocConst(op, {batchCount}, halide_type_of<int32_t>(), Tensor::DIMENSION_NHWC);
            auto bTable = context.allocConst(op, {batchCount}, halide_type_of<int32_t>(), Tensor::DIMENSION_NHWC);
            if (aTable == nullptr || bTable == nullptr) {
                return false;
            }
            result.extras.push_back(aTable);
            result.extras.push_back(bTable);
            auto aIndex = aTable->host<int32_t>();
            auto bIndex = bTable->host<int32_t>();
            for (int i = 0; i < batchCount; ++i) {
                // Splits i into batch coordinates, outermost axis first. In the [2, 3] example of
                // _batches, i = 4 gives 4 / 3 = 1 with remainder 1, then 1 / 1 = 1. The
                // coordinates (1, 1) choose A matrix 0 * 1 + 1 * 1 = 1 and B matrix 1 * 1 + 0 * 1
                // = 1.
                int rem = i, a = 0, b = 0;
                for (int j = 0; j < r - 2; ++j) {
                    const int coordinate = rem / outStride[j];
                    rem %= outStride[j];
                    a += aStride[j] * coordinate;
                    b += bStride[j] * coordinate;
                }
                aIndex[i] = a;
                bIndex[i] = b;
            }
            // Tensor numbers shift in this form: 2 and 3 are the tables, 4 is the product and 5
            // the bias. A and B are driven by the tables; -1 leaves the product on the plain
            // iteration number.
            std::vector<int> iters = {-1, 2, 3};
            std::vector<int> indexes = {4, 0, 1};
            std::vector<int> inputIndexes = {0, 1, 2, 3};
            if (bias != nullptr) {
                iters.push_back(-1);
                indexes.push_back(5);
                inputIndexes.push_back(5);
            }
            loop = LoopBuild::loop(bias != nullptr ? 6 : 5, inputIndexes, {4}, batchCount);
            loop.commands.push_back(LoopBuild::step(LoopBuild::matMulOp(transposeA, transposeB), indexes, stepViews,
                                                    {M, K, N}, steps, iters));
            ins = {A, B, aTable.get(), bTable.get()};
        }
        // The bias goes last in both forms, matching the last entry of inputIndexes.
        if (bias != nullptr) {
            ins.push_back(bias);
        }
        result.command.push_back(LoopBuild::command(op, std::move(loop), ins, {D}));
        return true;
    }

    // Rewrites sizes, steps and strides of the command built before when the
    // new shapes keep its form: the operator itself, or a direct loop.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        if (result.command.empty() || inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        const auto& cmd = *result.command[0];
        Tensor* A = inputs[0];
        Tensor* B = inputs[1];
        Tensor* C = outputs[0];
        // Four or more inputs mark the form with index tables, whose contents would have to change
        // too. 1-D operands run through views made at build time. Both are left to a rebuild.
        if (cmd.inputs.size() >= 4 || A->dimensions() <= 1 || B->dimensions() <= 1) {
            return false;
        }
        if (TensorUtils::getRawSize(A) == 0 || TensorUtils::getRawSize(B) == 0) {
            // cmd refers into result.command, so it must not be used after this clear.
            result.command.clear();
            result.extras.clear();
            auto des = TensorUtils::getDescribe(C);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            des->regions.clear();
            return true;
        }
        bool transposeA, transposeB;
        _flags(op, transposeA, transposeB);
        int M, K, N;
        _sizes(A, B, transposeA, transposeB, M, K, N);
        // A bias the new columns outgrow is refused by the rebuild.
        if (!_biasCovers(inputs.size() >= 3 ? inputs[2] : nullptr, N, false)) {
            return false;
        }
        // The command can be kept only if it still connects exactly these tensors. A build that
        // went through 1-D views fails here, since its operands or output are other tensors.
        const size_t operands = inputs.size() >= 3 ? 3 : 2;
        if (result.command.size() != 1 || cmd.inputs.size() != operands || cmd.inputs[0] != A || cmd.inputs[1] != B ||
            cmd.outputs.size() != 1 || cmd.outputs[0] != C) {
            return false;
        }
        const int r = C->dimensions();
        if (r == 2) {
            // The operator reads its shapes when it is resized.
            return cmd.op == op;
        }
        // Null when the earlier build was a plain 2-D product: its command is no While, and a new
        // batch axis needs a different form.
        auto loop = LoopBuild::loopOf(cmd);
        if (r < 2 || loop == nullptr) {
            return false;
        }
        const auto batches = _batches(C, A, B);
        // A count of at least 1 matches the build, which emits no loop for 0 batches.
        if (batches.count < 1 || !_isDirect(batches) || !_fitsLoopFields(M, K, N, batches)) {
            return false;
        }
        // The edits below stop at the first that fails, which can leave the loop partly rewritten,
        // so false must be followed by a rebuild. Only values that depend on the sizes are
        // written: the constant 0 and 1 strides, the bias view and the transposes stay as built.
        TensorUtils::getDescribe(C)->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        // Views of the step: 0 the product, 1 A, 2 B (then the bias, unchanged).
        return LoopBuild::setLoopNumber(loop, (int)batches.count) && LoopBuild::setStepSize(loop, 0, 0, M) &&
               LoopBuild::setStepSize(loop, 0, 1, K) && LoopBuild::setStepSize(loop, 0, 2, N) &&
               LoopBuild::setStepStep(loop, 0, 0, M * N) &&
               LoopBuild::setStepStep(loop, 0, 1, batches.a == 1 ? 0 : M * K) &&
               LoopBuild::setStepStep(loop, 0, 2, batches.b == 1 ? 0 : K * N) &&
               LoopBuild::setViewStride(loop, 0, 0, 0, N) &&
               (transposeA ? LoopBuild::setViewStride(loop, 0, 1, 1, M) : LoopBuild::setViewStride(loop, 0, 1, 0, K)) &&
               (transposeB ? LoopBuild::setViewStride(loop, 0, 2, 2, K) : LoopBuild::setViewStride(loop, 0, 2, 1, N));
    }
};

// One computer serves both operator types; _flags and the 2-D branch tell them apart.
void registerMatMulGeometry() {
    // The loops and the product address the logical order: packed operands are converted around them.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<MatMulGeometryComputer>>(),
                                     {OpType_BatchMatMul, OpType_MatMul}, 2);
}

} // namespace VostraKVX
