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
    return pseudoValues(n, seed, 0.8f);
}

// Computed in double, so the rounding of the reference stays far below the 5e-4 tolerance of the
// comparisons.
double sigmoid(double x) {
    return 1.0 / (1.0 + exp(-x));
}

struct CellCase {
    int B, I, C;
    float clip, forgetBias;
    bool peephole;
};

// Flat row-major data: x is B x I, cs and h are B x C, w is (I + C) x 4C, the three peephole
// vectors have C values and b has 4C.
struct CellData {
    std::vector<float> x, cs, h, w, wci, wcf, wco, b;
};

// The order must follow the fields of CellData. The three peephole vectors have equal length, so
// only their seeds 5, 6 and 7 set them apart; with equal data, swapping two of them would go
// unnoticed.
CellData cellData(const CellCase& c) {
    return {values(c.B * c.I, 1), values(c.B * c.C, 2), values(c.B * c.C, 3), values((c.I + c.C) * 4 * c.C, 4),
            values(c.C, 5),       values(c.C, 6),       values(c.C, 7),       values(4 * c.C, 8)};
}

// Outputs i, cs, f, o, ci, co, h.
std::vector<std::vector<float>> cellReference(const CellCase& c, const CellData& d) {
    // One B x C matrix per output, filled one unit at a time below.
    std::vector<std::vector<float>> out(7, std::vector<float>(c.B * c.C));
    for (int n = 0; n < c.B; ++n) {
        for (int u = 0; u < c.C; ++u) {
            double g[4];
            for (int k = 0; k < 4; ++k) {
                double s = d.b[k * c.C + u];
                // Input and hidden state act as one row of I + C values multiplied by w. With I =
                // 5 and C = 4, j = 6 reads h element 1, and gate block 2 of unit 3 is column 11,
                // so the weight is at 6 * 16 + 11 = 107.
                for (int j = 0; j < c.I + c.C; ++j) {
                    const double in = j < c.I ? d.x[n * c.I + j] : d.h[n * c.C + j - c.I];
                    s += in * d.w[(size_t)j * 4 * c.C + k * c.C + u];
                }
                g[k] = s;
            }
            const double prev = d.cs[n * c.C + u];
            // The gate blocks lie in the order input, candidate, forget, output. The peephole
            // weight is indexed by unit alone, so the rows of a batch share it; an index that also
            // ran over the batch would only show with B above 1.
            const double i = sigmoid(g[0] + (c.peephole ? prev * d.wci[u] : 0.0));
            const double f = sigmoid(g[2] + c.forgetBias + (c.peephole ? prev * d.wcf[u] : 0.0));
            const double ci = tanh(g[1]);
            double cs = ci * i + prev * f;
            // Clipping comes before the output gate and co, since both must see the clipped state.
            // With clip 0.1, a state of 0.5 goes on as 0.1.
            if (c.clip > 0) {
                cs = std::min(std::max(cs, -(double)c.clip), (double)c.clip);
            }
            // Unlike the input and forget gates, which look at the previous state, the output gate
            // looks at the new one.
            const double o = sigmoid(g[3] + (c.peephole ? cs * d.wco[u] : 0.0));
            const double co = tanh(cs);
            // The order has to match the names given to the harness in the test below, because
            // expected outputs are paired with them by index.
            const double r[7] = {i, cs, f, o, ci, co, co * o};
            for (int k = 0; k < 7; ++k) {
                out[k][n * c.C + u] = (float)r[k];
            }
        }
    }
    return out;
}

// Copies only the settings that the cases vary; the other fields keep their defaults.
LSTMBlockCellParamT cellParam(const CellCase& c) {
    LSTMBlockCellParamT p;
    p.cellClip = c.clip;
    p.forgetBias = c.forgetBias;
    p.usePeephole = c.peephole;
    return p;
}

