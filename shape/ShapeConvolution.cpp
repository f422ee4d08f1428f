/*
 * Computes output shapes and work estimates for the convolution family: forward convolutions,
 * morphological dilation, the filter gradient, the column forms and transposed convolutions.
 * Helpers read height, width and channels by the tensor's format. One shared rule turns padding
 * mode, stride, dilation and kernel into output extents, and Im2Col reuses it to count window
 * positions. Forward and transposed rules form extents in 64 bits, narrow them after a range
 * check, and have the window placement checked before they write the output. Shapes are refused
 * without a window table, while the estimates assume a 1 x 1 kernel.
 */
#include <limits.h>
#include <VostraKVX/KVXDefine.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include "core/TensorUtils.hpp"
#include "shape/ShapeUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/WindowFit.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Extent `index`, or 1 past the dimension count, so that 2-D and 3-D tensors
// read as 4-D ones with trailing extents 1.
int extentAt(const Tensor* tensor, int index) {
    return index < tensor->dimensions() ? tensor->length(index) : 1;
}

bool isNHWC(const Tensor* tensor) {
    // Formats other than NHWC are read channel first, as batch, channel, height, width.
    return TensorUtils::getDescribe(tensor)->format == KVX_DATA_FORMAT_NHWC;
}

int heightOf(const Tensor* tensor) {
    // For a channel-first tensor [8, 16, 100] this gives height 100, and the width read past the
    // end is 1.
    return extentAt(tensor, isNHWC(tensor) ? 1 : 2);
}

int widthOf(const Tensor* tensor) {
    return extentAt(tensor, isNHWC(tensor) ? 2 : 3);
}

int channelOf(const Tensor* tensor) {
    return extentAt(tensor, isNHWC(tensor) ? 3 : 1);
}

bool fitsInt(int64_t value) {
    // Guards the casts from 64-bit extents to int; a cast made before this test would hide an
    // overflow.
    return value >= INT_MIN && value <= INT_MAX;
}

// The window: Convolution2DParam's common table, or TfQuantizedConv2DParam's.
const Convolution2DCommon* windowOf(const Op* op) {
    // The type tag decides which table is read. An operator with neither kind ends with null from
    // the second accessor, so callers must test the result before using it.
    if (op->param_type() == OpParameter_Convolution2DParam) {
        auto param = op->param_as_Convolution2DParam();
        return param != nullptr ? param->common() : nullptr;
    }
    auto param = op->param_as_TfQuantizedConv2DParam();
    return param != nullptr ? param->common() : nullptr;
}

// The window of the operators that carry a Convolution2DParam only.
const Convolution2DCommon* convolutionWindowOf(const Op* op) {
    // Null both when the operator carries another table and when the common part is absent;
    // callers treat the two cases alike.
    auto param = op->param_as_Convolution2DParam();
    return param != nullptr ? param->common() : nullptr;
}

// [top, left, bottom, right] when present; false for a list too short to hold them.
bool readPads(const Convolution2DCommon* common, const flatbuffers::Vector<int32_t>** pads) {
    auto list = common->pads();
    *pads     = nullptr;
    // An absent or empty list is a success with null pads, which sends the caller to padX and
    // padY. A list of one to three entries is an error, so a caller that gets a list may read four
    // entries without a further test.
    if (list == nullptr || list->size() == 0) {
        return true;
    }
    if (list->size() < 4) {
        return false;
    }
    *pads = list;
    return true;
}

// ceil(numerator / denominator) in single precision; false when it does not fit an int.
bool ceilDivide(int64_t numerator, int denominator, int* result) {
    // 7 over 2 gives 3.5 and rounds up to 4. Numerators beyond 2^24 are rounded to a nearby float
    // before the division, so the result for them can differ from an exact integer ceiling.
    float value = ceilf((float)numerator / (float)denominator);
    // Tested before the cast, because converting an out-of-range float to int is undefined. The
    // upper bound is a strict 2^31, as INT_MAX itself has no float representation, and the negated
    // form refuses NaN too.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        return false;
    }
    *result = (int)value;
    return true;
}

