/*
 * Computes output shapes for broadcasting and tiling, where the integers in the second input
 * decide the result. Both methods read those integers, check them and build the new extents in a
 * local array before they touch the output, so a refused operator leaves its output as it was.
 * Element type and format follow the first input.
 */
#include <stdint.h>
#include <stdio.h>
#include <algorithm>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Widens input 0 to the shape held by input 1, aligned at the last dimension.
class BroadcastToSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input            = inputs[0];
        const int32_t* target = nullptr;
        int n                 = 0;
        if (!readIntContent(inputs[1], target, n)) {
            KVX_ERROR("BroadcastTo [%s]: shape input is not readable\n", shapeOpName(op));
            return false;
        }
        int d       = input->dimensions();
        int outRank = std::max(n, d);
        // The flag (field 0) takes the target as it stands.
        bool asGiven = readParamSlotInt(op, 0, 0) != 0;
        // Bounds the writes into the local array below. A target taken as it stands must also
        // cover the input's rank: outRank then equals n, and the copy loop reads no further than
        // the target's end.
        if (n > KVX_MAX_TENSOR_DIM || (asGiven && n < d)) {
            KVX_ERROR("BroadcastTo [%s]: target of %d dimensions for an input of %d\n", shapeOpName(op), n, d);
            return false;
        }
        for (int i = 0; i < n; ++i) {
            // Negative extents are refused, so -1 has no meaning of "keep the input's extent"
            // here. Zero is accepted.
            if (target[i] < 0) {
                KVX_ERROR("BroadcastTo [%s]: target extent %d at position %d\n", shapeOpName(op), target[i], i);
                return false;
            }
        }
        int extents[KVX_MAX_TENSOR_DIM];
        if (asGiven) {
            for (int i = 0; i < outRank; ++i) {
                extents[i] = target[i];
            }
        } else {
            for (int i = 0; i < outRank; ++i) {
                // Starts from the shape with more dimensions; the loop below merges the shorter
                // one into its tail. Input [3, 1] with target [2, 1, 4] starts as [2, 1, 4], and
                // aligning 3 with the middle 1 gives [2, 3, 4].
                extents[i] = n >= d ? target[i] : input->length(i);
            }
            int common = std::min(n, d);
            for (int k = 0; k < common; ++k) {
                int j = outRank - common + k;
                int a = n >= d ? input->length(d - common + k) : target[n - common + k];
                int b = extents[j];
                // Extent 0 counts like any other value that is not 1: 0 against 1 gives 0, while 0
                // against 5 is refused.
                if (a != 1 && b != 1 && a != b) {
                    KVX_ERROR("Broad cast error, dim1 = %d, dim2 = %d\n", a, b);
                    return false;
                }
                if (a != 1 && a != b) {
                    extents[j] = a;
                }
            }
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = outRank;
        for (int i = 0; i < outRank; ++i) {
            output->setLength(i, extents[i]);
        }
        output->buffer().type                    = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(BroadcastToSizeComputer, OpType_BroadcastTo, 1);

// Repeats input 0 multiples[i] times along each dimension i.
class TileSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input               = inputs[0];
        int rank                 = input->dimensions();
        const int32_t* multiples = nullptr;
        int count                = 0;
        // A list longer than the rank passes, and its extra values are ignored.
        if (!readIntContent(inputs[1], multiples, count) || count < rank) {
            KVX_ERROR("Tile [%s]: multiples need %d readable values\n", shapeOpName(op), rank);
            return false;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < rank; ++i) {
            // Multiplied in 64 bits so that the range test sees the true product: 50000 * 50000 is
            // 2500000000, past an int. A multiple of 0 is valid and gives an empty dimension.
            int64_t extent = (int64_t)input->length(i) * multiples[i];
            if (multiples[i] < 0 || extent > INT32_MAX) {
                KVX_ERROR("Tile [%s]: multiple %d of dimension %d\n", shapeOpName(op), multiples[i], i);
                return false;
            }
            extents[i] = (int)extent;
        }
        auto output = outputs[0];
        // The method sets no dimension count of its own and relies on this copy for it; the loop
        // after it replaces the extents.
        TensorUtils::copyShape(input, output, false, false);
        for (int i = 0; i < rank; ++i) {
            output->setLength(i, extents[i]);
        }
        output->buffer().type                    = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(TileSizeComputer, OpType_Tile, 1);

} // namespace VostraKVX
