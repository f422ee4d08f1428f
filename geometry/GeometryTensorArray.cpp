/*
 * Expresses operations on a tensor array as lists of copy regions instead of moving data itself.
 * The array is one flat tensor with its elements back to back, and a record attached to the tensor
 * holds the element count and shapes. The typical path looks up an element's place in that record
 * with elementRange, checks the copy with fits, and attaches regions to an output that makeVirtual
 * has marked as virtual. Where old content has no known shape, a single zero read with stride 0
 * stands in for it. The size query is the exception: it allocates its output and writes a number.
 */
#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <array>
#include <memory>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

// The record stays owned by the tensor's description. The result is null for a tensor that is no
// array, so the computers test it before using it.
TensorArrayAttribute* arrayOf(const Tensor* tensor) {
    return TensorUtils::getDescribe(tensor)->tensorArray.get();
}

int64_t elementsOf(const Tensor* tensor) {
    return TensorUtils::getRawSize(tensor);
}

// An empty shape gives 1, so a scalar element counts as one value, and {2, 3} gives 6. A shape
// such as {-1, 4} comes out as -4, a size that fits refuses.
int64_t productOf(const std::vector<int>& shape) {
    int64_t n = 1;
    for (int e : shape) {
        n *= e;
    }
    return n;
}

// Counted in values, not bytes. The defaults are what elementRange returns for a record without
// shapes: an empty stretch at the start.
struct Range {
    int64_t offset = 0;
    int64_t size = 0;
};

// Where element `index` lies in the flattened array, from its record.
Range elementRange(const TensorArrayAttribute* attr, int index) {
    // A negative index counts from the end, so -1 in an array of 4 becomes 3. The result is not
    // checked against the array size, so callers must do that first.
    if (index < 0) {
        index += attr->arraySize;
    }
    Range r;
    auto& shapes = attr->elementShapes;
    // One shared shape makes the offset a plain multiplication: shape {2, 3} at index 2 gives size
    // 6 and offset 12. An index beyond the recorded shapes is also placed by the first shape,
    // which keeps shapes[index] below within bounds.
    if (attr->sameElementShape || index >= (int)shapes.size()) {
        if (shapes.empty()) {
            return r;
        }
        r.size = productOf(shapes[0]);
        r.offset = (int64_t)index * r.size;
        return r;
    }
    // Elements of different shapes have no common step, so the sizes in front are added up: with
    // {2, 3} and {4, 3}, index 1 starts at 6 and holds 12 values.
    for (int i = 0; i < index; ++i) {
        r.offset += productOf(shapes[i]);
    }
    r.size = productOf(shapes[index]);
    return r;
}

// One row of `size` elements: on the innermost level the copy moves the whole
// stretch at once instead of element by element.
Region copyRegion(Tensor* origin, int64_t size, int64_t srcOffset, int srcStride, int64_t dstOffset) {
    Region r;
    // The two outer levels keep the defaults of Region. Offsets and sizes are narrowed to 32 bits
    // here, while callers do their bounds arithmetic in 64 bits.
    r.size[2] = (int32_t)size;
    r.source.offset = (int32_t)srcOffset;
    r.source.stride[2] = srcStride;
    r.destination.offset = (int32_t)dstOffset;
    r.origin = origin;
    return r;
}

TensorDescribe* makeVirtual(Tensor* tensor) {
    auto des = TensorUtils::getDescribe(tensor);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    // Callers append to this list, so regions left from an earlier computation would otherwise be
    // copied again.
    des->regions.clear();
    return des;
}

// A scalar zero of `like`'s element type, kept with the commands: later
// resizes that keep them still read it.
Tensor* zeroSource(const Op* op, const Tensor* like, GeometryComputer::Context& context, CommandBuffer& result) {
    // The empty shape makes this a single value, however large `like` is; copies repeat it by
    // reading with stride 0.
    auto zero = context.allocConst(op, {}, like->getType(), Tensor::DIMENSION_NHWC);
    if (zero == nullptr) {
        return nullptr;
    }
    ::memset(zero->host<uint8_t>(), 0, zero->usize());
    // The entry in extras shares ownership, which keeps the raw pointer returned below valid after
    // the local handle is gone.
    result.extras.push_back(zero);
    return zero.get();
}

