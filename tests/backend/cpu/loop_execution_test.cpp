/*
 * Builds loop operators from small steps and runs them on the CPU, directly and inside models. A
 * step names its tensors, gives each a view of offset and three strides, and moves the views from
 * one iteration to the next, either by the iteration number or by an index table. The tests cover
 * copies, initial steps, fused updates, element operations and matrix products, and compare the
 * output with hand-worked values or plain loops. Others expect a refusal at resize for loops that
 * cannot run or that would leave their tensors. The last test checks that a one-sided broadcast is
 * turned into a loop.
 */
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "LoopOps.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

// The loop as the one operator of a model; its output is described as `shape`.
OpHarness loopHarness(LoopParamT loop, std::vector<int> shape) {
    // A model has to be told the shape of the loop's output, which the direct runs get from the
    // tensor they are given. The loop is taken by value because this description is added to it.
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->blob.reset(new BlobT);
    info->blob->dims = std::move(shape);
    info->blob->dataType = DataType_FLOAT;
    info->blob->dataFormat = KVX_DATA_FORMAT_NCHW;
    loop.extraTensorInfos.push_back(std::move(info));
    LoopOp op(std::move(loop));
    return OpHarness(op.op(), "loop");
}

Tensor* floatTensor(Rig& rig, const std::vector<int>& shape, const std::vector<float>& values) {
    // The copy length comes from values, so it must not hold more elements than shape describes.
    auto t = rig.tensor(shape, KVX_DATA_FORMAT_NCHW);
    ::memcpy(t->host<float>(), values.data(), values.size() * sizeof(float));
    return t;
}

Tensor* intTensor(Rig& rig, const std::vector<int>& shape, const std::vector<int32_t>& values) {
    auto t = rig.tensor(shape, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    ::memcpy(t->host<int32_t>(), values.data(), values.size() * sizeof(int32_t));
    return t;
}

std::vector<float> floats(const Tensor* t) {
    // usize counts bytes, so it is divided by the element size to find the end.
    return std::vector<float>(t->host<float>(), t->host<float>() + t->usize() / sizeof(float));
}

// Gather of rows: output row i = params row indices[i], zeros for an index outside.
LoopParamT gatherRows(int count, int width, bool withInit) {
    // Tensors 0 and 1 are the inputs, params and indices, and tensor 2 is the output, numbered as
    // the steps refer to them.
    auto loop = loopParam(3, {0, 1}, {2}, count);
    // Operands are listed with the destination first. Both move in steps of width: the destination
    // by the iteration number, marked -1, and the source by the value read from tensor 1. With
    // width 3, index 2 reads from offset 6.
    loop.commands.push_back(loopStep(copyStepOp(), {2, 0}, {{0, {width, width, 1}}, {0, {width, width, 1}}},
                                     {1, 1, width}, {width, width}, {-1, 1}));
    if (withInit) {
        // A step without an operator that names only tensor 2: it clears the whole output before
        // the iterations.
        std::unique_ptr<LoopCommandT> zero(new LoopCommandT);
        zero->indexes = {2};
        loop.initCommands.push_back(std::move(zero));
    }
    return loop;
}

TEST(LoopExecution, GatherGivesZerosForIndexesOutsideAndSkipsDestinationsOutside) {
    Rig rig(1);
    auto params = floatTensor(rig, {4, 3}, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32});
    // 4 reads offset 12 (just past the end), -1 a negative start, huge values overflow nothing.
    auto indices = intTensor(rig, {6}, {2, -1, 4, 0, 2147483647, -2147483647});
    // Filled with 7, so the zeros expected for outside indexes have to be written by the loop.
    auto out = floatTensor(rig, {6, 3}, std::vector<float>(18, 7.0f));
    LoopOp loop(gatherRows(6, 3, false));
    auto run = runDirect(rig, loop.op(), {params, indices}, {out});
    ASSERT_NE(nullptr, run.execution);
    ASSERT_EQ(ERROR_NONE, run.resize);
    ASSERT_EQ(ERROR_NONE, run.execute);
    EXPECT_EQ((std::vector<float>{20, 21, 22, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0}), floats(out));
    // The same loop in a model, under every configuration and with each allocation failing.
    auto h = loopHarness(gatherRows(6, 3, false), {6, 3});
    h.input("params", {4, 3}, floats(params))
        .input("indices", {6}, std::vector<int32_t>{2, -1, 4, 0, 2147483647, -2147483647})
        .output("out");
    // The direct result was checked against literals above, so it can serve as the expected value
    // here.
    h.check({HostTensor::of("out", {6, 3}, floats(out))});

    // Destination moved by a table: rows outside the output are skipped, nothing else changes.
    auto scatterLoop = loopParam(3, {0, 1}, {2}, 4, false);
    // The roles are swapped: the destination now follows the table in tensor 1 and the source
    // follows the iteration number.
    scatterLoop.commands.push_back(loopStep(copyStepOp(), {2, 0}, {{0, {3, 3, 1}}, {0, {3, 3, 1}}}, {1, 1, 3},
                                            {3, 3}, {1, -1}));
    LoopOp scatter(std::move(scatterLoop));
    auto rows = intTensor(rig, {4}, {1, -1, 2, 1000000});
    auto target = floatTensor(rig, {3, 3}, std::vector<float>(9, 5.0f));
    auto run2 = runDirect(rig, scatter.op(), {params, rows}, {target});
    ASSERT_EQ(ERROR_NONE, run2.resize);
    // Source row 0 goes to row 1 and source row 2 to row 2. The rows sent to -1 and 1000000
    // vanish, and row 0 keeps its 5s.
    EXPECT_EQ((std::vector<float>{5, 5, 5, 0, 1, 2, 20, 21, 22}), floats(target));
}

