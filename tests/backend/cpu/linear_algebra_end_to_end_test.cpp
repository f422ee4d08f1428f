/*
 * Checks determinants and singular value decompositions on the CPU. Determinants are compared with
 * known values and with a pivoted elimination in double. A decomposition is judged by multiplying
 * its factors back together, because the factors themselves are not unique. The last test refuses
 * allocations during resize and expects an out-of-memory error with its message.
 */
#include <math.h>
#include <functional>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "core/AllocationGate.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Plain Gaussian elimination with partial pivoting, in double.
double referenceDet(std::vector<double> a, int M) {
    // Takes the matrix by value, because the elimination overwrites it.
    double det = 1.0;
    for (int j = 0; j < M; ++j) {
        int p = j;
        for (int k = j + 1; k < M; ++k) {
            if (fabs(a[k * M + j]) > fabs(a[p * M + j])) p = k;
        }
        // The largest candidate is zero, so the column has no pivot and the matrix is singular.
        // Returning here also avoids the division by zero below.
        if (a[p * M + j] == 0.0) return 0.0;
        if (p != j) {
            for (int c = 0; c < M; ++c) std::swap(a[j * M + c], a[p * M + c]);
            // Exchanging two rows changes the sign, so two exchanges cancel out.
            det = -det;
        }
        det *= a[j * M + j];
        for (int k = j + 1; k < M; ++k) {
            const double f = a[k * M + j] / a[j * M + j];
            // Starts at column j, since the columns to its left are not read again.
            for (int c = j; c < M; ++c) a[k * M + c] -= f * a[j * M + c];
        }
    }
    return det;
}

// Det of `x` under every harness configuration; `expect` sees the determinants of each run.
void checkDet(const std::vector<int>& shape, const std::vector<float>& x, bool sweep,
              const std::function<void(const std::vector<float>&)>& expect) {
    kvxtest::OpHarness h(OpType_Det);
    h.input("x", shape, x).output("d").sweep(sweep);
    h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
        expect(outputs[0].values<float>());
    });
}

TEST(LinearAlgebraEndToEnd, DeterminantsWithRowExchangesAndSingularMatrices) {
    struct Case {
        std::vector<float> m;
        int M;
        float expected;
    };
    // By hand, the fourth case is 5 * (2 * 4 - 3 * 0) = 40, and the fifth is -(1 * 2 * 3) = -6.
    const Case cases[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 1.0f},
        // One exchange: the sign flips.
        {{0, 1, 0, 1, 0, 0, 0, 0, 1}, 3, -1.0f},
        {{0, 2, 3, 0, 0, 4, 5, 0, 0}, 3, 40.0f},       // two exchanges
        {{0, 0, 1, 0, 2, 0, 3, 0, 0, }, 3, -6.0f},      // one exchange (rows 0 and 2)
        {{1, 2, 3, 2, 4, 6, 1, 1, 1}, 3, 0.0f},         // dependent rows
        {{5e-7f, 1, 1, 0}, 2, -1.0f},                 // a pivot below the threshold exchanges
        {{5e-7f, 1, 4e-7f, 1}, 2, 0.0f},                // a column all below the threshold
        {{5e-7f}, 1, 0.0f},
        {{-2.5f}, 1, -2.5f},
    };
    for (auto& c : cases) {
        // The first (smallest) case sweeps the allocation failures.
        checkDet({1, c.M, c.M}, c.m, &c == &cases[0], [&](const std::vector<float>& d) {
            ASSERT_EQ(1u, d.size());
            EXPECT_NEAR(c.expected, d[0], 1e-5f) << testing::PrintToString(c.m);
        });
    }
    // A batch of [7, 5, 5] matrices (more matrices than threads) against the reference.
    const int B = 7, M = 5;
    auto x = pseudoRandom((size_t)B * M * M, 51, 2.0f);
    checkDet({B, M, M}, x, false, [&](const std::vector<float>& d) {
        ASSERT_EQ((size_t)B, d.size());
        for (int b = 0; b < B; ++b) {
            std::vector<double> a(x.begin() + b * M * M, x.begin() + (b + 1) * M * M);
            const double e = referenceDet(a, M);
            // The tolerance is relative above 1 and absolute below it: a determinant of 50 may be
            // off by 0.005, and one of 0.1 by 0.0001.
            EXPECT_NEAR(e, d[b], 1e-4 * std::max(1.0, fabs(e))) << b;
        }
    });
    // A [2, 3, 3] input gives one value per matrix, shaped [2].
    kvxtest::OpHarness two(OpType_Det);
    // The second matrix is the identity with its first two rows exchanged, hence -1.
    two.input("x", {2, 3, 3}, std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1})
        .output("d")
        .sweep(false);
    two.check({kvxtest::HostTensor::of("d", {2}, std::vector<float>{1, -1})});
}