// Old content without a stored shape reads as zero.
bool keepsUnknownContent(const TensorArrayAttribute* attr) {
    // The first shape's leading extent decides for the whole record: {-1, 4} counts as unknown,
    // {2, 4} as known.
    return attr->elementShapes.empty() || (!attr->elementShapes[0].empty() && attr->elementShapes[0][0] < 0);
}

// The type is tested before the content is read, because the values are then used as int32 without
// conversion. `values` and `count` may be used only after a true result.
bool readIndexes(const Op* op, const Tensor* tensor, const int32_t*& values, int& count) {
    if (tensor->getType().code != halide_type_int || tensor->getType().bits != 32 ||
        !readIntContent(tensor, values, count)) {
        KVX_ERROR("%s [%s]: its index input is not readable int32 content\n", EnumNameOpType(op->type()),
                  shapeOpName(op));
        return false;
    }
    return true;
}

// Returns false in every case, so a caller can log and fail in one statement.
bool refuseIndex(const Op* op, int index, int size) {
    KVX_ERROR("%s [%s]: index %d is outside the array of %d elements\n", EnumNameOpType(op->type()), shapeOpName(op),
              index, size);
    return false;
}

bool refuseRange(const Op* op) {
    KVX_ERROR("%s [%s]: the element lies outside its array tensor\n", EnumNameOpType(op->type()), shapeOpName(op));
    return false;
}

// A copy of `size` elements reading [srcOffset, +size) (stride 1) and writing
// [dstOffset, +size) stays inside both tensors.
bool fits(int64_t srcOffset, int64_t size, int srcStride, int64_t srcCount, int64_t dstOffset, int64_t dstCount) {
    // Sizes and offsets are tested for negative values first, since a negative size could make the
    // sums below look small enough. For example, offset 8 with size 6 is refused for a destination
    // of 12 values, and offset 6 is accepted.
    if (size < 0 || srcOffset < 0 || dstOffset < 0 || dstOffset + size > dstCount) {
        return false;
    }
    // With stride 0 the source position never advances, so one value is enough for a copy of any
    // size, and an empty copy needs none.
    return srcStride == 0 ? srcCount >= 1 || size == 0 : srcOffset + size <= srcCount;
}

// Creates an array filled with zeros. Both outputs get the same region, sized by the second one,
// which is the output that must carry the record.
class TensorArrayGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (outputs.size() < 2 || arrayOf(outputs[1]) == nullptr) {
            return false;
        }
        // An array without elements needs no zero constant, and this return comes before either
        // output is marked virtual.
        if (arrayOf(outputs[1])->arraySize == 0) {
            return true;
        }
        auto zero = zeroSource(op, outputs[1], context, result);
        if (zero == nullptr) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            auto des = makeVirtual(outputs[i]);
            // Source stride 0 spreads the one zero over the full length of the array.
            des->regions.push_back(copyRegion(zero, elementsOf(outputs[1]), 0, 0, 0));
        }
        return true;
    }
};

// Answers from the record alone, without reading the array's content. The allocation stands last
// in the condition, so it is not tried when an input is missing or is no array.
class TensorArraySizeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty() || arrayOf(inputs[1]) == nullptr || !context.allocTensor(outputs[0])) {
            return false;
        }
        // Writing through host relies on the allocation above having succeeded.
        outputs[0]->host<int32_t>()[0] = arrayOf(inputs[1])->arraySize;
        return true;
    }
};

