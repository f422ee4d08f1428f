#include <functional>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include "support/ModelBuilder.hpp"
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "support/GeometryTestSupport.hpp"
#include "support/Materialiser.hpp"
#include "support/OpHarness.hpp"
#include "support/SessionHelpers.hpp"
#include "support/TestUtils.hpp"
#include "fuzz/FindingModels.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Counts its calls; builds pass-through commands, or a view, or fails.
class SpyComputer : public GeometryComputer {
public:
    enum Mode { PASS, VIEW, FAIL, TEMP_CONST, TWO_COMMANDS, TWIN };
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        computes++;
        switch (mode) {
            case FAIL:
                return false;
            case VIEW:
                TensorUtils::getDescribe(outputs[0])->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
                TensorUtils::getDescribe(outputs[0])->regions     = {TensorUtils::makeFullSlice(inputs[0])};
                return true;
            case TEMP_CONST: {
                // A temporary constant read by the command: kept by the buffer, not the context.
                auto c = context.allocConst(nullptr, {4}, halide_type_of<float>());
                if (c == nullptr) {
                    return false;
                }
                for (int i = 0; i < 4; ++i) {
                    c->host<float>()[i] = 10.0f + i;
                }
                result.extras.push_back(c);
                temp = c;
                std::shared_ptr<Command> cmd(new Command);
                cmd->op      = op;
                cmd->inputs  = {inputs[0], c.get()};
                cmd->outputs = outputs;
                result.command.push_back(cmd);
                return true;
            }
            case TWIN: {
                // The output is a view of a tensor of the buffer's own, which a command writes.
                std::shared_ptr<Tensor> t(Tensor::createDevice(inputs[0]->shape(), halide_type_of<float>()));
                result.extras.push_back(t);
                twin = t;
                std::shared_ptr<Command> cmd(new Command);
                cmd->op      = op;
                cmd->inputs  = inputs;
                cmd->outputs = {t.get()};
                result.command.push_back(cmd);
                TensorUtils::getDescribe(outputs[0])->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
                TensorUtils::getDescribe(outputs[0])->regions     = {TensorUtils::makeFullSlice(t.get())};
                return true;
            }
            case TWO_COMMANDS:
                for (auto input : inputs) {
                    std::shared_ptr<Command> cmd(new Command);
                    cmd->op      = op;
                    cmd->inputs  = {input};
                    cmd->outputs = outputs;
                    result.command.push_back(cmd);
                }
                return true;
            default:
                break;
        }
        std::shared_ptr<Command> cmd(new Command);
        cmd->op      = op;
        cmd->inputs  = inputs;
        cmd->outputs = outputs;
        result.command.push_back(cmd);
        return true;
    }
    bool onUpdateGeometry(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&, Context&,
                          CommandBuffer&) const override {
        updates++;
        return false;
    }
    Mode mode = PASS;
    mutable int computes = 0;
    mutable int updates  = 0;
    mutable std::weak_ptr<Tensor> temp;
    mutable std::weak_ptr<Tensor> twin;
};

struct PassFixture : public ::testing::Test {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<SpyComputer> spy     = std::make_shared<SpyComputer>();
    ScopedRegistration registration{spy, OpType_ReLU, Runtime::COMPILER_GEOMETRY};
    OpBuffer relu      = packOp(OpType_ReLU, "relu");
    std::shared_ptr<Tensor> x = makeHostTensor({2, 2}, {1, 2, 3, 4});
    std::shared_ptr<Tensor> y{Tensor::createDevice({2, 2}, halide_type_of<float>())};
    std::vector<Schedule::OpCacheInfo> infos;
    GeometryComputer::Context context{0xffff, backend};

    void SetUp() override {
        TensorUtils::getDescribe(x.get())->usage = TensorDescribe::USAGE_INPUT;
        TensorUtils::getDescribe(y.get())->usage = TensorDescribe::USAGE_OUTPUT;
        infos.resize(1);
        infos[0].op      = relu.op();
        infos[0].inputs  = {x.get()};
        infos[0].outputs = {y.get()};
        infos[0].resizeCache.open();
    }
    ErrorCode run() {
        context.clear();
        return GeometryComputerUtils::shapeComputeAndGeometryTransform(nullptr, infos, context, backend,
                                                                       Runtime::COMPILER_LOOP, false, false);
    }
    void makeConstant() {
        infos[0].type = 1;
        TensorUtils::getDescribe(x.get())->usage = TensorDescribe::USAGE_CONSTANT;
        TensorUtils::getDescribe(y.get())->usage = TensorDescribe::USAGE_CONSTANT;
    }
};

