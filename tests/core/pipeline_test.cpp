/*
 * Drives resize, encode and run of a session's first pipeline and checks what reaches the backend.
 * Rig schedules a serialized net into a session, while a recording script behind the runtimes logs
 * resize, run and free events and injects failures. The quantization cases look instead at the
 * command lists and tensor records that resize leaves, where conversions stand in front of the
 * operator they serve. Marks such as dataType are set after the Rig is built and before resize,
 * which acts on them. The last case uses the real CPU runtime and compares output values.
 */
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <vector>
#include "core/Pipeline.hpp"
#include "core/Session.hpp"
#include "core/TensorUtils.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "support/SessionHelpers.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// A session built without an interpreter, so its pipelines can be looked at.
struct Rig {
    // GetNet returns a view into this buffer. It is declared before session and so destroyed after
    // it, which keeps that view valid for the session's whole life.
    std::vector<uint8_t> bytes;
    std::unique_ptr<Session> session;

    // The schedule has to read the bytes member, because the parameter model has already been
    // moved from. A failed schedule is recorded but does not stop construction, as the ASSERT
    // macros cannot be used in a constructor. The runtimes are copied, so the caller's set stays
    // whole.
    Rig(std::vector<uint8_t> model, const SessionRuntimes& runtimes, Session::ModeGroup mode = Session::ModeGroup(),
        std::vector<ScheduleConfig> configs = {ScheduleConfig()})
        : bytes(std::move(model)) {
        Schedule::ScheduleInfo info;
        EXPECT_TRUE(Schedule::schedule(info, GetNet(bytes.data()), configs, runtimes));
        session.reset(new Session(std::move(info), mode, SessionRuntimes(runtimes)));
    }
    // Gives the first pipeline's operators by reference, in scheduled order. Input operators have
    // no entry, so ops()[0] is the first operator that computes something.
    std::vector<Schedule::OpCacheInfo>& ops() {
        return session->getPipelineInfo(0).second;
    }
    // A tensor's position in the name table is its index in the session. An unknown name gives
    // null, which index() would dereference, so callers must pass names the net contains.
    Tensor* tensor(const std::string& name) {
        auto names = GetNet(bytes.data())->tensorName();
        for (flatbuffers::uoffset_t i = 0; i < names->size(); ++i) {
            if (names->Get(i)->str() == name) {
                return session->getTensor((int)i);
            }
        }
        return nullptr;
    }
    // This is the number that the script's "free t" events carry.
    int index(const std::string& name) {
        return TensorUtils::getDescribe(tensor(name))->tensorIndex;
    }
};

// x -> A -> t; B, C, D each read t; E sums their outputs into y.
std::vector<uint8_t> fanOutNet() {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {1, 4}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(reluOp({b.tensor("x")}, {b.tensor("t")}, "A"));
    b.add(reluOp({b.tensor("t")}, {b.tensor("u")}, "B"));
    b.add(reluOp({b.tensor("t")}, {b.tensor("v")}, "C"));
    b.add(reluOp({b.tensor("t")}, {b.tensor("w")}, "D"));
    b.add(makeOp(OpType_Concat, {b.tensor("u"), b.tensor("v"), b.tensor("w")}, {b.tensor("y")}, std::string("E")));
    // The shapes follow the order in which the tensors were first named: x, t, u, v, w, y. The
    // last is {3, 4}, three joined rows of four.
    makeStatic(b.net(), {{1, 4}, {1, 4}, {1, 4}, {1, 4}, {1, 4}, {3, 4}});
    return b.finish();
}

// Memory is planned during resize, so the order of events there is enough and no run is needed.
// With three readers, t has to outlive the resize of B and C. The + 1 demands that its release
// comes directly after D, with no event in between.
TEST(PipelineAlloc, TensorReleasedAfterItsLastReader) {
    auto script = std::make_shared<RecordingScript>();
    Rig rig(fanOutNet(), recordingRuntimes(script));
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    auto log = script->events();
    auto pos = [&](const std::string& e) { return script->find(e); };
    int t = rig.index("t");
    EXPECT_EQ(pos("free t" + std::to_string(t)), pos("resize D") + 1);
    EXPECT_EQ(pos("free t" + std::to_string(rig.index("x"))), pos("resize A") + 1);
    // Net outputs are dropped at the end, after every command was resized.
    EXPECT_GT(pos("free t" + std::to_string(rig.index("y"))), pos("resize E"));
    EXPECT_LT(pos("free t" + std::to_string(rig.index("y"))), pos("resizeEnd"));
    // The downcast holds because recordingRuntimes supplied this backend. Its acquired map shows
    // which storage type each tensor was requested with, which differs between the net's input and
    // its output.
    auto backend = static_cast<RecordingBackend*>(rig.session->getPipelineInfo(0).first.backend.get());
    EXPECT_EQ(backend->acquired[rig.tensor("y")], Backend::STORAGE_DYNAMIC);
    EXPECT_EQ(backend->acquired[rig.tensor("x")], Backend::STORAGE_DYNAMIC_EXCLUSIVE);
    // The CPU alone needs no copies: work lists are the operators' own.
    for (auto& op : rig.ops()) {
        ASSERT_EQ(op.runBuffer.command.size(), 1u);
        auto& cmd = op.runBuffer.command[0];
        EXPECT_EQ(cmd->workInputs, op.inputs);
        EXPECT_EQ(cmd->workOutputs, op.outputs);
    }
}