// Reads one element as a single contiguous copy out of the flat array. The output is marked
// virtual only after all checks, so a refused read leaves its description as it was.
class TensorArrayReadGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 3 || outputs.empty() || arrayOf(inputs[2]) == nullptr) {
            return false;
        }
        auto attr = arrayOf(inputs[2]);
        const int32_t* index = nullptr;
        int count = 0;
        if (!readIndexes(op, inputs[1], index, count) || count < 1) {
            return false;
        }
        // The sum is formed in 64 bits so that a very negative index cannot overflow. In an array
        // of 4, index -1 becomes 3 and is accepted, while -5 becomes -1 and is refused.
        const int64_t at = index[0] < 0 ? (int64_t)index[0] + attr->arraySize : index[0];
        if (at < 0 || at >= attr->arraySize) {
            return refuseIndex(op, index[0], attr->arraySize);
        }
        auto range = elementRange(attr, (int)at);
        if (!fits(range.offset, range.size, 1, elementsOf(inputs[2]), 0, elementsOf(outputs[0]))) {
            return refuseRange(op);
        }
        auto des = makeVirtual(outputs[0]);
        des->regions.push_back(copyRegion(inputs[2], range.size, range.offset, 1, 0));
        return true;
    }
};

// Builds the new array from up to three copies: the old content before the element, the new value,
// and the old content behind it. Write replaces the old element at that position, whereas insert
// moves it and its followers up by the size of the new one.
class TensorArrayWriteGeometryComputer : public GeometryComputer {
public:
    explicit TensorArrayWriteGeometryComputer(bool insertMode) : mInsertMode(insertMode) {
    }
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 4 || outputs.empty() || arrayOf(inputs[3]) == nullptr || arrayOf(outputs[0]) == nullptr ||
            arrayOf(inputs[0]) == nullptr) {
            return false;
        }
        auto handle = inputs[0], value = inputs[2], old = inputs[3], output = outputs[0];
        auto des = makeVirtual(output);
        const int32_t* index = nullptr;
        int count = 0;
        if (!readIndexes(op, inputs[1], index, count) || count < 1) {
            return false;
        }
        const int m = arrayOf(old)->arraySize;
        const int newSize = arrayOf(output)->arraySize;
        int64_t d = index[0];
        // Only insert counts negative indexes from the end, and it does so by the old size: -1
        // with 3 old elements becomes 2, in front of the last one. A write leaves the index
        // negative and is refused below.
        if (mInsertMode && d < 0) {
            d += m;
        }
        // Write puts an element below the new size; insert at most one past the old end.
        if (d < 0 || d >= newSize || (mInsertMode && d > m)) {
            return refuseIndex(op, index[0], mInsertMode ? m : newSize);
        }
        // The place comes from the output's record, because the new element may differ in size
        // from the one it replaces.
        auto range = elementRange(arrayOf(output), (int)d);
        if (range.size == 0) {
            return true;
        }
        const int64_t outCount = elementsOf(output);
        if (!fits(0, range.size, 1, elementsOf(value), range.offset, outCount)) {
            return refuseRange(op);
        }
        des->regions.push_back(copyRegion(value, range.size, 0, 1, range.offset));
        // True only for index 0 in a new array of one element. The value then covers the whole
        // output and the old array is not read.
        if (!(d > 0 || d < newSize - 1)) {
            return true;
        }
        Tensor* source = old;
        // Source stride for the old content: 1 walks through the old array, 0 repeats the zero
        // that replaces it.
        int s = 1;
        if (keepsUnknownContent(arrayOf(old))) {
            source = zeroSource(op, old, context, result);
            if (source == nullptr) {
                return false;
            }
            s = 0;
        }
        const int64_t oldCount = s == 0 ? 1 : elementsOf(old);
        // Elements before the index keep their place, so source and destination both start at 0
        // and the new element's offset is the length to copy.
        if (d > 0 && range.offset > 0) {
            if (!fits(0, range.offset, s, oldCount, 0, outCount)) {
                return refuseRange(op);
            }
            des->regions.push_back(copyRegion(source, range.offset, 0, s, 0));
        }
        // Asks whether old elements remain behind the new one. A write drops the old element at d,
        // so more than one must be left from d on; an insert keeps it, so one is enough.
        if ((int64_t)m - d > (mInsertMode ? 0 : 1)) {
            auto last = elementRange(arrayOf(handle), m - 1);
            const int64_t u = range.offset + range.size;
            // u is where the tail goes and v where it comes from. With three elements of 4 values
            // and index 1, a write copies 4 values from 8 to 8, while an insert copies 8 values
            // from 4 to 8.
            const int64_t v = mInsertMode ? u - range.size : u;
            int64_t w = last.offset + last.size - v;
            // The handle's record may place the end past the old array or the new one.
            if (s == 1) {
                w = std::min(w, oldCount - v);
            }
            // This limit holds for the zero source too: it can supply any number of values, but
            // the output has room for only so many.
            w = std::min(w, outCount - u);
            if (w > 0) {
                des->regions.push_back(copyRegion(source, w, s == 0 ? 0 : v, s, u));
            }
        }
        return true;
    }

