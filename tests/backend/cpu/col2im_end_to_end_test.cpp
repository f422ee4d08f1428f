/*
 * Tests the operator that folds a matrix of flattened windows back into an image, adding where
 * windows overlap. For each geometry the test derives the number of window positions, fills the
 * columns with pseudo-random values, and compares the operator's output with a nested-loop scatter
 * of the same columns.
 */
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Cases fill this by position, so each pair must stay Y before X.
struct Window {
    int kY, kX, sY, sX, pY, pX, dY, dX;
};

// out[n, c, y, x] sums every column entry whose window position lands on (y, x).
std::vector<float> col2imReference(const std::vector<float>& col, int N, int C, int H, int W, const Window& w,
                                   int OH, int OW) {
    std::vector<float> out((size_t)N * C * H * W, 0.0f);
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int ky = 0; ky < w.kY; ++ky) {
                for (int kx = 0; kx < w.kX; ++kx) {
                    // A row of the column matrix is one (channel, ky, kx) triple, with kx running
                    // fastest.
                    const int row = (c * w.kY + ky) * w.kX + kx;
                    for (int oy = 0; oy < OH; ++oy) {
                        for (int ox = 0; ox < OW; ++ox) {
                            // Can fall in the padding: with pad 1, oy = 0 and ky = 0 give y = -1,
                            // which has no output element and is skipped.
                            const int y = oy * w.sY - w.pY + ky * w.dY, x = ox * w.sX - w.pX + kx * w.dX;
                            if (y < 0 || y >= H || x < 0 || x >= W) {
                                continue;
                            }
                            out[(((size_t)n * C + c) * H + y) * W + x] +=
                                col[((size_t)n * C * w.kY * w.kX + row) * OH * OW + oy * OW + ox];
                        }
                    }
                }
            }
        }
    }
    return out;
}

TEST(Col2ImEndToEnd, SumsOverlappingWindowsLikeThePlainScatter) {
    struct Case {
        int N, C, H, W;
        Window w;
    };
    const Case cases[] = {
        {1, 2, 4, 4, {2, 2, 1, 1, 0, 0, 1, 1}},
        {2, 3, 5, 6, {3, 3, 2, 2, 1, 1, 1, 1}},
        {1, 1, 7, 7, {2, 3, 1, 2, 0, 1, 2, 1}},
    };
    // Must stay a reference: the sweep choice below compares the address of c with that of the
    // first case, and a copy would never match.
    for (auto& c : cases) {
        // Window positions along each axis, rounded down. In the third case the height gives (0 +
        // 7 - 3) / 1 + 1 = 5 and the width (2 + 7 - 3) / 2 + 1 = 4.
        const int OH = (2 * c.w.pY + c.H - ((c.w.kY - 1) * c.w.dY + 1)) / c.w.sY + 1;
        const int OW = (2 * c.w.pX + c.W - ((c.w.kX - 1) * c.w.dX + 1)) / c.w.sX + 1;
        const int rows = c.C * c.w.kY * c.w.kX;
        auto col = pseudoRandom((size_t)c.N * rows * OH * OW, 7);
        Convolution2DParamT param;
        param.common.reset(new Convolution2DCommonT);
        auto& k = *param.common;
        k.kernelY = c.w.kY;
        k.kernelX = c.w.kX;
        k.strideY = c.w.sY;
        k.strideX = c.w.sX;
        k.padY = c.w.pY;
        k.padX = c.w.pX;
        k.dilateY = c.w.dY;
        k.dilateX = c.w.dX;
        k.outputCount = c.C;
        kvxtest::OpHarness h(OpType_Col2Im, "o");
        // One sweep for the operator, over the first case.
        h.input("col", {c.N, rows, OH * OW}, col)
            .constant("size", {2}, std::vector<int32_t>{c.H, c.W})
            .param(param)
            .output("o")
            .sweep(&c == &cases[0]);
        h.check({kvxtest::HostTensor::of("o", {c.N, c.C, c.H, c.W},
                                         col2imReference(col, c.N, c.C, c.H, c.W, c.w, OH, OW))},
                1e-5);
    }
}

} // namespace
