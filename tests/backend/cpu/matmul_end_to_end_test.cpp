/*
 * Checks matrix products by running them through the engine and comparing the output with plain
 * triple loops. For the broadcast cases, a Product gives shapes and transpose flags, reference
 * computes the expected values and shape, and productHarness builds a single operator from the
 * same data to be checked against them. The inner product test writes out its own loops instead.
 * The last test loads a serialized model and keeps one session through several resizes, so a
 * refused step must leave the session usable for the next one.
 */
#include <algorithm>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "CPUTestHelpers.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Shapes as the operator receives them, outermost dimension first. The flags swap the last two
// dimensions and have no effect on a 1-D operand.
struct Product {
    std::vector<int> a, b;
    bool tA, tB;
};

// An empty shape gives 1, which reference relies on: a product without batch dimensions still has
// one matrix to compute.
size_t count(const std::vector<int>& s) {
    size_t n = 1;
    for (int d : s) n *= (size_t)d;
    return n;
}

// numpy matmul: 1-D operands become a row (A) or a column (B) that the result drops.
std::vector<float> reference(const Product& p, const std::vector<float>& A, const std::vector<float>& B,
                             const std::vector<float>* bias, std::vector<int>& shape) {
    auto a = p.a, b = p.b;
    const bool rowA = a.size() == 1, colB = b.size() == 1;
    if (rowA) a.insert(a.begin(), 1);
    if (colB) b.push_back(1);
    // A 1-D operand ignores its flag. For {3} x {4, 3} with both flags set, A stays a 1 x 3 row
    // while B is transposed, so M = 1, K = 3 and N = 4.
    const bool tA = p.tA && !rowA, tB = p.tB && !colB;
    const int M = tA ? a[a.size() - 1] : a[a.size() - 2], K = tA ? a[a.size() - 2] : a[a.size() - 1];
    const int N = tB ? b[b.size() - 2] : b[b.size() - 1];
    std::vector<int> ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
    const size_t r = std::max(ba.size(), bb.size());
    // Batch dimensions align from the right, so the shorter list gets leading ones: {5, 2, 3} x
    // {3, 4} compares {5} with {1}.
    ba.insert(ba.begin(), r - ba.size(), 1);
    bb.insert(bb.begin(), r - bb.size(), 1);
    std::vector<int> batch(r);
    // Taking the larger extent is right only for compatible shapes, where the two are equal or one
    // is 1; nothing here checks that.
    for (size_t i = 0; i < r; ++i) batch[i] = std::max(ba[i], bb[i]);
    shape = batch;
    // The dimension added to a 1-D operand is left out of the result, so {3} x {3} yields an empty
    // shape with one value.
    if (!rowA) shape.push_back(M);
    if (!colB) shape.push_back(N);
    std::vector<float> C(count(batch) * M * N);
    std::vector<int> c(r, 0);
    for (size_t idx = 0; idx < count(batch); ++idx) {
        size_t rest = idx, ia = 0, ib = 0;
        // Splits the flat batch index into coordinates, last dimension fastest.
        for (int i = (int)r - 1; i >= 0; --i) {
            c[i] = (int)(rest % batch[i]);
            rest /= batch[i];
        }
        // Folds the coordinates back into each operand's own matrix index; an extent of 1 adds
        // nothing, so its matrix is reused. With batches {2, 1} and {1, 3}, idx 4 has coordinates
        // {1, 1} and picks matrix 1 of A and matrix 1 of B.
        for (size_t i = 0; i < r; ++i) {
            ia = ia * ba[i] + (ba[i] == 1 ? 0 : c[i]);
            ib = ib * bb[i] + (bb[i] == 1 ? 0 : c[i]);
        }
        const float* pa = A.data() + ia * M * K;
        const float* pb = B.data() + ib * K * N;
        for (int m = 0; m < M; ++m) {
            for (int n = 0; n < N; ++n) {
                // The bias holds one value per column, shared by all rows and batches. Summing in
                // double rounds to float only once, at the end.
                double s = bias != nullptr ? (*bias)[n] : 0.0;
                for (int k = 0; k < K; ++k) {
                    // Transposed operands are read in place: A is then stored K x M and B is
                    // stored N x K, so the strides change instead of the data.
                    s += (double)(tA ? pa[k * M + m] : pa[m * K + k]) * (tB ? pb[n * K + k] : pb[k * N + n]);
                }
                C[(idx * M + m) * N + n] = (float)s;
            }
        }
    }
    return C;
}

