/*
 * Infers output shapes for operators that resample images: interp, resize, grid sampling and
 * crop-and-resize; the first three also estimate their cost from the output's element count. Each
 * computer checks ranks, settles the new spatial extents from the table, from another input's
 * shape or from its host content, and writes them into output 0. Sizes derived from floats go
 * through _truncExtent, so they are cut toward zero and not rounded. A size given as tensor
 * content must be on the host when the shape is computed.
 */
#include <math.h>
#include <stdio.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// An extent from a single-precision value truncated toward zero; false for NaN
// and for values that truncate below 0 or beyond an int.
static bool _truncExtent(float value, int& extent) {
    // Written as a negated range so that NaN, for which the comparisons are false, is refused.
    // -0.5 passes and truncates to 0; 2147483648.0f is 2^31, the first float past the int range,
    // so the cast below stays defined.
    if (!(value > -1.0f && value < 2147483648.0f)) {
        return false;
    }
    extent = (int)value;
    return true;
}

// Copies the input shape and then replaces the spatial extents. With one input the size comes from
// the table, as a fixed size or as scales; with more, input 1 gives either height and width or one
// entry per dimension.
class InterpSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto input                  = inputs[0];
        auto output                 = outputs[0];
        const int n                 = input->dimensions();
        output->buffer().dimensions = n;
        for (int i = 0; i < n; ++i) {
            output->setLength(i, input->length(i));
        }
        output->buffer().type                    = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        const bool nhwc                          = input->getDimensionType() == Tensor::DIMENSION_NHWC;
        const int wIndex                         = nhwc ? 2 : 3;
        const int hIndex                         = nhwc ? 1 : 2;
        int width = 0, height = 0;
        // The executions read width and height as extents 2 and 3 (1 and 2 for NHWC)
        // and walk 4-D planes: a smaller rank has no room for them, the extents of a
        // larger one would never be written. Only a size for every dimension takes a
        // 5-D input to the volume execution.
        const bool everyDimension = inputs.size() == 2 && inputs[1]->dimensions() >= 1 && inputs[1]->length(0) == n;
        if (n < 4 || n > 5) {
            return shapeRefuse(op, "needs an input of 4 dimensions to set its width and height");
        }
        if (n == 5 && !everyDimension) {
            return shapeRefuse(op, "needs an input of 4 dimensions to set its width and height (of 5 only with "
                                   "a size for each)");
        }
        if (inputs.size() == 1) {
            auto param       = op->param_as_InterpParam();
            int outputWidth  = param != nullptr ? param->outputWidth() : 0;
            int outputHeight = param != nullptr ? param->outputHeight() : 0;
            // The fixed size counts when both values are nonzero; a width of 320 with a height of
            // 0 ignores both and falls back to the scales.
            if (outputWidth != 0 && outputHeight != 0) {
                width  = outputWidth;
                height = outputHeight;
            } else {
                float widthScale  = param != nullptr ? param->widthScale() : 0.0f;
                float heightScale = param != nullptr ? param->heightScale() : 0.0f;
                // A width of 15 with scale 2.5 gives 37.5 and is cut to 37. Without a table the
                // scales are 0, both results are 0, and the zero test further down refuses the
                // call.
                if (!_truncExtent(widthScale * (float)shapeExtentAt(input, wIndex), width) ||
                    !_truncExtent(heightScale * (float)shapeExtentAt(input, hIndex), height)) {
                    return shapeRefuse(op, "scaled size is not a valid extent");
                }
            }
        } else {
            auto sizes = inputs[1];
            if (!isInt32Tensor(sizes) && !isFloat32Tensor(sizes)) {
                return shapeRefuse(op, "size input must be int32 or float32");
            }
            if (everyDimension) {
                // One entry per dimension: sizes (int32) or scales (float32) of the
                // dimensions after batch and channel.
                if (hostElementCount(sizes) < n) {
                    return shapeRefuse(op, "needs the content of its size input");
                }
                // Entries 0 and 1 are not read; those extents stay copied from the input. For [1,
                // 3, 8, 8], float entries {1, 1, 2, 1.5} give 16 and 12, while int32 entries are
                // used as extents directly.
                for (int i = 2; i < n; ++i) {
                    int extent = 0;
                    if (isInt32Tensor(sizes)) {
                        extent = sizes->host<int32_t>()[i];
                    } else if (!_truncExtent(sizes->host<float>()[i] * (float)input->length(i), extent)) {
                        // Maps a failed conversion to a negative extent so that one test below
                        // handles both types.
                        extent = -1;
                    }
                    if (extent < 0) {
                        return shapeRefuse(op, "size input gives a negative or invalid extent");
                    }
                    output->setLength(i, extent);
                }
                // Returns before the width and height tests below, so an extent of 0 is accepted
                // in this form.
                return true;
            }
            if (sizes->dimensions() < 1 || sizes->length(0) != 2) {
                KVX_ERROR("Tensorflow's interp's shape should be length two\n");
                return false;
            }
            if (hostElementCount(sizes) < 2) {
                return shapeRefuse(op, "needs the content of its size input");
            }
            // Height comes before width. Float values here are sizes, not scales as in the
            // per-dimension form: {20.7, 30.0} gives height 20 and width 30.
            if (isInt32Tensor(sizes)) {
                height = sizes->host<int32_t>()[0];
                width  = sizes->host<int32_t>()[1];
            } else if (!_truncExtent(sizes->host<float>()[0], height) ||
                       !_truncExtent(sizes->host<float>()[1], width)) {
                return shapeRefuse(op, "size input gives an invalid extent");
            }
        }
        // Two zeros fail without a message; a single zero passes this test and the next.
        if (width == 0 && height == 0) {
            return false;
        }
        if (width < 0 || height < 0) {
            return shapeRefuse(op, "output size is negative");
        }
        output->setLength(wIndex, width);
        output->setLength(hIndex, height);
        return true;
    }

    // The cost is the output's element count times a factor chosen by resize type; a type outside
    // the cases leaves the factor, and so the result, at 0.
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        // Only a verified interpolation table is read: another member's field at
        // this slot may be narrower than four bytes.
        auto param     = op->param_as_InterpParam();
        int resizeType = param != nullptr ? param->resizeType() : 0;
        int n          = inputs.empty() ? 0 : inputs[0]->dimensions();
        float factor   = 0.0f;
        switch (resizeType) {
            case InterpResizeType_NEAREST:
            case InterpResizeType_NEAREST_ROUND:
                factor = 1.0f;
                break;
            case InterpResizeType_BILINEAR:
                // Two to the power of the dimensions after batch and channel: 4 for rank 4 and 8
                // for rank 5. The cubic case takes four times that, 16 and 32.
                factor = ldexpf(1.0f, n - 2);
                break;
            case InterpResizeType_CUBIC:
                factor = 4.0f * ldexpf(1.0f, n - 2);
                break;
            default:
                break;
        }
        return shapeElementCount(outputs[0]) * KVX_FLOPS_UNIT * factor;
    }
};
KVX_SHAPE_REGISTER(InterpSizeComputer, OpType_Interp, 1);

