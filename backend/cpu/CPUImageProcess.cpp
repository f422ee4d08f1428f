/*
 * Runs image format conversion, scaling and normalisation as a network operator, or lets the
 * engine draw onto its own input. The constructor copies the settings, onResize builds a new
 * engine and checks that the source and destination memory can hold the images, and onExecute
 * passes the two pointers on. The engine works on raw pointers, so those size checks have to come
 * before its resize call. In the draw form the input doubles as the destination and no output is
 * used.
 */
#include <stdio.h>
#include <memory>
#include "backend/cpu/CPUBackend.hpp"
#include "core/TensorUtils.hpp"
#include "cv/ImageProcessEngine.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// The ImageProcess operator: the image conversion engine inside a network. All
// parameters are copied at creation; the model is not read afterwards.
class CPUImageProcess : public Execution {
public:
    CPUImageProcess(Backend* backend, const ImageProcessParam* param) : Execution(backend) {
        // All zero with scale 1 before the parameter is read.
        mConfig.filter = CV::ImageProcess::NEAREST;
        // These defaults stay in force for the draw form, which returns before the remaining
        // settings are read.
        mConfig.srcFormat = CV::RGBA;
        mConfig.dstFormat = CV::RGBA;
        mConfig.edge = CV::ImageProcess::CLAMP;
        mTransform.reset();
        mTransformInverse.reset();
        mDraw = param->draw();
        if (mDraw) {
            return;
        }
        mConfig.filter = (CV::ImageProcess::SampleFilter)param->filter();
        mConfig.srcFormat = (CV::ImageFormat)param->srcFormat();
        mConfig.dstFormat = (CV::ImageFormat)param->dstFormat();
        mConfig.edge = (CV::ImageProcess::EdgeMode)param->edge();
        // Shorter lists keep the defaults of the missing channels.
        if (param->mean() != nullptr) {
            for (uint32_t i = 0; i < param->mean()->size() && i < 4; ++i) {
                mConfig.mean[i] = param->mean()->Get(i);
            }
        }
        if (param->scale() != nullptr) {
            for (uint32_t i = 0; i < param->scale()->size() && i < 4; ++i) {
                mConfig.scale[i] = param->scale()->Get(i);
            }
        }
        // Narrowed to one byte, so just the low eight bits of the stored value count.
        mFillValue = (uint8_t)param->fillValue();
        auto transform = param->transform();
        if (transform != nullptr && transform->size() > 0) {
            // Entries missing from a short list keep their values from the reset matrix, and
            // entries past the ninth are ignored.
            for (uint32_t i = 0; i < transform->size() && i < 9; ++i) {
                mTransform.set((int)i, transform->Get(i));
            }
            if (mTransform.getType() != 0) {
                mTransform.invertNonIdentity(&mTransformInverse);
            } else {
                mTransformInverse.reset();
            }
        }
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        int ih, iw, ic;
        // Three dimensions are read as height, width, channel in that order; for four, the
        // tensor's own accessors find the extents whatever its layout.
        if (input->dimensions() == 3) {
            ih = input->length(0), iw = input->length(1), ic = input->length(2);
        } else if (input->dimensions() == 4) {
            ih = input->height(), iw = input->width(), ic = input->channel();
        } else {
            KVX_ERROR("ImageProcess: input of %d dimensions, expected 3 or 4\n", input->dimensions());
            return ERROR_INPUT_DATA;
        }
        // A new engine for each resize, so no state from an earlier shape is carried over; the
        // matrix and fill value therefore have to be set again below.
        mEngine.reset(new ImageProcessEngine(mConfig, nullptr));
        // The draw form keeps these values, as its destination is the input itself.
        int oc = ic, ow = iw, oh = ih;
        halide_type_t type = input->getType();
        if (mDraw) {
            if (type.bits != 8) {
                KVX_ERROR("ImageProcess: the draw form needs 8-bit input, not %d bits\n", (int)type.bits);
                return ERROR_INPUT_DATA;
            }
        } else {
            mEngine->setMatrix(mTransform);
            // Set on the engine directly, since the value is kept beside mConfig and not in it.
            mEngine->mFillValue = mFillValue;
            auto output = outputs[0];
            if (output->dimensions() != 4) {
                KVX_ERROR("ImageProcess: output of %d dimensions, expected 4\n", output->dimensions());
                return ERROR_INPUT_DATA;
            }
            ow = output->width(), oh = output->height(), oc = output->channel();
            type = output->getType();
            // A packed output receives four elements per pixel, like the public interface writes it.
            if (TensorUtils::getDescribe(output)->format == KVX_DATA_FORMAT_NC4HW4) {
                oc = 4;
            }
            // Computed in 64 bits so large extents don't wrap. A 224 x 224 output with 3 float
            // channels needs 602112 bytes; packed, with 4 elements per pixel, it needs 802816.
            const uint64_t needed = (uint64_t)ow * oh * oc * ((type.bits + 7) / 8);
            // The sign tests are needed because two negative extents would multiply to a plausible
            // positive size.
            if (ow < 0 || oh < 0 || needed > output->usize()) {
                KVX_ERROR("ImageProcess: output of %d x %d x %d can't hold the result\n", ow, oh, oc);
                return ERROR_INPUT_DATA;
            }
        }
        // The source rows must lie inside input 0 (YUV: luma plane plus both chroma halves).
        const int format = mConfig.srcFormat;
        const bool yuv = format == CV::NV21 || format == CV::NV12 || format == CV::I420;
        // One byte per channel, whatever the input's declared type.
        uint64_t sourceBytes = (uint64_t)iw * ih * ic;
        if (!mDraw && yuv) {
            // Odd extents round up to whole chroma samples. A 5 x 3 image with one channel has 15
            // luma bytes plus 6 for each of 2 chroma rows, 27 in total; a 4 x 4 image has 16 + 8 =
            // 24.
            sourceBytes = (uint64_t)iw * ic * ih + (uint64_t)(iw * ic + 1) / 2 * 2 * ((ih + 1) / 2);
        }
        // Extents of zero or less are refused outright, as their product says nothing useful about
        // the size.
        if (iw <= 0 || ih <= 0 || ic <= 0 || sourceBytes > input->usize()) {
            KVX_ERROR("ImageProcess: input of %d x %d x %d does not hold the source image\n", iw, ih, ic);
            return ERROR_INPUT_DATA;
        }
        return mEngine->resize(ic, iw, ih, oc, ow, oh, type, 0);
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The engine is null until a resize has got past its dimension check.
        if (mEngine == nullptr) {
            return ERROR_INPUT_DATA;
        }
        auto source = inputs[0]->host<uint8_t>();
        // Drawing changes the input in place, so operators that read the same tensor afterwards
        // see the result.
        void* dest = mDraw ? (void*)source : outputs[0]->host<void>();
        return mEngine->execute(source, 0, dest);
    }

private:
    CV::ImageProcess::Config mConfig;
    uint8_t mFillValue = 0;
    CV::Matrix mTransform;
    CV::Matrix mTransformInverse;
    bool mDraw = false;
    // Owned here and replaced on each resize; it receives mConfig, which is filled once in the
    // constructor.
    std::unique_ptr<ImageProcessEngine> mEngine;
};

class CPUImageProcessCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_ImageProcessParam();
        // An output is demanded only outside the draw form, which matches the places where
        // onResize and onExecute read outputs[0].
        if (param == nullptr || inputs.empty() || (!param->draw() && outputs.empty())) {
            KVX_ERROR("ImageProcess: op %s needs an ImageProcessParam, an input and an output\n",
                   op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        return new CPUImageProcess(backend, param);
    }
};

void registerCPUImageProcess() {
    static CPUImageProcessCreator creator;
    // Reads its source as bytes; writes floats or bytes. Other inputs are not read.
    CPUBackend::addCreator(OpType_ImageProcess, &creator,
                           CPUElementTypes{kCPUUInt8 | kCPUInt8, kCPUAnyType, kCPUAnyType, kCPUFloat | kCPUUInt8 | kCPUInt8},
                           kOpTakesPlainLayout);
}

} // namespace VostraKVX
