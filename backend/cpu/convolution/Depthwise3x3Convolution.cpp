/*
 * Filters each channel with its own 3x3 kernel, transforming input rows along the width and
 * combining up to three of them per output row. The constructor stores the kernels already
 * transformed, and clones share that packed copy. onResize fixes the geometry, the row cache of
 * each part and the split into pieces, a piece being one band of rows of one plane. onExecute then
 * has _runPart work through each part's range of pieces, so it depends on an onResize that
 * succeeded for the current shapes.
 */
#include "backend/cpu/convolution/Depthwise3x3Convolution.hpp"

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/CPUConvolutionDepthwise.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

Depthwise3x3Convolution::Depthwise3x3Convolution(const Convolution2DCommon* common, Backend* backend,
                                                 const float* weight, size_t weightCount, const float* bias,
                                                 size_t biasCount)
    : CPUConvolutionBase(common, backend) {
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int pack = core->pack, bytes = core->bytes;
    mChannels = common->outputCount();
    mResource.reset(new ConvolutionResource);
    mResource->backend = backend;
    // The counts are tested before copyBias runs, so arrays of the wrong size are not read: 6
    // channels need 6 biases and 54 weights. A refusal shows only in constructedOk.
    if (mChannels <= 0 || (size_t)mChannels != biasCount || weightCount != (size_t)mChannels * 9 ||
        !mResource->copyBias(bias, mChannels)) {
        constructedOk = false;
        return;
    }
    const int blocks = (mChannels + pack - 1) / pack;
    // A block serves pack channels with 12 vectors, four coefficients for each of the three kernel
    // rows. With pack 4, 6 channels take 2 blocks, and the two spare lanes of the second stay zero
    // from the memset.
    mResource->weight.reset(
        Tensor::createDevice({blocks * pack * 12 * bytes}, halide_type_t(halide_type_uint, 8, 1)));
    if (!backend->onAcquireBuffer(mResource->weight.get(), Backend::STORAGE_STATIC)) {
        constructedOk = false;
        return;
    }
    float* dst = mResource->weight->host<float>();
    ::memset(dst, 0, (size_t)blocks * pack * 12 * bytes);
    // src: c-3-3  dst: c/4-3-4-4, each kernel row (k0, k1, k2) becomes
    // k0, (k0 + k1 + k2) / 2, (k0 - k1 + k2) / 2, k2.
    for (int c = 0; c < mChannels; ++c) {
        // With pack 4, channel 5 starts at float 1 * 48 + 1. Its coefficients lie pack floats
        // apart, so one vector holds the same coefficient of pack channels.
        float* block = dst + (c / pack) * 12 * pack + c % pack;
        for (int r = 0; r < 3; ++r) {
            const float* k = weight + c * 9 + 3 * r;
            block[(4 * r + 0) * pack] = k[0];
            // A kernel row (1, 2, 3) is stored as 1, 3, 1, 3.
            block[(4 * r + 1) * pack] = (k[1] + (k[0] + k[2])) * 0.5f;
            block[(4 * r + 2) * pack] = ((k[0] - k[1]) + k[2]) * 0.5f;
            block[(4 * r + 3) * pack] = k[2];
        }
    }
}

// Used by onClone: the packed weights and bias are shared through the resource, not built again.
Depthwise3x3Convolution::Depthwise3x3Convolution(std::shared_ptr<ConvolutionResource> resource,
                                                 const Convolution2DCommon* common, Backend* backend)
    : CPUConvolutionBase(common, backend), mResource(resource) {
    mChannels = common->outputCount();
}

