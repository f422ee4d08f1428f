/*
 * Checks the pooling-gradient geometry transform against a direct loop implementation. A table of
 * pooling cases drives both sides: the reference computes window maxima and input gradients, while
 * the transform turns the same inputs into a short list of commands. The test works out the
 * arithmetic of those commands itself, reading their input views and storing results in their
 * output tensors, so the views must be read in command order. A second test checks that
 * unsupported settings are refused with the expected log message.
 */
#include <gtest/gtest.h>
#include <math.h>
#include "TransformTestHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// One pooling setup. The kernel, stride and padding are square, while H0 and W0 are the input
// height and width and may differ. When global is set, the reference ignores k, s and pad and uses
// one window over the whole plane.
struct PoolCase {
    const char* what;
    PoolType type;
    PadMode padType;
    int k, s, pad;
    bool global;
    int H0, W0;
};

int outExtent(const PoolCase& c, int in) {
    if (c.global) {
        return 1;
    }
    if (c.padType == PadMode_SAME) {
        // Rounds up, so a partly covered last window still counts: in 5 with stride 2 gives 3.
        return (in + c.s - 1) / c.s;
    }
    // Rounds down, dropping a window that does not fit: in 7, pad 1, k 3, s 2 gives 6 / 2 + 1 = 4.
    // VALID also takes this path, so its table entries keep pad at 0.
    return (in + 2 * c.pad - c.k) / c.s + 1;
}

// Window origin padding actually used.
int padOf(const PoolCase& c, int in, int out) {
    if (c.global || c.padType == PadMode_VALID) {
        return 0;
    }
    if (c.padType == PadMode_SAME) {
        // Takes the leading half of the total padding; an odd cell falls at the far end. For in 5,
        // out 3, k 3, s 2 the total is 2, so the origin shifts by 1. The clamp covers strides that
        // leave no padding to add.
        return std::max(0, (out - 1) * c.s + c.k - in) / 2;
    }
    return c.pad;
}

struct Plain {
    std::vector<float> y, dx;
};

// Forward pooling (max: over inside positions) and the gradient of each input.
Plain reference(const PoolCase& c, int planes, const std::vector<float>& x, const std::vector<float>& dy) {
    const int H2 = outExtent(c, c.H0), W2 = outExtent(c, c.W0);
    const int k  = c.global ? 0 : c.k;
    const int kY = c.global ? c.H0 : k, kX = c.global ? c.W0 : k;
    const int sY = c.global ? c.H0 : c.s, sX = c.global ? c.W0 : c.s;
    const int pY = padOf(c, c.H0, H2), pX = padOf(c, c.W0, W2);
    Plain r;
    // A window lying wholly in padding keeps minus infinity, as the first row and column of
    // windows do in the stride 5 case.
    r.y.assign((size_t)planes * H2 * W2, -INFINITY);
    r.dx.assign(x.size(), 0.0f);
    for (int p = 0; p < planes; ++p) {
        for (int oy = 0; oy < H2; ++oy) {
            for (int ox = 0; ox < W2; ++ox) {
                float& best = r.y[((size_t)p * H2 + oy) * W2 + ox];
                // The maximum must be complete before any gradient is handed out, so pass 0 finds
                // it and pass 1 distributes. Pass 0 runs for average pooling too, so y holds
                // window maxima for both types.
                for (int pass = 0; pass < 2; ++pass) {
                    for (int i = 0; i < kY; ++i) {
                        for (int j = 0; j < kX; ++j) {
                            const int yy = oy * sY + i - pY, xx = ox * sX + j - pX;
                            if (yy < 0 || yy >= c.H0 || xx < 0 || xx >= c.W0) {
                                continue;
                            }
                            const size_t at = ((size_t)p * c.H0 + yy) * c.W0 + xx;
                            const float g   = dy[((size_t)p * H2 + oy) * W2 + ox];
                            if (pass == 0) {
                                best = std::max(best, x[at]);
                            } else if (c.type == PoolType_AVEPOOL) {
                                // Divides by the full kernel area, padding included: a corner 3x3
                                // window with pad 1 covers four real cells, and each gets g / 9,
                                // not g / 4.
                                r.dx[at] += g / (float)(kY * kX);
                            } else if (x[at] >= best) {
                                // Nothing exceeds the maximum, so this selects ties. Each tied
                                // cell gets the whole gradient, not a share, and overlapping
                                // windows accumulate.
                                r.dx[at] += g;
                            }
                        }
                    }
                }
            }
        }
    }
    return r;
}