TEST(LSTMBlockCellGeometry, EqualsThePlainCellWithPeepholesPerUnitAndClip) {
    // Batch above 1: each unit has its own peephole weight; clips of 3 (the default) and 0.1.
    const CellCase cases[] = {{3, 5, 4, -1.0f, 1.0f, true},
                              {1, 3, 6, 0.0f, 0.5f, false},
                              {2, 4, 5, -2.0f, 0.0f, true},
                              {2, 6, 3, 3.0f, 1.0f, false},
                              {3, 4, 4, 0.1f, 1.0f, true}};
    for (auto& c : cases) {
        auto d = cellData(c);
        auto want = cellReference(c, d);
        OpHarness h(OpType_LSTMBlockCell);
        // The inputs are added in the operator's order: x, cs, h, w, wci, wcf, wco, b. The
        // peephole weights are passed even when usePeephole is off, so the flag alone must decide
        // whether they count.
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

// Pins the size of the lowering: 11 commands for the plain cell, 4 more for clipping and 6 more
// for peepholes, hence 11 + 4 + 6 = 21 with both. The clip of -1 must add nothing.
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
        // With 3 inputs and 4 units the weights need 3 + 4 = 7 rows and 4 * 4 = 16 columns.
        ASSERT_TRUE(run.run(op.op(), registerLSTMGeometry,
                            {makeHostTensor({2, 3}, d.x), makeHostTensor({2, 4}, d.cs), makeHostTensor({2, 4}, d.h),
                             makeHostTensor({7, 16}, d.w), makeHostTensor({4}, d.wci), makeHostTensor({4}, d.wcf),
                             makeHostTensor({4}, d.wco), makeHostTensor({16}, d.b)},
                            7));
        EXPECT_EQ(run.buffer.command.size(), k.commands) << k.clip << " " << k.peephole;
        // The scalars (forget bias, clip bounds) are held with the commands.
        size_t constants = 0;
        for (auto& t : run.buffer.extras) {
            // Extras may hold other temporaries too, so only tensors without dimensions are
            // counted: one for the forget bias and two more for the clip bounds when clipping is
            // on.
            constants += t->dimensions() == 0 ? 1 : 0;
        }
        EXPECT_EQ(constants, k.clip > 0 ? 3u : 1u);
    }
    // Everything but the weights has a fitting shape, and the 80 values do fill 5 x 16, so the row
    // count is the only thing wrong.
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
    // Must stay declared before context, whose initializer reads it; members are initialized in
    // the order of declaration.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    GeometryComputer::Context context{0xffff, backend};
    CommandBuffer buffer;
    // Owns the output tensors. The lists handed to the computers hold raw pointers into it, so
    // they are valid only until the next run.
    std::vector<TensorPtr> outputs;

    // Returns false if either the shape computer or the geometry computer refuses, so a test that
    // expects false does not tell which stage did. The context survives from run to run and with
    // it the cached constants; outputs and buffer are made anew.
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
        // Shapes have to be known first, as the geometry computer is handed outputs that have
        // already been sized.
        if (!SizeComputer::computeOutputSize(op, in, out)) {
            return false;
        }
        // Starting from an empty buffer keeps the command counts of a repeated run from adding up.
        buffer = CommandBuffer();
        return computer->onComputeGeometry(op, in, out, context, buffer);
    }
    std::vector<int> out0Shape() const {
        return outputs[0]->shape();
    }
    // Gives null if the command carries another parameter type, so callers can assert on it. The
    // index itself is not checked and must be below the number of commands.
    const LoopParam* loop(size_t i) const {
        return buffer.command[i]->op->param_as_LoopParam();
    }
};

// Sets only the hidden size. Weights, biases and states then have to arrive as input tensors.
OpBuffer recurrentOp(OpType type, int H) {
    LSTMParamT p;
    p.outputCount = H;
    return packOp(opOf(type, p));
}