ErrorCode Depthwise3x3Convolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto input = inputs[0];
    auto output = outputs[0];
    if (!depthwiseChannelsAgree(input, output, mChannels, "")) {
        return ERROR_INVALID_VALUE;
    }
    // With a negative padY, output row 0 would start at input row -padY, while _runPart fills the
    // cache from input row 0.
    if (mPadX < 0 || mPadY < 0) {
        KVX_ERROR("ConvolutionDepthwise: negative pads %d, %d on the 3x3 path\n", mPadX, mPadY);
        return ERROR_NOT_SUPPORTED;
    }
    mBatch = input->batch(), mIw = input->width(), mIh = input->height();
    mOw = output->width(), mOh = output->height();
    const int pack = core->pack, bytes = core->bytes;
    const int threads = cpu->runtime()->threadNumber();
    // A tile yields two output pixels, so an odd width rounds up: 7 pixels take 4 tiles.
    const int owUnit = (mOw + 1) / 2;
    // Per part three transformed rows of owUnit tiles of 4 C4 vectors.
    mCacheLine.reset(Tensor::createDevice({threads, owUnit * pack * bytes * 12}, halide_type_t(halide_type_uint, 8, 1)));
    if (!backend()->onAcquireBuffer(mCacheLine.get(), Backend::STORAGE_DYNAMIC)) {
        return ERROR_OUT_OF_MEMORY;
    }
    // Released while still resizing so that the planner can reuse the memory; each piece rebuilds
    // its rows from the input, so nothing has to survive between runs.
    backend()->onReleaseBuffer(mCacheLine.get(), Backend::STORAGE_DYNAMIC);
    // Tiles [start, end) read four pixels that lie inside the row: tile t
    // reads 2t - padX to 2t - padX + 3 (the last one, t = (iw + padX - 4) / 2,
    // is inside too, one more than the conservative bound).
    mSourceStartX = std::min((mPadX + 1) / 2, owUnit);
    // With iw 8 and padX 1 the range is [1, 3): tile 2 reads pixels 3 to 6, tile 3 would read 8.
    // The test for a negative numerator matters because division truncates towards zero: iw 2 and
    // padX 1 give -1 / 2 + 1 = 1, which would count tile 0 as inside.
    const int lastInside = mIw + mPadX - 4 >= 0 ? (mIw + mPadX - 4) / 2 + 1 : 0;
    mSourceEndX = std::min(std::max(lastInside, mSourceStartX), owUnit);
    auto post = makePostParams();
    ::memcpy(mPostParams, post.data(), sizeof(mPostParams));
    // Few planes for the threads: planes are split into bands of rows, each
    // band after the first starting inside the middle rows, where the row
    // cache is rebuilt from two input rows.
    const int planes = mBatch * ((mChannels + pack - 1) / pack);
    // Middle rows, [padY, middleEnd), meet three real input rows. With ih 10, padY 1 and oh 10
    // they are rows 1 to 8.
    const int middleEnd = std::min(std::max(mPadY, mPadY + mIh - 2), mOh);
    int bands = depthwiseBandsPerPlane(planes, mOh, threads);
    if (middleEnd - 1 < mPadY + 1) {
        bands = 1;
    }
    auto code = kvxResizeGated("Depthwise 3x3 convolution", [&]() {
        mBandRows.assign(1, 0);
        for (int k = 1; k < bands; ++k) {
            // Starting at padY + 1 or later leaves all the top rows to the first band, and
            // starting before middleEnd gives the last band a middle row, which leaves the cache
            // ready for the bottom rows. In the example above, 3 bands start at rows 0, 3 and 6.
            const int row = std::min(std::max((int)((int64_t)mOh * k / bands), mPadY + 1), middleEnd - 1);
            // Clamping can make starts coincide; dropping repeats keeps every band non-empty.
            if (row > mBandRows.back()) {
                mBandRows.push_back(row);
            }
        }
        mBandRows.push_back(mOh);
        mDivides.assign(threads + 1, 0);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    // Entry 0 stays 0 as the start of the first part; the call fills in the end of each part
    // behind it.
    cpu->runtime()->divideByGroupWeights(planes * ((int)mBandRows.size() - 1), mDivides.data() + 1);
    return ERROR_NONE;
}

void Depthwise3x3Convolution::_runPart(int part, const float* input, float* output) const {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    const int pack = core->pack;
    const int iw = mIw, ih = mIh, ow = mOw, oh = mOh, padY = mPadY;
    const int owUnit = (ow + 1) / 2;
    const size_t rowFloats = (size_t)owUnit * 4 * pack;
    float* cache = (float*)(mCacheLine->host<uint8_t>() + part * mCacheLine->stride(0));
    const float* weightHost = mResource->weight->host<float>();
    const float* biasHost = mResource->bias->host<float>();
    const int initRows = std::min(ih, 2);
    // Above padY the window hangs over the top edge. With padY 1 and ih 10, row 0 has 0 + 3 - 1 =
    // 2 valid rows, so the weights start one kernel row (4 vectors) further on.
    const int kRows = std::min(padY + ih, 3);
    const int middleEnd = std::max(padY, padY + ih - 2);
    const size_t outRow = (size_t)ow * pack;
    auto source = core->depthwise3x3WinoSource();
    auto multiply = core->depthwise3x3WinoMultiply();
    auto multiply3 = core->depthwise3x3WinoMultiply3Rows();
    auto biasClamp = core->addBiasClamp();
    const int bands = (int)mBandRows.size() - 1;
    for (int piece = mDivides[part]; piece < mDivides[part + 1]; ++piece) {
        // Bands vary fastest, then batches, then channel blocks: with 3 bands, piece 7 is band 1
        // of plane 2.
        const int i = piece / bands, band = piece % bands;
        const int y0 = mBandRows[band], y1 = mBandRows[band + 1];
        const int block = i / mBatch;
        const float* in = input + (size_t)i * iw * ih * pack;
        float* out = output + (size_t)i * ow * oh * pack;
        const float* weight = weightHost + block * 12 * pack;
        const float* bias = biasHost + block * pack;
        const float* rows[3] = {cache, cache + rowFloats, cache + 2 * rowFloats};
        auto transform = [&](int inputRow, const float* into) {
            source(in + (size_t)inputRow * iw * pack, (float*)into, owUnit, iw, mPadX, mSourceStartX, mSourceEndX);
        };
        // For output rows whose window meets no input row: the sum is zero, but bias and clamp
        // still apply.
        auto biasOnly = [&](int y) {
            float* row = out + y * outRow;
            ::memset(row, 0, outRow * sizeof(float));
            biasClamp(row, row, bias, (size_t)ow, 0, 0, 1, mPostParams);
        };
        const int topEnd = std::min(padY, oh);
        if (y0 == 0) {
            for (int k = 0; k < initRows; ++k) {
                transform(k, rows[k]);
            }
            // Every band stops at the last output row, whatever the pads.
            for (int y = 0; y < topEnd; ++y) {
                const int valid = y + kRows - padY;
                if (valid <= 0) {
                    biasOnly(y);
                } else {
                    multiply(rows, weight + 4 * pack * (padY - y), out + y * outRow, std::min(valid, ih), ow, bias,
                             mPostParams);
                }
            }
        } else {
            // The cache as the rows before y0 left it.
            transform(y0 - padY, rows[0]);
            transform(y0 - padY + 1, rows[1]);
        }
        const int midEnd = std::min(std::min(middleEnd, oh), y1);
        for (int y = std::max(padY, y0); y < midEnd; ++y) {
            // Only the lowest row of the window is new; the two above it are already in rows[0]
            // and rows[1].
            transform(y - padY + 2, rows[2]);
            multiply3(rows, weight, out + y * outRow, (size_t)ow, bias, mPostParams);
            // Moves pointers, not data: the oldest row lands in rows[2], where the next step
            // overwrites it.
            std::rotate(rows, rows + 1, rows + 3);
        }
        // The bottom rows belong to the band that ends at the plane's height.
        if (y1 < oh) {
            continue;
        }
        // The window now hangs over the bottom edge, so the first kernel rows are used and no row
        // is transformed. With ih 10 and padY 1, row 9 combines input rows 8 and 9, and shifting
        // the pointers leaves row 9 alone for a following output row.
        for (int y = std::max(middleEnd, topEnd); y < oh; ++y) {
            const int valid = ih + padY - y;
            if (valid <= 0) {
                biasOnly(y);
            } else {
                multiply(rows, weight, out + y * outRow, std::min(valid, 3), ow, bias, mPostParams);
                rows[0] = rows[1];
                rows[1] = rows[2];
            }
        }
    }
}

ErrorCode Depthwise3x3Convolution::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
    auto runtime = static_cast<CPUBackend*>(backend())->runtime();
    const float* input = inputs[0]->host<float>();
    float* output = outputs[0]->host<float>();
    ThreadPool::enqueue(
        cpuTaskOf([this, input, output](int part) { _runPart(part, input, output); }, (int)mDivides.size() - 1),
        runtime->taskIndex(), runtime->enqueueThreads());
    return ERROR_NONE;
}

bool Depthwise3x3Convolution::onClone(Backend* backend, const Op* op, Execution** dst) {
    bool result;
    // A null target means cloneTarget has already settled the answer, which is passed on in
    // result.
    auto common = cloneTarget(constructedOk, op, dst, &result);
    if (common == nullptr) {
        return result;
    }
    *dst = new Depthwise3x3Convolution(mResource, common, backend);
    return true;
}

} // namespace VostraKVX
