// The GRU sequence execution against a plain double-precision reference.

#include <math.h>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Repeatable data within -0.7 to 0.7: the remainder 0..2000 is scaled to -1..1 first. For i = 0
// and seed 0, 7919 % 2001 = 1916 gives 0.916 * 0.7, about 0.641.
std::vector<float> values(size_t n, unsigned seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float)((((i + 1) * 7919 + seed * 104729) % 2001) / 1000.0 - 1.0) * 0.7f;
    }
    return v;
}

struct GruCase {
    const char* name;
    int T, N, I, U;
    bool bidirectional, linearBeforeReset, keepAll, initial;
    int outputs;
};

struct Direction {
    std::vector<float> wGate, bGate, wCand, bCand, rBias;
};

// Uses five consecutive seeds, so a caller needing several directions must space its seeds by at
// least five to keep their data distinct.
Direction directionData(const GruCase& c, unsigned seed) {
    const int I = c.I, U = c.U;
    return {values((I + U) * 2 * U, seed), values(2 * U, seed + 1), values((I + U) * U, seed + 2), values(U, seed + 3),
            values(3 * U, seed + 4)};
}

double sigmoid(double x) {
    return 1.0 / (1.0 + exp(-x));
}

// One direction over batch entry b from h; writes every step through `step`.
template <typename F>
std::vector<double> runDirection(const GruCase& c, const Direction& w, const std::vector<float>& x, int b,
                                 std::vector<double> h, bool backward, F step) {
    const int I = c.I, U = c.U;
    for (int s = 0; s < c.T; ++s) {
        // The backward direction walks time from the end, for T = 3 as 2, 1, 0, but reports each
        // state under its original time index. The state returned is therefore the one after t =
        // 0.
        const int t = backward ? c.T - 1 - s : s;
        const float* row = x.data() + ((size_t)t * c.N + b) * I;
        std::vector<double> z(U), r(U), n(U);
        // Both gates come from one pass over 2 * U columns: j below U fills z, the rest fills r.
        // They read the state of the previous step, so h must not change yet.
        for (int j = 0; j < 2 * U; ++j) {
            double g = w.bGate[j] + w.rBias[j];
            for (int k = 0; k < I + U; ++k) {
                g += (k < I ? row[k] : h[k - I]) * w.wGate[(size_t)k * 2 * U + j];
            }
            (j < U ? z[j] : r[j - U]) = sigmoid(g);
        }
        for (int j = 0; j < U; ++j) {
            // The input and recurrent parts are summed apart because linearBeforeReset scales the
            // whole recurrent sum, its bias included, by the reset gate. In the other form the
            // gate scales each state value before the weights and leaves the bias alone.
            double xin = w.bCand[j], hin = w.rBias[2 * U + j];
            for (int k = 0; k < I; ++k) {
                xin += row[k] * w.wCand[(size_t)k * U + j];
            }
            for (int k = 0; k < U; ++k) {
                const double hv = c.linearBeforeReset ? h[k] : r[k] * h[k];
                hin += hv * w.wCand[(size_t)(I + k) * U + j];
            }
            n[j] = tanh(xin + (c.linearBeforeReset ? r[j] * hin : hin));
        }
        // Runs only after every candidate is known, since each one reads the whole old state. The
        // update gate weighs the old value: z = 0.25 gives 0.75 * n + 0.25 * h.
        for (int j = 0; j < U; ++j) {
            h[j] = (1.0 - z[j]) * n[j] + z[j] * h[j];
        }
        step(t, h);
    }
    return h;
}

void checkCase(const GruCase& c) {
    SCOPED_TRACE(c.name);
    const int D = c.bidirectional ? 2 : 1;
    auto x = values((size_t)c.T * c.N * c.I, 1);
    std::vector<Direction> dirs;
    for (int d = 0; d < D; ++d) {
        // The directions use seeds 10 to 14 and 17 to 21, so results would differ if their weights
        // were exchanged.
        dirs.push_back(directionData(c, 10 + 7 * d));
    }
    auto initial = values((size_t)D * c.N * c.U, 50);
    // The layouts are [T, D, N, U] for all and [D, N, U] for last, with the direction outside the
    // batch.
    std::vector<float> all((size_t)c.T * D * c.N * c.U), last((size_t)D * c.N * c.U);
    for (int d = 0; d < D; ++d) {
        for (int b = 0; b < c.N; ++b) {
            std::vector<double> h(c.U, 0.0);
            if (c.initial) {
                for (int j = 0; j < c.U; ++j) {
                    h[j] = initial[(size_t)(d * c.N + b) * c.U + j];
                }
            }
            // The state goes in by value and comes back as the final one, while the callback
            // stores each step at its own time index.
            h = runDirection(c, dirs[d], x, b, h, d == 1, [&](int t, const std::vector<double>& s) {
                for (int j = 0; j < c.U; ++j) {
                    all[(((size_t)t * D + d) * c.N + b) * c.U + j] = (float)s[j];
                }
            });
            for (int j = 0; j < c.U; ++j) {
                last[(size_t)(d * c.N + b) * c.U + j] = (float)h[j];
            }
        }
    }
    RNNSequenceGRUParamT p;
    p.numUnits = c.U;
    p.bidirectional = c.bidirectional;
    p.linearBeforeReset = c.linearBeforeReset;
    p.keepAllOutputs = c.keepAll;
    OpHarness h(OpType_RNNSequenceGRU, c.name);
    h.input("x", {c.T, c.N, c.I}, x);
    for (int d = 0; d < D; ++d) {
        const std::string s = std::to_string(d);
        // Inputs are positional: x, then five constants per direction in this order, then the
        // optional initial state at the end.
        h.constant("wg" + s, {c.I + c.U, 2 * c.U}, dirs[d].wGate).constant("bg" + s, {2 * c.U}, dirs[d].bGate);
        h.constant("wc" + s, {c.I + c.U, c.U}, dirs[d].wCand).constant("bc" + s, {c.U}, dirs[d].bCand);
        h.constant("rb" + s, {3 * c.U}, dirs[d].rBias);
    }
    if (c.initial) {
        h.input("h0", {D, c.N, c.U}, initial);
    }
    h.param(p);
    std::vector<HostTensor> want;
    h.output("y");
    if (c.keepAll) {
        want.push_back(HostTensor::of("y", {c.T, D, c.N, c.U}, all));
        if (c.outputs == 2) {
            h.output("last");
            want.push_back(HostTensor::of("last", {D, c.N, c.U}, last));
        }
    } else {
        // Without keepAll the single output is the final state itself, so the time dimension is
        // absent.
        want.push_back(HostTensor::of("y", {D, c.N, c.U}, last));
    }
    h.check(want, 2e-4); // the engine's sigmoid against libm in double
}

