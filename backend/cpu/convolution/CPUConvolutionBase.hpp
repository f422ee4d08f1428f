#ifndef VOSTRAKVX_CPUCONVOLUTIONBASE_HPP
#define VOSTRAKVX_CPUCONVOLUTIONBASE_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/Backend.hpp"

namespace VostraKVX {

// How a tiled convolution splits its work over threads.
struct TileConfig {
    bool parallelOverChannels = false;
    int32_t tileSize = 1;
    int32_t tilePack = 1;
    int32_t channelPack = 1;
    float cost = 0.0f;
};

// Packed weights and padded bias of one convolution, made once and shared
// with clones.
struct ConvolutionResource {
    std::shared_ptr<Tensor> weight;
    std::shared_ptr<Tensor> bias;
    int32_t weightBits = 32;
    std::shared_ptr<Tensor> dequant;
    Backend* backend = nullptr;
    int32_t outputBlocks = 0;
    int32_t depthBlocks = 0;
    int32_t depthPack = 0;
    int32_t outputPack = 0;

    // Bias padded with zeros to a multiple of the pack, in static storage.
    // False after a message when the memory cannot be had.
    bool copyBias(const float* bias, int count);
};

// What every CPU convolution shares: the window geometry read in place from
// the model, the pads of the current shapes and the work split.
class CPUConvolutionBase : public Execution {
public:
    CPUConvolutionBase(const Convolution2DCommon* common, Backend* backend);
    ~CPUConvolutionBase() override = default;

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override = 0;

    // {output scale, bias multiplier, lower clamp, upper clamp}
    std::vector<float> makePostParams() const;

    inline const Convolution2DCommon* common() const {
        return mCommon;
    }
    inline int padX() const {
        return mPadX;
    }
    inline int padY() const {
        return mPadY;
    }
    inline const TileConfig& tileConfig() const {
        return mTileConfig;
    }
    inline void setTileConfig(const TileConfig& config) {
        mTileConfig = config;
    }

protected:
    TileConfig mTileConfig;
    const Convolution2DCommon* mCommon;
    int32_t mPadX = 0;
    int32_t mPadY = 0;
};

// strcmp of a searched key against an attribute's key.
int compareArgumentKey(const char* key, const Attribute* entry);
// True when at least a fifth of the weights are zero, as the sparse
// description's "NNZElement" says; false without one.
bool isSparseEnough(const Convolution2DParam* conv);

} // namespace VostraKVX

#endif
