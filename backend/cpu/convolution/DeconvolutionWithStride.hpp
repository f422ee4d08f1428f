#ifndef VOSTRAKVX_DECONVOLUTIONWITHSTRIDE_HPP
#define VOSTRAKVX_DECONVOLUTIONWITHSTRIDE_HPP

#include <map>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUDeconvolution.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// A transposed convolution whose kernel spans several strides, split into
// stride phases: each phase a stride-1 transposed convolution with its
// sub-kernel, run over 3 x 3 input tiles (Winograd for square sub-kernels).
class DeconvolutionWithStride : public DeconvolutionBiasBase {
public:
    struct StridePhase {
        std::shared_ptr<Tensor> weight;
        std::shared_ptr<Tensor> phaseOutput;
        int kernelWidth = 0, kernelHeight = 0;
        int offsetX = 0, offsetY = 0;
        std::shared_ptr<Tensor> transformedOutput;
        KVXGatedVector<float> transposedA; // 3 x a
        KVXGatedVector<float> transposedB; // a x a
        KVXGatedVector<float> matrixG;     // a x k
        int tileWidth = 0, tileHeight = 0;
        bool useWinograd = false;
        // The first Winograd phase of its tile width transforms the source tiles for all of them.
        bool transformsSource = false;
    };

    DeconvolutionWithStride(const Tensor* input, const Op* op, Backend* backend);
    ~DeconvolutionWithStride() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    void splitWeights(const float* weight);
    // The scratch of one resize, planned as backend tensors.
    ErrorCode planScratch(int eP, int icUp4, int ocUp4, int ocC4);
    // One group of eP tiles into part `part`'s tile block; then that block added into the output.
    void computeGroup(int part, int group, const float* input, int batch, int ih, int iw);
    void addGroup(int part, int group, float* output, int batch, int ih, int iw, int oh, int ow);

    std::shared_ptr<Tensor> mSourceTiles;
    std::shared_ptr<Tensor> mPackBuffer;
    std::map<int, std::shared_ptr<Tensor>, std::less<int>,
             KVXGatedAllocator<std::pair<const int, std::shared_ptr<Tensor>>>>
        mTransformedSources;
    std::shared_ptr<Tensor> mTileOutput;
    KVXGatedVector<StridePhase> mPhases;
    int mStrideX = 1, mStrideY = 1;
    int mInputCount = 0, mOutputCount = 0;
    int mThreads = 1;
    int mOutH = 0, mOutW = 0;
};

} // namespace VostraKVX

#endif
