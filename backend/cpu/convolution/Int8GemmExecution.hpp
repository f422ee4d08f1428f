#ifndef VOSTRAKVX_INT8GEMMEXECUTION_HPP
#define VOSTRAKVX_INT8GEMMEXECUTION_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/ConvInt8Resource.hpp"
#include "backend/cpu/convolution/TiledConvolution.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// int8 activations times packed int8 weights into float rows, one row per
// (output channel, kernel position): row r = (b * kxky + k) * 4 + l belongs to
// output channel 4b + l. Inputs: 0 the int8 NC4HW4 activations, 1 the weights
// packed by scatterInt8Weights(packed, w, SRC_UNIT, UNIT, ic, rows, 1, 4) with
// w[row][ic]; output 0 float NC4HW4 of `rows` channels over input 0's positions.
// rowOffsetsInt: one integer per row, times the row's scale added as its bias.
class Int8GemmExecution : public CPUConvolutionBase {
public:
    Int8GemmExecution(Backend* backend, std::shared_ptr<ConvInt8Resource> resource, const Op* op,
                      GemmInt8KernelSet::TileFn gemmKernel, KVXGatedVector<int32_t> rowOffsetsInt);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    int mThreadCount = 1;
    int mTileCount = 0;
    int mKernelX = 1, mKernelY = 1;
    int mUnit = 4, mSrcUnit = 16, mDstXUnit = 4;
    int mRows = 0;
    // Backend scratch planned at resize: per thread its tile, column sums and copy list.
    std::unique_ptr<Tensor> mIm2Col;
    std::unique_ptr<Tensor> mColumnSums;
    std::unique_ptr<Tensor> mCopyLists;
    KVXGatedVector<float> mRowScales;
    KVXGatedVector<float> mRowOffsets;
    KVXGatedVector<int32_t> mRowOffsetsInt;
    KVXGatedVector<float> mRowBias;
    std::shared_ptr<ConvInt8Resource> mResource;
    Im2ColLayout mIm2ColLayout;
    std::unique_ptr<ConvInt8QuantState> mQuantState;
    GemmInt8KernelSet::TileFn mGemmKernel;
    int mCopyListBytes = 0, mCopyListEntries = 0;
    // Weight scales, then weight offsets (-scale x zero point), ocUp each.
    KVXGatedVector<float> mDequant;
};

} // namespace VostraKVX

#endif
