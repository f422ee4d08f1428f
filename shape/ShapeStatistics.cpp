/*
 * Computes output shapes for arg-max and arg-min, moments, histogram and singular value operators.
 * The classes are independent of each other but follow one path: derive extents from the input's
 * shape or the operator's parameter, refuse bad values through shapeRefuse before any output is
 * written, then set dimensions, lengths, type and format. No tensor content is read, which is why
 * the registrations name no inputs. Where a model may have fewer outputs than the operator can
 * produce, the loop stops at the smaller number.
 */
#include <limits.h>
#include <stdio.h>
#include <algorithm>
#include <set>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"

namespace VostraKVX {

// The axis value that asks an NC4HW4 arg-max for everything but the batch.
static const int kArgMaxNoAxis = 10000;

// The input's format chooses between two kinds of result. In NC4HW4 the rank stays, the output is
// float and topK sets the new extent; in other formats the axis is dropped, the output is int32
// and topK plays no part.
class ArgMaxSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto input       = inputs[0];
        auto output      = outputs[0];
        auto param       = op->param_as_ArgMaxParam();
        // Without a parameter the axis is 0, topK is 0 and no values are paired with the indices.
        int axis         = param != nullptr ? param->axis() : 0;
        const int topK   = param != nullptr ? param->topK() : 0;
        const bool pairs = param != nullptr && param->withValues() != 0;
        const int n      = input->dimensions();
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < n; ++i) {
            extents[i] = input->length(i);
        }
        auto format = TensorUtils::getDescribe(input)->format;
        if (format != KVX_DATA_FORMAT_NC4HW4) {
            if (axis < 0) {
                axis += n;
            }
            if (axis < 0 || axis >= n) {
                return shapeRefuse(op, "axis is outside the input's dimensions");
            }
            int count = 0;
            // The remaining lengths move up to close the gap: {2, 5, 7} with axis 1 gives {2, 7}.
            // A one-dimensional input ends with no dimensions at all.
            for (int i = 0; i < n; ++i) {
                if (i != axis) {
                    output->setLength(count++, extents[i]);
                }
            }
            output->buffer().dimensions              = count;
            output->buffer().type                    = halide_type_of<int32_t>();
            TensorUtils::getDescribe(output)->format = format;
            return true;
        }
        // With values, each of the topK entries takes two places. Doubling in 64 bits lets the
        // comparison with INT_MAX catch a result that the casts to int below could not hold.
        const int64_t k = pairs ? 2 * (int64_t)topK : topK;
        if (topK < 0 || k > INT_MAX) {
            return shapeRefuse(op, "topK is not a valid extent");
        }
        // Has to be tested before the axis range check, which would refuse this value. With four
        // dimensions and topK 5 the result is {N, 2, 5, 1} with values and {N, 1, 5, 1} without.
        // The pair has a dimension of its own here, so topK is used undoubled.
        if (axis == kArgMaxNoAxis) {
            for (int i = 1; i < n; ++i) {
                extents[i] = i == 1 ? (pairs ? 2 : 1) : (i == 2 ? topK : 1);
            }
        } else if (axis != 0) {
            if (axis < 0 || axis >= n) {
                return shapeRefuse(op, "axis is outside the input's dimensions");
            }
            extents[axis] = (int)k;
        } else if (shapeExtentAt(input, 3) >= 2) {
            // Axis 0 does not select the batch but the last of dimensions 3, 2 and 1 that has
            // something to choose from: without values, topK 5 turns {1, 3, 8, 8} into {1, 3, 8,
            // 5} and {1, 1000, 1, 1} into {1, 5, 1, 1}.
            extents[3] = (int)k;
        } else if (shapeExtentAt(input, 2) >= 2) {
            extents[2] = (int)k;
        } else if (n >= 2) {
            // The fallback when dimensions 3 and 2 offer fewer than two elements. An input with a
            // single dimension skips this and keeps its extent.
            extents[1] = (int)k;
        }
        output->buffer().dimensions = n;
        for (int i = 0; i < n; ++i) {
            output->setLength(i, extents[i]);
        }
        output->buffer().type                    = halide_type_of<float>();
        TensorUtils::getDescribe(output)->format = format;
        return true;
    }
};
KVX_SHAPE_REGISTER(ArgMaxSizeComputer, OpType_ArgMax);
// Searching for the smallest instead of the largest does not change the shape, so one class serves
// both operators.
KVX_SHAPE_REGISTER(ArgMaxSizeComputer, OpType_ArgMin);

class MomentsSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto input = inputs[0];
        auto param = op->param_as_MomentsParam();
        auto dims  = param != nullptr ? param->dim() : nullptr;
        int extents[KVX_MAX_TENSOR_DIM];
        int rank    = 0;
        auto format = KVX_DATA_FORMAT_NCHW;
        // Without a dimension list nothing is added to the shape: rank stays 0 and the outputs are
        // scalars in NCHW.
        if (dims != nullptr) {
            // The set makes the order and repetition of the listed axes irrelevant. Reducing axes
            // 2 and 3 of {2, 3, 4, 5} gives {2, 3, 1, 1} with keepDims and {2, 3} without.
            std::set<int> axes(dims->begin(), dims->end());
            for (int i = 0; i < input->dimensions(); ++i) {
                if (axes.count(i) == 0) {
                    extents[rank++] = input->length(i);
                } else if (param->keepDims()) {
                    // param needs no null test in this loop, because dims can only be non-null if
                    // param is.
                    extents[rank++] = 1;
                }
            }
            format = KVX_DATA_FORMAT_NC4HW4;
        }
        // Mean and variance; a model that keeps only the mean has one output.
        const size_t count = std::min<size_t>(outputs.size(), 2);
        for (size_t o = 0; o < count; ++o) {
            auto output                 = outputs[o];
            output->buffer().type       = input->getType();
            output->buffer().dimensions = rank;
            for (int i = 0; i < rank; ++i) {
                output->setLength(i, extents[i]);
            }
            TensorUtils::getDescribe(output)->format = format;
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(MomentsSizeComputer, OpType_Moments);

// Only the bin count decides the shape; the extents of the input play no part, and the output is
// float whatever the input type.
class HistogramSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        // The bin count is ArgMaxParam::withValues, read from whatever table of
        // that layout the operator carries.
        const int bins = readParamSlotInt(op, 0, 0);
        // A count of 0 passes and gives an empty output.
        if (bins < 0) {
            return shapeRefuse(op, "bin count is negative");
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = 1;
        output->setLength(0, bins);
        output->buffer().type                    = halide_type_of<float>();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[0])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(HistogramSizeComputer, OpType_Histogram);

class SvdSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto input = inputs[0];
        // Guards the reads of lengths 0 and 1 below.
        if (input->dimensions() < 2) {
            return shapeRefuse(op, "input must be a matrix");
        }
        const int m                      = input->length(0);
        const int n                      = input->length(1);
        // Indexed by output position. A 5 x 3 input gives {3}, {5, 3} and {3, 3}; the cap of 3 on
        // the loop count keeps the index inside this array.
        const std::vector<int> shapes[3] = {{n}, {m, n}, {n, n}};
        // Singular values, then the two factors, as far as the model has outputs.
        const size_t count = std::min<size_t>(outputs.size(), 3);
        for (size_t o = 0; o < count; ++o) {
            auto output                 = outputs[o];
            auto& shape                 = shapes[o];
            output->buffer().dimensions = (int)shape.size();
            for (size_t i = 0; i < shape.size(); ++i) {
                output->setLength((int)i, shape[i]);
            }
            output->buffer().type                    = input->getType();
            TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(SvdSizeComputer, OpType_Svd);

} // namespace VostraKVX
