/*
 * Runs 8-bit depthwise convolution unit by unit, a unit being one channel block of one batch
 * entry. Creation picks one of two forms, a 3x3 kernel on 4-channel blocks or a general kernel on
 * 16-channel blocks, and reorders the weights to suit. A resize checks that the windows fit,
 * copies the bias and plans scratch memory, so it must come before a run. A run copies each unit
 * into a plane padded with the input zero point and filters it line by line; the general form
 * first regroups 4-channel data into 16 and back afterwards.
 */
#include "backend/cpu/convolution/CPUDepthwiseConvInt8.hpp"

#include <stdint.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

namespace {

// Passed to the line kernel on the 3x3 path only; the general path passes null instead.
const uint8_t kShuffle[64] = {0, 4, 8,  16, 1, 5, 9,  17, 2, 6, 10, 18, 3, 7, 11, 19,
                              4, 8, 16, 20, 5, 9, 17, 21, 6, 10, 18, 22, 7, 11, 19, 23,
                              4, 8, 12, 20, 5, 9, 13, 21, 6, 10, 14, 22, 7, 11, 15, 23,
                              8, 12, 20, 24, 9, 13, 21, 25, 10, 14, 22, 26, 11, 15, 23, 27};

} // namespace

// Needs kernel support in both tables, unit stride and dilation, and an output of at least 2x2.
// The creator asks once, and the answer fixes the order of the weights, so a resize does not ask
// again.
bool CPUDepthwiseConvInt8::canUse3x3(Backend* backend, const Convolution2DCommon* common, const Tensor* output) {
    auto cpu = static_cast<CPUBackend*>(backend);
    return cpu->int8CoreFunctions()->depthwise3x3() != nullptr && cpu->coreFunctions()->depthwise3x3WinoMultiply() &&
           common->kernelX() == 3 && common->kernelY() == 3 && common->strideX() == 1 && common->strideY() == 1 &&
           common->dilateX() == 1 && common->dilateY() == 1 && output->width() >= 2 && output->height() >= 2;
}

// The resource with the weights is shared between clones, while the quantization state is this
// object's own, because a resize updates its scales.
CPUDepthwiseConvInt8::CPUDepthwiseConvInt8(Backend* backend, const Convolution2DCommon* common,
                                           std::shared_ptr<ConvInt8Resource> resource, bool use3x3)
    : CPUConvolutionBase(common, backend), mUse3x3(use3x3), mResource(resource) {
    mQuantState.reset(new ConvInt8QuantState(resource, backend));
    constructedOk = mQuantState->valid;
}

bool CPUDepthwiseConvInt8::onClone(Backend* bn, const Op* op, Execution** dst) {
    bool result;
    auto common = cloneTarget(constructedOk, op, dst, &result);
    if (common == nullptr) {
        return result;
    }
    // The clone keeps mUse3x3 because the shared weights are already reordered for that form;
    // another value would read them in the wrong order.
    auto clone = new CPUDepthwiseConvInt8(bn, common, mResource, mUse3x3);
    return cloneHandOver(clone, dst);
}

