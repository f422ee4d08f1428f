/*
 * Runs an int8 convolution that multiplies just the depth positions where the weights are not all
 * zero. Construction counts and packs the kept weights, replacing the dense ones in the shared
 * resource, and records per block how many positions are kept and how to step between them.
 * onResize updates the quantization scales, lays out the tiles over all batch entries and fills
 * the post parameters. onExecute spreads the tiles over the threads, and computeTile gathers the
 * input of one tile and calls the sparse kernel on it. Clones share the packed weights but have
 * their own quantization state and scratch.
 */
#include "backend/cpu/convolution/SparseTiledConvInt8.hpp"

#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/SparseWeights.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/GatedAllocator.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

// Returns null for a count outside 1 to INT32_MAX as well as for a failed allocation. The tensor
// does not give its static buffer back by itself, so whoever keeps it must call onReleaseBuffer.
std::shared_ptr<Tensor> staticTensor(Backend* backend, int64_t count, halide_type_t type) {
    if (count < 1 || count > INT32_MAX) {
        return nullptr;
    }
    std::shared_ptr<Tensor> t(Tensor::createDevice({(int)count}, type));
    if (!backend->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC)) {
        return nullptr;
    }
    return t;
}

// Kept weight values and kept depth positions of the block packing of
// w[oc][positions] (blocks of `block` channels, then single channels).
void countKept(const int8_t* w, int oc, int64_t positions, int block, int64_t* values, int64_t* kept) {
    *values = 0;
    *kept = 0;
    // A position is kept for the whole block as soon as one channel has a weight there, and its
    // zeros are stored too. Weights 0, 5, 0, 0 in a block of 4 add 4 values and 1 kept position.
    auto walk = [&](int first, int width) {
        for (int64_t d = 0; d < positions; ++d) {
            for (int i = 0; i < width; ++i) {
                if (w[(first + i) * positions + d] != 0) {
                    *values += width;
                    *kept += 1;
                    break;
                }
            }
        }
    };
    // With 10 channels and a block of 4, channels 0 to 7 form two blocks, and channels 8 and 9 are
    // walked singly.
    int c = 0;
    for (; c + block <= oc; c += block) {
        walk(c, block);
    }
    for (; c < oc; ++c) {
        walk(c, 1);
    }
}

} // namespace

// Clones hold this object through a shared pointer, so the buffers are released once, when the
// last holder goes. Either tensor may be null if packing ran out of memory.
SparseInt8Weights::~SparseInt8Weights() {
    for (auto* t : {&nnzPerBlock, &dataOffsets}) {
        if (*t != nullptr && backend != nullptr) {
            backend->onReleaseBuffer(t->get(), Backend::STORAGE_STATIC);
        }
    }
}

// A model block of 8 gives 4, while 6 or 0 gives 1.
int SparseTiledConvInt8::normalisedBlock(int modelBlock) {
    return modelBlock > 0 && modelBlock % 4 == 0 ? 4 : 1;
}

// Used directly for clones, whose weights are already packed. The quantization state is made anew
// for each instance because onResize updates it from that instance's own tensors.
SparseTiledConvInt8::SparseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource,
                                         std::shared_ptr<SparseInt8Weights> sparse)
    : CPUConvolutionBase(op->param_as_Convolution2DParam()->common(), backend), mResource(std::move(resource)),
      mSparse(std::move(sparse)) {
    mQuantState.reset(new ConvInt8QuantState(mResource, backend));
    constructedOk = mQuantState->valid;
}

SparseTiledConvInt8::SparseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource)
    : SparseTiledConvInt8(backend, op, resource, nullptr) {
    if (!constructedOk) {
        return;
    }
    const int modelBlock = sparseArgument(op->param_as_Convolution2DParam()->sparse(), "sparseBlockOC", 1);
    constructedOk = reorderWeight(backend, modelBlock);
}

