/*
 * Checks the Winograd source, source-pack and destination transforms of each kernel variant
 * against plain matrix products in double. The choosers of a variant are asked for a function,
 * which then runs over random data at given strides. The results are compared with the matrices
 * built by sourceMatrix and destMatrix, and the output buffers are prefilled with a sentinel so
 * that stray writes show. The choosers themselves are tested for the sizes they accept and for
 * those they refuse.
 */
#include <math.h>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/WinogradKernels.hpp"
#include "backend/cpu/kernels/WinogradVariants.hpp"
#include "support/KernelVariantTesting.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// variant() fills this with a brace initialiser, so the order of the fields has to stay in step
// with the order there.
struct Choosers {
    const char* name;
    WinoSourceTransformFn (*source)(int, int);
    WinoSourcePackTransformFn (*pack)(int, int, int, int, int);
    void (*dest)(WinoDestTransformFn*, int, int, int);
};

// Each variant of the family, checked against the same matrices.
class WinogradVariants : public kvxtest::VariantTest<WinogradKernelSet> {
protected:
    Choosers variant() const {
        const auto& k = kernels();
        return {variantName(), k.chooseWinoSourceTransform, k.chooseWinoSourcePackTransform,
                k.chooseWinoDestUnrollTransform};
    }
};
KVX_INSTANTIATE_VARIANTS(WinogradVariants, KVXWinogradFamily());

// B^T as the tables state it, per alpha.
std::vector<std::vector<double>> sourceMatrix(int k) {
    if (k == 4) {
        return {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};
    }
    if (k == 6) {
        return {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
    }
    // Any k other than 4 or 6 ends up here, so callers must pass 4, 6 or 8 only.
    return {{36, 0, -49, 0, 14, 0, -1, 0}, {0, 36, 36, -13, -13, 1, 1, 0}, {0, -36, 36, 13, -13, -1, 1, 0},
            {0, 18, 9, -20, -10, 2, 1, 0}, {0, -18, 9, 20, -10, -2, 1, 0}, {0, 12, 4, -15, -5, 3, 1, 0},
            {0, -12, 4, 15, -5, -3, 1, 0}, {0, -36, 0, 49, 0, -14, 0, 1}};
}

// A^T(k, h): p_i^r over the points 0, 1, -1, 2, -2, 3, -3, then infinity.
std::vector<std::vector<double>> destMatrix(int k, int h) {
    // Seven finite points are enough for k = 8, where i stops at 6 and the last column stands for
    // infinity.
    const double points[] = {0, 1, -1, 2, -2, 3, -3};
    std::vector<std::vector<double>> a(h, std::vector<double>(k, 0.0));
    for (int r = 0; r < h; ++r) {
        for (int i = 0; i + 1 < k; ++i) {
            a[r][i] = r == 0 ? 1.0 : pow(points[i], r);
        }
        // The point at infinity adds only to the highest power. For k = 4 and h = 3 the last row
        // is {0, 1, 1, 1}, while rows 0 and 1 end in 0.
        a[r][k - 1] = r == h - 1 ? 1.0 : 0.0;
    }
    return a;
}

// Small integers keep every variant exact; otherwise values in [-1, 1).
std::vector<float> randomData(size_t n, std::mt19937& rng, bool integers) {
    std::vector<float> v(n);
    std::uniform_int_distribution<int> ints(-8, 8);
    std::uniform_real_distribution<float> reals(-1.0f, 1.0f);
    for (auto& x : v) {
        x = integers ? (float)ints(rng) : reals(rng);
    }
    return v;
}

// Fills output buffers before a run. A stray write goes unnoticed only if it stores exactly this
// value.
const float kUntouched = -12345.0f;

// Only the address matters: it marks table entries, so a test can tell whether a chooser replaced
// them.
void sentinelDest(const float*, float*, size_t, size_t, size_t, size_t, size_t, size_t) {
}

// Runs a transform of `cols` columns and `points` -> `outs` points over the
// strides and checks every written vector against the matrix, and that nothing
// else changed.
template <typename Run>
void checkColumns(const std::vector<std::vector<double>>& m, int cols, size_t srcCol, size_t dstCol, size_t srcRow,
                  size_t dstRow, bool integers, std::mt19937& rng, Run run, std::vector<float>* out = nullptr) {
    const int outs = (int)m.size(), points = (int)m[0].size();
    // The source ends with the last lane of the last vector. Four columns of four points at
    // strides 64 and 4096 need 3 * 64 + 3 * 4096 + 4 = 12484 floats.
    auto src = randomData((cols - 1) * srcCol + (points - 1) * srcRow + 4, rng, integers);
    // Room for one more column and one more row than expected, so a transform that runs one step
    // too far still lands in sentinels and is caught below.
    std::vector<float> dst((cols + 1) * dstCol + outs * dstRow + 4, kUntouched);
    run(src.data(), dst.data());
    std::vector<bool> written(dst.size(), false);
    for (int c = 0; c < cols; ++c) {
        for (int r = 0; r < outs; ++r) {
            for (int lane = 0; lane < 4; ++lane) {
                double expected = 0.0, scale = 0.0;
                for (int i = 0; i < points; ++i) {
                    double x = src[c * srcCol + i * srcRow + lane];
                    expected += m[r][i] * x;
                    // The sum of the magnitudes, which stays large when the terms cancel, is what
                    // the rounding error grows with.
                    scale += fabs(m[r][i] * x);
                }
                const size_t at = c * dstCol + r * dstRow + lane;
                written[at] = true;
                if (integers) {
                    // The cast loses nothing: the largest row sum of magnitudes is 1589, for k = 8
                    // and h = 7, and 1589 * 8 = 12712 is far below 2^24.
                    ASSERT_EQ(dst[at], (float)expected) << "column " << c << " row " << r << " lane " << lane;
                } else {
                    ASSERT_NEAR(dst[at], expected, 1e-5 * (scale + 1.0)) << "column " << c << " row " << r;
                }
            }
        }
    }
    // Runs after all columns are marked, because the vectors of neighbouring columns may
    // interleave in the buffer.
    for (size_t i = 0; i < dst.size(); ++i) {
        if (!written[i]) {
            ASSERT_EQ(dst[i], kUntouched) << "wrote outside its vectors at " << i;
        }
    }
    if (out != nullptr) {
        *out = dst;
    }
}

} // namespace