// Takes the layout from the input, since callers write the output's format only after this call.
// It sets no dimension count: the caller must make the output 4-dimensional itself.
void setExtents4(Tensor* output, const Tensor* input, int batch, int channel, int height, int width) {
    auto& out = output->buffer();
    if (isNHWC(input)) {
        out.dim[0].extent = batch;
        out.dim[1].extent = height;
        out.dim[2].extent = width;
        out.dim[3].extent = channel;
    } else {
        out.dim[0].extent = batch;
        out.dim[1].extent = channel;
        out.dim[2].extent = height;
        out.dim[3].extent = width;
    }
}

} // namespace

// 2-D convolutions in float, int8 and uint8 form.
class ConvolutionSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        // The shared rule also hands back height and width for Im2Col; here they are dropped, as
        // the output tensor already holds them.
        int height = 0, width = 0;
        return _computeOutput(op, inputs, outputs, &height, &width);
    }

    // Estimates multiplications in millions as kernel area times output positions times channel
    // pairs per group, so the output's shape must be computed first. A 3 x 3 kernel from 3 to 16
    // channels over a 112 x 112 output gives 9 * 12544 * 48 = 5419008, or about 5.42.
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return 0.0f;
        }
        auto common      = windowOf(op);
        int kernelX      = common != nullptr ? common->kernelX() : 1;
        int kernelY      = common != nullptr ? common->kernelY() : 1;
        int64_t group    = common != nullptr ? common->group() : 1;
        int inputCount   = common != nullptr ? common->inputCount() : 0;
        auto output      = outputs[0];
        const int64_t cin = channelOf(inputs[0]);
        // For this operator the group count is the number of input channels, whatever the table
        // says.
        if (op->type() == OpType_QuantizedDepthwiseConv2D) {
            group = cin;
        }
        // The table's input count is read as channels per group when it differs from the real
        // channel count: 32 channels with a count of 8 make 4 groups. A count above the channels
        // gives 0, which the next test turns into 1 to keep the division below valid.
        if (inputCount >= 1 && inputCount != cin) {
            group = cin / inputCount;
        }
        if (group == 0) {
            group = 1;
        }
        const int64_t cout = channelOf(output);
        float positions    = (float)extentAt(output, 0) * (float)heightOf(output) * (float)widthOf(output);
        float flops        = 1e-6f * (float)kernelX;
        flops              = flops * positions;
        // The channel product is divided as integers and only then converted, so a remainder is
        // dropped.
        flops              = flops * (float)((cout * cin) / group);
        return (float)kernelY * flops;
    }

