/*
 * Checks the full transpose kernels element by element over sizes on and around multiples of 4 and
 * 8, with and without row padding.
 */
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/TransposeKernels.hpp"

using namespace VostraKVX;

namespace {

template <typename T>
void checkTranspose(void (*kernel)(T*, const T*, const int32_t*)) {
    std::mt19937 rng(11);
    const int sizes[] = {1, 3, 4, 5, 7, 8, 9, 13, 16, 17};
    for (int rows : sizes) {
        for (int columns : sizes) {
            for (int pad : {0, 3}) {
                const int srcStride = columns + pad;
                // The two paddings differ, so a kernel that mixes up the strides fails. With 3
                // rows, 5 columns and pad 3 the strides are 8 and 9, and source element 2 * 8 + 4
                // = 20 goes to 4 * 9 + 2 = 38.
                const int dstStride = rows + 2 * pad;
                std::vector<T> src((size_t)rows * srcStride);
                for (auto& v : src) {
                    v = (T)rng();
                }
                const T fill = (T)0x5A5A;
                std::vector<T> dst((size_t)columns * dstStride, fill);
                const int32_t dims[4] = {rows, columns, srcStride, dstStride};
                kernel(dst.data(), src.data(), dims);
                for (int j = 0; j < columns; ++j) {
                    // The loop runs over the whole destination stride, so the padding after each
                    // row must still hold the fill.
                    for (int i = 0; i < dstStride; ++i) {
                        const T expected = i < rows ? src[(size_t)i * srcStride + j] : fill;
                        ASSERT_EQ(dst[(size_t)j * dstStride + i], expected)
                            << rows << "x" << columns << " pad " << pad << " at " << j << "," << i;
                    }
                }
            }
        }
    }
}

} // namespace

TEST(TransposeKernels, MatchThePlainTransposeOverEveryTail) {
    checkTranspose<int32_t>(KVXTranspose32);
    checkTranspose<int16_t>(KVXTranspose16);
}