OpBuffer poolGradOp(const PoolCase& c) {
    PoolingParamT p;
    p.type    = c.type;
    p.padType = c.padType;
    p.kernelX = p.kernelY = c.k;
    p.strideX = p.strideY = c.s;
    p.padX = p.padY = c.pad;
    p.isGlobal      = c.global;
    return packOp(opOf(OpType_PoolGrad, p));
}

// A tensor standing for a command's result: its content set by the test, in
// logical order, so the views over it can be read back.
void fill(Tensor* t, std::vector<float>& storage) {
    // The tensor only borrows the vector's memory, so storage must outlive every read through it.
    // Format and linear strides are set first so that element i of the vector is element i in
    // logical order.
    TensorUtils::getDescribe(t)->format = KVX_DATA_FORMAT_NCHW;
    TensorUtils::setLinearLayout(t);
    t->buffer().host = (uint8_t*)storage.data();
}

TEST(PoolGradGeometry, GradientsMatchAPlainReference) {
    const PoolCase cases[] = {
        {"max 2x2 stride 2", PoolType_MAXPOOL, PadMode_EXPLICIT, 2, 2, 0, false, 4, 4},
        {"max same 3 stride 2", PoolType_MAXPOOL, PadMode_SAME, 3, 2, 0, false, 5, 5},
        {"max 3x3 pad 1 odd", PoolType_MAXPOOL, PadMode_EXPLICIT, 3, 2, 1, false, 5, 7},
        {"avg 3x3 stride 1 pad 1", PoolType_AVEPOOL, PadMode_EXPLICIT, 3, 1, 1, false, 4, 4},
        {"avg valid 2 stride 1", PoolType_AVEPOOL, PadMode_VALID, 2, 1, 0, false, 3, 5},
        {"avg global", PoolType_AVEPOOL, PadMode_EXPLICIT, 1, 1, 0, true, 3, 4},
        // Window offsets that read only padding: skipped without changing the result.
        {"avg 7x7 pad 3 over 4x4", PoolType_AVEPOOL, PadMode_EXPLICIT, 7, 1, 3, false, 4, 4},
        {"max 3x3 stride 5 pad 3, gaps between windows", PoolType_MAXPOOL, PadMode_EXPLICIT, 3, 5, 3, false, 4, 4},
    };
    const int N = 2, C = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int H2 = outExtent(c, c.H0), W2 = outExtent(c, c.W0);
        auto xs = iota((size_t)N * C * c.H0 * c.W0);
        // A window of equal values passes its gradient to all of them.
        for (size_t i = 0; i < xs.size(); ++i) {
            xs[i] = (float)((i * 7) % 11);
        }
        // The pattern above stays within 0 to 10, so 20 makes a certain four-way tie in the
        // top-left 2x2 block of the first plane.
        xs[0] = xs[1] = xs[c.W0] = xs[c.W0 + 1] = 20.0f;
        std::vector<float> dys((size_t)N * C * H2 * W2);
        for (size_t i = 0; i < dys.size(); ++i) {
            // Gradients run from 1 to 5 and are never zero, so a dropped contribution changes the
            // sum.
            dys[i] = 1.0f + (float)(i % 5);
        }
        // Planes are pooled independently, so batch and channel fold into one count.
        auto plain = reference(c, N * C, xs, dys);
        auto x  = makeHostTensor({N, C, c.H0, c.W0}, xs);
        auto y  = makeHostTensor({N, C, H2, W2}, plain.y);
        auto dy = makeHostTensor({N, C, H2, W2}, dys);
        TransformRun run;
        auto op = poolGradOp(c);
        ASSERT_TRUE(run.run(op.op(), registerPoolGradGeometry, {x, y, dy}));
        // Number of offsets within a window, which is also the number of input-sized slices
        // stacked in the reduction's input. The global 3x4 case gives 12.
        const int K = c.global ? c.H0 * c.W0 : c.k * c.k;
        std::vector<float> dx(xs.size(), 0.0f);
        auto& cmds = run.buffer.command;
        if (c.type == PoolType_AVEPOOL) {
            ASSERT_EQ(1u, cmds.size());
            EXPECT_EQ(OpType_Reduction, cmds[0]->op->type());
            EXPECT_EQ(ReductionType_MEAN, cmds[0]->op->param_as_ReductionParam()->operation());
            auto spread = materialise(cmds[0]->inputs[0]);
            ASSERT_EQ((size_t)K * dx.size(), spread.size());
            for (int k = 0; k < K; ++k) {
                for (size_t i = 0; i < dx.size(); ++i) {
                    dx[i] += spread[k * dx.size() + i];
                }
            }
            std::vector<float> mean(dx.size());
            for (size_t i = 0; i < dx.size(); ++i) {
                // Dividing by every offset, including those in padding, matches the kernel-area
                // divisor in the reference.
                mean[i] = dx[i] / (float)K;
            }
            // The output must be filled before the final result is read, because that result is a
            // view over it.
            fill(cmds[0]->outputs[0], mean);
            dx = materialise(run.out());
        } else {
            ASSERT_EQ(4u, cmds.size());
            EXPECT_EQ(BinaryOpOperation_GREATER_EQUAL, cmds[0]->op->param_as_BinaryOpParam()->opType());
            EXPECT_EQ(OpType_Cast, cmds[1]->op->type());
            EXPECT_EQ(BinaryOpOperation_MUL, cmds[2]->op->param_as_BinaryOpParam()->opType());
            EXPECT_EQ(OpType_Reduction, cmds[3]->op->type());
            auto window   = materialise(cmds[0]->inputs[0]);
            auto maximum  = materialise(cmds[0]->inputs[1]);
            auto gradient = materialise(cmds[2]->inputs[0]);
            ASSERT_EQ(window.size(), maximum.size());
            std::vector<float> masked(window.size());
            for (size_t i = 0; i < window.size(); ++i) {
                // Stands in for the compare, cast and multiply commands: 1 where the cell reaches
                // its window's maximum, 0 elsewhere.
                masked[i] = gradient[i] * (window[i] >= maximum[i] ? 1.0f : 0.0f);
            }
            // The reduction's input views this product, so it has to be in place before scatter is
            // read.
            fill(cmds[2]->outputs[0], masked);
            auto scatter = materialise(cmds[3]->inputs[0]);
            ASSERT_EQ((size_t)K * dx.size(), scatter.size());
            std::vector<float> sum(dx.size(), 0.0f);
            for (int k = 0; k < K; ++k) {
                for (size_t i = 0; i < dx.size(); ++i) {
                    // Slice k holds what each input cell receives through window offset k, so
                    // adding the slices gives its full gradient.
                    sum[i] += scatter[k * dx.size() + i];
                }
            }
            fill(cmds[3]->outputs[0], sum);
            dx = materialise(run.out());
        }
        ASSERT_EQ(plain.dx.size(), dx.size());
        for (size_t i = 0; i < dx.size(); ++i) {
            // Tolerates rounding, since the reference adds g / 9 terms one at a time while the
            // average path sums first and divides once.
            ASSERT_FLOAT_EQ(plain.dx[i], dx[i]) << i;
        }
    }
}

