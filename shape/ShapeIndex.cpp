/*
 * Computes shapes for operators that deal in indices, several of which depend on tensor values and
 * not just on extents. Those methods read the host memory of their inputs during shape computation
 * and refuse when they need content that is absent or of an unsupported type. _elementCount and
 * _storedAt work as a pair: the first gives the number of logical elements to loop over, the
 * second turns each logical position into its place in memory, so packed and plain layouts give
 * the same result. Some methods fill in parts of the output before the content checks, so an
 * output is meaningful only after a true result.
 */
#include <limits.h>
#include <stdio.h>
#include <unordered_set>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Element count of the logical order: the padding lanes of packed channels
// hold no elements (a packed and a plain input give one shape); -1 when it
// does not fit an int.
static int _elementCount(const Tensor* tensor) {
    // A type without any bytes counts as empty.
    if (tensor->getType().bytes() == 0) {
        return 0;
    }
    // The count is held in 64 bits so that a value above INT_MAX is noticed and not cut off;
    // callers must test for -1 before using it as a length.
    const int64_t count = TensorUtils::getRawSize(tensor);
    return count > INT_MAX ? -1 : (int)count;
}

// Where logical element i is stored: packed channels keep blocks of four,
// block q of batch item n being plane q * N + n.
static int64_t _storedAt(const Tensor* tensor, int64_t i) {
    // Every other layout, and a packed tensor without a channel axis, is stored in logical order.
    if (TensorUtils::getDescribe(tensor)->format != KVX_DATA_FORMAT_NC4HW4 || tensor->dimensions() < 2) {
        return i;
    }
    const int64_t batch = tensor->length(0), channels = tensor->length(1);
    int64_t area = 1;
    for (int d = 2; d < tensor->dimensions(); ++d) {
        area *= tensor->length(d);
    }
    // The logical index splits into batch item n, channel c and position p within the plane. The
    // divisors are zero only for an empty tensor, for which the callers' loops never get here.
    const int64_t n = i / (channels * area), c = i / area % channels, p = i % area;
    // With batch 2, 6 channels and area 3, element 35 splits into n = 1, c = 5 and p = 2. Channel
    // 5 is lane 1 of block 1, so the place is ((1 * 2 + 1) * 3 + 2) * 4 + 1 = 45.
    return ((c / 4 * batch + n) * area + p) * 4 + c % 4;
}

// Gives one row per selected element and one column per axis of the condition. Depending on the
// parameter table, the row count is either the upper bound or the number of elements actually
// selected.
class WhereSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs a condition and an output");
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        int count   = _elementCount(input);
        if (count < 0) {
            return shapeRefuse(op, "condition has too many elements");
        }
        output->buffer().dimensions = 2;
        // This is the upper bound, as if every element were selected: a 2 x 2 condition gives
        // [4,2]. Without an extra parameter table it is the final answer and no content is read.
        output->setLength(0, count);
        output->setLength(1, input->dimensions());
        output->buffer().type                    = halide_type_of<int32_t>();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        if (op->param_type() != OpParameter_ExtraParam || op->param_as_ExtraParam() == nullptr) {
            return true;
        }
        int selected = 0;
        if (input->host<void>() != nullptr) {
            auto type = input->getType();
            // The loops below step through the memory as single scalars, which holds only for one
            // lane per element.
            if (type.lanes != 1) {
                return false;
            }
            if (type.code == halide_type_int && type.bits == 32) {
                auto values = input->host<int32_t>();
                for (int i = 0; i < count; ++i) {
                    // Negative values do not count as selected, so the condition values 1, 0, -2,
                    // 3 give two rows.
                    selected += values[_storedAt(input, i)] > 0 ? 1 : 0;
                }
            } else if (type.code == halide_type_uint && type.bits == 8) {
                auto values = input->host<uint8_t>();
                for (int i = 0; i < count; ++i) {
                    selected += values[_storedAt(input, i)] != 0 ? 1 : 0;
                }
            } else if (type.code == halide_type_float && type.bits == 32) {
                auto values = input->host<float>();
                for (int i = 0; i < count; ++i) {
                    // A NaN compares false here and is therefore not selected.
                    selected += values[_storedAt(input, i)] > 0.0f ? 1 : 0;
                }
            } else {
                return false;
            }
        }
        output->setLength(0, selected);
        return true;
    }
};
KVX_SHAPE_REGISTER(WhereSizeComputer, OpType_Where, 0);