TEST(RecurrentGeometry, BidirectionalLstmBuildsThreeLoopsPerDirection) {
    const int T = 3, N = 2, I = 3, H = 4, D = 2;
    std::vector<TensorPtr> inputs = {
        makeHostTensor({T, N, I}, values(T * N * I, 1)), makeHostTensor({D, 4 * H, I}, values(D * 4 * H * I, 2)),
        makeHostTensor({D, 4 * H, H}, values(D * 4 * H * H, 3)), makeHostTensor({D, 4 * H}, values(D * 4 * H, 4))};
    LoopRun run;
    ASSERT_TRUE(run.run(recurrentOp(OpType_LSTM, H).op(), inputs, 3));
    ASSERT_EQ(run.buffer.command.size(), 6u);
    for (int d = 0; d < D; ++d) {
        // Each direction takes three commands in a row: the projection of the input, the first
        // step and the remaining steps. Direction 1 therefore starts at command 3, and its weights
        // start at 4 * 4 * 3 = 48.
        auto projection = run.loop(3 * d), first = run.loop(3 * d + 1), rest = run.loop(3 * d + 2);
        ASSERT_TRUE(projection && first && rest);
        EXPECT_EQ(projection->commands()->size(), 1u);
        EXPECT_EQ(first->commands()->size(), 6u); // no initial state: no recurrent product
        EXPECT_EQ(rest->commands()->size(), 14u);
        EXPECT_EQ(rest->loopNumber(), T - 1);
        // A step needs the hidden and cell state of the step before it, so these iterations must
        // not run side by side.
        EXPECT_FALSE(rest->parallel());
        // The projection reads the weights of its own direction.
        EXPECT_EQ(projection->commands()->Get(0)->view()->Get(2)->offset(), d * 4 * H * I);
    }
    // The last hidden state: Y[T-1, 0] forward at 0, Y[0, 1] backward at N*H.
    auto& last = TensorUtils::getDescribe(run.outputs[1].get())->regions;
    ASSERT_EQ(last.size(), 2u);
    // Y is laid out [T, D, N, H], so one time step takes 2 * 2 * 4 = 16 values and the forward
    // state of step 2 starts at 32. The backward pass ends at step 0, where its part starts after
    // the N * H = 8 forward values.
    EXPECT_EQ(last[0].source.offset, N * H * D * (T - 1));
    EXPECT_EQ(last[1].source.offset, N * H);
    EXPECT_EQ(last[1].destination.offset, N * H);
}

// Optional inputs are left off the end of the list, which has the order x, w, r, bias, initial
// hidden state, initial cell state.
TEST(RecurrentGeometry, MissingBiasAndCellStateAreZeroInputs) {
    const int T = 2, N = 1, I = 2, H = 3;
    auto x = makeHostTensor({T, N, I}, values(T * N * I, 1));
    auto w = makeHostTensor({1, 4 * H, I}, values(4 * H * I, 2));
    auto r = makeHostTensor({1, 4 * H, H}, values(4 * H * H, 3));
    auto b = makeHostTensor({1, 4 * H}, values(4 * H, 4));
    auto h0 = makeHostTensor({1, N, H}, values(N * H, 5));
    {
        LoopRun run;
        // Without a bias input the single direction still lowers to its three loops.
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
        // An RNN has one block of weights per direction where the LSTM has four, so the rows are H
        // and not 4 * H.
        auto rnnW = makeHostTensor({1, H, I}, values(H * I, 2));
        auto rnnR = makeHostTensor({1, H, H}, values(H * H, 3));
        auto rnnB = makeHostTensor({1, H}, values(H, 4));
        ASSERT_TRUE(run.run(recurrentOp(OpType_RNN, H).op(), {x, rnnW, rnnR, rnnB, h0}, 2));
        // The initial hidden state gives the first step a recurrent product, so it has as many
        // commands as the later steps.
        EXPECT_EQ(run.loop(1)->commands()->size(), 3u);
        EXPECT_EQ(run.loop(2)->commands()->size(), 3u);
    }
    {
        LoopRun run;
        EXPECT_FALSE(
            run.run(recurrentOp(OpType_LSTM, H).op(), {x, makeHostTensor({1, 4 * H, 1}, values(4 * H, 2)), r, b}, 3))
            << "input weights shorter than 4H x I";
    }
}

