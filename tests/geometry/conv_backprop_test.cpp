// The convolution weight gradient through the interpreter against the plain sum.

#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// The case tables fill this by position, so the field order is part of the contract. One value
// each of k, stride, pad and dilate serves both axes.
struct GradCase {
    const char* name;
    int N, C, H, W, O, k, stride, pad, dilate, group;
    // Height of dy, the forward output. A window spans dilate * (k - 1) + 1 rows and the division
    // drops an incomplete last step: H = 7, k = 3, stride 2, pad 2, dilate 2 gives (7 + 4 - 4 - 1)
    // / 2 + 1 = 4.
    int oh() const {
        return (H + 2 * pad - dilate * (k - 1) - 1) / stride + 1;
    }
    // For W = 6 in that same case the result is 5 / 2 + 1 = 3, leaving one padded column on the
    // right unread.
    int ow() const {
        return (W + 2 * pad - dilate * (k - 1) - 1) / stride + 1;
    }
};

// Sums, for each weight, dy times the input value that weight multiplied in the forward pass, over
// batch and output positions. The result is laid out [O, C / group, k, k].
std::vector<float> gradReference(const GradCase& c, const std::vector<float>& x, const std::vector<float>& dy) {
    const int Cg = c.C / c.group, Og = c.O / c.group, OH = c.oh(), OW = c.ow();
    std::vector<float> out((size_t)c.O * Cg * c.k * c.k);
    for (int o = 0; o < c.O; ++o)
        for (int ci = 0; ci < Cg; ++ci)
            for (int ky = 0; ky < c.k; ++ky)
                for (int kx = 0; kx < c.k; ++kx) {
                    double s = 0;
                    // Maps a group-local input channel to its channel in x. With C = 4, O = 6 and
                    // 2 groups, Cg = 2 and Og = 3, so o = 4, ci = 1 reads channel 1 * 2 + 1 = 3.
                    const int ch = (o / Og) * Cg + ci;
                    for (int n = 0; n < c.N; ++n)
                        for (int y = 0; y < OH; ++y)
                            for (int xx = 0; xx < OW; ++xx) {
                                const int iy = y * c.stride - c.pad + ky * c.dilate;
                                const int ix = xx * c.stride - c.pad + kx * c.dilate;
                                // Padding counts as zero, so a tap that lands there adds nothing
                                // to the gradient.
                                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) {
                                    continue;
                                }
                                s += (double)dy[(((size_t)n * c.O + o) * OH + y) * OW + xx] *
                                     x[(((size_t)n * c.C + ch) * c.H + iy) * c.W + ix];
                            }
                    out[(((size_t)o * Cg + ci) * c.k + ky) * c.k + kx] = (float)s;
                }
    return out;
}

Convolution2DParamT gradParam(const GradCase& c) {
    Convolution2DParamT p;
    p.common.reset(new Convolution2DCommonT);
    p.common->kernelX = p.common->kernelY = c.k;
    p.common->strideX = p.common->strideY = c.stride;
    p.common->padX = p.common->padY = c.pad;
    p.common->dilateX = p.common->dilateY = c.dilate;
    p.common->group = c.group;
    p.common->outputCount = c.O;
    return p;
}

TEST(Conv2DBackPropFilterGeometry, EqualsThePlainGradient) {
    const GradCase cases[] = {
        {"general", 1, 3, 6, 5, 16, 3, 1, 1, 1, 1},
        {"general batch 2 strided", 2, 4, 7, 7, 5, 3, 2, 1, 1, 1},
        {"grouped", 2, 4, 5, 6, 6, 3, 1, 0, 1, 2},
        {"depthwise 3x3 pad 1", 1, 8, 5, 5, 8, 3, 1, 1, 1, 8},
        {"depthwise dilated batch 2", 2, 3, 7, 6, 3, 3, 2, 2, 2, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = pseudoValues((size_t)c.N * c.C * c.H * c.W, 1);
        auto dy = pseudoValues((size_t)c.N * c.O * c.oh() * c.ow(), 2);
        OpHarness h(OpType_Conv2DBackPropFilter, c.name);
        h.input("x", {c.N, c.C, c.H, c.W}, x).input("dy", {c.N, c.O, c.oh(), c.ow()}, dy);
        h.param(gradParam(c)).output("g");
        // The channel extent is C / group, so the depthwise cases expect [C, 1, k, k].
        h.check({HostTensor::of("g", {c.O, c.C / c.group, c.k, c.k}, gradReference(c, x, dy))}, 1e-5);
    }
}

TEST(Conv2DBackPropFilterGeometry, CommandsOfBothPaths) {
    struct Case {
        GradCase c;
        size_t commands;
    };
    // The counts pin which path was taken: a 3x3 depthwise kernel has 9 taps at 3 commands each,
    // 27 in total, while the other path needs one product per group.
    const Case cases[] = {
        {{"depthwise: a product and two sums per tap", 1, 8, 5, 5, 8, 3, 1, 1, 1, 8}, 27},
        {{"general: one product", 1, 8, 5, 5, 16, 3, 1, 1, 1, 1}, 1},
        {{"grouped: one product per group", 1, 8, 5, 5, 4, 3, 1, 1, 1, 2}, 2},
    };
    for (auto& k : cases) {
        auto& c = k.c;
        auto op = packOp(opOf(OpType_Conv2DBackPropFilter, gradParam(c)));
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerConv2DBackPropFilterGeometry,
                            {makeHostTensor({c.N, c.C, c.H, c.W}, pseudoValues(c.N * c.C * c.H * c.W, 1)),
                             makeHostTensor({c.N, c.O, c.oh(), c.ow()}, pseudoValues(c.N * c.O * c.oh() * c.ow(), 2))}))
            << c.name;
        EXPECT_EQ(run.buffer.command.size(), k.commands) << c.name;
    }
}

// A kernel 1048579 rows tall: the gradient [5, 4, 1048579, 3] is addressable, the
// column matrix of x (4 x 1048579 x 3 rows, 2 x 262144 x 4 columns) is not.
TEST(Conv2DBackPropFilterGeometry, AColumnMatrixTooLargeToAddressIsRefused) {
    GradCase c = {"tall kernel", 2, 4, 7, 7, 5, 3, 2, 1, 1, 1};
    auto param = gradParam(c);
    // kernelX stays 3. The gradient then has 5 * 4 * 1048579 * 3 = 62914740 elements, which fits
    // 32 bits, whereas the column matrix would need about 2.6e13.
    param.common->kernelY = 1048579;
    auto op = packOp(opOf(OpType_Conv2DBackPropFilter, param));
    std::vector<TensorPtr> inputs = {
        TensorPtr(Tensor::createDevice<float>({2, 4, 7, 7}, Tensor::DIMENSION_NCHW)),
        TensorPtr(Tensor::createDevice<float>({2, 5, 262144, 4}, Tensor::DIMENSION_NCHW))};
    TransformRun run;
    // Starts as true so that the expectation below holds only if the run itself reported failure.
    bool lowered = true;
    auto log = captureLog([&] { lowered = run.run(op.op(), registerConv2DBackPropFilterGeometry, inputs); });
    EXPECT_FALSE(lowered);
    // Checking the message ties the refusal to the column matrix, as another failed check would
    // also return false.
    EXPECT_NE(std::string::npos, log.find("the column matrix of x is too large to address")) << log;
}

} // namespace} // namespace