protected:
    // The output of the convolution rule, and its height and width as written.
    static bool _computeOutput(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                               int* outHeight, int* outWidth) {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto common = windowOf(op);
        if (common == nullptr) {
            return false;
        }
        auto input      = inputs[0];
        int kernelX     = common->kernelX();
        int kernelY     = common->kernelY();
        int outputCount = common->outputCount();
        // A nonzero count in the table takes precedence, and a second input is then not consulted
        // for the kernel. Otherwise weights of [16, 3, 5, 7] mean 16 outputs with a kernel 5 high
        // and 7 wide. Missing trailing extents read as 1.
        if (outputCount == 0 && inputs.size() >= 2) {
            // Weights as input 1: [outputCount, inputChannels / group, kernelY, kernelX].
            auto weight = inputs[1];
            if (weight->dimensions() < 1) {
                return false;
            }
            outputCount = weight->length(0);
            kernelX     = extentAt(weight, 3);
            kernelY     = extentAt(weight, 2);
        }
        // The input span of one dilated window: kernel 3 at dilation 2 covers 2 * 2 + 1 = 5
        // columns. It must follow the weight branch, which may have replaced the kernel size.
        const int64_t kw = (int64_t)common->dilateX() * ((int64_t)kernelX - 1) + 1;
        const int64_t kh = (int64_t)common->dilateY() * ((int64_t)kernelY - 1) + 1;
        // The executions read width and height as extents 2 and 3 (1 and 2 for
        // NHWC) and walk 4-D planes: a smaller rank has no room for them, the
        // extents of a larger one would never be written.
        if (input->dimensions() != 4) {
            return shapeRefuse(op, "needs an input of 4 dimensions to read its width and height");
        }
        const int channel    = channelOf(input);
        const int inputCount = common->inputCount();
        const int group      = common->group();
        // A plain convolution with a single input must have channels equal to the table's count or
        // to group times that count: 32 channels pass with group 4 and count 8. A count of 0 means
        // it is not stated. Other operators and weights given as inputs skip this test.
        if (inputCount != 0 && channel != inputCount && (int64_t)channel != (int64_t)group * inputCount &&
            inputs.size() == 1 && op->type() == OpType_Convolution) {
            input->printShape();
            KVX_ERROR("Error for compute convolution shape, inputCount:%d, outputCount:%d, KH:%d, KW:%d, group:%d\n"
                   "inputChannel: %d, batch:%d, width:%d, height:%d. Input data channel may be mismatch with filter "
                   "channel count\n",
                   inputCount, outputCount, kernelY, kernelX, group, channel, input->length(0), widthOf(input),
                   heightOf(input));
            return false;
        }
        const int strideX = common->strideX();
        const int strideY = common->strideY();
        // The extents below divide by the strides; the executions divide by the dilations.
        if (strideX <= 0 || strideY <= 0) {
            return false;
        }
        if (common->dilateX() <= 0 || common->dilateY() <= 0) {
            KVX_ERROR("Convolution %s: dilation %d x %d must be at least 1\n", op->name() ? op->name()->c_str() : "",
                   common->dilateX(), common->dilateY());
            return false;
        }
        const int64_t W = widthOf(input);
        const int64_t H = heightOf(input);
        int64_t ow = 0, oh = 0;
        int64_t padW = 0, padH = 0;
        switch (common->padMode()) {
            case PadMode_SAME: {
                int w = 0, h = 0;
                // SAME depends on extent and stride alone; the kernel matters only for the pads.
                // Width 7 at stride 2 gives 4.
                if (!ceilDivide(W, strideX, &w) || !ceilDivide(H, strideY, &h)) {
                    return false;
                }
                ow = w;
                oh = h;
                break;
            }
            case PadMode_VALID: {
                int w = 0, h = 0;
                // Counts start positions whose whole window lies inside the input. Width 7 with a
                // span of 3 at stride 2 gives 5 / 2 = 2.5, so 3 windows, starting at 0, 2 and 4.
                if (!ceilDivide(W - kw + 1, strideX, &w) || !ceilDivide(H - kh + 1, strideY, &h)) {
                    return false;
                }
                ow = w;
                oh = h;
                break;
            }
            default: {
                const flatbuffers::Vector<int32_t>* pads = nullptr;
                if (!readPads(common, &pads)) {
                    return false;
                }
                if (pads != nullptr) {
                    // Left and right are entries 1 and 3. Width 5 with 1 on both sides is 7
                    // columns, and a span of 3 at stride 2 gives 4 / 2 + 1 = 3.
                    const int64_t wp = W + pads->Get(1) + pads->Get(3);
                    const int64_t hp = H + pads->Get(0) + pads->Get(2);
                    // Integer division truncates towards zero, so a span one column too large at
                    // stride 2 would come out as 0 + 1 = 1 window. The comparison makes it 0.
                    ow               = wp >= kw ? (wp - kw) / strideX + 1 : 0;
                    oh               = hp >= kh ? (hp - kh) / strideY + 1 : 0;
                    // Magnitudes are added because a negative pad crops: 1 and -1 count as 2 in
                    // the window check, where the signed sum would hide both.
                    padW = std::abs((int64_t)pads->Get(1)) + std::abs((int64_t)pads->Get(3));
                    padH = std::abs((int64_t)pads->Get(0)) + std::abs((int64_t)pads->Get(2));
                } else {
                    padW = 2 * std::abs((int64_t)common->padX());
                    padH = 2 * std::abs((int64_t)common->padY());
                    ow = (W + 2 * (int64_t)common->padX() - kw) / strideX + 1;
                    oh = (H + 2 * (int64_t)common->padY() - kh) / strideY + 1;
                }
                break;
            }
        }
        // Must stand before the SAME pads and the casts below: with extents in int range, their
        // products with a stride stay within 64 bits.
        if (!fitsInt(ow) || !fitsInt(oh)) {
            return false;
        }
        // Width 7 with stride 2 and span 3 gives 4 windows that need 3 * 2 + 3 - 7 = 2 columns of
        // padding. The value turns negative when strides leave a gap at the end, as with width 8,
        // stride 4 and span 1, where it is -3; its magnitude goes into the check.
        if (common->padMode() == PadMode_SAME) {
            // The pads the SAME rule gives the executions: half of what the windows need past the input.
            padW = std::abs((ow - 1) * strideX + kw - W);
            padH = std::abs((oh - 1) * strideY + kh - H);
        }
        // The executions place windows in 32-bit coordinates.
        if (!KVXWindowsFit(ow, W, kernelX, strideX, common->dilateX(), padW) ||
            !KVXWindowsFit(oh, H, kernelY, strideY, common->dilateY(), padH)) {
            return KVXRefuseWindows(op);
        }
        auto output       = outputs[0];
        auto& out         = output->buffer();
        out.dimensions    = input->dimensions();
        out.type          = input->getType();
        // The output has the input's element type unless the weights table names another one.
        // DataType_INT8 there changes nothing, so a float input then still gives a float output.
        if (op->param_type() == OpParameter_Convolution2DParam) {
            auto quant = op->param_as_Convolution2DParam()->int8Weights();
            if (quant != nullptr && quant->outputDataType() != DataType_INT8) {
                output->setType(quant->outputDataType());
            }
        }
        // Batch comes from the input, channels from the table or the weights. The format is set on
        // the next line, which is why the helper looks at the input's.
        setExtents4(output, input, input->length(0), outputCount, (int)oh, (int)ow);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        *outHeight                               = (int)oh;
        *outWidth                                = (int)ow;
        return true;
    }
};
KVX_SHAPE_REGISTER(ConvolutionSizeComputer, OpType_Convolution);
KVX_SHAPE_REGISTER(ConvolutionSizeComputer, OpType_ConvolutionDepthwise);
KVX_SHAPE_REGISTER(ConvolutionSizeComputer, OpType_TfQuantizedConv2D);
KVX_SHAPE_REGISTER(ConvolutionSizeComputer, OpType_QuantizedDepthwiseConv2D);
KVX_SHAPE_REGISTER(ConvolutionSizeComputer, OpType_ConvInt8);
KVX_SHAPE_REGISTER(ConvolutionSizeComputer, OpType_DepthwiseConvInt8);

