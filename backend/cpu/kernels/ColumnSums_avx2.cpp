// Column sums of the generic 8-bit layout (4 columns of 16 bytes per depth
// step) with AVX2; other layouts go to the generic kernel. Built with
// -mavx2 -mfma, so this source uses nothing but intrinsics and plain code.

#include "backend/cpu/kernels/ColumnSumKernels.hpp"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "ColumnSums_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>

namespace VostraKVX {

void KVXInputColumnSumsInt8Avx2(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                                const InputSumParams* params) {
    if (params->tileColumns != 4 || params->unitBytes != 16) {
        KVXInputColumnSumsInt8(dst, packedA, scale, realColumns, params);
        return;
    }
    const int64_t depth = params->depthUnits;
    const int64_t blocks = params->blockCount > 0 ? params->blockCount : 1;
    const int64_t blockSteps = depth / blocks;
    const int64_t single = params->singleScale;
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const int8_t* tile = packedA;
    const float* columnScale = scale;
    for (int64_t remain = realColumns; remain > 0;) {
        const int64_t n = remain < 4 ? remain : 4;
        for (int64_t b = 0; b < blocks; ++b) {
            // Lanes 0-3: column 0, 4-7: column 1 (first vector); columns 2, 3 in the second.
            __m256i acc01 = _mm256_setzero_si256(), acc23 = _mm256_setzero_si256();
            const int8_t* step = tile + b * blockSteps * 64;
            for (int64_t s = 0; s < blockSteps; ++s, step += 64) {
                __m256i c01 = _mm256_loadu_si256((const __m256i*)step);
                __m256i c23 = _mm256_loadu_si256((const __m256i*)(step + 32));
                acc01 = _mm256_add_epi32(acc01, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, c01), ones16));
                acc23 = _mm256_add_epi32(acc23, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, c23), ones16));
            }
            // Each 128-bit half holds one column's four partial sums.
            __m256i pairs = _mm256_hadd_epi32(acc01, acc23); // c0 c0 c2 c2 | c1 c1 c3 c3
            __m256i sums = _mm256_hadd_epi32(pairs, pairs);  // c0 c2 c0 c2 | c1 c3 c1 c3
            int32_t lanes[8];
            _mm256_storeu_si256((__m256i*)lanes, sums);
            const int32_t column[4] = {lanes[0], lanes[4], lanes[1], lanes[5]};
            for (int64_t j = 0; j < n; ++j) {
                dst[b * n + j] = (float)column[j] * (single != 0 ? scale[0] : columnScale[j]);
            }
        }
        tile += params->tileStride;
        dst += n * blocks;
        columnScale += n;
        remain -= n;
    }
}

} // namespace VostraKVX
