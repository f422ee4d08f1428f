/*
 * Sets output shapes, and where needed element types and formats, for detection operators:
 * proposals, detection output and post-processing, region pooling and non-maximum suppression.
 * Each size computer derives its extents from operator parameters and leading input extents, and
 * refuses values that cannot be a tensor extent. The two region pooling operators share one shape
 * routine that tells forward from gradient use by the number of inputs. Their cost estimates
 * repeat that distinction with fixed input counts, so the counts in both places have to change
 * together.
 */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <algorithm>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Zero is a valid extent and stands for an empty result. Callers pass a 64-bit product and cast it
// to int only after this test: 50000 * 50000 = 2500000000 is refused instead of wrapping to a
// negative number.
static bool _validExtent(int64_t value) {
    return value >= 0 && value <= INT_MAX;
}

static void _setExtents4(Tensor* tensor, int a, int b, int c, int d) {
    tensor->buffer().dimensions = 4;
    tensor->setLength(0, a);
    tensor->setLength(1, b);
    tensor->setLength(2, c);
    tensor->setLength(3, d);
}

class ProposalSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto param         = op->param_as_ProposalParam();
        // The cast widens the parameter before the multiplication, so the product is formed in 64
        // bits. An afterNmsTopN of 300 with a batch of 2 gives 600 rows of 5 values. A missing
        // parameter table counts as 0 and gives an empty output.
        const int64_t rois = (int64_t)(param != nullptr ? param->afterNmsTopN() : 0) * shapeExtentAt(inputs[0], 0);
        if (!_validExtent(rois)) {
            return shapeRefuse(op, "afterNmsTopN times the batch is not a valid extent");
        }
        auto output = outputs[0];
        _setExtents4(output, (int)rois, 5, 1, 1);
        output->buffer().type                    = halide_type_of<float>();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[0])->format;
        // The second output is optional and gets one value per row of the first, so both must use
        // the same row count.
        if (outputs.size() >= 2) {
            _setExtents4(outputs[1], (int)rois, 1, 1, 1);
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(ProposalSizeComputer, OpType_Proposal);

class DetectionOutputSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return shapeRefuse(op, "needs an output");
        }
        // Only a verified detection-output table is read: another member's field at
        // keepTopK's slot may be narrower than four bytes.
        auto param     = op->param_as_DetectionOutputParam();
        // Without a parameter table the count is 0, which passes the test below and yields the
        // empty shape [1, 1, 0, 6].
        const int keep = param != nullptr ? param->keepTopK() : 0;
        if (keep < 0) {
            return shapeRefuse(op, "keepTopK is negative");
        }
        auto output = outputs[0];
        // The count goes in the third dimension, with six values per detection: a keepTopK of 100
        // gives [1, 1, 100, 6], whatever the batch of the inputs.
        _setExtents4(output, 1, 1, keep, 6);
        TensorUtils::getDescribe(output)->format = KVX_DATA_FORMAT_NC4HW4;
        output->buffer().type                    = halide_type_of<float>();
        return true;
    }
};
KVX_SHAPE_REGISTER(DetectionOutputSizeComputer, OpType_DetectionOutput);

class DetectionPostProcessSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 3) {
            KVX_ERROR("Check failed: %s ==> %s\n",
                      "inputs.size() == 3", "\"DetectionPostProcess should have 3 inputs!\"");
        }
        if (outputs.size() != 4) {
            KVX_ERROR("Check failed: %s ==> %s\n", "outputs.size() == 4",
                   "\"DetectionPostProcess should have 4 outputs!\"");
        }
        // The checks above only report; the outputs written below must exist.
        if (inputs.empty() || outputs.size() < 4) {
            return false;
        }
        auto param      = op->param_as_DetectionPostProcessParam();
        // Widening the first factor keeps the product from wrapping before it is checked. With
        // maxDetections 10 and maxClassesPerDetection 2, k is 20.
        const int64_t k = param != nullptr ? (int64_t)param->maxDetections() * param->maxClassesPerDetection() : 0;
        if (!_validExtent(k)) {
            return shapeRefuse(op, "maxDetections times maxClassesPerDetection is not a valid extent");
        }
        // For a batch of 1 and k = 20 the outputs become [1, 20, 4], [1, 20], [1, 20] and [1]. The
        // last has a single element regardless of the batch.
        const int batch            = shapeExtentAt(inputs[0], 0);
        auto boxes                 = outputs[0];
        boxes->buffer().dimensions = 3;
        boxes->setLength(0, batch);
        boxes->setLength(1, (int)k);
        boxes->setLength(2, 4);
        for (int i = 1; i <= 2; ++i) {
            outputs[i]->buffer().dimensions = 2;
            outputs[i]->setLength(0, batch);
            outputs[i]->setLength(1, (int)k);
        }
        outputs[3]->buffer().dimensions = 1;
        outputs[3]->setLength(0, 1);
        // All four outputs are float, including those that are not box coordinates, so code
        // reading them must not expect integers.
        for (int i = 0; i < 4; ++i) {
            outputs[i]->buffer().type = halide_type_of<float>();
        }
        return true;
    }
};
KVX_SHAPE_REGISTER(DetectionPostProcessSizeComputer, OpType_DetectionPostProcess);