TEST_P(WinogradVariants, SourceChoosers) {
    const Choosers v = variant();
    SCOPED_TRACE(v.name);
    for (int k : {4, 6, 8}) {
        EXPECT_NE(v.source(k, k), nullptr);
        EXPECT_NE(v.pack(k, k, 12, 1, 4), nullptr);
    }
    const int refused[][2] = {{4, 6}, {5, 5}, {2, 2}, {7, 7}, {10, 10}};
    for (auto& p : refused) {
        EXPECT_EQ(v.source(p[0], p[1]), nullptr) << p[0] << ", " << p[1];
        EXPECT_EQ(v.pack(p[0], p[1], 12, 1, 4), nullptr);
    }
    // Each of these three calls changes one argument of an accepted call, so each of the last
    // three arguments is shown to be checked by itself.
    EXPECT_EQ(v.pack(4, 4, 8, 1, 4), nullptr);
    EXPECT_EQ(v.pack(4, 4, 12, 2, 4), nullptr);
    EXPECT_EQ(v.pack(4, 4, 12, 1, 8), nullptr);
    // These are the free choosers, not those of the variant, and they have to hand out exactly
    // these functions.
    EXPECT_EQ(chooseWinoSourceTransform(4, 4), KVXWinoSourceTransform4x4);
    EXPECT_EQ(chooseWinoSourceTransform(6, 6), KVXWinoSourceTransform6x6);
    EXPECT_EQ(chooseWinoSourceTransform(8, 8), KVXWinoSourceTransform8x8);
    EXPECT_EQ(chooseWinoSourcePackTransform(6, 6, 12, 1, 4), KVXWinoSourcePackTransform6x6);
}

