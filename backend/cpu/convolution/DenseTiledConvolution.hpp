#ifndef VOSTRAKVX_DENSETILEDCONVOLUTION_HPP
#define VOSTRAKVX_DENSETILEDCONVOLUTION_HPP

#include <memory>
#include <vector>
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/convolution/TiledConvolution.hpp"
#include "core/GatedAllocator.hpp"
#include "core/BufferAllocator.hpp"

namespace VostraKVX {

// The work split of a tiled convolution from its cost model.
TileConfig chooseTileSplit(const Convolution2DCommon* common, const Tensor* input, const Tensor* output, int threads,
                           Backend* backend);

// im2col tiles of 12 pixels times the packed weights; inputs {input, packed weight, bias}.
class DenseTiledConvolutionImpl : public TiledConvolutionImplBase {
public:
    DenseTiledConvolutionImpl(const Convolution2DCommon* common, Backend* backend);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    void packParameters(int* eP, int* lP, int* hP, const CPUKernelTable* core) override;
    // Outputs start.. start + count - 1 of a row (or column) that see the same part [f0, f1) of the window.
    struct WindowRun {
        int start, count, f0, f1;
    };

private:
    // At most 4 input channels: the weights applied to the input in place, row by row.
    ErrorCode resizeSmallDepth(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs);
    std::vector<WindowRun> mColumnRuns;
    std::vector<WindowRun> mRowParts;
    MemChunk mCopyLists;
    int mCopyListBytes = 0;
    int mCopyListEntries = 0;
    std::vector<float> mPost;
    KVXGatedVector<int> mEnds;
    KVXGatedVector<int> mPackEnds;
};

class DenseTiledConvolution : public TiledConvolutionBase {
public:
    // oc is the bias count; weightSize must be oc x ic x kernel size.
    DenseTiledConvolution(const Convolution2DCommon* common, Backend* backend, const float* weight, size_t weightSize,
                          const float* bias, size_t biasSize);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

private:
    DenseTiledConvolution(std::shared_ptr<ConvolutionResource> resource, const Convolution2DCommon* common,
                          Backend* backend);
    std::shared_ptr<DenseTiledConvolutionImpl> mImpl;
};

// Weights (and bias) arriving as inputs: packed again at every run.
class MultiInputTiledConvolution : public Execution {
public:
    MultiInputTiledConvolution(const Convolution2DCommon* common, Backend* backend);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::shared_ptr<Tensor> mPackedWeight;
    std::shared_ptr<Tensor> mTransposedWeight;
    std::shared_ptr<Tensor> mPaddedBias;
    std::shared_ptr<DenseTiledConvolutionImpl> mImpl;
    std::vector<Tensor*> mImplInputs;
    int mOutputCount = 0, mInputChannels = 0, mKernelSize = 0;
};

} // namespace VostraKVX

#endif