// Morphological dilation: the convolution's shape, its own work estimate.
class Dilation2DSizeComputer : public ConvolutionSizeComputer {
public:
    // Leaves out the input channel factor that the convolution estimate has: the work is kernel
    // area times output elements. A 3 x 3 kernel over 8 channels of 56 x 56 gives 225792, or about
    // 0.23 million.
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        auto common  = convolutionWindowOf(op);
        int kernelX  = common != nullptr ? common->kernelX() : 1;
        int kernelY  = common != nullptr ? common->kernelY() : 1;
        auto output  = outputs[0];
        float points = (float)extentAt(output, 0) * (float)heightOf(output) * (float)widthOf(output) *
                       (float)channelOf(output) * (float)kernelY;
        return points * (1e-6f * (float)kernelX);
    }
};
KVX_SHAPE_REGISTER(Dilation2DSizeComputer, OpType_Dilation2D);

// Gradient of a convolution's filter: [gradient channels, input channels / group, kernelY, kernelX].
class Conv2DBackPropFilterSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto common = convolutionWindowOf(op);
        // The null test comes first because the group is read from the table, and the group must
        // be positive as it divides the channel count below.
        if (common == nullptr || inputs.size() < 2 || outputs.empty() || common->group() <= 0) {
            return false;
        }
        auto output       = outputs[0];
        auto& out         = output->buffer();
        out.dimensions    = 4;
        out.type          = halide_type_of<float>();
        // Input 0 is the convolution's data and input 1 the gradient of its result; only their
        // channels matter. With 8 data channels, 16 gradient channels, group 2 and a kernel 3 high
        // and 5 wide the filter is [16, 4, 3, 5].
        out.dim[0].extent = channelOf(inputs[1]);
        out.dim[1].extent = channelOf(inputs[0]) / common->group();
        out.dim[2].extent = common->kernelY();
        out.dim[3].extent = common->kernelX();
        // Fixed, whatever format the inputs have, because the extents above are written in filter
        // order and not by the input's layout.
        TensorUtils::getDescribe(output)->format = KVX_DATA_FORMAT_NCHW;
        return true;
    }
};
KVX_SHAPE_REGISTER(Conv2DBackPropFilterSizeComputer, OpType_Conv2DBackPropFilter);

