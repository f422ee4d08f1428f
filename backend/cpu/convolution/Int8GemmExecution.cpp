/*
 * Multiplies 8-bit input pixels by weights already packed in inputs[1] and writes float output,
 * treating each input pixel as one column of a matrix product. The constructor keeps
 * dequantisation terms per weight channel; onResize spreads them over the product's rows,
 * describes the input as a 1x1 convolution and sizes the scratch. onExecute lets each task pack a
 * tile of columns, sum them when the weights are asymmetric and call the kernel. It relies on the
 * tables and the tile split of the last successful onResize.
 */
#include "backend/cpu/convolution/Int8GemmExecution.hpp"

#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

Int8GemmExecution::Int8GemmExecution(Backend* backend, std::shared_ptr<ConvInt8Resource> resource, const Op* op,
                                     GemmInt8KernelSet::TileFn gemmKernel, KVXGatedVector<int32_t> rowOffsetsInt)
    : CPUConvolutionBase(op->param_as_Convolution2DParam()->common(), backend),
      mRowOffsetsInt(std::move(rowOffsetsInt)), mResource(resource), mGemmKernel(gemmKernel) {
    mQuantState.reset(new ConvInt8QuantState(resource, backend));
    constructedOk = mQuantState->valid;
    const int ocUp = (mCommon->outputCount() + 3) / 4 * 4;
    // Host memory of the execution: a failure throws here rather than leaving
    // a table every resize would read.
    mDequant.assign((size_t)2 * ocUp, 0.0f);
    const float* scale = resource->scaleFloat->host<float>();
    const int32_t* zero = resource->weightZeroPoints->host<int32_t>();
    const int count = std::min(ocUp, resource->scaleFloat->length(0));
    for (int c = 0; c < count; ++c) {
        mDequant[c] = scale[c];
        mDequant[ocUp + c] = -(scale[c] * (float)zero[c]);
    }
}