// The weights are reordered over the channels rounded up to the pack, the
// added ones zero, so their depth positions are the tiles' (kernel position
// major, then channel). The counts come from the weights, not the model.
bool SparseTiledConvInt8::reorderWeight(Backend* backend, int modelBlock) {
    auto int8 = static_cast<CPUBackend*>(backend)->int8CoreFunctions();
    const int oc = mCommon->outputCount();
    const int kxky = mCommon->kernelX() * mCommon->kernelY();
    auto dense = mResource->weightInt8;
    // The dense weights are the source of the input channel count, so it has to be taken before
    // they are replaced by the packed ones, whose size depends on the number of zeros.
    const int ic = (int)(dense->usize() / ((int64_t)oc * kxky));
    const int icUp = (ic + 3) / 4 * 4;
    const int64_t positions = (int64_t)icUp * kxky;
    int eP, lP, hP;
    int8->sparseShape()(&eP, &lP, &hP);
    mEP = eP;
    mInputChannels = ic;
    // src: oc-ic-kh-kw  dst: oc-icUp-kh-kw
    KVXGatedVector<int8_t> padded((size_t)(oc * positions), 0);
    const int8_t* src = dense->host<int8_t>();
    // Each output channel is copied to the start of its wider row, and the tail stays zero. With 6
    // input channels and a 3x3 kernel, 54 weights go into a row of 8 x 9 = 72.
    for (int64_t k = 0; k < oc; ++k) {
        ::memcpy(padded.data() + k * positions, src + k * ic * kxky, (size_t)ic * kxky);
    }
    auto sparse = std::make_shared<SparseInt8Weights>();
    sparse->backend = backend;
    sparse->blockOC = normalisedBlock(modelBlock);
    sparse->kernel = sparse->blockOC == 4 ? int8->sparseMatMulBlock4() : int8->sparseMatMulBlock1();
    int64_t values, kept;
    countKept(padded.data(), oc, positions, sparse->blockOC, &values, &kept);
    // The extra element keeps the count at 1 or more when all weights are zero, as staticTensor
    // refuses a count of 0. The offsets below get one for the same case.
    auto packed = staticTensor(backend, values + 1, halide_type_of<uint8_t>());
    // One entry per full block and one per leftover channel: 10 channels in blocks of 4 need 2 + 2
    // = 4.
    sparse->nnzPerBlock =
        staticTensor(backend, oc / sparse->blockOC + oc % sparse->blockOC, halide_type_of<int32_t>());
    sparse->dataOffsets = staticTensor(backend, kept + 1, halide_type_of<int32_t>());
    if (packed == nullptr || sparse->nnzPerBlock == nullptr || sparse->dataOffsets == nullptr) {
        KVX_ERROR("in: %s, out of memory!\n", "reorderWeight");
        // The packed weights belong to no owner yet and must be released by hand. The other two
        // are released by the destructor of sparse on return.
        if (packed != nullptr) {
            backend->onReleaseBuffer(packed.get(), Backend::STORAGE_STATIC);
        }
        return false;
    }
    int8->packSparseWeight()(packed->host<int8_t>(), sparse->nnzPerBlock->host<int32_t>(),
                             sparse->dataOffsets->host<int32_t>(), sparse->blockOC, padded.data(), oc, kxky, icUp, eP);
    // The int8 tile walks tile bytes: depth positions of eP bytes.
    mResource->replace(mResource->weightInt8, packed);
    // Set after packing has succeeded, so blockOC() reports 0 for an instance whose packing
    // failed.
    mSparse = sparse;
    return true;
}

bool SparseTiledConvInt8::onClone(Backend* bn, const Op* op, Execution** dst) {
    bool result;
    if (cloneTarget(constructedOk, op, dst, &result) == nullptr) {
        return result;
    }
    // The resource now holds packed weights, so the clone must not go through the public
    // constructor, which would pack them again. The channel count and tile width found while
    // packing are copied for the same reason.
    auto clone = new SparseTiledConvInt8(bn, op, mResource, mSparse);
    clone->mInputChannels = mInputChannels;
    clone->mEP = mEP;
    return cloneHandOver(clone, dst);
}

