/*
 * Sums each column's bytes per depth block of packed 8-bit tiles and scales the sums, taking the
 * tile shape from the parameters at run time.
 */
#include "backend/cpu/kernels/ColumnSumKernels.hpp"

namespace VostraKVX {

void KVXInputColumnSumsInt8(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                            const InputSumParams* params) {
    const int64_t depth = params->depthUnits;
    const int64_t blocks = params->blockCount > 0 ? params->blockCount : 1;
    const int64_t blockSteps = depth / blocks;
    const int64_t tileColumns = params->tileColumns;
    const int64_t unitBytes = params->unitBytes;
    const int64_t stepBytes = tileColumns * unitBytes;
    // With zero columns per tile, n would be 0 and remain would never shrink.
    if (tileColumns <= 0) {
        return;
    }
    const int8_t* tile = packedA;
    const float* columnScale = scale;
    for (int64_t remain = realColumns; remain > 0;) {
        const int64_t n = remain < tileColumns ? remain : tileColumns;
        for (int64_t b = 0; b < blocks; ++b) {
            for (int64_t j = 0; j < n; ++j) {
                int32_t sum = 0;
                for (int64_t s = b * blockSteps; s < (b + 1) * blockSteps; ++s) {
                    // In a 12 x 4 layout, step 2 of column 3 starts at byte 2 * 48 + 3 * 4 = 108.
                    const int8_t* unit = tile + s * stepBytes + j * unitBytes;
                    for (int64_t k = 0; k < unitBytes; ++k) {
                        sum += unit[k];
                    }
                }
                dst[b * n + j] = (float)sum * (params->singleScale != 0 ? scale[0] : columnScale[j]);
            }
        }
        // Input moves by the full stride, output only by the columns used: 14 columns in tiles of
        // 12 give rows of 12, then rows of 2.
        tile += params->tileStride;
        dst += n * blocks;
        columnScale += n;
        remain -= n;
    }
}

} // namespace VostraKVX
