#ifndef VOSTRAKVX_DENSETILEDCONVINT8_HPP
#define VOSTRAKVX_DENSETILEDCONVINT8_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/ConvInt8Resource.hpp"
#include "backend/cpu/convolution/TiledConvolution.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

struct CPUInt8KernelTable;

// The packed int8 weights the 8-bit tiles read, grouped by the tile's UNIT
// output channels (4 generic, 8 with the dot-product and 8-bit
// matrix-multiply tiles): shape [ceil(oc / UNIT), depthUnits, UNIT, SRC_UNIT],
// zero-filled. Weight w[k][j][p] (output k, input j, kernel position p, the
// source order oc-ic-kh-kw) lands at the depth of input channel j at position
// p in the im2col order: kernel position major, then channel block of `pack`,
// then channel. depthUnits = int8DepthUnits(ic, kxky, SRC_UNIT, pack).
int int8DepthUnits(int ic, int kxky, int srcUnit, int pack);
void scatterInt8Weights(Tensor* packed, const int8_t* weights, int srcUnit, int unit, int ic, int oc, int kxky,
                        int pack);
// Packs `weights` (oc x ic x kxky int8, oc from `common`) for the backend's
// tile into a new STORAGE_STATIC tensor `packed`; false when memory fails.
bool packInt8Weights(Backend* backend, const Convolution2DCommon* common, std::shared_ptr<Tensor> weights,
                     std::shared_ptr<Tensor>& packed);

// The dense 8-bit convolution: im2col tiles of output positions packed for the
// processor's tile, times the packed weights, requantized to int8 (or float).
class DenseTiledConvInt8 : public CPUConvolutionBase {
public:
    DenseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

private:
    // A clone: shares the packed resource, no packing.
    DenseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource, bool packed);
    void computeTiles(int t, int tileStart, int tileEnd, int ocStart, int channelBlocks, const Tensor* input,
                      Tensor* output) const;

    std::shared_ptr<ConvInt8Resource> mResource;
    std::shared_ptr<ConvInt8QuantState> mQuantState;
    Im2ColLayout mIm2ColLayout;
    GemmInt8KernelSet::TileFn mGemmKernel = nullptr;
    int mUnit = 4, mSrcUnit = 16, mDstXUnit = 4;
    int mTileCount = 0;
    int mTileBlocks = 1;
    int mThreads = 1;
    bool mSplitByOutputChannels = false;
    int mOutBytes = 1;
    int mPositions = 0;
    int mCopyListBytes = 0;
    int mCopyListEntries = 0;
    size_t mTileBytes = 0;
    // Backend scratch planned at resize: per thread its copy list, tile and column sums.
    std::unique_ptr<Tensor> mCopyLists;
    std::unique_ptr<Tensor> mIm2Col;
    std::unique_ptr<Tensor> mInputSums;
    KVXGatedVector<int> mThreadEnds;
    KVXGatedVector<float> mWeightOffsets;
    KVXGatedVector<int> mPadDepths; // depth bytes of a tile column that hold no input channel
    float mInputScale = 0.0f;
    int mWeightInputs = 0;
};

} // namespace VostraKVX

#endif