ErrorCode SparseTiledConvInt8::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    if (input->channel() != mInputChannels || output->channel() != mCommon->outputCount()) {
        KVX_ERROR("Sparse 8-bit convolution: weights for %d -> %d channels do not fit %d -> %d\n", mInputChannels,
                  mCommon->outputCount(), input->channel(), output->channel());
        return ERROR_INVALID_VALUE;
    }
    // Has to come before mPost is filled below, which takes the scales, integer biases and clamp
    // limits from this state.
    mQuantState->updateScales(TensorUtils::getQuantInfo(input), TensorUtils::getQuantInfo(output));
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    computeIm2ColLayout(&mIm2ColLayout, mCommon, input, output, mPadX, mPadY, cpu->coreFunctions(),
                        cpu->int8CoreFunctions());
    // Batch entries are treated as one long run of positions, so a tile may cross from one entry
    // into the next.
    const int64_t positions = (int64_t)output->width() * output->height() * output->batch();
    mDepth = mIm2ColLayout.channels * mCommon->kernelX() * mCommon->kernelY();
    if (positions > INT32_MAX || (int64_t)mEP * mDepth > INT32_MAX) {
        KVX_ERROR("Sparse 8-bit convolution: %lld output positions over %d depth positions\n", (long long)positions,
                  mDepth);
        return ERROR_INVALID_VALUE;
    }
    mPositions = (int)positions;
    // 100 positions with an mEP of 16 give 7 tiles, the last with 4 columns.
    mTileCount = (mPositions + mEP - 1) / mEP;
    mThreads = std::max(1, std::min(mTileCount, std::max(cpu->runtime()->threadNumber(), 1)));
    auto sizes = computeIm2ColCopyListSize(mEP, output->width(), mCommon->kernelX() * mCommon->kernelY(), mThreads);
    mCopyListBytes = std::get<1>(sizes);
    mCopyListEntries = std::get<2>(sizes);
    const char* name = "Sparse 8-bit convolution";
    if (!cpuPlanScratch(backend(), mCopyLists, std::get<0>(sizes), name, "the copy lists") ||
        !cpuPlanScratch(backend(), mTiles, (int64_t)mThreads * mEP * mDepth, name, "the im2col tiles")) {
        return ERROR_OUT_OF_MEMORY;
    }
    cpuReleaseScratch(backend(), {mCopyLists.get(), mTiles.get()});
    auto state = mQuantState.get();
    mPost = QuantPostParams();
    mPost.scale = state->scaleFloat->host<float>();
    mPost.biasInt32 = state->biasInt32->host<int32_t>();
    mPost.maxValue = state->clampMax;
    // With a fused relu the lower limit rises to the output zero point, the int8 value that stands
    // for 0. A zero point of -10 and a clampMin of -127 give -10.
    mPost.minValue = mResource->relu ? std::max<int>(state->outputZeroPoint, state->clampMin) : state->clampMin;
    mPost.int8Output = 1;
    return ERROR_NONE;
}

void SparseTiledConvInt8::computeTile(int t, int tile, const Tensor* input, Tensor* output) const {
    auto int8 = static_cast<CPUBackend*>(backend())->int8CoreFunctions();
    const int xStart = tile * mEP;
    const int columns = std::min(mEP, mPositions - xStart);
    int8_t* A = mTiles->host<int8_t>() + (size_t)t * mEP * mDepth;
    uint8_t* list = mCopyLists->host<uint8_t>() + (size_t)t * mCopyListBytes;
    auto sources = (const float**)list;
    auto entries = (int32_t*)(list + sizeof(void*) * mCopyListEntries);
    auto fill = fillIm2ColCopyList(sources, entries, xStart, columns, &mIm2ColLayout, input->host<uint8_t>(), 1);
    // Padding must read as real 0, which in quantized input is the zero point and not the byte 0.
    // The whole tile is filled first, then the copies below overwrite the positions that have
    // input.
    if (fill.second) {
        ::memset(A, (int8_t)mQuantState->inputZeroPoint, (size_t)mEP * mDepth);
    }
    if (fill.first > 0) {
        const int32_t info[4] = {fill.first, input->width() * input->height() * input->batch(), mEP,
                                 mIm2ColLayout.strideX};
        int8->packSparseInput()(A, (const int8_t**)sources, info, entries);
    }
    // The last size is the byte distance between channel blocks of the output: 4 int8 values for
    // each position, so 400 for 100 positions.
    const size_t sizes[6] = {(size_t)columns,         (size_t)mEP,
                             (size_t)mEP * mDepth,    (size_t)mDepth,
                             (size_t)output->channel(), (size_t)mPositions * 4};
    // With an mEP of 16, tile 2 starts at position 32 and so writes from byte 128 of each channel
    // block.
    mSparse->kernel(output->host<int8_t>() + (size_t)4 * xStart, A, mResource->weightInt8->host<int8_t>(), sizes,
                    &mPost, mSparse->nnzPerBlock->host<int32_t>(), mSparse->dataOffsets->host<int32_t>());
}

ErrorCode SparseTiledConvInt8::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    cpuEnqueue(
        backend(),
        [&](int t) {
            // Columns the packer leaves are read as zeros, not as what the shared scratch held.
            ::memset(mTiles->host<int8_t>() + (size_t)t * mEP * mDepth, 0, (size_t)mEP * mDepth);
            // Tiles are dealt out in turn: with 7 tiles and 3 threads, thread 0 takes 0, 3 and 6.
            // Each tile has its own output columns, so the threads need no locking.
            for (int tile = t; tile < mTileCount; tile += mThreads) {
                computeTile(t, tile, inputs[0], outputs[0]);
            }
        },
        mThreads);
    return ERROR_NONE;
}

} // namespace VostraKVX
