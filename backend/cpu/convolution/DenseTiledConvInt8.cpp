/*
 * Runs an 8-bit convolution by gathering input patches into im2col tiles and multiplying them with
 * packed int8 weights. The first construction reorders the weights and scales inside the shared
 * resource, and clones reuse that result. onResize chooses tile size and work split, plans scratch
 * per thread and precomputes the offsets for weight zero points. onExecute then hands out either
 * tile ranges or output channel ranges, and computeTiles gathers, sums and multiplies for its
 * share. Weights and tiles must agree on one depth order, which int8DepthOf defines.
 */
#include "backend/cpu/convolution/DenseTiledConvInt8.hpp"

#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/GemmInt8Kernels.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// Number of SRC_UNIT steps one im2col column takes. When SRC_UNIT is wider than pack, channel
// blocks of successive kernel positions share steps and rounding happens once at the end: 6
// channels, 9 positions, pack 4 and SRC_UNIT 16 make 18 blocks, thus 5 steps. Otherwise each
// position is rounded by itself. The wide case expects SRC_UNIT to be a multiple of pack.
int int8DepthUnits(int ic, int kxky, int srcUnit, int pack) {
    if (srcUnit > pack) {
        const int perStep = srcUnit / pack;
        return ((ic + pack - 1) / pack * kxky + perStep - 1) / perStep;
    }
    return (ic + srcUnit - 1) / srcUnit * kxky;
}

namespace {

// The im2col depth of input channel j at kernel position p: kernel position
// major, then channel block of `pack` (or of SRC_UNIT when it is no wider).
inline int64_t int8DepthOf(int j, int p, int ic, int srcUnit, int pack) {
    // With 6 channels, pack 4 and SRC_UNIT 16, channel 5 at position 2 has depth 4 * (2 * 2 + 1) +
    // 1 = 21, which is step 1, byte 5.
    if (srcUnit > pack) {
        return (int64_t)pack * ((int64_t)(ic + pack - 1) / pack * p + j / pack) + j % pack;
    }
    return (int64_t)srcUnit * ((int64_t)(ic + srcUnit - 1) / srcUnit * p + j / srcUnit) + j % srcUnit;
}

} // namespace

// Writes each weight to the place where its input byte sits in the im2col tile. Bytes that no
// weight maps to stay zero, so padding in channels or depth adds nothing to a product.
void scatterInt8Weights(Tensor* packed, const int8_t* weights, int srcUnit, int unit, int ic, int oc, int kxky,
                        int pack) {
    int8_t* dst = packed->host<int8_t>();
    ::memset(dst, 0, (size_t)packed->usize());
    const int64_t groupStride = (int64_t)packed->length(1) * unit * srcUnit;
    const int64_t stepStride = (int64_t)unit * srcUnit;
    // src: oc-ic-kh-kw  dst: oc/UNIT-depthUnit-UNIT-SRC_UNIT
    for (int k = 0; k < oc; ++k) {
        // Output channel k selects a group of UNIT channels and a row in it: with UNIT 4, channel
        // 5 is row 1 of group 1.
        int8_t* group = dst + (k / unit) * groupStride + (k % unit) * srcUnit;
        for (int j = 0; j < ic; ++j) {
            for (int p = 0; p < kxky; ++p) {
                const int64_t depth = int8DepthOf(j, p, ic, srcUnit, pack);
                group[depth / srcUnit * stepStride + depth % srcUnit] = weights[((int64_t)k * ic + j) * kxky + p];
            }
        }
    }
}

// Allocates the packed tensor and fills it; the source weights are only read. On failure packed is
// null and the result false.
bool packInt8Weights(Backend* backend, const Convolution2DCommon* common, std::shared_ptr<Tensor> weights,
                     std::shared_ptr<Tensor>& packed) {
    auto cpu = static_cast<CPUBackend*>(backend);
    int unit, srcUnit, dstXUnit;
    cpu->int8CoreFunctions()->gemmShape()(&unit, &srcUnit, &dstXUnit);
    const int pack = cpu->coreFunctions()->pack;
    const int oc = common->outputCount();
    const int kxky = common->kernelX() * common->kernelY();
    // The input channels are derived from the size of the weights, which at this point must still
    // be in their plain, unpadded order.
    const int ic = (int)(weights->usize() / ((int64_t)oc * kxky));
    const int depth = int8DepthUnits(ic, kxky, srcUnit, pack);
    packed.reset(Tensor::createDevice<int8_t>({(oc + unit - 1) / unit, depth, unit, srcUnit}));
    if (!backend->onAcquireBuffer(packed.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Memory not enough");
        packed.reset();
        return false;
    }
    scatterInt8Weights(packed.get(), weights->host<int8_t>(), srcUnit, unit, ic, oc, kxky, pack);
    return true;
}

// Sets up only this execution's own quantization state and leaves the resource alone, which is
// what onClone needs when the weights are already packed. The other constructor delegates here
// first.
DenseTiledConvInt8::DenseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource,
                                       bool packed)
    : CPUConvolutionBase(op->param_as_Convolution2DParam()->common(), backend), mResource(resource) {
    mQuantState.reset(new ConvInt8QuantState(resource, backend));
    constructedOk = mQuantState->valid;
    (void)packed;
}

