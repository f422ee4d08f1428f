#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryLoop.hpp"

namespace VostraKVX {

namespace {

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
    const int n = vector->length(0);
    auto view = _shapedLike(vector, row ? std::vector<int>{1, n} : std::vector<int>{n, 1});
    auto des = TensorUtils::getDescribe(view.get());
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions = {TensorUtils::makeFullSlice(vector)};
    return view;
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
        transposeA = transposeA && A->dimensions() != 1;
        transposeB = transposeB && B->dimensions() != 1;
        if (TensorUtils::getRawSize(A) == 0 || TensorUtils::getRawSize(B) == 0) {
            auto des = TensorUtils::getDescribe(C);
            des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
            des->regions.clear();
            return true;
        }
        if (A->dimensions() < 1 || B->dimensions() < 1) {
            return false;
        }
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
        const int ra = A->dimensions(), rb = B->dimensions();
        const int M = transposeA ? A->length(ra - 1) : A->length(ra - 2);
        const int K = transposeA ? A->length(ra - 2) : A->length(ra - 1);
        const int N = transposeB ? B->length(rb - 2) : B->length(rb - 1);
        Tensor* D = C;
        if (views > 0) {
            // P holds the product as [..., M, N]; C is its view without the unit axes.
            std::vector<int> extents;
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
        TensorUtils::getDescribe(D)->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        // Batch strides, innermost batch axis first; an operand axis of extent 1 does not move.
        std::vector<int> outStride(r - 2), aStride(r - 2), bStride(r - 2);
        int64_t outRun = 1, aRun = 1, bRun = 1;
        for (int j = r - 3; j >= 0; --j) {
            outStride[j] = (int)outRun;
            outRun *= D->length(j);
            auto batchStride = [&](const Tensor* t, int64_t& run) {
                const int shift = r - t->dimensions();
                if (j < shift || t->length(j - shift) < 2) {
                    return 0;
                }
                const int s = (int)run;
                run *= t->length(j - shift);
                return s;
            };
            aStride[j] = batchStride(A, aRun);
            bStride[j] = batchStride(B, bRun);
        }
        const int batchCount = (int)outRun, aBatch = (int)aRun, bBatch = (int)bRun;
        if (batchCount == 0) {
            return true;
        }
        std::vector<LoopBuild::View> stepViews = {
            {0, N, 0, 1},
            transposeA ? LoopBuild::View{0, 1, M, 0} : LoopBuild::View{0, K, 1, 0},
            transposeB ? LoopBuild::View{0, 0, 1, K} : LoopBuild::View{0, 0, N, 1},
        };
        std::vector<int> steps = {M * N, M * K, K * N};
        if (bias != nullptr) {
            stepViews.push_back({0, 0, 0, 1});
            steps.push_back(0);
        }
        const bool direct = (aBatch == 1 || aBatch == batchCount) && (bBatch == 1 || bBatch == batchCount);
        LoopParamT loop;
        std::vector<Tensor*> ins;
        if (direct) {
            if (aBatch == 1) {
                steps[1] = 0;
            }
            if (bBatch == 1) {
                steps[2] = 0;
            }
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
        if (bias != nullptr) {
            ins.push_back(bias);
        }
        result.command.push_back(LoopBuild::command(op, std::move(loop), ins, {D}));
        return true;
    }
};

void registerMatMulGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<MatMulGeometryComputer>(), {OpType_BatchMatMul, OpType_MatMul},
                                     2);
}

} // namespace VostraKVX
