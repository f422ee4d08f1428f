/*
 * Resamples boxes of an image batch to a fixed crop size, with bilinear or nearest sampling.
 * onResize checks layouts, shapes and types once and records the result in mReady; onExecute
 * refuses to run without it and then indexes the buffers with no further size checks. For each
 * crop, box corners become a start and a step in source pixels, _source gives the position of each
 * row and column, and positions outside the image take the extrapolation value.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Cuts boxes (normalised corners) out of channel-last images and resamples each
// to the crop size; positions outside the image take the extrapolation value.
class CPUCropAndResize : public Execution {
public:
    CPUCropAndResize(Backend* backend, const CropAndResizeParam* param, const char* name)
        : Execution(backend), mName(name) {
        mMethod             = param->method();
        mExtrapolationValue = param->extrapolationValue();
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Cleared first, so a resize that fails after an earlier success leaves the execution
        // refusing to run.
        mReady = false;
        if (inputs.size() < 3 || outputs.empty()) {
            return _refuse("needs an image, boxes and box indices");
        }
        auto image = inputs[0], boxes = inputs[1], ids = inputs[2], output = outputs[0];
        for (auto t : {image, boxes, ids, output}) {
            if (TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NC4HW4) {
                return _refuse("needs plain channel-last tensors");
            }
        }
        if (image->dimensions() != 4 || output->dimensions() != 4 || output->length(3) != image->length(3)) {
            return _refuse("needs 4-dimension images of one depth");
        }
        const int64_t count = output->length(0);
        // The output's first dimension decides how many crops are made, and each reads 4 box
        // values and 1 index. Surplus boxes are ignored. The sizes are in bytes, hence the
        // division by 4.
        if ((int64_t)(boxes->usize() / 4) < count * 4 || (int64_t)(ids->usize() / 4) < count ||
            ids->getType().code != halide_type_int || ids->getType().bits != 32 ||
            image->getType().code != halide_type_float || boxes->getType().code != halide_type_float) {
            return _refuse("has fewer boxes or int32 box indices than crops, or non-float data");
        }
        mReady = true;
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (!mReady) {
            return ERROR_INVALID_VALUE;
        }
        // The output is zeroed because some paths below write nothing. A crop whose box index
        // names no image stays 0 and does not take the extrapolation value.
        auto image = inputs[0], output = outputs[0];
        ::memset(output->host<void>(), 0, output->usize());
        const int batch = image->length(0), H = image->length(1), W = image->length(2), depth = image->length(3);
        const int count = output->length(0), cropH = output->length(1), cropW = output->length(2);
        const float* boxes = inputs[1]->host<float>();
        const int32_t* ids = inputs[2]->host<int32_t>();
        const float* src   = image->host<float>();
        float* dst         = output->host<float>();
        for (int i = 0; i < count; ++i) {
            const int b = ids[i];
            if (b < 0 || b >= batch) {
                continue;
            }
            const float y1 = boxes[4 * i], x1 = boxes[4 * i + 1], y2 = boxes[4 * i + 2], x2 = boxes[4 * i + 3];
            // Corners 0 and 1 mean the centres of the first and last pixel, so the span is H - 1.
            // For y1 = 0, y2 = 1, H = 5 and cropH = 3 the step is 2 and the rows sample 0, 2 and
            // 4. A box with y2 below y1 gives a negative step and a flipped crop. A single row
            // would divide by zero, so its step is 0 and _source uses the centre.
            const float hScale = cropH > 1 ? (y2 - y1) * (float)(H - 1) / (float)(cropH - 1) : 0.0f;
            const float wScale = cropW > 1 ? (x2 - x1) * (float)(W - 1) / (float)(cropW - 1) : 0.0f;
            // The cast to size_t comes first so that the whole product is computed in that type;
            // int could overflow on large batches.
            const float* img   = src + (size_t)b * H * W * depth;
            for (int y = 0; y < cropH; ++y) {
                const float inY = _source(y, y1, y2, hScale, H, cropH);
                float* row      = dst + ((size_t)i * cropH + y) * cropW * depth;
                // Negating the whole range test also sends NaN, from a box with such corners, to
                // the extrapolation value before it is turned into an index. An image of height 0
                // fails the test too.
                if (!(inY >= 0.0f && inY <= (float)(H - 1))) {
                    std::fill(row, row + (size_t)cropW * depth, mExtrapolationValue);
                    continue;
                }
                if (mMethod != CropAndResizeMethod_BILINEAR && mMethod != CropAndResizeMethod_NEAREST) {
                    continue;
                }
                // inY is at most H - 1 here, so rounding up stays inside the image. On a whole
                // number both rows are the same and yLerp is 0.
                const int topY = (int)floorf(inY), bottomY = (int)ceilf(inY);
                const float yLerp = inY - floorf(inY);
                for (int x = 0; x < cropW; ++x) {
                    const float inX = _source(x, x1, x2, wScale, W, cropW);
                    float* out      = row + (size_t)x * depth;
                    if (!(inX >= 0.0f && inX <= (float)(W - 1))) {
                        std::fill(out, out + depth, mExtrapolationValue);
                        continue;
                    }
                    if (mMethod == CropAndResizeMethod_NEAREST) {
                        // roundf takes halves away from zero, so 1.5 picks row 2. The range tests
                        // above keep the rounded indices inside the image.
                        const float* p = img + ((size_t)(int)roundf(inY) * W + (int)roundf(inX)) * depth;
                        ::memcpy(out, p, sizeof(float) * depth);
                        continue;
                    }
                    const int leftX = (int)floorf(inX), rightX = (int)ceilf(inX);
                    const float xLerp = inX - floorf(inX);
                    const float* tl   = img + ((size_t)topY * W + leftX) * depth;
                    const float* tr   = img + ((size_t)topY * W + rightX) * depth;
                    const float* bl   = img + ((size_t)bottomY * W + leftX) * depth;
                    const float* br   = img + ((size_t)bottomY * W + rightX) * depth;
                    for (int c = 0; c < depth; ++c) {
                        // top blends the upper two pixels; the inner fmaf of the next line gives
                        // the lower blend minus top, which yLerp then scales. With tl 0, tr 4, bl
                        // 8, br 12, xLerp 0.5 and yLerp 0.25, top is 2, the difference is 4 * 0.5
                        // + 6 = 8, and the result is 0.25 * 8 + 2 = 4.
                        const float top = fmaf(tr[c] - tl[c], xLerp, tl[c]);
                        out[c]          = fmaf(fmaf(br[c] - bl[c], xLerp, bl[c] - top), yLerp, top);
                    }
                }
            }
        }
        return ERROR_NONE;
    }

private:
    // Source coordinate of crop row (or column) o; one crop row samples the box centre.
    static float _source(int o, float a, float b, float scale, int size, int crop) {
        // Each position is computed from o directly, not by adding steps, so rounding errors do
        // not build up along the crop.
        if (crop > 1) {
            return fmaf((float)o, scale, a * (float)(size - 1));
        }
        // Corners 0.25 and 0.75 on a size of 5 give 0.5 * 1 * 4 = 2, the middle pixel.
        return (float)(0.5 * (double)(a + b) * (double)(size - 1));
    }

    // Logs the reason and returns the error for onResize to pass on, leaving mReady false.
    ErrorCode _refuse(const char* reason) {
        KVX_ERROR("CropAndResize \"%s\" %s\n", mName.c_str(), reason);
        return ERROR_INVALID_VALUE;
    }

    std::string mName;
    int mMethod;
    float mExtrapolationValue;
    bool mReady = false;
};

class CPUCropAndResizeCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param       = op->param_as_CropAndResizeParam();
        // An operation may have no name; the empty string keeps the messages and the std::string
        // member from receiving null.
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        if (param == nullptr) {
            KVX_ERROR("CropAndResize \"%s\" has no CropAndResizeParam, can't run it\n", name);
            return nullptr;
        }
        return new CPUCropAndResize(backend, param, name);
    }
};

} // namespace

void registerCPUCropAndResize() {
    // Static because its address is handed to the backend's registry and has to remain valid after
    // this function returns.
    static CPUCropAndResizeCreator creator;
    CPUBackend::addCreator(OpType_CropAndResize, &creator, CPUElementTypes{kCPUFloat, kCPUFloatOrInt32, kCPUFloat},
                           kCPUSharesRecord, kOpTakesPlainLayout);
}

} // namespace VostraKVX