TEST(PoolGradGeometry, RefusesOtherPoolTypesAndZeroStrides) {
    // Shapes are written out by hand because outExtent would divide by zero for the stride 0 case.
    // y also serves as the incoming gradient, which has the same shape.
    auto x = makeHostTensor({1, 1, 4, 4}, iota(16));
    auto y = makeHostTensor({1, 1, 2, 2}, iota(4));
    {
        PoolCase c{"type 2", (PoolType)2, PadMode_EXPLICIT, 2, 2, 0, false, 4, 4};
        TransformRun run;
        std::string printed;
        auto op = poolGradOp(c);
        printed = captureLog([&]() { EXPECT_FALSE(run.run(op.op(), registerPoolGradGeometry, {x, y, y})); });
        // Checking the message ties the refusal to this cause, since false alone could come from
        // another check.
        EXPECT_NE(std::string::npos, printed.find("Pool type not supported!"));
    }
    {
        PoolCase c{"stride 0", PoolType_MAXPOOL, PadMode_EXPLICIT, 2, 0, 0, false, 4, 4};
        TransformRun run;
        auto op = poolGradOp(c);
        auto printed = captureLog([&]() { EXPECT_FALSE(run.run(op.op(), registerPoolGradGeometry, {x, y, y})); });
        EXPECT_NE(std::string::npos, printed.find("strides must be positive"));
    }
    // One slice per window offset of a kernel past 2^30 cannot be laid out; the
    // offsets were once visited one by one before anything was refused.
    for (auto type : {PoolType_MAXPOOL, PoolType_AVEPOOL}) {
        // The kernel side fits in an int but its square does not, so the slice count must be
        // refused before it is used as a size.
        PoolCase c{"kernel past 2^30", type, PadMode_EXPLICIT, 1478426627, 1, 1, false, 4, 4};
        TransformRun run;
        auto op = poolGradOp(c);
        auto printed = captureLog([&]() { EXPECT_FALSE(run.run(op.op(), registerPoolGradGeometry, {x, y, y})); });
        EXPECT_NE(std::string::npos, printed.find("too large to address")) << printed;
    }
}

} // namespace