TEST_P(WinogradVariants, DestChooser) {
    const Choosers v = variant();
    SCOPED_TRACE(v.name);
    struct Case {
        int k, h;
    };
    for (Case c : {Case{8, 7}, Case{8, 2}, Case{6, 5}, Case{6, 2}, Case{4, 2}, Case{4, 3}}) {
        WinoDestTransformFn funcs[9];
        for (auto& f : funcs) {
            // With the sentinel in place, a null entry proves that the chooser cleared it. For k =
            // 4, entries 1 to 4 are set while 0 and 5 to 8 become null.
            f = sentinelDest;
        }
        v.dest(funcs, 9, c.k, c.h);
        for (int j = 0; j < 9; ++j) {
            EXPECT_EQ(funcs[j] != nullptr, j >= 1 && j <= c.k) << c.k << "x" << c.h << " entry " << j;
        }
    }
    for (Case c : {Case{6, 6}, Case{8, 8}, Case{4, 4}, Case{6, 1}, Case{5, 2}, Case{8, -1}}) {
        // Left uninitialised on purpose of the check below: a refusing call has to write null to
        // all nine entries itself.
        WinoDestTransformFn funcs[9];
        std::string out = kvxtest::captureLog([&]() { v.dest(funcs, 9, c.k, c.h); });
        EXPECT_EQ(out, "Can not find function for chooseWinoDestUnrollTransform: k:" + std::to_string(c.k) +
                           ", h:" + std::to_string(c.h) + "\n");
        for (auto f : funcs) {
            EXPECT_EQ(f, nullptr);
        }
    }
    // A short array is never written past its count.
    WinoDestTransformFn shortList[4] = {nullptr, nullptr, nullptr, sentinelDest};
    // With a count of 3 only entries 0 to 2 may be written, although k = 8 has functions for more
    // columns, so entry 3 keeps the sentinel.
    v.dest(shortList, 3, 8, 4);
    EXPECT_EQ(shortList[0], nullptr);
    EXPECT_NE(shortList[1], nullptr);
    EXPECT_NE(shortList[2], nullptr);
    EXPECT_EQ(shortList[3], sentinelDest);
}

// Distinct strides: each output depends only on its own column and lane.
TEST_P(WinogradVariants, SourceTransformsEqualTheMatrix) {
    std::mt19937 rng(7);
    const Choosers v = variant();
    SCOPED_TRACE(v.name);
    for (int k : {4, 6, 8}) {
        SCOPED_TRACE(k);
        auto fn = v.source(k, k);
        for (bool integers : {true, false}) {
            // Wide, unrelated strides keep the vectors far apart, so mixing up two of the strides
            // reads or writes the wrong place.
            checkColumns(sourceMatrix(k), k, 64, 128, 4096, 8192, integers, rng,
                         [&](const float* s, float* d) { fn(s, d, 64, 128, 4096, 8192); });
            // Tightly packed and transposed: for k = 4, point i of column c is read at 4c + 16i,
            // and row r is written at 16c + 4r.
            checkColumns(sourceMatrix(k), k, 4, 4 * k, 4 * k, 4, integers, rng,
                         [&](const float* s, float* d) { fn(s, d, 4, 4 * k, 4 * k, 4); });
        }
    }
}

