/*
 * Works out the output shape, data type and format of a strided slice before it runs. Input rank
 * and parameter are checked first, then a form with five inputs simply takes over the shape of
 * input 0. Otherwise resolveSliceEntries turns the parameter and inputs into a list of entries,
 * and one pass over that list consumes input dimensions and emits output extents, with
 * _entryExtent counting the elements a range takes. Dimensions left over after the last entry are
 * kept whole.
 */
#include <stdint.h>
#include <stdio.h>
#include <algorithm>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/StridedSliceEntry.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
// Extent of the elements one entry takes from a dimension of extent `E`.
int64_t _entryExtent(const SliceEntry& entry, int64_t E) {
    // A shrunk entry takes a single index, so its stride plays no part; the stride 0 check further
    // down skips such entries for the same reason.
    int64_t step = entry.shrink ? 1 : entry.stride;
    // An empty dimension yields nothing whatever the bounds are, so it is settled before any
    // clamping.
    if (E == 0) {
        return 0;
    }
    int64_t start = 0, stop = 0;
    clampSliceRange(entry, E, step, start, stop);
    return sliceStepCount(start, stop, step);
}
} // namespace

// Takes begin..end by stride in every dimension, with masks that take a whole
// dimension, drop it, add a unit one or skip a run of dimensions (ellipsis).
class StridedSliceSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        int rank    = input->dimensions();
        if (rank < 1 || rank > KVX_MAX_TENSOR_DIM) {
            return false;
        }
        auto param = op->param_as_StridedSliceParam();
        if (param == nullptr) {
            KVX_ERROR("StridedSlice [%s]: no StridedSliceParam\n", shapeOpName(op));
            return false;
        }
        const int fromType = param->fromType();
        if (fromType == 0 && inputs.size() == 5) {
            // The write form: the output is input 0 with some elements replaced.
            TensorUtils::copyShape(input, output, true);
            output->buffer().type = input->getType();
            return true;
        }
        SliceEntry entries[KVX_MAX_TENSOR_DIM];
        int count = 0;
        if (!resolveSliceEntries(op, param, inputs, rank, entries, count)) {
            return false;
        }

        int extents[KVX_MAX_TENSOR_DIM];
        int outRank = 0;
        int next    = 0;
        // Here next walks the input and outRank the output. For input {4, 6, 8} and the entries
        // newM, shrink and 1..5 by 2, the extents become 1, nothing and 2, and the loop after this
        // one appends 8: {1, 2, 8}.
        for (int l = 0; l < count; ++l) {
            const auto& entry = entries[l];
            if (!entry.newM) {
                if (next >= rank) {
                    KVX_ERROR("StridedSlice [%s]: more entries than the %d dimensions\n", shapeOpName(op), rank);
                    return false;
                }
                if (!entry.shrink && entry.stride == 0) {
                    KVX_ERROR("StridedSlice [%s]: stride 0 for entry %d\n", shapeOpName(op), l);
                    return false;
                }
            }
            // When both flags are set newM wins over shrink, so such an entry still needs a slot
            // in extents.
            if (!entry.shrink || entry.newM) {
                if (outRank >= KVX_MAX_TENSOR_DIM) {
                    KVX_ERROR("StridedSlice [%s]: result of more than 9 dimensions\n", shapeOpName(op));
                    return false;
                }
            }
            if (entry.newM) {
                extents[outRank++] = 1;
                continue;
            }
            int64_t taken = _entryExtent(entry, input->length(next));
            ++next;
            if (!entry.shrink) {
                extents[outRank++] = (int)taken;
            }
        }
        for (; next < rank; ++next) {
            if (outRank >= KVX_MAX_TENSOR_DIM) {
                KVX_ERROR("StridedSlice [%s]: result of more than 9 dimensions\n", shapeOpName(op));
                return false;
            }
            extents[outRank++] = input->length(next);
        }
        // The output is touched only once every entry has passed, so a refused slice leaves it as
        // it was.
        output->buffer().dimensions = outRank;
        for (int i = 0; i < outRank; ++i) {
            output->setLength(i, extents[i]);
        }
        output->buffer().type                    = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(StridedSliceSizeComputer, OpType_StridedSlice, 1, 2, 3, 4);

} // namespace VostraKVX
