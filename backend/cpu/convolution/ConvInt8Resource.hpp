#ifndef VOSTRAKVX_CONVINT8RESOURCE_HPP
#define VOSTRAKVX_CONVINT8RESOURCE_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/Backend.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// What an 8-bit convolution's weights give once: int8 weights (output channel
// major), per-channel scales, int32 bias, weight zero points and kernel sums,
// the clamp and the quantization written into the model. Shared by an
// execution, its clones and their quantization states.
struct ConvInt8Resource {
    KVXGatedVector<int32_t> weightKernelSums;
    std::shared_ptr<Tensor> weightInt8;
    std::shared_ptr<Tensor> biasInt32;
    std::shared_ptr<Tensor> scaleFloat;
    std::shared_ptr<Tensor> weightZeroPoints;
    bool relu = false;
    int32_t weightBits = 8;
    // True: scale and bias are final. False: weight scales and a float bias
    // (its bits in biasInt32), rescaled at every resize.
    bool fixedScales = true;
    bool asymmetricWeights = false;
    float inputScale = 0.0f;
    float outputScale = 0.0f;
    int32_t inputZeroPoint = 0;
    int32_t outputZeroPoint = 0;
    int8_t clampMin = -128;
    int8_t clampMax = 127;
    Backend* backend = nullptr;

    ~ConvInt8Resource();
    // Replaces a static tensor of this resource, releasing the old one.
    void replace(std::shared_ptr<Tensor>& slot, std::shared_ptr<Tensor> tensor);
};

// Empty on failure. `pack`: channel multiple of the per-channel tensors.
std::shared_ptr<ConvInt8Resource> makeConvInt8Resource(Backend* backend, const Op* op, int pack);

// What one execution derives from the resource and its tensors' quantization:
// int8 output = round(scaleFloat[c] * sum(x * w) + mBiasFloat[c]), clamped.
struct ConvInt8QuantState {
    std::shared_ptr<ConvInt8Resource> resource;
    float inputScale = 0.0f, outputScale = 0.0f;
    int32_t inputZeroPoint = 0, outputZeroPoint = 0;
    int8_t clampMin = 0, clampMax = 0;
    std::shared_ptr<Tensor> biasInt32;
    std::shared_ptr<Tensor> scaleFloat;
    std::shared_ptr<Tensor> mBiasFloat;
    bool valid = false;

    ConvInt8QuantState(std::shared_ptr<ConvInt8Resource> resource, Backend* backend);
    ~ConvInt8QuantState();
    // {scale, zero, min, max} of the input and the output tensor.
    void updateScales(const std::vector<float>& inputQuant, const std::vector<float>& outputQuant);

private:
    Backend* mBackend;
    bool mOwnsTensors = false;
};

} // namespace VostraKVX

#endif