TEST_P(WinogradVariants, PackTransformsWriteTheMatmulOperand) {
    std::mt19937 rng(11);
    const Choosers v = variant();
    SCOPED_TRACE(v.name);
    for (int k : {4, 6, 8}) {
        SCOPED_TRACE(k);
        auto fn = v.pack(k, k, 12, 1, 4);
        auto bt = sourceMatrix(k);
        // A packed row holds 12 * 4 = 48 floats, so a stride of 100 leaves 52 floats after it that
        // have to keep the sentinel.
        const size_t stride = 100;
        auto src = randomData(48 * k, rng, true);
        // The call reorders its source in place, so the expected values have to come from a copy.
        const auto original = src;
        std::vector<float> dst(stride * k + 48, kUntouched);
        fn(src.data(), dst.data(), stride);
        for (int i = 0; i < k; ++i) {
            for (int t = 0; t < 12; ++t) {
                for (int c = 0; c < 4; ++c) {
                    // The four-channel vectors become runs of twelve. For t = 5 and c = 2 the
                    // value moves from 4 * 5 + 2 = 22 to 12 * 2 + 5 = 29 within its block.
                    ASSERT_EQ(src[48 * i + 12 * c + t], original[48 * i + 4 * t + c]) << "transposed source";
                }
            }
        }
        for (int r = 0; r < k; ++r) {
            for (int c = 0; c < 4; ++c) {
                for (int t = 0; t < 12; ++t) {
                    double expected = 0.0;
                    for (int i = 0; i < k; ++i) {
                        expected += bt[r][i] * original[48 * i + 4 * t + c];
                    }
                    ASSERT_EQ(dst[r * stride + 12 * c + t], (float)expected) << r << " " << c << " " << t;
                }
            }
            for (size_t q = 48; q < stride && r * stride + q < dst.size(); ++q) {
                ASSERT_EQ(dst[r * stride + q], kUntouched);
            }
        }
        // A second call transforms the transposed data it left.
        std::vector<float> again(dst.size(), kUntouched);
        // Taken between the calls, since the next one reorders the source once more.
        auto before = src;
        fn(src.data(), again.data(), stride);
        double expected = 0.0;
        for (int i = 0; i < k; ++i) {
            expected += bt[1][i] * before[48 * i + 4 * 0 + 0];
        }
        EXPECT_EQ(again[stride * 1 + 0], (float)expected);
    }
}

// Every (k, h, j) member against A^T, the columns from j on left alone.
TEST_P(WinogradVariants, DestTransformsEqualTheMatrix) {
    std::mt19937 rng(13);
    const int rows[][2] = {{4, 2}, {4, 3}, {6, 2}, {6, 3}, {6, 4}, {6, 5},
                           {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7}};
    const Choosers v = variant();
    SCOPED_TRACE(v.name);
    for (auto& kh : rows) {
        const int k = kh[0], h = kh[1];
        WinoDestTransformFn funcs[9];
        v.dest(funcs, 9, k, h);
        auto at = destMatrix(k, h);
        for (int j = 1; j <= k; ++j) {
            SCOPED_TRACE(std::to_string(k) + "x" + std::to_string(h) + " unroll " + std::to_string(j));
            for (bool integers : {true, false}) {
                // Entry j handles j columns in one call. With strides 36 and 8 the output columns
                // interleave without overlapping: column 1 starts at 36, between rows 4 and 5 of
                // column 0, at 32 and 40.
                checkColumns(at, j, 40, 36, 4, 8, integers, rng, [&](const float* s, float* d) {
                    funcs[j](s, d, 0, 0, 40, 36, 4, 8);
                });
            }
        }
    }
}

// The two worked rows of the 4-point transforms.
TEST(WinogradKernels, DestTransformWorkedValues) {
    WinoDestTransformFn funcs[9];
    chooseWinoDestUnrollTransform(funcs, 9, 4, 2);
    const float src[16] = {1, 1, 1, 1, 2, 2, 2, 2, 5, 5, 5, 5, 11, 11, 11, 11};
    float dst[8];
    // One column only, so the column strides can be 0. The four source vectors hold 1, 2, 5 and 11
    // for the points 0, 1, -1 and infinity.
    funcs[1](src, dst, 0, 0, 0, 0, 4, 4);
    EXPECT_EQ(dst[0], 1 + 2 + 5);
    EXPECT_EQ(dst[4], 2 - 5 + 11);
    chooseWinoDestUnrollTransform(funcs, 9, 4, 3);
    float dst3[12];
    funcs[1](src, dst3, 0, 0, 0, 0, 4, 4);
    EXPECT_EQ(dst3[0], 1 + 2 + 5);
    // With three rows infinity belongs to row 2, so the 11 drops out here and the result is -3
    // instead of 8.
    EXPECT_EQ(dst3[4], 2 - 5);
    EXPECT_EQ(dst3[8], 2 + 5 + 11);
}
