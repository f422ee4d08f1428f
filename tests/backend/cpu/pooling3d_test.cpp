/*
 * Checks 3-D pooling against a triple loop over each window. A table of max and average cases,
 * some padded or global, is turned into one-op harness models, and their outputs must match a
 * double-precision reference within 1e-6. The last test applies global pooling to a 4-D tensor and
 * expects one maximum per plane.
 */
#include <gtest/gtest.h>
#include <float.h>
#include <math.h>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// k, s and p are in depth, height, width order, the order in which reference() reads its own. The
// harness is returned before any comparison, so the caller can still set the sweep; the expected
// output arrives with the caller's check().
kvxtest::OpHarness pool3DHarness(PoolType type, bool global, std::vector<int> k, std::vector<int> s,
                                 std::vector<int> p, const std::vector<int>& shape, const std::vector<float>& x) {
    Pooling3DParamT param;
    param.type     = type;
    param.isGlobal = global;
    param.kernels  = k;
    param.strides  = s;
    param.pads     = p;
    kvxtest::OpHarness h(OpType_Pooling3D);
    h.input("x", shape, x).param(param).output("y");
    return h;
}

// Max over the inside positions of each window, or the plain mean of a window
// wholly inside the input.
std::vector<double> reference(const std::vector<float>& x, int planes, const int* in, const int* out, const int* k,
                              const int* s, const int* p, bool avg) {
    std::vector<double> y((size_t)planes * out[0] * out[1] * out[2]);
    size_t at = 0;
    for (int q = 0; q < planes; ++q) {
        for (int d = 0; d < out[0]; ++d) {
            for (int h = 0; h < out[1]; ++h) {
                for (int w = 0; w < out[2]; ++w, ++at) {
                    double best = -INFINITY, sum = 0.0;
                    int cells = 0;
                    for (int i = 0; i < k[0]; ++i) {
                        for (int j = 0; j < k[1]; ++j) {
                            for (int l = 0; l < k[2]; ++l) {
                                const int zd = d * s[0] - p[0] + i, zh = h * s[1] - p[1] + j, zw = w * s[2] - p[2] + l;
                                if (zd < 0 || zd >= in[0] || zh < 0 || zh >= in[1] || zw < 0 || zw >= in[2]) {
                                    continue;
                                }
                                const double v = x[(((size_t)q * in[0] + zd) * in[1] + zh) * in[2] + zw];
                                best = std::max(best, v);
                                sum += v;
                                ++cells;
                            }
                        }
                    }
                    // cells counts inside positions only. The average cases have no padding, so it
                    // equals the kernel volume, such as 2 * 3 * 2 = 12.
                    y[at] = avg ? sum / cells : best;
                }
            }
        }
    }
    return y;
}

TEST(Pooling3DThroughInterpreter, MatchesAPlainReference) {
    const int N = 2, C = 5;
    const int in[3] = {4, 5, 6};
    struct Case {
        const char* what;
        PoolType type;
        bool global;
        int k[3], s[3], p[3];
    } cases[] = {
        {"max 2x2x2 stride 2", PoolType_MAXPOOL, false, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}},
        {"avg 2x3x2 stride 1,2,2", PoolType_AVEPOOL, false, {2, 3, 2}, {1, 2, 2}, {0, 0, 0}},
        {"max padded", PoolType_MAXPOOL, false, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}},
        {"avg global", PoolType_AVEPOOL, true, {4, 5, 6}, {1, 1, 1}, {0, 0, 0}},
        {"max global", PoolType_MAXPOOL, true, {4, 5, 6}, {1, 1, 1}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto x = pseudoRandom((size_t)N * C * in[0] * in[1] * in[2], 61, 3.0f);
        int out[3];
        for (int i = 0; i < 3; ++i) {
            // Rounds down: the padded case gives (4 + 2 - 3) / 2 + 1 = 2 along depth and 3 along
            // height and width. A global case has one output per axis, and its k spells out the
            // full input extents for the reference.
            out[i] = c.global ? 1 : (in[i] + 2 * c.p[i] - c.k[i]) / c.s[i] + 1;
        }
        auto expected = reference(x, N * C, in, out, c.k, c.s, c.p, c.type == PoolType_AVEPOOL);
        std::vector<float> want(expected.begin(), expected.end());
        pool3DHarness(c.type, c.global, {c.k[0], c.k[1], c.k[2]}, {c.s[0], c.s[1], c.s[2]},
                      {c.p[0], c.p[1], c.p[2]}, {N, C, in[0], in[1], in[2]}, x)
            .sweep(&c == &cases[0]) // one sweep for the operator
            .check({kvxtest::HostTensor::of("y", {N, C, out[0], out[1], out[2]}, want)}, 1e-6);
    }
}

TEST(Pooling3DThroughInterpreter, GlobalOnFourDimensionsIsOnePooling) {
    const int N = 2, C = 3, H = 4, W = 5;
    auto x = pseudoRandom((size_t)N * C * H * W, 62);
    std::vector<float> y(N * C);
    for (int p = 0; p < N * C; ++p) {
        y[p] = *std::max_element(x.begin() + p * H * W, x.begin() + (p + 1) * H * W);
    }
    // Kernels, strides and pads are left empty: a global pooling takes its window from the input,
    // here the 4x5 plane, so each of the 6 planes yields one value.
    pool3DHarness(PoolType_MAXPOOL, true, {}, {}, {}, {N, C, H, W}, x)
        .check({kvxtest::HostTensor::of("y", {N, C, 1, 1}, y)});
}

} // namespace
