// Max and average pooling of 8-bit quantized tensors on 16-channel blocks:
// input and output share one quantization, so the stored bytes are pooled.

#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <functional>
#include <memory>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "core/TensorUtils.hpp"
#include "shape/PoolPad.hpp"
#include "shape/WindowFit.hpp"

namespace VostraKVX {

namespace {

// Regroups the input's 4-channel groups into 16-channel blocks, pools those blocks and regroups
// the result. onResize settles the window geometry and obtains both block buffers, so it has to
// succeed before onExecute, which packs, calls pool() and unpacks.
class CPUPoolInt8 : public Execution {
public:
    CPUPoolInt8(Backend* backend, const Op* op, const PoolingParam* parameter)
        : Execution(backend), mOp(op), mParameter(parameter) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    void pool(const int8_t* in, int8_t* out, int batch, int inW, int inH, int outW, int outH, int blocks) const;

    // Both pointers are borrowed and mParameter is read again at each onResize, so the model data
    // behind them must outlive this execution.
    const Op* mOp;
    const PoolingParam* mParameter;
    bool mAverage = false;
    int mStrideX = 1, mStrideY = 1, mKernelX = 1, mKernelY = 1, mPadX = 0, mPadY = 0;
    // A window without any position inside the input: max over nothing is
    // -128, an average of nothing the zero point (real 0).
    int8_t mEmptyValue = -128;
    // Block copies of the input and output, created anew at each onResize because their lengths
    // follow the tensor shapes.
    std::unique_ptr<Tensor> mTempInput;
    std::unique_ptr<Tensor> mTempOutput;
};

ErrorCode CPUPoolInt8::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    const int inW = input->width(), inH = input->height();
    mStrideX = mParameter->strideX();
    mStrideY = mParameter->strideY();
    mPadX = mParameter->padX();
    mPadY = mParameter->padY();
    // The clamp keeps inW - mKernelX from going negative, which the run bounds in pool() count on.
    // It comes before the SAME step, so those pads are computed from the clamped kernel. An input
    // of width 0 gives a kernel of 0 and is refused below.
    mKernelX = std::min(mParameter->kernelX(), inW);
    mKernelY = std::min(mParameter->kernelY(), inH);
    if (mParameter->isGlobal()) {
        mKernelX = mStrideX = inW;
        mKernelY = mStrideY = inH;
        mPadX = mPadY = 0;
    }
    // VALID keeps the model's pads here: only SAME replaces them.
    if (mParameter->padType() == PadMode_SAME) {
        mPadX = KVXPoolSamePad(inW, output->width(), mKernelX, mStrideX);
        mPadY = KVXPoolSamePad(inH, output->height(), mKernelY, mStrideY);
    }
    // pool() divides by the strides and by the cells a window covers, so sizes below 1 have to
    // stop here.
    if (mStrideX < 1 || mStrideY < 1 || mKernelX < 1 || mKernelY < 1 || mPadX < 0 || mPadY < 0) {
        KVX_ERROR("PoolInt8: kernel %dx%d, stride %dx%d and pads %d, %d cannot pool\n", mKernelX, mKernelY, mStrideX,
                  mStrideY, mPadX, mPadY);
        return ERROR_INVALID_VALUE;
    }
    // The walk below forms window coordinates in 32 bits.
    if (!KVXWindowsFit(output->width(), inW, mKernelX, mStrideX, 1, mPadX) ||
        !KVXWindowsFit(output->height(), inH, mKernelY, mStrideY, 1, mPadY)) {
        KVXRefuseWindows(mOp);
        return ERROR_INVALID_VALUE;
    }
    // Whatever is not average pooling is treated as max pooling from here on.
    mAverage = mParameter->type() == PoolType_AVEPOOL;
    mEmptyValue = mAverage ? (int8_t)TensorUtils::getQuantInfo(input)[1] : (int8_t)-128;
    // The blocks of 16 channels of the input and output. Their sizes follow the
    // model's pads, so they come from the backend, whose refusal is an error.
    const int64_t blocks = (input->channel() + 15) / 16;
    // The products are formed in 64 bits because blocks is, and only narrowed after the check. For
    // example, 20 channels make 2 blocks, and with batch 1 and an 8x8 plane that is 2 * 16 * 64 =
    // 2048 bytes.
    const int64_t inBytes = blocks * 16 * input->batch() * inH * inW;
    const int64_t outBytes = blocks * 16 * output->batch() * output->height() * output->width();
    if (inBytes > INT32_MAX || outBytes > INT32_MAX) {
        KVX_ERROR("PoolInt8: blocks of %lld and %lld bytes are too large\n", (long long)inBytes, (long long)outBytes);
        return ERROR_OUT_OF_MEMORY;
    }
    // The lower bound of 1 keeps an empty tensor from asking for a buffer of length zero.
    mTempInput.reset(Tensor::createDevice<int8_t>({std::max((int)inBytes, 1)}));
    mTempOutput.reset(Tensor::createDevice<int8_t>({std::max((int)outBytes, 1)}));
    auto cpu = backend();
    // Both buffers are acquired before either is released, so the output blocks cannot be handed
    // the memory of the input blocks that pool() still reads.
    if (!cpu->onAcquireBuffer(mTempInput.get(), Backend::STORAGE_DYNAMIC) ||
        !cpu->onAcquireBuffer(mTempOutput.get(), Backend::STORAGE_DYNAMIC)) {
        KVX_ERROR("PoolInt8: no memory for blocks of %lld and %lld bytes\n", (long long)inBytes,
                  (long long)outBytes);
        return ERROR_OUT_OF_MEMORY;
    }
    cpu->onReleaseBuffer(mTempInput.get(), Backend::STORAGE_DYNAMIC);
    cpu->onReleaseBuffer(mTempOutput.get(), Backend::STORAGE_DYNAMIC);
    return ERROR_NONE;
}

void CPUPoolInt8::pool(const int8_t* in, int8_t* out, int batch, int inW, int inH, int outW, int outH,
                       int blocks) const {
    auto int8 = static_cast<CPUBackend*>(backend())->int8CoreFunctions();
    const int sx = mStrideX, sy = mStrideY, kx = mKernelX, ky = mKernelY, px = mPadX, py = mPadY;
    // Outputs before xl have windows that start left of column 0; their number is padX / strideX
    // rounded up, at most outW.
    const int xl = std::min((px + sx - 1) / sx, outW);
    // Outputs from xl up to xr have windows that end before the last input column's right edge, so
    // they are whole and can share one kernel call. With inW 8, kernel 3, stride 2, pad 1 and outW
    // 4, xl is 1 and xr is 7 / 2 = 3. Output 3 covers columns 5 to 7, touches the edge and is run
    // singly, with the same window. The outer max keeps the ranges from overlapping when the left
    // border already takes all outputs.
    const int xr = std::max(std::min((inW + px - kx - 1 + sx) / sx, outW), xl);
    for (int q = 0; q < blocks; ++q) {
        for (int b = 0; b < batch; ++b) {
            // Planes are ordered by block first and batch second, as the packing in onExecute lays
            // them out: with batch 2, block 1 of batch 0 is plane 2.
            const int8_t* plane = in + ((size_t)q * batch + b) * inH * inW * 16;
            int8_t* dstPlane = out + ((size_t)q * batch + b) * outH * outW * 16;
            for (int oy = 0; oy < outH; ++oy) {
                const int iy = oy * sy - py;
                const int y0 = std::max(0, iy);
                // Zero or negative when the window lies wholly above or below the input; run()
                // then writes the empty value.
                const int rows = std::min(inH, iy + ky) - y0;
                int8_t* dstRow = dstPlane + (size_t)oy * outW * 16;
                // Pools count neighbouring outputs from column ox. The column span is taken from
                // the first window alone, so a count above 1 is valid only where all the windows
                // are whole, which the xl to xr range ensures.
                auto run = [&](int ox, int count) {
                    const int ix = ox * sx - px;
                    const int x0 = std::max(0, ix);
                    const int cols = std::min(inW, ix + kx) - x0;
                    int8_t* dst = dstRow + (size_t)ox * 16;
                    if (cols <= 0 || rows <= 0) {
                        ::memset(dst, mEmptyValue, (size_t)16 * count);
                        return;
                    }
                    const int8_t* src = plane + ((size_t)y0 * inW + x0) * 16;
                    // The average's scale is 16777216 divided by the cells inside the input, so
                    // border windows do not count their padding: a 3x3 window cut to 2x2 gets
                    // 16777216 / 4 = 4194304. The return above keeps this divisor from being zero.
                    if (mAverage) {
                        int8->poolAvg()(dst, src, count, inW, cols, rows, sx, count == 1 ? px : 0,
                                      16777216 / (cols * rows));
                    } else {
                        int8->poolMax()(dst, src, count, inW, cols, rows, sx);
                    }
                };
                for (int ox = 0; ox < xl; ++ox) {
                    run(ox, 1);
                }
                if (xr > xl) {
                    run(xl, xr - xl);
                }
                for (int ox = xr; ox < outW; ++ox) {
                    run(ox, 1);
                }
            }
        }
    }
}

ErrorCode CPUPoolInt8::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    // The batch is folded into the area, so a block's planes for successive batches lie next to
    // each other, the order pool() walks.
    const size_t area = (size_t)input->width() * input->height() * input->batch();
    const size_t outArea = (size_t)output->width() * output->height() * output->batch();
    const int quads = (input->channel() + 3) / 4;
    // Four 4-channel groups, each one 32-bit word per pixel, make a 16-channel block.
    auto tempInput = mTempInput->host<int8_t>();
    auto tempOutput = mTempOutput->host<int8_t>();
    if (quads % 4 != 0) {
        // The quads a last block lacks pool as zeros.
        ::memset(tempInput, 0, (size_t)mTempInput->length(0));
    }
    KVXPackC4FloatArea((float*)tempInput, input->host<float>(), area, quads, (int)area);
    pool(tempInput, tempOutput, input->batch(), input->width(), input->height(), output->width(), output->height(),
         (input->channel() + 15) / 16);
    // Only the groups that hold output channels are copied back; those that merely filled up the
    // last block are dropped. For 20 channels that is 5 groups out of the 8 pooled.
    KVXUnpackC4FloatArea(output->host<float>(), (const float*)tempOutput, outArea, (output->channel() + 3) / 4,
                         (int)outArea);
    return ERROR_NONE;
}

class CPUPoolInt8Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto parameter = op->param_as_PoolingParam();
        if (parameter == nullptr) {
            KVX_ERROR("PoolInt8 %s has no pooling parameters\n", op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        // onExecute sizes the pooled blocks from the input but unpacks by the output's channels
        // and batch, so the two must agree.
        if (inputs[0]->channel() != outputs[0]->channel() || inputs[0]->batch() != outputs[0]->batch()) {
            KVX_ERROR("PoolInt8: input and output differ in channels or batch\n");
            return nullptr;
        }
        return new CPUPoolInt8(backend, op, parameter);
    }
};

} // namespace

void registerCPUPoolInt8() {
    // The registry keeps a pointer to the creator, so it needs static lifetime.
    static CPUPoolInt8Creator creator;
    CPUBackend::addCreator(OpType_PoolInt8, &creator, CPUElementTypes{kCPUInt8, kCPUInt8, kCPUInt32},
                           kOpTakesPackedData);
}

} // namespace VostraKVX
