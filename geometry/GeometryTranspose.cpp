/*
 * Reduces Transpose and Permute to one local axis list and hands it to makeTransposeView with the
 * input and the first output. The two operators differ only in where the list comes from. A false
 * return means the operator was not handled; the context and the command buffer are not touched
 * here.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/OpParam.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Output axis j reads input axis perm[j]: from input 1 for Transpose, from the
// parameter's slot-0 vector for Permute (reversed axes without one).
class TransposeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        // The fixed array below has KVX_MAX_TENSOR_DIM entries and the loops write rank of them,
        // so this bound must come first.
        if (rank > KVX_MAX_TENSOR_DIM) {
            return false;
        }
        int perm[KVX_MAX_TENSOR_DIM];
        if (op->type() == OpType_Permute) {
            // Read through the slot check: the stored member must really hold a
            // vector of 4-byte values there.
            auto dims = readParamSlotInts(op, 0);
            if (dims == nullptr) {
                for (int i = 0; i < rank; ++i) {
                    // Rank 4 gives 3, 2, 1, 0.
                    perm[i] = rank - 1 - i;
                }
            } else {
                // A longer vector passes; only its first rank entries are read.
                if ((int)dims->size() < rank) {
                    KVX_ERROR("Permute [%s]: %d axes for %d dimensions\n", shapeOpName(op), (int)dims->size(), rank);
                    return false;
                }
                for (int i = 0; i < rank; ++i) {
                    perm[i] = dims->Get(i);
                }
            }
        } else {
            const int32_t* values = nullptr;
            int count             = 0;
            // The order matters: the input count guards inputs[1], and count is compared only
            // after readIntContent has succeeded.
            if (inputs.size() < 2 || !readIntContent(inputs[1], values, count) || count < rank) {
                KVX_ERROR("Transpose [%s]: permutation of %d axes is not readable\n", shapeOpName(op), rank);
                return false;
            }
            for (int i = 0; i < rank; ++i) {
                perm[i] = values[i];
            }
        }
        // Axis values reach this call unchecked; its false result is reported as a bad
        // permutation.
        if (!GeometryComputerUtils::makeTransposeView(input, outputs[0], perm, rank)) {
            KVX_ERROR("%s [%s]: the axes are not a permutation of %d dimensions\n", EnumNameOpType(op->type()),
                   shapeOpName(op), rank);
            return false;
        }
        return true;
    }
};

void registerTransposeGeometry() {
    // One instance serves both operator types; it has no fields, so they share no state.
    GeometryComputerRegistry::insert(std::make_shared<TransposeGeometryComputer>(),
                                     {OpType_Transpose, OpType_Permute}, 0);
}

} // namespace VostraKVX
