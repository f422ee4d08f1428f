// LSTM block cell against a plain float reference; LSTM and RNN lowered into
// their loop structure.

#include <math.h>
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

std::vector<float> values(size_t n, unsigned seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float)(((i * 7919 + seed * 104729) % 2001) / 1000.0 - 1.0) * 0.8f;
    }
    return v;
}

double sigmoid(double x) {
    return 1.0 / (1.0 + exp(-x));
}

struct CellCase {
    int B, I, C;
    float clip, forgetBias;
    bool peephole;
};

struct CellData {
    std::vector<float> x, cs, h, w, wci, wcf, wco, b;
};

CellData cellData(const CellCase& c) {
    return {values(c.B * c.I, 1), values(c.B * c.C, 2), values(c.B * c.C, 3), values((c.I + c.C) * 4 * c.C, 4),
            values(c.C, 5),       values(c.C, 6),       values(c.C, 7),       values(4 * c.C, 8)};
}

// Outputs i, cs, f, o, ci, co, h.
std::vector<std::vector<float>> cellReference(const CellCase& c, const CellData& d) {
    std::vector<std::vector<float>> out(7, std::vector<float>(c.B * c.C));
    for (int n = 0; n < c.B; ++n) {
        for (int u = 0; u < c.C; ++u) {
            double g[4];
            for (int k = 0; k < 4; ++k) {
                double s = d.b[k * c.C + u];
                for (int j = 0; j < c.I + c.C; ++j) {
                    const double in = j < c.I ? d.x[n * c.I + j] : d.h[n * c.C + j - c.I];
                    s += in * d.w[(size_t)j * 4 * c.C + k * c.C + u];
                }
                g[k] = s;
            }
            const double prev = d.cs[n * c.C + u];
            const double i = sigmoid(g[0] + (c.peephole ? prev * d.wci[u] : 0.0));
            const double f = sigmoid(g[2] + c.forgetBias + (c.peephole ? prev * d.wcf[u] : 0.0));
            const double ci = tanh(g[1]);
            double cs = ci * i + prev * f;
            if (c.clip > 0) {
                cs = std::min(std::max(cs, -(double)c.clip), (double)c.clip);
            }
            const double o = sigmoid(g[3] + (c.peephole ? cs * d.wco[u] : 0.0));
            const double co = tanh(cs);
            const double r[7] = {i, cs, f, o, ci, co, co * o};
            for (int k = 0; k < 7; ++k) {
                out[k][n * c.C + u] = (float)r[k];
            }
        }
    }
    return out;
}

LSTMBlockCellParamT cellParam(const CellCase& c) {
    LSTMBlockCellParamT p;
    p.cellClip = c.clip;
    p.forgetBias = c.forgetBias;
    p.usePeephole = c.peephole;
    return p;
}

TEST(LSTMBlockCellGeometry, EqualsThePlainCellWithPeepholesPerUnit) {
    // Batch above 1: each unit has its own peephole weight. No clip, so no select runs.
    const CellCase cases[] = {{3, 5, 4, -1.0f, 1.0f, true}, {1, 3, 6, 0.0f, 0.5f, false}, {2, 4, 5, -2.0f, 0.0f, true}};
    for (auto& c : cases) {
        auto d = cellData(c);
        auto want = cellReference(c, d);
        OpHarness h(OpType_LSTMBlockCell);
        h.input("x", {c.B, c.I}, d.x).input("cs", {c.B, c.C}, d.cs).input("h", {c.B, c.C}, d.h);
        h.constant("w", {c.I + c.C, 4 * c.C}, d.w).constant("wci", {c.C}, d.wci).constant("wcf", {c.C}, d.wcf);
        h.constant("wco", {c.C}, d.wco).constant("b", {4 * c.C}, d.b);
        h.param(cellParam(c));
        const char* names[7] = {"i", "cs_out", "f", "o", "ci", "co", "h_out"};
        std::vector<HostTensor> expected;
        for (int k = 0; k < 7; ++k) {
            h.output(names[k]);
            expected.push_back(HostTensor::of(names[k], {c.B, c.C}, want[k]));
        }
        h.check(expected, 5e-4); // the engine's sigmoid and tanh approximations
    }
}

