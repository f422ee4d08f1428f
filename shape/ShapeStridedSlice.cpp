#include <stdint.h>
#include <stdio.h>
#include <algorithm>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/StridedSliceEntry.hpp"

namespace VostraKVX {

namespace {
// Extent of the elements one entry takes from a dimension of extent `E`.
int64_t _entryExtent(const SliceEntry& entry, int64_t E) {
    int64_t step = entry.shrink ? 1 : entry.stride;
    if (E == 0) {
        return 0;
    }
    int64_t start;
    if (entry.beginM) {
        start = step < 0 ? E - 1 : 0;
    } else if (step < 0) {
        start = std::min(std::max((int64_t)entry.begin, -E), E - 1);
        if (start < 0) {
            start += E;
        }
    } else {
        start = std::min((int64_t)entry.begin, E);
    }
    if (start < 0) {
        start = E - 1 - ((E - 1 - start) % E);
    }
    int64_t stop;
    if (entry.endM) {
        stop = step < 0 ? -1 : E;
    } else if (step < 0) {
        stop = std::min((int64_t)entry.end, E);
        if (stop < 0) {
            stop = -1;
        }
    } else {
        stop = std::min(std::max((int64_t)entry.end, -E - 1), E);
        if (stop < 0) {
            stop += E;
        }
    }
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
        if (rank < 1 || rank > 9) {
            return false;
        }
        auto param = op->param_as_StridedSliceParam();
        if (param == nullptr) {
            printf("StridedSlice [%s]: no StridedSliceParam\n", shapeOpName(op));
            return false;
        }
        const int fromType = param->fromType();
        if (fromType == 0 && inputs.size() == 5) {
            // The write form: the output is input 0 with some elements replaced.
            TensorUtils::copyShape(input, output, true);
            output->buffer().type = input->getType();
            return true;
        }
        uint32_t ellipsis = (uint32_t)param->ellipsisMask();
        if (__builtin_popcount(ellipsis) > 1) {
            printf("only one non-zero bit is allowed in ellipsisMask\n");
            return false;
        }
        if (inputs.size() < 3 || inputs[1]->dimensions() < 1) {
            printf("StridedSlice [%s]: begin and end inputs are needed\n", shapeOpName(op));
            return false;
        }
        int count = inputs[1]->length(0);
        if (count > 9) {
            printf("StridedSlice [%s]: %d entries, at most 9\n", shapeOpName(op), count);
            return false;
        }
        SliceEntry entries[9];
        for (int l = 0; l < 9; ++l) {
            entries[l].end = l < rank ? input->length(l) : 0;
        }
        for (int l = 0; l < count; ++l) {
            entries[l].beginM = ((uint32_t)param->beginMask() >> l) & 1;
            entries[l].endM   = ((uint32_t)param->endMask() >> l) & 1;
            entries[l].newM   = ((uint32_t)param->newAxisMask() >> l) & 1;
            entries[l].shrink = ((uint32_t)param->shrinkAxisMask() >> l) & 1;
        }
        const int32_t* begins = nullptr;
        const int32_t* ends   = nullptr;
        const int32_t* third  = nullptr;
        const int32_t* steps  = nullptr;
        bool hasThird         = inputs.size() >= 4;
        bool readable         = true;
        if (fromType == 0 || fromType == 1) {
            readable = readSliceValues(inputs[1], count, begins) && readSliceValues(inputs[2], count, ends) &&
                       (!hasThird || readSliceValues(inputs[3], count, third)) &&
                       (fromType != 1 || inputs.size() < 5 || readSliceValues(inputs[4], count, steps));
        }
        if (!readable) {
            printf("StridedSlice [%s]: inputs hold fewer than %d readable values\n", shapeOpName(op), count);
            return false;
        }
        int ellipsisEntry = -1;
        for (int l = 0; l < count; ++l) {
            if ((ellipsis >> l) & 1) {
                ellipsisEntry = l;
                break;
            }
        }
        if (fromType == 1) {
            // Axes form: entry l describes dimension axes[l].
            for (int l = 0; l < count; ++l) {
                int axis = hasThird ? third[l] : l;
                if (axis < 0) {
                    axis += rank;
                }
                if (axis < 0 || axis >= rank) {
                    printf("StridedSlice [%s]: axis %d outside %d dimensions\n", shapeOpName(op), axis, rank);
                    return false;
                }
                int extent = input->length(axis);
                if (steps != nullptr) {
                    entries[axis].stride = steps[l];
                }
                entries[axis].begin = begins[l] < 0 ? begins[l] + extent : begins[l];
                entries[axis].end   = ends[l] < 0 ? ends[l] + extent : ends[l];
            }
            count = rank;
        } else if (fromType == 0 && ellipsisEntry >= 0) {
            // Entries after the ellipsis are laid against the last dimensions.
            if (count - 1 > rank) {
                printf("StridedSlice [%s]: %d entries around an ellipsis for %d dimensions\n", shapeOpName(op), count,
                       rank);
                return false;
            }
            SliceEntry spread[9];
            for (int l = 0; l < rank; ++l) {
                int e = -1;
                if (l < ellipsisEntry) {
                    e = l;
                } else if (l > rank + ellipsisEntry - count) {
                    e = l - rank + count;
                }
                if (e < 0) {
                    spread[l].end = input->length(l);
                    continue;
                }
                spread[l]        = entries[e];
                spread[l].begin  = begins[e];
                spread[l].end    = ends[e];
                spread[l].stride = hasThird ? third[e] : 1;
            }
            std::copy(spread, spread + 9, entries);
            count = rank;
        } else if (fromType == 0) {
            for (int l = 0; l < count; ++l) {
                entries[l].begin  = begins[l];
                entries[l].end    = ends[l];
                entries[l].stride = hasThird ? third[l] : 1;
            }
        }

        int extents[9];
        int outRank = 0;
        int next    = 0;
        for (int l = 0; l < count; ++l) {
            const auto& entry = entries[l];
            if (!entry.newM) {
                if (next >= rank) {
                    printf("StridedSlice [%s]: more entries than the %d dimensions\n", shapeOpName(op), rank);
                    return false;
                }
                if (!entry.shrink && entry.stride == 0) {
                    printf("StridedSlice [%s]: stride 0 for entry %d\n", shapeOpName(op), l);
                    return false;
                }
            }
            if (!entry.shrink || entry.newM) {
                if (outRank >= 9) {
                    printf("StridedSlice [%s]: result of more than 9 dimensions\n", shapeOpName(op));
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
            if (outRank >= 9) {
                printf("StridedSlice [%s]: result of more than 9 dimensions\n", shapeOpName(op));
                return false;
            }
            extents[outRank++] = input->length(next);
        }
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
