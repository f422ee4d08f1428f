/*
 * Checks float matrix kernels against plain scalar arithmetic: add, subtract and multiply with
 * independent strides, and a running maximum over groups of four floats. The first test draws
 * fresh random inputs for each shape, runs the kernel once, then compares three whole destination
 * rows, padding included. The second works out its reference before the call, because the kernel
 * updates the maxima in place.
 */
#include <math.h>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"

using namespace VostraKVX;

namespace {

// Arguments run destination, A, B, width, destination stride, A stride, B stride, height. Strides
// count floats, and the destination's stride comes before A's.
typedef void (*MatrixFn)(float*, const float*, const float*, size_t, size_t, size_t, size_t, size_t);

// Every width 0..40 with row strides wider than the rows, B's stride 0 (one
// row for all) or not, separate and in place; C's padding must stay untouched.
TEST(MatrixKernels, ElementWiseOverEveryWidthAndStride) {
    struct Case {
        MatrixFn fn;
        float (*op)(float, float);
    };
    const Case cases[] = {
        {KVXMatrixAddFloat, [](float a, float b) { return a + b; }},
        {KVXMatrixSubFloat, [](float a, float b) { return a - b; }},
        {KVXMatrixProductFloat, [](float a, float b) { return a * b; }},
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    for (auto& k : cases) {
        for (size_t width = 0; width <= 40; ++width) {
            for (size_t height : {0, 1, 3}) {
                for (size_t bStride : {(size_t)0, width + 3}) {
                    for (int inPlace = 0; inPlace < 2; ++inPlace) {
                        const size_t aStride = width + 5, cStride = inPlace ? aStride : width + 2;
                        std::vector<float> A(aStride * 3 + 1), B((width + 3) * 3 + 1), C(cStride * 3 + 1, 7.0f);
                        for (auto& v : A) v = dist(rng);
                        for (auto& v : B) v = dist(rng);
                        const auto A0 = A;
                        float* c = inPlace ? A.data() : C.data();
                        k.fn(c, A.data(), B.data(), width, cStride, aStride, bStride, height);
                        for (size_t y = 0; y < 3; ++y) {
                            for (size_t x = 0; x < cStride; ++x) {
                                const size_t i = y * cStride + x;
                                // Cells past the width or height must keep their old value: A's
                                // saved contents in place, 7 otherwise. With width 5 and height 1,
                                // only indices 0 to 4 may change.
                                float e = inPlace ? A0[i] : 7.0f;
                                if (y < height && x < width) {
                                    // A0 is needed because an in-place call has already
                                    // overwritten A.
                                    e = k.op(A0[y * aStride + x], B[y * bStride + x]);
                                }
                                ASSERT_EQ(e, c[i]) << width << " " << height << " " << y << " " << x;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(MatrixKernels, RunningMaximumPerLane) {
    for (size_t count = 0; count <= 5; ++count) {
        // One count covers eight floats, two per lane. The four extra floats must not be read into
        // the result: at count 0, lane 0 has to stay -100 although src[0] is -14.
        std::vector<float> src(8 * count + 4, 0.0f);
        for (size_t i = 0; i < src.size(); ++i) src[i] = (float)((i * 13) % 29) - 14.0f;
        float mx[4] = {-100.0f, 3.0f, -100.0f, 100.0f};
        float emx[4];
        for (int k = 0; k < 4; ++k) {
            emx[k] = mx[k];
            for (size_t j = 0; j < 2 * count; ++j) {
                emx[k] = fmaxf(emx[k], src[4 * j + k]);
            }
        }
        KVXMaxC4Float(src.data(), mx, count);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(emx[k], mx[k]) << count;
        }
    }
    // Lane 1 meets NaN first and 5 second, so the NaN has to survive a later ordinary value. fmaxf
    // would drop it, hence no reference loop here.
    float nan[8] = {1, NAN, 2, 3, 4, 5, 6, 7};
    float m[4] = {0, 0, 0, 0};
    KVXMaxC4Float(nan, m, 1);
    EXPECT_TRUE(isnan(m[1]));
    EXPECT_EQ(6.0f, m[2]);
}

} // namespace
