/*
 * Works out the output extents, layout and element type of the pooling operators, and estimates
 * their cost. Size computers are registered by operator type; the two uint8 ones only fetch their
 * own table and forward to shared templates. Each onComputeOutputSize checks its operands, finds
 * the spatial axes from the input's dimension type, and passes every extent it computes from a
 * window through _validExtent before narrowing it to int. A false return means the shape was
 * refused, and the output may already be partly written by then. onComputeFlops reads the extents
 * of the first output, so it gives a useful figure only after the shape has been computed.
 */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <algorithm>
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/ShapeUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Sets the rank and extents only; element type and layout format remain for the caller to fill in.
// Callers overwrite the spatial extents afterwards, so batch and channel are what lasts of this
// copy.
static void _copyExtents(const Tensor* src, Tensor* dst) {
    dst->buffer().dimensions = src->dimensions();
    for (int i = 0; i < src->dimensions(); ++i) {
        dst->setLength(i, src->length(i));
    }
}

// Refuses zero and negative results as well as those above INT_MAX, so a cast to int after this
// check keeps the value.
static bool _validExtent(int64_t value) {
    return value >= 1 && value <= INT_MAX;
}

// Pooling over height and width of a four-dimensional input, with an optional second output of the
// same extents that holds int32 values.
class PoolingSizeComputer : public SizeComputer {
public:
    // Batch and channel come from copying the input's extents; height and width are then replaced,
    // by 1 for global pooling or by the window count otherwise. The layout format follows the
    // input for both outputs.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto param = op->param_as_PoolingParam();
        if (param == nullptr) {
            return shapeRefuse(op, "has no pooling parameter");
        }
        auto input     = inputs[0];
        auto output    = outputs[0];
        // Height and width are extents 2 and 3 (1 and 2 for NHWC) of the planes
        // the executions walk: a smaller rank has no room for them, the extents
        // of a larger one would never be written.
        if (input->dimensions() != 4) {
            return shapeRefuse(op, "needs an input of 4 dimensions to set its width and height");
        }
        // Only an operator with exactly two outputs has its second one shaped here.
        Tensor* second = outputs.size() == 2 ? outputs[1] : nullptr;
        _copyExtents(input, output);
        if (second != nullptr) {
            _copyExtents(input, second);
        }
        const bool nhwc  = input->getDimensionType() == Tensor::DIMENSION_NHWC;
        const int hIndex = nhwc ? 1 : 2;
        const int wIndex = nhwc ? 2 : 3;
        // These values stand for global pooling, which skips the whole block below and so needs no
        // valid strides, kernels or pads.
        int64_t ow = 1, oh = 1;
        if (!param->isGlobal()) {
            auto padType = param->padType();
            // SAME and VALID imply their own padding, so a non-zero padX or padY contradicts them
            // and the operator is refused.
            if ((padType == PadMode_VALID || padType == PadMode_SAME) && (param->padX() != 0 || param->padY() != 0)) {
                KVX_ERROR("tensorflow mode pool should not have explict pad value\n");
                return false;
            }
            // Both strides divide below, so they must be known positive first. Holding them in 64
            // bits also keeps sums such as dW + sX - 1 from overflowing.
            const int64_t sX = param->strideX(), sY = param->strideY();
            if (sX <= 0 || sY <= 0) {
                return shapeRefuse(op, "strides must be positive");
            }
            int64_t w = shapeExtentAt(input, wIndex), h = shapeExtentAt(input, hIndex);
            auto pads = param->pads();
            if (pads != nullptr) {
                // With four values, 0 and 2 pad the height while 1 and 3 pad the width. One
                // operand of each sum is widened first so that the addition happens in 64 bits.
                if (pads->size() == 4) {
                    w += (int64_t)pads->Get(1) + pads->Get(3);
                    h += (int64_t)pads->Get(0) + pads->Get(2);
                } else if (pads->size() == 2) {
                    h += (int64_t)pads->Get(0) + pads->Get(1);
                }
            } else {
                // Without a pads vector, padX and padY apply to both sides of their axis, hence
                // the factor 2: width 8 with padX 1 becomes 10.
                w += 2 * (int64_t)param->padX();
                h += 2 * (int64_t)param->padY();
            }
            // The distance the window can travel along each axis. Capping the kernel at the padded
            // extent keeps it from going negative, so a window larger than the input still gives
            // one position: width 2 with kernel 5 gives dW 0 and, in the modes that use dW, an
            // output width of 1.
            const int64_t dW = w - std::min<int64_t>(w, param->kernelX());
            const int64_t dH = h - std::min<int64_t>(h, param->kernelY());
            // SAME ignores the kernel and divides the extent by the stride, rounding up: width 7
            // with stride 2 gives 4.
            if (padType == PadMode_SAME) {
                ow = (int64_t)ceilf((float)w / (float)sX);
                oh = (int64_t)ceilf((float)h / (float)sY);
            } else if (padType == PadMode_VALID) {
                // Counts the start positions, dW + 1, and takes every sX-th of them. Width 8,
                // kernel 3 and stride 2 give dW 5 and ceil(6 / 2) = 3.
                ow = (int64_t)ceilf((float)(dW + 1) / (float)sX);
                oh = (int64_t)ceilf((float)(dH + 1) / (float)sY);
            } else if (param->ceilMode()) {
                // Rounds the travel up, so a last window that runs past the edge still counts.
                // With dW 5 and stride 2 this gives 6 / 2 + 1 = 4, where the floor branch below
                // gives 5 / 2 + 1 = 3.
                ow = (dW + sX - 1) / sX + 1;
                oh = (dH + sY - 1) / sY + 1;
            } else {
                ow = dW / sX + 1;
                oh = dH / sY + 1;
            }
            // Has to come before the casts to int further down, which would otherwise cut a value
            // that is too large.
            if (!_validExtent(ow) || !_validExtent(oh)) {
                return false;
            }
        }
        output->setLength(hIndex, (int)oh);
        output->setLength(wIndex, (int)ow);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        // The first output keeps the input's element type, which lets one computer serve both
        // Pooling and PoolInt8.
        output->buffer().type                    = input->getType();
        if (second != nullptr) {
            second->setLength(hIndex, (int)oh);
            second->setLength(wIndex, (int)ow);
            TensorUtils::getDescribe(second)->format = TensorUtils::getDescribe(input)->format;
            second->buffer().type                    = halide_type_of<int32_t>();
        }
        return true;
    }

    // Multiplies the output elements by the window area: a 1x8x4x4 output with a 3x3 kernel counts
    // 128 * 9 = 1152 before KVX_FLOPS_UNIT scales it. A missing output or parameter counts as 0.
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        auto param = op->param_as_PoolingParam();
        if (param == nullptr) {
            return 0.0f;
        }
        return shapeElementCount(outputs[0]) * KVX_FLOPS_UNIT * (float)param->kernelX() * (float)param->kernelY();
    }
};
KVX_SHAPE_REGISTER(PoolingSizeComputer, OpType_Pooling);
KVX_SHAPE_REGISTER(PoolingSizeComputer, OpType_PoolInt8);

