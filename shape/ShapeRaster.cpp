/*
 * Computes output shapes for raster copies, for queries about a tensor's shape, size or rank, and
 * for prior boxes. Raster takes its description from attributes or from its first input, and its
 * cost from the regions attached to the output. The shape, size and rank queries share
 * _setQueryOutput, which fixes an int32 type and the operator's default layout; only the size of
 * the answer is settled here, not its values. Layout and type codes that come from the model are
 * range-checked before being cast to their enumerations.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// The output of a raster is described by its attributes (built by the geometry)
// or, without them, is shaped like its first input.
class RasterSizeComputer : public SizeComputer {
public:
    // The first input supplies defaults, and the attributes are then applied in list order on top
    // of them, so a later duplicate key replaces an earlier one and unrecognised keys are ignored.
    // A refusal midway leaves the attributes applied so far in the output.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return false;
        }
        auto output = outputs[0];
        auto extra  = op->param_as_ExtraParam();
        if (extra == nullptr) {
            if (inputs.empty()) {
                return false;
            }
            output->buffer().type = inputs[0]->getType();
            TensorUtils::copyShape(inputs[0], output, true, false);
            return true;
        }
        // Must run before the attribute loop, since "code", "bits" and "format" override what is
        // set here. Extents are not taken from the input on this path.
        if (!inputs.empty()) {
            output->buffer().type                    = inputs[0]->getType();
            TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[0])->format;
        }
        auto attrs = extra->attr();
        // With no attributes the output keeps whatever rank and extents it already had.
        if (attrs == nullptr) {
            return true;
        }
        for (auto attr : *attrs) {
            auto key = attr->key();
            if (key == nullptr) {
                continue;
            }
            if (::strcmp(key->c_str(), "shape") == 0) {
                auto list = attr->list();
                auto ints = list != nullptr ? list->ints() : nullptr;
                // A "shape" attribute without an integer list counts as zero dimensions, which
                // makes the output a scalar.
                int count = ints != nullptr ? (int)ints->size() : 0;
                // Checked before any extent is written, since the loop below stores one per entry.
                if (count > KVX_MAX_TENSOR_DIM) {
                    KVX_ERROR("Raster [%s]: shape of %d dimensions, at most 9\n", shapeOpName(op), count);
                    return false;
                }
                output->buffer().dimensions = count;
                for (int i = 0; i < count; ++i) {
                    output->setLength(i, ints->Get(i));
                }
            } else if (::strcmp(key->c_str(), "code") == 0) {
                int code = attr->intValue();
                // The code is stored in an enumeration: keep to its values.
                if (code < halide_type_int || code > halide_type_bfloat) {
                    KVX_ERROR("Raster [%s]: unknown element type code %d\n", shapeOpName(op), code);
                    return false;
                }
                output->buffer().type.code = (halide_type_code_t)code;
            } else if (::strcmp(key->c_str(), "bits") == 0) {
                output->buffer().type.bits = (uint8_t)attr->intValue();
            } else if (::strcmp(key->c_str(), "format") == 0) {
                int format = attr->intValue();
                if (!isKnownFormat(format)) {
                    KVX_ERROR("Raster [%s]: unknown layout %d\n", shapeOpName(op), format);
                    return false;
                }
                TensorUtils::getDescribe(output)->format = (KVX_DATA_FORMAT)format;
            }
        }
        return true;
    }

    // A region copy's work is the elements its regions move, which can be far more
    // than its output holds (regions of destination stride 0 sum into one element).
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        // Summed in double because the product of three region sizes can exceed the integer range.
        double moved = 0.0;
        for (auto& region : TensorUtils::getDescribe(outputs[0])->regions) {
            moved += (double)region.size[0] * (double)region.size[1] * (double)region.size[2];
        }
        // The larger of the two counts wins. One region of 1x64x64 summed into a single element
        // costs 4096 rather than 1, while an output without regions is charged for its own
        // elements.
        return (float)std::max(moved, (double)shapeElementCount(outputs[0])) * KVX_FLOPS_UNIT;
    }
};
KVX_SHAPE_REGISTER(RasterSizeComputer, OpType_Raster);

// Sets rank, type and layout for an operator that answers a question about a tensor. The layout is
// checked first, so a refusal leaves the output untouched. Extents are not set: a caller asking
// for a rank above 0 must write them afterwards.
static bool _setQueryOutput(const Op* op, Tensor* output, int dimensions) {
    int format = op->defaultFormat();
    if (!isKnownFormat(format)) {
        KVX_ERROR("%s [%s]: unknown default layout %d\n", EnumNameOpType(op->type()), shapeOpName(op), format);
        return false;
    }
    output->buffer().dimensions = dimensions;
    output->setType(DataType_INT32);
    TensorUtils::getDescribe(output)->format = (KVX_DATA_FORMAT)format;
    return true;
}

// The extents of the input as a vector.
class ShapeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto output = outputs[0];
        if (!_setQueryOutput(op, output, 1)) {
            return false;
        }
        auto input = inputs[0];
        // A packed tensor seen from a channel-last graph is four-dimensional.
        if (TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NC4HW4 &&
            op->defaultFormat() == KVX_DATA_FORMAT_NHWC) {
            // A packed input of rank 3 therefore gives 4 entries here, but 3 when the default
            // layout is not NHWC.
            output->setLength(0, 4);
        } else {
            output->setLength(0, input->dimensions());
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(ShapeSizeComputer, OpType_Shape);

// Element count and rank: scalars.
class SizeRankSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return false;
        }
        return _setQueryOutput(op, outputs[0], 0);
    }
};
KVX_SHAPE_REGISTER(SizeRankSizeComputer, OpType_Size);
KVX_SHAPE_REGISTER(SizeRankSizeComputer, OpType_Rank);

// Extent `index` of a tensor, 1 past its rank (as tensors are padded to four).
static int _extentOr1(const Tensor* tensor, int index) {
    return index < tensor->dimensions() ? tensor->length(index) : 1;
}

// Four coordinates per prior per feature-map position, then the variances.
class PriorBoxSizeComputer : public SizeComputer {
public:
    // Only the first input, the feature map, affects the shape. The output is 1 x 2 x N x 1, where
    // index 0 of the second extent is for the coordinates and index 1 for the variances, and N is
    // width * height * priors * 4.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_PriorBoxParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        bool nhwc  = TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NHWC;
        int width  = _extentOr1(input, nhwc ? 2 : 3);
        int height = _extentOr1(input, nhwc ? 1 : 2);

        // Ratio 1 is always present, so a model that lists it again adds nothing.
        std::vector<float> ratios{1.0f};
        auto aspectRatios = param->aspectRatios();
        if (aspectRatios != nullptr) {
            for (auto ratio : *aspectRatios) {
                bool known = false;
                for (auto r : ratios) {
                    // Ratios closer than 1e-6 count as the same. The comparison covers reciprocals
                    // added by flip too, so with flip set the list {2, 0.5} yields 1, 2 and 0.5
                    // without a second 0.5.
                    if (fabs((double)ratio - (double)r) < 1e-6) {
                        known = true;
                        break;
                    }
                }
                if (known) {
                    continue;
                }
                ratios.push_back(ratio);
                if (param->flip()) {
                    ratios.push_back(1.0f / ratio);
                }
            }
        }
        int64_t minCount = param->minSizes() != nullptr ? param->minSizes()->size() : 0;
        int64_t maxCount = param->maxSizes() != nullptr ? param->maxSizes()->size() : 0;
        // Each minimum size gets a prior for every ratio, and each maximum size adds one more. One
        // of each with ratios {2, 3} and flip gives 5 ratios and 5 + 1 = 6 priors; a 38x38 map
        // then needs 38 * 38 * 6 * 4 = 34656 values.
        int64_t priors   = minCount * (int64_t)ratios.size() + maxCount;
        // Bounded in double first: the product of model values may not fit 64 bits.
        double bound = (double)width * (double)height * (double)priors * 4.0;
        // Negative extents are tested on their own because two of them would multiply to a
        // positive bound. Past this check the 64-bit product below fits an int.
        if (width < 0 || height < 0 || bound > (double)INT32_MAX) {
            KVX_ERROR("PriorBox [%s]: %d x %d positions with %lld priors do not fit a tensor\n", shapeOpName(op), width,
                   height, (long long)priors);
            return false;
        }
        auto output = outputs[0];
        output->setLength(0, 1);
        output->setLength(1, 2);
        output->setLength(2, (int)((int64_t)width * height * priors * 4));
        output->setLength(3, 1);
        output->buffer().type                    = halide_type_of<float>();
        TensorUtils::getDescribe(output)->format = KVX_DATA_FORMAT_NC4HW4;
        return true;
    }
};
KVX_SHAPE_REGISTER(PriorBoxSizeComputer, OpType_PriorBox);

} // namespace VostraKVX
