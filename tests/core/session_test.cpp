/*
 * Runs a Session through its life on small nets and checks what it reports, computes and asks of
 * its backends. The path is the same throughout: net bytes are scheduled into a ScheduleInfo, the
 * Session takes that over, resize prepares it, inputs are written to host memory, run executes,
 * and outputs are read back. Tests that count backend calls use recording runtimes and keep a
 * shared script to read the counts from; tests about values use the plain test runtimes. A changed
 * shape has to be followed by setResizePending and resize before the next run.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "core/Session.hpp"
#include "core/TensorUtils.hpp"
#include "support/SessionHelpers.hpp"
#include "support/TestUtils.hpp"
#include "fuzz/FindingModels.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Schedules the net and moves the result into a new Session, so the caller gets a session that
// still needs resize before run. The runtimes are copied for the session, which lets a test pass
// the same set again. An empty config list is passed on as it is and yields a session without
// pipelines.
std::unique_ptr<Session> makeSession(const std::vector<uint8_t>& bytes, const SessionRuntimes& runtimes,
                                     Session::ModeGroup mode = Session::ModeGroup(),
                                     std::vector<ScheduleConfig> configs = {ScheduleConfig()}) {
    Schedule::ScheduleInfo info;
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A failed
    // schedule is therefore reported here, and the session is still built.
    EXPECT_TRUE(Schedule::schedule(info, GetNet(bytes.data()), configs, runtimes));
    return std::unique_ptr<Session>(new Session(std::move(info), mode, SessionRuntimes(runtimes)));
}

// Reads the resize status: these tests see 2 before the first resize, 1 after setAllocPending and
// 0 once resize has succeeded. The value starts at -1, so a query that writes nothing cannot pass
// for one of those.
int status(const Session& session) {
    int value = -1;
    EXPECT_TRUE(session.getInfo(Interpreter::INFO_RESIZE_STATUS, &value));
    return value;
}

TEST(Session, ResizeStatesAndMemoryRelease) {
    auto bytes = chainNet();
    // Both memory modes must go through the same states; the count of release requests is the one
    // expectation that differs.
    for (int memoryMode : {Interpreter::SESSION_MEMORY_RELEASE, Interpreter::SESSION_MEMORY_RETAIN}) {
        auto script = std::make_shared<RecordingScript>();
        Session::ModeGroup mode;
        mode.memoryMode = memoryMode;
        auto session = makeSession(bytes, recordingRuntimes(script), mode);
        ASSERT_TRUE(session->usable());
        EXPECT_EQ(status(*session), 2);
        ASSERT_EQ(session->resize(), ERROR_NONE);
        EXPECT_EQ(status(*session), 0);
        // The count is taken after the first resize so that the second one, with nothing pending,
        // can be shown to start no new backend resize.
        int begins = script->count("resizeBegin");
        EXPECT_EQ(session->resize(), ERROR_NONE);
        EXPECT_EQ(script->count("resizeBegin"), begins);
        // A pending allocation alone moves the status to 1, and the next resize has to do work
        // again to bring it back to 0.
        session->setAllocPending();
        EXPECT_EQ(status(*session), 1);
        EXPECT_EQ(session->resize(), ERROR_NONE);
        EXPECT_EQ(status(*session), 0);
        // Resize is called three times, but the middle call has nothing to do. Two working resizes
        // with two requests each give the 4 expected for the release mode.
        if (memoryMode == Interpreter::SESSION_MEMORY_RELEASE) {
            // The default runtime is also the map's runtime: asked twice per resize.
            EXPECT_EQ(script->releaseUnusedCalls, 4);
        } else {
            EXPECT_EQ(script->releaseUnusedCalls, 0);
        }
        // Starting from -1 proves that the query wrote the 0 and did not just leave the variable
        // alone.
        float memory = -1.0f;
        EXPECT_TRUE(session->getInfo(Interpreter::INFO_MEMORY, &memory));
        EXPECT_EQ(memory, 0.0f);
    }
}

TEST(Session, WithoutEntriesItIsNotUsable) {
    auto bytes = chainNet();
    auto script = std::make_shared<RecordingScript>();
    // The mode is spelled out just to reach the last parameter. With no configs nothing is
    // scheduled, and the session must then answer queries with false or null instead of reaching
    // into an absent pipeline.
    auto session = makeSession(bytes, recordingRuntimes(script), Session::ModeGroup(), {});
    EXPECT_FALSE(session->usable());
    int threads = 0;
    EXPECT_FALSE(session->getInfo(Interpreter::INFO_THREAD_NUMBER, &threads));
    EXPECT_EQ(session->getTensor(0), nullptr);
}

TEST(Session, TensorsByIndexAreBounded) {
    auto bytes = chainNet();
    auto script = std::make_shared<RecordingScript>();
    auto session = makeSession(bytes, recordingRuntimes(script));
    // Indexes 0 and 3 are the first and last tensors of this net, 4 is one past the end and -1
    // lies before the start. Both outer values must give null, as must a backend lookup for a null
    // tensor.
    EXPECT_NE(session->getTensor(0), nullptr);
    EXPECT_NE(session->getTensor(3), nullptr);
    EXPECT_EQ(session->getTensor(4), nullptr);
    EXPECT_EQ(session->getTensor(-1), nullptr);
    EXPECT_EQ(session->getBackEnd(nullptr), nullptr);
}

TEST(Session, UpdateToModelWritesTrainedConstantsInPlace) {
    auto bytes = chainNet();
    auto session = makeSession(bytes, testRuntimes());
    // GetNet returns a const view into bytes. The vector itself is not const, so the cast lets
    // updateToModel write into that same buffer.
    auto net = const_cast<Net*>(GetNet(bytes.data()));
    // Before the first resize the write-back is refused, which fixes the order: resize first, then
    // change the constant, then updateToModel.
    EXPECT_EQ(session->updateToModel(net), ERROR_NOT_SUPPORTED);
    ASSERT_EQ(session->resize(), ERROR_NONE);
    auto c = session->getTensor(1);
    ASSERT_NE(c->host<float>(), nullptr);
    c->host<float>()[0] = 7.25f;
    EXPECT_EQ(session->updateToModel(net), ERROR_NONE);
    // The model is read again from bytes, not from the tensor, so the check shows that the new
    // value reached the serialized buffer.
    auto blob = GetNet(bytes.data())->oplist()->Get(1)->param_as_Blob();
    EXPECT_EQ(blob->float32s()->Get(0), 7.25f);
    // A tensor larger than the model's vector is refused, not written past it.
    c->buffer().dim[0].extent = 2;
    // The extent was raised from 1 to 2 without new memory, so the tensor now claims 2 * 4 = 8
    // bytes against the 4 in the model. The size check has to come before any copy, since the
    // tensor has no second float to read either.
    std::string out = captureLog([&] { EXPECT_EQ(session->updateToModel(net), ERROR_INVALID_VALUE); });
    EXPECT_EQ(out, "Can't write the constant of op c back: the model holds 4 bytes, the tensor 8\n");
    // The extent goes back to 1 so that the tensor describes its real memory again before the
    // session is destroyed.
    c->buffer().dim[0].extent = 1;
}

TEST(Session, CrossBackendCopiesAndFallBack) {
    // The kind has to be known before makeSession schedules for it further down.
    registerRecordingKind((KVXForwardType)6);
    auto bytes = chainNet();
    // The first pass splits the net between device and CPU and needs a copy between them. The
    // second marks A as slow on the device and allows fallback, which moves the whole pipeline to
    // the CPU.
    for (bool fallback : {false, true}) {
        auto device = std::make_shared<RecordingScript>();
        auto host = std::make_shared<RecordingScript>();
        // The device cannot run B, so B runs on the CPU companion.
        device->unsupported = {OpType_ReLU};
        if (fallback) {
            device->slow = {"A"};
        }
        SessionRuntimes runtimes;
        // The map holds the runtime chosen by the config type, while second is the default runtime
        // and serves as the CPU companion. Separate scripts keep the calls of the two apart.
        runtimes.first[(KVXForwardType)6].reset(new RecordingRuntime((KVXForwardType)6, device));
        runtimes.second.reset(new RecordingRuntime(FORWARD_CPU, host));
        Session::ModeGroup mode;
        if (fallback) {
            mode.backendMode = Interpreter::SESSION_BACKEND_FALLBACK;
        }
        ScheduleConfig config;
        config.type = (KVXForwardType)6;
        auto session = makeSession(bytes, runtimes, mode, {config});
        ASSERT_TRUE(session->usable());
        std::string out;
        out = captureLog([&] { ASSERT_EQ(session->resize(), ERROR_NONE); });
        auto& ops = session->getPipelineInfo(0).second;
        auto x = session->getTensor(0);
        std::vector<float> input = {1, 2, 3, 4};
        // Four floats, 16 bytes. The input has to be written after resize, which is what gives the
        // tensor its memory.
        memcpy(x->host<float>(), input.data(), 16);
        ASSERT_EQ(session->run(), ERROR_NONE);
        auto y = session->getOutput("y");
        // A and B both add their inputs: y = x + c.
        EXPECT_EQ(std::vector<float>(y->host<float>(), y->host<float>() + 4), std::vector<float>({2, 3, 4, 5}));
        if (!fallback) {
            EXPECT_EQ(out, "");
            // Since B runs on another backend than A, its buffer holds two commands: the inserted
            // copy of A's result, then B itself.
            ASSERT_EQ(ops[1].runBuffer.command.size(), 2u);
            EXPECT_EQ(ops[1].runBuffer.command[0]->op->type(), OpType_Copy);
            // One fill of the constant's device copy, one copy of t per run.
            EXPECT_EQ(device->count("copy"), 2);
            // The constant moved to the device for A.
            EXPECT_EQ(TensorUtils::getDescribeOrigin(session->getTensor(1))->backend->type(), (KVXForwardType)6);
            // A second full resize must rebuild B's commands, not append to them: one more
            // inserted copy would make the count 3.
            session->setResizePending();
            ASSERT_EQ(session->resize(), ERROR_NONE);
            EXPECT_EQ(ops[1].runBuffer.command.size(), 2u);
        } else {
            // The fallback pass logs its switch, and the pipeline's main backend must then be the
            // CPU, even though the config asked for the device.
            EXPECT_EQ(out, "Turn back to cpu\n");
            EXPECT_EQ(session->getPipelineInfo(0).first.backend->type(), FORWARD_CPU);
            EXPECT_TRUE(session->hasAsyncWork());
            // The job prepares the slow operator on the device it left.
            session->waitAsyncResize();
            EXPECT_EQ(device->count("resize A"), 1);
            // The job has been waited for by now. Taking the cache must leave a usable execution
            // in every command, including those whose operators were prepared in the background.
            session->getCache();
            for (auto& op : ops) {
                for (auto& cmd : op.runBuffer.command) {
                    EXPECT_NE(cmd->execution, nullptr);
                }
            }
        }
    }
}

TEST(Session, CloneRunsOnOtherRuntimes) {
    auto bytes = chainNet();
    auto session = makeSession(bytes, testRuntimes());
    ASSERT_EQ(session->resize(), ERROR_NONE);
    // Share only the constants with the copy.
    auto shared = std::make_shared<Schedule::ScheduleInfo>();
    // The constants live in memory of this backend, so the shared info has to carry it along with
    // the tensors.
    shared->constBackend = session->scheduleInfo().constBackend;
    for (auto& t : session->scheduleInfo().tensors) {
        bool constant = TensorUtils::getDescribe(t.get())->usage == TensorDescribe::USAGE_CONSTANT;
        // Tensors that are not constant leave a null slot instead of being skipped. That keeps the
        // indexes aligned: the constant stays at index 1 in the copy, and the clone makes its own
        // tensors for the empty places.
        shared->tensors.push_back(constant ? t : nullptr);
    }
    std::unique_ptr<Session> copy(session->clone(testRuntimes(), shared));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->resize(), ERROR_NONE);
    // The same pointer at index 1 shows that the constant is shared; different pointers at index 0
    // show that the two sessions do not write into each other's input.
    EXPECT_EQ(copy->getTensor(1), session->getTensor(1));
    EXPECT_NE(copy->getTensor(0), session->getTensor(0));
    // A copy has no name maps: its tensors are reached by index.
    EXPECT_TRUE(copy->getInputAll().empty());
    auto x = copy->getTensor(0);
    EXPECT_EQ(TensorUtils::getDescribe(x)->usage, TensorDescribe::USAGE_INPUT);
    std::vector<float> input = {-5, 1, 2, 3};
    memcpy(x->host<float>(), input.data(), 16);
    ASSERT_EQ(copy->run(), ERROR_NONE);
    auto y = copy->getTensor(3);
    // Here the second operator really clips: x + c is {-4, 2, 3, 4} with c = 1, and the negative
    // first value becomes 0.
    EXPECT_EQ(std::vector<float>(y->host<float>(), y->host<float>() + 4), std::vector<float>({0, 2, 3, 4}));
}

// An input that no command reads after a resize (both gathered rows fall outside it)
// still has memory of its new shape, not the address the replaced plan gave it: what
// is copied in stays, whatever the run writes.
TEST(Session, InputNoCommandReadsAfterAResizeHasMemoryOfItsShape) {
    auto bytes = kvxfuzz::gatherOfConstantRowsNet();
    // Smaller than the first plan (the old address lies inside the new one), then larger.
    for (auto shape : {std::vector<int>{4, 16}, std::vector<int>{1, 8, 16}}) {
        SCOPED_TRACE(shape.size());
        auto session = makeSession(bytes, testRuntimes());
        // This first resize makes the plan whose addresses the later one must not leave behind in
        // x.
        ASSERT_EQ(session->resize(), ERROR_NONE);
        auto x = session->getInput("x");
        ASSERT_NE(x, nullptr);
        // Setting the shape does not plan anything by itself; setResizePending makes the following
        // resize rebuild the plan for it.
        TensorUtils::setShape(x, shape);
        session->setResizePending();
        ASSERT_EQ(session->resize(), ERROR_NONE);
        std::unique_ptr<Tensor> host(Tensor::create(shape, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NCHW));
        // Values start at 1, so no input element equals the zeros that the run writes. An input
        // overwritten by the output would show up in the read-back below.
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) {
            host->host<float>()[i] = (float)i + 1.0f;
        }
        ASSERT_TRUE(x->copyFromHostTensor(host.get()));
        ASSERT_EQ(session->run(), ERROR_NONE);
        auto y = session->getOutput("y");
        ASSERT_NE(y, nullptr);
        // Two rows are gathered along the first dimension, so that extent becomes 2 and the others
        // stay: {4, 16} gives {2, 16}, and {1, 8, 16} gives {2, 8, 16}.
        EXPECT_EQ(y->shape(), shape.size() == 2 ? std::vector<int>({2, 16}) : std::vector<int>({2, 8, 16}));
        // Rows outside the input read as zeros, so the entire output is zero whatever x holds.
        EXPECT_EQ(std::vector<float>(y->host<float>(), y->host<float>() + y->usize() / sizeof(float)),
                  std::vector<float>(y->usize() / sizeof(float), 0.0f));
        // Reading x back after the run is the real check: it must still hold exactly what was
        // copied in.
        std::unique_ptr<Tensor> back(Tensor::create(shape, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NCHW));
        ASSERT_TRUE(x->copyToHostTensor(back.get()));
        EXPECT_EQ(std::vector<float>(back->host<float>(), back->host<float>() + back->usize() / sizeof(float)),
                  std::vector<float>(host->host<float>(), host->host<float>() + host->usize() / sizeof(float)));
    }
}

// A resize that leaves an operator without commands (one of its outputs is empty)
// leaves its other output unwritten: that output must not keep the address the
// replaced plan gave it, where the caller would read what an earlier run left.
TEST(Session, OutputNoCommandWritesAfterAResizeKeepsNoOldAddress) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {4, 3}, "x", KVX_DATA_FORMAT_NCHW));
    SliceParamT slice;
    // The cut at row 2 gives a the rows 0 and 1 and leaves the remainder to rest. For {4, 3} that
    // is {2, 3}; for {2, 3} nothing remains and rest is empty.
    slice.slicePoints = {2};
    b.add(makeOp(OpType_Slice, {b.tensor("x")}, {b.tensor("a"), b.tensor("rest")}, slice, "slice"));
    b.output("a");
    b.output("rest");
    auto bytes   = b.finish();
    auto session = makeSession(bytes, testRuntimes());
    // Both pointers are fetched once and used through both stages, so they refer to the same
    // tensors before and after the plan is replaced.
    auto x = session->getInput("x");
    auto a = session->getOutput("a");
    ASSERT_NE(a, nullptr);
    for (auto stage : {std::vector<int>{4, 3}, std::vector<int>{2, 3}}) {
        TensorUtils::setShape(x, stage);
        session->setResizePending();
        ASSERT_EQ(session->resize(), ERROR_NONE);
        std::unique_ptr<Tensor> host(Tensor::create(stage, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NCHW));
        // The stage is part of the values: the first run holds 400, 401 and on, the second 200,
        // 201 and on. A stale result from the first stage can then not pass as the second.
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) {
            host->host<float>()[i] = (float)(stage[0] * 100 + (int)i);
        }
        ASSERT_TRUE(x->copyFromHostTensor(host.get()));
        ASSERT_EQ(session->run(), ERROR_NONE);
        // The shape of a is the same in both stages, so it alone could not reveal an output left
        // over from the earlier plan.
        ASSERT_EQ(a->shape(), std::vector<int>({2, 3}));
        // Written, it holds the first two rows; unwritten, it has no address.
        if (a->host<float>() != nullptr) {
            EXPECT_EQ(std::vector<float>(a->host<float>(), a->host<float>() + 6),
                      std::vector<float>(host->host<float>(), host->host<float>() + 6))
                << stage[0];
        }
    }
}

} // namespace