// Scales width and height of a 4-D input by the table's factors; unlike Interp it takes no size
// from a second input and does not refuse two zero results.
class ResizeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        // The execution walks 4-D planes: the extents of any other rank are not written.
        if (input->dimensions() != 4) {
            return shapeRefuse(op, "needs an input of 4 dimensions to set its width and height");
        }
        TensorUtils::copyShape(input, output, true, false);
        output->buffer().type = input->getType();
        auto param            = op->param_as_ResizeParam();
        float xScale          = param != nullptr ? param->xScale() : 0.0f;
        float yScale          = param != nullptr ? param->yScale() : 0.0f;
        // Width and height by the layout rule, as every other spatial shape reads them.
        const bool nhwc  = input->getDimensionType() == Tensor::DIMENSION_NHWC;
        const int wIndex = nhwc ? 2 : 3;
        const int hIndex = nhwc ? 1 : 2;
        int width = 0, height = 0;
        // A width of 7 with xScale 1.5 gives 10.5, cut to 10. A missing table means scales of 0
        // and therefore a width and height of 0.
        if (!_truncExtent(xScale * (float)shapeExtentAt(input, wIndex), width) ||
            !_truncExtent(yScale * (float)shapeExtentAt(input, hIndex), height)) {
            return shapeRefuse(op, "scaled size is not a valid extent");
        }
        output->setLength(wIndex, width);
        output->setLength(hIndex, height);
        return true;
    }

    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        return shapeElementCount(outputs[0]) * 4.0f * KVX_FLOPS_UNIT;
    }
};
KVX_SHAPE_REGISTER(ResizeSizeComputer, OpType_Resize);