// Forward region pooling (minForward..maxForward inputs): [regions, channel,
// pooledHeight, pooledWidth]; the gradient form (one input more) takes the
// feature map's shape; other input counts leave the output as it is.
static bool _roiSize(const Op* op, size_t minForward, size_t maxForward, const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) {
    if (outputs.empty()) {
        return shapeRefuse(op, "needs an output");
    }
    auto output = outputs[0];
    // The forward branch reads inputs[1], so callers must pass a minForward of at least 2. The
    // first extent of that input is the number of regions and becomes the output's first extent.
    if (inputs.size() >= minForward && inputs.size() <= maxForward) {
        auto param       = op->param_as_ROIPoolingParam();
        // A missing parameter table gives a pooled size of 0 by 0, which is accepted; only
        // negative sizes are refused.
        const int height = param != nullptr ? param->pooledHeight() : 0;
        const int width  = param != nullptr ? param->pooledWidth() : 0;
        if (height < 0 || width < 0) {
            return shapeRefuse(op, "pooled size is negative");
        }
        auto input = inputs[0];
        // The executions sample the feature map's height and width planes.
        if (input->dimensions() != 4) {
            return shapeRefuse(op, "needs a feature map of 4 dimensions");
        }
        _setExtents4(output, shapeExtentAt(inputs[1], 0), shapeExtentAt(input, 1), height, width);
        output->buffer().type                    = halide_type_of<float>();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
    } else if (inputs.size() == maxForward + 1) {
        TensorUtils::copyShape(inputs[0], output, true, false);
        output->buffer().type = inputs[0]->getType();
    }
    return true;
}

// The map elements one bin of a region as large as the map covers.
static double _mapBinArea(const ROIPoolingParam* param, const Tensor* map) {
    // A map that is not 4-dimensional counts as a single element. A pooled size of zero or less
    // counts as one row or column per bin, which also avoids dividing by zero.
    const double height  = map->dimensions() == 4 ? map->length(2) : 1;
    const double width   = map->dimensions() == 4 ? map->length(3) : 1;
    // Rounded up, since bins need not divide the map evenly: a 14 by 20 map pooled to 7 by 7 gives
    // ceil(2) = 2 rows and ceil(2.86) = 3 columns, so 6 elements.
    const double binRows = param->pooledHeight() > 0 ? ceil(height / param->pooledHeight()) : 1.0;
    const double binCols = param->pooledWidth() > 0 ? ceil(width / param->pooledWidth()) : 1.0;
    // An empty map would give 0 here; the lower bound of 1 keeps the estimate from vanishing.
    return std::max(binRows, 1.0) * std::max(binCols, 1.0);
}

class ROIAlignSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        return _roiSize(op, 2, 3, inputs, outputs);
    }
    // Every bin of every region and channel (forward output or backward gradient)
    // reduces its samples of four neighbours each: the sampling ratio squared, or
    // for adaptive sampling the bins of a region as large as the map.
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_ROIPoolingParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            return 0.0f;
        }
        const bool backward = inputs.size() == 4;
        // In the gradient form outputs[0] has the feature map's shape, so the bins are counted on
        // the incoming gradient, the last input.
        const float bins    = shapeElementCount(backward ? inputs[3] : outputs[0]);
        double samples      = (double)param->samplingRatio() * param->samplingRatio();
        // Tests the ratio and not its square, because a negative ratio squared would look like a
        // valid sample count. A ratio of 2 gives 4 samples, hence 16 neighbour reads per bin.
        if (param->samplingRatio() <= 0) {
            samples = _mapBinArea(param, inputs[0]);
        }
        return (float)((double)bins * KVX_FLOPS_UNIT * samples * 4.0);
    }
};
KVX_SHAPE_REGISTER(ROIAlignSizeComputer, OpType_ROIAlign);

class ROIPoolingSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        return _roiSize(op, 2, 2, inputs, outputs);
    }
    // Every bin of every region and channel (forward output or backward gradient)
    // takes the maximum of its window: clipped to the map, the windows of a region
    // cover at most the map, so a bin is counted as a region as large as the map.
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_ROIPoolingParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            return 0.0f;
        }
        // Three inputs mean the gradient form here, whereas ROIAlign accepts three as a forward
        // call.
        const bool backward = inputs.size() == 3;
        const float bins    = shapeElementCount(backward ? inputs[2] : outputs[0]);
        return (float)((double)bins * KVX_FLOPS_UNIT * _mapBinArea(param, inputs[0]));
    }
};
KVX_SHAPE_REGISTER(ROIPoolingSizeComputer, OpType_ROIPooling);

class NonMaxSuppressionV2SizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs boxes and an output");
        }
        // The number of boxes is the upper bound, and it stays the output length when the limit
        // input is absent or has no host data.
        int length = shapeExtentAt(inputs[0], 0);
        if (inputs.size() >= 3 && inputs[2]->host<void>() != nullptr) {
            auto maxSize = inputs[2];
            auto type    = maxSize->getType();
            // Type and byte size are checked before the value is read as int32_t, so a float, a
            // 64-bit or an empty tensor is refused and not misread.
            if (type.code != halide_type_int || type.bits != 32 || maxSize->usize() < sizeof(int32_t)) {
                return shapeRefuse(op, "maximum output size must be one int32");
            }
            const int limit = maxSize->host<int32_t>()[0];
            if (limit < 0) {
                return shapeRefuse(op, "maximum output size is negative");
            }
            // The limit can only shorten the output: 100 boxes with a limit of 10 give 10, and
            // with a limit of 500 still 100.
            length = std::min(length, limit);
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = 1;
        output->setLength(0, length);
        output->setType(DataType_INT32);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[0])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(NonMaxSuppressionV2SizeComputer, OpType_NonMaxSuppressionV2, 2, 3);

} // namespace VostraKVX
