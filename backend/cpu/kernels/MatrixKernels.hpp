#ifndef VOSTRAKVX_MATRIXKERNELS_HPP
#define VOSTRAKVX_MATRIXKERNELS_HPP

#include <stddef.h>

namespace VostraKVX {

// Element-wise over `height` rows of widthC4 4-float blocks; strides in floats
// (0 repeats one row). C may equal A or B.
void KVXMatrixAddC4Float(float* C, const float* A, const float* B, size_t widthC4, size_t cStride, size_t aStride,
                         size_t bStride, size_t height);
void KVXMatrixSubC4Float(float* C, const float* A, const float* B, size_t widthC4, size_t cStride, size_t aStride,
                         size_t bStride, size_t height);
void KVXMatrixProductC4Float(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                             size_t aStride, size_t bStride, size_t height);
// The same over any row width.
void KVXMatrixAddFloat(float* C, const float* A, const float* B, size_t width, size_t cStride, size_t aStride,
                       size_t bStride, size_t height);
void KVXMatrixSubFloat(float* C, const float* A, const float* B, size_t width, size_t cStride, size_t aStride,
                       size_t bStride, size_t height);
void KVXMatrixProductFloat(float* C, const float* A, const float* B, size_t width, size_t cStride, size_t aStride,
                           size_t bStride, size_t height);
// Lane-wise running maximum of 2 * count 4-float vectors into maxC4[0..3];
// NaN propagates.
void KVXMaxC4Float(const float* src, float* maxC4, size_t count);

} // namespace VostraKVX

#endif
