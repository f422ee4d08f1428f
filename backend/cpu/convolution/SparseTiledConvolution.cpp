/*
 * Runs a float convolution over weights stored as a list of nonzero values with their dense
 * indexes. The constructor checks that list against the channel counts, asks the kernel table for
 * a kernel and its block size, and packs the values together with a count per block and offsets
 * between kept positions. onResize puts the packed weights and the bias beside the input and calls
 * setup, which plans the scratch and records a task. onExecute runs that task on the tensors
 * recorded at resize. Clones share the packed weights and bring their own implementation object.
 */
#include "backend/cpu/convolution/SparseTiledConvolution.hpp"

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/SparseWeights.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

SparseTiledConvolutionImpl::SparseTiledConvolutionImpl(const Convolution2DCommon* common, Backend* backend,
                                                       SparseMatMulFn kernel, int blockOC)
    : TiledConvolutionImplBase(common, backend), mKernel(kernel), mBlockOC(blockOC) {
}

void SparseTiledConvolutionImpl::packParameters(int* eP, int* lP, int* hP, const CPUKernelTable* core) {
    core->sparseMatMulShape()(eP, lP, hP);
}

// inputs holds the activations, the packed weights and optionally the bias, in that order. All
// sizes are worked out here and captured by the task, so a change of shape or tensors needs a new
// call before the next run.
ErrorCode SparseTiledConvolutionImpl::setup(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                            Tensor* nnzMap, Tensor* dataOffsets) {
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = cpuBackend();
    auto core = cpu->coreFunctions();
    computeIm2ColLayout(&mIm2ColLayout, mCommon, inputs[0], outputs[0], mPadX, mPadY, core);
    const Im2ColLayout layout = mIm2ColLayout;
    int eP, lP, hP;
    packParameters(&eP, &lP, &hP, core);
    const int bytes = core->bytes, pack = core->pack;
    const int T = cpu->runtime()->threadNumber();
    auto input = inputs[0];
    auto output = outputs[0];
    const int ic = input->channel(), oc = output->channel(), batch = output->batch();
    const int L = ic * mCommon->kernelX() * mCommon->kernelY();
    // The depth is rounded up to whole groups of lP. With L = 27, lP = 4, eP = 8 and 4 bytes per
    // value, a slice takes 4 x 8 x 4 x 7 = 896 bytes.
    const int sliceBytes = lP * eP * bytes * ((L + lP - 1) / lP);
    mTileBuffer->buffer().type = halide_type_t(halide_type_uint, 8, 1);
    mTileBuffer->buffer().dimensions = 2;
    mTileBuffer->setLength(0, T);
    mTileBuffer->setLength(1, sliceBytes);
    // Follows the setLength calls because the linear strides are computed from the lengths.
    TensorUtils::setLinearLayout(mTileBuffer.get());
    if (!cpu->onAcquireBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC)) {
        return ERROR_OUT_OF_MEMORY;
    }
    auto listSize = computeIm2ColCopyListSize(eP, layout.outputWidth, layout.kernelX * layout.kernelY, T);
    const int listBytes = std::get<1>(listSize), listEntries = std::get<2>(listSize);
    auto allocator = cpu->dynamicAllocators()->current;
    mCopyLists = allocator->alloc((size_t)std::get<0>(listSize));
    if (mCopyLists.invalid()) {
        // The tile buffer is already acquired at this point, so it must be given back before
        // leaving.
        cpu->onReleaseBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_OUT_OF_MEMORY;
    }
    // Both pieces of scratch are taken before either is returned, so they don't overlap. Later
    // executions can then reuse the memory, while the task still works at these places when it
    // runs, so the contents don't last between runs.
    cpu->onReleaseBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC);
    allocator->free(mCopyLists);

    mPost = makePostParams();
    const int plane = layout.outputWidth * layout.outputHeight * batch;
    const int tiles = (plane + eP - 1) / eP;
    // Small outputs use fewer tasks than threads: with eP = 16, a plane of 40 gives 3 tiles and so
    // at most 3 tasks.
    mTaskCount = std::min(tiles, T);
    const int K = mTaskCount;
    // The fourth entry is the byte distance between channel blocks of the output, which spans the
    // whole plane over all batch entries.
    const size_t parameters[7] = {(size_t)eP * bytes, (size_t)L, (size_t)oc, (size_t)plane * pack * bytes, 0, 0, 0};
    const int inputPlane = layout.inputWidth * layout.inputHeight * batch;
    const int strideX = layout.strideX;
    Tensor* values = inputs[1];
    Tensor* biasTensor = inputs.size() > 2 ? inputs[2] : nullptr;
    Tensor* tileBuffer = mTileBuffer.get();
    MemChunk* lists = &mCopyLists;
    const float* post = mPost.data();
    auto kernel = mKernel;
    // Sizes, the layout and the parameters are captured by value, but lists and post point into
    // this object, so it must outlive the task. Buffer addresses are looked up inside the task,
    // not at setup.
    return setTask([=](int t) {
        const uint8_t* inputBase = input->host<uint8_t>();
        float* A = (float*)(tileBuffer->host<uint8_t>() + (size_t)t * sliceBytes);
        uint8_t* list = lists->ptr() + (size_t)t * listBytes;
        // Each thread's list starts with the source pointers, and the integer entries that
        // describe the copies follow behind listEntries of them.
        auto sources = (const float**)list;
        auto entries = (int32_t*)(list + (size_t)8 * listEntries);
        const float* B = values->host<float>();
        const float* bias = biasTensor == nullptr ? nullptr : biasTensor->host<float>();
        const int32_t* counts = nnzMap->host<int32_t>();
        const int32_t* deltas = dataOffsets->host<int32_t>();
        float* out = output->host<float>();
        for (int tile = t; tile < tiles; tile += K) {
            const int start = tile * eP, n = std::min(eP, plane - start);
            auto filled = fillIm2ColCopyList(sources, entries, start, n, &layout, inputBase, bytes);
            // Padding positions get no copy and need zeros. With lP above 1 the rounded-up depth
            // also leaves gaps: for L = 27 and lP = 4 the slice has room for 28 steps and the last
            // is not filled.
            if (filled.second || lP != 1) {
                ::memset(A, 0, (size_t)sliceBytes);
            }
            if (filled.first > 0) {
                int32_t info[4] = {filled.first, inputPlane, eP, strideX};
                core->packMatMulA()(A, sources, info, entries);
            }
            // n may be below eP for the last tile: a plane of 40 with eP = 16 leaves 8 positions
            // for tile 2, which starts 32 x pack values into the output.
            kernel(out + (size_t)start * pack, A, B, (size_t)n, parameters, post, bias, counts, deltas);
        }
    });
}