TEST_F(PassFixture, SecondResizeWithEqualShapesRebuildsNothing) {
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(spy->computes, 1);
    EXPECT_TRUE(infos[0].resizeCache.recomputed);
    EXPECT_NE(TensorUtils::getDescribe(y.get())->passFlags & 4, 0u);
    ASSERT_EQ(infos[0].runBuffer.command.size(), 1u);
    auto first = infos[0].runBuffer.command[0];
    EXPECT_EQ(y->shape(), (std::vector<int>{2, 2}));

    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(spy->computes, 1);
    EXPECT_EQ(spy->updates, 1);
    EXPECT_FALSE(infos[0].resizeCache.recomputed);
    EXPECT_EQ(TensorUtils::getDescribe(y.get())->passFlags & 4, 0u);
    ASSERT_EQ(infos[0].runBuffer.command.size(), 1u);
    EXPECT_EQ(infos[0].runBuffer.command[0], first);

    // A changed input shape is seen and rebuilt; so is a raw buffer marked changed.
    TensorUtils::setShape(x.get(), {4});
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(spy->computes, 2);
    EXPECT_TRUE(infos[0].resizeCache.recomputed);
    infos[0].rawBuffer.changed = true;
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(spy->computes, 3);
    EXPECT_EQ(spy->updates, 2); // no update is tried for a changed buffer
    EXPECT_FALSE(infos[0].rawBuffer.changed);
}

TEST_F(PassFixture, TemporaryConstantsLiveWithTheCommands) {
    spy->mode = SpyComputer::TEMP_CONST;
    ASSERT_EQ(run(), ERROR_NONE);
    ASSERT_EQ(run(), ERROR_NONE); // clears the context's temporaries; nothing is rebuilt
    EXPECT_EQ(spy->computes, 1);
    ASSERT_FALSE(spy->temp.expired());
    auto cmd = infos[0].runBuffer.command.back();
    ASSERT_EQ(cmd->inputs.size(), 2u);
    EXPECT_EQ(cmd->inputs[1]->host<float>()[3], 13.0f);
    infos[0].runBuffer  = CommandBuffer();
    infos[0].rawBuffer  = CommandBuffer();
    EXPECT_TRUE(spy->temp.expired());
}

TEST_F(PassFixture, VirtualNetOutputGetsRasterAndBecomesReal) {
    spy->mode = SpyComputer::VIEW;
    ASSERT_EQ(run(), ERROR_NONE);
    ASSERT_EQ(infos[0].runBuffer.command.size(), 1u);
    EXPECT_EQ(infos[0].runBuffer.command[0]->op->type(), OpType_Raster);
    EXPECT_EQ(infos[0].runBuffer.command[0]->inputs, std::vector<Tensor*>{x.get()});
    EXPECT_EQ(TensorUtils::getDescribe(y.get())->storageKind, TensorDescribe::MEMORY_FROM_BACKEND);
}

TEST_F(PassFixture, ReaderOfVirtualTensorGetsRasterFirst) {
    // relu makes v a view of x; a second operator reads v through the fallback.
    spy->mode = SpyComputer::VIEW;
    std::shared_ptr<Tensor> v(Tensor::createDevice({2, 2}, halide_type_of<float>()));
    TensorUtils::getDescribe(y.get())->usage = TensorDescribe::USAGE_NORMAL;
    infos[0].outputs = {v.get()};
    auto softmax = packOp(OpType_Softmax);
    infos.resize(2);
    infos[1].op      = softmax.op();
    infos[1].inputs  = {v.get()};
    infos[1].outputs = {y.get()};
    infos[1].resizeCache.open();
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_TRUE(infos[0].runBuffer.command.empty());
    ASSERT_EQ(infos[1].runBuffer.command.size(), 2u);
    EXPECT_EQ(infos[1].runBuffer.command[0]->op->type(), OpType_Raster);
    EXPECT_EQ(infos[1].runBuffer.command[0]->outputs, std::vector<Tensor*>{v.get()});
    EXPECT_EQ(infos[1].runBuffer.command[1]->op, softmax.op());
}

