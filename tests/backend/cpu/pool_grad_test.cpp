/*
 * Checks the gradient of 2-D pooling against sums made in nested loops. Each case fills the input
 * and the output gradient from index formulas, first derives the pooled maxima, then spreads every
 * window's gradient back onto its cells, and hands x, y and dy to an OpHarness whose result must
 * match. The second test gives the operator 5-D tensors and expects an error together with a
 * message in the log.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// The gradient of 2-D pooling through the interpreter: views, comparisons,
// casts and reductions built by the geometry, run by the CPU executions.
TEST(PoolGradThroughInterpreter, MatchesAPlainReference) {
    // k, s and pad hold for both axes; OH and OW are written out by hand and size y and dy. In the
    // global case k and s are ignored and the window becomes the full H x W.
    struct Case {
        const char* what;
        PoolType type;
        PadMode padType;
        int k, s, pad, H, W, OH, OW;
        bool global;
    } cases[] = {
        {"max 2x2 stride 2", PoolType_MAXPOOL, PadMode_EXPLICIT, 2, 2, 0, 4, 4, 2, 2, false},
        {"max same 3 stride 2 on 5x5", PoolType_MAXPOOL, PadMode_SAME, 3, 2, 0, 5, 5, 3, 3, false},
        {"avg 3x3 stride 1 pad 1", PoolType_AVEPOOL, PadMode_EXPLICIT, 3, 1, 1, 4, 4, 4, 4, false},
        {"avg global", PoolType_AVEPOOL, PadMode_EXPLICIT, 1, 1, 0, 3, 5, 1, 1, true},
        // One window: its row step of 2^31 - 1 rows passes an int but is never taken.
        {"max same 2 stride 2^31 - 1", PoolType_MAXPOOL, PadMode_SAME, 2, 2147483647, 0, 4, 5, 1, 1, false},
        {"avg 2 stride 2^31 - 1", PoolType_AVEPOOL, PadMode_EXPLICIT, 2, 2147483647, 0, 4, 5, 1, 1, false},
    };
    const int N = 2, C = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int kY = c.global ? c.H : c.k, kX = c.global ? c.W : c.k;
        const int sY = c.global ? c.H : c.s, sX = c.global ? c.W : c.s;
        // SAME derives the leading pad from the output size: 5 cells, kernel 3, stride 2 and 3
        // outputs give ((3 - 1) * 2 + 3 - 5) / 2 = 1. With one output the stride is multiplied by
        // zero, so 2^31 - 1 cannot overflow here.
        const int pY = c.padType == PadMode_SAME ? std::max(0, (c.OH - 1) * sY + kY - c.H) / 2 : c.pad;
        const int pX = c.padType == PadMode_SAME ? std::max(0, (c.OW - 1) * sX + kX - c.W) / 2 : c.pad;
        std::vector<float> x((size_t)N * C * c.H * c.W), dy((size_t)N * C * c.OH * c.OW);
        for (size_t i = 0; i < x.size(); ++i) {
            // Values repeat every 13 cells, and the max windows here reach at most 12 cells past
            // their first, so no window holds a tie for its largest value.
            x[i] = (float)((i * 7) % 13);
        }
        for (size_t i = 0; i < dy.size(); ++i) {
            dy[i] = 0.5f + (float)(i % 4);
        }
        std::vector<float> y(dy.size(), -INFINITY), dx(x.size(), 0.0f);
        // Pass 0 fills y with the window maxima and pass 1 reads them to build dx, so a window's
        // maximum must be final before its gradient is spread. Average cases also get maxima in y,
        // but their branch does not use them.
        for (int pass = 0; pass < 2; ++pass) {
            for (int p = 0; p < N * C; ++p) {
                for (int oy = 0; oy < c.OH; ++oy) {
                    for (int ox = 0; ox < c.OW; ++ox) {
                        const size_t o = ((size_t)p * c.OH + oy) * c.OW + ox;
                        for (int i = 0; i < kY; ++i) {
                            for (int j = 0; j < kX; ++j) {
                                const int iy = oy * sY + i - pY, ix = ox * sX + j - pX;
                                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) {
                                    continue;
                                }
                                const size_t at = ((size_t)p * c.H + iy) * c.W + ix;
                                if (pass == 0) {
                                    y[o] = std::max(y[o], x[at]);
                                } else if (c.type == PoolType_AVEPOOL) {
                                    // The divisor is the full kernel area, padding included: a
                                    // corner window of the 3x3 case with pad 1 has 4 inside cells,
                                    // each receiving dy / 9.
                                    dx[at] += dy[o] / (float)(kY * kX);
                                } else if (x[at] >= y[o]) {
                                    dx[at] += dy[o];
                                }
                            }
                        }
                    }
                }
            }
        }
        PoolingParamT param;
        param.type     = c.type;
        param.padType  = c.padType;
        param.kernelX  = param.kernelY = c.k;
        param.strideX  = param.strideY = c.s;
        param.padX     = param.padY = c.pad;
        param.isGlobal = c.global;
        kvxtest::OpHarness h(OpType_PoolGrad);
        h.input("x", {N, C, c.H, c.W}, x)
            .input("y", {N, C, c.OH, c.OW}, y)
            .input("dy", {N, C, c.OH, c.OW}, dy)
            .param(param)
            .output("dx")
            .sweep(&c == &cases[0]); // one sweep for the operator
        h.check({kvxtest::HostTensor::of("dx", {N, C, c.H, c.W}, dx)}, 1e-6);
    }
}

// The lowering walks 4-D planes: a fifth extent of its tensors was left out
// (half a 5-D gradient zeros). Refused.
TEST(PoolGradThroughInterpreter, InputsOfFiveDimensionsAreRefused) {
    PoolingParamT param;
    param.type = PoolType_AVEPOOL;
    param.kernelX = param.kernelY = 2;
    param.strideX = param.strideY = 2;
    kvxtest::startLogCapture();
    kvxtest::OpHarness h(OpType_PoolGrad);
    h.input("x", {1, 4, 4, 4, 2}, std::vector<float>(128, 1.0f))
        .input("y", {1, 4, 2, 2, 2}, std::vector<float>(32, 1.0f))
        .input("dy", {1, 4, 2, 2, 2}, std::vector<float>(32, 0.5f))
        .param(param)
        .output("dx")
        .expectError(ERROR_NOT_SUPPORTED);
    const std::string log = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, log.find("needs inputs of 4 dimensions")) << log;
}

} // namespace
