#ifndef VOSTRAKVX_CHANNELVARIANTS_HPP
#define VOSTRAKVX_CHANNELVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float channel-blocked kernels of the float table (PReLU, scale and bias,
// bias and clamp), one record per variant.
struct ChannelKernelSet {
    void (*preluC4)(float* dst, const float* src, const float* slope, size_t planeCount, size_t channelQuads);
    void (*scaleBiasC4)(float* dst, const float* src, const float* bias, const float* scale, size_t planeCount,
                        size_t channelQuads);
    void (*addBiasClamp)(float* C, const float* A, const float* bias, size_t width, size_t cStride, size_t aStride,
                         size_t height, const float* parameters);
};

const KernelFamily<ChannelKernelSet>& KVXChannelFamily();

} // namespace VostraKVX

#endif