// A rebuild frees the tensors of the operator's earlier commands. Nothing may name them
// afterwards: not its output's regions, nor the regions and raster commands further down
// a chain of views whose own inputs are unchanged (a raw buffer marked changed rebuilds
// only its operator). relu writes a twin that v views; w views v; softmax reads w.
TEST_F(PassFixture, RebuildLeavesNothingNamingWhatItFreed) {
    spy->mode = SpyComputer::TWIN;
    auto view = std::make_shared<SpyComputer>();
    view->mode = SpyComputer::VIEW;
    ScopedRegistration viewRegistration{view, OpType_ReLU6, Runtime::COMPILER_GEOMETRY};
    std::shared_ptr<Tensor> v(Tensor::createDevice({2, 2}, halide_type_of<float>()));
    std::shared_ptr<Tensor> w(Tensor::createDevice({2, 2}, halide_type_of<float>()));
    TensorUtils::getDescribe(y.get())->usage = TensorDescribe::USAGE_NORMAL;
    infos[0].outputs = {v.get()};
    auto relu6   = packOp(OpType_ReLU6);
    auto softmax = packOp(OpType_Softmax);
    infos.resize(3);
    infos[1].op      = relu6.op();
    infos[1].inputs  = {v.get()};
    infos[1].outputs = {w.get()};
    infos[2].op      = softmax.op();
    infos[2].inputs  = {w.get()};
    infos[2].outputs = {y.get()};
    for (auto& info : infos) {
        info.resizeCache.open();
    }
    auto rasterInputs = [&]() {
        auto& commands = infos[2].runBuffer.command;
        EXPECT_EQ(commands.size(), 2u);
        return commands.size() == 2 ? commands[0]->inputs : std::vector<Tensor*>();
    };
    ASSERT_EQ(run(), ERROR_NONE);
    // Merged through v, w's raster command reads the twin itself.
    EXPECT_EQ(rasterInputs(), std::vector<Tensor*>{spy->twin.lock().get()});

    // Rebuilt as a view of a new twin.
    std::weak_ptr<Tensor> old = spy->twin;
    infos[0].rawBuffer.changed = true;
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(spy->computes, 2);
    EXPECT_TRUE(old.expired());
    ASSERT_NE(spy->twin.lock(), nullptr);
    EXPECT_EQ(rasterInputs(), std::vector<Tensor*>{spy->twin.lock().get()});

    // Rebuilt as a command writing v: v is no view any more, and w reads it.
    old = spy->twin;
    spy->mode = SpyComputer::PASS;
    infos[0].rawBuffer.changed = true;
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_TRUE(old.expired());
    auto des = TensorUtils::getDescribe(v.get());
    EXPECT_EQ(des->storageKind, TensorDescribe::MEMORY_FROM_BACKEND);
    EXPECT_TRUE(des->regions.empty());
    EXPECT_EQ(rasterInputs(), std::vector<Tensor*>{v.get()});
}

TEST_F(PassFixture, ZeroSizedOutputLeavesRunBufferEmpty) {
    TensorUtils::setShape(x.get(), {0, 2});
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_TRUE(infos[0].runBuffer.command.empty());
    EXPECT_EQ(spy->computes, 0);
}

TEST_F(PassFixture, ConstantOperatorIsFoldedOnceAndKeptWhenAsked) {
    makeConstant();
    backend->execute = [](const Op*, const std::vector<Tensor*>& in, const std::vector<Tensor*>& out) {
        for (int i = 0; i < 4; ++i) {
            out[0]->host<float>()[i] = 2.0f * in[0]->host<float>()[i];
        }
        return ERROR_NONE;
    };
    TensorUtils::getDescribe(x.get())->mutableContent = false;
    context.releaseAfterFolding = false;
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(backend->executes, 1);
    EXPECT_TRUE(infos[0].resizeCache.rerunConstant);
    ASSERT_NE(y->host<float>(), nullptr);
    EXPECT_EQ(std::vector<float>(y->host<float>(), y->host<float>() + 4), (std::vector<float>{2, 4, 6, 8}));
    EXPECT_EQ(backend->resizeDepth, 0);
    EXPECT_EQ(backend->executeDepth, 0);
    // Unchanged inputs: nothing runs, the outputs keep "content unchanged".
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(backend->executes, 1);
    EXPECT_FALSE(infos[0].resizeCache.rerunConstant);
    EXPECT_NE(TensorUtils::getDescribe(y.get())->passFlags & 8, 0u);
    EXPECT_EQ(infos[0].runBuffer.command.size(), 1u);
}

TEST_F(PassFixture, RerunConstantCombinesEveryCommand) {
    makeConstant();
    // The first command reads a changing input, the last an immutable one.
    auto z = makeHostTensor({2, 2}, {5, 6, 7, 8});
    TensorUtils::getDescribe(z.get())->usage = TensorDescribe::USAGE_CONSTANT;
    TensorUtils::getDescribe(x.get())->mutableContent = false;
    infos[0].inputs = {z.get(), x.get()};
    spy->mode       = SpyComputer::TWO_COMMANDS;
    // Shapes of a two-input ReLU come from input 0.
    context.releaseAfterFolding = false;
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(backend->executes, 2);
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(backend->executes, 3);
    EXPECT_TRUE(infos[0].resizeCache.rerunConstant);
}

TEST_F(PassFixture, ConstantOperatorReleasedAfterFolding) {
    makeConstant();
    ASSERT_EQ(run(), ERROR_NONE);
    EXPECT_EQ(backend->executes, 1);
    EXPECT_TRUE(infos[0].runBuffer.command.empty());
}

struct ErrorCase {
    const char* label;
    bool constant;
    std::function<void(PassFixture&)> setUp;
    ErrorCode code;
    const char* message;
};