// Im2Col: [kernelY * kernelX * channels, positions * batch].
class Im2ColSizeComputer : public ConvolutionSizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        int oh = 0, ow = 0;
        // The columns come from the convolution's positions: without them there is no shape.
        if (!_computeOutput(op, inputs, outputs, &oh, &ow)) {
            return false;
        }
        // The shared rule has just succeeded, so this table cannot be null.
        auto common      = windowOf(op);
        auto input       = inputs[0];
        // With batch 2, 3 channels, a 5 x 5 input and a 3 x 3 kernel at stride 1 without pads
        // there are 9 positions per image, so the result is [27, 18].
        const int64_t rows    = (int64_t)common->kernelY() * common->kernelX() * channelOf(input);
        const int64_t columns = (int64_t)oh * ow * input->length(0);
        if (!fitsInt(rows) || !fitsInt(columns)) {
            return false;
        }
        // The shared rule has already written the 4-dimensional convolution shape to this tensor.
        // These lines replace the rank and the first two extents, while the element type and
        // format it set remain.
        auto& out         = outputs[0]->buffer();
        out.dimensions    = 2;
        out.dim[0].extent = (int)rows;
        out.dim[1].extent = (int)columns;
        return true;
    }
};
KVX_SHAPE_REGISTER(Im2ColSizeComputer, OpType_Im2Col);