TEST(PipelineAlloc, StaticOutputsAreKept) {
    auto script = std::make_shared<RecordingScript>();
    Session::ModeGroup mode;
    // This mode moves y from dynamic to static storage. There is then no free event for it, which
    // find reports as -1, and its memory is still held after resize.
    mode.outputMode = Interpreter::SESSION_OUTPUT_STATIC;
    Rig rig(fanOutNet(), recordingRuntimes(script), mode);
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    auto backend = static_cast<RecordingBackend*>(rig.session->getPipelineInfo(0).first.backend.get());
    EXPECT_EQ(backend->acquired[rig.tensor("y")], Backend::STORAGE_STATIC);
    EXPECT_EQ(script->find("free t" + std::to_string(rig.index("y"))), -1);
    EXPECT_NE(TensorUtils::getDescribeOrigin(rig.tensor("y"))->memory.get(), nullptr);
}

TEST(PipelineAlloc, UnsupportedOperatorsAndFailedResizes) {
    auto script = std::make_shared<RecordingScript>();
    // One refused operator fails the resize as a whole and leaves the session pending.
    script->unsupported = {OpType_Concat};
    Rig rig(fanOutNet(), recordingRuntimes(script));
    std::string out = captureLog([&] { EXPECT_EQ(rig.session->resize(), ERROR_NOT_SUPPORTED); });
    EXPECT_EQ(out, "Create execution error : " + std::to_string(OpType_Concat) + "\n");
    EXPECT_TRUE(rig.session->resizePending());

    auto failing = std::make_shared<RecordingScript>();
    // By the time C fails, x, t, u and v have been planned and must lose their memory again. D
    // comes after C, so its output w is not among the names checked.
    failing->failResize["C"] = ERROR_OUT_OF_MEMORY;
    Rig second(fanOutNet(), recordingRuntimes(failing));
    out = captureLog([&] { EXPECT_EQ(second.session->resize(), ERROR_OUT_OF_MEMORY); });
    EXPECT_EQ(out, "Resize error for type = ReLU, name = C \n");
    // Nothing dynamic outlives the failed plan.
    for (auto name : {"x", "t", "u", "v"}) {
        EXPECT_EQ(TensorUtils::getDescribeOrigin(second.tensor(name))->memory.get(), nullptr) << name;
    }
    captureLog([&] { EXPECT_EQ(second.session->run(), ERROR_COMPUTE_SIZE); });
    failing->failResize.clear();
    // There is no setResizePending before this call: the failed resize left the session pending,
    // so it plans again once the injected failure is gone. Until then a run is refused with
    // ERROR_COMPUTE_SIZE.
    EXPECT_EQ(second.session->resize(), ERROR_NONE);
    EXPECT_EQ(second.session->run(), ERROR_NONE);
}

TEST(PipelineRun, FirstFailureStopsTheRun) {
    auto script = std::make_shared<RecordingScript>();
    script->failRun["C"] = ERROR_INVALID_VALUE;
    Rig rig(fanOutNet(), recordingRuntimes(script));
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    // Marks where the events of resize end, so that the comparison below covers the run alone.
    int before = (int)script->events().size();
    EXPECT_EQ(rig.session->run(), ERROR_INVALID_VALUE);
    auto log = script->events();
    std::vector<std::string> run(log.begin() + before, log.end());
    // C fails, so D and E never start, yet "end" still closes "begin". The backend is told that
    // the run is over on failure as well.
    EXPECT_EQ(run, std::vector<std::string>({"begin", "run A", "run B", "run C", "end"}));
}