TEST_F(PassFixture, ErrorCodesAndMessages) {
    // Each case on a fresh operator state; the brackets of the backend stay balanced.
    std::vector<ErrorCase> cases = {
        {"geometry", false, [](PassFixture& f) { f.spy->mode = SpyComputer::FAIL; }, ERROR_NOT_SUPPORTED, ""},
        {"const geometry", true, [](PassFixture& f) { f.spy->mode = SpyComputer::FAIL; }, ERROR_NOT_SUPPORTED,
         "Const Folder Error in geometry for relu\n"},
        {"no execution", true, [](PassFixture& f) { f.backend->canCreate = false; }, ERROR_NO_EXECUTION,
         "Const Folder Error for relu\n"},
        {"no memory", true, [](PassFixture& f) { f.backend->canAllocate = false; }, ERROR_OUT_OF_MEMORY, ""},
        {"resize", true, [](PassFixture& f) { f.backend->resizeCode = ERROR_INVALID_VALUE; }, ERROR_NOT_SUPPORTED,
         ""},
        {"resize end", true, [](PassFixture& f) { f.backend->resizeEndCode = ERROR_INVALID_VALUE; },
         ERROR_NOT_SUPPORTED, ""},
        // A memory plan that cannot be had stays out of memory.
        {"resize end without memory", true, [](PassFixture& f) { f.backend->resizeEndCode = ERROR_OUT_OF_MEMORY; },
         ERROR_OUT_OF_MEMORY, ""},
        {"execute", true, [](PassFixture& f) { f.backend->executeCode = ERROR_INVALID_VALUE; }, ERROR_NOT_SUPPORTED,
         ""},
    };
    for (auto& c : cases) {
        backend         = std::make_shared<FakeBackend>();
        context.backend = backend;
        spy->mode = SpyComputer::PASS;
        infos[0]  = Schedule::OpCacheInfo();
        SetUp();
        if (c.constant) {
            makeConstant();
        }
        c.setUp(*this);
        kvxtest::startLogCapture();
        EXPECT_EQ(run(), c.code) << c.label;
        EXPECT_EQ(kvxtest::takeLogCapture(), c.message) << c.label;
        EXPECT_EQ(backend->resizeDepth, 0) << c.label;
        EXPECT_EQ(backend->executeDepth, 0) << c.label;
    }
}

TEST(GeometryPass, ShapeErrorNamesOperatorOrType) {
    ensureEngineRegistered();
    auto backend = std::make_shared<FakeBackend>();
    GeometryComputer::Context context(0xffff, backend);
    auto x = makeHostTensor({2, 3}, iota(6));
    std::shared_ptr<Tensor> y(Tensor::createDevice({1}, halide_type_of<float>()));
    for (std::string name : {"", "shape_me"}) {
        // A one-input Reshape without dims has no shape.
        auto reshape = packOp(OpType_Reshape, name);
        std::vector<Schedule::OpCacheInfo> infos(1);
        infos[0].op      = reshape.op();
        infos[0].inputs  = {x.get()};
        infos[0].outputs = {y.get()};
        kvxtest::startLogCapture();
        EXPECT_EQ(GeometryComputerUtils::shapeComputeAndGeometryTransform(nullptr, infos, context, backend,
                                                                          Runtime::COMPILER_LOOP, false, false),
                  ERROR_COMPUTE_SIZE);
        auto out = kvxtest::takeLogCapture();
        EXPECT_NE(out.find(name.empty() ? "Compute Shape Error for 73\n" : "Compute Shape Error for shape_me\n"),
                  std::string::npos)
            << out;
    }
}

TEST(GeometryPass, EmptyListIsFine) {
    auto backend = std::make_shared<FakeBackend>();
    GeometryComputer::Context context(0xffff, backend);
    std::vector<Schedule::OpCacheInfo> infos;
    EXPECT_EQ(GeometryComputerUtils::shapeComputeAndGeometryTransform(nullptr, infos, context, backend,
                                                                      Runtime::COMPILER_LOOP, false, false),
              ERROR_NONE);
}

TEST(GeometryPass, BuildConstantTensors) {
    ensureEngineRegistered();
    auto shapeOp   = packOp(OpType_Shape);
    auto reshapeOp = packOp(OpType_Reshape);
    std::shared_ptr<Tensor> x(Tensor::createDevice({2, 3}, halide_type_of<float>()));
    std::shared_ptr<Tensor> s(Tensor::createDevice({2}, halide_type_of<int32_t>()));
    std::shared_ptr<Tensor> y(Tensor::createDevice({3, 2}, halide_type_of<float>()));
    TensorUtils::getDescribe(x.get())->usage = TensorDescribe::USAGE_INPUT;
    {
        // Shape of a net input feeds the reshape: Shape is constant at once.
        std::vector<Schedule::OpCacheInfo> infos(2);
        infos[0].op      = shapeOp.op();
        infos[0].inputs  = {x.get()};
        infos[0].outputs = {s.get()};
        infos[1].op      = reshapeOp.op();
        infos[1].inputs  = {x.get(), s.get()};
        infos[1].outputs = {y.get()};
        EXPECT_EQ(GeometryComputerUtils::buildConstantTensors(infos), -1);
        EXPECT_EQ(infos[0].type, 1);
        EXPECT_EQ(infos[1].type, 0);
        EXPECT_EQ(TensorUtils::getDescribe(s.get())->usage, TensorDescribe::USAGE_CONSTANT);
        EXPECT_NE(TensorUtils::getDescribe(s.get())->passFlags & 1, 0u);
        EXPECT_EQ(TensorUtils::getDescribe(x.get())->usage, TensorDescribe::USAGE_INPUT);
    }
    {
        // The shape itself is a net input: it becomes constant, the result names the reshape.
        std::shared_ptr<Tensor> s2(Tensor::createDevice({2}, halide_type_of<int32_t>()));
        std::shared_ptr<Tensor> y2(Tensor::createDevice({3, 2}, halide_type_of<float>()));
        TensorUtils::getDescribe(s2.get())->usage = TensorDescribe::USAGE_INPUT;
        std::vector<Schedule::OpCacheInfo> infos(1);
        infos[0].op      = reshapeOp.op();
        infos[0].inputs  = {x.get(), s2.get()};
        infos[0].outputs = {y2.get()};
        EXPECT_EQ(GeometryComputerUtils::buildConstantTensors(infos), 0);
        EXPECT_EQ(TensorUtils::getDescribe(s2.get())->usage, TensorDescribe::USAGE_CONSTANT);
        EXPECT_EQ(infos[0].resizeCache.contentIndexes, std::vector<int>{1});
        EXPECT_EQ(infos[0].type, 0);
    }
}

