#include <math.h>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "OpRunHelpers.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Plain Gaussian elimination with partial pivoting, in double.
double referenceDet(std::vector<double> a, int M) {
    double det = 1.0;
    for (int j = 0; j < M; ++j) {
        int p = j;
        for (int k = j + 1; k < M; ++k) {
            if (fabs(a[k * M + j]) > fabs(a[p * M + j])) p = k;
        }
        if (a[p * M + j] == 0.0) return 0.0;
        if (p != j) {
            for (int c = 0; c < M; ++c) std::swap(a[j * M + c], a[p * M + c]);
            det = -det;
        }
        det *= a[j * M + j];
        for (int k = j + 1; k < M; ++k) {
            const double f = a[k * M + j] / a[j * M + j];
            for (int c = j; c < M; ++c) a[k * M + c] -= f * a[j * M + c];
        }
    }
    return det;
}

std::vector<float> runDet(const std::vector<int>& shape, const std::vector<float>& x, int threads) {
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(OpType_Det, {b.tensor("x")}, {b.tensor("d")}, "d");
    auto feed = floatFeed("x", shape, x);
    auto r = runNet(oneOpNet(b, {feed}, std::move(op), "d"), {feed}, "d", threads);
    EXPECT_EQ(ERROR_NONE, r.code);
    return r.floats;
}

class LinearAlgebraEndToEnd : public testing::TestWithParam<int> {};

TEST_P(LinearAlgebraEndToEnd, DeterminantsWithRowExchangesAndSingularMatrices) {
    struct Case {
        std::vector<float> m;
        int M;
        float expected;
    };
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
        auto d = runDet({1, c.M, c.M}, c.m, GetParam());
        ASSERT_EQ(1u, d.size());
        EXPECT_NEAR(c.expected, d[0], 1e-5f) << testing::PrintToString(c.m);
    }
    // A batch of [7, 5, 5] matrices (more matrices than threads) against the reference.
    const int B = 7, M = 5;
    auto x = pseudoRandom((size_t)B * M * M, 51, 2.0f);
    auto d = runDet({B, M, M}, x, GetParam());
    ASSERT_EQ((size_t)B, d.size());
    for (int b = 0; b < B; ++b) {
        std::vector<double> a(x.begin() + b * M * M, x.begin() + (b + 1) * M * M);
        const double e = referenceDet(a, M);
        EXPECT_NEAR(e, d[b], 1e-4 * std::max(1.0, fabs(e))) << b;
    }
    // A [2, 3, 3] input gives one value per matrix, shaped [2].
    auto two = runDet({2, 3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1}, GetParam());
    EXPECT_EQ((std::vector<float>{1, -1}), two);
}

TEST_P(LinearAlgebraEndToEnd, SvdReconstructsItsInput) {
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
        kvxtest::NetBuilder b;
        auto feed = floatFeed("a", {c.m, c.n}, c.a);
        b.add(feedInput(b, feed));
        b.add(kvxtest::makeOp(OpType_Svd, {b.tensor("a")}, {b.tensor("w"), b.tensor("u"), b.tensor("vt")}, "w"));
        b.output("w");
        b.output("u");
        b.output("vt");
        auto bytes = b.finish();
        auto w = runNet(bytes, {feed}, "w", GetParam());
        auto u = runNet(bytes, {feed}, "u", GetParam());
        auto vt = runNet(bytes, {feed}, "vt", GetParam());
        ASSERT_EQ(ERROR_NONE, w.code);
        ASSERT_EQ((size_t)c.n, w.floats.size());
        ASSERT_EQ((size_t)c.m * c.n, u.floats.size());
        ASSERT_EQ((size_t)c.n * c.n, vt.floats.size());
        for (int i = 0; i < c.m; ++i) {
            for (int j = 0; j < c.n; ++j) {
                double s = 0.0;
                for (int k = 0; k < c.n; ++k) {
                    s += (double)u.floats[i * c.n + k] * w.floats[k] * vt.floats[k * c.n + j];
                }
                EXPECT_NEAR(c.a[i * c.n + j], s, 1e-4) << c.m << "x" << c.n << " at " << i << "," << j;
            }
        }
        for (float v : u.floats) {
            EXPECT_FALSE(std::isnan(v));
        }
        // V^T stays orthogonal.
        for (int p = 0; p < c.n; ++p) {
            for (int q = 0; q < c.n; ++q) {
                double s = 0.0;
                for (int j = 0; j < c.n; ++j) s += (double)vt.floats[p * c.n + j] * vt.floats[q * c.n + j];
                EXPECT_NEAR(p == q ? 1.0 : 0.0, s, 1e-5);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, LinearAlgebraEndToEnd, testing::Values(1, 4));

} // namespace