TEST(PipelineRun, CallBacksSkipAndStop) {
    auto script = std::make_shared<RecordingScript>();
    Rig rig(fanOutNet(), recordingRuntimes(script));
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    int afters = 0;
    // The same false means two things: returned before an operator it skips that operator,
    // returned after one it stops the run.
    TensorCallBackWithInfo never = [](const std::vector<Tensor*>&, const OperatorInfo*) { return false; };
    TensorCallBackWithInfo counting = [&](const std::vector<Tensor*>& outputs, const OperatorInfo* info) {
        afters++;
        return true;
    };
    // Skipped operators still reach the second callback, so it is called five times although none
    // of them ran, and skipping is not an error.
    EXPECT_EQ(rig.session->runWithCallBack(never, counting), ERROR_NONE);
    EXPECT_EQ(afters, 5);
    for (auto name : {"A", "B", "C", "D", "E"}) {
        EXPECT_EQ(script->count(std::string("run ") + name), 0);
    }
    // The first run has already logged an "end", so one more than this count is expected after the
    // second.
    int ends = script->count("end");
    TensorCallBackWithInfo always = [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; };
    // A is allowed to run, then the callback after it returns false. B is not started and the run
    // reports ERROR_CALLBACK_STOP, but "end" is still sent.
    EXPECT_EQ(rig.session->runWithCallBack(always, never), ERROR_CALLBACK_STOP);
    EXPECT_EQ(script->count("run A"), 1);
    EXPECT_EQ(script->count("run B"), 0);
    EXPECT_EQ(script->count("end"), ends + 1);
}

TEST(PipelineEncode, StaticReEncodeDoesNotDuplicateCommands) {
    auto script = std::make_shared<RecordingScript>();
    Rig rig(fanOutNet(), recordingRuntimes(script));
    for (int i = 0; i < 3; ++i) {
        // Marks the session so that each pass encodes again and does not rely on the plan from the
        // pass before.
        rig.session->setResizePending();
        ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    }
    for (auto& op : rig.ops()) {
        // Three encodes must leave one command per operator. A list that was appended to would
        // hold three, and the run below would execute A three times.
        EXPECT_EQ(op.runBuffer.command.size(), 1u);
    }
    EXPECT_EQ(rig.session->run(), ERROR_NONE);
    EXPECT_EQ(script->count("run A"), 1);
    EXPECT_EQ(script->count("run E"), 1);
}

TEST(PipelineEncode, OperatorInformation) {
    OpT named;
    named.type = OpType_Convolution;
    named.name = "conv";
    OpT plain;
    plain.type = OpType_Raster;
    OpT outer;
    outer.name = "A";
    OpT strange;
    // A number without an entry among the type names gives an empty type string, while the
    // operator's name is made as for other unnamed ones.
    strange.type = (OpType)700;
    OpBuffer namedOp(named), plainOp(plain), outerOp(outer), strangeOp(strange);
    auto output = makeShapeTensor({1, 1024, 1024});
    struct Case {
        const Op* op;
        const Op* outer;
        std::string name;
        std::string type;
    };
    // An operator's own name wins. Without one, a named outer operator lends its name together
    // with the second argument, as in "A_raster_2". With no outer operator, or an unnamed one, the
    // last argument is used, as in "_raster_7". The operator called A sets no type and so reports
    // the default, AbsVal.
    const Case cases[] = {
        {namedOp.op(), outerOp.op(), "conv", "Convolution"},
        {plainOp.op(), outerOp.op(), "A_raster_2", "Raster"},
        {plainOp.op(), nullptr, "_raster_7", "Raster"},
        {plainOp.op(), plainOp.op(), "_raster_7", "Raster"},
        {outerOp.op(), nullptr, "A", "AbsVal"},
        {strangeOp.op(), nullptr, "_raster_7", ""},
    };
    ensureShapeComputers();
    for (auto& c : cases) {
        Command cmd;
        cmd.op = c.op;
        cmd.outputs = {output.get()};
        CommandInfo info;
        info.setUp(cmd, 2, c.outer, 7);
        EXPECT_EQ(info.name(), c.name);
        EXPECT_EQ(info.type(), c.type);
    }
    Command cmd;
    cmd.op = plainOp.op();
    cmd.outputs = {output.get()};
    CommandInfo info;
    info.setUp(cmd, 0, nullptr, 0);
    // The output has 1024 * 1024 elements and the result is 1.0, so the figure counts one
    // operation per element in units of 1024 * 1024.
    EXPECT_FLOAT_EQ(info.flops(), 1.0f);
}