// Input [2,3,4] -> Reshape [6,4] -> Permute {1,0} -> output [4,6], run on the CPU backend.
TEST(GeometryEndToEnd, ReshapePermuteChainRunsOnCpu) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {2, 3, 4}, "x", KVX_DATA_FORMAT_NCHW));
    ReshapeParamT reshape;
    reshape.dims = {6, 4};
    b.add(makeOp(OpType_Reshape, {b.tensor("x")}, {b.tensor("r")}, reshape, "reshape"));
    SpareParam29T permute;
    permute.dims = {1, 0};
    b.add(makeOp(OpType_Permute, {b.tensor("r")}, {b.tensor("y")}, permute, "permute"));
    b.output("y");
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    auto x = net->getSessionInput(session, "x");
    ASSERT_NE(x, nullptr);
    std::unique_ptr<Tensor> host(Tensor::create({2, 3, 4}, halide_type_of<float>(), nullptr,
                                                Tensor::DIMENSION_NCHW));
    for (int i = 0; i < 24; ++i) {
        host->host<float>()[i] = (float)i;
    }
    ASSERT_TRUE(x->copyFromHostTensor(host.get()));
    ASSERT_EQ(net->runSession(session), ERROR_NONE);
    auto y = net->getSessionOutput(session, "y");
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(y->shape(), (std::vector<int>{4, 6}));
    std::unique_ptr<Tensor> out(Tensor::createHostTensorFromDevice(y, true));
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 6; ++j) {
            EXPECT_EQ(out->host<float>()[i * 6 + j], (float)(j * 4 + i)) << i << "," << j;
        }
    }
    // A second resize with the same shapes keeps working.
    net->resizeSession(session);
    ASSERT_EQ(net->runSession(session), ERROR_NONE);
    std::unique_ptr<Tensor> again(Tensor::createHostTensorFromDevice(y, true));
    EXPECT_EQ(again->host<float>()[1], 4.0f);
}

// Runs `bytes` under geometry `mask`, resizing input "x" to each of `shapes` in turn
// (filled with a ramp, then run); returns output "y" of the last run as plain floats.
std::vector<float> outputAfterResizes(const std::vector<uint8_t>& bytes, int mask,
                                      const std::vector<std::vector<int>>& shapes) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    EXPECT_NE(net, nullptr);
    if (net == nullptr) {
        return {};
    }
    net->setSessionHint(Interpreter::HINT_GEOMETRY_MASK, mask);
    auto session = net->createSession(ScheduleConfig());
    EXPECT_NE(session, nullptr);
    auto x = net->getSessionInput(session, "x");
    std::vector<float> result;
    for (auto& shape : shapes) {
        net->resizeTensor(x, shape);
        EXPECT_EQ(net->resizeSession(session), ERROR_NONE);
        std::unique_ptr<Tensor> host(Tensor::create(shape, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NCHW));
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) {
            host->host<float>()[i] = (float)((int)(i % 13) - 6) * 0.25f;
        }
        EXPECT_TRUE(x->copyFromHostTensor(host.get()));
        EXPECT_EQ(net->runSession(session), ERROR_NONE);
        auto y = net->getSessionOutput(session, "y");
        std::unique_ptr<Tensor> out(new Tensor(y, Tensor::DIMENSION_NCHW, true));
        EXPECT_TRUE(y->copyToHostTensor(out.get()));
        result.assign(out->host<float>(), out->host<float>() + out->usize() / sizeof(float));
    }
    return result;
}