ErrorCode Int8GemmExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    auto outQuant = TensorUtils::getQuantInfo(output);
    // Must precede updateScales, so that the scales are worked out for an output scale of 1.
    outQuant[0] = 1.0f; // the output is float
    mQuantState->updateScales(TensorUtils::getQuantInfo(input), outQuant);
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto int8 = cpu->int8CoreFunctions();
    int8->gemmShape()(&mUnit, &mSrcUnit, &mDstXUnit);
    mKernelX = mCommon->kernelX();
    mKernelY = mCommon->kernelY();
    const int pack = core->pack;
    const int kxky = mKernelX * mKernelY;
    const int count = mQuantState->scaleFloat->length(0);
    const int ocUp = (mCommon->outputCount() + 3) / 4 * 4;
    // Each weight channel yields one row per kernel position: 8 channels and a 2x2 kernel give 32
    // rows.
    mRows = count / pack * kxky * pack;
    const int outUp = (output->channel() + pack - 1) / pack * pack;
    // Guards the loops below: the row tables have outUp entries, at least the output channel
    // count, and are written up to mRows.
    if (output->channel() < mRows || (int)mRowOffsetsInt.size() < mRows) {
        KVX_ERROR("8-bit GEMM: %d rows do not fit %d output channels and %d row offsets\n", mRows,
                  output->channel(), (int)mRowOffsetsInt.size());
        return ERROR_INVALID_VALUE;
    }
    auto code = kvxResizeGated("8-bit GEMM", [&]() {
        mRowScales.assign(outUp, 0.0f);
        mRowOffsets.assign(outUp, 0.0f);
        mRowBias.assign(outUp, 0.0f);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    const float* scale = mQuantState->scaleFloat->host<float>();
    for (int b = 0; b < count / pack; ++b) {
        for (int k = 0; k < kxky; ++k) {
            for (int l = 0; l < pack; ++l) {
                // Rows run over kernel positions inside a channel block. With pack 4 and kxky 4, b
                // 1, k 2, l 3 is row 27 and takes the terms of channel 7.
                const int r = (b * kxky + k) * pack + l;
                const int c = b * pack + l;
                mRowScales[r] = scale[c];
                // count may exceed ocUp, and mDequant holds no offset beyond it.
                mRowOffsets[r] = c < ocUp ? mDequant[ocUp + c] : 0.0f;
            }
        }
    }
    // Turns integer offsets into float bias: scale 0.5 and offset -6 give -3. Rows past mRows have
    // scale zero and so get no bias.
    for (size_t r = 0; r < mRowOffsetsInt.size() && r < mRowBias.size(); ++r) {
        mRowBias[r] = mRowScales[r] * (float)mRowOffsetsInt[r];
    }
    computeIm2ColLayout(&mIm2ColLayout, mCommon, input, output, 0, 0, core, int8);
    // Overrides the geometry just computed from mCommon: each input pixel is read once, as a
    // column, whatever the real kernel, stride and pads. These lines therefore have to follow
    // computeIm2ColLayout.
    mIm2ColLayout.strideX = mIm2ColLayout.strideY = 1;
    mIm2ColLayout.kernelX = mIm2ColLayout.kernelY = 1;
    mIm2ColLayout.padX = mIm2ColLayout.padY = 0;
    mIm2ColLayout.dilateX = mIm2ColLayout.dilateY = 1;
    mIm2ColLayout.outputWidth = input->width();
    mIm2ColLayout.outputHeight = input->height();
    const int ic = input->channel();
    // Depth in groups of mSrcUnit. With 10 channels and pack 4, an mSrcUnit of 8 covers two blocks
    // at a time, so 3 blocks need 2 groups; an mSrcUnit of 4 needs 3 groups. Both cases give 12
    // channels.
    int kcu;
    if (mSrcUnit > pack) {
        kcu = ((ic + pack - 1) / pack + mSrcUnit / pack - 1) / (mSrcUnit / pack);
        mIm2ColLayout.channels = (ic + pack - 1) / pack * pack;
    } else {
        kcu = (ic + mSrcUnit - 1) / mSrcUnit;
        mIm2ColLayout.channels = kcu * mSrcUnit;
    }
    mIm2ColLayout.depthUnits = kcu;
    // The packed weights must hold every row's group at this depth.
    auto weights = inputs[1];
    if (weights->dimensions() != 4 || weights->length(1) != kcu || weights->length(2) != mUnit ||
        weights->length(3) != mSrcUnit || weights->length(0) * mUnit < (output->channel() + 3) / 4 * 4) {
        KVX_ERROR("8-bit GEMM: packed weights do not fit %d rows of depth %d\n", output->channel(), kcu);
        return ERROR_INVALID_VALUE;
    }
    // Counted in 64 bits because onExecute holds the same product in an int.
    const int64_t positions = (int64_t)input->height() * input->width() * input->batch();
    if (positions > INT32_MAX) {
        return ERROR_INVALID_VALUE;
    }
    // Rounds up: 100 positions in tiles of 12 make 9 tiles, the last with 4 columns.
    mTileCount = (int)((positions + mDstXUnit - 1) / mDstXUnit);
    mThreadCount = std::max(1, std::min(mTileCount, std::max(cpu->runtime()->threadNumber(), 1)));
    auto sizes = computeIm2ColCopyListSize(mDstXUnit, input->width(), 1, mThreadCount);
    mCopyListBytes = std::get<1>(sizes);
    mCopyListEntries = std::get<2>(sizes);
    const char* name = "8-bit GEMM";
    // Sizes are in bytes, with one slice per task: a tile of mDstXUnit columns, and one 4-byte
    // float sum per column.
    if (!cpuPlanScratch(cpu, mIm2Col, (int64_t)mThreadCount * mDstXUnit * kcu * mSrcUnit, name, "the im2col tiles") ||
        !cpuPlanScratch(cpu, mColumnSums, (int64_t)mThreadCount * mDstXUnit * 4, name, "the column sums") ||
        !cpuPlanScratch(cpu, mCopyLists, std::get<0>(sizes), name, "the copy lists")) {
        return ERROR_OUT_OF_MEMORY;
    }
    // Released together only after all three are planned, so that they cannot share memory with
    // each other.
    cpuReleaseScratch(cpu, {mIm2Col.get(), mColumnSums.get(), mCopyLists.get()});
    return ERROR_NONE;
}

ErrorCode Int8GemmExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto int8 = cpu->int8CoreFunctions();
    auto input = inputs[0];
    auto output = outputs[0];
    const int pack = 4;
    const int kcu = mIm2ColLayout.depthUnits;
    const int eDest = mDstXUnit * kcu * mSrcUnit;
    const int P = input->height() * input->width() * input->batch();
    const auto bounds = makePostParams();
    const float floatMinMax[2] = {bounds[2], bounds[3]};
    auto state = mQuantState.get();
    const float inputScale = mResource->inputScale;
    const InputSumParams sumParams = {kcu, eDest, mDstXUnit, mSrcUnit, 1, 1};
    const int32_t eReal = P;
    // The lambda captures locals by reference, so it relies on every task finishing before
    // cpuEnqueue returns.
    cpuEnqueue(
        backend(),
        [&](int t) {
            // Each task has its own copy because inputSums points into that task's scratch.
            QuantPostParams post;
            post.scale = mRowScales.data();
            post.bias = mRowBias.data();
            post.maxValue = state->clampMax;
            // With relu the lower clamp is the output zero point, the quantised form of 0.
            post.minValue = mResource->relu ? state->outputZeroPoint : state->clampMin;
            post.int8Output = 0;
            post.weightBiasTerms = mRowOffsets.data();
            post.floatMinMax = floatMinMax;
            post.weightBlocks = 1;
            int8_t* tile = mIm2Col->host<int8_t>() + (size_t)t * eDest;
            uint8_t* list = mCopyLists->host<uint8_t>() + (size_t)t * mCopyListBytes;
            auto sources = (const float**)list;
            // The list holds mCopyListEntries pointers first, then the int32 entries that go with
            // them.
            auto entries = (int32_t*)(list + sizeof(void*) * mCopyListEntries);
            float* sums = mColumnSums->host<float>() + (size_t)t * mDstXUnit;
            // The depth and columns the packer leaves are read as zeros (symmetric
            // weights read zero sums), not as what the shared scratch held.
            ::memset(tile, 0, (size_t)eDest);
            ::memset(sums, 0, sizeof(float) * mDstXUnit);
            // Tiles are dealt out in turn: with 9 tiles and 4 tasks, task 0 takes 0, 4 and 8.
            // Tiles cover separate columns, so the tasks write to separate parts of the output.
            for (int i = t; i < mTileCount; i += mThreadCount) {
                const int xStart = i * mDstXUnit;
                const int columns = std::min(P - xStart, mDstXUnit);
                auto fill =
                    fillIm2ColCopyList(sources, entries, xStart, columns, &mIm2ColLayout, input->host<uint8_t>(), 1);
                // Has to come before packing, which would otherwise be wiped out: what the packer
                // does not write then reads as the input zero point.
                if (fill.second) {
                    ::memset(tile, (int8_t)state->inputZeroPoint, (size_t)eDest);
                }
                if (fill.first > 0) {
                    const int32_t info[6] = {fill.first, eReal, eDest, 1, columns, kcu};
                    int8->packGemmInput()(tile, (const int8_t**)sources, info, entries);
                }
                // Reads the packed tile, so it must follow packing. For symmetric weights the sums
                // keep the zeros set before the loop.
                if (mResource->asymmetricWeights) {
                    cpu->coreFunctions()->inputColumnSums()(sums, tile, &inputScale, columns, &sumParams);
                }
                post.inputSums = sums;
                // Column xStart begins pack floats per position into the output, and the next
                // channel block lies P * pack * 4 bytes further on.
                mGemmKernel((int8_t*)(output->host<float>() + (size_t)pack * xStart), tile, inputs[1]->host<int8_t>(),
                            kcu, (size_t)P * pack * 4, (output->channel() + pack - 1) / pack, &post, columns);
            }
        },
        mThreadCount);
    return ERROR_NONE;
}

} // namespace VostraKVX