private:
    bool mInsertMode;
};

// Places the chosen elements one after another in the order of the indexes. Regions are collected
// locally and handed over at the end, so a bad index halfway leaves the output's description
// untouched.
class TensorArrayGatherGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 3 || outputs.empty() || arrayOf(inputs[2]) == nullptr) {
            return false;
        }
        auto attr = arrayOf(inputs[2]);
        const int32_t* index = nullptr;
        int count = 0;
        if (!readIndexes(op, inputs[1], index, count)) {
            return false;
        }
        const int64_t arrayCount = elementsOf(inputs[2]), outCount = elementsOf(outputs[0]);
        std::vector<Region> regions;
        int64_t written = 0;
        for (int i = 0; i < count; ++i) {
            const int64_t at = index[i] < 0 ? (int64_t)index[i] + attr->arraySize : index[i];
            if (at < 0 || at >= attr->arraySize) {
                return refuseIndex(op, index[i], attr->arraySize);
            }
            auto range = elementRange(attr, (int)at);
            if (!fits(range.offset, range.size, 1, arrayCount, written, outCount)) {
                return refuseRange(op);
            }
            // `written` is the end of what has been placed so far. Indexes 2, 0, 2 on elements of
            // 6 values read from 12, 0 and 12 and write to 0, 6 and 12, so a repeated index simply
            // copies its element again.
            regions.push_back(copyRegion(inputs[2], range.size, range.offset, 1, written));
            written += range.size;
        }
        makeVirtual(outputs[0])->regions = std::move(regions);
        return true;
    }
};

// Writes rows of a value to the indexed elements and fills the other old positions from the old
// array. It assumes one element size throughout, taken from the output's first shape, which is why
// offsets here are products instead of elementRange lookups.
class TensorArrayScatterGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 4 || outputs.empty() || arrayOf(inputs[3]) == nullptr || arrayOf(outputs[0]) == nullptr) {
            return false;
        }
        auto value = inputs[2], old = inputs[3], output = outputs[0];
        const int m = arrayOf(old)->arraySize;
        auto& shapes = arrayOf(output)->elementShapes;
        // Without a recorded shape the size is 0 and the copies below become empty.
        const int64_t c = shapes.empty() ? 0 : productOf(shapes[0]);
        const int32_t* index = nullptr;
        int n = 0;
        if (!readIndexes(op, inputs[1], index, n)) {
            return false;
        }
        // One row of the value per index: more indexes than rows would read past it.
        const int rows = value->dimensions() > 0 ? value->length(0) : 1;
        if (n > rows) {
            KVX_ERROR("TensorArrayScatter [%s]: %d indexes for a value of %d rows\n", shapeOpName(op), n, rows);
            return false;
        }
        const int size = arrayOf(output)->arraySize;
        const int64_t outCount = elementsOf(output), valueCount = elementsOf(value);
        // The old elements that are written, in order: the gaps between them are
        // kept, so the work follows the indexes, not the array's length.
        std::vector<int> written;
        std::vector<Region> regions;
        for (int i = 0; i < n; ++i) {
            // Negative indexes are refused here, not counted from the end as in a read or gather.
            if (index[i] < 0 || index[i] >= size) {
                return refuseIndex(op, index[i], size);
            }
            if (!fits((int64_t)i * c, c, 1, valueCount, c * index[i], outCount)) {
                return refuseRange(op);
            }
            regions.push_back(copyRegion(value, c, (int64_t)i * c, 1, c * index[i]));
            // Indexes at or beyond the old size replace nothing, so they must not take part in the
            // search for gaps.
            if (index[i] < m) {
                written.push_back(index[i]);
            }
        }
        std::sort(written.begin(), written.end());
        // A repeated index must count once, or the comparison of this list's length with m below
        // would be wrong.
        written.erase(std::unique(written.begin(), written.end()), written.end());
        Tensor* source = old;
        int s = 1;
        // True when at least one old element stays unwritten. If all are replaced, the old content
        // is not needed and no zero constant is created.
        const bool needsSource = (int64_t)written.size() < (int64_t)std::max(m, 0);
        if (needsSource && keepsUnknownContent(arrayOf(old))) {
            source = zeroSource(op, old, context, result);
            if (source == nullptr) {
                return false;
            }
            s = 0;
        }
        const int64_t oldCount = s == 0 ? 1 : elementsOf(old);
        // Unwritten elements in runs, one region each (of at most 2^31 - 1 values):
        // an array of millions of elements would otherwise take a region apiece.
        const int64_t runLimit = c > 0 ? std::max<int64_t>(INT32_MAX / c, 1) : std::max(m, 1);
        // The old size acts as a last entry, so the gap behind the final written element is
        // handled by the same loop. With m = 6 and written elements 1 and 4, the list 1, 4, 6
        // yields the runs [0, 1), [2, 4) and [5, 6).
        written.push_back(std::max(m, 0));
        int64_t t = 0;
        for (int next : written) {
            while (t < next) {
                const int64_t end = std::min<int64_t>(next, t + runLimit);
                const int64_t size = c * (end - t);
                if (!fits(s == 0 ? 0 : c * t, size, s, oldCount, c * t, outCount)) {
                    return refuseRange(op);
                }
                regions.push_back(copyRegion(source, size, s == 0 ? 0 : c * t, s, c * t));
                t = end;
            }
            // Skips the element that the value already supplies.
            t = (int64_t)next + 1;
        }
        makeVirtual(output)->regions = std::move(regions);
        return true;
    }
};