TEST(LoopExecution, InitialStepsRunBeforeTheIterationsAndAloneForNoIterations) {
    Rig rig(1);
    auto params = floatTensor(rig, {2, 2}, {1, 2, 3, 4});
    auto indices = intTensor(rig, {1}, {1});
    auto out = floatTensor(rig, {2, 2}, {9, 9, 9, 9});
    // One iteration writes row 0; the zero step cleared row 1 first.
    auto gather = gatherRows(1, 2, true);
    LoopOp zeroThenGather(std::move(gather));
    auto run = runDirect(rig, zeroThenGather.op(), {params, indices}, {out});
    ASSERT_EQ(ERROR_NONE, run.resize);
    // Index 1 selects the second params row, {3, 4}, for output row 0. No iteration reaches row 1,
    // so its zeros come from the initial step.
    EXPECT_EQ((std::vector<float>{3, 4, 0, 0}), floats(out));

    // No iterations: only the initial copy, from the start of input 0, whatever its operator.
    auto copyOnly = loopParam(3, {0, 1}, {2}, 0);
    // The MUL operator and the offsets of 1 are there to be ignored. Output element 2y + x takes
    // source element y, which gives 1, 1, 2, 2 from params {1, 2, 3, 4}.
    copyOnly.initCommands.push_back(
        loopStep(binaryStepOp(BinaryOpOperation_MUL), {2, 0}, {{1, {2, 2, 1}}, {1, {2, 1, 0}}}, {1, 2, 2}));
    copyOnly.commands.push_back(loopStep(copyStepOp(), {2, 0}, {{0, {1, 1, 1}}, {0, {1, 1, 1}}}, {1, 1, 1}));
    LoopOp init(std::move(copyOnly));
    auto out2 = floatTensor(rig, {2, 2}, {9, 9, 9, 9});
    auto run2 = runDirect(rig, init.op(), {params, indices}, {out2});
    ASSERT_EQ(ERROR_NONE, run2.resize);
    // Views' offsets are not applied; source strides {2, 1, 0} repeat each element.
    EXPECT_EQ((std::vector<float>{1, 1, 2, 2}), floats(out2));
}