ErrorCode CPUDepthwiseConvInt8::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    // Kept ahead of the bias copy below: mBiasPerLane is a snapshot of the state's bias, taken
    // once per resize, whereas scales and zero points are read from the state during the run.
    mQuantState->updateScales(TensorUtils::getQuantInfo(input), TensorUtils::getQuantInfo(output));
    auto cpu = static_cast<CPUBackend*>(backend());
    const int block = mUse3x3 ? 4 : mChannelPack;
    const int channels = output->channel();
    if (input->channel() != channels || channels != mCommon->outputCount()) {
        KVX_ERROR("8-bit depthwise convolution: %d weights channels do not fit %d -> %d\n", mCommon->outputCount(),
                  input->channel(), channels);
        return ERROR_INVALID_VALUE;
    }
    auto pads = ConvolutionCommon::convolutionPadFull(input, output, mCommon);
    // In 64 bits: pads, strides and dilations of the model can pass an int together.
    const int64_t paddedWidth = (int64_t)input->width() + pads[0] + pads[2];
    const int64_t paddedHeight = (int64_t)input->height() + pads[1] + pads[3];
    // Every window of every output must lie inside the padded plane.
    const int64_t needW = (int64_t)(output->width() - 1) * mCommon->strideX() +
                          (int64_t)(mCommon->kernelX() - 1) * mCommon->dilateX() + 1;
    const int64_t needH = (int64_t)(output->height() - 1) * mCommon->strideY() +
                          (int64_t)(mCommon->kernelY() - 1) * mCommon->dilateY() + 1;
    // Output width 5, stride 2, kernel 3 and dilation 1 need 4 * 2 + 2 + 1 = 11 columns, which an
    // input of 9 with pads of 1 and 1 just gives. Without this test the line kernel would read
    // past the padded plane.
    if (pads[0] < 0 || pads[1] < 0 || needW > paddedWidth || needH > paddedHeight) {
        KVX_ERROR("8-bit depthwise convolution: pads %d, %d do not hold the windows\n", pads[0], pads[1]);
        return ERROR_INVALID_VALUE;
    }
    // Must come before the casts to int below, which would otherwise cut the sizes short.
    if (paddedWidth > INT32_MAX || paddedHeight > INT32_MAX) {
        KVX_ERROR("8-bit depthwise convolution: a padded plane of %lld x %lld is too large\n",
                  (long long)paddedWidth, (long long)paddedHeight);
        return ERROR_OUT_OF_MEMORY;
    }
    mPadLeft = pads[0];
    mPadTop = pads[1];
    mPaddedWidth = (int)paddedWidth;
    mPaddedHeight = (int)paddedHeight;
    mLineKernel = mUse3x3 ? cpu->int8CoreFunctions()->depthwise3x3() : cpu->int8CoreFunctions()->depthwiseLine();
    const int32_t* bias = mQuantState->biasInt32->host<int32_t>();
    const int biasCount = mQuantState->biasInt32->length(0);
    const int blocks = (channels + block - 1) / block;
    auto code = kvxResizeGated("8-bit depthwise convolution", [&]() {
        mShuffleTable.clear();
        if (mUse3x3) {
            mShuffleTable.assign(kShuffle, kShuffle + 64);
        }
        mBiasPerLane.assign((size_t)blocks * 16, 0);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    if (mUse3x3) {
        // Each 4-channel block gets 16 entries, its four biases repeated four times. With 6
        // channels, channel 5 is b = 1, c = 1 and lands at 17, 21, 25 and 29. Lanes past the bias
        // count get 0.
        for (int b = 0; b < blocks; ++b) {
            for (int m = 0; m < 4; ++m) {
                for (int c = 0; c < 4; ++c) {
                    const int channel = 4 * b + c;
                    mBiasPerLane[16 * b + 4 * m + c] = channel < biasCount ? bias[channel] : 0;
                }
            }
        }
    } else {
        // Here a block has 16 channels, so the biases lie one after another; the lanes left over
        // keep the zeros assigned above.
        std::copy(bias, bias + std::min(biasCount, blocks * 16), mBiasPerLane.begin());
    }
    const int batch = input->batch();
    // No more tasks than units, since each task also costs a padded plane of its own.
    mThreadCount = std::max(1, std::min(batch * blocks, cpu->runtime()->threadNumber()));
    // Its sizes follow the model's pads: backend scratch, refused as an error code
    // (each plane past 2^31 bytes too).
    int64_t padded = (int64_t)block * mPaddedWidth;
    // An overflowing product becomes INT64_MAX, a size the scratch planner is meant to refuse,
    // rather than a wrapped small one that it would accept.
    if (!checkedScale(padded, mPaddedHeight) || !checkedScale(padded, mThreadCount)) {
        padded = INT64_MAX;
    }
    if (!cpuPlanScratch(cpu, mPaddedInput, padded, "8-bit depthwise convolution", "the padded planes")) {
        return ERROR_OUT_OF_MEMORY;
    }
    if (!mUse3x3) {
        // The 16-channel blocks of input and output.
        const int64_t in = (int64_t)batch * input->height() * input->width() * blocks * 16;
        const int64_t out = (int64_t)batch * output->height() * output->width() * blocks * 16;
        if (!cpuPlanScratch(cpu, mPackedInput, in, "8-bit depthwise convolution", "the input blocks") ||
            !cpuPlanScratch(cpu, mPackedOutput, out, "8-bit depthwise convolution", "the output blocks")) {
            return ERROR_OUT_OF_MEMORY;
        }
    } else {
        mPackedInput.reset();
        mPackedOutput.reset();
    }
    // Released together, after all are planned, so the three buffers are held at the same time and
    // cannot be given the same memory.
    cpuReleaseScratch(cpu, {mPaddedInput.get(), mPackedInput.get(), mPackedOutput.get()});
    return ERROR_NONE;
}

// Input and output are in blocks of the chosen form, with a block's batch entries side by side, so
// unit u belongs to channel block u / batch. Task t takes units t, t + mThreadCount and so on, and
// reuses one padded plane for them.
void CPUDepthwiseConvInt8::runUnits(const int8_t* input, int8_t* output, int batch, int inputWidth, int inputHeight,
                                    int outputWidth, int outputHeight, int units) {
    const int block = mUse3x3 ? 4 : mChannelPack;
    const int kx = mCommon->kernelX(), ky = mCommon->kernelY();
    auto state = mQuantState.get();
    const int8_t* weights = mResource->weightInt8->host<int8_t>();
    // Padding is filled with the zero point, not with 0, because that is the 8-bit value standing
    // for a real zero.
    const int8_t zero = (int8_t)state->inputZeroPoint;
    cpuEnqueue(
        backend(),
        [&](int t) {
            QuantPostParams post;
            // A fused relu raises the lower bound to the output zero point, the 8-bit form of real
            // 0: with zero point -10 and clampMin -128 the bound is -10.
            post.maxValue = state->clampMax;
            post.minValue =
                mResource->relu ? std::max<int>(state->outputZeroPoint, state->clampMin) : state->clampMin;
            post.int8Output = 1;
            post.weightBlocks = 1;
            int8_t* padded = mPaddedInput->host<int8_t>() + (size_t)t * block * mPaddedWidth * mPaddedHeight;
            for (int u = t; u < units; u += mThreadCount) {
                const int dz = u / batch;
                ::memset(padded, zero, (size_t)block * mPaddedWidth * mPaddedHeight);
                const int8_t* src = input + (size_t)u * inputWidth * inputHeight * block;
                for (int y = 0; y < inputHeight; ++y) {
                    ::memcpy(padded + ((size_t)(y + mPadTop) * mPaddedWidth + mPadLeft) * block,
                             src + (size_t)y * inputWidth * block, (size_t)block * inputWidth);
                }
                // Scales step by the block size, but the bias steps by 16 in both forms, as the
                // 3x3 form stores four copies of its 4 lanes.
                post.scale = state->scaleFloat->host<float>() + block * dz;
                post.biasInt32 = mBiasPerLane.data() + 16 * dz;
                // For the 3x3 form this is 36 bytes per block, matching the order the creator
                // wrote.
                const int8_t* w = weights + (size_t)dz * block * kx * ky;
                int8_t* dst = output + (size_t)u * outputWidth * outputHeight * block;
                // Output row y starts reading at padded row y * strideY; the pads are already part
                // of the plane, so they do not appear in the offset.
                for (int y = 0; y < outputHeight; ++y) {
                    mLineKernel(dst + (size_t)y * outputWidth * block,
                                padded + (size_t)y * mCommon->strideY() * mPaddedWidth * block, w, &post,
                                outputWidth, (size_t)mCommon->strideX() * block, kx, ky,
                                (size_t)mCommon->dilateX() * block, (size_t)mCommon->dilateY() * mPaddedWidth * block,
                                mShuffleTable.empty() ? nullptr : mShuffleTable.data());
                }
            }
        },
        mThreadCount);
}

ErrorCode CPUDepthwiseConvInt8::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    const int batch = input->batch();
    const int block = mUse3x3 ? 4 : mChannelPack;
    const int units = batch * ((output->channel() + block - 1) / block);
    // The tensors already hold 4-channel blocks, so this form works on them directly, without
    // packing.
    if (mUse3x3) {
        runUnits(input->host<int8_t>(), output->host<int8_t>(), batch, input->width(), input->height(),
                 output->width(), output->height(), units);
        return ERROR_NONE;
    }
    // Four 4-channel groups make one 16-channel block: each group moves as one 32-bit word.
    const size_t inArea = (size_t)input->width() * input->height() * batch;
    const size_t outArea = (size_t)output->width() * output->height() * batch;
    auto packedInput = mPackedInput->host<int8_t>();
    auto packedOutput = mPackedOutput->host<int8_t>();
    // 20 channels make 5 quads but two 16-channel blocks, which have room for 8, so 3 quads need
    // the clearing below.
    const int quads = (input->channel() + 3) / 4;
    if (quads % 4 != 0) {
        // The quads a last block lacks enter as zeros, as the cleared vector gave them.
        ::memset(packedInput, 0, (size_t)mPackedInput->length(0));
    }
    // The batch is folded into the area, which puts a block's batch entries side by side, the
    // order runUnits expects. The floats only carry four bytes each; no arithmetic is done on
    // them.
    KVXPackC4FloatArea((float*)packedInput, input->host<float>(), inArea, quads, (int)inArea);
    runUnits(packedInput, packedOutput, batch, input->width(), input->height(), output->width(), output->height(),
             units);
    // Only the quads the output has are copied back, so the filler quads of a last 16-channel
    // block are dropped.
    KVXUnpackC4FloatArea(output->host<float>(), (const float*)packedOutput, outArea, (output->channel() + 3) / 4,
                         (int)outArea);
    return ERROR_NONE;
}

