/*
 * Computes the shape and the estimated cost of a matrix product. Both methods read the transpose
 * flags through _readFlags and let computeMatMulSize derive M, K and N, the rows, the shared
 * length and the columns. The shape is first laid out as if both operands were matrices, with the
 * batch axes in front, and the axis that stands in for a vector operand is dropped afterwards. The
 * cost method needs the finished output shape, because it takes the batch extents from there.
 */
#include <stdio.h>
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// C = A x B over the last two axes; the batch axes broadcast right-aligned.
class MatMulSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto A = inputs[0];
        auto B = inputs[1];
        auto C = outputs[0];
        C->buffer().type = A->getType();
        bool transposeA = false, transposeB = false;
        if (!_readFlags(op, transposeA, transposeB)) {
            return false;
        }
        int M = 0, K = 0, N = 0;
        if (!OpCommonUtils::computeMatMulSize(transposeA, transposeB, A, B, M, K, N)) {
            return false;
        }
        const int rankA = A->dimensions();
        const int rankB = B->dimensions();
        auto& out       = C->buffer();
        if (rankA == 1 && rankB == 1) {
            // [K] x [K]: both vector axes go, leaving a scalar.
            out.dimensions = 0;
            TensorUtils::getDescribe(C)->format = TensorUtils::getDescribe(A)->format;
            return true;
        }
        // The operand with more axes supplies the starting batch extents; the other one is merged
        // in afterwards.
        const int rank     = rankA >= rankB ? rankA : rankB;
        const Tensor* wide = rankA >= rankB ? A : B;
        const Tensor* other = rankA >= rankB ? B : A;
        out.dimensions     = rank;
        for (int i = 0; i < rank - 2; ++i) {
            out.dim[i].extent = wide->length(i);
        }
        const int otherRank = other->dimensions();
        for (int j = 0; j < otherRank - 2; ++j) {
            // Right alignment: for A [2,1,3,4] and B [5,4,6], axis 0 of B meets axis 4 - 3 + 0 = 1
            // of the output.
            int axis = rank - otherRank + j;
            int e    = out.dim[axis].extent;
            int f    = other->length(j);
            if (e != 1 && f != 1 && e != f) {
                KVX_ERROR("Don't support broadcast for MatMulOp, i0=%d, i1=%d\n", e, f);
                return false;
            }
            // One of the two unequal extents is 1 at this point, so the product is the other one:
            // 1 and 5 give 5, and the example above ends as [2,5,3,6].
            if (e != f) {
                out.dim[axis].extent = e * f;
            }
        }
        out.dim[rank - 2].extent = M;
        out.dim[rank - 1].extent = N;
        // A vector A has no row axis, so N moves into its place and the last axis goes: [4] x
        // [7,4,6] gives [7,6].
        if (rankA == 1) {
            out.dim[rank - 2].extent = N;
            out.dimensions -= 1;
        }
        // A vector B has no column axis: [7,3,4] x [4] gives [7,3].
        if (rankB == 1) {
            out.dim[out.dimensions - 1].extent = M;
            out.dimensions -= 1;
        }
        TensorUtils::getDescribe(C)->format = TensorUtils::getDescribe(A)->format;
        return true;
    }

    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return 0.0f;
        }
        bool transposeA = false, transposeB = false;
        _readFlags(op, transposeA, transposeB);
        int M = 0, K = 0, N = 0;
        OpCommonUtils::computeMatMulSize(transposeA, transposeB, inputs[0], inputs[1], M, K, N);
        // Counts one multiplication per K, N and M combination, in millions.
        float flops = ((1e-6f * (float)K) * (float)N) * (float)M;
        auto C      = outputs[0];
        // A vector operand took one axis out of C, which is added back here. For C = [7,6] from a
        // vector A this gives 2 - 2 + 1 = 1 batch axis, so the cost is multiplied by 7.
        int batchAxes = C->dimensions() - 2 + (inputs[0]->dimensions() < 2 ? 1 : 0) +
                        (inputs[1]->dimensions() < 2 ? 1 : 0);
        for (int i = 0; i < batchAxes && i < C->dimensions(); ++i) {
            flops *= (float)C->length(i);
        }
        return flops;
    }

private:
    // The transpose flags; false when the operator lacks its parameter table.
    static bool _readFlags(const Op* op, bool& transposeA, bool& transposeB) {
        // The two registered operator types keep their flags in different tables. On failure the
        // caller's flags are left as they were.
        if (op->type() == OpType_MatMul) {
            auto param = op->param_as_MatMulParam();
            if (param == nullptr) {
                return false;
            }
            transposeA = param->transposeA();
            transposeB = param->transposeB();
            return true;
        }
        auto param = op->param_as_BatchMatMulParam();
        if (param == nullptr) {
            return false;
        }
        transposeA = param->transposeA();
        transposeB = param->transposeB();
        return true;
    }
};
KVX_SHAPE_REGISTER(MatMulSizeComputer, OpType_MatMul);
KVX_SHAPE_REGISTER(MatMulSizeComputer, OpType_BatchMatMul);

} // namespace VostraKVX