TEST(LoopExecution, FusedCopiesCombineWithTheOutputByTheirCode) {
    struct Case {
        int fuse;
        std::vector<float> expected;
    };
    // Output starts as {10, 20, 30}; updates {1, 2} go to elements 2 and 0, then 2 again.
    const Case cases[] = {
        {BinaryOpOperation_ADD, {12, 20, 32}},
        {BinaryOpOperation_SUB, {8, 20, 28}},
        {BinaryOpOperation_MUL, {20, 20, 30}},
        {BinaryOpOperation_MAXIMUM, {10, 20, 30}},
        {BinaryOpOperation_MINIMUM, {2, 20, 1}},
    };
    for (auto& c : cases) {
        Rig rig(1);
        auto updates = floatTensor(rig, {3}, {1, 2, 1});
        auto where = intTensor(rig, {3}, {2, 0, 2});
        auto base = floatTensor(rig, {3}, {10, 20, 30});
        auto out = floatTensor(rig, {3}, {0, 0, 0});
        // Not parallel: iterations 0 and 2 both update element 2, and one of the updates could be
        // lost if they ran at the same time.
        auto loop = loopParam(4, {0, 1, 2}, {3}, 3, false);
        // Copies base, tensor 2, into the output first, since the fused steps read what the output
        // already holds.
        loop.initCommands.push_back(loopStep(copyStepOp(), {3, 2}, {{0, {3, 3, 1}}, {0, {3, 3, 1}}}, {1, 1, 3}));
        loop.commands.push_back(loopStep(copyStepOp(), {3, 0}, {{0, {1, 1, 1}}, {0, {1, 1, 1}}}, {1, 1, 1}, {1, 1},
                                         {1, -1}, c.fuse));
        LoopOp op(std::move(loop));
        auto run = runDirect(rig, op.op(), {updates, where, base}, {out});
        ASSERT_EQ(ERROR_NONE, run.resize) << c.fuse;
        EXPECT_EQ(c.expected, floats(out)) << c.fuse;
    }

    // int32 data combines with the integer kernels.
    Rig rig(1);
    auto updates = intTensor(rig, {2}, {5, 7});
    auto where = intTensor(rig, {2}, {1, 1});
    auto out = intTensor(rig, {2}, {100, 200});
    auto loop = loopParam(3, {0, 1}, {2}, 2, false);
    // The table in tensor 1 sends both updates to element 1: 200 + 5 + 7 = 212, and element 0
    // stays 100.
    loop.commands.push_back(loopStep(copyStepOp(), {2, 0}, {{0, {1, 1, 1}}, {0, {1, 1, 1}}}, {1, 1, 1}, {1, 1},
                                     {1, -1}, BinaryOpOperation_ADD));
    LoopOp op(std::move(loop));
    auto run = runDirect(rig, op.op(), {updates, where}, {out});
    ASSERT_EQ(ERROR_NONE, run.resize);
    EXPECT_EQ(100, out->host<int32_t>()[0]);
    EXPECT_EQ(212, out->host<int32_t>()[1]);
}

TEST(LoopExecution, RefusesWhatItCannotRunAtResize) {
    Rig rig(1);
    auto a = floatTensor(rig, {4}, {1, 2, 3, 4});
    auto idx = intTensor(rig, {2}, {0, 1});
    auto out = floatTensor(rig, {4}, {0, 0, 0, 0});
    // Builds a loop with one copy step whose parts can be spoiled one at a time: the fuse code,
    // the source's position in the tensor list, the iteration tables and the number of iterations.
    auto fused = [](int fuse, int position, std::vector<int> iters, int loops) {
        auto loop = loopParam(3, {0, 1}, {2}, loops);
        loop.commands.push_back(loopStep(copyStepOp(), {2, position}, {{0, {1, 1, 1}}, {0, {1, 1, 1}}}, {1, 1, 1},
                                         {1, 1}, iters, fuse));
        return loop;
    };
    struct Case {
        const char* what;
        LoopParamT loop;
    };
    // The list has three tensors, so position 5 is past its end. Table 0 is the float tensor a.
    // The index tensor has two entries, too few for three iterations.
    Case cases[] = {
        {"unknown fuse code", fused(999, 0, {-1, -1}, 2)},
        {"position past the list", fused(0, 5, {-1, -1}, 2)},
        {"float iteration table", fused(0, 0, {0, -1}, 2)},
        {"table shorter than the loop", fused(-1, 0, {-1, 1}, 3)},
    };
    for (auto& c : cases) {
        LoopOp op(std::move(c.loop));
        auto run = runDirect(rig, op.op(), {a, idx}, {out});
        // Creation has to succeed, as the refusal is expected from the resize.
        ASSERT_NE(nullptr, run.execution) << c.what;
        EXPECT_NE(ERROR_NONE, run.resize) << c.what;
    }
    // A step over 1-byte elements outside the copy fast path.
    auto bytes = rig.tensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint8_t>());
    auto loop = loopParam(3, {0, 1}, {2}, 1);
    // A binary step cannot be done as a plain copy, so the size of its elements matters.
    loop.commands.push_back(loopStep(binaryStepOp(BinaryOpOperation_ADD), {2, 0, 1},
                                     {{0, {1, 1, 1}}, {0, {1, 1, 1}}, {0, {1, 1, 1}}}, {1, 1, 4}));
    LoopOp op(std::move(loop));
    EXPECT_NE(ERROR_NONE, runDirect(rig, op.op(), {bytes, bytes}, {bytes}).resize);
}