// Static net of one operator of `type` reading the listed tensors; shapes [1, 4].
struct QuantNet {
    kvxtest::NetBuilder b;
    // Naming a and b first fixes them at indices 0 and 1. The cases rely on this when they write
    // {0, 1}, and the next tensor they name gets index 2.
    QuantNet() {
        b.add(makeInput(b.tensor("a"), {1, 4}, "a", KVX_DATA_FORMAT_NCHW));
        b.add(makeInput(b.tensor("b"), {1, 4}, "b", KVX_DATA_FORMAT_NCHW));
    }
    // A name without a matching entry is passed over silently. The cases call makeStatic before
    // this, and that order should be kept when adding one.
    void quantize(const std::string& name) {
        int index = b.tensor(name);
        for (auto& info : b.net().tensorInfos) {
            if (info->index == index) {
                info->quantInfo.reset(new TensorQuantInfoT);
                info->quantInfo->scale = 0.25f;
            }
        }
    }
    std::vector<uint8_t> finish(size_t tensors) {
        makeStatic(b.net(), std::vector<std::vector<int>>(tensors, {1, 4}));
        return b.finish();
    }
};

// Lists the types in execution order, so one comparison shows both which conversions were added
// and that they precede the operator.
std::vector<int> commandTypes(const Schedule::OpCacheInfo& op) {
    std::vector<int> types;
    for (auto& cmd : op.runBuffer.command) {
        types.push_back((int)cmd->op->type());
    }
    return types;
}

// Interp of a to y at 1 x 1.
OpPtr interpOp() {
    InterpParamT interp;
    interp.outputWidth = interp.outputHeight = 1;
    // Reads index 0 and writes index 2, so the net has to name y as its third tensor.
    return makeOp(OpType_Interp, {0}, {2}, std::move(interp), "op");
}

TEST(PipelineQuant, BinaryOpConvertsInputsToItsType) {
    // Quantizing a and y is not enough for an 8-bit addition. While b has no quantization the
    // addition runs in float and a is converted. Once b has it too, the addition is 8-bit and the
    // float data of b is converted instead.
    for (bool bothQuantized : {false, true}) {
        QuantNet q;
        q.b.add(binaryOp(BinaryOpOperation_ADD, {0, 1}, {q.b.tensor("y")}, "add"));
        makeStatic(q.b.net(), {{1, 4}, {1, 4}, {1, 4}});
        q.quantize("a");
        q.quantize("y");
        if (bothQuantized) {
            q.quantize("b");
        }
        auto script = std::make_shared<RecordingScript>();
        Rig rig(q.b.finish(), recordingRuntimes(script));
        auto a = rig.tensor("a");
        auto b = rig.tensor("b");
        // a holds 8-bit data, b float data.
        TensorUtils::getDescribe(a)->dataType = DataType_INT8;
        TensorUtils::getDescribe(b)->dataType = DataType_FLOAT;
        ASSERT_EQ(rig.session->resize(), ERROR_NONE);
        auto& op = rig.ops()[0];
        if (!bothQuantized) {
            EXPECT_EQ(TensorUtils::getDescribe(rig.tensor("y"))->dataType, DataType_FLOAT);
            EXPECT_EQ(commandTypes(op), std::vector<int>({OpType_Int8ToFloat, OpType_BinaryOp}));
            EXPECT_EQ(op.runBuffer.command[0]->inputs[0], a);
            EXPECT_EQ(op.runBuffer.command[1]->inputs[0], op.runBuffer.command[0]->outputs[0]);
            EXPECT_EQ(op.runBuffer.command[1]->inputs[1], b);
        } else {
            EXPECT_EQ(TensorUtils::getDescribe(rig.tensor("y"))->dataType, DataType_INT8);
            EXPECT_EQ(commandTypes(op), std::vector<int>({OpType_FloatToInt8, OpType_BinaryOp}));
            auto copy = op.runBuffer.command[0]->outputs[0];
            EXPECT_EQ(op.runBuffer.command[0]->inputs[0], b);
            EXPECT_EQ(op.runBuffer.command[1]->inputs[1], copy);
            EXPECT_EQ(TensorUtils::getDescribe(copy)->dataType, DataType_INT8);
            EXPECT_EQ(TensorUtils::getDescribe(copy)->quantization->scale, 0.25f);
            // The copy takes over the scale of b but holds it in a record of its own, so the two
            // stay independent.
            EXPECT_NE(TensorUtils::getDescribe(copy)->quantization, TensorUtils::getDescribe(b)->quantization);
        }
        EXPECT_TRUE(op.rawBuffer.changed);
        EXPECT_EQ(rig.session->run(), ERROR_NONE);
        // A second encode rebuilds the conversions instead of stacking them.
        rig.session->setResizePending();
        ASSERT_EQ(rig.session->resize(), ERROR_NONE);
        EXPECT_EQ(rig.ops()[0].runBuffer.command.size(), 2u);
    }
}

