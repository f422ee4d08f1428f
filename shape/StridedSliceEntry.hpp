#ifndef VOSTRAKVX_STRIDEDSLICEENTRY_HPP
#define VOSTRAKVX_STRIDEDSLICEENTRY_HPP

#include <stdint.h>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "core/EngineConstants.hpp"
#include "shape/ShapeParamSlot.hpp"

namespace VostraKVX {

// One entry of a strided slice after the masks and the ellipsis are resolved;
// shared by its shape computer and its geometry transform.
struct SliceEntry {
    int begin   = 0;
    int end     = 0;
    int stride  = 1;
    bool beginM = false;
    bool endM   = false;
    bool newM   = false;
    bool shrink = false;
};

// Reads `count` int32 values of `tensor`, false when it holds fewer.
inline bool readSliceValues(const Tensor* tensor, int count, const int32_t*& values) {
    int available = 0;
    return readIntContent(tensor, values, available) && available >= count;
}

// Elements of start, start + step, ... strictly before stop.
inline int64_t sliceStepCount(int64_t start, int64_t stop, int64_t step) {
    if (step > 0 && stop > start) {
        return (stop - start + step - 1) / step;
    }
    if (step < 0 && stop < start) {
        return (start - stop - step - 1) / -step;
    }
    return 0;
}

// The first index and the stop of `entry` in a dimension of extent `E` > 0,
// walked by `step` (non-zero): masks take the whole dimension, negative
// indices count from the end, and both are clamped into the dimension.
void clampSliceRange(const SliceEntry& entry, int64_t E, int64_t step, int64_t& start, int64_t& stop);

// The nine entries of a strided slice (read) after masks, axes and the ellipsis,
// from its parameter and the begin/end/(strides or axes)/(steps) inputs; `count`
// becomes the number of entries. False, with a message, when they cannot be read.
// Forms other than 0 and 1 take every dimension whole.
bool resolveSliceEntries(const Op* op, const StridedSliceParam* param, const std::vector<Tensor*>& inputs, int rank,
                         SliceEntry* entries, int& count);

} // namespace VostraKVX

#endif
