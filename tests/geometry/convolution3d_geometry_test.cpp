// 3-D convolutions and their transposes through the interpreter against plain sums.

#include <algorithm>
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include <math.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Array entries go depth, height, width, matching the last three axes of the input shape. The
// tables fill the struct by position, ending with relu and relu6.
struct Case3D {
    const char* name;
    int N, C, O;
    int in[3];
    int k[3], s[3], p[3], d[3];
    bool relu, relu6;
};

// Output extent of axis i, rounded down. Depth 5 with kernel 3, stride 2, pad 3, dilation 2 gives
// (5 + 6 - 4 - 1) / 2 + 1 = 4.
int forwardExtent(const Case3D& c, int i) {
    return (c.in[i] + 2 * c.p[i] - c.d[i] * (c.k[i] - 1) - 1) / c.s[i] + 1;
}
// The extent whose forward convolution leads back to in[i]. Input 3 with kernel 3, stride 2, pad 1
// gives 2 * 2 + 2 + 1 - 2 = 5, and forwardExtent on 5 returns 3 again.
int transposedExtent(const Case3D& c, int i) {
    return c.s[i] * (c.in[i] - 1) + c.d[i] * (c.k[i] - 1) + 1 - 2 * c.p[i];
}

// relu6 implies the lower bound too, so it works without relu, and with both set the range is 0 to
// 6: -2 becomes 0 and 7.5 becomes 6.
double clampOf(const Case3D& c, double v) {
    if (c.relu || c.relu6) {
        v = std::max(v, 0.0);
    }
    return c.relu6 ? std::min(v, 6.0) : v;
}

// Weights are passed on in the order given. Both directions need O * C * taps values; the caller's
// choice of op type decides whether they are read as [o][c] or [c][o].
Convolution3DParamT param3D(const Case3D& c, const std::vector<float>& w, const std::vector<float>& b) {
    Convolution3DParamT p;
    p.common.reset(new Convolution3DCommonT);
    p.common->kernels = {c.k[0], c.k[1], c.k[2]};
    p.common->strides = {c.s[0], c.s[1], c.s[2]};
    p.common->pads = {c.p[0], c.p[1], c.p[2]};
    p.common->dilates = {c.d[0], c.d[1], c.d[2]};
    p.common->outputCount = c.O;
    p.common->relu = c.relu;
    p.common->relu6 = c.relu6;
    p.weight = w;
    p.bias = b;
    return p;
}

// Forward: y[n][o][z][y][x] = b[o] + sum w[o][c][k] x[n][c][z s + k d - p]; transposed scatters the other way
// with weights [c][o][k].
std::vector<float> reference(const Case3D& c, bool transposed, const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>& b, int out[3]) {
    // `out` is a result as well: the caller uses these extents as the expected output shape.
    for (int i = 0; i < 3; ++i) {
        out[i] = transposed ? transposedExtent(c, i) : forwardExtent(c, i);
    }
    const int Qo = out[0] * out[1] * out[2], Qi = c.in[0] * c.in[1] * c.in[2], U = c.k[0] * c.k[1] * c.k[2];
    // Accumulating in double keeps rounding in the reference well below the tolerance of the
    // comparison.
    std::vector<double> y((size_t)c.N * c.O * Qo, 0.0);
    // Pairs (input position, output position) joined by tap k on one axis.
    for (int n = 0; n < c.N; ++n)
        for (int ch = 0; ch < c.C; ++ch)
            for (int o = 0; o < c.O; ++o)
                for (int u = 0; u < U; ++u) {
                    // Splits the flat tap index with the width running fastest. For a {3, 2, 2}
                    // kernel, u = 7 gives kz = 1, ky = 3 % 2 = 1, kx = 1, and 1 * 4 + 1 * 2 + 1 is
                    // 7 again.
                    const int kz = u / (c.k[1] * c.k[2]), ky = u / c.k[2] % c.k[1], kx = u % c.k[2];
                    const int k[3] = {kz, ky, kx};
                    const double wv =
                        transposed ? w[((size_t)ch * c.O + o) * U + u] : w[((size_t)o * c.C + ch) * U + u];
                    // Both directions share one position formula. The forward sum walks output
                    // positions and looks up inputs; the transposed one walks input positions and
                    // looks up outputs, so swapping the two grids is enough.
                    const int* small = transposed ? c.in : out; // the grid positions iterate over
                    const int* large = transposed ? out : c.in;
                    for (int a = 0; a < small[0]; ++a)
                        for (int bb = 0; bb < small[1]; ++bb)
                            for (int cc = 0; cc < small[2]; ++cc) {
                                const int pos[3] = {a, bb, cc};
                                int q[3];
                                bool inside = true;
                                for (int i = 0; i < 3; ++i) {
                                    // Position on the large grid. Transposed with stride 2 and pad
                                    // 1, input 2 and tap 2 give 4 + 2 - 1 = 5, which falls just
                                    // past an output extent of 5 and is dropped; input 0 and tap 0
                                    // give -1, also dropped.
                                    q[i] = pos[i] * c.s[i] + k[i] * c.d[i] - c.p[i];
                                    inside = inside && q[i] >= 0 && q[i] < large[i];
                                }
                                if (!inside) {
                                    continue;
                                }
                                // Flat indices into the large and small grids. Which of them
                                // addresses y and which x depends on the direction.
                                const int qi = (q[0] * large[1] + q[1]) * large[2] + q[2];
                                const int pi = (a * small[1] + bb) * small[2] + cc;
                                if (transposed) {
                                    y[((size_t)n * c.O + o) * Qo + qi] += wv * x[((size_t)n * c.C + ch) * Qi + pi];
                                } else {
                                    y[((size_t)n * c.O + o) * Qo + pi] += wv * x[((size_t)n * c.C + ch) * Qi + qi];
                                }
                            }
                }
    std::vector<float> result(y.size());
    for (size_t i = 0; i < y.size(); ++i) {
        // Bias comes once per output value, after all taps, and the clamp last; clamping partial
        // sums would change the result. Dividing by Qo and taking the remainder by O recovers the
        // channel: with Qo = 1 and O = 4, i = 5 is batch 1, channel 1.
        result[i] = (float)clampOf(c, y[i] + b[i / Qo % c.O]);
    }
    return result;
}