// A rebuild frees the packed twins of its earlier commands: an output they described
// must not keep naming them. Resized to rank 3 and back, the session gives what a
// session made at the last shape gives.
TEST(GeometryEndToEnd, RebuiltPackedOperatorLeavesNoRegionOnItsOldTwins) {
    auto bytes = kvxfuzz::packedQuantizeChainNet();
    for (int mask : {0xffff, 0xfff7, 0}) {
        SCOPED_TRACE(mask);
        auto fresh = outputAfterResizes(bytes, mask, {{1, 4, 8, 3}});
        ASSERT_EQ(fresh.size(), 96u);
        EXPECT_EQ(outputAfterResizes(bytes, mask, {{4, 8, 3}, {1, 4, 8, 3}}), fresh);
        EXPECT_EQ(outputAfterResizes(bytes, mask, {{1, 4, 8, 3}, {4, 8, 3}, {1, 4, 8, 3}, {4, 8, 3}, {1, 4, 8, 3}}),
                  fresh);
    }
}

// 1, 2, 3, ... over the elements of `shape`.
std::vector<float> ramp(const std::vector<int>& shape) {
    size_t n = 1;
    for (auto e : shape) {
        n *= (size_t)e;
    }
    return iota(n, 1.0f);
}

// Operators with several outputs of which some have no elements. The operator reads
// "x" (an input, or a constant when folded) and writes "keep", which has elements,
// beside at least one empty output.
struct EmptySibling {
    const char* name;
    std::vector<int> xShape;
    std::function<void(kvxtest::NetBuilder&)> add;
    std::vector<int> keepShape;
    std::vector<float> keep; // what "keep" holds, when the family writes it
};

// "keep" is a session output or read by a ReLU ("r"); "x" is an input, or a
// constant so that the operator is folded at resize.
enum class Reach { OUTPUT, READ, FOLDED_OUTPUT, FOLDED_READ };
const Reach kReaches[] = {Reach::OUTPUT, Reach::READ, Reach::FOLDED_OUTPUT, Reach::FOLDED_READ};

bool folded(Reach reach) {
    return reach == Reach::FOLDED_OUTPUT || reach == Reach::FOLDED_READ;
}
bool readByAnOperator(Reach reach) {
    return reach == Reach::READ || reach == Reach::FOLDED_READ;
}

std::vector<uint8_t> emptySiblingNet(const EmptySibling& c, Reach reach) {
    kvxtest::NetBuilder b;
    if (folded(reach)) {
        b.add(makeConst(b.tensor("x"), c.xShape, ramp(c.xShape), "x"));
    } else {
        b.add(makeInput(b.tensor("x"), c.xShape, "x", KVX_DATA_FORMAT_NCHW));
    }
    c.add(b);
    if (!readByAnOperator(reach)) {
        b.output("keep");
    } else {
        b.add(reluOp({b.tensor("keep")}, {b.tensor("r")}, "relu"));
        b.output("r");
    }
    return b.finish();
}

kvxtest::OpHarness emptySiblingHarness(const EmptySibling& c, Reach reach) {
    auto h = kvxtest::OpHarness::ofModel(emptySiblingNet(c, reach));
    if (!folded(reach)) {
        h.input("x", c.xShape, ramp(c.xShape));
    }
    h.output(readByAnOperator(reach) ? "r" : "keep");
    return h;
}


std::vector<EmptySibling> writtenBesideAnEmptyOutput() {
    std::vector<EmptySibling> cases;
    cases.push_back({"Slice", {2, 3}, [](kvxtest::NetBuilder& b) {
        SliceParamT p;
        p.slicePoints = {2};
        b.add(makeOp(OpType_Slice, {b.tensor("x")}, {b.tensor("keep"), b.tensor("none")}, p, "slice"));
    }, {2, 3}, {1, 2, 3, 4, 5, 6}});
    cases.push_back({"Identity", {2, 3}, [](kvxtest::NetBuilder& b) {
        b.add(makeConst(b.tensor("nothing"), {0, 3}, {}, "nothing"));
        b.add(makeOp(OpType_Identity, {b.tensor("x"), b.tensor("nothing")}, {b.tensor("keep"), b.tensor("none")},
                     std::string("identity")));
    }, {2, 3}, {1, 2, 3, 4, 5, 6}});
    // An empty tensor has the range of one zero: 1.
    cases.push_back({"DynamicQuant", {0, 3}, [](kvxtest::NetBuilder& b) {
        b.add(makeOp(OpType_DynamicQuant, {b.tensor("x")}, {b.tensor("none"), b.tensor("keep"), b.tensor("zero")},
                     std::string("quant")));
    }, {1}, {0.003921569f}});
    // No rows: no rotation, V^T stays the identity (and U has no elements).
    cases.push_back({"Svd", {0, 3}, [](kvxtest::NetBuilder& b) {
        b.add(makeOp(OpType_Svd, {b.tensor("x")}, {b.tensor("w"), b.tensor("none"), b.tensor("keep")},
                     std::string("svd")));
    }, {3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}});
    // No detection room: the count is 0.
    cases.push_back({"DetectionPostProcess", {1, 2, 4}, [](kvxtest::NetBuilder& b) {
        DetectionPostProcessParamT p;
        p.maxDetections          = 0;
        p.maxClassesPerDetection = 1;
        p.numClasses             = 2;
        p.nmsScoreThreshold      = 0.1f;
        p.iouThreshold           = 0.5f;
        p.centerSizeEncoding     = {10, 10, 5, 5};
        b.add(makeConst(b.tensor("scores"), {1, 2, 3}, {0.9f, 0.3f, 0.6f, 0.0f, 0.7f, 0.2f}, "scores"));
        b.add(makeConst(b.tensor("anchors"), {2, 4}, {0.5f, 0.5f, 1, 1, 2.5f, 2.5f, 1, 2}, "anchors"));
        b.add(makeOp(OpType_DetectionPostProcess, {b.tensor("x"), b.tensor("scores"), b.tensor("anchors")},
                     {b.tensor("none"), b.tensor("classes"), b.tensor("kept"), b.tensor("keep")}, p, "post"));
    }, {1}, {0}});
    // No step: the last state is the initial one.
    cases.push_back({"RNNSequenceGRU", {0, 1, 2}, [](kvxtest::NetBuilder& b) {
        RNNSequenceGRUParamT p;
        p.numUnits       = 2;
        p.keepAllOutputs = true;
        b.add(makeConst(b.tensor("wg"), {4, 4}, std::vector<float>(16, 0.5f), "wg"));
        b.add(makeConst(b.tensor("bg"), {4}, std::vector<float>(4, 0.5f), "bg"));
        b.add(makeConst(b.tensor("wc"), {4, 2}, std::vector<float>(8, 0.5f), "wc"));
        b.add(makeConst(b.tensor("bc"), {2}, std::vector<float>(2, 0.5f), "bc"));
        b.add(makeConst(b.tensor("rb"), {6}, std::vector<float>(6, 0.5f), "rb"));
        b.add(makeConst(b.tensor("h0"), {1, 1, 2}, {0.75f, 2.5f}, "h0"));
        b.add(makeOp(OpType_RNNSequenceGRU,
                     {b.tensor("x"), b.tensor("wg"), b.tensor("bg"), b.tensor("wc"), b.tensor("bc"), b.tensor("rb"),
                      b.tensor("h0")},
                     {b.tensor("none"), b.tensor("keep")}, p, "gru"));
    }, {1, 1, 2}, {0.75f, 2.5f}});
    return cases;
}