TEST(PipelineQuant, IntegerInputsAndTwoReaders) {
    QuantNet q;
    // The index is 2, after a and b. With s, r, y1 and y2 the net has seven tensors, and the order
    // of the add calls fixes which operator each ops() position means below.
    int indices = q.b.tensor("i");
    q.b.add(makeInput(indices, {1, 4}, "i", KVX_DATA_FORMAT_NCHW));
    // Select is outside the table: its type is float; a converts, the int32 i does not.
    q.b.add(makeOp(OpType_Select, {indices, 0, 1}, {q.b.tensor("s")}, std::string("select")));
    // A raster converts whatever its input's element type.
    q.b.add(makeOp(OpType_Raster, {indices}, {q.b.tensor("r")}, std::string("raster")));
    // Two readers of an 8-bit tensor that must be float get a copy each.
    q.b.add(binaryOp(BinaryOpOperation_ADD, {0, 1}, {q.b.tensor("y1")}, "add1"));
    q.b.add(binaryOp(BinaryOpOperation_ADD, {0, 1}, {q.b.tensor("y2")}, "add2"));
    makeStatic(q.b.net(), std::vector<std::vector<int>>(7, {1, 4}));
    // The element type here and the dataType in the tensor's record are separate. The elements of
    // i are int32, which keeps select from converting it, while its dataType is set to float
    // below, which makes the raster convert it.
    q.b.net().tensorInfos[indices]->blob->dataType = DataType_INT32;
    // Here b is left out on purpose: without quantization on it both additions have to run in
    // float, so each needs a as float.
    for (auto name : {"a", "i", "s", "r", "y1", "y2"}) {
        q.quantize(name);
    }
    auto script = std::make_shared<RecordingScript>();
    Rig rig(q.b.finish(), recordingRuntimes(script));
    TensorUtils::getDescribe(rig.tensor("a"))->dataType = DataType_INT8;
    TensorUtils::getDescribe(rig.tensor("i"))->dataType = DataType_FLOAT;
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    auto& select = rig.ops()[0];
    EXPECT_EQ(commandTypes(select), std::vector<int>({OpType_Int8ToFloat, OpType_Select}));
    // The operator itself is the last command, after its conversions. Reading i directly shows
    // that no copy was put in between.
    EXPECT_EQ(select.runBuffer.command.back()->inputs[0], rig.tensor("i"));
    // The raster shares i's record, so it is 8-bit and its float input converts.
    EXPECT_EQ(commandTypes(rig.ops()[1]), std::vector<int>({OpType_FloatToInt8, OpType_Raster}));
    auto& add1 = rig.ops()[2];
    auto& add2 = rig.ops()[3];
    ASSERT_EQ(commandTypes(add1), std::vector<int>({OpType_Int8ToFloat, OpType_BinaryOp}));
    ASSERT_EQ(commandTypes(add2), std::vector<int>({OpType_Int8ToFloat, OpType_BinaryOp}));
    // Separate copies mean that neither addition depends on a conversion that belongs to the
    // other's command list.
    EXPECT_NE(add1.runBuffer.command[0]->outputs[0], add2.runBuffer.command[0]->outputs[0]);
    EXPECT_EQ(rig.session->run(), ERROR_NONE);
}

TEST(PipelineQuant, ConvolutionWithFloatWeightsStaysFloat) {
    QuantNet q;
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->outputCount = 4;
    // One float weight is enough to keep the convolution in float, although a and y are both
    // quantized. The 8-bit data of a is therefore converted and y ends up as float.
    conv.weight = {1.0f};
    // A convolution reads width and height: its input has 4 dimensions.
    q.b.net().oplist[0]->param.AsInputParam()->dims = {1, 4, 1, 1};
    q.b.add(makeOp(OpType_Convolution, {0}, {q.b.tensor("y")}, std::move(conv), "conv"));
    makeStatic(q.b.net(), {{1, 4, 1, 1}, {1, 4}, {1, 4, 1, 1}});
    q.quantize("a");
    q.quantize("y");
    auto script = std::make_shared<RecordingScript>();
    Rig rig(q.b.finish(), recordingRuntimes(script));
    TensorUtils::getDescribe(rig.tensor("a"))->dataType = DataType_INT8;
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    EXPECT_EQ(TensorUtils::getDescribe(rig.tensor("y"))->dataType, DataType_FLOAT);
    EXPECT_EQ(commandTypes(rig.ops()[0]), std::vector<int>({OpType_Int8ToFloat, OpType_Convolution}));
}

