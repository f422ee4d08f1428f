/*
 * Runs a quantized uint8 convolution on packed tensors. The constructor reorders the weights for
 * the matrix kernel and folds what is constant about the zero points into the biases. onResize
 * checks the shapes, settles the padding and plans scratch for each worker; it must come before
 * onExecute, which relies on those sizes. onExecute then takes one batch item at a time and
 * spreads its tiles over the workers: input bytes are lined up in columns, multiplied with the
 * weights, and requantized into the output. The creator refuses parameters that do not fit, so the
 * constructor can divide by the counts it reads.
 */
#include <limits.h>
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

// A uint8 convolution in signed 8-bit arithmetic: every byte enters as u - 128
// and the zero points fold into per-pixel sums and per-channel biases, so the
// inner loop is a plain int8 product over tiles of 4 output pixels.
class CPUTfQuantizedConv2D : public Execution {
public:
    CPUTfQuantizedConv2D(Backend* backend, const TfQuantizedConv2DParam* p) : Execution(backend) {
        auto common = p->common();
        mKernelX = common->kernelX();
        mKernelY = common->kernelY();
        mStrideX = common->strideX();
        mStrideY = common->strideY();
        mDilateX = common->dilateX();
        mDilateY = common->dilateY();
        mPadMode = common->padMode();
        if (common->pads() != nullptr && common->pads()->size() >= 2) {
            mModelPadY = common->pads()->Get(0);
            mModelPadX = common->pads()->Get(1);
        } else {
            mModelPadX = common->padX();
            mModelPadY = common->padY();
        }
        mOutputCount = common->outputCount();
        const int taps = mKernelX * mKernelY;
        // The model's input channel count follows from the weight count. 432 weights with 8
        // outputs and a 3 x 3 kernel give 6 inputs, hence 2 input quads. The depth is then 9 * 2 *
        // 4 = 72 slots, rounded up to 5 groups of 16, so K is 80.
        mInputCount = (int)(p->weight()->size() / mOutputCount / taps);
        mInputQuads = (mInputCount + 3) / 4;
        mDepthGroups = (taps * mInputQuads * 4 + 15) / 16;
        const int K = mDepthGroups * 16;
        mOcQuads = (mOutputCount + 3) / 4;

        auto fq = p->filterQuantizedParam();
        auto iq = p->inputQuantizedParam();
        auto oq = p->outputQuantizedParam();
        mOutputScale = oq != nullptr ? oq->scale() : 0.0f;
        const Uint8OutputQuant q = uint8OutputQuant(p);
        mQuant[0] = q.multiplier;
        mQuant[1] = q.shiftBefore;
        mQuant[2] = q.shiftAfter;
        mQuant[3] = q.lo;
        mQuant[4] = q.hi;
        mQuant[5] = q.zero;
        // Zero points are shifted by 128 like the data they belong to. Without quantization
        // parameters the zero point counts as 0, which becomes -128.
        mFilterOffset = fq != nullptr ? fq->zeroPoint() - 128 : -128;
        mInputOffset = iq != nullptr ? iq->zeroPoint() - 128 : -128;
        // Each product (w - fo) * (x - io) expands to w*x - fo*x - io*w + fo*io. With w = 4, x =
        // 5, fo = -3 and io = 2 that is 20 + 15 - 8 - 6 = 21, the same as 7 * 3. The last two
        // terms do not depend on the input and go into the bias; the fo*x term is summed per pixel
        // at run time. This product covers all K slots, padding included.
        const int64_t offsetProduct = (int64_t)K * mFilterOffset * mInputOffset;

        // model: [ky][kx][ic][oc] uint8 -> [oc/4][kk/16][oc%4][kk%16] int8, the
        // rest filterOffset; depth index kk = (ky * kx + x) * inputQuads * 4 + ic
        mWeights.assign((size_t)mOcQuads * mDepthGroups * 64, (int8_t)mFilterOffset);
        // Each sum starts as if all K slots held the filter offset, and each real weight then adds
        // its difference from that offset. Padding slots are thus counted without a second pass
        // over the packed weights.
        KVXGatedVector<int64_t> weightSum(mOutputCount, (int64_t)K * mFilterOffset);
        auto weight = p->weight();
        for (int t = 0; t < taps; ++t) {
            for (int ic = 0; ic < mInputCount; ++ic) {
                // Every tap starts on a fresh group of whole quads. With 2 input quads, tap 2 and
                // channel 1 give kk = 17, which is lane 1 of depth group 1. gather has to use the
                // same numbering, or inputs would meet the wrong weights.
                const int kk = t * mInputQuads * 4 + ic;
                for (int oc = 0; oc < mOutputCount; ++oc) {
                    const int u = weight->Get((t * mInputCount + ic) * mOutputCount + oc);
                    // 0 becomes -127: every weight in [-127, 127] keeps two
                    // products inside the kernel's 16-bit partial sums.
                    const int8_t w = (int8_t)(u == 0 ? -127 : u - 128);
                    // With 5 depth groups, oc = 5 and kk = 17 land at ((1 * 5 + 1) * 4 + 1) * 16 +
                    // 1 = 401.
                    mWeights[(((size_t)(oc / 4) * mDepthGroups + kk / 16) * 4 + oc % 4) * 16 + kk % 16] = w;
                    weightSum[oc] += w - mFilterOffset;
                }
            }
        }
        // The biases are padded to whole blocks of 4 output channels, as the requantizing kernel
        // is called with a count of blocks. The unused entries stay 0.
        mBias.assign((size_t)mOcQuads * 4, 0);
        auto bias = p->bias();
        for (int oc = 0; oc < mOutputCount; ++oc) {
            // A model without a bias (or a short one) adds nothing for those channels.
            const int64_t b = bias != nullptr && oc < (int)bias->size() ? bias->Get(oc) : 0;
            // The terms are added up in 64 bits, since the offset products can outgrow 32 bits
            // before they partly cancel.
            mBias[oc] = KVXFixedShiftLeft(b + offsetProduct - weightSum[oc] * mInputOffset, 0);
        }
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto output = outputs[0];
        if (input->dimensions() != 4 || output->dimensions() != 4 || !uint8Elements(input) ||
            !uint8Elements(output) || !cpuIsPacked(input) || !cpuIsPacked(output)) {
            KVX_ERROR("TfQuantizedConv2D: needs 4-dimensional packed uint8 input and output\n");
            return ERROR_INVALID_VALUE;
        }
        // Channels are compared in blocks of 4, the unit in which the buffers and weights are
        // walked.
        if ((cpuChannels(input) + 3) / 4 != mInputQuads || (cpuChannels(output) + 3) / 4 != mOcQuads ||
            output->length(0) != input->length(0)) {
            KVX_ERROR("TfQuantizedConv2D: input of %d and output of %d channels do not fit weights of %d x %d\n",
                      cpuChannels(input), cpuChannels(output), mInputCount, mOutputCount);
            return ERROR_INVALID_VALUE;
        }
        // The test is written as a negated comparison so that a NaN scale is refused along with
        // zero and negative ones.
        if (!(mOutputScale > 0.0f)) {
            KVX_ERROR("TfQuantizedConv2D: the output scale %g is not positive\n", mOutputScale);
            return ERROR_INVALID_VALUE;
        }
        mInW = input->width();
        mInH = input->height();
        mOutW = output->width();
        mOutH = output->height();
        // The total padding is worked back from the output size. An undilated kernel of 3 with
        // stride 1 and 5 pixels in and out needs 3 + 4 - 5 = 2.
        const int totalX = mKernelX + mStrideX * (mOutW - 1) - mInW;
        const int totalY = mKernelY + mStrideY * (mOutH - 1) - mInH;
        if (mPadMode == PadMode_EXPLICIT) {
            // The model's own pads, as shape inference sized the output with them.
            mPadX = mModelPadX;
            mPadY = mModelPadY;
        } else if (mPadMode == PadMode_VALID) {
            mPadX = (totalX + 1) / 2;
            mPadY = (totalY + 1) / 2;
        } else {
            // An odd total leaves the smaller half at the leading edge: a total of 3 puts 1 before
            // the image and 2 after it.
            mPadX = totalX / 2;
            mPadY = totalY / 2;
        }
        const int tiles = (mOutW * mOutH + 3) / 4;
        // There are never more workers than tiles, but at least one, so the scratch tensors keep a
        // first dimension of 1 or more.
        mItems = std::max(1, std::min(tiles, std::max(cpuThreads(backend()), 1)));
        const int K = mDepthGroups * 16;
        mColumns.reset(Tensor::createDevice<int8_t>({mItems, 4, K}));
        mAccumulators.reset(Tensor::createDevice<int32_t>({mItems, 4, mOcQuads * 4}));
        mInputSums.reset(Tensor::createDevice<int32_t>({mItems, 4}));
        // All three buffers are acquired before the first is released, so they are held at the
        // same time and cannot be given the same memory.
        for (auto t : {mColumns.get(), mAccumulators.get(), mInputSums.get()}) {
            if (!backend()->onAcquireBuffer(t, Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
        }
        for (auto t : {mColumns.get(), mAccumulators.get(), mInputSums.get()}) {
            backend()->onReleaseBuffer(t, Backend::STORAGE_DYNAMIC);
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto output = outputs[0];
        const int batch = input->length(0);
        const int area = mOutW * mOutH;
        const int tiles = (area + 3) / 4;
        const int K = mDepthGroups * 16;
        const size_t inPlane = (size_t)mInW * mInH * 4, outPlane = (size_t)area * 4;
        // channel block q of batch item b is plane q * batch + b
        const size_t inQuadStride = inPlane * batch, outQuadStride = outPlane * batch;
        // For an unpadded 1 x 1 kernel with stride 1 a column is just the pixel's own channels, so
        // they can be packed directly. The quads must also fill whole groups of 16, because
        // otherwise the last group would have slots that need the input offset.
        const bool fast = mStrideX == 1 && mStrideY == 1 && mKernelX == 1 && mKernelY == 1 && mPadX == 0 &&
                          mPadY == 0 && mInputQuads % 4 == 0;
        for (int b = 0; b < batch; ++b) {
            const uint8_t* src = input->host<uint8_t>() + b * inPlane;
            uint8_t* dst = output->host<uint8_t>() + b * outPlane;
            cpuEnqueue(backend(), [&](int t) {
                // Each worker has its own slice of the three scratch tensors, selected by t, so
                // tiles in progress do not disturb each other.
                int8_t* columns = mColumns->host<int8_t>() + (size_t)t * 4 * K;
                int32_t* acc = mAccumulators->host<int32_t>() + (size_t)t * 4 * mOcQuads * 4;
                int32_t* sums = mInputSums->host<int32_t>() + (size_t)t * 4;
                // Tiles are dealt out in turn: with 10 tiles and 4 workers, worker 1 takes 1, 5
                // and 9. A tile covers 16 bytes in each output plane, so no two workers write the
                // same pixel.
                for (int d = t; d < tiles; d += mItems) {
                    // The last tile may be short: an area of 10 gives tile 2 only 2 pixels.
                    const int count = std::min(4, area - 4 * d);
                    if (fast) {
                        KVXPackUint8ToInt8WithSums(sums, columns, src + (size_t)d * 16, inQuadStride, mDepthGroups,
                                                   count, mFilterOffset);
                    } else {
                        gather(columns, sums, src, inQuadStride, d, count);
                    }
#if defined(__aarch64__)
                    KVXMatMulInt8ToInt32Tile4x4x16Neon(acc, columns, mWeights.data(), sums, mDepthGroups, 64,
                                                       mOcQuads);
#else
                    KVXMatMulInt8ToInt32Tile4x4x16(acc, columns, mWeights.data(), sums, mDepthGroups, 64, mOcQuads);
#endif
                    // The product above works on all four columns; count limits the pixels written
                    // here, so a short last tile does not run past its plane.
                    KVXRequantizeInt32ToUint8(dst + (size_t)d * 16, acc, mBias.data(), mOcQuads, count,
                                              outQuadStride, 64, mQuant);
                }
            }, mItems);
        }
        return ERROR_NONE;
    }

private:
    // columns [K/16][4 pixels][16]: the taps inside the input as u - 128, the
    // rest inputOffset; sums = filterOffset * each pixel's whole column.
    void gather(int8_t* columns, int32_t* sums, const uint8_t* src, size_t quadStride, int d, int count) const {
        // Every slot is first set to the input offset. A tap outside the image then stands for the
        // input zero point, and its term (x - io) is zero whatever the weight, as it is for unused
        // lanes.
        const int K = mDepthGroups * 16;
        ::memset(columns, (int8_t)mInputOffset, (size_t)4 * K);
        for (int i = 0; i < count; ++i) {
            const int p = 4 * d + i;
            const int oy = p / mOutW, ox = p % mOutW;
            // The window's first tap may lie at a negative coordinate near the top or left edge.
            // The ranges below leave out the taps beyond the input, so the pixel index needs no
            // further check.
            const int sy = mStrideY * oy - mPadY, sx = mStrideX * ox - mPadX;
            int ky0, ky1, kx0, kx1;
            uint8TapRange(sy, mDilateY, mKernelY, mInH, &ky0, &ky1);
            uint8TapRange(sx, mDilateX, mKernelX, mInW, &kx0, &kx1);
            for (int ky = ky0; ky < ky1; ++ky) {
                for (int kx = kx0; kx < kx1; ++kx) {
                    const size_t pixel = (size_t)(sy + ky * mDilateY) * mInW + (sx + kx * mDilateX);
                    const int base = (ky * mKernelX + kx) * mInputQuads * 4;
                    for (int q = 0; q < mInputQuads; ++q) {
                        const uint8_t* s = src + q * quadStride + pixel * 4;
                        for (int l = 0; l < 4; ++l) {
                            const int kk = base + q * 4 + l;
                            // Flipping the top bit equals subtracting 128: 200 becomes 72, and 5
                            // becomes 133, which reads as -123 in int8.
                            columns[(kk / 16) * 64 + i * 16 + kk % 16] = (int8_t)(s[l] ^ 128);
                        }
                    }
                }
            }
        }
        // All four columns are summed, including those past count, which still hold only the input
        // offset. The matrix kernel therefore gets a defined value for each of them.
        for (int i = 0; i < 4; ++i) {
            int32_t sum = 0;
            for (int kk = 0; kk < K; ++kk) {
                sum += columns[(kk / 16) * 64 + i * 16 + kk % 16];
            }
            sums[i] = mFilterOffset * sum;
        }
    }

    int mKernelX, mKernelY, mStrideX, mStrideY, mDilateX, mDilateY, mPadMode;
    int mModelPadX = 0, mModelPadY = 0;
    int mOutputCount, mInputCount, mInputQuads, mDepthGroups, mOcQuads;
    float mOutputScale = 0.0f;
    int32_t mQuant[6] = {0, 0, 0, 0, 255, 0}; // multiplier, left, right, min, max, outputZero
    int32_t mFilterOffset = -128, mInputOffset = -128;
    KVXGatedVector<int8_t> mWeights;
    KVXGatedVector<int32_t> mBias;
    // Set by onResize for the current shapes; onExecute and gather only read them.
    int mPadX = 0, mPadY = 0, mInW = 0, mInH = 0, mOutW = 0, mOutH = 0, mItems = 1;
    std::unique_ptr<Tensor> mColumns, mAccumulators, mInputSums;
};

class CPUTfQuantizedConv2DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto p = op->param_as_TfQuantizedConv2DParam();
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        if (!uint8ConvolutionFits(p, "TfQuantizedConv2D", name)) {
            return nullptr;
        }
        // The input channel count divides by the output count and the window.
        auto common = p->common();
        // The product is formed in 64 bits so that large counts cannot wrap. Fewer weights than
        // this would make the constructor's input channel count 0.
        const int64_t perInput = (int64_t)common->outputCount() * common->kernelX() * common->kernelY();
        if ((int64_t)p->weight()->size() < perInput) {
            KVX_ERROR("TfQuantizedConv2D %s: %u weights do not hold one input channel\n", name, p->weight()->size());
            return nullptr;
        }
        return new CPUTfQuantizedConv2D(backend, p);
    }
};

} // namespace

void registerCPUTfQuantizedConv2D() {
    // The backend is given the creator's address, so the object is static and outlives this call.
    static CPUTfQuantizedConv2DCreator creator;
    CPUBackend::addCreator(OpType_TfQuantizedConv2D, &creator, kCPUTakesUInt8, kOpTakesPackedData);
}

} // namespace VostraKVX