TEST(LSTMBlockCellGeometry, CommandsForClipAndPeephole) {
    struct Case {
        float clip;
        bool peephole;
        size_t commands;
    };
    const Case cases[] = {{0.0f, false, 11}, {3.0f, false, 15}, {-1.0f, true, 17}, {2.0f, true, 21}};
    for (auto& k : cases) {
        CellCase c = {2, 3, 4, k.clip, 1.0f, k.peephole};
        auto d = cellData(c);
        auto op = packOp(opOf(OpType_LSTMBlockCell, cellParam(c)));
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerLSTMGeometry,
                            {makeHostTensor({2, 3}, d.x), makeHostTensor({2, 4}, d.cs), makeHostTensor({2, 4}, d.h),
                             makeHostTensor({7, 16}, d.w), makeHostTensor({4}, d.wci), makeHostTensor({4}, d.wcf),
                             makeHostTensor({4}, d.wco), makeHostTensor({16}, d.b)},
                            7));
        EXPECT_EQ(run.buffer.command.size(), k.commands) << k.clip << " " << k.peephole;
        // The scalars (forget bias, clip bounds) are held with the commands.
        size_t constants = 0;
        for (auto& t : run.buffer.extras) {
            constants += t->dimensions() == 0 ? 1 : 0;
        }
        EXPECT_EQ(constants, k.clip > 0 ? 3u : 1u);
    }
    TransformRun bad;
    auto op = packOp(opOf(OpType_LSTMBlockCell, LSTMBlockCellParamT()));
    EXPECT_FALSE(bad.run(op.op(), registerLSTMGeometry,
                         {makeHostTensor({2, 3}, values(6, 1)), makeHostTensor({2, 4}, values(8, 1)),
                          makeHostTensor({2, 4}, values(8, 1)), makeHostTensor({5, 16}, values(80, 1)),
                          makeHostTensor({4}, values(4, 1)), makeHostTensor({4}, values(4, 1)),
                          makeHostTensor({4}, values(4, 1)), makeHostTensor({16}, values(16, 1))},
                         7))
        << "weights of 5 rows for an input of 3 and a cell of 4";
}

// The loop-table computer for LSTM and RNN, run after the shape computer.
struct LoopRun {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    GeometryComputer::Context context{0xffff, backend};
    CommandBuffer buffer;
    std::vector<TensorPtr> outputs;

    bool run(const Op* op, const std::vector<TensorPtr>& inputs, int outputCount) {
        SizeComputerSuite::init();
        GeometryComputerRegistry::init();
        auto computer = GeometryComputer::search(op->type(), Runtime::COMPILER_LOOP);
        std::vector<Tensor*> in, out;
        for (auto& t : inputs) {
            in.push_back(t.get());
        }
        outputs.clear();
        for (int i = 0; i < outputCount; ++i) {
            outputs.push_back(makeOutput());
            out.push_back(outputs.back().get());
        }
        if (!SizeComputer::computeOutputSize(op, in, out)) {
            return false;
        }
        buffer = CommandBuffer();
        return computer->onComputeGeometry(op, in, out, context, buffer);
    }
    std::vector<int> out0Shape() const {
        return outputs[0]->shape();
    }
    const LoopParam* loop(size_t i) const {
        return buffer.command[i]->op->param_as_LoopParam();
    }
};

OpBuffer recurrentOp(OpType type, int H) {
    LSTMParamT p;
    p.outputCount = H;
    return packOp(opOf(type, p));
}

TEST(RecurrentGeometry, BidirectionalLstmBuildsThreeLoopsPerDirection) {
    const int T = 3, N = 2, I = 3, H = 4, D = 2;
    std::vector<TensorPtr> inputs = {makeHostTensor({T, N, I}, values(T * N * I, 1)),
                                     makeHostTensor({D, 4 * H, I}, values(D * 4 * H * I, 2)),
                                     makeHostTensor({D, 4 * H, H}, values(D * 4 * H * H, 3)),
                                     makeHostTensor({D, 4 * H}, values(D * 4 * H, 4))};
    LoopRun run;
    ASSERT_TRUE(run.run(recurrentOp(OpType_LSTM, H).op(), inputs, 3));
    ASSERT_EQ(run.buffer.command.size(), 6u);
    for (int d = 0; d < D; ++d) {
        auto projection = run.loop(3 * d), first = run.loop(3 * d + 1), rest = run.loop(3 * d + 2);
        ASSERT_TRUE(projection && first && rest);
        EXPECT_EQ(projection->commands()->size(), 1u);
        EXPECT_EQ(first->commands()->size(), 6u); // no initial state: no recurrent product
        EXPECT_EQ(rest->commands()->size(), 14u);
        EXPECT_EQ(rest->loopNumber(), T - 1);
        EXPECT_FALSE(rest->parallel());
        // The projection reads the weights of its own direction.
        EXPECT_EQ(projection->commands()->Get(0)->view()->Get(2)->offset(), d * 4 * H * I);
    }
    // The last hidden state: Y[T-1, 0] forward at 0, Y[0, 1] backward at N*H.
    auto& last = TensorUtils::getDescribe(run.outputs[1].get())->regions;
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].source.offset, N * H * D * (T - 1));
    EXPECT_EQ(last[1].source.offset, N * H);
    EXPECT_EQ(last[1].destination.offset, N * H);
}

