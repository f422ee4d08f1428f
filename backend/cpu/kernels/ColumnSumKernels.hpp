#ifndef VOSTRAKVX_COLUMNSUMKERNELS_HPP
#define VOSTRAKVX_COLUMNSUMKERNELS_HPP

#include <sys/types.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// Per column of a packed 8-bit input tile and per depth block: the exact sum of
// the column's bytes times its input scale. dst holds blockCount rows of n
// floats per tile of n columns. The generic kernel reads any layout that
// `params` describes; the other two read the dot-product (12 x 4) and the
// matrix-multiply (10 x 8) layouts and may run only where those instructions
// exist.
void KVXInputColumnSumsInt8(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                            const InputSumParams* params);
void KVXInputColumnSumsInt8Sdot(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                const InputSumParams* params);
void KVXInputColumnSumsInt8I8mm(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                const InputSumParams* params);
// The dot-product layout (12 x 4) with AVX2 (the x86-64 tile's layout).
void KVXInputColumnSumsInt8Avx2(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                const InputSumParams* params);

} // namespace VostraKVX

#endif