void check(const Case3D& c, bool transposed) {
    SCOPED_TRACE(c.name);
    const int U = c.k[0] * c.k[1] * c.k[2];
    auto x = pseudoValues((size_t)c.N * c.C * c.in[0] * c.in[1] * c.in[2], 1);
    auto w = pseudoValues((size_t)c.O * c.C * U, 2);
    auto b = pseudoValues(c.O, 3);
    int out[3];
    // Must come before the expected tensor is built, since it fills `out`.
    auto want = reference(c, transposed, x, w, b, out);
    OpHarness h(transposed ? OpType_ConvTranspose3D : OpType_Convolution3D, c.name);
    h.input("x", {c.N, c.C, c.in[0], c.in[1], c.in[2]}, x).param(param3D(c, w, b)).output("y");
    h.check({HostTensor::of("y", {c.N, c.O, out[0], out[1], out[2]}, want)}, 1e-5);
}

TEST(Convolution3DGeometry, EqualsThePlainConvolution) {
    // The second case has a kernel as large as the input, so each extent is (2 - 1 - 1) / 1 + 1 =
    // 1 or its equal for 3. In the third, depth position 0 reads rows -3, -1 and 1, of which just
    // the last exists, and relu6 is set without relu.
    const Case3D cases[] = {
        {"3x3x3 pads 1", 1, 2, 3, {4, 4, 4}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false},
        {"one output position", 2, 3, 4, {2, 3, 2}, {2, 3, 2}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, true, false},
        {"strided dilated, a depth tap outside",
         2,
         2,
         5,
         {5, 6, 4},
         {3, 2, 2},
         {2, 1, 2},
         {3, 0, 1},
         {2, 2, 1},
         false,
         true},
    };
    for (auto& c : cases) {
        check(c, false);
    }
}