// A view moved by the iteration number alone reaches a fixed range over the
// loop: past its tensor it is refused at resize (the iterations past the end were
// once skipped, their output left unwritten); inside, the loop runs in full.
TEST(LoopExecution, FixedViewsPastTheirTensorsAreRefusedAtResize) {
    // 7 iterations of a 5-element sum over [7, 5] operands, rows stepping by 5.
    auto rowSums = [](int rows, int width, int destinationOffset) {
        // The highest element reached is the offset plus rows * width - 1. For 7 rows of 5 that is
        // 34, and an offset of -1 shifts the range to -1 to 33.
        auto loop = loopParam(3, {0, 1}, {2}, rows, false);
        loop.commands.push_back(loopStep(binaryStepOp(BinaryOpOperation_ADD), {2, 0, 1},
                                         {{destinationOffset, {width, width, 1}}, {0, {width, width, 1}},
                                          {0, {width, width, 1}}},
                                         {1, 1, width}, {width, width, width}));
        return loop;
    };
    auto copyRows = [](int rows, int sourceOffset) {
        // With 4 rows of 3 and a source offset of 3, the source runs over elements 3 to 14, while
        // its tensor has only 12.
        auto loop = loopParam(2, {0}, {1}, rows);
        loop.commands.push_back(
            loopStep(copyStepOp(), {1, 0}, {{0, {3, 3, 1}}, {sourceOffset, {3, 3, 1}}}, {1, 1, 3}, {3, 3}));
        return loop;
    };
    struct Case {
        const char* what;
        LoopParamT loop;
        std::vector<int> input, output;
        const char* message; // null: runs
    } cases[] = {
        {"inputs of the loop's extent", rowSums(7, 5, 0), {7, 5}, {7, 5}, nullptr},
        {"inputs one column short", rowSums(7, 5, 0), {7, 4}, {7, 5}, "operand 1 (loop tensor 0) reaches elements 0 to 34"},
        {"output one row short", rowSums(7, 5, 0), {7, 5}, {6, 5}, "operand 0 (loop tensor 2) reaches elements 0 to 34"},
        {"destination before its tensor", rowSums(7, 5, -1), {7, 5}, {7, 5}, "reaches elements -1 to 33"},
        {"copy source past its tensor", copyRows(4, 3), {4, 3}, {4, 3}, "operand 1 (loop tensor 0) reaches elements 3"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(1);
        // Sized from the case's input, so the short inputs really hold fewer elements than the
        // loop reaches: 7 * 4 = 28 against 35.
        std::vector<float> values((size_t)c.input[0] * c.input[1]);
        for (size_t i = 0; i < values.size(); ++i) values[i] = (float)i;
        auto a = floatTensor(rig, c.input, values);
        auto out = floatTensor(rig, c.output, std::vector<float>((size_t)c.output[0] * c.output[1], -1.0f));
        LoopOp op(std::move(c.loop));
        // The label decides how many inputs the loop gets, so a case with a single input needs a
        // name that begins with "copy".
        const bool copy = std::string(c.what).find("copy") == 0;
        kvxtest::startLogCapture();
        auto run = runDirect(rig, op.op(), copy ? std::vector<Tensor*>{a} : std::vector<Tensor*>{a, a}, {out});
        auto text = kvxtest::takeLogCapture();
        ASSERT_NE(nullptr, run.execution);
        if (c.message == nullptr) {
            ASSERT_EQ(ERROR_NONE, run.resize) << text;
            // The sum loop gets the same tensor for both inputs, so each output element is twice
            // its input.
            for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(2.0f * values[i], out->host<float>()[i]) << i;
            continue;
        }
        // The exact error code is required, along with a message that names the step and the
        // operand.
        EXPECT_EQ(ERROR_INVALID_VALUE, run.resize);
        EXPECT_NE(std::string::npos, text.find("While loop: step 0 ")) << text;
        EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    }
    // The model of the kept finding with [7, 4] inputs: the session's resize fails.
    auto h = OpHarness::ofModel(kvxfuzz::fixedLoopNet({7, 4}));
    h.input("x0", {7, 4}, std::vector<float>(28, 1.0f)).input("x1", {7, 4}, std::vector<float>(28, 2.0f)).output("y");
    kvxtest::startLogCapture();
    h.expectError(ERROR_INVALID_VALUE);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("its tensor holds 28")) << text;
    auto full = OpHarness::ofModel(kvxfuzz::fixedLoopNet());
    full.input("x0", {7, 5}, std::vector<float>(35, 1.0f)).input("x1", {7, 5}, std::vector<float>(35, 2.0f)).output("y");
    // With [7, 5] inputs the same model runs and gives 1 + 2 = 3 everywhere, so the failure above
    // came from the shape.
    full.sweep(false).check({HostTensor::of("y", {7, 5}, std::vector<float>(35, 3.0f))});
}