// The bias count gives the number of output channels, and the input channels follow from the dense
// weight count. Each failure clears constructedOk and returns before mImpl is made.
SparseTiledConvolution::SparseTiledConvolution(const Convolution2DCommon* common, Backend* backend,
                                               const WeightQuantParam* weights, const SparseParam* sparse,
                                               const float* bias, size_t biasCount)
    : TiledConvolutionBase(backend, bias, (int)biasCount) {
    if (!constructedOk) {
        return;
    }
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int bytes = core->bytes;
    const int oc = (int)biasCount;
    const int kernelSize = common->kernelX() * common->kernelY();
    const auto* indexes = weights != nullptr ? weights->denseIndexes() : nullptr;
    const auto* stored = weights != nullptr ? weights->scales() : nullptr;
    const int64_t denseCount = weights != nullptr ? weights->denseCount() : 0;
    // The channel counts must divide the dense count exactly, and each index
    // needs its stored weight.
    if (indexes == nullptr || stored == nullptr || oc <= 0 || kernelSize <= 0 || denseCount <= 0 ||
        denseCount % ((int64_t)oc * kernelSize) != 0 || stored->size() != indexes->size()) {
        KVX_ERROR("Sparse convolution: %lld dense weights, %d output channels of %dx%d and %u of %u stored weights "
               "disagree\n",
               (long long)denseCount, oc, common->kernelX(), common->kernelY(),
               stored != nullptr ? stored->size() : 0u, indexes != nullptr ? indexes->size() : 0u);
        constructedOk = false;
        return;
    }
    // For 1152 dense weights, 8 outputs and a 3x3 kernel, L is 144 and the input has 16 channels.
    // Both divisions are exact because of the check above.
    const int L = (int)(denseCount / oc);
    const int inputChannels = L / kernelSize;
    int eP, lP, hP;
    core->sparseMatMulShape()(&eP, &lP, &hP);
    const int modelBlock = sparseArgument(sparse, "sparseBlockOC", 1);
    int blockOC = modelBlock;
    SparseMatMulFn kernel = nullptr;
    // blockOC goes in as the model's wish and comes back as the block the chosen kernel works
    // with. Counting and packing below must use the returned value, or the kernel would misread
    // the weights.
    core->selectSparseMatMul()(&blockOC, &kernel);
    SparseLayout layout;
    const int count = (int)indexes->size();
    if (!countSparseLayout(&layout, blockOC, indexes->data(), count, inputChannels, oc, kernelSize)) {
        KVX_ERROR("Sparse convolution: weight indexes out of order or outside %lld dense weights\n",
               (long long)denseCount);
        constructedOk = false;
        return;
    }
    // The buffers are sized from the index list; the model's counts only
    // agree with it or are ignored.
    if (blockOC == modelBlock &&
        ((size_t)sparseArgument(sparse, "NNZElement", (int)layout.nnz) != layout.nnz ||
         (size_t)sparseArgument(sparse, "blockNumber", (int)layout.blockNumber) != layout.blockNumber)) {
        // The counts are compared just when the kernel kept the model's block, since another block
        // size groups the weights differently. A mismatch is logged and construction goes on with
        // the counted values.
        KVX_ERROR("Sparse convolution: the model's counts disagree with its %d indexes; counted %zu and %zu\n", count,
               layout.nnz, layout.blockNumber);
    }
    mSparse = std::make_shared<SparseWeights>();
    mSparse->blockOC = blockOC;
    mSparse->nnz = layout.nnz;
    mSparse->blockNumber = layout.blockNumber;
    mSparse->backend = backend;
    mSparse->inputChannels = inputChannels;
    mSparse->outputChannels = oc;
    const int64_t valueBytes = (int64_t)bytes * (int64_t)(layout.nnz + 1);
    // One entry per full block and one per leftover channel: 10 outputs in blocks of 4 need 2 + 2
    // = 4.
    const int64_t mapEntries = oc / blockOC + oc % blockOC;
    // Tensor lengths are ints, so larger sizes have to be refused before the casts below cut them
    // off.
    if (valueBytes > INT32_MAX || layout.blockNumber + 1 > (size_t)INT32_MAX) {
        constructedOk = false;
        return;
    }
    mResource->weight.reset(Tensor::createDevice({(int)valueBytes}, halide_type_t(halide_type_uint, 8, 1)));
    mSparse->nnzMap.reset(Tensor::createDevice({(int)mapEntries}, halide_type_t(halide_type_uint, 32, 1)));
    mSparse->dataOffsets.reset(Tensor::createDevice({(int)layout.blockNumber + 1}, halide_type_of<int32_t>()));
    if (!backend->onAcquireBuffer(mResource->weight.get(), Backend::STORAGE_STATIC) ||
        !backend->onAcquireBuffer(mSparse->nnzMap.get(), Backend::STORAGE_STATIC) ||
        !backend->onAcquireBuffer(mSparse->dataOffsets.get(), Backend::STORAGE_STATIC)) {
        constructedOk = false;
        return;
    }
    // Takes the same indexes, block and channel counts as countSparseLayout did. The buffers were
    // sized from that count, so any difference between the two calls could write past their ends.
    packSparseFloatWeights(mResource->weight->host<float>(), mSparse->nnzMap->host<uint32_t>(),
                           mSparse->dataOffsets->host<int32_t>(), blockOC, stored->data(), indexes->data(), count,
                           inputChannels, oc, kernelSize, eP);
    mImpl = std::make_shared<SparseTiledConvolutionImpl>(common, backend, kernel, blockOC);
}