DenseTiledConvInt8::DenseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource)
    : DenseTiledConvInt8(backend, op, resource, false) {
    if (!constructedOk) {
        return;
    }
    // Has to be read before the weights are replaced: the packed tensor is padded, and its size no
    // longer gives the channel count.
    mWeightInputs = (int)(mResource->weightInt8->usize() /
                          ((int64_t)mCommon->outputCount() * mCommon->kernelX() * mCommon->kernelY()));
    std::shared_ptr<Tensor> weights;
    if (!packInt8Weights(backend, mCommon, mResource->weightInt8, weights)) {
        constructedOk = false;
        return;
    }
    mResource->replace(mResource->weightInt8, weights);
    auto int8 = static_cast<CPUBackend*>(backend)->int8CoreFunctions();
    mGemmKernel = int8->gemmTile();
    auto param = op->param_as_Convolution2DParam()->int8Weights();
    int unit, srcUnit, dstXUnit;
    int8->gemmShape()(&unit, &srcUnit, &dstXUnit);
    // The operator itself can ask for the fast kernel; otherwise the weights are examined, and
    // only for the 4 x 16 layout.
    if (param != nullptr && param->reserved4() == 1) {
        mGemmKernel = int8->gemmTileFast();
    } else if (int8->gemmTileFast() != mGemmKernel && unit == 4 && srcUnit == 16 &&
               KVXFastTileInt8IsExact(weights->host<int8_t>(), (size_t)weights->length(0),
                                      (size_t)weights->length(1))) {
        // No lane can wrap, and this execution passes neither input scales
        // nor split weights and always a bias: the fast tile's bytes are the
        // exact tile's, with half the widening.
        mGemmKernel = int8->gemmTileFast();
    }
    // Scales followed by the weight offsets (-scale x zero point).
    const int ocUp = (mCommon->outputCount() + 3) / 4 * 4;
    // Channel counts are rounded up to 4. With 6 channels ocUp is 8, so the scale of channel 5 is
    // at index 5 and its offset at 13; the unused entries stay zero.
    std::shared_ptr<Tensor> scaleOffsets(Tensor::createDevice<float>({2 * ocUp}));
    if (!backend->onAcquireBuffer(scaleOffsets.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Alloc dequant scaleBias memory error\n");
        constructedOk = false;
        return;
    }
    float* dst = scaleOffsets->host<float>();
    ::memset(dst, 0, sizeof(float) * 2 * ocUp);
    const float* scale = mResource->scaleFloat->host<float>();
    const int32_t* zero = mResource->weightZeroPoints->host<int32_t>();
    const int count = std::min(ocUp, mResource->scaleFloat->length(0));
    for (int c = 0; c < count; ++c) {
        dst[c] = scale[c];
        // Since scale * (w - zero) * x equals scale * w * x - scale * zero * x, the zero point can
        // be handled as this factor times the sum of a column's inputs. A scale of 0.5 with zero
        // point 3 gives -1.5.
        dst[ocUp + c] = -(scale[c] * (float)zero[c]);
    }
    // From here on scaleFloat holds both halves, and onResize finds the offsets ocUp floats in.
    mResource->replace(mResource->scaleFloat, scaleOffsets);
}

bool DenseTiledConvInt8::onClone(Backend* bn, const Op* op, Execution** dst) {
    bool result;
    if (cloneTarget(constructedOk, op, dst, &result) == nullptr) {
        return result;
    }
    // The clone shares the packed resource. The kernel choice and the input channel count are
    // copied because its constructor computes neither, and the count can no longer be derived from
    // padded weights.
    auto clone = new DenseTiledConvInt8(bn, op, mResource, true);
    clone->mGemmKernel = mGemmKernel;
    clone->mWeightInputs = mWeightInputs;
    return cloneHandOver(clone, dst);
}

// Fixes everything that depends on the shapes or the tensors' scales: the split between threads,
// the tile size, scratch, pad bytes and weight offsets.
ErrorCode DenseTiledConvInt8::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    mQuantState->updateScales(TensorUtils::getQuantInfo(input), TensorUtils::getQuantInfo(output));
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto int8 = cpu->int8CoreFunctions();
    computeIm2ColLayout(&mIm2ColLayout, mCommon, input, output, mPadX, mPadY, core, int8);
    int8->gemmShape()(&mUnit, &mSrcUnit, &mDstXUnit);
    const int pack = core->pack;
    const int kcu = mIm2ColLayout.depthUnits;
    const int T = std::max(cpu->runtime()->threadNumber(), 1);
    const int64_t positions = (int64_t)output->width() * output->height() * output->batch();
    // Positions are held as int from here on, and a depth of zero would divide by zero in the tile
    // limit.
    if (positions > INT32_MAX || kcu < 1) {
        KVX_ERROR("8-bit convolution: %lld output positions over %d depth units\n", (long long)positions, kcu);
        return ERROR_INVALID_VALUE;
    }
    const int P = (int)positions;
    mPositions = P;
    const int oc = output->channel();
    // The packed weights were made for the model's channels: the tensors must agree.
    auto packed = mResource->weightInt8.get();
    // A different depth would make the kernel step through the packed weights wrongly, and too few
    // packed output channels would make it read past them.
    if (input->channel() != mWeightInputs || packed->length(1) != kcu || oc != mCommon->outputCount() || packed->length(0) * packed->length(2) < oc) {
        KVX_ERROR("8-bit convolution: weights for %d -> %d channels do not fit %d -> %d\n",
                  mCommon->inputCount(), mCommon->outputCount(), input->channel(), oc);
        return ERROR_INVALID_VALUE;
    }
    const int ocC4 = (oc + pack - 1) / pack;
    // Columns that fill about 2048 bytes of im2col data, rounded up so that at least one remains.
    // A depth of 5 * 16 = 80 bytes gives 26 columns.
    const int tileLimit = (2048 + kcu * mSrcUnit - 1) / (kcu * mSrcUnit);
    int tile0;
    auto code = kvxResizeGated("8-bit convolution", [&]() {
        // Item t works on the range from entry t to entry t + 1, so the leading zero is the start
        // of item 0.
        mThreadEnds.assign(T + 1, 0);
        mWeightOffsets.assign((size_t)std::max((mCommon->outputCount() + 3) / 4 * 4,
                                               (mCommon->outputCount() + mUnit - 1) / mUnit * mUnit),
                              0.0f);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    // With more positions than threads the tiles are shared out. Otherwise, as for a 1 x 1 output,
    // there are too few positions to go round, and the output channels are divided instead.
    if (T < P) {
        tile0 = std::min(tileLimit, (P + T - 1) / T);
        mSplitByOutputChannels = false;
    } else {
        tile0 = std::min(tileLimit, std::max(P, 1));
        mSplitByOutputChannels = true;
        // A channel range must begin on a whole weight group. When UNIT is wider than pack the
        // division is done in groups and scaled back to blocks: 20 channels with UNIT 8 and pack 4
        // are 5 blocks but 3 groups, so the last end is 6 and onExecute has to cut it to 5.
        const int step = mUnit > pack ? mUnit / pack : 1;
        const int units = mUnit > pack ? (ocC4 * pack + mUnit - 1) / mUnit : ocC4;
        cpu->runtime()->divideByGroupWeights(units, mThreadEnds.data() + 1);
        for (auto& e : mThreadEnds) {
            e *= step;
        }
    }
    // The tile is rounded up to whole DstX blocks. For 100 positions, 4 threads and a limit of 26,
    // tile0 is 25; with DstX 4 that makes 7 blocks, 28 columns and 4 tiles.
    mTileBlocks = (tile0 + mDstXUnit - 1) / mDstXUnit;
    const int tileSize = mTileBlocks * mDstXUnit;
    mTileCount = (P + tileSize - 1) / tileSize;
    if (!mSplitByOutputChannels) {
        cpu->runtime()->divideByGroupWeights(mTileCount, mThreadEnds.data() + 1);
    }
    mThreads = T;
    // Every one of the T items may receive work: lists for all of them.
    auto sizes = computeIm2ColCopyListSize(tileSize, output->width(), mCommon->kernelX() * mCommon->kernelY(), T);
    mCopyListBytes = std::get<1>(sizes);
    mCopyListEntries = std::get<2>(sizes);
    mTileBytes = (size_t)tileSize * kcu * mSrcUnit;
    // The depth bytes that hold no input channel: a padded tile's zero-point
    // fill is taken out of them, the column sums would count it.
    code = kvxResizeGated("8-bit convolution", [&]() {
        const int kxky = mCommon->kernelX() * mCommon->kernelY();
        // Marks the depth bytes that a real channel reaches and keeps the others. For 6 channels,
        // 9 positions, pack 4 and SRC_UNIT 16, 54 of 80 bytes are used; 26 are padding, two per
        // position and 8 at the end.
        KVXGatedVector<uint8_t> used((size_t)kcu * mSrcUnit, 0);
        for (int p = 0; p < kxky; ++p) {
            for (int j = 0; j < mWeightInputs; ++j) {
                used[(size_t)int8DepthOf(j, p, mWeightInputs, mSrcUnit, pack)] = 1;
            }
        }
        mPadDepths.clear();
        for (size_t d = 0; d < used.size(); ++d) {
            if (!used[d]) {
                mPadDepths.push_back((int)d);
            }
        }
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    const char* name = "8-bit convolution";
    if (!cpuPlanScratch(cpu, mCopyLists, std::get<0>(sizes), name, "the copy lists") ||
        !cpuPlanScratch(cpu, mIm2Col, (int64_t)T * mTileBytes, name, "the im2col tiles") ||
        !cpuPlanScratch(cpu, mInputSums, (int64_t)T * tileSize * 4, name, "the column sums")) {
        return ERROR_OUT_OF_MEMORY;
    }
    // Given back only after all three were acquired, so they do not overlap one another, while
    // their space can be planned for other work. Their contents therefore do not last between
    // executions.
    cpuReleaseScratch(cpu, {mCopyLists.get(), mIm2Col.get(), mInputSums.get()});
    mOutBytes = cpu->getBytes(output);
    mInputScale = mQuantState->inputScale;
    // The weight offsets in output units: an 8-bit output divides by its scale.
    const int ocUp = (mCommon->outputCount() + 3) / 4 * 4;
    const float* offsets = mResource->scaleFloat->host<float>() + ocUp;
    // Float output keeps the offsets unchanged. For an 8-bit output scale of 0.25, an offset of
    // -1.5 becomes -6 output steps.
    const float outScale = (mOutBytes == 1 && mQuantState->outputScale != 0.0f) ? mQuantState->outputScale : 1.0f;
    for (int c = 0; c < ocUp; ++c) {
        mWeightOffsets[c] = offsets[c] / outScale;
    }
    return ERROR_NONE;
}

// Computes tiles tileStart to tileEnd for channelBlocks blocks of 4 channels from ocStart. Calls
// may run side by side, since each writes only to scratch slot t and to its own tiles or channels
// of the output.
void DenseTiledConvInt8::computeTiles(int t, int tileStart, int tileEnd, int ocStart, int channelBlocks,
                                      const Tensor* input, Tensor* output) const {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto int8 = cpu->int8CoreFunctions();
    const int pack = 4;
    const int kcu = mIm2ColLayout.depthUnits;
    const int tileSize = mTileBlocks * mDstXUnit;
    const int eDest = mDstXUnit * kcu * mSrcUnit;
    const int P = mPositions;
    auto state = mQuantState.get();
    QuantPostParams post;
    post.scale = state->scaleFloat->host<float>() + ocStart;
    post.bias = state->mBiasFloat->host<float>() + ocStart;
    if (mOutBytes == 1) {
        post.int8Output = 1;
        post.maxValue = state->clampMax;
        // The output zero point stands for real zero, so ReLU raises the lower bound to it: zero
        // point -10 with a clamp minimum of -128 gives -10.
        post.minValue = mResource->relu ? std::max<int>(state->outputZeroPoint, state->clampMin) : state->clampMin;
    } else {
        post.int8Output = 0;
        post.floatMinMax = nullptr;
    }
    post.weightBiasTerms = mWeightOffsets.data() + ocStart;
    post.weightBlocks = 1;
    int8_t* tile = mIm2Col->host<int8_t>() + (size_t)t * mTileBytes;
    uint8_t* list = mCopyLists->host<uint8_t>() + (size_t)t * mCopyListBytes;
    // One slot holds the source pointers first and the int32 copy entries right behind them.
    auto sources = (const float**)list;
    auto entries = (int32_t*)(list + sizeof(void*) * mCopyListEntries);
    float* sums = mInputSums->host<float>() + (size_t)t * tileSize;
    // The depth and columns the packer leaves are read as zeros (symmetric
    // weights read zero sums), not as what the shared scratch held.
    ::memset(tile, 0, mTileBytes);
    ::memset(sums, 0, sizeof(float) * tileSize);
    // A group of UNIT channels takes UNIT * kcu * SRC_UNIT bytes, so this lands on a group start
    // only if ocStart is a multiple of UNIT. The rounding of the channel split in onResize
    // guarantees that.
    const int8_t* weights = mResource->weightInt8->host<int8_t>() + (int64_t)ocStart * kcu * mSrcUnit;
    int8_t* out0 = output->host<int8_t>() + (int64_t)ocStart * P * mOutBytes;
    const auto inputBase = input->host<uint8_t>();
    const int32_t eReal = input->width() * input->height() * input->batch();
    const InputSumParams sumParams = {kcu, eDest, mDstXUnit, mSrcUnit, 1, 1};
    for (int i = tileStart; i < tileEnd; ++i) {
        const int xStart = i * tileSize;
        // The last tile may hold fewer columns than tileSize.
        const int columns = std::min(P - xStart, tileSize);
        auto fill = fillIm2ColCopyList(sources, entries, xStart, columns, &mIm2ColLayout, inputBase, 1);
        // Columns touching the image border need padding. They are filled with the input zero
        // point, which means real zero, before the packer writes the real pixels over it.
        if (fill.second) {
            ::memset(tile, (int8_t)state->inputZeroPoint, (size_t)tileSize * kcu * mSrcUnit);
            // tile: blocks of DstX columns, each depthUnit-DstX-SRC_UNIT
            for (int b = 0; b < mTileBlocks; ++b) {
                int8_t* block = tile + (size_t)b * eDest;
                for (int d : mPadDepths) {
                    // Byte d of a column lies in step d / SRC_UNIT, and a step holds SRC_UNIT
                    // bytes for each of the DstX columns. With SRC_UNIT 16 and DstX 4, d = 70
                    // starts at 4 * 64 + 6 = 262 and repeats every 16 bytes.
                    int8_t* step = block + (size_t)(d / mSrcUnit) * mDstXUnit * mSrcUnit + d % mSrcUnit;
                    for (int x = 0; x < mDstXUnit; ++x) {
                        step[(size_t)x * mSrcUnit] = 0;
                    }
                }
            }
        }
        // A tile made of padding alone has nothing to copy and keeps its fill.
        if (fill.first > 0) {
            const int32_t info[6] = {fill.first, eReal, eDest, mIm2ColLayout.strideX, columns, kcu};
            int8->packGemmInput()(tile, (const int8_t**)sources, info, entries);
        }
        // Must follow packing because it adds up the finished tile. Symmetric weights have no zero
        // point to correct, so their sums remain zero.
        if (mResource->asymmetricWeights) {
            cpu->coreFunctions()->inputColumnSums()(sums, tile, &mInputScale, columns, &sumParams);
        }
        int8_t* dst = out0 + (int64_t)xStart * pack * mOutBytes;
        const int8_t* block = tile;
        for (int x = 0; x < columns; x += mDstXUnit) {
            const int n = std::min(mDstXUnit, columns - x);
            post.inputSums = sums + x;
            // Consecutive channel blocks of the output are P * 4 elements apart, so one call
            // writes n columns for all channelBlocks blocks.
            mGemmKernel(dst, block, weights, kcu, (size_t)mOutBytes * pack * P, channelBlocks, &post, n);
            dst += pack * mDstXUnit * mOutBytes;
            block += eDest;
        }
    }
}

ErrorCode DenseTiledConvInt8::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const int ocC4 = (outputs[0]->channel() + 3) / 4;
    cpuEnqueue(
        backend(),
        [&](int t) {
            if (!mSplitByOutputChannels) {
                computeTiles(t, mThreadEnds[t], mThreadEnds[t + 1], 0, ocC4, inputs[0], outputs[0]);
                return;
            }
            // Each item gathers all tiles itself and multiplies them with its own channels only.
            // Items beyond the available blocks get no work, and the end is cut to ocC4 because
            // group rounding can overshoot it.
            const int first = mThreadEnds[t];
            if (first >= ocC4) {
                return;
            }
            const int blocks = std::min(mThreadEnds[t + 1] - first, ocC4 - first);
            if (blocks > 0) {
                computeTiles(t, 0, mTileCount, first * 4, blocks, inputs[0], outputs[0]);
            }
        },
        mThreads);
    return ERROR_NONE;
}

} // namespace VostraKVX