// Pooling over every axis except batch and channel, however many the input's rank leaves. Entry i
// of strides, kernels and pads belongs to the i-th spatial axis, which is extent i + 1 for NHWC
// and i + 2 otherwise.
class Pooling3DSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return shapeRefuse(op, "needs an input and an output");
        }
        auto param = op->param_as_Pooling3DParam();
        if (param == nullptr) {
            return shapeRefuse(op, "has no 3-D pooling parameter");
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        const int n = input->dimensions();
        if (param->isGlobal()) {
            if (shapeExtentAt(input, 1) <= 0) {
                return false;
            }
        } else {
            // The batch extent at index 0 is left out of this check; every other extent must be
            // positive before a window formula uses it.
            for (int i = 1; i < n; ++i) {
                if (input->length(i) <= 0) {
                    return false;
                }
            }
        }
        _copyExtents(input, output);
        const bool nhwc = input->getDimensionType() == Tensor::DIMENSION_NHWC;
        if (param->isGlobal()) {
            // The spatial range, both ends included. For rank 5 it is 1 to 3 in NHWC and 2 to 4
            // otherwise. Below rank 3 there is no spatial axis, the loop does not run and the
            // output keeps the input's extents.
            const int first = nhwc ? 1 : 2;
            const int last  = nhwc ? n - 2 : n - 1;
            for (int i = first; i <= last && n >= 3; ++i) {
                output->setLength(i, 1);
            }
        } else if (n >= 3) {
            const int axes = n - 2;
            auto padType   = param->padType();
            // Refusing unknown modes here is what lets the last branch of the axis loop assume
            // EXPLICIT.
            if (padType != PadMode_SAME && padType != PadMode_VALID && padType != PadMode_EXPLICIT) {
                KVX_ERROR("PoolPadType %d not support\n", (int)padType);
                return false;
            }
            auto strides = param->strides();
            auto kernels = param->kernels();
            auto pads    = param->pads();
            // Tells whether a vector exists and has an entry for each spatial axis. Longer vectors
            // are accepted and their extra entries ignored.
            auto covers  = [axes](const flatbuffers::Vector<int32_t>* v) {
                return v != nullptr && (int)v->size() >= axes;
            };
            // Only the vectors the mode will read are required: SAME needs no kernels, and only
            // EXPLICIT needs pads. This guards the Get(i) calls in the loop against a null vector
            // or an index past its end.
            if (!covers(strides) || (padType != PadMode_SAME && !covers(kernels)) ||
                (padType == PadMode_EXPLICIT && !covers(pads))) {
                return shapeRefuse(op, "strides, kernels or pads do not cover every spatial axis");
            }
            for (int i = 0; i < axes; ++i) {
                const int p     = nhwc ? i + 1 : i + 2;
                const int64_t s = strides->Get(i);
                if (s <= 0) {
                    return shapeRefuse(op, "strides must be positive");
                }
                // Held in 64 bits so that the sums and differences with model values below cannot
                // overflow an int.
                const int64_t in = input->length(p);
                int64_t out      = 0;
                // For extent 16, kernel 3, stride 2 and pad 1, SAME gives 17 / 2 = 8, VALID gives
                // 13 / 2 + 1 = 7 and EXPLICIT gives 15 / 2 + 1 = 8. EXPLICIT has one pad per axis
                // and applies it to both sides.
                if (padType == PadMode_SAME) {
                    out = (in + s - 1) / s;
                } else if (padType == PadMode_VALID) {
                    out = (in - kernels->Get(i)) / s + 1;
                } else {
                    out = (in - kernels->Get(i) + 2 * (int64_t)pads->Get(i)) / s + 1;
                }
                if (!_validExtent(out)) {
                    return false;
                }
                output->setLength(p, (int)out);
            }
        }
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        output->buffer().type                    = input->getType();
        return true;
    }

    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        if (outputs.empty()) {
            return 0.0f;
        }
        // Pooling3DParam::kernels, read from whatever table of that layout the
        // operator carries.
        auto kernels = readParamSlotInts(op, 1);
        // Starts at 1 so that an operator without readable kernels is still charged for its output
        // elements. The product is taken in float, where large kernels cannot overflow an integer.
        float window = 1.0f;
        if (kernels != nullptr) {
            for (auto k : *kernels) {
                window *= (float)k;
            }
        }
        return shapeElementCount(outputs[0]) * KVX_FLOPS_UNIT * window;
    }
};
KVX_SHAPE_REGISTER(Pooling3DSizeComputer, OpType_Pooling3D);

