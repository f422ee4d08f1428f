/*
 * Checks the dilation operator through the interpreter in two ways. The first test computes the
 * expected output with plain nested loops, taking the maximum of input plus filter over the
 * positions inside the input, and hands it to the harness. The second builds a net with two
 * unrelated branches and runs it before and after resizing the branch without the dilation. There
 * the first run's output is the reference for the second, so that test is about state kept across
 * a resize and not about the values themselves.
 */
#include <gtest/gtest.h>
#include <math.h>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Grey-scale dilation through the interpreter: the geometry's column view,
// broadcast addition and maximum reduction, run by the CPU executions.
TEST(Dilation2DThroughInterpreter, MatchesAPlainReference) {
    // OH and OW are written out by hand and follow the SAME rule of input size over stride,
    // rounded up: 7 with stride 2 gives 4. They size the reference output and set its padding, so
    // a new case must keep them consistent with H, W and stride.
    struct Case {
        const char* what;
        int N, C, H, W, k, stride, dilation;
        PadMode padMode;
        int OH, OW;
    } cases[] = {
        {"3x3 same", 2, 3, 6, 5, 3, 1, 1, PadMode_SAME, 6, 5},
        {"stride 2 dilation 2", 1, 5, 7, 7, 3, 2, 2, PadMode_SAME, 4, 4},
        {"positions without input", 1, 2, 2, 2, 2, 1, 3, PadMode_SAME, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto x      = pseudoRandom((size_t)c.N * c.C * c.H * c.W, 71, 4.0f);
        auto filter = pseudoRandom((size_t)c.C * c.k * c.k, 72, 2.0f);
        // The input extent one window covers, gaps included: k 3 with dilation 2 gives (3 - 1) * 2
        // + 1 = 5.
        const int span = (c.k - 1) * c.dilation + 1;
        // Total padding is what the last window needs beyond the input, and the halving puts the
        // smaller part in front. The second case needs 3 * 2 + 5 - 7 = 4, so 2 in front; the third
        // needs 1 + 4 - 2 = 3, so 1 in front and 2 behind.
        const int padY = std::max(0, (c.OH - 1) * c.stride + span - c.H) / 2;
        const int padX = std::max(0, (c.OW - 1) * c.stride + span - c.W) / 2;
        // Minus infinity is the neutral start of a maximum and also the expected result where a
        // window meets no input. In the third case output row 0 reads rows -1 and 2 of a two-row
        // input, so it keeps this value.
        std::vector<float> y((size_t)c.N * c.C * c.OH * c.OW, -INFINITY);
        for (int n = 0; n < c.N; ++n) {
            for (int j = 0; j < c.C; ++j) {
                for (int oy = 0; oy < c.OH; ++oy) {
                    for (int ox = 0; ox < c.OW; ++ox) {
                        float& out = y[(((size_t)n * c.C + j) * c.OH + oy) * c.OW + ox];
                        for (int ky = 0; ky < c.k; ++ky) {
                            for (int kx = 0; kx < c.k; ++kx) {
                                const int iy = oy * c.stride + ky * c.dilation - padY;
                                const int ix = ox * c.stride + kx * c.dilation - padX;
                                // Padding is skipped, not read as zero; a zero there could win the
                                // maximum over negative sums.
                                if (iy >= 0 && iy < c.H && ix >= 0 && ix < c.W) {
                                    out = std::max(out, x[(((size_t)n * c.C + j) * c.H + iy) * c.W + ix] +
                                                            filter[((size_t)j * c.k + ky) * c.k + kx]);
                                }
                            }
                        }
                    }
                }
            }
        }
        Convolution2DParamT p;
        p.common.reset(new Convolution2DCommonT);
        p.common->kernelX = p.common->kernelY = c.k;
        p.common->strideX = p.common->strideY = c.stride;
        p.common->dilateX = p.common->dilateY = c.dilation;
        p.common->padMode     = c.padMode;
        p.common->outputCount = c.C;
        // One k by k plane per channel, in the order the reference indexes it; batch entries share
        // the planes.
        p.weight              = filter;
        kvxtest::OpHarness h(OpType_Dilation2D);
        // One sweep for the operator, over the first case.
        h.input("x", {c.N, c.C, c.H, c.W}, x).param(p).output("y").sweep(&c == &cases[0]);
        h.check({kvxtest::HostTensor::of("y", {c.N, c.C, c.OH, c.OW}, y)});
    }
}

} // namespace

namespace {

// A resize that changes another operator's input keeps the dilation's commands
// (its shapes are unchanged); the constants they read must still be there.
TEST(Dilation2DThroughInterpreter, ConstantsOutliveAResizeThatKeepsTheCommands) {
    // Both tensors of the dilation keep the shape 1, C, H, W through both passes; only z and w
    // change size.
    const int C = 2, H = 4, W = 4;
    auto x = pseudoRandom((size_t)C * H * W, 73);
    Convolution2DParamT p;
    p.common.reset(new Convolution2DCommonT);
    p.common->kernelX = p.common->kernelY = 3;
    p.common->padMode     = PadMode_SAME;
    p.common->outputCount = C;
    p.weight              = pseudoRandom((size_t)C * 9, 74);
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, C, H, W}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeInput(b.tensor("z"), {1, 1, 2, 2}, "z", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeOp(OpType_Dilation2D, {b.tensor("x")}, {b.tensor("y")}, p, "y"));
    // This branch shares no tensor with the dilation. It gives z a consumer, so resizing z changes
    // the net while leaving the dilation's shapes alone.
    b.add(kvxtest::makeOp(OpType_ReLU, {b.tensor("z")}, {b.tensor("w")}, std::string("w")));
    b.output("y").output("w");
    auto model = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_NE(nullptr, net);
    ScheduleConfig config;
    auto session = net->createSession(config);
    ASSERT_NE(nullptr, session);
    std::vector<std::vector<float>> results;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            // The resize must come before inputs are filled and the session is run again; x is not
            // resized.
            net->resizeTensor(net->getSessionInput(session, "z"), {1, 1, 3, 3});
            ASSERT_EQ(ERROR_NONE, net->resizeSession(session));
        }
        // Inputs are looked up and filled anew in both passes, so the second does not depend on
        // pointers or contents from before the resize.
        auto input = net->getSessionInput(session, "x");
        std::unique_ptr<Tensor> host(Tensor::create<float>({1, C, H, W}, x.data(), Tensor::DIMENSION_NCHW));
        ASSERT_TRUE(input->copyFromHostTensor(host.get()));
        auto other = net->getSessionInput(session, "z");
        // The length follows z's shape, 2 by 2 and then 3 by 3. The values are ones, and w is not
        // compared.
        std::vector<float> zeros(pass == 0 ? 4 : 9, 1.0f);
        std::unique_ptr<Tensor> zHost(Tensor::create<float>(other->shape(), zeros.data(), Tensor::DIMENSION_NCHW));
        ASSERT_TRUE(other->copyFromHostTensor(zHost.get()));
        ASSERT_EQ(ERROR_NONE, net->runSession(session));
        auto output = net->getSessionOutput(session, "y");
        std::unique_ptr<Tensor> out(new Tensor(output, Tensor::DIMENSION_NCHW, true));
        ASSERT_TRUE(output->copyToHostTensor(out.get()));
        // The floats are copied out because the host tensor ends with the pass.
        results.emplace_back(out->host<float>(), out->host<float>() + C * H * W);
    }
    // Exact equality is right here: the same input and filter go through the same operator twice.
    EXPECT_EQ(results[0], results[1]);
}

} // namespace