// Col2Im: columns back to [batch, channels, height, width]; the size is input 1's content.
class Col2ImSizeComputer : public ConvolutionSizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto common = windowOf(op);
        if (common == nullptr || inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        // The channel count divides by the window size.
        const int64_t window = (int64_t)common->kernelY() * common->kernelX();
        if (window <= 0) {
            return false;
        }
        auto size       = inputs[1];
        // Bytes per element, with partial bytes rounded up, used to turn the byte size into an
        // element count.
        const int width = (size->getType().bits + 7) / 8;
        const int bytes = size->size();
        int height = 1, widthOut = 1;
        // Only a size tensor with exactly two elements is read, as height then width; with another
        // count the image stays 1 x 1.
        if (width > 0 && bytes > 0 && bytes / width == 2) {
            auto host = size->host<int32_t>();
            // Two elements narrower than 32 bits pass the count test but hold too few bytes for
            // the reads below: two 16-bit values are 4 bytes, not 8.
            if (host == nullptr || bytes < 2 * (int)sizeof(int32_t)) {
                return false;
            }
            height   = host[0];
            widthOut = host[1];
            if (height < 0 || widthOut < 0) {
                return false;
            }
        }
        auto columns = inputs[0];
        int batch = 1, rows = 0;
        // Three dimensions mean [batch, rows, positions]. For other ranks the first extent is the
        // row count and the batch is 1.
        if (columns->dimensions() == 3) {
            batch = columns->length(0);
            rows  = columns->length(1);
        } else if (columns->dimensions() >= 1) {
            rows = columns->length(0);
        } else {
            return false;
        }
        auto& out         = outputs[0]->buffer();
        out.dimensions    = 4;
        out.dim[0].extent = batch;
        // Reverses the row count of Im2Col: 27 rows under a 3 x 3 window are 3 channels. A
        // remainder is dropped.
        out.dim[1].extent = (int)(rows / window);
        out.dim[2].extent = height;
        out.dim[3].extent = widthOut;
        return true;
    }
};
KVX_SHAPE_REGISTER(Col2ImSizeComputer, OpType_Col2Im, 1);