// Here the weights come as blobs in the parameter and x is the only input. They have to be
// rearranged into constants, which the context keeps under the operator for later runs.
TEST(RecurrentGeometry, ParameterWeightsAreReorderedOnceAndChecked) {
    const int N = 2, T = 3, I = 2, H = 2;
    // Builds an LSTM with separate weight blobs; a biasCount of zero leaves the bias blob out
    // altogether.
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
                // Numbering the biases makes the position each value came from readable in the
                // reordered result.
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
                // With H = 2, block 1 of the result comes from stored block 2. Its first unit has
                // i = 4, and the two halves add up to 4 + (8 + 4) = 16.
                EXPECT_EQ(bias[k * H + u], (float)(i + 4 * H + i));
            }
        }
        // A second geometry run reuses the cached constants.
        const Tensor* first = cached[0].get();
        ASSERT_TRUE(run.run(op.op(), {x}, 1));
        EXPECT_EQ(run.context.searchConst(op.op())[0].get(), first);
        EXPECT_EQ(run.out0Shape(), (std::vector<int>{N, T, 1, H}));
    }
    // In turn: 9 biases, which is neither 4H = 8 nor 8H = 16; no recurrent weights; and no biases.
    for (auto& bad : {make(4 * H + 1, true), make(8 * H, false), make(0, true)}) {
        LoopRun run;
        EXPECT_FALSE(run.run(bad.op(), {x}, 1));
    }
    // This RNN has neither weight inputs nor weight blobs, so there is nothing to compute with.
    LoopRun rnn;
    EXPECT_FALSE(rnn.run(recurrentOp(OpType_RNN, H).op(), {makeHostTensor({T, N, I}, values(T * N * I, 1))}, 2));
}

} // namespace