// Turns flat positions into coordinates, with one output row per entry of dims and one column per
// position. Only extents are used, so neither input needs readable content.
class UnravelIndexSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return shapeRefuse(op, "needs indexes, dims and an output");
        }
        auto indices = inputs[0];
        auto dims    = inputs[1];
        if (dims->dimensions() != 1) {
            KVX_ERROR("Check failed: %s ==> %s\n",
                      "dims->dimensions() == 1", "\"dims should be one dimension tensor!\"");
        }
        auto output = outputs[0];
        output->setType(DataType_INT32);
        const int rank = shapeExtentAt(dims, 0);
        // Seven positions over three dims give [3,7]; a scalar position gives just [3].
        if (indices->dimensions() >= 1) {
            int count = _elementCount(indices);
            if (count < 0) {
                return shapeRefuse(op, "indexes have too many elements");
            }
            output->buffer().dimensions = 2;
            output->setLength(0, rank);
            output->setLength(1, count);
        } else {
            output->buffer().dimensions = 1;
            output->setLength(0, rank);
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(UnravelIndexSizeComputer, OpType_UnravelIndex);

// Inserts a new axis of length depth into the shape of indices. The depth is tensor content and
// must be readable, while indices contribute only extents and format.
class OneHotSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return shapeRefuse(op, "needs indexes, depth, on value and an output");
        }
        auto indices = inputs[0];
        auto depthT  = inputs[1];
        if (!isInt32Tensor(depthT) || hostElementCount(depthT) < 1) {
            return shapeRefuse(op, "needs the content of an int32 depth");
        }
        const int depth = depthT->host<int32_t>()[0];
        // A depth of zero passes and gives an output without elements.
        if (depth < 0) {
            return false;
        }
        const int rank = indices->dimensions();
        if (rank + 1 > KVX_MAX_TENSOR_DIM) {
            return shapeRefuse(op, "output would have more than 9 dimensions");
        }
        auto param = op->param_as_OneHotParam();
        // Without a parameter table the new axis goes last.
        int axis   = param != nullptr ? param->axis() : rank;
        // Negative axes count over the output, which has one more dimension than indices: for rank
        // 2, -1 becomes 2, the last place.
        if (axis < 0) {
            axis += rank + 1;
        }
        if (axis < 0 || axis > rank) {
            return shapeRefuse(op, "axis is outside the output's dimensions");
        }
        auto output = outputs[0];
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < rank + 1; ++i) {
            // Axes before the new one keep their place and later ones move up by one. Indices
            // [2,3] with depth 5 give [2,3,5] for axis 2 and [5,2,3] for axis 0.
            extents[i] = i < axis ? indices->length(i) : (i == axis ? depth : indices->length(i - 1));
        }
        output->buffer().dimensions = rank + 1;
        for (int i = 0; i < rank + 1; ++i) {
            output->setLength(i, extents[i]);
        }
        // The elements have the type of the on value, not that of the indices.
        output->buffer().type                    = inputs[2]->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(indices)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(OneHotSizeComputer, OpType_OneHot, 1);

