#ifndef VOSTRAKVX_COPYKERNELS_HPP
#define VOSTRAKVX_COPYKERNELS_HPP

#include <stddef.h>
#include <stdint.h>

namespace VostraKVX {

// Strided element copies: dst[i * dstStride] = src[i * srcStride] for i < count.
// Strides may be zero or negative; a count of 0 or less copies nothing.
void KVXCopyStrided32(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride);
void KVXCopyStrided16(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride);
void KVXCopyStrided8(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride);

// Contiguous destination: srcStride 1 copies, any other stride repeats src[0].
// Callers pass dstStride 1 and srcStride 0 or 1.
void KVXCopyOrBroadcast32(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride);
void KVXCopyOrBroadcast16(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride);
void KVXCopyOrBroadcast8(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride);

// Runs of 4-float blocks, strides in floats: copy, or add lane by lane.
void KVXCopyC4WithStrideFloat(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count);
void KVXAddC4WithStrideFloat(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count);

} // namespace VostraKVX

#endif