// Which commands run on 8-bit levels, one operator at a time over quantized
// inputs a and b ([1, 4, 1, 1]): the operators' own declarations decide, with
// their parameters.
TEST(PipelineQuant, EachOperatorsDeclaredUseDecidesItsType) {
    // An empty weight list lets the plain, depthwise and deconvolution types run on 8-bit levels,
    // and filling it turns them to float. The depthwise types set group to 4, matching the 4
    // channels of the input.
    auto conv = [](OpType type, bool floatWeights) {
        Convolution2DParamT conv;
        conv.common.reset(new Convolution2DCommonT);
        conv.common->outputCount = 4;
        if (type == OpType_ConvolutionDepthwise || type == OpType_DepthwiseConvInt8) {
            conv.common->group = 4;
        }
        if (floatWeights) {
            conv.weight.assign(16, 1.0f);
        }
        return makeOp(type, {0}, {2}, std::move(conv), "op");
    };
    auto pool = [](PoolType type) {
        PoolingParamT pool;
        // A kernel and stride of 1 keep the 1 x 1 extent, so the result fits the static shape
        // given to y.
        pool.kernelX = pool.kernelY = 1;
        pool.strideX = pool.strideY = 1;
        pool.type = type;
        return makeOp(OpType_Pooling, {0}, {2}, std::move(pool), "op");
    };
    // The slope decides the outcome: 0 allows 8-bit levels, while 0.5 makes the operator run in
    // float.
    auto relu = [](float slope) {
        ReLUParamT relu;
        relu.slope = slope;
        return makeOp(OpType_ReLU, {0}, {2}, std::move(relu), "op");
    };
    auto unary = [](UnaryOpOperation type, bool table) {
        UnaryOpParamT unary;
        unary.opType = type;
        // The table matters for EXP, which runs in float without one. ABS and SIGN qualify with
        // the table left empty.
        if (table) {
            unary.tableInt8.assign(255, 0);
        }
        return makeOp(OpType_UnaryOp, {0}, {2}, std::move(unary), "op");
    };
    auto plain = [](OpType type, std::vector<int> inputs) {
        // Captures by value, because the returned closure is called long after the arguments of
        // plain are gone.
        return [type, inputs] { return makeOp(type, inputs, {2}, std::string("op")); };
    };
    struct Case {
        const char* name;
        // A factory and not a finished operator: it is called inside the loop, so each row builds
        // its operator for its own net.
        std::function<OpPtr()> op;
        bool int8;
    };
    const std::vector<Case> cases = {
        {"binary", [] { return binaryOp(BinaryOpOperation_ADD, {0, 1}, {2}, "op"); }, true},
        {"prelu", plain(OpType_PReLU, {0}), true},
        {"scale", plain(OpType_Scale, {0}), true},
        {"softmax", plain(OpType_Softmax, {0}), true},
        {"layer norm", plain(OpType_LayerNorm, {0}), true},
        {"interp", [] { return interpOp(); }, true},
        {"conv int8", [&] { return conv(OpType_ConvInt8, false); }, true},
        {"depthwise int8", [&] { return conv(OpType_DepthwiseConvInt8, false); }, true},
        {"conv of levels", [&] { return conv(OpType_Convolution, false); }, true},
        {"depthwise of levels", [&] { return conv(OpType_ConvolutionDepthwise, false); }, true},
        {"deconv of levels", [&] { return conv(OpType_Deconvolution, false); }, true},
        {"depthwise of floats", [&] { return conv(OpType_ConvolutionDepthwise, true); }, false},
        {"deconv of floats", [&] { return conv(OpType_Deconvolution, true); }, false},
        {"max pool", [&] { return pool(PoolType_MAXPOOL); }, true},
        {"average pool", [&] { return pool(PoolType_AVEPOOL); }, true},
        {"other pool", [&] { return pool((PoolType)2); }, false},
        {"relu", [&] { return relu(0.0f); }, true},
        {"leaky relu", [&] { return relu(0.5f); }, false},
        {"relu6", plain(OpType_ReLU6, {0}), false},
        {"abs", [&] { return unary(UnaryOpOperation_ABS, false); }, true},
        {"sign", [&] { return unary(UnaryOpOperation_SIGN, false); }, true},
        {"exp", [&] { return unary(UnaryOpOperation_EXP, false); }, false},
        {"exp by table", [&] { return unary(UnaryOpOperation_EXP, true); }, true},
        {"raster", plain(OpType_Raster, {0}), true},
        {"select", plain(OpType_Select, {0, 0, 1}), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuantNet q;
        // Naming y before the operator is added gives it index 2, the output that the factories
        // write to.
        q.b.tensor("y");
        q.b.add(c.op());
        makeStatic(q.b.net(), std::vector<std::vector<int>>(3, {1, 4, 1, 1}));
        q.quantize("a");
        q.quantize("b");
        q.quantize("y");
        auto script = std::make_shared<RecordingScript>();
        Rig rig(q.b.finish(), recordingRuntimes(script));
        // With both inputs already holding 8-bit data and all three tensors quantized, a float y
        // can come just from what the operator declares.
        TensorUtils::getDescribe(rig.tensor("a"))->dataType = DataType_INT8;
        TensorUtils::getDescribe(rig.tensor("b"))->dataType = DataType_INT8;
        ASSERT_EQ(rig.session->resize(), ERROR_NONE);
        EXPECT_EQ(TensorUtils::getDescribe(rig.tensor("y"))->dataType, c.int8 ? DataType_INT8 : DataType_FLOAT);
    }
}

// Operators that only move values carry their input's record to their output;
// others keep their own.
TEST(PipelineQuant, OperatorsThatMoveValuesShareTheRecord) {
    struct Case {
        const char* name;
        // The builder hands out the index tensor's number inside the loop, so the factories take
        // it as an argument. Rows that read a alone ignore it.
        std::function<OpPtr(int index)> op;
        bool shares;
    };
    const Case cases[] = {
        {"relu6", [](int) { return makeOp(OpType_ReLU6, {0}, {2}, std::string("op")); }, true},
        {"interp", [](int) { return interpOp(); }, true},
        {"gather", [](int index) { return makeOp(OpType_Gather, {0, index}, {2}, std::string("op")); }, true},
        {"gather v2", [](int index) { return makeOp(OpType_GatherV2, {0, index}, {2}, std::string("op")); }, true},
        {"softmax", [](int) { return makeOp(OpType_Softmax, {0}, {2}, std::string("op")); }, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuantNet q;
        q.b.tensor("y");
        int index = q.b.tensor("index");
        q.b.add(makeIntConst(index, {1}, {0}, "index"));
        q.b.add(c.op(index));
        makeStatic(q.b.net(), {{1, 4, 1, 1}, {1, 4, 1, 1}, {1, 4, 1, 1}, {1}});
        q.b.net().tensorInfos[index]->blob->dataType = DataType_INT32;
        q.quantize("a");
        q.quantize("y");
        auto script = std::make_shared<RecordingScript>();
        Rig rig(q.b.finish(), recordingRuntimes(script));
        ASSERT_EQ(rig.session->resize(), ERROR_NONE);
        auto record = TensorUtils::getDescribe(rig.tensor("a"))->quantization;
        // Both tensors were quantized with the same scale, so comparing values would prove
        // nothing. Comparing the pointers tells whether y uses the very record of a. Sharing is
        // separate from the 8-bit choice: relu6 shares but runs in float, while softmax runs on
        // 8-bit levels and keeps its own record.
        EXPECT_EQ(TensorUtils::getDescribe(rig.tensor("y"))->quantization == record, c.shares);
    }
}

TEST(PipelineQuant, SharingAlongAChainAndAroundASelfLoop) {
    QuantNet q;
    // A pooling reads width and height: the chain has 4 dimensions.
    q.b.net().oplist[0]->param.AsInputParam()->dims = {1, 4, 1, 1};
    q.b.add(makeOp(OpType_Raster, {0}, {q.b.tensor("r")}, std::string("raster")));
    q.b.add(reluOp({q.b.tensor("r")}, {q.b.tensor("s")}, "relu"));
    PoolingParamT pool;
    pool.kernelX = pool.kernelY = 1;
    pool.strideX = pool.strideY = 1;
    q.b.add(makeOp(OpType_Pooling, {q.b.tensor("s")}, {q.b.tensor("p")}, std::move(pool), "pool"));
    // An operator that reads what it writes must not send the walk round forever.
    q.b.add(reluOp({1}, {1}, "loop"));
    makeStatic(q.b.net(), {{1, 4, 1, 1}, {1, 4}, {1, 4, 1, 1}, {1, 4, 1, 1}, {1, 4, 1, 1}});
    // Quantization is given to a and b alone. Whatever record r, s and p hold after resize must
    // therefore have come down the chain from a.
    q.quantize("a");
    q.quantize("b");
    auto script = std::make_shared<RecordingScript>();
    Rig rig(q.b.finish(), recordingRuntimes(script));
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    auto record = TensorUtils::getDescribe(rig.tensor("a"))->quantization;
    // Without this check the loop below would also pass if none of the tensors had a record.
    ASSERT_NE(record, nullptr);
    for (auto name : {"r", "s", "p"}) {
        EXPECT_EQ(TensorUtils::getDescribe(rig.tensor(name))->quantization, record) << name;
    }
    EXPECT_NE(TensorUtils::getDescribe(rig.tensor("b"))->quantization, record);
}

TEST(PipelineFix, ResizeCacheFixWhenTheBackendCanSwitch) {
    auto script = std::make_shared<RecordingScript>();
    script->switchAllocator = true;
    Rig rig(chainNet(), recordingRuntimes(script));
    // The order matters: the check is opened first, resize then works with it open, and
    // fixResizeCache closes it. Afterwards each operator has opened false and passWhenClosed true.
    rig.session->openResizeCheck();
    ASSERT_EQ(rig.session->resize(), ERROR_NONE);
    std::string out = captureLog([&] { EXPECT_EQ(rig.session->fixResizeCache(), ERROR_NONE); });
    // Both commands of the chain were fixed, so the rate is 2 / 2 = 1. They move to group 1
    // together with t, the tensor between them.
    EXPECT_EQ(out, "Fix: 2 - Total: 2, rate = 1.000000\n");
    for (auto& op : rig.ops()) {
        EXPECT_FALSE(op.resizeCache.opened);
        EXPECT_TRUE(op.resizeCache.passWhenClosed);
        EXPECT_EQ(op.runBuffer.command[0]->group, 1);
    }
    EXPECT_EQ(TensorUtils::getDescribe(rig.tensor("t"))->allocGroup, 1);
    EXPECT_EQ(rig.session->run(), ERROR_NONE);
}

// A fix that leaves a command unfixed gives up the buffer of the group-0 plan: the
// unfixed command and the input only it reads are planned again, so a copy into that
// input and a run write no memory given back, and both outputs are right.
TEST(PipelineFix, CommandsLeftUnfixedArePlannedAgain) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("a"), {1, 4, 8, 8}, "a", KVX_DATA_FORMAT_NCHW));
    b.add(makeInput(b.tensor("b"), {1, 4, 8, 8}, "b", KVX_DATA_FORMAT_NCHW));
    b.add(reluOp({b.tensor("a")}, {b.tensor("ya")}, "A"));
    b.add(reluOp({b.tensor("b")}, {b.tensor("yb")}, "B"));
    b.output("ya");
    b.output("yb");
    Backend::Info info;
    info.type      = FORWARD_CPU;
    info.numThread = 1;
    std::shared_ptr<Runtime> cpu(new CPURuntime(info));
    SessionRuntimes runtimes;
    runtimes.first[FORWARD_CPU] = cpu;
    runtimes.second             = cpu;
    Rig rig(b.finish(), runtimes);
    auto& session = *rig.session;
    session.openResizeCheck();
    auto a = session.getInput("a");
    // Large enough that the buffer given back leaves the process.
    for (int extent : {16, 64, 256}) {
        // Just a changes its shape, so B sees the same input on each pass and can be fixed, while
        // A cannot. That gives the 1 of 2 in the log below. At extent 256, a holds 4 * 256 * 256
        // floats, which is 1 MiB.
        TensorUtils::setShape(a, {1, 4, extent, extent});
        session.setResizePending();
        ASSERT_EQ(session.resize(), ERROR_NONE);
    }
    std::string out = captureLog([&] { EXPECT_EQ(session.fixResizeCache(), ERROR_NONE); });
    EXPECT_EQ(out, "Fix: 1 - Total: 2, rate = 0.500000\n");
    for (auto name : {"a", "b"}) {
        auto input = session.getInput(name);
        std::unique_ptr<Tensor> host(new Tensor(input, Tensor::DIMENSION_NCHW, true));
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) {
            // The cast to int comes before the subtraction because i is unsigned: for i = 0 the
            // remainder minus 4 would wrap around and not give -4. The values run from -4 to 4, so
            // both branches of the operator are exercised.
            host->host<float>()[i] = (float)((int)(i % 9) - 4);
        }
        ASSERT_TRUE(input->copyFromHostTensor(host.get())) << name;
    }
    ASSERT_EQ(session.run(), ERROR_NONE);
    for (auto name : {"ya", "yb"}) {
        auto output = session.getOutput(name);
        // The host copy has the same NCHW layout as the one used for input, so element i here
        // belongs to element i there.
        std::unique_ptr<Tensor> host(new Tensor(output, Tensor::DIMENSION_NCHW, true));
        ASSERT_TRUE(output->copyToHostTensor(host.get())) << name;
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) {
            const float x = (float)((int)(i % 9) - 4);
            // The input is recomputed from its formula: i = 0 gives -4 and expects 0, i = 8 gives
            // 4 and expects 4. ASSERT stops at the first mismatch, where EXPECT could print a line
            // for each of the 262144 elements of ya.
            ASSERT_EQ(host->host<float>()[i], x > 0.0f ? x : 0.0f) << name << " " << i;
        }
    }
}

} // namespace
