#ifndef VOSTRAKVX_RESIZEKERNELS_HPP
#define VOSTRAKVX_RESIZEKERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace VostraKVX {

// Separable bilinear and bicubic resampling: a sample kernel resamples one source
// row into a line through a table of clamped source pixels and fractions; a line
// kernel blends two or four lines into one output row. Float pixels are 4 lanes;
// 8-bit bilinear pixels 8 lanes (lines of int16), 8-bit bicubic 16 lanes (lines
// of float). `count` is the number of output pixels.
void KVXResizeBilinearSampleFloat(const float* src, float* dst, const int32_t* positions, const float* factors,
                                  const int8_t* zero, size_t count);
void KVXResizeBilinearLineFloat(float* dst, const float* row0, const float* row1, const float* factor,
                                const int8_t* zero, size_t count);
void KVXResizeCubicSampleFloat(const float* src, float* dst, const int32_t* positions, const float* factors,
                               const int8_t* zero, size_t count);
void KVXResizeCubicLineFloat(float* dst, const float* row0, const float* row1, const float* row2,
                             const float* row3, const float* factor, const int8_t* zero, size_t count);
void KVXResizeBilinearSampleInt8(const int8_t* src, int16_t* dst, const int32_t* positions, const float* factors,
                                 const int8_t* zero, size_t count);
void KVXResizeBilinearLineInt8(int8_t* dst, const int16_t* row0, const int16_t* row1, const float* factor,
                               const int8_t* zero, size_t count);
void KVXResizeCubicSampleInt8(const int8_t* src, float* dst, const int32_t* positions, const float* factors,
                              const int8_t* zero, size_t count);
void KVXResizeCubicLineInt8(int8_t* dst, const float* row0, const float* row1, const float* row2,
                            const float* row3, const float* factor, const int8_t* zero, size_t count, ssize_t min,
                            ssize_t max);

// The four bicubic tap weights (taps x0-1 .. x0+2) of fraction t, as the float
// kernels and as the 8-bit kernels evaluate them.
void KVXCubicWeightsFloat(float t, float* w);
void KVXCubicWeightsInt8(float t, float* w);

} // namespace VostraKVX

#endif