// With two inputs the output follows the grid's sampling points; a third input gives the output
// shape outright, and the grid is then not consulted.
class GridSampleSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return shapeRefuse(op, "needs an image and a grid");
        }
        auto input                               = inputs[0];
        auto output                              = outputs[0];
        output->buffer().type                    = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        if (inputs.size() < 3) {
            auto grid = inputs[1];
            // Four extents (five for a 3-D grid) are written; more would keep stale ones.
            if (grid->dimensions() > 5) {
                return shapeRefuse(op, "grid has more than 5 dimensions");
            }
            // The executions sample height and width planes at the grid's points.
            if (input->dimensions() < 4 || grid->dimensions() < 4) {
                return shapeRefuse(op, "needs an image and a grid of 4 or 5 dimensions");
            }
            // Image and grid must agree in batch size; a mismatch fails without a message.
            if (shapeExtentAt(input, 0) != shapeExtentAt(grid, 0)) {
                return false;
            }
            const int gridRank          = grid->dimensions();
            output->buffer().dimensions = gridRank;
            output->setLength(0, shapeExtentAt(input, 0));
            output->setLength(1, shapeExtentAt(input, 1));
            // Batch and channel come from the image, the sampled plane from the grid: image [2, 3,
            // 32, 32] with grid [2, 16, 20, 2] gives [2, 3, 16, 20]. The grid's last extent is not
            // copied.
            output->setLength(2, shapeExtentAt(grid, 1));
            output->setLength(3, shapeExtentAt(grid, 2));
            // A 5-D grid has one more sampled axis: [2, 8, 16, 20, 3] with 3 channels gives [2, 3,
            // 8, 16, 20].
            if (gridRank == 5) {
                output->setLength(4, grid->length(3));
            }
            return true;
        }
        auto shape      = inputs[2];
        const int count = shapeExtentAt(shape, 0);
        if (!isInt32Tensor(shape)) {
            return shapeRefuse(op, "output shape input must be int32");
        }
        // count is the first extent of the shape tensor and becomes the output's rank, so it is
        // limited before that many values are read and written.
        if (count > KVX_MAX_TENSOR_DIM) {
            return shapeRefuse(op, "output shape has more than 9 dimensions");
        }
        if (hostElementCount(shape) < count) {
            return shapeRefuse(op, "needs the content of its output shape input");
        }
        auto values = shape->host<int32_t>();
        // The values are checked in a pass of their own, so a negative one is refused before rank
        // or extents of the output change.
        for (int i = 0; i < count; ++i) {
            if (values[i] < 0) {
                return shapeRefuse(op, "output shape has a negative extent");
            }
        }
        output->buffer().dimensions = count;
        for (int i = 0; i < count; ++i) {
            output->setLength(i, values[i]);
        }
        return true;
    }

    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        auto param  = op->param_as_GridSampleParam();
        // A missing table counts as bilinear and weighs each output element by 4; the other modes
        // weigh it by 1.
        bool linear = param == nullptr || param->mode() == SampleMode_BILINEAR;
        return shapeElementCount(outputs[0]) * KVX_FLOPS_UNIT * (linear ? 4.0f : 1.0f);
    }
};
KVX_SHAPE_REGISTER(GridSampleSizeComputer, OpType_GridSample, 2);

// Gives one crop per box with channels last: image [1, 64, 64, 3], 5 boxes and crop size {14, 20}
// give [5, 14, 20, 3]. Input 2 is required, but its shape and content are not read here.
class CropAndResizeSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 4 || outputs.empty()) {
            return shapeRefuse(op, "needs an image, boxes, box indexes and a crop size");
        }
        auto input = inputs[0];
        auto size  = inputs[3];
        // The execution crops the image's height and width planes.
        if (input->dimensions() != 4) {
            return shapeRefuse(op, "needs an image of 4 dimensions");
        }
        if (!isInt32Tensor(size) || hostElementCount(size) < 2) {
            return shapeRefuse(op, "needs the content of an int32 crop size of two entries");
        }
        // The first entry is the height and the second the width; the test below lets 0 through.
        const int cropHeight = size->host<int32_t>()[0];
        const int cropWidth  = size->host<int32_t>()[1];
        if (cropHeight < 0 || cropWidth < 0) {
            return shapeRefuse(op, "crop size is negative");
        }
        auto output                 = outputs[0];
        output->buffer().dimensions = 4;
        // The box count is the first extent of input 1 and replaces the image's batch size.
        output->setLength(0, shapeExtentAt(inputs[1], 0));
        output->setLength(1, cropHeight);
        output->setLength(2, cropWidth);
        output->setLength(3, shapeExtentAt(input, 3));
        output->buffer().type                    = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(CropAndResizeSizeComputer, OpType_CropAndResize, 3);

} // namespace VostraKVX
