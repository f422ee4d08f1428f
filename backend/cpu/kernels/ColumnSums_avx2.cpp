// Column sums of the dot-product layout (per depth step 12 columns of 4
// bytes), the layout of the AVX2 8-bit tile. Built with -mavx2 -mfma, so
// this source uses nothing but intrinsics and plain code.

#include "backend/cpu/kernels/ColumnSumKernels.hpp"

#include <string.h>

#if !defined(__AVX2__) || !defined(__FMA__)
#error "ColumnSums_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>

namespace VostraKVX {

static const int kTileColumns = 12;
static const int kStepBytes = 48;

// Four columns' 4-byte slots -> their four exact sums.
static inline __m128i _sumWords(__m128i v) {
    return _mm_madd_epi16(_mm_maddubs_epi16(_mm_set1_epi8(1), v), _mm_set1_epi16(1));
}

void KVXInputColumnSumsInt8Avx2(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                const InputSumParams* params) {
    const int64_t depth = params->depthUnits;
    const int64_t blocks = params->blockCount > 0 ? params->blockCount : 1;
    const int64_t blockSteps = depth / blocks;
    const int64_t single = params->singleScale;
    for (int64_t first = 0; first < realColumns; first += kTileColumns) {
        const int64_t n = realColumns - first < kTileColumns ? realColumns - first : kTileColumns;
        const int8_t* tile = packedA + (first / kTileColumns) * depth * kStepBytes;
        for (int64_t b = 0; b < blocks; ++b) {
            __m128i acc[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
            const int8_t* step = tile + b * blockSteps * kStepBytes;
            for (int64_t s = 0; s < blockSteps; ++s, step += kStepBytes) {
                // The last tile reads only its columns' slots, through a zero-filled step.
                int8_t part[kStepBytes] = {};
                const int8_t* from = step;
                if (n < kTileColumns) {
                    ::memcpy(part, step, (size_t)(4 * n));
                    from = part;
                }
                for (int q = 0; q < 3; ++q) {
                    const __m128i v = _mm_loadu_si128((const __m128i*)(const void*)(from + 16 * q));
                    acc[q] = _mm_add_epi32(acc[q], _sumWords(v));
                }
            }
            int32_t sums[kTileColumns];
            for (int q = 0; q < 3; ++q) {
                _mm_storeu_si128((__m128i*)(void*)(sums + 4 * q), acc[q]);
            }
            for (int64_t j = 0; j < n; ++j) {
                dst[b * n + j] = (float)sums[j] * (single != 0 ? scale[0] : scale[first + j]);
            }
        }
        dst += n * blocks;
    }
}

} // namespace VostraKVX