// Axis of the family's parameter, made non-negative for `rank`.
int arrayAxis(const Op* op, int rank) {
    auto param = op->param_as_TensorArrayParam();
    const int axis = param != nullptr ? param->axis() : 0;
    // The remainder of a negative number is negative in C++, hence the added rank: axis -1 with
    // rank 3 becomes 2. Rank 0 is handled apart because it would divide by zero.
    return rank == 0 ? 0 : ((axis % rank) + rank) % rank;
}

// One piece of a split or concatenation: `outer` rows of `width` elements;
// views {offset, piece stride, row stride}, elements contiguous. Runs of
// equal pieces grow size[0]; with one row every piece follows the previous one
// on both sides, so the row itself grows.
Region pieceRegion(Tensor* origin, int64_t outer, int64_t width, std::array<int64_t, 3> src,
                   std::array<int64_t, 3> dst) {
    Region r;
    r.size[1] = (int32_t)outer;
    r.size[2] = (int32_t)width;
    r.source.offset = (int32_t)src[0];
    r.source.stride[0] = (int32_t)src[1];
    r.source.stride[1] = (int32_t)src[2];
    r.destination.offset = (int32_t)dst[0];
    r.destination.stride[0] = (int32_t)dst[1];
    r.destination.stride[1] = (int32_t)dst[2];
    r.origin = origin;
    return r;
}

// Products of the extents before and behind the axis, with the axis itself left out. Shape {2, 6,
// 4} and axis 1 give outer 2 and inner 4; an empty side gives 1.
void extentsAround(const Tensor* t, int axis, int64_t& outer, int64_t& inner) {
    outer = 1;
    inner = 1;
    for (int i = 0; i < axis; ++i) {
        outer *= t->length(i);
    }
    for (int i = axis + 1; i < t->dimensions(); ++i) {
        inner *= t->length(i);
    }
}