TEST(RecurrentGeometry, MissingBiasAndCellStateAreZeroInputs) {
    const int T = 2, N = 1, I = 2, H = 3;
    auto x = makeHostTensor({T, N, I}, values(T * N * I, 1));
    auto w = makeHostTensor({1, 4 * H, I}, values(4 * H * I, 2));
    auto r = makeHostTensor({1, 4 * H, H}, values(4 * H * H, 3));
    auto b = makeHostTensor({1, 4 * H}, values(4 * H, 4));
    auto h0 = makeHostTensor({1, N, H}, values(N * H, 5));
    {
        LoopRun run;
        ASSERT_TRUE(run.run(recurrentOp(OpType_LSTM, H).op(), {x, w, r}, 3));
        EXPECT_EQ(run.buffer.command.size(), 3u);
    }
    {
        LoopRun run;
        ASSERT_TRUE(run.run(recurrentOp(OpType_LSTM, H).op(), {x, w, r, b, h0}, 3));
        // The first step has the recurrent product and reads a zero initial cell state.
        EXPECT_EQ(run.loop(1)->commands()->size(), 14u);
        EXPECT_EQ(run.buffer.command[1]->inputs.size(), 4u);
    }
    {
        LoopRun run;
        auto rnnW = makeHostTensor({1, H, I}, values(H * I, 2));
        auto rnnR = makeHostTensor({1, H, H}, values(H * H, 3));
        auto rnnB = makeHostTensor({1, H}, values(H, 4));
        ASSERT_TRUE(run.run(recurrentOp(OpType_RNN, H).op(), {x, rnnW, rnnR, rnnB, h0}, 2));
        EXPECT_EQ(run.loop(1)->commands()->size(), 3u);
        EXPECT_EQ(run.loop(2)->commands()->size(), 3u);
    }
    {
        LoopRun run;
        EXPECT_FALSE(run.run(recurrentOp(OpType_LSTM, H).op(), {x, makeHostTensor({1, 4 * H, 1}, values(4 * H, 2)), r, b}, 3))
            << "input weights shorter than 4H x I";
    }
}

TEST(RecurrentGeometry, ParameterWeightsAreReorderedOnceAndChecked) {
    const int N = 2, T = 3, I = 2, H = 2;
    auto make = [&](int biasCount, bool withRecurrent) {
        LSTMParamT p;
        p.outputCount = H;
        p.inputWeights.reset(new BlobT);
        p.inputWeights->dims = {4 * H * I};
        p.inputWeights->float32s = values(4 * H * I, 1);
        if (withRecurrent) {
            p.recurrentWeights.reset(new BlobT);
            p.recurrentWeights->float32s = values(4 * H * H, 2);
        }
        if (biasCount > 0) {
            p.bias.reset(new BlobT);
            p.bias->float32s = std::vector<float>(biasCount, 0.0f);
            for (int i = 0; i < biasCount; ++i) {
                p.bias->float32s[i] = (float)i;
            }
        }
        return packOp(opOf(OpType_LSTM, p));
    };
    auto x = makeHostTensor({N, T, 1, I}, values(N * T * I, 3));
    {
        auto op = make(8 * H, true);
        LoopRun run;
        ASSERT_TRUE(run.run(op.op(), {x}, 1));
        auto cached = run.context.searchConst(op.op());
        ASSERT_EQ(cached.size(), 3u);
        // Halves summed (i + 4H + i), blocks reordered [0, 2, 1, 3].
        const float* bias = cached[2]->host<float>();
        const int order[4] = {0, 2, 1, 3};
        for (int k = 0; k < 4; ++k) {
            for (int u = 0; u < H; ++u) {
                const int i = order[k] * H + u;
                EXPECT_EQ(bias[k * H + u], (float)(i + 4 * H + i));
            }
        }
        // A second geometry run reuses the cached constants.
        const Tensor* first = cached[0].get();
        ASSERT_TRUE(run.run(op.op(), {x}, 1));
        EXPECT_EQ(run.context.searchConst(op.op())[0].get(), first);
        EXPECT_EQ(run.out0Shape(), (std::vector<int>{N, T, 1, H}));
    }
    for (auto& bad : {make(4 * H + 1, true), make(8 * H, false), make(0, true)}) {
        LoopRun run;
        EXPECT_FALSE(run.run(bad.op(), {x}, 1));
    }
    LoopRun rnn;
    EXPECT_FALSE(rnn.run(recurrentOp(OpType_RNN, H).op(), {makeHostTensor({T, N, I}, values(T * N * I, 1))}, 2));
}

} // namespace
