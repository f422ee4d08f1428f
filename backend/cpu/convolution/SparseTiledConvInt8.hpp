#ifndef VOSTRAKVX_SPARSETILEDCONVINT8_HPP
#define VOSTRAKVX_SPARSETILEDCONVINT8_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/ConvInt8Resource.hpp"
#include "backend/cpu/convolution/TiledConvolution.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"

namespace VostraKVX {

// The kept weights of a mostly-zero 8-bit convolution, shared with clones.
struct SparseInt8Weights {
    std::shared_ptr<Tensor> nnzPerBlock;
    std::shared_ptr<Tensor> dataOffsets;
    int blockOC = 1;
    CPUInt8KernelTable::SparseMatMulFn kernel = nullptr;
    Backend* backend = nullptr;
    ~SparseInt8Weights();
};

// The 8-bit convolution over weights that are mostly zero: im2col tiles of eP
// output positions times only the depth positions where a block of output
// channels has a weight, requantized to int8.
class SparseTiledConvInt8 : public CPUConvolutionBase {
public:
    SparseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

    // The block of output channels the kernels serve: 4 for a multiple of 4,
    // else 1 (the packing follows the kernel).
    static int normalisedBlock(int modelBlock);
    int blockOC() const {
        return mSparse != nullptr ? mSparse->blockOC : 0;
    }

private:
    SparseTiledConvInt8(Backend* backend, const Op* op, std::shared_ptr<ConvInt8Resource> resource,
                        std::shared_ptr<SparseInt8Weights> sparse);
    bool reorderWeight(Backend* backend, int modelBlock);
    void computeTile(int t, int tile, const Tensor* input, Tensor* output) const;

    std::shared_ptr<ConvInt8Resource> mResource;
    std::shared_ptr<ConvInt8QuantState> mQuantState;
    std::shared_ptr<SparseInt8Weights> mSparse;
    Im2ColLayout mIm2ColLayout;
    int mInputChannels = 0;
    int mEP = 16;
    int mDepth = 0;
    int mPositions = 0;
    int mTileCount = 0;
    int mThreads = 1;
    int mCopyListBytes = 0;
    int mCopyListEntries = 0;
    // Backend scratch planned at resize: per thread its copy list and tile.
    std::unique_ptr<Tensor> mCopyLists;
    std::unique_ptr<Tensor> mTiles;
    QuantPostParams mPost;
};

} // namespace VostraKVX

#endif