namespace {

class CPUDepthwiseConvInt8Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto conv = op->param_as_Convolution2DParam();
        if (conv == nullptr || conv->common() == nullptr) {
            KVX_ERROR("8-bit depthwise convolution %s has no parameters\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        auto common = conv->common();
        const bool use3x3 = CPUDepthwiseConvInt8::canUse3x3(backend, common, outputs[0]);
        // The same block size goes to the resource and to the reordering below, and has to agree
        // with the one the execution works with.
        const int block = use3x3 ? 4 : 16;
        auto resource = makeConvInt8Resource(backend, op, block);
        if (resource == nullptr) {
            return nullptr;
        }
        const int channels = common->outputCount();
        const int kxky = common->kernelX() * common->kernelY();
        // The reordering loop reads channels * kxky bytes from the source, so any other size is
        // refused first.
        if ((int64_t)resource->weightInt8->usize() != (int64_t)channels * kxky) {
            KVX_ERROR("8-bit depthwise convolution %s: %d weights for %d channels of %d taps\n",
                      op->name() != nullptr ? op->name()->c_str() : "", (int)resource->weightInt8->usize(),
                      channels, kxky);
            return nullptr;
        }
        // Rounds up to whole blocks, 20 channels to 32 in the general form; clearing the buffer
        // gives the extra lanes zero weights.
        const int up = (channels + block - 1) / block * block;
        std::shared_ptr<Tensor> reordered(Tensor::createDevice<int8_t>({up * kxky}));
        if (!backend->onAcquireBuffer(reordered.get(), Backend::STORAGE_STATIC)) {
            return nullptr;
        }
        int8_t* dst = reordered->host<int8_t>();
        ::memset(dst, 0, (size_t)up * kxky);
        const int8_t* src = resource->weightInt8->host<int8_t>();
        for (int c = 0; c < channels; ++c) {
            for (int k = 0; k < kxky; ++k) {
                const int8_t w = src[c * kxky + k];
                if (use3x3) {
                    // src: c-kh-kw  dst: c/4-{taps 0-3 of lane l at 4l, 4-7 at 16 + 4l, tap 8 at 32 + l}
                    const int l = c % 4;
                    // Channel 5, tap 6 has l = 1, so its slot is 16 + 4 + 2 = 22 and its byte is
                    // 36 + 22 = 58. A block takes 4 channels * 9 taps = 36 bytes.
                    const int slot = k < 4 ? 4 * l + k : (k < 8 ? 16 + 4 * l + k - 4 : 32 + l);
                    dst[(c / 4) * 36 + slot] = w;
                } else {
                    // src: c-kh-kw  dst: c/16-kh-kw-16
                    dst[kxky * 16 * (c / 16) + 16 * k + c % 16] = w;
                }
            }
        }
        // Done after the loop, which still reads the old tensor. From here on the resource holds
        // the reordered weights, and clones take them as they are.
        resource->replace(resource->weightInt8, reordered);
        auto execution = new CPUDepthwiseConvInt8(backend, common, resource, use3x3);
        if (!execution->constructedOk) {
            delete execution;
            return nullptr;
        }
        return execution;
    }
};

} // namespace

void registerCPUDepthwiseConvInt8() {
    static CPUDepthwiseConvInt8Creator creator;
    CPUBackend::addCreator(OpType_DepthwiseConvInt8, &creator, CPUElementTypes{kCPUInt8, kCPUInt8, kCPUInt8},
                           kCPURunsInt8);
}

} // namespace VostraKVX
