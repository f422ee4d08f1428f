/*
 * Computes output shapes for two operators that cut pieces out of input 0: a split along one axis
 * into several outputs, and a box taken across all dimensions into one output. Both work out the
 * new extents in 64 bits, check them, and write to the outputs only after the last check, so a
 * refused call changes no output. Cut values that come from an input tensor are read through
 * readIntContent, so they must be readable while shapes are computed. Outputs that receive a shape
 * take type and format from input 0.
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

// Splits input 0 along one axis into its outputs, by cut positions, by equal
// parts or by a list of part extents.
class SliceSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_SliceParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        int axis   = param->axis();
        // Axis -1 of a rank-4 input becomes 3; anything below -rank is still negative after this
        // and is refused next.
        if (axis < 0) {
            axis += rank;
        }
        if (axis < 0 || axis >= rank) {
            KVX_ERROR("Slice [%s]: axis %d outside %d dimensions\n", shapeOpName(op), param->axis(), rank);
            return false;
        }
        const int n      = (int)outputs.size();
        const int extent = input->length(axis);
        auto points      = param->slicePoints();
        // Extent on the axis per output; outputs past `written` keep their shape.
        std::vector<int64_t> parts(n, 0);
        int written = n;
        if (param->sliceMode() == 0) {
            int k = points != nullptr ? (int)points->size() : 0;
            // k cuts leave k + 1 pieces, and the match also keeps parts[k] inside the vector.
            if (n != k + 1) {
                KVX_ERROR("Slice [%s]: %d cut positions need %d outputs, %d given\n", shapeOpName(op), k, k + 1, n);
                return false;
            }
            // Each part is the distance from the previous cut: extent 10 with cuts 3 and 7 gives
            // 3, 4 and 3. Cuts that run backwards or past the end give a negative part, which the
            // range check further down refuses.
            int64_t previous = 0;
            for (int i = 0; i < k; ++i) {
                parts[i] = (int64_t)points->Get(i) - previous;
                previous = points->Get(i);
            }
            parts[k] = extent - previous;
        } else if (inputs.size() == 1 && (points == nullptr || points->size() == 1)) {
            // Every output gets the same extent here. n is at least 1 because empty outputs were
            // refused above, so the division is defined.
            int64_t part = extent / n;
            if (points != nullptr) {
                int s = points->Get(0);
                // The single stored value is the extent itself in mode 4 and a number of parts in
                // mode 1: with extent 12 and value 4, mode 4 gives 4 per output and mode 1 gives
                // 12 / 4 = 3.
                if (param->sliceMode() == 4) {
                    part = s;
                } else if (param->sliceMode() == 1 && s != n) {
                    part = s == 0 ? 0 : extent / s;
                }
            }
            std::fill(parts.begin(), parts.end(), part);
        } else {
            std::vector<int> list;
            // With exactly two inputs the tensor supplies the list, even if the parameter holds
            // points as well.
            if (inputs.size() == 2) {
                const int32_t* values = nullptr;
                int count             = 0;
                if (!readIntContent(inputs[1], values, count)) {
                    KVX_ERROR("Slice [%s]: part extents input is not readable\n", shapeOpName(op));
                    return false;
                }
                list.assign(values, values + count);
            } else if (points != nullptr) {
                list.assign(points->begin(), points->end());
            }
            int64_t sum = 0;
            for (int v : list) {
                sum += v;
            }
            // A -1 entry lowers the sum by one, so on extent 10 the list 11, -1 passes this test;
            // its rest then becomes -1 and the range check refuses it.
            if (extent < sum) {
                return false;
            }
            written      = std::min(n, (int)list.size());
            int unknown  = -1;
            int64_t rest = extent;
            for (int i = 0; i < written; ++i) {
                if (list[i] == -1) {
                    // Two open entries could share the rest in many ways, so only one is accepted.
                    if (unknown >= 0) {
                        return false;
                    }
                    unknown = i;
                } else {
                    parts[i] = list[i];
                    rest -= list[i];
                }
            }
            // The open entry takes what the others leave: extent 10 with the list 3, -1, 2 gives
            // 3, 5 and 2.
            if (unknown >= 0) {
                parts[unknown] = rest;
            }
        }
        // Also catches list entries below -1, and makes the cast to int in the last loop lossless.
        for (int i = 0; i < written; ++i) {
            if (parts[i] < 0 || parts[i] > INT32_MAX) {
                KVX_ERROR("Slice [%s]: output %d gets extent %lld\n", shapeOpName(op), i, (long long)parts[i]);
                return false;
            }
        }
        auto type   = input->getType();
        auto format = TensorUtils::getDescribe(input)->format;
        for (int i = 0; i < n; ++i) {
            auto output = outputs[i];
            if (i < written) {
                // Has to run before setLength, since copying the shape afterwards would overwrite
                // the new axis length.
                TensorUtils::copyShape(input, output, false, false);
                output->setLength(axis, (int)parts[i]);
                output->buffer().type = type;
            }
            TensorUtils::getDescribe(output)->format = format;
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(SliceSizeComputer, OpType_Slice, 1);

// A box of input 0: begins are input 1, sizes input 2 (-1: up to the end).
class SliceTfSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto input            = inputs[0];
        int rank              = input->dimensions();
        const int32_t* begins = nullptr;
        const int32_t* sizes  = nullptr;
        int beginCount        = 0;
        int sizeCount         = 0;
        // Both lists may hold more than rank values; the surplus is not looked at.
        if (!readIntContent(inputs[1], begins, beginCount) || !readIntContent(inputs[2], sizes, sizeCount) ||
            beginCount < rank || sizeCount < rank) {
            KVX_ERROR("SliceTf [%s]: begin and size need %d readable values each\n", shapeOpName(op), rank);
            return false;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < rank; ++i) {
            int64_t extent = input->length(i);
            // A negative begin counts from the end, and the open size is taken from the wrapped
            // begin: on extent 10, begin -3 becomes 7 and size -1 becomes 3. A begin past the end
            // makes an open size negative, which is refused below.
            int64_t begin  = begins[i] < 0 ? begins[i] + extent : begins[i];
            int64_t size   = sizes[i] == -1 ? extent - begin : sizes[i];
            // The box must lie inside the input: the copy reads exactly it.
            if (begin < 0 || size < 0 || begin + size > extent) {
                KVX_ERROR("SliceTf [%s]: begin %d size %d do not fit extent %d of dimension %d\n", shapeOpName(op),
                       begins[i], sizes[i], (int)extent, i);
                return false;
            }
            extents[i] = (int)size;
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = rank;
        for (int i = 0; i < rank; ++i) {
            output->setLength(i, extents[i]);
        }
        output->buffer().type = input->getType();
        auto format           = TensorUtils::getDescribe(input)->format;
        for (auto t : outputs) {
            TensorUtils::getDescribe(t)->format = format;
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(SliceTfSizeComputer, OpType_SliceTf, 1, 2);

} // namespace VostraKVX
