#ifndef VOSTRAKVX_TRANSPOSEKERNELS_HPP
#define VOSTRAKVX_TRANSPOSEKERNELS_HPP

#include <stdint.h>

namespace VostraKVX {

// dims = {rows, columns, srcStride, dstStride} in elements, strides positive:
// dst[j * dstStride + i] = src[i * srcStride + j] for i < rows, j < columns.
// Whole blocks (4 x 4, or 8 x 8 for 16-bit) go through the block kernels, the
// edges element by element.
void KVXTranspose32(int32_t* dst, const int32_t* src, const int32_t* dims);
void KVXTranspose16(int16_t* dst, const int16_t* src, const int32_t* dims);

} // namespace VostraKVX

#endif