// The uint8 poolings share one window rule; both tables have the same layout.
template <typename Param>
static bool _quantizedPoolSize(const Op* op, const Param* param, const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) {
    if (inputs.empty() || outputs.empty()) {
        return shapeRefuse(op, "needs an input and an output");
    }
    auto input        = inputs[0];
    auto output       = outputs[0];
    // Four extents are written over the input's rank, and the executions walk
    // four: any other rank is refused.
    if (input->dimensions() != 4) {
        return shapeRefuse(op, "needs an input of 4 dimensions to set its width and height");
    }
    const bool nhwc   = input->getDimensionType() == Tensor::DIMENSION_NHWC;
    const int w       = shapeExtentAt(input, nhwc ? 2 : 3);
    const int h       = shapeExtentAt(input, nhwc ? 1 : 2);
    // A null parameter is treated as EXPLICIT, which skips the block that dereferences it. Any
    // mode other than SAME or VALID thus leaves a 1x1 output.
    const int padType = param != nullptr ? (int)param->padType() : (int)PadMode_EXPLICIT;
    int64_t ow = 1, oh = 1;
    if (padType == PadMode_SAME || padType == PadMode_VALID) {
        const int sX = param->strideX(), sY = param->strideY();
        if (sX <= 0 || sY <= 0) {
            return shapeRefuse(op, "strides must be positive");
        }
        if (padType == PadMode_SAME) {
            ow = (int64_t)ceilf((float)w / (float)sX);
            oh = (int64_t)ceilf((float)h / (float)sY);
        } else {
            // Unlike the 2-D float rule, the kernel is not capped here: width 3 with kernel 4
            // gives 0, which _validExtent then refuses. Width 7, kernel 3 and stride 2 give ceil(5
            // / 2) = 3.
            ow = (int64_t)ceilf((float)((int64_t)w - param->kernelX() + 1) / (float)sX);
            oh = (int64_t)ceilf((float)((int64_t)h - param->kernelY() + 1) / (float)sY);
        }
    }
    if (!_validExtent(ow) || !_validExtent(oh)) {
        return false;
    }
    const int batch             = shapeExtentAt(input, 0);
    output->buffer().dimensions = input->dimensions();
    // The channel is the last extent in NHWC and extent 1 otherwise, so both its source and its
    // destination depend on the layout.
    if (nhwc) {
        const int channel = shapeExtentAt(input, 3);
        output->setLength(0, batch);
        output->setLength(1, (int)oh);
        output->setLength(2, (int)ow);
        output->setLength(3, channel);
    } else {
        const int channel = shapeExtentAt(input, 1);
        output->setLength(0, batch);
        output->setLength(1, channel);
        output->setLength(2, (int)oh);
        output->setLength(3, (int)ow);
    }
    // The result is uint8 whatever type the input declares.
    output->setType(DataType_UINT8);
    TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
    return true;
}

