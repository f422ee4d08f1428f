#ifndef VOSTRAKVX_KERNELTYPES_HPP
#define VOSTRAKVX_KERNELTYPES_HPP

// Parameter records and function types shared by the CPU kernels and the two
// kernel tables. Plain data only: the sources built with extra -march flags
// include this header as well.
//
// Numeric contract of every kernel, every variant and every test:
// - Results the operator definitions fix (exact formulas, integer and 8-bit
//   arithmetic, rounding rules, data movement) are bit-exact against the
//   per-element definition on every variant.
// - Float kernels whose summation order is free (GEMM, convolutions,
//   Winograd, reductions) may use fused multiply-add, written explicitly
//   (everything builds with -ffp-contract=off). They are checked against a
//   double-precision reference: |result - reference| <= kKVXFloatSumTolerance
//   * (sum of |terms| + 1), the terms being the products and addends the
//   definition sums. Where a test needs bit equality it feeds integer-valued
//   inputs small enough that every partial sum is exact.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace VostraKVX {

// Relative bound of the free-order float kernels (see above).
static const double kKVXFloatSumTolerance = 1e-5;

// The type of a table member that holds no kernel in this system and has no
// caller here, so no argument form either.
typedef void (*KVXAbsentKernelFn)();

namespace CV {
struct Point;
}

// Post-treatment of the 8-bit matrix-multiply, sparse and depthwise kernels.
struct QuantPostParams {
    const float* scale = nullptr;
    const float* bias = nullptr;
    int32_t maxValue = 127;
    int32_t minValue = -128;
    int32_t int8Output = 0;
    float roundPositive = 0.5f;
    float roundNegative = -0.5f;
    const float* inputSums = nullptr;
    const float* weightBiasTerms = nullptr;
    const float* floatMinMax = nullptr;
    size_t weightBlocks = 1;
    const int32_t* biasInt32 = nullptr;
    const float* inputScales = nullptr;
    const float* reserved = nullptr;
};

// Describes a packed 8-bit input tile for the column sums.
struct InputSumParams {
    int64_t depthUnits;
    int64_t tileStride;
    int64_t tileColumns;
    int64_t unitBytes;
    int64_t blockCount;
    int64_t singleScale;
};

// Parameters of the matrix-vector kernels.
struct SingleMatMulParam {
    int32_t e;
    int32_t l;
    int32_t h;
    int32_t numberThread;
    bool transposeA;
    bool transposeB;
};

// Parameters of the 8-bit element kernels (binary, PReLU).
struct QuantElementParams {
    const float* inputScale;
    const float* outputScale;
    const int64_t* inputZeroPoint;
    const int64_t* outputZeroPoint;
    int64_t minValue;
    int64_t maxValue;
};

// What an 8-bit unary element kernel is given; the zero points are integers
// used as signed 8-bit values.
struct UnaryInt8Parameters {
    const float* inputScale;
    const float* outputScaleInverse;
    const int64_t* inputZero;
    const int64_t* outputZero;
};

typedef void (*SparseMatMulFn)(float* C, const float* A, const float* values, size_t eSize, const size_t* parameter,
                               const float* postParameters, const float* bias, const int32_t* counts,
                               const int32_t* deltas);
typedef void (*WinoSourceTransformFn)(const float* src, float* dst, size_t srcLineStride, size_t dstLineStride,
                                      size_t srcElemStride, size_t dstElemStride);
typedef void (*WinoSourcePackTransformFn)(float* src, float* dst, size_t dstLineStride);
typedef void (*WinoDestTransformFn)(const float* src, float* dst, size_t, size_t, size_t srcLineStride,
                                    size_t dstLineStride, size_t srcElemStride, size_t dstElemStride);
typedef void (*BinaryElementFn)(void* dst, const void* src0, const void* src1, int count, int broadcastFlag);
typedef void (*UnaryFloatFn)(float* dst, const float* src, size_t count);
typedef void (*UnaryInt8Fn)(int8_t* dst, const int8_t* src, size_t count, const UnaryInt8Parameters* params);

} // namespace VostraKVX

#endif