// Cuts a value along an axis and stores the pieces back to back as array elements. In the value,
// the rows of a piece lie a full extent apart; in the array they are contiguous.
class TensorArraySplitGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 4 || outputs.empty()) {
            return false;
        }
        auto value = inputs[1];
        if (value->dimensions() < 1) {
            KVX_ERROR("TensorArraySplit [%s]: the value has no axis to split\n", shapeOpName(op));
            return false;
        }
        const int axis = arrayAxis(op, value->dimensions());
        int64_t outer, inner;
        extentsAround(value, axis, outer, inner);
        const int total = value->length(axis);
        const int32_t* lengths = nullptr;
        int count = 0;
        if (!readIndexes(op, inputs[2], lengths, count) || count < 1) {
            return false;
        }
        std::vector<int> pieces;
        // A single length is used for all pieces, with a shorter last one if it does not divide
        // evenly: extent 10 and length 4 give 4, 4, 2. It must be positive for the loop to
        // advance.
        if (count == 1) {
            const int L = lengths[0];
            if (L < 1) {
                KVX_ERROR("TensorArraySplit [%s]: piece length %d\n", shapeOpName(op), L);
                return false;
            }
            for (int u = 0; u < total; u += L) {
                pieces.push_back(std::min(L, total - u));
            }
        } else {
            const int n = std::min(count, inputs[2]->length(0));
            int64_t sum = 0;
            for (int i = 0; i < n; ++i) {
                sum += lengths[i];
                // The sum is checked at each step, so no piece can reach past the extent. A sum
                // below the extent is accepted, and the rest of the value is not copied.
                if (lengths[i] < 0 || sum > total) {
                    KVX_ERROR("TensorArraySplit [%s]: piece lengths do not fit the extent %d\n", shapeOpName(op),
                              total);
                    return false;
                }
                pieces.push_back(lengths[i]);
            }
        }
        // The pieces together never exceed the value, so this one comparison covers every region
        // built below.
        if (outer * inner * total > elementsOf(outputs[0])) {
            return refuseRange(op);
        }
        auto des = makeVirtual(outputs[0]);
        int64_t u = 0;
        int previous = -1;
        for (int w : pieces) {
            if (outer == 1 && !des->regions.empty()) {
                des->regions.back().size[2] += (int32_t)(inner * w);
            } else if (w == previous && !des->regions.empty()) {
                // Relies on the strides of the open region, which were set for this same width.
                // Only neighbours merge: widths 2, 3, 2 need three regions when outer exceeds 1.
                des->regions.back().size[0] += 1;
            } else {
                // Earlier pieces are stored whole, so the destination offset includes outer and
                // the source offset does not. Splitting {2, 6} on axis 1 into 2, 2, 2 gives one
                // region of sizes 3, 2, 2 with source strides 2 and 6 and destination strides 4
                // and 2.
                des->regions.push_back(pieceRegion(value, outer, inner * w, {inner * u, inner * w, inner * total},
                                                   {outer * inner * u, outer * inner * w, inner * w}));
            }
            previous = w;
            u += w;
        }
        return true;
    }
};

