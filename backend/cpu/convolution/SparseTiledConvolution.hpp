#ifndef VOSTRAKVX_SPARSETILEDCONVOLUTION_HPP
#define VOSTRAKVX_SPARSETILEDCONVOLUTION_HPP

#include <memory>
#include <vector>
#include "backend/cpu/convolution/TiledConvolution.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "core/BufferAllocator.hpp"

namespace VostraKVX {

// The block-sparse form of a convolution's weights, shared with clones; the
// values live in the resource's weight tensor.
struct SparseWeights {
    int32_t blockOC = 1;
    size_t nnz = 0;
    size_t blockNumber = 0;
    Backend* backend = nullptr;
    std::shared_ptr<Tensor> nnzMap;
    std::shared_ptr<Tensor> dataOffsets;
    // The channel counts the weights were made for.
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
};

// im2col tiles of 16 pixels multiplied with block-sparse weights.
class SparseTiledConvolutionImpl : public TiledConvolutionImplBase {
public:
    SparseTiledConvolutionImpl(const Convolution2DCommon* common, Backend* backend, SparseMatMulFn kernel,
                               int blockOC);
    ~SparseTiledConvolutionImpl() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        return ERROR_NONE;
    }
    void packParameters(int* eP, int* lP, int* hP, const CPUKernelTable* core) override;
    // inputs {input, packed values, padded bias}
    ErrorCode setup(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, Tensor* nnzMap,
                    Tensor* dataOffsets);

    SparseMatMulFn kernel() const {
        return mKernel;
    }
    int blockOC() const {
        return mBlockOC;
    }

private:
    SparseMatMulFn mKernel;
    int mBlockOC;
    std::vector<float> mPost;
    MemChunk mCopyLists;
};

// A float convolution whose weights the model stores as an index list of
// non-zeros (WeightQuantParam denseIndexes / scales / denseCount).
class SparseTiledConvolution : public TiledConvolutionBase {
public:
    SparseTiledConvolution(const Convolution2DCommon* common, Backend* backend, const WeightQuantParam* weights,
                           const SparseParam* sparse, const float* bias, size_t biasCount);
    ~SparseTiledConvolution() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* backend, const Op* op, Execution** dst) override;

    const SparseWeights& sparseWeights() const {
        return *mSparse;
    }

private:
    SparseTiledConvolution(std::shared_ptr<ConvolutionResource> resource, std::shared_ptr<SparseWeights> sparse,
                           const Convolution2DCommon* common, Backend* backend, SparseMatMulFn kernel, int blockOC);
    std::shared_ptr<SparseTiledConvolutionImpl> mImpl;
    std::shared_ptr<SparseWeights> mSparse;
};

} // namespace VostraKVX

#endif
