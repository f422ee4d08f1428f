/*
 * Resolves a strided slice in two stages. resolveSliceEntries reads the masks and the input values
 * and lays them out as entries, one per dimension for the axes and ellipsis forms. clampSliceRange
 * then turns one entry, with its extent and step, into a start index and an exclusive stop. The
 * entry is all that passes between them, so values may stay negative or too large until the second
 * stage.
 */
#include "shape/StridedSliceEntry.hpp"

#include <stdio.h>
#include <algorithm>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

bool resolveSliceEntries(const Op* op, const StridedSliceParam* param, const std::vector<Tensor*>& inputs, int rank,
                         SliceEntry* entries, int& count) {
    const int fromType = param->fromType();
    uint32_t ellipsis = (uint32_t)param->ellipsisMask();
    if (__builtin_popcount(ellipsis) > 1) {
        KVX_ERROR("only one non-zero bit is allowed in ellipsisMask\n");
        return false;
    }
    if (inputs.size() < 3 || inputs[1]->dimensions() < 1) {
        KVX_ERROR("StridedSlice [%s]: begin and end inputs are needed\n", shapeOpName(op));
        return false;
    }
    count = inputs[1]->length(0);
    if (count > KVX_MAX_TENSOR_DIM) {
        KVX_ERROR("StridedSlice [%s]: %d entries, at most 9\n", shapeOpName(op), count);
        return false;
    }
    // Every slot starts as a whole dimension: begin 0, end at the extent, stride 1. Dimensions
    // that no later step fills keep this range, such as axes the axes form does not name.
    for (int l = 0; l < KVX_MAX_TENSOR_DIM; ++l) {
        entries[l]     = SliceEntry();
        entries[l].end = l < rank ? inputs[0]->length(l) : 0;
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
    // The fourth input holds strides in form 0 and axes in form 1, hence the neutral name.
    bool hasThird         = inputs.size() >= 4;
    bool readable         = true;
    if (fromType == 0 || fromType == 1) {
        readable = readSliceValues(inputs[1], count, begins) && readSliceValues(inputs[2], count, ends) &&
                   (!hasThird || readSliceValues(inputs[3], count, third)) &&
                   (fromType != 1 || inputs.size() < 5 || readSliceValues(inputs[4], count, steps));
    }
    if (!readable) {
        KVX_ERROR("StridedSlice [%s]: inputs hold fewer than %d readable values\n", shapeOpName(op), count);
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
            // Without an axes input, entry l describes dimension l. Axis -1 of 4 dimensions
            // becomes 3.
            int axis = hasThird ? third[l] : l;
            if (axis < 0) {
                axis += rank;
            }
            if (axis < 0 || axis >= rank) {
                KVX_ERROR("StridedSlice [%s]: axis %d outside %d dimensions\n", shapeOpName(op), axis, rank);
                return false;
            }
            int extent = inputs[0]->length(axis);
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
            KVX_ERROR("StridedSlice [%s]: %d entries around an ellipsis for %d dimensions\n", shapeOpName(op), count,
                   rank);
            return false;
        }
        // A separate array is needed because entries move to higher or lower slots and would
        // overwrite each other in place. With rank 5, three entries and the ellipsis at 1,
        // dimension 0 takes entry 0, dimension 4 takes entry 2, and dimensions 1 to 3 stay whole.
        SliceEntry spread[KVX_MAX_TENSOR_DIM];
        for (int l = 0; l < rank; ++l) {
            int e = -1;
            if (l < ellipsisEntry) {
                e = l;
            } else if (l > rank + ellipsisEntry - count) {
                e = l - rank + count;
            }
            if (e < 0) {
                spread[l].end = inputs[0]->length(l);
                continue;
            }
            spread[l]        = entries[e];
            spread[l].begin  = begins[e];
            spread[l].end    = ends[e];
            spread[l].stride = hasThird ? third[e] : 1;
        }
        // Copies all nine slots, so those from rank on return to defaults and lose masks set
        // earlier.
        std::copy(spread, spread + 9, entries);
        count = rank;
    } else if (fromType == 0) {
        for (int l = 0; l < count; ++l) {
            entries[l].begin  = begins[l];
            entries[l].end    = ends[l];
            entries[l].stride = hasThird ? third[l] : 1;
        }
    }
    return true;
}

void clampSliceRange(const SliceEntry& entry, int64_t E, int64_t step, int64_t& start, int64_t& stop) {
    if (entry.beginM) {
        start = step < 0 ? E - 1 : 0;
    } else if (step < 0) {
        // With E = 5, begin 9 becomes 4, and begin -7 is raised to -5 and ends at 0.
        start = std::min(std::max((int64_t)entry.begin, -E), E - 1);
        if (start < 0) {
            start += E;
        }
    } else {
        start = std::min((int64_t)entry.begin, E);
    }
    // Only a forward walk without a begin mask can still be negative here. With E = 5, start -2
    // becomes 3.
    if (start < 0) {
        start = E - 1 - ((E - 1 - start) % E);
    }
    if (entry.endM) {
        // The stop is exclusive, so a backward walk needs -1 to include index 0.
        stop = step < 0 ? -1 : E;
    } else if (step < 0) {
        stop = std::min((int64_t)entry.end, E);
        if (stop < 0) {
            stop = -1;
        }
    } else {
        // The floor of -E - 1 becomes -1 after E is added, which lies before every start and
        // leaves the slice empty. With E = 5, end -1 gives 4 and end -9 gives -1.
        stop = std::min(std::max((int64_t)entry.end, -E - 1), E);
        if (stop < 0) {
            stop += E;
        }
    }
}

} // namespace VostraKVX