// Work of a uint8 pooling: every output element visits its whole window.
template <typename Param>
static float _quantizedPoolFlops(const Param* param, const std::vector<Tensor*>& outputs) {
    if (outputs.empty() || param == nullptr) {
        return 0.0f;
    }
    return shapeElementCount(outputs[0]) * KVX_FLOPS_UNIT * (float)param->kernelX() * (float)param->kernelY();
}

class QuantizedAvgPoolSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        // The accessor returns null when the operator carries another kind of table;
        // _quantizedPoolSize accepts that, and the cost function below counts it as 0.
        return _quantizedPoolSize(op, op->param_as_QuantizedAvgPoolParam(), inputs, outputs);
    }
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        return _quantizedPoolFlops(op->param_as_QuantizedAvgPoolParam(), outputs);
    }
};
KVX_SHAPE_REGISTER(QuantizedAvgPoolSizeComputer, OpType_QuantizedAvgPool);

class QuantizedMaxPoolSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        return _quantizedPoolSize(op, op->param_as_QuantizedMaxPoolParam(), inputs, outputs);
    }
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) const override {
        return _quantizedPoolFlops(op->param_as_QuantizedMaxPoolParam(), outputs);
    }
};
KVX_SHAPE_REGISTER(QuantizedMaxPoolSizeComputer, OpType_QuantizedMaxPool);

} // namespace VostraKVX