TEST(RNNSequenceGRU, EqualsThePlainRecurrence) {
    const GruCase cases[] = {
        {"forward last state", 4, 2, 3, 5, false, false, false, false, 1},
        {"bidirectional all outputs", 3, 2, 4, 3, true, false, true, false, 2},
        {"all outputs, no separate last state", 3, 1, 2, 4, false, false, true, false, 1},
        {"linear before reset, initial state", 5, 3, 3, 6, true, true, false, true, 1},
        {"one unit", 3, 2, 3, 1, false, true, true, true, 2},
    };
    for (auto& c : cases) {
        checkCase(c);
    }
}

// Weights, biases and the initial state are read with the strides their sizes
// fix: one of any other size (a row more, an element more or fewer) is
// refused, not read in part.
TEST(RNNSequenceGRU, RefusesWeightsOfAnotherSize) {
    const int T = 2, N = 1, I = 3, U = 2;
    struct Case {
        const char* what;
        int input; // 0..4: gate weights, gate bias, candidate weights, candidate bias, recurrent bias; 5: initial state
        std::vector<int> shape;
        const char* name;
    } cases[] = {
        {"gate weights with a row more", 0, {I + U + 1, 2 * U}, "gate weights"},
        {"gate weights with a column more", 0, {I + U, 2 * U + 1}, "gate weights"},
        {"gate bias with an element more", 1, {2 * U + 1}, "gate bias"},
        {"candidate weights with a row more", 2, {I + U + 1, U}, "candidate weights"},
        {"candidate bias with an element more", 3, {U + 1}, "candidate bias"},
        {"recurrent bias with an element more", 4, {3 * U + 1}, "recurrent bias"},
        {"recurrent bias with an element fewer", 4, {3 * U - 1}, "recurrent bias"},
        {"initial state with a unit more", 5, {1, N, U + 1}, "initial state"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool linear : {false, true}) {
            RNNSequenceGRUParamT p;
            p.numUnits = U;
            p.linearBeforeReset = linear;
            OpHarness h(OpType_RNNSequenceGRU, "gru");
            h.input("x", {T, N, I}, values((size_t)T * N * I, 1));
            // The accepted shapes, here 5x4, 4, 5x2, 2 and 6. Each case swaps out one of them and
            // leaves the others right, so a refusal can be pinned on that input.
            const std::vector<int> shapes[5] = {{I + U, 2 * U}, {2 * U}, {I + U, U}, {U}, {3 * U}};
            for (int k = 0; k < 5; ++k) {
                auto shape = k == c.input ? c.shape : shapes[k];
                // The data is sized from the altered shape, so the constant agrees with itself and
                // disagrees only with the operator's parameters.
                size_t count = 1;
                for (int e : shape) {
                    count *= (size_t)e;
                }
                h.constant("w" + std::to_string(k), shape, values(count, 3 + k));
            }
            // The initial state is optional and added only for its own case, with 3 values where N
            // * U is 2.
            if (c.input == 5) {
                h.constant("h0", c.shape, values((size_t)N * (U + 1), 9));
            }
            h.param(p);
            h.output("y");
            auto model = h.model();
            std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
            ASSERT_NE(net, nullptr);
            ScheduleConfig config;
            // The capture spans both session creation and the run, because the refusal may come
            // from either; a null session is turned into an error code below.
            kvxtest::startLogCapture();
            auto session = net->createSession(config);
            const ErrorCode code = session == nullptr ? ERROR_NO_EXECUTION : net->runSession(session);
            auto log = kvxtest::takeLogCapture();
            EXPECT_NE(code, ERROR_NONE);
            EXPECT_NE(log.find(std::string("RNNSequenceGRU: ") + c.name), std::string::npos) << log;
        }
    }
}

// The five weight inputs are present and only the parameter table is left out. A null session or a
// failing run passes; a run that succeeds must yield an empty output.
TEST(RNNSequenceGRU, WithoutItsParameterNoExecutionIsMade) {
    OpHarness h(OpType_RNNSequenceGRU, "bare");
    h.input("x", {2, 1, 2}, values(4, 1));
    for (int k = 0; k < 5; ++k) {
        h.constant("w" + std::to_string(k), {4}, values(4, k));
    }
    h.output("y");
    auto model = h.model();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    auto session = net->createSession(config);
    // No units: either no execution is made or there is nothing to write.
    if (session != nullptr && net->runSession(session) == ERROR_NONE) {
        EXPECT_EQ(net->getSessionOutput(session, "y")->size(), 0);
    }
}

} // namespace
