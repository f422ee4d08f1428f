/*
 * Runs a convolution on float tensors with int8 weights: the input is quantized, multiplied in
 * int8 tiles, and the sums are turned back into floats. The constructor checks the weight count,
 * packs the weights for the tile kernel and keeps a scale and a bias per output channel. onResize
 * has to run before onExecute, because it plans the scratch and fills the post parameters that
 * computeTile hands to the kernel. onExecute takes one batch entry at a time: it quantizes the
 * entry, lets the tiles write raw sums into the output, then scales, biases and clamps those sums
 * in place.
 */
#include "backend/cpu/convolution/Int8WeightConvolution.hpp"

#include <float.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/convolution/DenseTiledConvInt8.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/QuantInt8Kernels.hpp"

namespace VostraKVX {

// The output channel count is taken from biasCount, so bias must hold that many floats. A failed
// check or allocation clears constructedOk and returns early with mPackedWeights null.
Int8WeightConvolution::Int8WeightConvolution(const Convolution2DCommon* common, Backend* backend,
                                             const ConvolutionCommon::Int8Common* quanCommon, const float* bias,
                                             size_t biasCount)
    : CPUConvolutionBase(common, backend) {
    auto cpu = static_cast<CPUBackend*>(backend);
    cpu->int8CoreFunctions()->gemmShape()(&mUnit, &mSrcUnit, &mDstXUnit);
    const int pack = cpu->coreFunctions()->pack;
    mOutputCount = (int)biasCount;
    const int kxky = common->kernelX() * common->kernelY();
    const int64_t weights = quanCommon->weight.size();
    // The input channels are divided out of the weight count and multiplied back below to catch a
    // remainder. With 100 weights, a 3x3 kernel and 2 outputs, 100 / 9 / 2 gives 5, but 5 x 9 x 2
    // is 90, so construction fails.
    mInputChannels = mOutputCount > 0 && kxky > 0 ? (int)(weights / kxky / mOutputCount) : 0;
    if (mOutputCount < 1 || mInputChannels < 1 || (int64_t)mInputChannels * kxky * mOutputCount != weights ||
        quanCommon->alpha.size() < mOutputCount) {
        KVX_ERROR("Int8 weight convolution: %lld weights and %d scales do not fit %d output channels of %dx%d\n",
                  (long long)weights, quanCommon->alpha.size(), mOutputCount, common->kernelX(), common->kernelY());
        constructedOk = false;
        return;
    }
    // Channel arrays cover whole weight groups of the tile; the extra ones hold 0.
    const int padded = std::max((mOutputCount + pack - 1) / pack * pack, (mOutputCount + mUnit - 1) / mUnit * mUnit);
    // With 5 outputs and both pack and mUnit at 4, padded is 8. onExecute works on whole blocks of
    // 4 channels, so its last block reads entries 4 to 7 of these arrays.
    mHalfBias.assign(padded, 0.0f);
    mAlpha.assign(padded, 0.0f);
    for (int c = 0; c < mOutputCount; ++c) {
        // Half the bias is stored because onExecute adds this array twice, once while scaling and
        // once while clamping.
        mHalfBias[c] = 0.5f * bias[c];
        mAlpha[c] = quanCommon->alpha.get()[c];
    }
    mOnes.assign(padded, 1.0f);
    // This one array stands in for the bias, the weight terms and the input sums of the tile
    // kernel, so it is sized for the channels or the tile columns, whichever is larger.
    mZeros.assign(std::max(padded, mDstXUnit), 0.0f);
    auto quan = quanCommon->quanTable;
    if (quan != nullptr) {
        mInputMin = (float)quan->minLevel();
        mInputMax = (float)quan->reserved7();
        mInputQuantScale = quan->scaleMultiplier();
    }
    if (mInputMin == 0.0f && mInputMax == 0.0f) {
        // Kept as the format defines it: every product is 0.
        KVX_PRINT("Int8 weight convolution: no input clamp range in the model, the output is the bias alone\n");
    }
    // The packed depth is fixed here, and onResize compares it with the depth of the im2col layout
    // before any tile runs.
    const int depth = int8DepthUnits(mInputChannels, kxky, mSrcUnit, pack);
    mPackedWeights.reset(Tensor::createDevice<int8_t>({(mOutputCount + mUnit - 1) / mUnit, depth, mUnit, mSrcUnit}));
    if (!backend->onAcquireBuffer(mPackedWeights.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Memory not enough");
        // The destructor releases whatever tensor is still held, so one that was never acquired
        // must be dropped here.
        mPackedWeights.reset();
        constructedOk = false;
        return;
    }
    scatterInt8Weights(mPackedWeights.get(), quanCommon->weight.get(), mSrcUnit, mUnit, mInputChannels, mOutputCount,
                       kxky, pack);
}

Int8WeightConvolution::~Int8WeightConvolution() {
    if (mPackedWeights != nullptr) {
        backend()->onReleaseBuffer(mPackedWeights.get(), Backend::STORAGE_STATIC);
    }
}

ErrorCode Int8WeightConvolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    if (input->channel() != mInputChannels || output->channel() != mOutputCount) {
        KVX_ERROR("Int8 weight convolution: weights for %d -> %d channels do not fit %d -> %d\n", mInputChannels,
                  mOutputCount, input->channel(), output->channel());
        return ERROR_INVALID_VALUE;
    }
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    computeIm2ColLayout(&mIm2ColLayout, mCommon, input, output, mPadX, mPadY, cpu->coreFunctions(),
                        cpu->int8CoreFunctions());
    const int kcu = mIm2ColLayout.depthUnits;
    // The tile kernel steps through input and weights with the same depth count, so a difference
    // would pair the wrong values or run past the packed weights.
    if (kcu != mPackedWeights->length(1)) {
        KVX_ERROR("Int8 weight convolution: %d depth steps for weights of %d\n", kcu, mPackedWeights->length(1));
        return ERROR_INVALID_VALUE;
    }
    const int64_t area = (int64_t)output->width() * output->height();
    const int64_t inputArea = (int64_t)input->width() * input->height();
    if (area > INT32_MAX / 4 || inputArea * ((input->channel() + 3) / 4) * 4 > INT32_MAX) {
        KVX_ERROR("Int8 weight convolution: %lld output positions\n", (long long)area);
        return ERROR_INVALID_VALUE;
    }
    mArea = (int)area;
    const int threads = std::max(cpu->runtime()->threadNumber(), 1);
    // The last tile may be short: 10 positions with an mDstXUnit of 4 give 3 tiles, the last with
    // 2 columns.
    mTiles = (mArea + mDstXUnit - 1) / mDstXUnit;
    // No more threads are used than there are tiles, and at least one even when the output is
    // empty, which keeps the scratch sizes and the loop step above zero.
    mTileThreads = std::max(1, std::min(mTiles, threads));
    mChannelThreads = std::max(1, std::min((mOutputCount + 3) / 4, threads));
    auto sizes = computeIm2ColCopyListSize(mDstXUnit, output->width(), mCommon->kernelX() * mCommon->kernelY(),
                                           mTileThreads);
    mCopyListBytes = std::get<1>(sizes);
    mCopyListEntries = std::get<2>(sizes);
    // One batch entry in int8, linear NC4HW4; per thread a tile and a copy list.
    const char* name = "Int8 weight convolution";
    if (!cpuPlanScratch(cpu, mInputInt8, inputArea * ((input->channel() + 3) / 4) * 4, name, "the int8 input") ||
        !cpuPlanScratch(cpu, mIm2Col, (int64_t)mTileThreads * mDstXUnit * kcu * mSrcUnit, name, "the im2col tiles") ||
        !cpuPlanScratch(cpu, mCopyLists, std::get<0>(sizes), name, "the copy lists")) {
        return ERROR_OUT_OF_MEMORY;
    }
    // All three buffers are planned before any is given back, so they don't overlap each other.
    // After this their memory can be shared with other executions, so nothing in them may be
    // expected to last from one onExecute to the next.
    cpuReleaseScratch(cpu, {mInputInt8.get(), mIm2Col.get(), mCopyLists.get()});
    mPostParams = makePostParams();
    mFloatMinMax[0] = -FLT_MAX;
    mFloatMinMax[1] = FLT_MAX;
    mPost = QuantPostParams();
    // With scales of one and zeros for every added term, the kernel delivers the plain integer
    // sums as floats. The pointers lead into arrays that are assigned in the constructor alone, so
    // they stay valid between resizes.
    mPost.scale = mOnes.data();
    mPost.bias = mZeros.data();
    mPost.int8Output = 0;
    mPost.inputSums = mZeros.data();
    mPost.weightBiasTerms = mZeros.data();
    mPost.floatMinMax = mFloatMinMax;
    mPost.weightBlocks = 1;
    return ERROR_NONE;
}

// Computes up to mDstXUnit output positions of batch entry b for all output channels. Thread t
// owns slice t of the tile and copy list scratch, and each tile writes its own columns, so threads
// don't touch each other's data.
void Int8WeightConvolution::computeTile(int t, int tile, Tensor* output, int b) const {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto int8 = cpu->int8CoreFunctions();
    const int pack = 4;
    const int kcu = mIm2ColLayout.depthUnits;
    const int eDest = mDstXUnit * kcu * mSrcUnit;
    const int xStart = tile * mDstXUnit;
    const int columns = std::min(mArea - xStart, mDstXUnit);
    int8_t* im2col = mIm2Col->host<int8_t>() + (size_t)t * eDest;
    uint8_t* list = mCopyLists->host<uint8_t>() + (size_t)t * mCopyListBytes;
    auto sources = (const float**)list;
    auto entries = (int32_t*)(list + sizeof(void*) * mCopyListEntries);
    auto fill = fillIm2ColCopyList(sources, entries, xStart, columns, &mIm2ColLayout,
                                   (const uint8_t*)mInputInt8->host<int8_t>(), 1);
    // Positions that fall in the padding have no copy entry and would keep the values of the
    // thread's previous tile. Zero is the right filler because the input is quantized with a zero
    // point of 0.
    if (fill.second) {
        ::memset(im2col, 0, (size_t)eDest);
    }
    if (fill.first > 0) {
        const int32_t info[6] = {fill.first, mIm2ColLayout.inputWidth * mIm2ColLayout.inputHeight, eDest,
                                 mIm2ColLayout.strideX, columns, kcu};
        int8->packGemmInput()(im2col, (const int8_t**)sources, info, entries);
    }
    // NC4HW4 is block-major over the batch: blocks of the output are batch x area apart.
    const int batch = output->batch();
    // With batch 2, an area of 10, b = 1 and xStart = 4, the tile starts (10 + 4) x 4 = 56 floats
    // into the output, and its next channel block follows 2 x 10 x 4 floats later.
    float* dst = output->host<float>() + ((size_t)b * mArea + xStart) * pack;
    int8->gemmTile()((int8_t*)dst, im2col, mPackedWeights->host<int8_t>(), kcu,
                     (size_t)batch * mArea * pack * sizeof(float), (mOutputCount + pack - 1) / pack, &mPost, columns);
}

ErrorCode Int8WeightConvolution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    auto input = inputs[0];
    auto output = outputs[0];
    const int batch = input->batch();
    const int inputArea = input->width() * input->height();
    const int inputBlocks = (input->channel() + 3) / 4;
    const int outputBlocks = (mOutputCount + 3) / 4;
    const float zero = 0.0f;
    for (int b = 0; b < batch; ++b) {
        for (int z = 0; z < inputBlocks; ++z) {
            // The source skips the other batch entries of each channel block, while the scratch
            // holds one entry without gaps. For batch 2, b = 1 and z = 3, block 7 of the input
            // goes to block 3 of the scratch.
            KVXQuantizeFloatToInt8(input->host<float>() + ((size_t)z * batch + b) * inputArea * 4,
                                   mInputInt8->host<int8_t>() + (size_t)z * inputArea * 4, (size_t)inputArea,
                                   &mInputQuantScale, (ssize_t)mInputMin, (ssize_t)mInputMax, &zero, 0);
        }
        cpuEnqueue(
            backend(),
            [&](int t) {
                // The depth and columns the packer leaves are read as zeros, not
                // as what the shared scratch held.
                ::memset(mIm2Col->host<int8_t>() + (size_t)t * mDstXUnit * mIm2ColLayout.depthUnits * mSrcUnit, 0,
                         (size_t)mDstXUnit * mIm2ColLayout.depthUnits * mSrcUnit);
                for (int tile = t; tile < mTiles; tile += mTileThreads) {
                    computeTile(t, tile, output, b);
                }
            },
            mTileThreads);
        // This pass rewrites the output in place and covers all positions of a channel block, so
        // it needs the sums of every tile to be complete.
        cpuEnqueue(
            backend(),
            [&](int t) {
                for (int c = t; c < outputBlocks; c += mChannelThreads) {
                    float* block = output->host<float>() + ((size_t)c * batch + b) * mArea * 4;
                    // A sum of 100 with alpha 0.02 and bias 3 becomes 100 x 0.02 + 1.5 = 3.5 here,
                    // and the next call adds the other 1.5 to reach 5 before it clamps. Clamping
                    // must come last, as the activation applies to the sum with its full bias.
                    core->scaleBiasC4()(block, block, mHalfBias.data() + 4 * c, mAlpha.data() + 4 * c, mArea, 1);
                    core->addBiasClamp()(block, block, mHalfBias.data() + 4 * c, mArea, 0, 0, 1,
                                         mPostParams.data());
                }
            },
            mChannelThreads);
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