kvxtest::OpHarness productHarness(OpType type, const Product& p, const std::vector<float>& A,
                                  const std::vector<float>& B, const std::vector<float>* bias) {
    kvxtest::OpHarness h(type, "c");
    h.input("a", p.a, A).input("b", p.b, B);
    if (bias != nullptr) {
        h.constant("bias", {(int)bias->size()}, *bias);
    }
    // Each operator type takes its own parameter struct, though both carry the same two flags.
    if (type == OpType_MatMul) {
        MatMulParamT param;
        param.transposeA = p.tA;
        param.transposeB = p.tB;
        h.param(param);
    } else {
        BatchMatMulParamT param;
        param.transposeA = p.tA;
        param.transposeB = p.tB;
        h.param(param);
    }
    return h;
}

TEST(MatMulEndToEnd, BatchedBroadcastAndTransposedProductsEqualThePlainOne) {
    const Product cases[] = {
        {{2, 3}, {3, 4}, false, false},          {{2, 3, 4}, {2, 4, 3}, false, false},
        {{2, 2, 3, 5}, {2, 2, 5, 4}, false, false}, {{5, 2, 3}, {3, 4}, false, false},
        {{5, 3, 2}, {5, 3, 4}, true, false},      {{2, 1, 2, 3}, {1, 3, 4, 3}, false, true},
        {{2, 1, 3, 2}, {1, 2, 4, 3}, true, true}, {{3}, {4, 3, 5}, false, false},
        {{2, 3}, {3}, false, false},              {{3}, {3}, false, false},
        {{4, 13, 9}, {9, 17}, false, false},      {{3, 1, 9, 13}, {2, 17, 9}, true, true},
        {{3}, {4, 3}, true, true},                {{2, 3, 5}, {3}, true, true},
    };
    for (OpType type : {OpType_MatMul, OpType_BatchMatMul}) {
        for (auto& p : cases) {
            for (bool withBias : {false, true}) {
                SCOPED_TRACE(testing::PrintToString(p.a) + " x " + testing::PrintToString(p.b) +
                             (withBias ? " with bias" : ""));
                std::vector<int> shape;
                auto A = pseudoRandom(count(p.a), 11);
                auto B = pseudoRandom(count(p.b), 12);
                // Must agree with the N inside reference, which reads one bias value per column; a
                // 1-D B always has one column, whatever its flag.
                const int N = p.b.size() == 1 ? 1 : (p.tB ? p.b[p.b.size() - 2] : p.b.back());
                auto bias = pseudoRandom((size_t)N, 13);
                auto expected = reference(p, A, B, withBias ? &bias : nullptr, shape);
                auto h = productHarness(type, p, A, B, withBias ? &bias : nullptr);
                // One sweep per operator, with and without the bias.
                h.output("c").sweep(&p == &cases[0]);
                h.check({kvxtest::HostTensor::of("c", shape, expected)}, 1e-4);
            }
        }
    }
}

TEST(MatMulEndToEnd, InnerProductRunsEveryRowOfABatch) {
    const int B = 5, K = 6, N = 7;
    auto x = pseudoRandom((size_t)B * K, 21);
    auto w = pseudoRandom((size_t)N * K, 22);
    auto bias = pseudoRandom((size_t)N, 23);
    InnerProductParamT param;
    param.outputCount = N;
    param.weight = w;
    param.bias = bias;
    std::vector<float> y((size_t)B * N);
    for (int i = 0; i < B; ++i) {
        for (int n = 0; n < N; ++n) {
            double s = bias[n];
            // The weights are laid out as N rows of K, one row per output.
            for (int k = 0; k < K; ++k) s += (double)x[i * K + k] * w[n * K + k];
            y[i * N + n] = (float)s;
        }
    }
    kvxtest::OpHarness h(OpType_InnerProduct, "y");
    h.input("x", {B, K, 1, 1}, x).param(param).output("y");
    h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
        // Only the values are checked: the output's rank is the operator's own.
        auto got = outputs[0].values<float>();
        // Equal sizes are required first, so the loop below cannot index past the shorter vector.
        ASSERT_EQ(y.size(), got.size());
        for (size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], got[i], 1e-4) << i;
        }
    });
}

