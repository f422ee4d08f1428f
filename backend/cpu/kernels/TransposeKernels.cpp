/*
 * Transposes strided matrices by handing whole K x K blocks to a block kernel and copying the
 * remaining edges one element at a time.
 */
#include "backend/cpu/kernels/TransposeKernels.hpp"

#include <stddef.h>
#include "backend/cpu/kernels/PackKernels.hpp"

namespace VostraKVX {

template <typename T, int K>
static void _transpose(T* dst, const T* src, const int32_t* dims, void (*unit)(T*, const T*, const int32_t*)) {
    const ptrdiff_t rows = dims[0];
    const ptrdiff_t columns = dims[1];
    const ptrdiff_t srcStride = dims[2];
    const ptrdiff_t dstStride = dims[3];
    ptrdiff_t rowsFull = 0;
    ptrdiff_t columnsFull = 0;
    // With fewer than K rows or columns both counts stay 0 and the first loop copies everything.
    // For 10 rows, 9 columns and K = 4, the first loop takes column 8 over all 10 rows and the
    // second takes rows 8 and 9 over columns 0 to 7.
    if (rows >= K && columns >= K) {
        unit(dst, src, dims);
        rowsFull = rows / K * K;
        columnsFull = columns / K * K;
    }
    for (ptrdiff_t j = columnsFull; j < columns; ++j) {
        for (ptrdiff_t i = 0; i < rows; ++i) {
            dst[j * dstStride + i] = src[i * srcStride + j];
        }
    }
    for (ptrdiff_t i = rowsFull; i < rows; ++i) {
        for (ptrdiff_t j = 0; j < columnsFull; ++j) {
            dst[j * dstStride + i] = src[i * srcStride + j];
        }
    }
}

void KVXTranspose32(int32_t* dst, const int32_t* src, const int32_t* dims) {
    _transpose<int32_t, 4>(dst, src, dims, KVXTranspose32Unit);
}

void KVXTranspose16(int16_t* dst, const int16_t* src, const int32_t* dims) {
    _transpose<int16_t, 8>(dst, src, dims, KVXTranspose16Unit);
}

} // namespace VostraKVX