// Used for clones: weights, bias and sparse tables are shared and not packed again. The
// implementation object is new because it holds the layout, scratch and task of one instance.
SparseTiledConvolution::SparseTiledConvolution(std::shared_ptr<ConvolutionResource> resource,
                                               std::shared_ptr<SparseWeights> sparse,
                                               const Convolution2DCommon* common, Backend* backend,
                                               SparseMatMulFn kernel, int blockOC)
    : TiledConvolutionBase(std::move(resource), backend), mSparse(std::move(sparse)) {
    mImpl = std::make_shared<SparseTiledConvolutionImpl>(common, backend, kernel, blockOC);
}

ErrorCode SparseTiledConvolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (!packedChannels(inputs[0], outputs[0], "Sparse convolution")) {
        return ERROR_INVALID_VALUE;
    }
    // setup takes its depth and channel counts from the tensors, while the packed offsets were
    // built for the counts stored in mSparse. If they differed, the kernel would step through the
    // tile at wrong positions.
    if (inputs[0]->channel() != mSparse->inputChannels || outputs[0]->channel() != mSparse->outputChannels) {
        KVX_ERROR("Sparse convolution: %d -> %d channels for weights of %d -> %d\n", inputs[0]->channel(),
               outputs[0]->channel(), mSparse->inputChannels, mSparse->outputChannels);
        return ERROR_INVALID_VALUE;
    }
    // Kept as a member because onExecute passes this list on in place of its own inputs argument.
    mInputs = {inputs[0], mResource->weight.get(), mResource->bias.get()};
    return mImpl->setup(mInputs, outputs, mSparse->nnzMap.get(), mSparse->dataOffsets.get());
}

ErrorCode SparseTiledConvolution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // The tensors used are those seen by the last onResize, so that call must come first and must
    // be repeated when the tensors change.
    return mImpl->onExecute(mInputs, outputs);
}

bool SparseTiledConvolution::onClone(Backend* backend, const Op* op, Execution** dst) {
    bool result;
    // A null result means there is nothing to build, and result then holds the answer for the
    // caller. Otherwise the new object is handed over through dst.
    auto common = cloneTarget(constructedOk, op, dst, &result);
    if (common == nullptr) {
        return result;
    }
    *dst = new SparseTiledConvolution(mResource, mSparse, common, backend, mImpl->kernel(), mImpl->blockOC());
    return true;
}

} // namespace VostraKVX