namespace {

struct SeqCase {
    const char* name;
    OpType type;
    int T, N, I, H, D;
    bool initialHidden, initialCell;
};

// Y [T, D, N, H], last hidden and last cell [D, N, H] of the plain recurrence
// (LSTM gates: input, output, forget, candidate).
void sequenceReference(const SeqCase& c, const std::vector<float>& x, const std::vector<float>& w,
                       const std::vector<float>& r, const std::vector<float>& b, const std::vector<float>& h0,
                       const std::vector<float>& c0, std::vector<float>& y, std::vector<float>& lastH,
                       std::vector<float>& lastC) {
    // The number of weight blocks per direction: an RNN has one, an LSTM one for each gate and one
    // for the candidate.
    const int G = c.type == OpType_RNN ? 1 : 4, T = c.T, N = c.N, I = c.I, H = c.H, D = c.D;
    y.assign((size_t)T * D * N * H, 0.0f);
    lastH.assign((size_t)D * N * H, 0.0f);
    lastC.assign((size_t)D * N * H, 0.0f);
    for (int d = 0; d < D; ++d) {
        for (int n = 0; n < N; ++n) {
            // State is carried along time only, so it starts afresh for each direction and batch
            // entry. An empty h0 or c0 stands for zeros.
            std::vector<double> h(H, 0.0), cell(H, 0.0);
            for (int u = 0; u < H; ++u) {
                h[u] = h0.empty() ? 0.0 : h0[((size_t)d * N + n) * H + u];
                cell[u] = c0.empty() ? 0.0 : c0[((size_t)d * N + n) * H + u];
            }
            for (int s = 0; s < T; ++s) {
                // The second direction walks time backwards, 2, 1, 0 for T = 3, but its results
                // are still stored under the real time index t.
                const int t = d == 0 ? s : T - 1 - s;
                // All products are finished before h changes. Updating h inside this loop would
                // feed values of the current step into the blocks that follow.
                std::vector<double> pre((size_t)G * H);
                for (int j = 0; j < G * H; ++j) {
                    double v = b[(size_t)d * G * H + j];
                    for (int k = 0; k < I; ++k) {
                        v += x[((size_t)t * N + n) * I + k] * w[((size_t)d * G * H + j) * I + k];
                    }
                    for (int k = 0; k < H; ++k) {
                        v += h[k] * r[((size_t)d * G * H + j) * H + k];
                    }
                    pre[j] = v;
                }
                for (int u = 0; u < H; ++u) {
                    if (G == 1) {
                        h[u] = tanh(pre[u]);
                        continue;
                    }
                    const double i = sigmoid(pre[u]), o = sigmoid(pre[H + u]), f = sigmoid(pre[2 * H + u]);
                    const double g = tanh(pre[3 * H + u]);
                    // Updating in place is fine here, because a unit reads only its own old cell
                    // value and the finished products.
                    cell[u] = f * cell[u] + i * g;
                    h[u] = o * tanh(cell[u]);
                }
                for (int u = 0; u < H; ++u) {
                    y[(((size_t)t * D + d) * N + n) * H + u] = (float)h[u];
                }
            }
            for (int u = 0; u < H; ++u) {
                // For the backward direction this is the state after time 0, not after T - 1. An
                // RNN never touches cell, so its lastC is just the initial value.
                lastH[((size_t)d * N + n) * H + u] = (float)h[u];
                lastC[((size_t)d * N + n) * H + u] = (float)cell[u];
            }
        }
    }
}

// Runs the lowered loops and compares their numbers with the reference. The one-step case matters
// because T - 1 = 0 leaves no iterations for the loop over the remaining steps.
TEST(RecurrentGeometry, LoopsEqualThePlainRecurrence) {
    const SeqCase cases[] = {
        {"lstm forward", OpType_LSTM, 4, 2, 3, 5, 1, false, false},
        {"lstm bidirectional with states", OpType_LSTM, 3, 2, 4, 3, 2, true, true},
        {"lstm one step", OpType_LSTM, 1, 3, 2, 4, 2, false, false},
        {"lstm hidden state only", OpType_LSTM, 3, 1, 2, 3, 1, true, false},
        {"rnn bidirectional", OpType_RNN, 4, 2, 3, 4, 2, false, false},
        {"rnn with hidden state", OpType_RNN, 3, 2, 2, 3, 1, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int G = c.type == OpType_RNN ? 1 : 4;
        auto x = values((size_t)c.T * c.N * c.I, 1);
        auto w = values((size_t)c.D * G * c.H * c.I, 2), r = values((size_t)c.D * G * c.H * c.H, 3);
        auto b = values((size_t)c.D * G * c.H, 4);
        std::vector<float> h0, c0;
        if (c.initialHidden) {
            h0 = values((size_t)c.D * c.N * c.H, 5);
        }
        if (c.initialCell) {
            c0 = values((size_t)c.D * c.N * c.H, 6);
        }
        std::vector<float> y, lastH, lastC;
        sequenceReference(c, x, w, r, b, h0, c0, y, lastH, lastC);
        LSTMParamT p;
        p.outputCount = c.H;
        OpHarness h(c.type, c.name);
        h.input("x", {c.T, c.N, c.I}, x).constant("w", {c.D, G * c.H, c.I}, w);
        h.constant("r", {c.D, G * c.H, c.H}, r).constant("b", {c.D, G * c.H}, b);
        if (c.initialHidden) {
            h.input("h0", {c.D, c.N, c.H}, h0);
        }
        // No case sets initialCell without initialHidden. If one did, c0 would be added as the
        // fifth input, the place that h0 has in the other tests.
        if (c.initialCell) {
            h.input("c0", {c.D, c.N, c.H}, c0);
        }
        h.param(p).output("y").output("h");
        std::vector<HostTensor> want = {HostTensor::of("y", {c.T, c.D, c.N, c.H}, y),
                                        HostTensor::of("h", {c.D, c.N, c.H}, lastH)};
        // Only the LSTM has a third output, the last cell state; the RNN ends with y and h.
        if (c.type == OpType_LSTM) {
            h.output("c");
            want.push_back(HostTensor::of("c", {c.D, c.N, c.H}, lastC));
        }
        h.check(want, 5e-4); // the engine's sigmoid and tanh approximations
    }
}

TEST(RecurrentGeometry, ParameterLstmEqualsTheLoweredInputs) {
    // Unpacked weights store the gate blocks to run as [0, 2, 1, 3]; one packed blob (W, R, then
    // biases, no bias blob) as [0, 3, 1, 2] with the first 4H biases.
    const int N = 2, T = 3, I = 2, H = 3;
    auto w = values(4 * H * I, 2), r = values(4 * H * H, 3), bias = values(4 * H, 4);
    auto x = values((size_t)N * T * I, 1);
    // The operator runs over axis 1 with axis 0 as the batch: x [N, T, 1, I].
    std::vector<float> xt((size_t)T * N * I);
    // The reference wants time first, so batch and time are swapped on the way in, and swapped
    // back for the expected output below.
    for (int n = 0; n < N; ++n)
        for (int t = 0; t < T; ++t)
            for (int k = 0; k < I; ++k)
                xt[((size_t)t * N + n) * I + k] = x[((size_t)n * T + t) * I + k];
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "unpacked");
        LSTMParamT p;
        p.outputCount = H;
        p.inputWeights.reset(new BlobT);
        if (packed) {
            // Sizes for H = 3 and I = 2: 24 input weights, 36 recurrent weights and two bias
            // halves of 12 make 84, which is 12 * (2 + 3 + 2).
            p.inputWeights->dims = {4 * H * (I + H + 2)};
            p.inputWeights->float32s = w;
            p.inputWeights->float32s.insert(p.inputWeights->float32s.end(), r.begin(), r.end());
            p.inputWeights->float32s.insert(p.inputWeights->float32s.end(), bias.begin(), bias.end());
            auto rest = values(4 * H, 9); // the second bias half is not read
            p.inputWeights->float32s.insert(p.inputWeights->float32s.end(), rest.begin(), rest.end());
        } else {
            p.inputWeights->dims = {4 * H * I};
            p.inputWeights->float32s = w;
            p.recurrentWeights.reset(new BlobT);
            p.recurrentWeights->float32s = r;
            p.bias.reset(new BlobT);
            p.bias->float32s = bias;
        }
        const int unpackedOrder[4] = {0, 2, 1, 3}, packedOrder[4] = {0, 3, 1, 2};
        const int* order = packed ? packedOrder : unpackedOrder;
        // Block k of the result is taken from stored block order[k]. For unpacked biases with H =
        // 3, result block 1 is a copy of elements 6 to 8. This brings the data into the order
        // input, output, forget, candidate that the reference reads.
        auto reorder = [&](const std::vector<float>& v, int block) {
            std::vector<float> out(v.size());
            for (int k = 0; k < 4; ++k) {
                std::copy(v.begin() + order[k] * block, v.begin() + (order[k] + 1) * block, out.begin() + k * block);
            }
            return out;
        };
        SeqCase c = {"parameter", OpType_LSTM, T, N, I, H, 1, false, false};
        std::vector<float> y, lastH, lastC;
        // With one direction the [T, 1, N, H] result can be indexed as [T, N, H] below. The empty
        // lists are the zero initial states.
        sequenceReference(c, xt, reorder(w, H * I), reorder(r, H * H), reorder(bias, H), {}, {}, y, lastH, lastC);
        std::vector<float> want((size_t)N * T * H);
        for (int n = 0; n < N; ++n)
            for (int t = 0; t < T; ++t)
                for (int u = 0; u < H; ++u)
                    want[((size_t)n * T + t) * H + u] = y[((size_t)t * N + n) * H + u];
        OpHarness h(OpType_LSTM);
        h.input("x", {N, T, 1, I}, x).param(p).output("y");
        h.check({HostTensor::of("y", {N, T, 1, H}, want)}, 5e-4);
    }
}

} // namespace
