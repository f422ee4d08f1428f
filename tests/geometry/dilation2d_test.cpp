/*
 * Checks grey-scale dilation, the maximum of input plus filter over a window, against a direct
 * loop. The lowering yields two commands, an addition and a maximum reduction, joined by views.
 * The test computes both commands itself: it reads the views feeding a command, works out the
 * result and stores it as that command's output, so that the next view can be read. That order
 * must be kept, as each later view draws on the output filled before it.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <algorithm>
#include "TransformTestHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

struct DilationCase {
    const char* what;
    int N, C, H, W, k, stride, dilation;
    PadMode padMode;
};

// The filter is stored as [C][k][k], one k x k plane per channel, which is why outputCount equals
// the input's channel count.
OpBuffer dilationOp(const DilationCase& c, const std::vector<float>& filter) {
    Convolution2DParamT p;
    p.common.reset(new Convolution2DCommonT);
    p.common->kernelX = p.common->kernelY = c.k;
    p.common->strideX = p.common->strideY = c.stride;
    p.common->dilateX = p.common->dilateY = c.dilation;
    p.common->padMode     = c.padMode;
    p.common->outputCount = c.C;
    p.weight              = filter;
    return packOp(opOf(OpType_Dilation2D, p));
}

// A command's result given by the test, in logical order, so views over it read back.
void fill(Tensor* t, std::vector<float>& storage) {
    // The tensor borrows `storage` without copying, so the vector must stay alive and unresized
    // until the views over it have been read. Format and layout are set first so that reads follow
    // plain logical order.
    TensorUtils::getDescribe(t)->format = KVX_DATA_FORMAT_NCHW;
    TensorUtils::setLinearLayout(t);
    t->buffer().host = (uint8_t*)storage.data();
}

TEST(Dilation2DGeometry, MaximumOfInputPlusFilterOverInRangePositions) {
    const DilationCase cases[] = {
        {"3x3 same on 5x5", 1, 1, 5, 5, 3, 1, 1, PadMode_SAME},
        {"batch 2, stride 2, dilation 2", 2, 3, 7, 6, 3, 2, 2, PadMode_SAME},
        {"valid", 2, 2, 6, 5, 2, 1, 1, PadMode_VALID},
        // Dilation 3 on 2x2: the second kernel row and column never see the input.
        {"positions without input", 1, 2, 2, 2, 2, 1, 3, PadMode_SAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> xs((size_t)c.N * c.C * c.H * c.W), filter((size_t)c.C * c.k * c.k);
        for (size_t i = 0; i < xs.size(); ++i) {
            // Small whole numbers, -8 to 8 here and -3 to 3 in the filter, make each sum exact in
            // float, which allows the comparison at the end to use equality.
            xs[i] = (float)((i * 13) % 17) - 8.0f;
        }
        for (size_t i = 0; i < filter.size(); ++i) {
            filter[i] = (float)((i * 5) % 7) - 3.0f;
        }
        auto op = dilationOp(c, filter);
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerDilation2DGeometry, {makeHostTensor({c.N, c.C, c.H, c.W}, xs)}));
        const int OH = run.out()->length(2), OW = run.out()->length(3);
        // The column matrix has one row per channel and tap and one column per batch and output
        // position. For batch 2, 3 channels, a 3x3 kernel and a 4 x 3 output that is 27 rows by 24
        // columns.
        const int P = OH * OW, M = c.N * P, taps = c.k * c.k, rows = taps * c.C;
        auto& cmds = run.buffer.command;
        ASSERT_EQ(2u, cmds.size());
        EXPECT_EQ(BinaryOpOperation_ADD, cmds[0]->op->param_as_BinaryOpParam()->opType());
        EXPECT_EQ(ReductionType_MAXIMUM, cmds[1]->op->param_as_ReductionParam()->operation());
        auto col = materialise(cmds[0]->inputs[0]);
        auto wb  = materialise(cmds[0]->inputs[1]);
        ASSERT_EQ((size_t)rows * M, col.size());
        ASSERT_EQ(col.size(), wb.size());
        std::vector<float> sum(col.size());
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] = col[i] + wb[i];
        }
        fill(cmds[0]->outputs[0], sum);
        auto view = materialise(cmds[1]->inputs[0]);
        // Negative infinity is the neutral start for a maximum; zero would hide results that are
        // all negative.
        std::vector<float> best((size_t)c.C * M, -INFINITY);
        for (int j = 0; j < c.C; ++j) {
            for (int t = 0; t < taps; ++t) {
                for (int m = 0; m < M; ++m) {
                    // Rows are grouped by channel, then tap, so channel j owns rows j * taps to j
                    // * taps + taps - 1 and the maximum runs over that block.
                    best[(size_t)j * M + m] = std::max(best[(size_t)j * M + m], view[((size_t)j * taps + t) * M + m]);
                }
            }
        }
        fill(cmds[1]->outputs[0], best);
        auto y = materialise(run.out());
        // Plain dilation with the pads the output size implies.
        const int span = (c.k - 1) * c.dilation + 1;
        // Half of the missing extent goes in front, rounded down, so an odd remainder falls at the
        // end. With stride 2 and span 5, 4 rows over H = 7 need 6 + 5 - 7 = 4, giving 2, and 3
        // columns over W = 6 need 3, giving 1.
        const int padY = c.padMode == PadMode_SAME ? std::max(0, (OH - 1) * c.stride + span - c.H) / 2 : 0;
        const int padX = c.padMode == PadMode_SAME ? std::max(0, (OW - 1) * c.stride + span - c.W) / 2 : 0;
        ASSERT_EQ((size_t)c.N * c.C * P, y.size());
        for (int n = 0; n < c.N; ++n) {
            for (int j = 0; j < c.C; ++j) {
                for (int oy = 0; oy < OH; ++oy) {
                    for (int ox = 0; ox < OW; ++ox) {
                        // Stays at negative infinity when no tap meets the input. In the 2x2 case
                        // with dilation 3 and pad 1, output row 0 looks at rows -1 and 2, both
                        // outside, and the lowered result must match that too.
                        float want = -INFINITY;
                        for (int ky = 0; ky < c.k; ++ky) {
                            for (int kx = 0; kx < c.k; ++kx) {
                                const int iy = oy * c.stride + ky * c.dilation - padY;
                                const int ix = ox * c.stride + kx * c.dilation - padX;
                                // Positions outside are left out of the maximum. Treating them as
                                // zero would let a bare filter value win over negative inputs.
                                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) {
                                    continue;
                                }
                                want = std::max(want, xs[(((size_t)n * c.C + j) * c.H + iy) * c.W + ix] +
                                                          filter[((size_t)j * c.k + ky) * c.k + kx]);
                            }
                        }
                        ASSERT_EQ(want, y[(((size_t)n * c.C + j) * OH + oy) * OW + ox]) << n << j << oy << ox;
                    }
                }
            }
        }
        // The constants the views read are held by the result itself: kept
        // commands never outlive them.
        auto held = [&](const Tensor* t) {
            return std::any_of(run.buffer.extras.begin(), run.buffer.extras.end(),
                               [&](const std::shared_ptr<Tensor>& e) { return e.get() == t; });
        };
        EXPECT_TRUE(held(regionsOf(cmds[0]->inputs[1])[0].origin));
        bool padHeld = false;
        for (auto& extra : run.buffer.extras) {
            for (auto& r : regionsOf(extra.get())) {
                // Looks for a view in the extras that reads a one-dimensional constant holding
                // negative infinity, with that constant itself in the extras as well.
                padHeld = padHeld || (r.origin != nullptr && r.origin->dimensions() == 1 && held(r.origin) &&
                                      r.origin->host<float>()[0] == -INFINITY);
            }
        }
        // VALID windows stay inside the input, so no padding constant is required there.
        EXPECT_TRUE(padHeld || c.padMode == PadMode_VALID);
    }
}

TEST(Dilation2DGeometry, RefusesAFilterOfAnotherDepth) {
    Convolution2DParamT p;
    p.common.reset(new Convolution2DCommonT);
    p.common->kernelX = p.common->kernelY = 2;
    p.common->outputCount = 3;
    // 12 values are right for 3 channels of 2x2, so the filter is consistent in itself and clashes
    // just with the 2 channels of the input.
    p.weight              = std::vector<float>(12, 0.0f);
    auto op = packOp(opOf(OpType_Dilation2D, p));
    TransformRun run;
    auto printed = captureLog([&]() {
        EXPECT_FALSE(run.run(op.op(), registerDilation2DGeometry, {makeHostTensor({1, 2, 4, 4}, iota(32))}));
    });
    EXPECT_NE(std::string::npos, printed.find("filter depth"));
}

} // namespace