// The lowering of a sequence cannot run without steps: its last states stay unwritten.
std::vector<EmptySibling> leftBesideAnEmptyOutput() {
    std::vector<EmptySibling> cases;
    for (auto type : {OpType_LSTM, OpType_RNN}) {
        const int G = type == OpType_LSTM ? 4 : 1;
        cases.push_back({EnumNameOpType(type), {0, 1, 2}, [type, G](kvxtest::NetBuilder& b) {
            LSTMParamT p;
            p.outputCount = 2;
            b.add(makeConst(b.tensor("w"), {1, 2 * G, 2}, std::vector<float>(4 * G, 0.5f), "w"));
            b.add(makeConst(b.tensor("u"), {1, 2 * G, 2}, std::vector<float>(4 * G, 0.5f), "u"));
            b.add(makeConst(b.tensor("b"), {1, 2 * G}, std::vector<float>(2 * G, 0.5f), "b"));
            std::vector<int> outputs = {b.tensor("none"), b.tensor("keep")};
            if (type == OpType_LSTM) {
                outputs.push_back(b.tensor("cell"));
            }
            b.add(makeOp(type, {b.tensor("x"), b.tensor("w"), b.tensor("u"), b.tensor("b")}, outputs, p,
                         "sequence"));
        }, {1, 1, 2}, {}});
    }
    return cases;
}

// Where the family can, the outputs with elements are written beside an empty one:
// read by the caller, by another operator, and when folded at resize.
TEST(GeometryEndToEnd, OperatorWritesItsOutputsBesideAnEmptyOne) {
    for (auto& c : writtenBesideAnEmptyOutput()) {
        SCOPED_TRACE(c.name);
        std::vector<float> relu = c.keep;
        for (auto& v : relu) {
            v = std::max(v, 0.0f);
        }
        for (auto reach : kReaches) {
            SCOPED_TRACE((int)reach);
            auto h = emptySiblingHarness(c, reach);
            h.sweep(reach == Reach::OUTPUT);
            const bool read = readByAnOperator(reach);
            h.check({HostTensor::of(read ? "r" : "keep", c.keepShape, read ? relu : c.keep)});
        }
    }
}

// Where it cannot, a resize that lets anything read such an output is refused,
// naming the operator, its empty output and the one read.
TEST(GeometryEndToEnd, OutputNothingCanWriteBesideAnEmptyOneIsNotRead) {
    for (auto& c : leftBesideAnEmptyOutput()) {
        SCOPED_TRACE(c.name);
        for (auto reach : kReaches) {
            SCOPED_TRACE((int)reach);
            auto h = emptySiblingHarness(c, reach);
            kvxtest::startLogCapture();
            h.expectError(ERROR_COMPUTE_SIZE);
            auto log = kvxtest::takeLogCapture();
            const std::string want = std::string(c.name) + " sequence: output 0 has no elements while output 1";
            EXPECT_NE(log.find(want), std::string::npos) << log;
        }
    }
}