TEST(LinearAlgebraEndToEnd, SvdReconstructsItsInput) {
    struct Case {
        int m, n;
        std::vector<float> a;
    };
    const Case cases[] = {
        {2, 2, {1, 0, 0, 1}},
        {2, 2, {0, 1, 1, 0}},
        {3, 2, {1, 2, 3, 4, 5, 6}},
        {3, 3, {1, 0, 2, 3, 0, 4, 5, 0, 6}},     // a zero column
        {4, 3, {0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4}}, // two zero columns
        {5, 4, pseudoRandom(20, 61)},
    };
    for (auto& c : cases) {
        kvxtest::OpHarness h(OpType_Svd);
        // The order of the output calls fixes the indexes used below: w is 0, u is 1 and vt is 2.
        h.input("a", {c.m, c.n}, c.a).output("w").output("u").output("vt").sweep(&c == &cases[0]);
        h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            const auto w = outputs[0].values<float>(), u = outputs[1].values<float>(), vt = outputs[2].values<float>();
            // The thin form is expected: for a 3 by 2 input, w has 2 values, u has 6 and vt has 4.
            // In these cases m is at least n.
            ASSERT_EQ((size_t)c.n, w.size());
            ASSERT_EQ((size_t)c.m * c.n, u.size());
            ASSERT_EQ((size_t)c.n * c.n, vt.size());
            for (int i = 0; i < c.m; ++i) {
                for (int j = 0; j < c.n; ++j) {
                    double s = 0.0;
                    for (int k = 0; k < c.n; ++k) {
                        // Comparing the product rather than the factors leaves the sign and order
                        // of the singular vectors free. Swapping the signs of a column of u and of
                        // the matching row of vt gives the same sum.
                        s += (double)u[i * c.n + k] * w[k] * vt[k * c.n + j];
                    }
                    EXPECT_NEAR(c.a[i * c.n + j], s, 1e-4) << c.m << "x" << c.n << " at " << i << "," << j;
                }
            }
            for (float v : u) {
                // A zero column in the input leads to a singular value of 0, and scaling a vector
                // by its inverse would put NaN here.
                EXPECT_FALSE(std::isnan(v));
            }
            // V^T stays orthogonal.
            for (int p = 0; p < c.n; ++p) {
                // Multiplies each pair of rows of vt, which must give 1 for a row with itself and
                // 0 for two different rows.
                for (int q = 0; q < c.n; ++q) {
                    double s = 0.0;
                    for (int j = 0; j < c.n; ++j) s += (double)vt[p * c.n + j] * vt[q * c.n + j];
                    EXPECT_NEAR(p == q ? 1.0 : 0.0, s, 1e-5);
                }
            }
        });
    }
}

// The working columns are static memory taken at resize: a refusal is out of
// memory, with the message that names the failed allocation.
TEST(LinearAlgebraEndToEnd, SvdWithoutMemoryForItsWorkingColumns) {
    Rig rig(1);
    auto a = rig.tensor({8, 4}, KVX_DATA_FORMAT_NCHW);
    std::vector<Tensor*> out = {rig.tensor({4}, KVX_DATA_FORMAT_NCHW), rig.tensor({8, 4}, KVX_DATA_FORMAT_NCHW),
                                rig.tensor({4, 4}, KVX_DATA_FORMAT_NCHW)};
    OpBuffer op(OpType_Svd, "svd");
    // Created before the gate is set, so creation has its memory and the refusal can only meet the
    // resize.
    std::unique_ptr<Execution> exe(rig.backend->onCreate({a}, out, op.op()));
    ASSERT_NE(exe, nullptr);
    // Starts as success, so the error checked below has to come from onResize.
    ErrorCode code = ERROR_NONE;
    auto log = kvxtest::captureLog([&] {
        // Refuses allocations of any size. It is global state, so it is lifted again right after
        // the resize, before anything is checked.
        KVXSetAllocationGate([](size_t) { return false; });
        code = exe->onResize({a}, out);
        KVXSetAllocationGate(nullptr);
    });
    EXPECT_EQ(code, ERROR_OUT_OF_MEMORY);
    EXPECT_NE(log.find("Error for alloc memory for Alloc At"), std::string::npos) << log;
}

} // namespace