TEST(LoopExecution, ElementStepsReadStridedAndBroadcastRows) {
    Rig rig(1);
    // a [2, 4], b [2] broadcast along each row (inner stride 0), output written transposed [4, 2].
    auto a = floatTensor(rig, {2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
    auto b = floatTensor(rig, {2}, {10, 100});
    auto out = floatTensor(rig, {4, 2}, std::vector<float>(8, 0));
    auto loop = loopParam(3, {0, 1}, {2}, 1);
    // Over the extents {2, 1, 4}, output element z + 2x is a[4z + x] - b[z]. For z = 1 and x = 1
    // that is element 3: 6 - 100 = -94. The zero strides keep b fixed along a row.
    loop.commands.push_back(loopStep(binaryStepOp(BinaryOpOperation_SUB), {2, 0, 1},
                                     {{0, {1, 0, 2}}, {0, {4, 0, 1}}, {0, {1, 0, 0}}}, {2, 1, 4}));
    LoopOp op(std::move(loop));
    auto run = runDirect(rig, op.op(), {a, b}, {out});
    ASSERT_EQ(ERROR_NONE, run.resize);
    EXPECT_EQ((std::vector<float>{-9, -95, -8, -94, -7, -93, -6, -92}), floats(out));

    // Unary over a strided column with its step: negate column i of a [2, 4] per iteration.
    auto neg = floatTensor(rig, {4, 2}, std::vector<float>(8, 0));
    auto unary = loopParam(2, {0}, {1}, 4);
    // Iteration i starts at source element i and strides by 4 down the column, then writes the
    // pair at 2i. For i = 1 it negates 2 and 6 into elements 2 and 3.
    unary.commands.push_back(
        loopStep(unaryStepOp(UnaryOpOperation_NEG), {1, 0}, {{0, {1, 1, 1}}, {0, {1, 1, 4}}}, {1, 1, 2}, {2, 1}));
    LoopOp unaryOp(std::move(unary));
    auto run2 = runDirect(rig, unaryOp.op(), {a}, {neg});
    ASSERT_EQ(ERROR_NONE, run2.resize);
    EXPECT_EQ((std::vector<float>{-1, -5, -2, -6, -3, -7, -4, -8}), floats(neg));
}

// C[b] = A[b] x B[b] (+ bias), plain loops.
std::vector<float> referenceProducts(const std::vector<float>& A, const std::vector<float>& B, const float* bias,
                                     int batch, int M, int K, int N, bool tA, bool tB, bool shareB) {
    std::vector<float> C((size_t)batch * M * N);
    for (int b = 0; b < batch; ++b) {
        // Each batch has its own A, but with shareB all batches use the first matrix of B.
        const float* a = A.data() + (size_t)b * M * K;
        const float* bb = B.data() + (shareB ? 0 : (size_t)b * K * N);
        for (int m = 0; m < M; ++m) {
            for (int n = 0; n < N; ++n) {
                // The bias has one value per column and is added once, before the products.
                // Summing in double and rounding once keeps the reference more exact than the
                // float kernels.
                double sum = bias != nullptr ? bias[n] : 0.0;
                for (int k = 0; k < K; ++k) {
                    // A transposed operand is stored with its dimensions exchanged: A as K rows of
                    // M, and B as N rows of K.
                    sum += (double)(tA ? a[k * M + m] : a[m * K + k]) * (tB ? bb[n * K + k] : bb[k * N + n]);
                }
                C[((size_t)b * M + m) * N + n] = (float)sum;
            }
        }
    }
    return C;
}

TEST(LoopExecution, MatrixProductStepsEqualThePlainProductInParallelAndInOrder) {
    struct Case {
        int batch, M, K, N;
        bool tA, tB, bias, shareB, fuse;
    };
    // The flags are tA, tB, bias, shareB and fuse, in that order. Sizes such as 13, 17 and 1 are
    // mixed with small ones, so the products do not all fit a single block shape.
    const Case cases[] = {
        {5, 3, 4, 5, false, false, false, false, false}, {3, 13, 7, 9, true, false, true, true, false},
        {4, 2, 5, 17, false, true, false, false, false}, {2, 9, 3, 1, true, true, true, false, false},
        {3, 1, 6, 4, false, false, false, true, false},  {3, 5, 4, 6, false, false, true, false, true},
    };
    for (auto& c : cases) {
        auto A = pseudoRandom((size_t)c.batch * c.M * c.K, 1);
        auto B = pseudoRandom((size_t)c.batch * c.K * c.N, 2);
        auto bias = pseudoRandom((size_t)c.N, 3);
        // Plain steps have to overwrite this 0.5, and the fused case has to add to it.
        std::vector<float> base((size_t)c.batch * c.M * c.N, 0.5f);
        auto expected = referenceProducts(A, B, c.bias ? bias.data() : nullptr, c.batch, c.M, c.K, c.N, c.tA, c.tB,
                                          c.shareB);
        if (c.fuse) {
            for (auto& v : expected) {
                v += 0.5f;
            }
        }
        // One product step per batch: a, b (and bias) in, c out.
        auto productLoop = [&](bool parallel) {
            // The output remains tensor 2 with or without a bias, which is appended as tensor 3 so
            // that the other numbers do not move.
            auto loop = loopParam(c.bias ? 4 : 3, c.bias ? std::vector<int>{0, 1, 3} : std::vector<int>{0, 1}, {2},
                                  c.batch, parallel);
            // The three strides follow the axes M, K and N, and 0 marks an axis the operand does
            // not have. Output element (m, n) is at m * N + n, and the K axis, which is summed
            // over, has stride 0.
            std::vector<View> views = {{0, {c.N, 0, 1}},
                                       {0, c.tA ? std::vector<int>{1, c.M, 0} : std::vector<int>{c.K, 1, 0}},
                                       {0, c.tB ? std::vector<int>{0, 1, c.K} : std::vector<int>{0, c.N, 1}}};
            std::vector<int> indexes = {2, 0, 1};
            // Moves each operand by one whole matrix per iteration. In the second case these are
            // 13 * 9 = 117 for the output, 13 * 7 = 91 for A and 0 for the shared B.
            std::vector<int> steps = {c.M * c.N, c.M * c.K, c.shareB ? 0 : c.K * c.N};
            if (c.bias) {
                views.push_back({0, {0, 0, 1}});
                indexes.push_back(3);
                steps.push_back(0);
            }
            // The list of iteration tables is empty, so all operands move by the iteration number.
            loop.commands.push_back(loopStep(matMulStepOp(c.tA, c.tB), indexes, views, {c.M, c.K, c.N}, steps, {},
                                             c.fuse ? BinaryOpOperation_ADD : -1));
            return loop;
        };
        std::vector<std::vector<float>> results;
        // Two thread counts and two loop modes give four runs of the same product, each on its own
        // backend and tensors.
        for (int threads : {1, 4}) {
            for (bool parallel : {true, false}) {
                Rig rig(threads);
                auto a = floatTensor(rig, {c.batch, c.tA ? c.K : c.M, c.tA ? c.M : c.K}, A);
                auto b = floatTensor(rig, {c.batch, c.tB ? c.N : c.K, c.tB ? c.K : c.N}, B);
                auto bt = floatTensor(rig, {c.N}, bias);
                auto out = floatTensor(rig, {c.batch, c.M, c.N}, base);
                LoopOp op(productLoop(parallel));
                std::vector<Tensor*> inputs = {a, b};
                if (c.bias) {
                    inputs.push_back(bt);
                }
                auto run = runDirect(rig, op.op(), inputs, {out});
                ASSERT_EQ(ERROR_NONE, run.resize);
                ASSERT_EQ(ERROR_NONE, run.execute);
                auto got = floats(out);
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_NEAR(expected[i], got[i], 1e-4f) << "batch " << c.batch << " M " << c.M << " i " << i;
                }
                results.push_back(got);
            }
        }
        for (auto& r : results) {
            // Compares bits, not values within a tolerance: splitting the work over threads must
            // not change even the rounding.
            EXPECT_EQ(0, memcmp(results[0].data(), r.data(), r.size() * sizeof(float)))
                << "parallel and serial runs differ";
        }
        if (c.fuse) {
            continue; // a fused step reads the output's earlier content, which a model does not set
        }
        // In a model, under every configuration; the first case sweeps the allocation failures.
        auto h = loopHarness(productLoop(true), {c.batch, c.M, c.N});
        // A transposed input is described with its dimensions exchanged, as in the direct runs.
        h.input("a", {c.batch, c.tA ? c.K : c.M, c.tA ? c.M : c.K}, A)
            .input("b", {c.batch, c.tB ? c.N : c.K, c.tB ? c.K : c.N}, B);
        if (c.bias) {
            h.input("bias", {c.N}, bias);
        }
        h.output("c").sweep(&c == &cases[0]);
        h.check({HostTensor::of("c", {c.batch, c.M, c.N}, expected)}, 1e-4);
    }
}

} // namespace