TEST(ConvTranspose3DGeometry, EqualsThePlainScatter) {
    // With kernel 2 and stride 2 the scattered windows tile the output without overlap. In the
    // last case kernel 3 exceeds stride 2 in depth, so neighbouring inputs add into the same
    // output, and both clamps are set.
    const Case3D cases[] = {
        {"1x1x1 channel mixing", 2, 3, 4, {2, 3, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false, false},
        {"kernel 2 stride 2", 1, 2, 3, {2, 2, 3}, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, true, false},
        {"overlapping windows, pads, relu and relu6",
         2,
         2,
         2,
         {3, 2, 3},
         {3, 3, 2},
         {2, 1, 2},
         {1, 1, 0},
         {1, 1, 1},
         true,
         true},
    };
    for (auto& c : cases) {
        check(c, true);
    }
}

TEST(Convolution3DGeometry, WeightsAndBiasLiveWithTheCommands) {
    const Case3D c = {"kept", 1, 2, 3, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false, false};
    for (auto type : {OpType_Convolution3D, OpType_ConvTranspose3D}) {
        auto w = pseudoValues(3 * 2 * 8, 2), b = pseudoValues(3, 3);
        OpT op;
        op.type = type;
        op.param.Set(param3D(c, w, b));
        auto packed = packOp(op);
        TransformRun run;
        ASSERT_TRUE(run.run(packed.op(), registerConvolution3DGeometry,
                            {makeHostTensor({1, 2, 3, 3, 3}, pseudoValues(54, 1))}));
        // The weights and the bias must each be a constant tensor held in the buffer's extras,
        // which ties their lifetime to the commands that read them.
        int constants = 0;
        for (auto& t : run.buffer.extras) {
            constants += TensorUtils::getDescribe(t.get())->usage == TensorDescribe::USAGE_CONSTANT ? 1 : 0;
        }
        EXPECT_EQ(constants, 2) << EnumNameOpType(type);
        // A bias of the wrong length is refused.
        op.param.AsConvolution3DParam()->bias.pop_back();
        // The serialized op does not follow changes to `op`, so it has to be packed again. The
        // weights keep their proper length, leaving the bias as the one difference from the run
        // that succeeded.
        auto bad = packOp(op);
        TransformRun refused;
        EXPECT_FALSE(refused.run(bad.op(), registerConvolution3DGeometry,
                                 {makeHostTensor({1, 2, 3, 3, 3}, pseudoValues(54, 1))}));
    }
}

} // namespace

namespace {

// Runs `model` (one float input "x"), resizes with unchanged shapes, runs again:
// commands kept from the first resize must still read live constants.
std::vector<float> runTwiceAcrossResize(const std::vector<uint8_t>& model, const std::vector<int>& shape,
                                        const std::vector<float>& x) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    EXPECT_NE(net, nullptr);
    ScheduleConfig config;
    auto session = net->createSession(config);
    std::vector<float> first, second;
    // The resize falls between the two runs. The input is fetched and filled on both passes, so
    // the check does not depend on its contents surviving the resize.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            net->resizeSession(session);
        }
        auto input = net->getSessionInput(session, "x");
        std::unique_ptr<Tensor> host(Tensor::create<float>(shape, (void*)x.data(), Tensor::DIMENSION_NCHW));
        EXPECT_TRUE(input->copyFromHostTensor(host.get()));
        EXPECT_EQ(net->runSession(session), ERROR_NONE);
        auto y = net->getSessionOutput(session, "y");
        // A host tensor shaped like y but in NCHW order, so the values copied out line up with the
        // reference whatever layout the session uses.
        std::unique_ptr<Tensor> out(new Tensor(y, Tensor::DIMENSION_NCHW, true));
        EXPECT_TRUE(y->copyToHostTensor(out.get()));
        (pass == 0 ? first : second).assign(out->host<float>(), out->host<float>() + out->size() / sizeof(float));
    }
    // Exact equality is intended: same input and same constants, so no tolerance is allowed
    // between the passes. Accuracy is left to the caller.
    EXPECT_EQ(first, second);
    return first;
}

TEST(Convolution3DGeometry, ASecondResizeWithUnchangedShapesKeepsTheResult) {
    const Case3D c = {"resize", 1, 2, 3, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false, false};
    // 54 = 1 * 2 * 27 input values and 48 = 3 * 2 * 8 weights, the same number for both
    // directions.
    auto x = pseudoValues(54, 1), w = pseudoValues(48, 2), b = pseudoValues(3, 3);
    for (bool transposed : {false, true}) {
        int out[3];
        auto want = reference(c, transposed, x, w, b, out);
        OpHarness h(transposed ? OpType_ConvTranspose3D : OpType_Convolution3D);
        h.input("x", {1, 2, 3, 3, 3}, x).param(param3D(c, w, b)).output("y");
        auto got = runTwiceAcrossResize(h.model(), {1, 2, 3, 3, 3}, x);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The tolerance is absolute near zero and relative for large values: for want = 99 it
            // is 1e-3.
            EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + fabs(want[i])));
        }
    }
}

} // namespace
