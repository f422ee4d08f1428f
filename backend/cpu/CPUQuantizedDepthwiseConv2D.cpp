/*
 * Convolves each channel of a uint8 tensor with its own filter in integer arithmetic, four
 * channels at a time. The constructor regroups the weights into such blocks. onResize derives the
 * padding, the rescaling parameters and the rectangle of output positions whose windows need no
 * clipping. For each batch item and block, onExecute widens the input plane into a scratch plane
 * of its task, then computes the positions outside the rectangle and after that the rows inside
 * it. It relies on the sizes and scratch buffer set up by the last onResize.
 */
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUQuantizedUint8.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/FixedPointKernels.hpp"
#include "core/GatedAllocator.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// A depthwise convolution on uint8 affine-quantized NC4HW4 tensors: border
// pixels one by one with clipped windows, inner rows through the line kernel.
class CPUQuantizedDepthwiseConv2D : public Execution {
public:
    // Uses the parameter, its common part and its weights without checks, because the creator has
    // already validated them. The pointer is kept and read again in onResize, so the parameter
    // must outlive the execution.
    CPUQuantizedDepthwiseConv2D(Backend* backend, const TfQuantizedConv2DParam* p) : Execution(backend), mParam(p) {
        auto common = p->common();
        mKernelX = common->kernelX();
        mKernelY = common->kernelY();
        mStrideX = common->strideX();
        mStrideY = common->strideY();
        mOutputCount = common->outputCount();
        const int quads = (mOutputCount + 3) / 4;
        const int taps = mKernelX * mKernelY;
        // Lanes past the last channel stay zero. With 6 channels and a 3x3 kernel, 2 blocks hold
        // 72 values, 18 of them padding.
        mWeights.assign((size_t)quads * taps * 4, 0);
        mBias.assign((size_t)quads * 4, 0);
        const int filterZero = p->filterQuantizedParam() != nullptr ? p->filterQuantizedParam()->zeroPoint() : 0;
        auto weight = p->weight();
        // src: tap-major [t][c] dst: quad-tap-lane
        for (int t = 0; t < taps; ++t) {
            for (int c = 0; c < mOutputCount; ++c) {
                // For 6 channels and 9 taps, channel 5 of tap 2 moves from index 17 to ((1 * 9) +
                // 2) * 4 + 1 = 45. The filter's zero point is removed once here, and the result is
                // stored as int16 because the difference can leave the 8-bit range.
                mWeights[((size_t)(c / 4) * taps + t) * 4 + c % 4] =
                    (int16_t)((int)weight->Get(t * mOutputCount + c) - filterZero);
            }
        }
        // A model without a bias adds nothing.
        if (p->bias() != nullptr) {
            // Stops at the shorter of the two counts; channels without a bias entry keep 0.
            for (int c = 0; c < std::min<int>(mOutputCount, p->bias()->size()); ++c) {
                mBias[c] = p->bias()->Get(c);
            }
        }
        mInputZero = p->inputQuantizedParam() != nullptr ? p->inputQuantizedParam()->zeroPoint() : 0;
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto output = outputs[0];
        if (input->dimensions() != 4 || output->dimensions() != 4 || !uint8Elements(input) ||
            !uint8Elements(output) || !cpuIsPacked(input) || !cpuIsPacked(output)) {
            KVX_ERROR("QuantizedDepthwiseConv2D: needs 4-dimensional packed uint8 input and output\n");
            return ERROR_INVALID_VALUE;
        }
        const int quads = (mOutputCount + 3) / 4;
        // onExecute walks input and output with the same block index, so both must hold the same
        // number of blocks.
        if ((cpuChannels(input) + 3) / 4 != quads || (cpuChannels(output) + 3) / 4 != quads) {
            KVX_ERROR("QuantizedDepthwiseConv2D: input and output channels must match the %d output channels\n",
                      mOutputCount);
            return ERROR_INVALID_VALUE;
        }
        auto common = mParam->common();
        mDilateX = common->dilateX();
        mDilateY = common->dilateY();
        mInH = input->height();
        mInW = input->width();
        mOutH = output->height();
        mOutW = output->width();
        const int threads = std::max(1, cpuThreads(backend()));
        // One input plane of four lanes per thread, so that tasks do not overwrite each other's
        // widened data.
        mTempInput.reset(Tensor::createDevice<int16_t>({threads, mInH, mInW, 4}));
        if (!backend()->onAcquireBuffer(mTempInput.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Nothing in the scratch memory has to survive between runs, since onExecute refills it
        // for each block before reading it.
        backend()->onReleaseBuffer(mTempInput.get(), Backend::STORAGE_DYNAMIC);

        auto& prm = mParams;
        prm.kernelX = mKernelX;
        prm.kernelY = mKernelY;
        // The steps are in bytes: one pixel is 4 int16 lanes, or 8 bytes. A kernel 3 wide gives a
        // weight row of 24 bytes, and an input 10 wide with vertical dilation 2 gives 10 * 4 * 2 *
        // 2 = 160 bytes between taps.
        prm.weightYStep = (size_t)mKernelX * 8;
        prm.dilateXStep = (size_t)mDilateX * 8;
        prm.dilateYStep = (size_t)mInW * 4 * mDilateY * 2;
        prm.strideXStep = (size_t)mStrideX * 8;
        auto outQuant = mParam->outputQuantizedParam();
        const float outputScale = outQuant != nullptr ? outQuant->scale() : 0.0f;
        // A missing output quantization counts as scale 0 and is refused here together with NaN,
        // before the multiplier is derived from it.
        if (!(outputScale > 0.0f)) {
            KVX_ERROR("QuantizedDepthwiseConv2D: the output scale %g is not positive\n", outputScale);
            return ERROR_INVALID_VALUE;
        }
        const Uint8OutputQuant q = uint8OutputQuant(mParam);
        prm.outputMultiplier = q.multiplier;
        prm.outputShiftBefore = q.shiftBefore;
        prm.outputShiftAfter = q.shiftAfter;
        prm.outputOffset = q.zero;
        prm.outputActivationMin = q.lo;
        prm.outputActivationMax = q.hi;

        // Pads from the dilated window, so that a dilated kernel is centred.
        const int spanX = (mKernelX - 1) * mDilateX + 1, spanY = (mKernelY - 1) * mDilateY + 1;
        // Half of what the windows need beyond the input; an odd remainder falls on the bottom or
        // right. For 10 inputs, 10 outputs, stride 1 and kernel 3, the pad is (9 + 3 - 10) / 2 =
        // 1, and with dilation 2 the span is 5 and the pad 2. It is never negative.
        mPadY = std::max(0, (mOutH - 1) * mStrideY + spanY - mInH) / 2;
        mPadX = std::max(0, (mOutW - 1) * mStrideX + spanX - mInW) / 2;
        inner(mPadX, mStrideX, mDilateX, mKernelX, mOutW, mInW, &mLeft, &mRight);
        inner(mPadY, mStrideY, mDilateY, mKernelY, mOutH, mInH, &mTop, &mBottom);
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto output = outputs[0];
        const int batch = input->length(0);
        const int quads = (mOutputCount + 3) / 4;
        // No more tasks than blocks, so each task has work, and no more than the threads, so each
        // index t has its own scratch plane.
        const int parts = std::min(quads, std::max(1, cpuThreads(backend())));
        const size_t inPlane = (size_t)mInH * mInW * 4, outPlane = (size_t)mOutH * mOutW * 4;
        const int taps = mKernelX * mKernelY;
        for (int b = 0; b < batch; ++b) {
            cpuEnqueue(backend(), [&](int t) {
                int16_t* temp = mTempInput->host<int16_t>() + (size_t)t * inPlane;
                // Blocks are dealt out in turn: with 3 parts and 8 blocks, task 0 takes 0, 3 and
                // 6.
                for (int z = t; z < quads; z += parts) {
                    // channel block z of batch item b is plane z * batch + b
                    const uint8_t* src = input->host<uint8_t>() + ((size_t)z * batch + b) * inPlane;
                    uint8_t* dst = output->host<uint8_t>() + ((size_t)z * batch + b) * outPlane;
                    // Must run before either kernel call for this block, as both read from temp
                    // and not from src.
                    KVXUint8ToInt16Offset(temp, src, (uint8_t)mInputZero, (size_t)mInH * mInW, 1, 0, 0);
                    const int16_t* weight = mWeights.data() + (size_t)z * taps * 4;
                    const int32_t* bias = mBias.data() + (size_t)z * 4;
                    auto border = [&](int y, int x) { unit(dst, temp, weight, bias, y, x); };
                    for (int y = 0; y < mOutH; ++y) {
                        // The test for a non-empty span is essential: with mRight equal to mLeft,
                        // the jump below would set x back to mLeft - 1 and the loop would not end.
                        const bool innerRow = y >= mTop && y < mBottom && mRight > mLeft;
                        for (int x = 0; x < mOutW; ++x) {
                            if (innerRow && x == mLeft) {
                                // The loop's own increment then lands on mRight. With bounds 1 and
                                // 9 in a row of 10, only positions 0 and 9 are computed here.
                                x = mRight - 1;
                                continue;
                            }
                            border(y, x);
                        }
                    }
                    // Fills exactly the span the loop above jumped over, so each output pixel is
                    // written once.
                    for (int y = mTop; y < mBottom && mRight > mLeft; ++y) {
                        // Neither value can be negative, because inner() starts the rectangle at
                        // the first position whose window begins inside the input.
                        const int iy = y * mStrideY - mPadY, ix = mLeft * mStrideX - mPadX;
                        KVXConvDepthwiseLineUint8(dst + ((size_t)y * mOutW + mLeft) * 4,
                                                  temp + ((size_t)iy * mInW + ix) * 4, weight, mRight - mLeft,
                                                  &mParams, bias);
                    }
                }
            }, parts);
        }
        return ERROR_NONE;
    }

private:
    // Output positions lo..hi-1 whose windows lie wholly inside the input.
    static void inner(int pad, int stride, int dilate, int kernel, int out, int in, int* lo, int* hi) {
        // Position 0 starts at -pad, so any padding rules it out, and the loop then looks for the
        // first position with first * stride >= pad.
        int first = 0;
        if (pad > 0) {
            first = 1;
            while (first < out && first * stride < pad) {
                ++first;
            }
        }
        int last = out;
        // Drops positions whose last tap falls past the input. With pad 1, stride 1, kernel 3 and
        // 10 inputs and outputs, position 9 would reach index 10 and is dropped, leaving 1 to 8.
        // If no window fits, last stops at first and the span is empty.
        while (last > first && (last - 1) * stride - pad + (kernel - 1) * dilate >= in) {
            --last;
        }
        *lo = first;
        *hi = last;
    }

    void unit(uint8_t* dst, const int16_t* temp, const int16_t* weight, const int32_t* bias, int y, int x) const {
        // Top left corner of the window in the input; negative near the top or left border.
        const int y0 = y * mStrideY - mPadY, x0 = x * mStrideX - mPadX;
        int ky0, ky1, kx0, kx1;
        // Clips the window to taps ky0..ky1-1, and likewise across. A window starting at x0 = -1
        // with 3 undilated taps loses tap 0 and keeps taps 1 and 2.
        uint8TapRange(y0, mDilateY, mKernelY, mInH, &ky0, &ky1);
        uint8TapRange(x0, mDilateX, mKernelX, mInW, &kx0, &kx1);
        uint8_t* out = dst + ((size_t)y * mOutW + x) * 4;
        if (ky1 <= ky0 || kx1 <= kx0) {
            // No tap inside the input: the bias alone.
            KVXConvDepthwiseUnitUint8(out, temp, weight, 0, 0, &mParams, bias);
            return;
        }
        // Input and weights skip the same taps, so they stay paired. For x0 = -1 the input pointer
        // starts at column 0 and the weight pointer at tap 1. The row step of the weights is still
        // that of the full kernel, from mParams.
        const int16_t* src = temp + ((size_t)(y0 + ky0 * mDilateY) * mInW + (x0 + kx0 * mDilateX)) * 4;
        const int16_t* w = weight + ((size_t)ky0 * mKernelX + kx0) * 4;
        KVXConvDepthwiseUnitUint8(out, src, w, kx1 - kx0, ky1 - ky0, &mParams, bias);
    }

    const TfQuantizedConv2DParam* mParam;
    int mKernelX, mKernelY, mStrideX, mStrideY, mOutputCount;
    int mDilateX = 1, mDilateY = 1, mPadX = 0, mPadY = 0;
    // The unclipped rectangle covers columns mLeft to mRight - 1 and rows mTop to mBottom - 1.
    int mLeft = 0, mTop = 0, mRight = 0, mBottom = 0;
    int mInH = 0, mInW = 0, mOutH = 0, mOutW = 0;
    int mInputZero = 0;
    KVXGatedVector<int16_t> mWeights;
    KVXGatedVector<int32_t> mBias;
    std::unique_ptr<Tensor> mTempInput;
    QuantizedDepthwiseParams mParams;
};

class CPUQuantizedDepthwiseConv2DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto p = op->param_as_TfQuantizedConv2DParam();
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        // Has to come first, since the parameter, its common part and its weights are read right
        // after it.
        if (!uint8ConvolutionFits(p, "QuantizedDepthwiseConv2D", name)) {
            return nullptr;
        }
        auto common = p->common();
        // Widened before multiplying, so that large kernel sizes cannot overflow the product.
        const int64_t taps = (int64_t)common->kernelX() * common->kernelY();
        // The constructor reads taps * channels weights, for example 54 for a 3x3 kernel and 6
        // channels; a longer list passes and its extra entries are not read.
        if ((int64_t)p->weight()->size() < taps * common->outputCount()) {
            KVX_ERROR("QuantizedDepthwiseConv2D %s: %u weights for %lld taps of %d channels\n", name,
                      p->weight()->size(), (long long)taps, common->outputCount());
            return nullptr;
        }
        return new CPUQuantizedDepthwiseConv2D(backend, p);
    }
};

} // namespace

void registerCPUQuantizedDepthwiseConv2D() {
    static CPUQuantizedDepthwiseConv2DCreator creator;
    // Asks for packed data, the layout onResize insists on and the block indexing in onExecute
    // depends on.
    CPUBackend::addCreator(OpType_QuantizedDepthwiseConv2D, &creator, kCPUTakesUInt8, kOpTakesPackedData);
}

} // namespace VostraKVX