// Resizes a to `a` and b to `b` (both filled with ones), the session, and runs it.
ErrorCode resizeAndRun(Interpreter* net, Session* session, const std::vector<int>& a, const std::vector<int>& b,
                       std::vector<float>& y) {
    // Both inputs get their new shapes before the session is resized, so it never sees one new
    // shape beside an old one.
    for (auto pair : {std::make_pair("a", &a), std::make_pair("b", &b)}) {
        net->resizeTensor(net->getSessionInput(session, pair.first), *pair.second);
    }
    auto code = net->resizeSession(session);
    // A refused resize returns before any tensor data is touched and leaves y as it was.
    if (code != ERROR_NONE) {
        return code;
    }
    for (auto pair : {std::make_pair("a", &a), std::make_pair("b", &b)}) {
        std::unique_ptr<Tensor> host(
            Tensor::create(*pair.second, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NCHW));
        std::fill(host->host<float>(), host->host<float>() + host->usize() / sizeof(float), 1.0f);
        net->getSessionInput(session, pair.first)->copyFromHostTensor(host.get());
    }
    code = net->runSession(session);
    auto out = net->getSessionOutput(session, "y");
    std::unique_ptr<Tensor> host(new Tensor(out, Tensor::DIMENSION_NCHW));
    out->copyToHostTensor(host.get());
    y.assign(host->host<float>(), host->host<float>() + host->usize() / sizeof(float));
    return code;
}

// A bias of one value covers one column only: the batch loop form refuses more
// columns as the single product does, also when a resize brings them.
TEST(MatMulEndToEnd, ABiasShorterThanItsColumnsIsRefusedInEveryForm) {
    struct Step {
        std::vector<int> a, b;
        bool runs;
    };
    // The first step's shapes also build the model. One sequence starts with a refused step and
    // then runs; the other runs, is refused twice and runs again in the same session.
    const std::vector<std::vector<Step>> sequences = {
        {{{1, 1, 7}, {2, 7}, false}, {{1, 1, 7}, {1, 7}, true}},
        {{{1, 7}, {1, 7}, true}, {{1, 1, 7}, {2, 7}, false}, {{3, 7}, {2, 7}, false}, {{2, 1, 7}, {1, 7}, true}},
    };
    for (auto& steps : sequences) {
        auto bytes = kvxfuzz::matMulOneBiasNet(steps[0].a, steps[0].b);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        ScheduleConfig config;
        Session* session = nullptr;
        kvxtest::captureLog([&] { session = net->createSession(config); });
        ASSERT_NE(session, nullptr);
        for (auto& step : steps) {
            SCOPED_TRACE(testing::PrintToString(step.a) + " x " + testing::PrintToString(step.b));
            std::vector<float> y;
            ErrorCode code = ERROR_NONE;
            const std::string log =
                kvxtest::captureLog([&] { code = resizeAndRun(net.get(), session, step.a, step.b, y); });
            if (step.runs) {
                ASSERT_EQ(code, ERROR_NONE) << log;
                // Each row of ones times the row of ones, plus the bias.
                EXPECT_EQ(y, std::vector<float>(y.size(), 7.5f));
                // One value per row of a: {2, 1, 7} holds 14 values, so 2 are expected.
                EXPECT_EQ(y.size(), count(step.a) / 7) << "one column";
                continue;
            }
            // The code may come from the resize or from the run; either counts as a refusal.
            EXPECT_NE(code, ERROR_NONE);
            EXPECT_NE(log.find("MatMul bias of 1 values is shorter than its 2 columns"), std::string::npos) << log;
        }
    }
}

} // namespace
