/*
 * Resizes a 5-dimension tensor by copying, for each output pixel, the 16 bytes of one chosen input
 * pixel, so no values are blended. onResize checks shapes and element types and reserves scratch;
 * onExecute fills three index tables, one per axis, and then copies block by block through them.
 * Float data is read and written in place, while 8-bit data passes through two regrouped
 * temporaries so that both kinds share one copy loop. onExecute needs the scratch and the flags of
 * the preceding onResize, and the tables are filled anew in each run.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUInterp.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Nearest-neighbour resizing of depth, height and width of a 5-dimension NC4HW4
// tensor [N, C, D, H, W]; 8-bit data is regrouped into 16-channel blocks.
class CPUInterp3D : public Execution {
public:
    CPUInterp3D(Backend* backend, const InterpParam* param, const char* name)
        : Execution(backend), mName(name) {
        mWidthScale   = param->widthScale();
        mHeightScale  = param->heightScale();
        mDepthScale   = param->depthScale();
        mWidthOffset  = param->widthOffset();
        mHeightOffset = param->heightOffset();
        mDepthOffset  = param->depthOffset();
        mResizeType   = param->resizeType();
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto backend = static_cast<CPUBackend*>(this->backend());
        auto input   = inputs[0];
        auto output  = outputs[0];
        // A repeated resize must not keep the temporaries of the previous one: the float path
        // below returns without setting them.
        mTempInput.reset();
        mTempOutput.reset();
        if (input->dimensions() != 5 || output->dimensions() != 5) {
            KVX_ERROR("Interp3D \"%s\" needs 5-dimension input and output\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        // An empty output is a valid plan that computes nothing, even from an empty input. An
        // empty input with a non-empty output is refused, since clampIndex with n = 0 would yield
        // index -1.
        mEmpty = cpuElementCount(output) == 0;
        if (!mEmpty && cpuElementCount(input) == 0) {
            KVX_ERROR("Interp3D \"%s\": an empty input has no pixels to sample\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        mInt8 = cpuIsInt8(input);
        if (mInt8 != cpuIsInt8(output)) {
            KVX_ERROR("Interp3D \"%s\": input and output must both be 8-bit or both float\n", mName.c_str());
            return ERROR_NOT_SUPPORTED;
        }
        // The source column, row and slice of every output position.
        const int64_t indexBytes =
            ((int64_t)output->length(4) + output->length(3) + output->length(2)) * (int64_t)sizeof(int32_t);
        // One allocation holds all three tables end to end. An output of depth 2, height 3 and
        // width 5 needs 10 indexes, which is 40 bytes.
        if (!cpuPlanScratch(backend, mIndexes, indexBytes, "Interp3D", "the source indexes")) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Float pixels already take 16 bytes (4 channels of 4 bytes), so the index tables are the
        // only scratch this path needs.
        if (!mInt8) {
            cpuReleaseScratch(backend, {mIndexes.get()});
            return ERROR_NONE;
        }
        // Channels are rounded up to whole blocks of 16, because the copy loop moves 16 bytes per
        // pixel: 20 channels reserve room for 32.
        const int cUp = (input->length(1) + 15) / 16 * 16;
        mTempInput.reset(Tensor::createDevice<int8_t>(
            {input->length(0), cUp, input->length(2), input->length(3), input->length(4)}, Tensor::DIMENSION_NHWC));
        mTempOutput.reset(Tensor::createDevice<int8_t>(
            {output->length(0), cUp, output->length(2), output->length(3), output->length(4)},
            Tensor::DIMENSION_NHWC));
        if (!backend->onAcquireBuffer(mTempInput.get(), Backend::STORAGE_DYNAMIC) ||
            !backend->onAcquireBuffer(mTempOutput.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Releasing here, after everything has been acquired, keeps the three buffers apart from
        // each other while letting the plan hand the memory on. Nothing stored in them may be
        // expected to last from one onExecute to the next.
        cpuReleaseScratch(backend, {mTempInput.get(), mTempOutput.get(), mIndexes.get()});
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (mResizeType == 2 || mResizeType == 3) {
            // Accepting these would leave the output unwritten behind a success.
            KVX_ERROR("Interp3D \"%s\": %s interpolation is not supported, only nearest\n", mName.c_str(),
                   mResizeType == 2 ? "bilinear" : "cubic");
            return ERROR_NOT_SUPPORTED;
        }
        // The type is checked before mEmpty, so an unsupported type fails even when there is
        // nothing to compute.
        if (mResizeType != 1 && mResizeType != 4) {
            return ERROR_NOT_SUPPORTED;
        }
        if (mEmpty) {
            return ERROR_NONE;
        }
        auto backend = static_cast<CPUBackend*>(this->backend());
        if (backend->planStatus() != ERROR_NONE) {
            return ERROR_OUT_OF_MEMORY;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        const int N = input->length(0), C = input->length(1);
        const int inD = input->length(2), inH = input->length(3), inW = input->length(4);
        const int outD = output->length(2), outH = output->length(3), outW = output->length(4);
        const int G    = (C + 3) / 4;
        const uint8_t* src = input->host<uint8_t>();
        uint8_t* dst       = output->host<uint8_t>();
        int blocks         = G;
        if (mInt8) {
            const int area = N * inD * inH * inW;
            // Four int8 channels of one pixel are moved as a single float, purely as a 4-byte
            // unit. Packing G such units by four gives 16-channel pixels: with C = 20, G is 5 and
            // the result has 2 blocks.
            KVXPackC4FloatArea(mTempInput->host<float>(), (const float*)src, area, G, area);
            src    = mTempInput->host<uint8_t>();
            dst    = mTempOutput->host<uint8_t>();
            blocks = (C + 15) / 16;
        }
        // Type 4 adds just under a half before the floor, so an exact half goes down. With scale
        // 0.75 and offset 0, output 1 maps to 0.75, which gives source 0 without rounding and
        // source 1 with it (1.249).
        const bool round = mResizeType == 4;
        // The order columns, rows, slices and the lengths outW, outH, outD must match the size
        // reserved in onResize.
        int32_t* columns = mIndexes->host<int32_t>();
        int32_t* rows    = columns + outW;
        int32_t* slices  = rows + outH;
        for (int ox = 0; ox < outW; ++ox) {
            const float x = round ? fmaf((float)ox, mWidthScale, mWidthOffset + 0.499f)
                                  : fmaf((float)ox, mWidthScale, mWidthOffset);
            columns[ox]   = clampIndex((int)floorf(x), inW);
        }
        for (int oy = 0; oy < outH; ++oy) {
            const float y = round ? fmaf((float)oy, mHeightScale, mHeightOffset + 0.499f)
                                  : fmaf((float)oy, mHeightScale, mHeightOffset);
            rows[oy]      = clampIndex((int)floorf(y), inH);
        }
        for (int oz = 0; oz < outD; ++oz) {
            // Depth adds the offset after the fused product, while width and height fold it into
            // the added constant. The two orders can round differently in float, so merging them
            // could change the chosen slice near a boundary.
            const float z = round ? fmaf((float)oz, mDepthScale, 0.499f) + mDepthOffset
                                  : fmaf((float)oz, mDepthScale, mDepthOffset);
            slices[oz]    = clampIndex((int)floorf(z), inD);
        }
        // Every pixel is 16 bytes: 4 floats, or 16 int8 values.
        const size_t inVolume  = (size_t)inD * inH * inW * 16;
        // Widening to size_t before multiplying keeps large volumes from overflowing int.
        const size_t outVolume = (size_t)outD * outH * outW * 16;
        // One round of tasks per batch, with one task per channel block. Tasks write disjoint
        // output volumes and only read the tables, so they need no locking.
        for (int b = 0; b < N; ++b) {
            cpuEnqueue(backend, [&, b](int q) {
                // Blocks are the outer dimension and batches lie inside each block. With N = 2,
                // block 1 of batch 0 is therefore volume number 2.
                const uint8_t* s = src + ((size_t)q * N + b) * inVolume;
                uint8_t* d       = dst + ((size_t)q * N + b) * outVolume;
                for (int oz = 0; oz < outD; ++oz) {
                    for (int oy = 0; oy < outH; ++oy) {
                        // The slice and row are resolved once per output row. With inH = 3 and inW
                        // = 5, slice 1 and row 2 start at pixel (1 * 3 + 2) * 5 = 25, or byte 400.
                        const uint8_t* row = s + ((size_t)slices[oz] * inH + rows[oy]) * inW * 16;
                        uint8_t* out       = d + ((size_t)oz * outH + oy) * outW * 16;
                        for (int ox = 0; ox < outW; ++ox) {
                            ::memcpy(out + (size_t)ox * 16, row + (size_t)columns[ox] * 16, 16);
                        }
                    }
                }
            }, blocks);
        }
        if (mInt8) {
            const int outArea = N * outD * outH * outW;
            // This must follow all the copies, as it reads the finished temporary. Only G groups
            // go back, so the padding groups of the last block are dropped: 5 of 8 when C = 20.
            KVXUnpackC4FloatArea(output->host<float>(), (const float*)dst, outArea, G, outArea);
        }
        return ERROR_NONE;
    }

private:
    std::string mName;
    float mWidthScale, mHeightScale, mDepthScale, mWidthOffset, mHeightOffset, mDepthOffset;
    int mResizeType;
    bool mInt8 = false;
    bool mEmpty = false;
    std::shared_ptr<Tensor> mTempInput, mTempOutput;
    std::unique_ptr<Tensor> mIndexes; // backend scratch: columns, rows, slices
};

class CPUInterp3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param       = op->param_as_InterpParam();
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            KVX_ERROR("Interp3D \"%s\" has no InterpParam or no input and output, can't run it\n", name);
            return nullptr;
        }
        return new CPUInterp3D(backend, param, name);
    }
};

} // namespace

void registerCPUInterp3D() {
    // The creator is registered by address, so it has to outlive this call; a function-local
    // static lasts until the program ends.
    static CPUInterp3DCreator creator;
    CPUBackend::addCreator(OpType_Interp3D, &creator,
                           CPUElementTypes{kCPUFloatOr8Bit, kCPUFloatOrInt32, kCPUFloatOr8Bit});
}

} // namespace VostraKVX