#include "geometry/GeometryComputer.hpp"

namespace {

// With a CPU that runs loops, a one-sided broadcast reads its operand in place through one.
TEST(LoopExecution, BinaryOneSidedBroadcastTakesTheLoopFormOnTheCPU) {
    Rig rig(1);
    flatbuffers::FlatBufferBuilder builder;
    BinaryOpParamBuilder param(builder);
    param.add_opType(BinaryOpOperation_SUB);
    // The parameter table is finished before the operator's builder starts, because FlatBuffers
    // tables cannot be built inside one another.
    auto p = param.Finish();
    OpBuilder op(builder);
    op.add_type(OpType_BinaryOp);
    op.add_param_type(OpParameter_BinaryOpParam);
    op.add_param(p.Union());
    builder.Finish(op.Finish());
    auto binary = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    // Device tensors carry a shape but no host data, which is enough here because nothing is
    // executed.
    std::unique_ptr<Tensor> a(Tensor::createDevice<float>({2, 3}, Tensor::DIMENSION_NCHW));
    // b has shape [3] and is repeated for both rows of a, so only one side is broadcast.
    std::unique_ptr<Tensor> b(Tensor::createDevice<float>({3}, Tensor::DIMENSION_NCHW));
    std::unique_ptr<Tensor> o(Tensor::createDevice<float>({2, 3}, Tensor::DIMENSION_NCHW));
    GeometryComputer::Context context(0xffff, rig.backend);
    CommandBuffer buffer;
    // Asks for the loop-capable form of the geometry, the one that may answer with a loop.
    auto computer = GeometryComputer::search(OpType_BinaryOp, Runtime::COMPILER_LOOP);
    ASSERT_TRUE(computer->onComputeGeometry(binary, {a.get(), b.get()}, {o.get()}, context, buffer));
    // A single command means that b is not first expanded by a separate step.
    ASSERT_EQ(1u, buffer.command.size());
    EXPECT_EQ(OpType_While, buffer.command[0]->op->type());
}

} // namespace