// The reverse of the split: contiguous elements of the array become pieces along an axis of the
// output. With a new axis, each element takes up one position on it.
class TensorArrayConcatGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty() || arrayOf(inputs[1]) == nullptr) {
            return false;
        }
        auto array = inputs[1], output = outputs[0];
        auto attr = arrayOf(array);
        auto des = makeVirtual(output);
        const int axis = arrayAxis(op, output->dimensions());
        int64_t outer, inner;
        // Measured on the output, whose shape already contains a new axis if there is one.
        extentsAround(output, axis, outer, inner);
        const int L = output->dimensions() > 0 ? output->length(axis) : 1;
        auto param = op->param_as_TensorArrayParam();
        const bool newAxis = param != nullptr && param->newAxis();
        int64_t o = 0;
        int previous = -1;
        for (int i = 0; i < attr->arraySize;) {
            int t = 1;
            if (!newAxis) {
                // With a shared shape, entry 0 describes every element; otherwise each element
                // needs its own entry.
                const size_t entry = attr->sameElementShape ? 0 : (size_t)i;
                if (entry >= attr->elementShapes.size() || axis >= (int)attr->elementShapes[entry].size()) {
                    KVX_ERROR("TensorArrayConcat [%s]: element %d has no stored shape\n", shapeOpName(op), i);
                    return false;
                }
                t = attr->elementShapes[entry][axis];
            }
            // Elements of one extent all along are taken in one step.
            const int k = newAxis || attr->sameElementShape ? attr->arraySize - i : 1;
            // Checked before the region is built: the pieces so far must stay within the output's
            // extent and the array's content. An unknown, negative extent is refused as well.
            const int64_t end = o + (int64_t)t * k;
            if (t < 0 || end > L || outer * inner * end > elementsOf(array)) {
                return refuseRange(op);
            }
            if (outer == 1 && !des->regions.empty()) {
                des->regions.back().size[2] += (int32_t)(inner * t * k);
            } else if (t == previous && !des->regions.empty()) {
                des->regions.back().size[0] += k;
            } else {
                // Joining three {2, 4} elements on axis 1 gives sizes 3, 2, 4, with source strides
                // 8 and 4 and destination strides 4 and 12.
                des->regions.push_back(pieceRegion(array, outer, inner * t,
                                                   {outer * inner * o, outer * inner * t, inner * t},
                                                   {inner * o, inner * t, inner * L}));
                // A step may cover k elements at once. With one row they form a single longer row;
                // otherwise they become k repetitions at the piece stride.
                if (outer == 1) {
                    des->regions.back().size[2] = (int32_t)(inner * t * k);
                } else {
                    des->regions.back().size[0] = k;
                }
            }
            previous = t;
            o = end;
            i += k;
        }
        return true;
    }
};

// Drops one element by copying what lies before it and moving what lies behind it down. Erasing
// the only element adds no region at all.
class TensorArrayEraseGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 3 || outputs.empty() || arrayOf(inputs[2]) == nullptr) {
            return false;
        }
        auto array = inputs[2];
        auto des = makeVirtual(outputs[0]);
        const int m = arrayOf(array)->arraySize;
        const int32_t* index = nullptr;
        int count = 0;
        if (!readIndexes(op, inputs[1], index, count) || count < 1) {
            return false;
        }
        const int64_t b = index[0] < 0 ? (int64_t)index[0] + m : index[0];
        if (b < 0 || b >= m) {
            return refuseIndex(op, index[0], m);
        }
        auto range = elementRange(arrayOf(array), (int)b);
        const int64_t N = elementsOf(array), outCount = elementsOf(outputs[0]);
        if (b > 0) {
            if (!fits(0, range.offset, 1, N, 0, outCount)) {
                return refuseRange(op);
            }
            des->regions.push_back(copyRegion(array, range.offset, 0, 1, 0));
        }
        if (b < m - 1) {
            // The tail runs to the end of the tensor and lands where the erased element began.
            // With three elements of 4 values and index 1, values 8 to 11 move to 4.
            const int64_t e = range.offset + range.size;
            if (!fits(e, N - e, 1, N, range.offset, outCount)) {
                return refuseRange(op);
            }
            des->regions.push_back(copyRegion(array, N - e, e, 1, range.offset));
        }
        return true;
    }
};

} // namespace

// Write and insert share one class and differ only in the flag passed to its constructor.
void registerTensorArrayGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayGeometryComputer>(), {OpType_TensorArray}, 0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArraySizeGeometryComputer>(), {OpType_TensorArraySize}, 0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayReadGeometryComputer>(), {OpType_TensorArrayRead}, 0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayWriteGeometryComputer>(false),
                                     {OpType_TensorArrayWrite}, 0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayGatherGeometryComputer>(), {OpType_TensorArrayGather},
                                     0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayScatterGeometryComputer>(),
                                     {OpType_TensorArrayScatter}, 0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArraySplitGeometryComputer>(), {OpType_TensorArraySplit},
                                     0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayConcatGeometryComputer>(), {OpType_TensorArrayConcat},
                                     0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayWriteGeometryComputer>(true),
                                     {OpType_TensorArrayInsert}, 0);
    GeometryComputerRegistry::insert(std::make_shared<TensorArrayEraseGeometryComputer>(), {OpType_TensorArrayErase},
                                     0);
}

} // namespace VostraKVX
