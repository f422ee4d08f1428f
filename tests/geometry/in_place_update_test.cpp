/*
 * Builds an operator at one set of shapes, resizes the same tensors, and checks that
 * onUpdateGeometry either adapts the existing command buffer to what a new build at those shapes
 * gives, or returns false so that the caller has to rebuild. Transform carries the state between
 * the two steps: build() sets up the tensors and the buffer, and update() works on those same
 * objects, so it needs a successful build() first. The closing session test takes the same path
 * through an Interpreter, counts builds and updates with CountingComputer, and compares output
 * bytes.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <vector>
#include "LoopTestHelpers.hpp"
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"
#include "geometry/GeometryLoop.hpp"

// MatMul, Gather and GatherND adapt the commands of the last build to new
// shapes when the structure stays: same command objects, new counts and
// strides, and the values of a build made at the new shapes.

using namespace VostraKVX;
using namespace kvxtest;

namespace {

TensorPtr deviceTensor(const std::vector<int>& shape, halide_type_t type) {
    return TensorPtr(Tensor::createDevice(shape, type, Tensor::DIMENSION_NCHW));
}

// Looks at the last command because the loop follows its offset commands: GatherND's buffer holds
// kOffsetCommands of them first. The result is null for an empty buffer, for a command without an
// operator, and for an operator with another parameter type, such as a plain MatMul.
const LoopParam* loopIn(const CommandBuffer& buffer) {
    if (buffer.command.empty() || buffer.command.back()->op == nullptr) {
        return nullptr;
    }
    return buffer.command.back()->op->param_as_LoopParam();
}

// One operator built at one set of shapes, then updated or rebuilt at others.
struct Transform : TransformRun {
    // Owns the packed record. op.op() points into it and a plain product's command keeps that very
    // pointer, so the record has to live as long as the buffer is read.
    OpBuffer op;
    GeometryComputer* computer = nullptr;
    // Raw pointers to the tensors that inputs and outputs own. update() reshapes those tensors in
    // place, so both lists stay valid after build().
    std::vector<Tensor*> ins, outs;

    bool build(const OpT& record, const std::vector<TensorPtr>& operands) {
        op = packOp(record);
        // Both tables have to be filled before the search and the size computation below can find
        // an entry for the operator.
        SizeComputerSuite::init();
        GeometryComputerRegistry::init();
        computer = GeometryComputer::search(record.type, Runtime::COMPILER_LOOP);
        inputs = operands;
        outputs = {makeOutput()};
        ins.clear();
        for (auto& t : inputs) {
            ins.push_back(t.get());
        }
        outs = {outputs[0].get()};
        // The output needs its shape before the geometry step runs. A refusal here also returns
        // false, so the result alone doesn't tell which of the two steps refused.
        if (!SizeComputer::computeOutputSize(op.op(), ins, outs)) {
            return false;
        }
        // Starting from an empty buffer makes this a full build; update() hands over the filled
        // one instead, which is what lets its commands be adapted.
        buffer = CommandBuffer();
        return computer->onComputeGeometry(op.op(), ins, outs, context, buffer);
    }
    // New extents for the operands (same tensors), new output shape, then the update.
    bool update(const std::vector<std::vector<int>>& shapes) {
        // Runs over the given shapes, not the operands: a shorter list leaves the later operands
        // unchanged, while a longer one would index past inputs.
        for (size_t i = 0; i < shapes.size(); ++i) {
            TensorUtils::setShape(inputs[i].get(), shapes[i]);
        }
        if (!SizeComputer::computeOutputSize(op.op(), ins, outs)) {
            return false;
        }
        return computer->onUpdateGeometry(op.op(), ins, outs, context, buffer);
    }
};

OpT matMulRecord(OpType type, bool transposeA, bool transposeB) {
    // Both operators take the same two flags but in different parameter types, so the parameter
    // has to be chosen together with the type.
    if (type == OpType_BatchMatMul) {
        BatchMatMulParamT p;
        p.transposeA = transposeA;
        p.transposeB = transposeB;
        return opOf(type, p);
    }
    MatMulParamT p;
    p.transposeA = transposeA;
    p.transposeB = transposeB;
    return opOf(type, p);
}

struct ProductCase {
    OpType type;
    bool transposeA, transposeB;
    // a and b are the shapes of the build, a2 and b2 those of the update.
    std::vector<int> a, b, a2, b2;
};

// In the first case the loop goes from 5 rounds to 7, and its steps become 4 * 5 = 20 for the
// output, 4 * 6 = 24 for A and 0 for B. A fresh build supplies the expected fields, so this test
// proves agreement between the two routes; the MatMulGeometry tests pin the numbers themselves.
TEST(MatMulUpdate, KeepsTheCommandAndMatchesAFreshBuild) {
    const ProductCase cases[] = {
        // Broadcast B: its step stays 0 while count, sizes and strides move.
        {OpType_MatMul, false, false, {5, 2, 3}, {3, 4}, {7, 4, 6}, {6, 5}},
        // B gains a batch: its step becomes K * N.
        {OpType_MatMul, false, false, {5, 2, 3}, {3, 4}, {5, 2, 3}, {5, 3, 4}},
        // A loses its batch: its step becomes 0.
        {OpType_BatchMatMul, false, false, {5, 2, 3}, {5, 3, 4}, {1, 4, 2}, {5, 2, 6}},
        {OpType_BatchMatMul, true, false, {3, 3, 2}, {3, 3, 4}, {2, 5, 7}, {2, 5, 1}},
        {OpType_MatMul, false, true, {2, 3, 2, 3}, {2, 3, 4, 3}, {1, 2, 5, 6}, {1, 2, 3, 6}},
        {OpType_MatMul, true, true, {4, 3, 2}, {4, 5, 3}, {2, 6, 1}, {2, 2, 6}},
        // A plain product keeps the operator itself.
        {OpType_MatMul, false, false, {2, 3}, {3, 4}, {5, 7}, {7, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a2) + " x " + testing::PrintToString(c.b2));
        Transform run;
        auto record = matMulRecord(c.type, c.transposeA, c.transposeB);
        ASSERT_TRUE(run.build(record, {deviceTensor(c.a, halide_type_of<float>()), deviceTensor(c.b, halide_type_of<float>())}));
        ASSERT_EQ(1u, run.buffer.command.size());
        auto command = run.buffer.command[0];
        // The handle has to stay equal although the loop fields change, which shows that the
        // operator was rewritten where it lies and not packed again.
        auto storage = command->buffer;
        // Read out before the update, because loopIn returns a pointer into the operator that the
        // update rewrites; reading through it later would give the new fields.
        auto before = loopFields(loopIn(run.buffer));
        ASSERT_TRUE(run.update({c.a2, c.b2}));
        ASSERT_EQ(1u, run.buffer.command.size());
        EXPECT_EQ(command, run.buffer.command[0]);
        EXPECT_EQ(storage, run.buffer.command[0]->buffer);
        EXPECT_TRUE(run.buffer.extras.empty());

        Transform fresh;
        ASSERT_TRUE(fresh.build(record, {deviceTensor(c.a2, halide_type_of<float>()),
                                         deviceTensor(c.b2, halide_type_of<float>())}));
        ASSERT_EQ(1u, fresh.buffer.command.size());
        EXPECT_EQ(fresh.out()->shape(), run.out()->shape());
        EXPECT_EQ(loopFields(loopIn(fresh.buffer)), loopFields(loopIn(run.buffer)));
        // Rank above 2 selects the cases that build a loop. The plain case has no loop fields that
        // could change, so there the command has to go on pointing at the record itself.
        if (c.a.size() > 2) {
            EXPECT_NE(before, loopFields(loopIn(run.buffer)));
            EXPECT_EQ(TensorDescribe::MEMORY_FROM_BACKEND, TensorUtils::getDescribe(run.out())->storageKind);
        } else {
            EXPECT_EQ(run.op.op(), run.buffer.command[0]->op);
        }
    }
}

// A direct loop moves each operand by one fixed step per round. In the first case the batches {2,
// 1} and {1, 3} broadcast to 6 products and A's matrices run 0, 0, 0, 1, 1, 1, which no fixed step
// gives, so the new loop needs index inputs that the built command doesn't have.
TEST(MatMulUpdate, ChangedFormsAreRebuilt) {
    const ProductCase cases[] = {
        // Direct to indexed batches.
        {OpType_MatMul, false, false, {5, 2, 3}, {3, 4}, {2, 1, 2, 3}, {1, 3, 3, 4}},
        // Loop to plain product and back.
        {OpType_MatMul, false, false, {5, 2, 3}, {3, 4}, {2, 3}, {3, 4}},
        {OpType_MatMul, false, false, {2, 3}, {3, 4}, {5, 2, 3}, {3, 4}},
        // The indexed form is always rebuilt.
        {OpType_MatMul, false, false, {2, 1, 2, 3}, {1, 3, 3, 4}, {2, 1, 2, 3}, {1, 3, 3, 4}},
        // A 1-D operand has views of its own.
        {OpType_MatMul, false, false, {5, 2, 3}, {3, 4}, {3}, {5, 3, 4}},
        // A 2-D BatchMatMul runs as a new MatMul, not as itself.
        {OpType_BatchMatMul, false, false, {2, 3}, {3, 4}, {5, 3}, {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " -> " + testing::PrintToString(c.a2));
        Transform run;
        ASSERT_TRUE(run.build(matMulRecord(c.type, c.transposeA, c.transposeB),
                              {deviceTensor(c.a, halide_type_of<float>()), deviceTensor(c.b, halide_type_of<float>())}));
        EXPECT_FALSE(run.update({c.a2, c.b2}));
    }
    // An empty operand empties the buffer and leaves a virtual output.
    Transform run;
    ASSERT_TRUE(run.build(matMulRecord(OpType_MatMul, false, false),
                          {deviceTensor({5, 2, 3}, halide_type_of<float>()), deviceTensor({3, 4}, halide_type_of<float>())}));
    // Unlike the cases above, this update succeeds: for an empty operand a buffer without commands
    // is already the whole result, so there is nothing left to rebuild.
    ASSERT_TRUE(run.update({{0, 2, 3}, {3, 4}}));
    EXPECT_TRUE(run.buffer.command.empty());
    EXPECT_TRUE(isVirtual(run.out()));
    EXPECT_TRUE(regionsOf(run.out()).empty());
}

// Gather's axis or GatherND's batch dimension count.
OpT axisRecord(OpType type, int axis) {
    AxisParamT p;
    p.axis = axis;
    return opOf(type, p);
}

OpT gatherRecord(int axis) {
    return axisRecord(OpType_GatherV2, axis);
}

// The number of indices sets the rounds: in the first case {2, 4} holds 8 indices, so 5 rounds
// become 8. Two elements lie inside axis 1 of {3, 6, 2}, which puts output blocks 2 * 8 = 16
// elements apart and params blocks 2 * 6 = 12 apart. Axis -1 means axis 1 of {2, 3} but axis 2 of
// {5, 1, 8}, so it has to be resolved again for the new rank.
TEST(GatherUpdate, LoopFormKeepsItsCommandAndMatchesAFreshBuild) {
    const struct {
        int axis;
        std::vector<int> params, indices, params2, indices2;
    } cases[] = {
        {1, {2, 3, 4}, {5}, {3, 6, 2}, {2, 4}},
        {0, {4, 5}, {3}, {9, 2}, {7}},
        {-1, {2, 3}, {4}, {5, 1, 8}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.params2));
        Transform run;
        // Indices fed at run time: the loop form at every count.
        ASSERT_TRUE(run.build(gatherRecord(c.axis), {deviceTensor(c.params, halide_type_of<float>()),
                                                     deviceTensor(c.indices, halide_type_of<int32_t>())}));
        ASSERT_EQ(1u, run.buffer.command.size());
        auto command = run.buffer.command[0];
        auto storage = command->buffer;
        ASSERT_TRUE(run.update({c.params2, c.indices2}));
        ASSERT_EQ(1u, run.buffer.command.size());
        EXPECT_EQ(command, run.buffer.command[0]);
        EXPECT_EQ(storage, run.buffer.command[0]->buffer);

        Transform fresh;
        ASSERT_TRUE(fresh.build(gatherRecord(c.axis), {deviceTensor(c.params2, halide_type_of<float>()),
                                                       deviceTensor(c.indices2, halide_type_of<int32_t>())}));
        EXPECT_EQ(fresh.out()->shape(), run.out()->shape());
        EXPECT_EQ(loopFields(loopIn(fresh.buffer)), loopFields(loopIn(run.buffer)));
    }
}

TEST(GatherUpdate, RegionFormAndBadShapesAreRebuilt) {
    // Two constant indices: regions, no command, so nothing to update.
    auto constant = makeHostTensorInt({2}, {3, 1});
    // Marks the index values as known when the geometry is built. The loop test above feeds its
    // indices without this mark and gets a loop command instead of regions.
    TensorUtils::getDescribe(constant.get())->usage = TensorDescribe::USAGE_CONSTANT;
    Transform regions;
    ASSERT_TRUE(regions.build(gatherRecord(0), {deviceTensor({4, 5}, halide_type_of<float>()), constant}));
    ASSERT_TRUE(regions.buffer.command.empty());
    // One shape for two operands: the params grow to {6, 5} and the constant indices keep their
    // shape and values.
    EXPECT_FALSE(regions.update({{6, 5}}));

    // An axis the new params no longer have: the rebuild refuses it with its message.
    Transform loop;
    ASSERT_TRUE(loop.build(gatherRecord(2), {deviceTensor({2, 3, 4}, halide_type_of<float>()),
                                             deviceTensor({5}, halide_type_of<int32_t>())}));
    TensorUtils::setShape(loop.inputs[0].get(), {2, 3});
    // Calls the transform directly because update() would also return false if the size
    // computation refused the shapes; here the refusal can come from the transform alone.
    EXPECT_FALSE(loop.computer->onUpdateGeometry(loop.op.op(), loop.ins, loop.outs, loop.context, loop.buffer));
}

OpT gatherNDRecord(int batchDims) {
    return axisRecord(OpType_GatherND, batchDims);
}

// A tuple of n coordinates needs n strides. In the first case the new params {3, 7, 2} with tuples
// of 2 have strides 7 * 2 = 14 and 2, and each tuple picks a slice of 2 elements. The second case
// grows the table from 30 alone to 30, 6, 1; the third shrinks it from two strides to one while 6
// tuples become 4.
TEST(GatherNDUpdate, TemporariesAndLoopFollowTheNewShapes) {
    const struct {
        std::vector<int> params, indices, params2, indices2;
    } cases[] = {
        {{4, 5, 6}, {2, 2}, {3, 7, 2}, {5, 2}},
        // Deeper tuples: the stride table grows.
        {{4, 5, 6}, {3, 1}, {4, 5, 6}, {2, 3}},
        {{4, 5, 6}, {2, 3, 2}, {8, 2}, {4, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.params2) + " " + testing::PrintToString(c.indices2));
        Transform run;
        ASSERT_TRUE(run.build(gatherNDRecord(0), {deviceTensor(c.params, halide_type_of<float>()),
                                                  deviceTensor(c.indices, halide_type_of<int32_t>())}));
        // The fixed counts let the checks below address temporaries by position, and the one
        // command after the offset commands is the loop that loopIn reads.
        ASSERT_EQ(LoopBuild::kOffsetCommands + 1, run.buffer.command.size());
        ASSERT_EQ(LoopBuild::kOffsetTemporaries, run.buffer.extras.size());
        auto commands = run.buffer.command;
        // Copying the list also keeps the old temporaries alive, so a replacement couldn't land at
        // a freed address and pass for the original.
        auto extras = run.buffer.extras;
        ASSERT_TRUE(run.update({c.params2, c.indices2}));
        EXPECT_EQ(commands, run.buffer.command);
        EXPECT_EQ(extras, run.buffer.extras);

        Transform fresh;
        ASSERT_TRUE(fresh.build(gatherNDRecord(0), {deviceTensor(c.params2, halide_type_of<float>()),
                                                    deviceTensor(c.indices2, halide_type_of<int32_t>())}));
        ASSERT_EQ(LoopBuild::kOffsetTemporaries, fresh.buffer.extras.size());
        EXPECT_EQ(fresh.out()->shape(), run.out()->shape());
        EXPECT_EQ(loopFields(loopIn(fresh.buffer)), loopFields(loopIn(run.buffer)));
        for (size_t i = 0; i < LoopBuild::kOffsetTemporaries; ++i) {
            SCOPED_TRACE(i);
            auto was = run.buffer.extras[i].get();
            auto now = fresh.buffer.extras[i].get();
            EXPECT_EQ(now->shape(), was->shape());
            EXPECT_EQ(isVirtual(now), isVirtual(was));
            // A virtual temporary is described by its regions, so equal shapes alone would not
            // show a view that still carries the old strides or offsets.
            if (isVirtual(now)) {
                ASSERT_EQ(regionsOf(now).size(), regionsOf(was).size());
                auto& a = regionsOf(now)[0];
                auto& b = regionsOf(was)[0];
                EXPECT_EQ(0, memcmp(a.size, b.size, sizeof(a.size)));
                EXPECT_EQ(0, memcmp(a.source.stride, b.source.stride, sizeof(a.source.stride)));
                EXPECT_EQ(0, memcmp(a.destination.stride, b.destination.stride, sizeof(a.destination.stride)));
                EXPECT_EQ(a.source.offset, b.source.offset);
                EXPECT_EQ(a.destination.offset, b.destination.offset);
            }
        }
        // The stride, last-index and total tables hold those of the new params; the rows read the tables.
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            auto S = run.buffer.extras[i].get();
            auto T = fresh.buffer.extras[i].get();
            // The sizes have to agree first, since the memcmp below reads T->size() bytes from
            // both tables.
            ASSERT_EQ(T->size(), S->size());
            EXPECT_EQ(0, memcmp(T->host<int32_t>(), S->host<int32_t>(), T->size()));
        }
        // Checked within the updated buffer, because the views must read the tables kept there;
        // the fresh build has tables of its own, so comparing fields with it can't show this link.
        EXPECT_EQ(run.buffer.extras[0].get(), regionsOf(run.buffer.extras[5].get())[0].origin);
        EXPECT_EQ(run.buffer.extras[1].get(), regionsOf(run.buffer.extras[6].get())[0].origin);
    }
}

// Both builds are asserted, so the false belongs to the update. The first pair keeps one batch
// dimension and changes only extents, yet is still refused; the second pair leaves an index tensor
// without a single tuple.
TEST(GatherNDUpdate, BatchDimensionsAndEmptyTuplesAreRebuilt) {
    Transform batched;
    ASSERT_TRUE(batched.build(gatherNDRecord(1), {deviceTensor({2, 3, 4}, halide_type_of<float>()),
                                                  deviceTensor({2, 2, 1}, halide_type_of<int32_t>())}));
    EXPECT_FALSE(batched.update({{2, 5, 4}, {2, 3, 1}}));

    Transform plain;
    ASSERT_TRUE(plain.build(gatherNDRecord(0), {deviceTensor({4, 5, 6}, halide_type_of<float>()),
                                                deviceTensor({2, 2}, halide_type_of<int32_t>())}));
    EXPECT_FALSE(plain.update({{4, 5, 6}, {0, 2}}));
}

// A stand-in in the loop table that counts what the real transform answers.
class CountingComputer : public GeometryComputer {
public:
    explicit CountingComputer(GeometryComputer* inner) : mInner(inner) {
    }
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        builds++;
        return mInner->onComputeGeometry(op, inputs, outputs, context, result);
    }
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        // Counted after the call and only on success: a refused update adds nothing here, and a
        // rebuild that follows it shows up in builds.
        const bool done = mInner->onUpdateGeometry(op, inputs, outputs, context, result);
        updates += done ? 1 : 0;
        return done;
    }
    // Mutable because both overrides are const.
    mutable int builds = 0;
    mutable int updates = 0;

private:
    // Borrowed, not owned: the wrapped computer has to outlive this object.
    GeometryComputer* mInner;
};

// Runs the net once per stage of feeds (resizing the inputs to them) and
// returns output "o" of every stage.
std::vector<HostTensor> runStages(const std::vector<uint8_t>& bytes, const std::vector<std::vector<HostTensor>>& stages,
                                  int mask) {
    std::vector<HostTensor> outputs;
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    // A plain EXPECT with an early return, because gtest's ASSERT macros need a function that
    // returns void. The caller asserts the number of stages it gets back, so the short list fails
    // there as well.
    EXPECT_NE(nullptr, net);
    if (net == nullptr) {
        return outputs;
    }
    net->setSessionHint(Interpreter::HINT_GEOMETRY_MASK, mask);
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = 2;
    auto session = net->createSession(config);
    EXPECT_NE(nullptr, session);
    for (auto& feeds : stages) {
        for (auto& f : feeds) {
            // The inputs take their new shapes before the single resizeSession, so a stage reaches
            // the geometry as one change. The feeds are copied after it, when the inputs are set
            // up for these shapes.
            net->resizeTensor(net->getSessionInput(session, f.name.c_str()), f.shape);
        }
        EXPECT_EQ(ERROR_NONE, net->resizeSession(session));
        for (auto& f : feeds) {
            std::unique_ptr<Tensor> host(
                Tensor::create(f.shape, f.type, (void*)f.bytes.data(), Tensor::DIMENSION_NCHW));
            EXPECT_TRUE(net->getSessionInput(session, f.name.c_str())->copyFromHostTensor(host.get()));
        }
        EXPECT_EQ(ERROR_NONE, net->runSession(session));
        auto output = net->getSessionOutput(session, "o");
        // A host copy in NCHW order gives the stages and sessions a common layout, so their bytes
        // can be compared directly.
        std::unique_ptr<Tensor> plain(new Tensor(output, Tensor::DIMENSION_NCHW, true));
        EXPECT_TRUE(output->copyToHostTensor(plain.get()));
        HostTensor result;
        result.name = "o";
        result.shape = plain->shape();
        result.type = plain->getType();
        result.bytes.assign(plain->host<uint8_t>(), plain->host<uint8_t>() + plain->size());
        outputs.push_back(std::move(result));
    }
    return outputs;
}

std::vector<float> ramp(const std::vector<int>& shape, float scale) {
    int64_t n = 1;
    for (int d : shape) {
        n *= d;
    }
    std::vector<float> v((size_t)n);
    for (size_t i = 0; i < v.size(); ++i) {
        // 37 and 23 share no factor, so 23 consecutive elements are all different and an offset
        // that is wrong by less than 23 picks another value. With scale 0.5 the ramp starts at -5,
        // 2, -2.5. The scales used here are 0.25, 0.5 and 1, whose results a float holds exactly.
        v[i] = scale * (float)((i * 37) % 23) - 5.0f;
    }
    return v;
}

struct SessionCase {
    const char* name;
    OpT record;
    // Two stages of feeds: the build shapes, then the shapes of the resize.
    std::vector<HostTensor> first, second;
};

HostTensor floatFeed(const std::string& name, std::vector<int> shape, const std::vector<float>& values) {
    return HostTensor::of(name, std::move(shape), values);
}
HostTensor intFeed(const std::string& name, std::vector<int> shape, const std::vector<int32_t>& values) {
    return HostTensor::of(name, std::move(shape), values);
}

// The case's operator fed with `feeds`, under the geometry mask of the staged runs.
OpHarness caseHarness(const SessionCase& c, const std::vector<HostTensor>& feeds) {
    auto op = packOp(c.record);
    OpHarness h(op.op(), "o");
    for (auto& f : feeds) {
        // The feeds of sessionCases are float or int32; a feed of another type would be read as
        // int32 by the branch below.
        if (f.type == halide_type_of<float>()) {
            h.input(f.name, f.shape, f.values<float>());
        } else {
            h.input(f.name, f.shape, f.values<int32_t>());
        }
    }
    h.output("o").hint(Interpreter::HINT_GEOMETRY_MASK, 0xffff);
    return h;
}

std::vector<SessionCase> sessionCases() {
    std::vector<SessionCase> cases;
    cases.push_back({"batched product", matMulRecord(OpType_MatMul, false, false),
                     {floatFeed("a", {3, 2, 3}, ramp({3, 2, 3}, 0.5f)), floatFeed("b", {3, 4}, ramp({3, 4}, 0.25f))},
                     {floatFeed("a", {5, 4, 6}, ramp({5, 4, 6}, 0.5f)), floatFeed("b", {6, 3}, ramp({6, 3}, 0.25f))}});
    // B drops from 2 batches to 1, so its step turns to 0 while A's 4 batches drive the loop. The
    // output goes from {2, 2, 4} to {4, 3, 2}.
    cases.push_back({"transposed batched product", matMulRecord(OpType_BatchMatMul, true, true),
                     {floatFeed("a", {2, 3, 2}, ramp({2, 3, 2}, 0.5f)), floatFeed("b", {2, 4, 3}, ramp({2, 4, 3}, 0.25f))},
                     {floatFeed("a", {4, 5, 3}, ramp({4, 5, 3}, 0.5f)), floatFeed("b", {1, 2, 5}, ramp({1, 2, 5}, 0.25f))}});
    // The indices include -1 in the first stage and 6, one past the end of an axis of 6, in the
    // second. No expected values are written down for them: the resized, fresh and rebuilt runs
    // have to agree.
    cases.push_back({"gather", gatherRecord(1),
                     {floatFeed("a", {2, 3, 4}, ramp({2, 3, 4}, 1.0f)), intFeed("b", {5}, {2, 0, 3, -1, 1})},
                     {floatFeed("a", {3, 6, 2}, ramp({3, 6, 2}, 1.0f)), intFeed("b", {2, 4}, {5, 0, 1, 6, 4, 4, 2, 3})}});
    // The tuples grow from 2 coordinates to 3, so the output changes from two slices of 6 elements
    // to three single elements. The 7 in the last tuple is one past its axis.
    cases.push_back({"gather nd", gatherNDRecord(0),
                     {floatFeed("a", {4, 5, 6}, ramp({4, 5, 6}, 1.0f)), intFeed("b", {2, 2}, {3, 4, 1, 2})},
                     {floatFeed("a", {3, 7, 2}, ramp({3, 7, 2}, 1.0f)), intFeed("b", {3, 3}, {2, 6, 1, 0, 0, 0, 1, 7, 0})}});
    return cases;
}

// A resize that keeps the structure updates the commands in the session and
// gives the bytes of a session whose first resize is at the new shapes.
TEST(InPlaceUpdateSession, ResizedSessionsMatchFreshOnes) {
    for (auto& c : sessionCases()) {
        SCOPED_TRACE(c.name);
        auto bytes = caseHarness(c, c.first).model();
        std::vector<HostTensor> resized, fresh, rebuilt;
        {
            // Looked up before the registration below, so that the wrapper forwards to the real
            // transform and not to itself.
            auto inner = GeometryComputer::search(c.record.type, Runtime::COMPILER_LOOP);
            auto counting = std::make_shared<CountingComputer>(inner);
            ScopedRegistration registration(counting, c.record.type, Runtime::COMPILER_LOOP);
            resized = runStages(bytes, {c.first, c.second}, 0xffff);
            // Read before the next two runs, which go through the same wrapper and would raise the
            // counts. The first stage accounts for the build, the second for the update.
            EXPECT_EQ(1, counting->builds);
            EXPECT_EQ(1, counting->updates);
            fresh = runStages(bytes, {c.second}, 0xffff);
            // Clearing the TRY_UPDATE bit turns the second stage into a full build, a third route
            // to the same bytes.
            rebuilt = runStages(bytes, {c.first, c.second}, 0xffff & ~GeometryComputer::TRY_UPDATE);
        }
        ASSERT_EQ(2u, resized.size());
        ASSERT_EQ(1u, fresh.size());
        ASSERT_EQ(2u, rebuilt.size());
        EXPECT_FALSE(fresh[0].bytes.empty());
        EXPECT_EQ(fresh[0].bytes, resized[1].bytes);
        EXPECT_EQ(fresh[0].bytes, rebuilt[1].bytes);
        // Shows that the second stage really produced something new; otherwise the comparisons
        // above could hold for a resize without effect.
        EXPECT_NE(resized[0].bytes, resized[1].bytes);
        // A session made at the new shapes gives them under every configuration
        // (kernel choices may round products differently) and with each allocation failing.
        caseHarness(c, c.second).check({fresh[0]}, 1e-5);
    }
}

} // namespace
