#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "TransformTestHelpers.hpp"
#include "support/TestUtils.hpp"

// Gather and scatter offsets, strides and counts (and a batched product's
// steps) live in 32-bit region and loop fields and in int32 offset tensors: shapes one element past that range
// are refused with a message naming the operator; shapes at its edge build.

using namespace VostraKVX;
using namespace kvxtest;

namespace {

TensorPtr floats(const std::vector<int>& shape) {
    return TensorPtr(Tensor::createDevice(shape, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
}
TensorPtr ints(const std::vector<int>& shape) {
    return TensorPtr(Tensor::createDevice(shape, halide_type_of<int32_t>(), Tensor::DIMENSION_NCHW));
}

OpT axisOp(OpType type, int axis) {
    AxisParamT p;
    p.axis = axis;
    OpT op = opOf(type, p);
    op.name = "big";
    return op;
}

OpT productOp() {
    OpT op = opOf(OpType_MatMul, MatMulParamT());
    op.name = "big";
    return op;
}

OpT plainOp(OpType type) {
    OpT op = opOf(type);
    op.name = "big";
    return op;
}

struct RangeCase {
    const char* what;
    OpT op;
    std::vector<TensorPtr> inputs;
    bool builds;
};

std::vector<RangeCase> rangeCases() {
    std::vector<RangeCase> cases;
    // Gather: inside * extent is params' reach, inside * count the output's.
    cases.push_back({"gather params 2^31", axisOp(OpType_GatherV2, 1), {floats({2, 65536, 32768}), ints({3})}, false});
    cases.push_back({"gather params below 2^31", axisOp(OpType_GatherV2, 1), {floats({2, 65535, 32768}), ints({3})}, true});
    cases.push_back({"gather output 2^31", axisOp(OpType_GatherV2, 0), {floats({4, 32768}), ints({65536})}, false});
    cases.push_back({"gather output below 2^31", axisOp(OpType_GatherV2, 0), {floats({4, 32768}), ints({65535})}, true});
    // GatherND: offsets address params; the output is copied slice by slice.
    cases.push_back({"gather nd params 2^31", axisOp(OpType_GatherND, 0), {floats({65536, 32768}), ints({2, 1})}, false});
    cases.push_back({"gather nd params below 2^31", axisOp(OpType_GatherND, 0), {floats({65535, 32768}), ints({2, 1})},
                     true});
    cases.push_back({"gather nd output 2^31", axisOp(OpType_GatherND, 0), {floats({4, 32768}), ints({65536, 1})}, false});
    cases.push_back({"gather nd output below 2^31", axisOp(OpType_GatherND, 0), {floats({4, 32768}), ints({65535, 1})},
                     true});
    // GatherElements: each index becomes a tuple of rank coordinates.
    cases.push_back({"gather elements tuples 2^31", plainOp(OpType_GatherElements), {floats({2, 3}), ints({2, 1 << 30})},
                     false});
    // ScatterNd: offsets address the output.
    cases.push_back({"scatter nd output 2^31", plainOp(OpType_ScatterNd),
                     {ints({2, 1}), floats({2, 32768}), makeHostTensorInt({2}, {65536, 32768})}, false});
    cases.push_back({"scatter nd output below 2^31", plainOp(OpType_ScatterNd),
                     {ints({2, 1}), floats({2, 32768}), makeHostTensorInt({2}, {65535, 32768})}, true});
    // ScatterElements: its output is data's shape.
    cases.push_back({"scatter elements output 2^31", plainOp(OpType_ScatterElements),
                     {floats({65536, 32768}), ints({2, 1}), floats({2, 1})}, false});
    // A batched product: its matrix steps are loop fields too.
    cases.push_back({"batched product step 2^31", productOp(), {floats({2, 65536, 32768}), floats({32768, 1})},
                     false});
    cases.push_back({"batched product step below 2^31", productOp(),
                     {floats({2, 65535, 32768}), floats({32768, 1})}, true});
    return cases;
}

TEST(IndexRange, ShapesPastThe32BitFieldsAreRefused) {
    for (auto& c : rangeCases()) {
        SCOPED_TRACE(c.what);
        auto packed = packOp(c.op);
        SizeComputerSuite::init();
        GeometryComputerRegistry::init();
        auto computer = GeometryComputer::search(c.op.type, Runtime::COMPILER_LOOP);
        std::vector<Tensor*> in;
        for (auto& t : c.inputs) {
            in.push_back(t.get());
        }
        auto output = makeOutput();
        std::vector<Tensor*> out = {output.get()};
        ASSERT_TRUE(SizeComputer::computeOutputSize(packed.op(), in, out));
        auto backend = std::make_shared<FakeBackend>();
        GeometryComputer::Context context(0xffff, backend);
        CommandBuffer buffer;
        startLogCapture();
        const bool built = computer->onComputeGeometry(packed.op(), in, out, context, buffer);
        const std::string log = takeLogCapture();
        EXPECT_EQ(c.builds, built);
        if (c.builds) {
            EXPECT_EQ("", log);
            continue;
        }
        EXPECT_NE(std::string::npos, log.find("big")) << log;
        EXPECT_NE(std::string::npos, log.find("32-bit range")) << log;
    }
}

// At the edge of the range the strides are exact, not wrapped.
TEST(IndexRange, GatherStridesAtTheEdgeAreExact) {
    TransformRun run;
    auto packed = packOp(axisOp(OpType_GatherV2, 1));
    SizeComputerSuite::init();
    GeometryComputerRegistry::init();
    auto computer = GeometryComputer::search(OpType_GatherV2, Runtime::COMPILER_LOOP);
    auto params = floats({2, 65535, 32768});
    auto indices = ints({65535});
    auto output = makeOutput();
    std::vector<Tensor*> in = {params.get(), indices.get()}, out = {output.get()};
    ASSERT_TRUE(SizeComputer::computeOutputSize(packed.op(), in, out));
    CommandBuffer buffer;
    ASSERT_TRUE(computer->onComputeGeometry(packed.op(), in, out, run.context, buffer));
    ASSERT_EQ(1u, buffer.command.size());
    auto step = buffer.command[0]->op->param_as_LoopParam()->commands()->Get(0);
    EXPECT_EQ(2147450880, step->view()->Get(0)->stride()->Get(0)); // 32768 * 65535 output rows
    EXPECT_EQ(2147450880, step->view()->Get(1)->stride()->Get(0)); // 32768 * 65535 params rows
    EXPECT_EQ(65535, buffer.command[0]->op->param_as_LoopParam()->loopNumber());
}

} // namespace
