/*
 * Chains transpose, reshape, slice, concat and padding into one small model, runs it through the
 * public interpreter and compares the output with a direct computation. The model is built in
 * memory, loaded from its bytes and run twice in one session, with one thread and with four.
 * Shapes and orders for the intermediate steps are fed as constant tensors, so dataMovementNet()
 * and naive() must be changed together.
 */
#include <gtest/gtest.h>
#include <memory>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ModelBuilder.hpp"

using namespace VostraKVX;

namespace {

// Makes a Const operator with no inputs that supplies int32 values to tensor index `output`. The
// product of dims has to match the number of values.
kvxtest::OpPtr intConst(int output, std::vector<int> dims, std::vector<int> values, const std::string& name) {
    BlobT blob;
    blob.dims = std::move(dims);
    blob.dataType = DataType_INT32;
    blob.int32s = std::move(values);
    return kvxtest::makeOp(OpType_Const, {}, {output}, std::move(blob), name);
}

// x [2,3,4,5] -> Transpose {0,2,3,1} -> Reshape {8,15} -> SliceTf begin {1,2} size {5,10}
//   -> Concat(s, s) on axis 1 -> Padding {{1,0},{0,2}} -> p [6,22]
std::vector<uint8_t> dataMovementNet() {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 3, 4, 5}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(intConst(b.tensor("perm"), {4}, {0, 2, 3, 1}, "perm"));
    b.add(kvxtest::makeOp(OpType_Transpose, {b.tensor("x"), b.tensor("perm")}, {b.tensor("t")}, std::string("t")));
    b.add(intConst(b.tensor("shape"), {2}, {8, 15}, "shape"));
    ReshapeParamT reshape;
    reshape.dimType = KVX_DATA_FORMAT_NCHW;
    b.add(kvxtest::makeOp(OpType_Reshape, {b.tensor("t"), b.tensor("shape")}, {b.tensor("r")}, reshape, "r"));
    b.add(intConst(b.tensor("begin"), {2}, {1, 2}, "begin"));
    b.add(intConst(b.tensor("size"), {2}, {5, 10}, "size"));
    b.add(kvxtest::makeOp(OpType_SliceTf, {b.tensor("r"), b.tensor("begin"), b.tensor("size")}, {b.tensor("s")},
                          std::string("s")));
    AxisParamT axis;
    axis.axis = 1;
    // The same tensor is both inputs, so columns 0 to 9 and 10 to 19 of the result must be equal.
    b.add(kvxtest::makeOp(OpType_Concat, {b.tensor("s"), b.tensor("s")}, {b.tensor("c")}, axis, "c"));
    // Read as {before, after} per dimension: one row above, none below, no column to the left and
    // two to the right, which turns 5 x 20 into 6 x 22.
    b.add(intConst(b.tensor("pads"), {2, 2}, {1, 0, 0, 2}, "pads"));
    b.add(kvxtest::makeOp(OpType_Padding, {b.tensor("c"), b.tensor("pads")}, {b.tensor("p")}, std::string("p")));
    b.output("p");
    return b.finish();
}

// The same computation, element by element.
std::vector<float> naive(const std::vector<float>& x) {
    // t[n][h][w][c] = x[n][c][h][w]; t flattened row-major is r [8][15].
    std::vector<float> t(120);
    for (int n = 0; n < 2; ++n)
        for (int h = 0; h < 4; ++h)
            for (int w = 0; w < 5; ++w)
                for (int c = 0; c < 3; ++c)
                    t[((n * 4 + h) * 5 + w) * 3 + c] = x[((n * 3 + c) * 4 + h) * 5 + w];
    std::vector<float> p(6 * 22, 0.0f);
    // Row 0 and the last two columns keep the zero fill as padding. The j % 10 repeats the slice
    // for the concat: i = 0, j = 10 writes p[32] from t[17], which came from x[45].
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 20; ++j)
            p[(i + 1) * 22 + j] = t[(1 + i) * 15 + 2 + (j % 10)];
    return p;
}

// The parameter is the number of threads given to the session.
class DataMovementEndToEnd : public testing::TestWithParam<int> {};

} // namespace

TEST_P(DataMovementEndToEnd, MatchesANaiveComputation) {
    auto bytes = dataMovementNet();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(nullptr, net);
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = GetParam();
    auto session = net->createSession(config);
    ASSERT_NE(nullptr, session);

    std::vector<float> x(120);
    for (size_t i = 0; i < x.size(); ++i) {
        // Multiples of 0.5 are exact in float and differ for each element, so a misplaced value
        // shows up as a wrong number.
        x[i] = (float)i * 0.5f - 7.0f;
    }
    auto input = net->getSessionInput(session, "x");
    ASSERT_NE(nullptr, input);
    std::unique_ptr<Tensor> host(Tensor::create<float>({2, 3, 4, 5}, x.data(), Tensor::DIMENSION_NCHW));
    // Twice: the second run must reuse what the first resize planned. The input
    // is filled before each run: its memory is free for reuse once read.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(input->copyFromHostTensor(host.get()));
        ASSERT_EQ(ERROR_NONE, net->runSession(session));
        auto output = net->getSessionOutput(session, "p");
        ASSERT_NE(nullptr, output);
        ASSERT_EQ((std::vector<int>{6, 22}), output->shape());
        std::unique_ptr<Tensor> result(Tensor::create<float>({6, 22}, nullptr, Tensor::DIMENSION_NCHW));
        ASSERT_TRUE(output->copyToHostTensor(result.get()));
        auto expected = naive(x);
        for (size_t i = 0; i < expected.size(); ++i) {
            // Exact equality is right here: the operators only move values or write zeros, and do
            // no rounding.
            ASSERT_EQ(expected[i], result->host<float>()[i]) << "element " << i << " run " << run;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DataMovementEndToEnd, testing::Values(1, 4));
