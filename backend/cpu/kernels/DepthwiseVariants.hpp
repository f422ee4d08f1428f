#ifndef VOSTRAKVX_DEPTHWISEVARIANTS_HPP
#define VOSTRAKVX_DEPTHWISEVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float depthwise kernels of the float table, one record per variant.
struct DepthwiseKernelSet {
    void (*depthwiseUnit)(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                          size_t weightYStep, size_t dilateXStep, size_t dilateYStep);
    void (*depthwiseLine)(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep,
                          size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height,
                          size_t srcHStep, size_t dstHStep);
    void (*depthwise3x3WinoMultiply)(const float* const* rows, const float* weight, float* dst, int rowCount,
                                     int width, const float* bias, const float* postParameters);
    void (*depthwise3x3WinoSource)(const float* src, float* dst, int end, int width, int pad, int count,
                                   int start);
    void (*depthwise3x3WinoMultiply3Rows)(const float* const* rows, const float* weight, float* dst, size_t width,
                                          const float* bias, const float* postParameters);
    void (*deconvDepthwiseUnit)(const float* src, float* dst, const float* weight, size_t fw, size_t fh,
                                size_t weightYStep, size_t dilateXStep, size_t dilateYStep);
};

const KernelFamily<DepthwiseKernelSet>& KVXDepthwiseFamily();

} // namespace VostraKVX

#endif