// Counts the distinct values of the input, which becomes the length of a one-dimensional output.
// The answer depends entirely on content, so a non-empty input without host memory is refused.
class UniqueSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto input = inputs[0];
        if (input->getType().code != halide_type_int) {
            return false;
        }
        auto output                              = outputs[0];
        output->buffer().dimensions              = 1;
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        output->buffer().type                    = input->getType();
        // An empty tensor needs no memory: its content is known.
        const int count = _elementCount(input);
        if (input->host<void>() == nullptr && count != 0) {
            return false;
        }
        // The values are read as int32; narrower integers would be read past their end.
        if (input->getType().bits != 32 || count < 0 || count > hostElementCount(input)) {
            return shapeRefuse(op, "input must be int32 content");
        }
        std::unordered_set<int32_t> values;
        auto data = input->host<int32_t>();
        for (int i = 0; i < count; ++i) {
            // Repeated values collapse in the set, so 4, 4, 7 gives length 2. Going through
            // _storedAt keeps padding lanes from being counted as values.
            values.insert(data[_storedAt(input, i)]);
        }
        output->setLength(0, (int)values.size());
        // The optional second output has one int32 entry per input element, hence the input's
        // shape.
        if (outputs.size() >= 2) {
            TensorUtils::copyShape(input, outputs[1], true, false);
            outputs[1]->buffer().type = halide_type_of<int32_t>();
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(UniqueSizeComputer, OpType_Unique, 0);

// Counts the elements of the first input that do not occur in the second, which gives the length
// of the output.
class SetDiff1DSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return shapeRefuse(op, "needs two inputs and an output");
        }
        auto values = inputs[0];
        auto remove = inputs[1];
        if (values->getType().code != halide_type_int || remove->getType().code != halide_type_int) {
            return false;
        }
        auto output                              = outputs[0];
        output->buffer().dimensions              = 1;
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(values)->format;
        output->buffer().type                    = values->getType();
        // An empty tensor needs no memory: its content is known.
        const int count       = _elementCount(values);
        const int removeCount = _elementCount(remove);
        if ((values->host<void>() == nullptr && count != 0) || (remove->host<void>() == nullptr && removeCount != 0)) {
            return false;
        }
        // The values are read as int32; narrower integers would be read past their end.
        if (values->getType().bits != 32 || remove->getType().bits != 32 || count < 0 || removeCount < 0 ||
            count > hostElementCount(values) || removeCount > hostElementCount(remove)) {
            return shapeRefuse(op, "inputs must be int32 content");
        }
        auto data   = values->host<int32_t>();
        auto others = remove->host<int32_t>();
        int kept    = 0;
        for (int i = 0; i < count; ++i) {
            bool found = false;
            // The search stops at the first match. The cost grows with the product of both counts,
            // as nothing is sorted or hashed.
            for (int j = 0; j < removeCount && !found; ++j) {
                found = data[_storedAt(values, i)] == others[_storedAt(remove, j)];
            }
            // Repeated values are kept one by one: 1, 1, 2, 3 without 2 gives length 3.
            kept += found ? 0 : 1;
        }
        output->setLength(0, kept);
        return true;
    }
};
// Both inputs are listed because the result depends on the content of each.
KVX_SHAPE_REGISTER(SetDiff1DSizeComputer, OpType_SetDiff1D, 0, 1);

// Replaces the first axis of data by the number of segments and keeps the remaining axes. That
// number is taken from the last segment id alone, so it covers all rows only if no earlier id is
// larger.
class SegmentSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return shapeRefuse(op, "needs data, segment ids and an output");
        }
        auto data = inputs[0];
        auto ids  = inputs[1];
        if (data->dimensions() < 1) {
            return shapeRefuse(op, "data must have at least one dimension");
        }
        const int rows   = data->length(0);
        int64_t segments = 0;
        // Without rows there is no last id to read, and the segment count stays 0.
        if (rows > 0) {
            if (!isInt32Tensor(ids) || hostElementCount(ids) < rows) {
                return shapeRefuse(op, "needs one int32 segment id per data row");
            }
            // Ids 0, 0, 1, 1, 2 with data [5,8] give 2 + 1 = 3 segments and the output [3,8]. The
            // addition runs in 64 bits because an id of INT_MAX would overflow an int; the next
            // test then refuses it.
            segments = (int64_t)ids->host<int32_t>()[rows - 1] + 1;
            if (segments < 0 || segments > INT_MAX) {
                return shapeRefuse(op, "last segment id is not a valid segment");
            }
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = data->dimensions();
        output->setLength(0, (int)segments);
        for (int i = 1; i < data->dimensions(); ++i) {
            output->setLength(i, data->length(i));
        }
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(data)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(SegmentSizeComputer, OpType_Segment, 1);

} // namespace VostraKVX