// Transposed convolutions: the input's positions spread by the stride.
class DeconvolutionSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto common = convolutionWindowOf(op);
        if (common == nullptr || inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input     = inputs[0];
        int64_t width  = 0;
        int64_t height = 0;
        bool given     = false;
        // Width and height are extents 2 and 3 (1 and 2 for NHWC) of the planes
        // the executions walk: a smaller rank has no room for them, the extents
        // of a larger one would never be written.
        if (input->dimensions() != 4) {
            return shapeRefuse(op, "needs an input of 4 dimensions to set its width and height");
        }
        if (common->hasOutputShape()) {
            // The last input holds the requested shape; the data input cannot be it.
            auto shape = inputs.back();
            auto host  = shape->host<int32_t>();
            // Two inputs are required because with one the last input would be the data itself.
            // The pointer and the size for three values are tested before the content is read.
            if (inputs.size() < 2 || host == nullptr || shape->size() < 3 * (int)sizeof(int32_t)) {
                return false;
            }
            height = host[1];
            width  = host[2];
            // Entries 1 and 2 are height and width. If either is zero or negative, neither is used
            // and both are derived from the window below.
            given  = height > 0 && width > 0;
        }
        const int64_t W = widthOf(input);
        const int64_t H = heightOf(input);
        if (!given) {
            // The full span before cropping: 4 positions at stride 2 with kernel 3 reach 2 * 3 + 2
            // + 1 = 9 columns.
            const int64_t wf = (int64_t)common->strideX() * (W - 1) +
                               (int64_t)common->dilateX() * ((int64_t)common->kernelX() - 1) + 1;
            const int64_t hf = (int64_t)common->strideY() * (H - 1) +
                               (int64_t)common->dilateY() * ((int64_t)common->kernelY() - 1) + 1;
            if (common->padMode() == PadMode_SAME) {
                // SAME scales by the stride alone, so width 4 at stride 2 gives 8. Kernel,
                // dilation and output pads play no part.
                width  = W * common->strideX();
                height = H * common->strideY();
            } else {
                // Bounded here, the pads and output pads below cannot overflow.
                if (!fitsInt(wf) || !fitsInt(hf)) {
                    return false;
                }
                const flatbuffers::Vector<int32_t>* pads = nullptr;
                if (!readPads(common, &pads)) {
                    return false;
                }
                if (pads != nullptr) {
                    // Pads shrink a transposed output where they enlarge a forward one: the span
                    // of 9 with 1 on both sides leaves 7.
                    width  = wf - pads->Get(1) - pads->Get(3);
                    height = hf - pads->Get(0) - pads->Get(2);
                } else {
                    width  = wf - 2 * (int64_t)common->padX();
                    height = hf - 2 * (int64_t)common->padY();
                }
                // A forward convolution with stride 2, kernel 3 and pad 1 maps widths 7 and 8 both
                // to 4. An output pad of 1 selects the 8 here. Requested shapes and SAME do not
                // come through this step.
                auto outPads = common->outPads();
                if (outPads != nullptr && outPads->size() > 0) {
                    // [height, width]
                    if (outPads->size() < 2) {
                        return false;
                    }
                    width += outPads->Get(1);
                    height += outPads->Get(0);
                }
            }
        }
        if (!fitsInt(width) || !fitsInt(height)) {
            return false;
        }
        // The executions spread each input position's window over the output in
        // 32-bit coordinates, from the pads of the transposed rule.
        int64_t padW = 0, padH = 0;
        // Fetched again because a requested shape or SAME skips readPads above. The list may
        // therefore be null or short here, and the helper must run only in the branch that has
        // tested it for null; missing entries count as 0.
        auto pads = common->pads();
        // [top, left, bottom, right], of which the pad rule may read only the first two.
        auto padAt = [pads](uint32_t i) { return pads->size() > i ? std::abs((int64_t)pads->Get(i)) : 0; };
        if (common->padMode() == PadMode_SAME) {
            // The unhalved form of what KVXConvolutionTransposePad computes: 4 positions at stride
            // 2 with kernel 3 and output 8 give 6 + 3 - 8 = 1.
            padW = std::abs((W - 1) * common->strideX() + common->kernelX() - width);
            padH = std::abs((H - 1) * common->strideY() + common->kernelY() - height);
        } else if (pads != nullptr && pads->size() >= 2) {
            padW = padAt(1) + padAt(3);
            padH = padAt(0) + padAt(2);
        } else {
            padW = 2 * std::abs((int64_t)common->padX());
            padH = 2 * std::abs((int64_t)common->padY());
        }
        // The arguments swap against the forward rule: the input extent is the number of windows,
        // and the output is the extent they are laid over.
        if (!KVXWindowsFit(W, width, common->kernelX(), common->strideX(), common->dilateX(), padW) ||
            !KVXWindowsFit(H, height, common->kernelY(), common->strideY(), common->dilateY(), padH)) {
            return KVXRefuseWindows(op);
        }
        auto output    = outputs[0];
        auto& out      = output->buffer();
        out.type       = input->getType();
        out.dimensions = input->dimensions();
        // Output channels come from the table alone; unlike the forward rule, this one does not
        // take them from a weights input.
        setExtents4(output, input, extentAt(input, 0), common->outputCount(), (int)height, (int)width);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }

    // Counts over the input's positions, not the output's, because each input position spreads one
    // kernel. A 14 x 14 input from 64 to 32 channels with a 3 x 3 kernel gives 196 * 9 * 2048 =
    // 3612672, or about 3.61 million.
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return 0.0f;
        }
        auto common         = convolutionWindowOf(op);
        int kernelX         = common != nullptr ? common->kernelX() : 1;
        int kernelY         = common != nullptr ? common->kernelY() : 1;
        const int64_t group = common != nullptr ? common->group() : 1;
        // A group of 0 would divide by zero below. The estimate is then 0, where the forward one
        // falls back to a group of 1.
        if (group == 0) {
            return 0.0f;
        }
        auto input         = inputs[0];
        const int64_t cin  = channelOf(input);
        const int64_t cout = channelOf(outputs[0]);
        float positions    = (float)widthOf(input) * (float)heightOf(input) * (float)extentAt(input, 0);
        float flops        = 1e-6f * (float)kernelX;
        flops              = flops * positions;
        flops              = flops * (float)((cin * cout) / group);
        return (float)kernelY * flops;
    }
};
KVX_SHAPE_REGISTER(DeconvolutionSizeComputer, OpType_Deconvolution);
KVX_SHAPE_REGISTER(DeconvolutionSizeComputer, OpType_DeconvolutionDepthwise);

} // namespace VostraKVX
