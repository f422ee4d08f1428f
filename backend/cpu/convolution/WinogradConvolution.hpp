#ifndef VOSTRAKVX_WINOGRADCONVOLUTION_HPP
#define VOSTRAKVX_WINOGRADCONVOLUTION_HPP

#include <stddef.h>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// The Winograd unit a convolution should run with; unit 0 means the direct
// form is cheaper.
struct WinogradChoice {
    TileConfig tile;
    int32_t unit = 0;
};

// A square k x k, stride-1, dilation-1 float convolution as F(unit, k): the
// output is cut into unit x unit tiles whose transformed windows are multiplied
// position by position with pre-transformed weights through the packed matrix
// multiply, and transformed back.
class WinogradConvolutionBase : public CPUConvolutionBase {
public:
    WinogradConvolutionBase(const Convolution2DCommon* common, Backend* backend) : CPUConvolutionBase(common, backend) {
    }
    ~WinogradConvolutionBase() override = default;

    static bool canUse(const Convolution2DCommon* common);
    // Compares the multiply count of each admissible unit with the direct form.
    static WinogradChoice bestUnit(const Convolution2DCommon* common, const Tensor* input, const Tensor* output,
                                   int threadNumber, Backend* backend, const TileConfig& tile);
    // weight: oc x ic x k x k floats; the caller owns the result.
    static WinogradConvolutionBase* create(const Convolution2DCommon* common, const Tensor* input,
                                           const Tensor* output, Backend* backend, const float* weight,
                                           size_t weightSize, const float* bias, size_t biasSize,
                                           WinogradChoice choice);

protected:
    std::shared_ptr<ConvolutionResource> mResource;
    std::shared_ptr<Tensor> mTransformA;
    std::shared_ptr<Tensor> mTransformB;
    std::shared_ptr<Tensor> mTileBuffer;
    std::shared_ptr<Tensor> mTransformBuffer;
    std::shared_ptr<Tensor> mGemmBuffer;
    WinoSourcePackTransformFn mSourcePackTransform = nullptr;
    WinoSourceTransformFn mSourceTransform = nullptr;
    std::shared_ptr<std::vector<WinoDestTransformFn>> mDestTransforms;
    std::vector<float> mPostParameters;
};

class PackedWinogradConvolution : public WinogradConvolutionBase {
public:
    PackedWinogradConvolution(const Convolution2DCommon* common, const Tensor* input, const Tensor* output,
                              Backend* backend, const float* weight, size_t weightSize, const float* bias,
                              size_t biasSize, WinogradChoice choice);
    ~PackedWinogradConvolution() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* backend, const Op* op, Execution** dst) override;

private:
    PackedWinogradConvolution(const PackedWinogradConvolution& from, const Convolution2DCommon* common,
                              Backend* backend);
    void _allocScratch(int threads);
    void _tileTask(int part, const float* input, float* output) const;

    // The geometry of the current shapes, set by onResize.
    int mUnit = 0, mAlpha = 0;
    int mIc = 0, mOc = 0, mBatch = 0, mIw = 0, mIh = 0, mOw = 0, mOh = 0;
    int mWUnit = 0, mHUnit = 0, mTiles = 0;
    KVXGatedVector<int> mTileEnds;
    KVXGatedVector<int> mBiasEnds;
    int mTileTaskParts = 0;
    int mBiasTaskParts = 0;
};

} // namespace VostraKVX

#endif