// Kept as they ran: an operator with every output empty, and one whose outputs with
// elements nobody reads (only its empty output is the session's).
TEST(GeometryEndToEnd, EmptyOutputsNobodyNeedsWrittenStillRun) {
    auto sequence = leftBesideAnEmptyOutput()[0];
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), sequence.xShape, "x", KVX_DATA_FORMAT_NCHW));
    sequence.add(b);
    b.output("none");
    auto h = kvxtest::OpHarness::ofModel(b.finish());
    h.input("x", sequence.xShape, std::vector<float>{}).output("none");
    h.check({HostTensor::of("none", {0, 1, 1, 2}, std::vector<float>{})});

    kvxtest::OpHarness topk(OpType_TopKV2);
    topk.input("x", {2, 3}, ramp({2, 3})).constant("k", {1}, std::vector<int32_t>{0}).output("values").output("indices");
    topk.check({HostTensor::of("values", {2, 0}, std::vector<float>{}),
                HostTensor::of("indices", {2, 0}, std::vector<int32_t>{})});
}

// An execution that cannot read an empty input is given none: the backend's
// refusal of 0 bytes stands (only the families that run beside empty tensors
// go without memory for them). Once such inputs got no memory and ran: a
// convolution padded by 9 of a width-0 input (17 x 16 per output plane) and a
// dequantization whose range maximum was resized to [0, 5] read through null.
TEST(GeometryEndToEnd, EmptyInputIntoAnExecutionThatReadsItIsRefused) {
    struct Case {
        const char* name;
        std::function<void(kvxtest::NetBuilder&)> add;
        const char* resized;
        std::vector<int> shape;
    };
    const Case cases[] = {
        {"padded convolution",
         [](kvxtest::NetBuilder& b) {
             Convolution2DParamT conv;
             conv.common.reset(new Convolution2DCommonT);
             conv.common->kernelX = conv.common->kernelY = 3;
             conv.common->padX = conv.common->padY = 9;
             conv.common->inputCount = 4;
             conv.common->outputCount = 8;
             conv.weight.assign(8 * 4 * 9, 0.5f);
             conv.bias.assign(8, 1.0f);
             b.add(makeInput(b.tensor("x"), {1, 4, 8, 8}, "x"));
             b.add(makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "conv"));
         },
         "x", {2, 4, 1, 0}},
        {"dequantization range",
         [](kvxtest::NetBuilder& b) {
             InputParamT q;
             q.dims = {2, 5};
             q.dataType = DataType_UINT8;
             q.dataFormat = KVX_DATA_FORMAT_NCHW;
             b.add(makeOp(OpType_Input, {}, {b.tensor("x")}, std::move(q), "x"));
             b.add(makeInput(b.tensor("lo"), {1}, "lo", KVX_DATA_FORMAT_NCHW));
             b.add(makeInput(b.tensor("hi"), {1}, "hi", KVX_DATA_FORMAT_NCHW));
             DequantizeParamT dequant;
             dequant.type = DataType_QUINT8;
             b.add(makeOp(OpType_Dequantize, {b.tensor("x"), b.tensor("lo"), b.tensor("hi")}, {b.tensor("y")},
                          std::move(dequant), "dequantize"));
         },
         "hi", {0, 5}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvxtest::NetBuilder b;
        c.add(b);
        b.output("y");
        auto bytes = b.finish();
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        ScheduleConfig config;
        config.numThread = 4;
        auto session = net->createSession(config);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(net->runSession(session), ERROR_NONE);
        net->resizeTensor(net->getSessionInput(session, c.resized), c.shape);
        kvxtest::startLogCapture();
        EXPECT_EQ(net->resizeSession(session), ERROR_OUT_OF_MEMORY);
        const std::string text = kvxtest::takeLogCapture();
        EXPECT_NE(text.find("Acquire buffer size = 0"), std::string::npos) << text;
        EXPECT_NE(net->runSession(session), ERROR_NONE);
    }
}

// A reader whose input keeps its shape while its producer's sibling output becomes
// empty is not rebuilt, yet its commands would read what nothing writes any more.
TEST(GeometryEndToEnd, ResizeThatEmptiesASiblingOfWhatAReaderReadsIsRefused) {
    auto bytes = emptySiblingNet(leftBesideAnEmptyOutput()[0], Reach::READ);
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    auto x = net->getSessionInput(session, "x");
    net->resizeTensor(x, {1, 1, 2});
    ASSERT_EQ(net->resizeSession(session), ERROR_NONE);
    ASSERT_EQ(net->runSession(session), ERROR_NONE);
    net->resizeTensor(x, {0, 1, 2});
    kvxtest::startLogCapture();
    EXPECT_EQ(net->resizeSession(session), ERROR_COMPUTE_SIZE);
    EXPECT_NE(kvxtest::takeLogCapture().find("LSTM sequence: output 0 has no elements while output 1, which ReLU "
                                             "relu reads, has some"),
              std::string::npos);
    EXPECT_NE(net->runSession(session), ERROR_NONE);
}

} // namespace
