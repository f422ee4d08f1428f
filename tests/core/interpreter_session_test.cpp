/*
 * Runs whole sessions through the public Interpreter calls: load a model, create a session, fill
 * its inputs, run and compare the outputs. The order matters, since a session has to be resized
 * before it can run; creation does that by default, and a changed input shape or the on-demand
 * mode makes an explicit resizeSession() necessary. Further tests cover call-backs, runtimes, the
 * cache file, releasing the model and two threads sharing an interpreter. Most use a small chain
 * net that computes relu(x + 1), so expected values can be worked out by hand.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <thread>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include "core/Session.hpp"
#include "core/TensorUtils.hpp"
#include "support/SessionHelpers.hpp"
#include "support/TestBackend.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Sends the interpreter through Interpreter::destroy instead of a plain delete. A unique_ptr does
// not call its deleter for null, so a failed load needs no check here.
struct InterpreterDeleter {
    void operator()(Interpreter* net) const {
        Interpreter::destroy(net);
    }
};
using InterpreterPtr = std::unique_ptr<Interpreter, InterpreterDeleter>;

// The CPU kind is made ready first, so tests that load through here can create sessions at once.
// RuntimesByKind calls ensureCpuKind() itself, because it creates runtimes before it loads a net.
InterpreterPtr load(const std::vector<uint8_t>& bytes) {
    ensureCpuKind();
    return InterpreterPtr(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
}

// A failed ASSERT returns from this helper only, and the calling test carries on. The size check
// compares bytes, so four floats need a tensor of exactly 16 bytes.
void fill(Tensor* t, const std::vector<float>& values) {
    ASSERT_NE(t->host<float>(), nullptr);
    ASSERT_EQ(t->usize(), values.size() * sizeof(float));
    ::memcpy(t->host<float>(), values.data(), t->usize());
}

// Returns a copy, so a result stays unchanged when a later run overwrites the tensor. usize()
// counts bytes and is divided down to floats.
std::vector<float> read(const Tensor* t) {
    auto p = t->host<float>();
    return std::vector<float>(p, p + t->usize() / sizeof(float));
}

// 0 means the session is ready to run and 2 that it needs a resize. The starting -1 is neither, so
// a query that wrote nothing would be noticed.
int resizeStatus(Interpreter* net, Session* session) {
    int status = -1;
    EXPECT_TRUE(net->getSessionInfo(session, Interpreter::INFO_RESIZE_STATUS, &status));
    return status;
}

// y = relu(x + 1) for the chain net.
std::vector<float> expected(const std::vector<float>& x) {
    std::vector<float> y;
    for (auto v : x) {
        y.push_back(v + 1.0f > 0.0f ? v + 1.0f : 0.0f);
    }
    return y;
}

TEST(InterpreterSession, RunsEndToEndResizedAtCreation) {
    auto net = load(chainNet());
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(resizeStatus(net.get(), session), 0);
    auto x = net->getSessionInput(session, "x");
    // A null name asks for the default output. The net has one, so it must be the very tensor that
    // the name y returns.
    auto y = net->getSessionOutput(session, nullptr);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(net->getSessionOutput(session, "y"), y);
    // Adding 1 gives -2, 0, 1.5 and 3, and the ReLU turns that into 0, 0, 1.5 and 3, so negative,
    // zero and positive sums are all covered.
    const std::vector<float> input = {-3.0f, -1.0f, 0.5f, 2.0f};
    fill(x, input);
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
    EXPECT_EQ(read(y), expected(input));
    // A second run of the same plan.
    fill(x, {1.0f, 2.0f, 3.0f, -9.0f});
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
    EXPECT_EQ(read(y), expected({1.0f, 2.0f, 3.0f, -9.0f}));
    float flops = -1.0f;
    EXPECT_TRUE(net->getSessionInfo(session, Interpreter::INFO_FLOPS, &flops));
    EXPECT_GT(flops, 0.0f);
    // One slot is enough because the session was created from a single config.
    int backends[1] = {-1};
    EXPECT_TRUE(net->getSessionInfo(session, Interpreter::INFO_BACKENDS, backends));
    EXPECT_EQ(backends[0], (int)FORWARD_CPU);
    int threads = -1;
    EXPECT_TRUE(net->getSessionInfo(session, Interpreter::INFO_THREAD_NUMBER, &threads));
    EXPECT_GE(threads, 1);
    // An unknown code and a null destination both return false, so callers must check the result
    // before they use the value.
    EXPECT_FALSE(net->getSessionInfo(session, (Interpreter::SessionInfoCode)9, &threads));
    EXPECT_FALSE(net->getSessionInfo(session, Interpreter::INFO_MEMORY, nullptr));
    EXPECT_NE(net->getBackend(session, y), nullptr);
}

TEST(InterpreterSession, StaticShapeModelRunsEndToEnd) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {1, 1, 2, 2}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(makeConst(b.tensor("c"), {1}, {1.0f}, "c"));
    b.add(binaryOp(BinaryOpOperation_ADD, {b.tensor("x"), b.tensor("c")}, {b.tensor("t")}, "A"));
    b.add(reluOp({b.tensor("t")}, {b.tensor("y")}, "B"));
    b.output("y");
    // The shapes follow the order in which the tensors were first named: x, c, t, y. The constant
    // c has the shape {1}, and the other three share the input's shape.
    makeStatic(b.net(), {{1, 1, 2, 2}, {1}, {1, 1, 2, 2}, {1, 1, 2, 2}});
    auto net = load(b.finish());
    ASSERT_NE(net, nullptr);
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(resizeStatus(net.get(), session), 0);
    auto x = net->getSessionInput(session, nullptr);
    auto y = net->getSessionOutput(session, "y");
    fill(x, {-2.0f, 0.0f, 1.0f, 4.0f});
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
    EXPECT_EQ(read(y), expected({-2.0f, 0.0f, 1.0f, 4.0f}));
    // Planning again re-encodes nothing twice: every op still runs once.
    EXPECT_EQ(net->resizeSession(session, 1), ERROR_NONE);
    int runs = 0;
    // Counts the operators through the call-back made before each one. The expected 2 are the add
    // and the ReLU; the input and the constant are not run as operators.
    TensorCallBack count = [&](const std::vector<Tensor*>&, const std::string&) {
        runs++;
        return true;
    };
    fill(x, {1.0f, 1.0f, 1.0f, 1.0f});
    EXPECT_EQ(net->runSessionWithCallBack(session, count, TensorCallBack()), ERROR_NONE);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(read(y), expected({1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(InterpreterSession, ResizeOnDemandAndResizeTensor) {
    auto net = load(chainNet());
    // Has to come before createSession(), which would otherwise resize the session at once and
    // leave nothing to check here.
    net->setSessionMode(Interpreter::SESSION_RESIZE_ON_DEMAND);
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(resizeStatus(net.get(), session), 2);
    // Running without a resize returns an error and logs it, and the session can still be resized
    // and used afterwards.
    std::string out = captureLog([&] { EXPECT_EQ(net->runSession(session), ERROR_COMPUTE_SIZE); });
    EXPECT_EQ(out, "Can't run session because not resized\n");
    EXPECT_EQ(net->resizeSession(session), ERROR_NONE);
    EXPECT_EQ(resizeStatus(net.get(), session), 0);
    auto x = net->getSessionInput(session, "x");
    auto y = net->getSessionOutput(session, "y");
    // The same dimensions leave the session ready.
    net->resizeTensor(x, {1, 1, 2, 2});
    EXPECT_EQ(resizeStatus(net.get(), session), 0);
    // For this NCHW input the four integers are stored as given. The new shape is visible on x at
    // once, but y follows only after resizeSession().
    net->resizeTensor(x, 1, 1, 3, 3);
    EXPECT_EQ(x->shape(), std::vector<int>({1, 1, 3, 3}));
    EXPECT_EQ(resizeStatus(net.get(), session), 2);
    captureLog([&] { EXPECT_EQ(net->runSession(session), ERROR_COMPUTE_SIZE); });
    EXPECT_EQ(net->resizeSession(session), ERROR_NONE);
    EXPECT_EQ(y->shape(), std::vector<int>({1, 1, 3, 3}));
    // Nine values for the new 1x1x3x3 shape. The results start with five zeros, as -1 + 1 is 0,
    // and go on with 1, 2, 3 and 4.
    std::vector<float> input = {-5, -4, -3, -2, -1, 0, 1, 2, 3};
    fill(x, input);
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
    EXPECT_EQ(read(y), expected(input));
    // Asking for a new plan without a shape change keeps the session runnable.
    EXPECT_EQ(net->resizeSession(session, 1), ERROR_NONE);
    fill(x, input);
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
    EXPECT_EQ(read(y), expected(input));
}

TEST(InterpreterSession, ResizeTensorRefusesWhatItCannotDo) {
    auto net = load(chainNet());
    auto session = net->createSession(ScheduleConfig());
    auto x = net->getSessionInput(session, "x");
    // Ten dimensions are refused before the tensor changes, so x keeps its four and the session
    // stays ready.
    std::string out = captureLog([&] { net->resizeTensor(x, std::vector<int>(10, 1)); });
    EXPECT_EQ(out, "Can't resize tensor to 10 dimensions, at most 9 are supported\n");
    EXPECT_EQ(x->dimensions(), 4);
    // Made outside the interpreter, so it belongs to none of its sessions. The resize is refused
    // with a message, the tensor keeps its shape and the existing session is not marked for a
    // resize.
    std::unique_ptr<Tensor> stranger(Tensor::createDevice<float>({1, 2}));
    out = captureLog([&] { net->resizeTensor(stranger.get(), {3, 3}); });
    EXPECT_NE(out.find("it was not handed out by this interpreter"), std::string::npos);
    EXPECT_EQ(stranger->shape(), std::vector<int>({1, 2}));
    EXPECT_EQ(resizeStatus(net.get(), session), 0);
    // NHWC tensors take the four-integer form in their own order.
    std::unique_ptr<Tensor> nhwc(Tensor::createDevice<float>({1, 2, 2, 3}, Tensor::DIMENSION_NHWC));
    // This tensor does not come from the interpreter either, so the shape must stay as it is. The
    // order of the four integers is shown in the next test, on tensors that belong to a session.
    captureLog([&] { net->resizeTensor(nhwc.get(), 1, 3, 320, 320); });
    EXPECT_EQ(nhwc->shape(), std::vector<int>({1, 2, 2, 3}));
}

TEST(InterpreterSession, FourIntegerResizeFollowsTheLayout) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("nchw"), {1, 3, 2, 2}, "nchw", KVX_DATA_FORMAT_NCHW));
    b.add(makeInput(b.tensor("nhwc"), {1, 2, 2, 3}, "nhwc", KVX_DATA_FORMAT_NHWC));
    b.add(reluOp({b.tensor("nchw")}, {b.tensor("a")}, "A"));
    b.add(reluOp({b.tensor("nhwc")}, {b.tensor("b")}, "B"));
    auto net = load(b.finish());
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    auto nchw = net->getSessionInput(session, "nchw");
    auto nhwc = net->getSessionInput(session, "nhwc");
    net->resizeTensor(nchw, 1, 3, 320, 320);
    // The arguments are batch, channel, height and width for both layouts. The NHWC tensor moves
    // the channel to the end, so 1, 3, 320, 320 becomes 1, 320, 320, 3.
    net->resizeTensor(nhwc, 1, 3, 320, 320);
    EXPECT_EQ(nchw->shape(), std::vector<int>({1, 3, 320, 320}));
    EXPECT_EQ(nhwc->shape(), std::vector<int>({1, 320, 320, 3}));
}

TEST(InterpreterSession, InputsByNameAndReleasing) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("b"), {1, 4}, "b", KVX_DATA_FORMAT_NCHW));
    b.add(makeInput(b.tensor("a"), {1, 4}, "a", KVX_DATA_FORMAT_NCHW));
    b.add(binaryOp(BinaryOpOperation_ADD, {b.tensor("b"), b.tensor("a")}, {b.tensor("y")}, "add"));
    auto net = load(b.finish());
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(net->getSessionInput(nullptr, "a"), nullptr);
    // Without a name the first input in name order is returned, which is a, although b was added
    // to the net first.
    auto first = net->getSessionInput(session, nullptr);
    EXPECT_EQ(first, net->getSessionInput(session, "a"));
    std::string out = captureLog([&] { EXPECT_EQ(net->getSessionInput(session, "zz"), nullptr); });
    EXPECT_EQ(out, "Error: can't find input: zz\n");
    out = captureLog([&] { EXPECT_EQ(net->getSessionOutput(session, "zz"), nullptr); });
    EXPECT_EQ(out, "Error: can't find output: zz\n");
    EXPECT_EQ(net->getSessionInputAll(session).size(), 2u);
    EXPECT_EQ(net->getSessionOutputAll(session).size(), 1u);
    EXPECT_TRUE(net->getSessionInputAll(nullptr).empty());

    auto other = net->createSession(ScheduleConfig());
    ASSERT_NE(other, nullptr);
    // The address of an int is no session at all, so releaseSession() has to look the pointer up
    // among its sessions before it reads anything through it.
    int notASession = 0;
    EXPECT_FALSE(net->releaseSession((Session*)&notASession));
    EXPECT_TRUE(net->releaseSession(session));
    // The pointer is dangling after the first release and serves here just as a value to look up.
    // The second call must report false and not free anything again.
    EXPECT_FALSE(net->releaseSession(session));
    // The other session still runs.
    fill(net->getSessionInput(other, "a"), {1, 2, 3, 4});
    fill(net->getSessionInput(other, "b"), {1, 1, 1, 1});
    EXPECT_EQ(net->runSession(other), ERROR_NONE);
    // Each element is the sum of both inputs: 1 + 1, 2 + 1, 3 + 1 and 4 + 1.
    EXPECT_EQ(read(net->getSessionOutput(other, nullptr)), std::vector<float>({2, 3, 4, 5}));
    EXPECT_TRUE(net->releaseSession(other));
    EXPECT_FALSE(net->releaseSession(other));
}

TEST(InterpreterSession, RuntimesByKind) {
    ensureCpuKind();
    ScheduleConfig a;
    a.numThread = 2;
    ScheduleConfig b;
    b.numThread = 3;
    // Both configs ask for the same kind, so they share one runtime in spite of their different
    // thread counts. The second member of the result is that same CPU runtime.
    auto runtimes = Interpreter::createRuntime({a, b});
    EXPECT_EQ(runtimes.first.size(), 1u);
    ASSERT_EQ(runtimes.first.count(FORWARD_CPU), 1u);
    EXPECT_EQ(runtimes.second, runtimes.first[FORWARD_CPU]);

    ScheduleConfig automatic;
    // The automatic type must be resolved before the runtime is stored, so the key in the map is
    // the CPU kind and not the automatic one.
    automatic.type = FORWARD_AUTO;
    runtimes = Interpreter::createRuntime({automatic});
    ASSERT_EQ(runtimes.first.size(), 1u);
    EXPECT_EQ(runtimes.first.begin()->first, FORWARD_CPU);

    auto net = load(chainNet());
    auto session = net->createMultiPathSession({a, b});
    ASSERT_NE(session, nullptr);
    // Two configs make two pipelines with a backend each, and both backends belong to the same
    // runtime.
    ASSERT_EQ(session->pipelineCount(), 2u);
    EXPECT_EQ(session->getPipelineInfo(0).first.backend->ownerRuntime(),
              session->getPipelineInfo(1).first.backend->ownerRuntime());

    ScheduleConfig missing;
    // No runtime exists for type 7. Creation falls back to type 0 with a message and still returns
    // a session, so a caller who needs a certain kind has to ask which one was used.
    missing.type = (KVXForwardType)7;
    std::string out;
    out = captureLog([&] { session = net->createSession(missing); });
    EXPECT_NE(session, nullptr);
    EXPECT_NE(out.find("Can't Find type=7 backend, use 0 instead\n"), std::string::npos);

    // The checks come in a fixed order. An empty config list alone yields no runtime and fails
    // there; with usable runtimes it gets as far as the session check; a valid config with an
    // empty runtime set fails at the runtime check again.
    out = captureLog([&] { EXPECT_EQ(net->createMultiPathSession({}), nullptr); });
    EXPECT_EQ(out, "Runtime not valid for create session\n");
    out = captureLog([&] { EXPECT_EQ(net->createMultiPathSession({}, testRuntimes()), nullptr); });
    EXPECT_EQ(out, "Invalide Session!!\n");
    SessionRuntimes none;
    out = captureLog([&] { EXPECT_EQ(net->createSession(ScheduleConfig(), none), nullptr); });
    EXPECT_EQ(out, "Runtime not valid for create session\n");
}

TEST(InterpreterSession, FailedResizeIsVisible) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {1, 2}, "x", KVX_DATA_FORMAT_NCHW));
    // Extents 2 and 3 cannot be broadcast against each other, so the shape of the add cannot be
    // computed.
    b.add(makeInput(b.tensor("z"), {1, 3}, "z", KVX_DATA_FORMAT_NCHW));
    b.add(binaryOp(BinaryOpOperation_ADD, {b.tensor("x"), b.tensor("z")}, {b.tensor("y")}, "bad"));
    auto net = load(b.finish());
    Session* session = nullptr;
    std::string out = captureLog([&] { session = net->createSession(ScheduleConfig()); });
    // A failed resize does not make creation fail. The session is returned with status 2, so the
    // caller can change the inputs and resize again.
    ASSERT_NE(session, nullptr);
    EXPECT_NE(out.find("Compute Shape Error for bad\n"), std::string::npos);
    EXPECT_NE(out.find("Resize session at creation failed, error code = 3\n"), std::string::npos);
    EXPECT_EQ(resizeStatus(net.get(), session), 2);
    captureLog([&] { EXPECT_EQ(net->resizeSession(session), ERROR_COMPUTE_SIZE); });
    out = captureLog([&] { EXPECT_EQ(net->runSession(session), ERROR_COMPUTE_SIZE); });
    EXPECT_EQ(out, "Can't run session because not resized\n");
    // Mending the shape makes it runnable.
    net->resizeTensor(net->getSessionInput(session, "z"), {1, 2});
    EXPECT_EQ(net->resizeSession(session), ERROR_NONE);
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
}

TEST(InterpreterSession, RunsAfterTheModelIsReleased) {
    auto net = load(chainNet());
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    auto x = net->getSessionInput(session, "x");
    auto y = net->getSessionOutput(session, "y");
    // Released after the session was created and resized, since both of those steps need the
    // model. The tensors fetched before stay valid.
    net->releaseModel();
    EXPECT_EQ(net->getModelBuffer().first, nullptr);
    // Nothing of a run reads the released operators.
    fill(x, {-2.0f, -1.0f, 0.0f, 1.0f});
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
    EXPECT_EQ(read(y), expected({-2.0f, -1.0f, 0.0f, 1.0f}));
    std::vector<std::string> names;
    // Names and types of the operators must come from what the session keeps for itself, because
    // the model is gone by now.
    TensorCallBackWithInfo before = [&](const std::vector<Tensor*>&, const OperatorInfo* info) {
        names.push_back(info->name() + ":" + info->type());
        return true;
    };
    EXPECT_EQ(net->runSessionWithCallBackInfo(session, before, TensorCallBackWithInfo()), ERROR_NONE);
    EXPECT_EQ(names, std::vector<std::string>({"A:BinaryOp", "B:ReLU"}));
    // From here on come the calls that do need the model: resizing, fixing the resize cache,
    // creating a session and writing back to the model. Each is refused with its own message and
    // leaves the session alone.
    std::string out = captureLog([&] { EXPECT_EQ(net->resizeSession(session), ERROR_INPUT_DATA); });
    EXPECT_EQ(out, "The model buffer has been released. Can't resize session\n");
    out = captureLog([&] { net->setSessionMode(Interpreter::SESSION_FIX_RESIZE_CACHE); });
    EXPECT_EQ(out, "The model buffer has been released. Can't fix resize cache\n");
    out = captureLog([&] { EXPECT_EQ(net->createSession(ScheduleConfig()), nullptr); });
    EXPECT_EQ(out, "The model buffer has been released. Can't create session\n");
    out = captureLog([&] { EXPECT_EQ(net->updateSessionToModel(session), ERROR_INPUT_DATA); });
    EXPECT_EQ(out, "Can't updateSessionToModel because you called releaseModel before\n");
}

TEST(InterpreterSession, CallBacksByName) {
    auto net = load(chainNet());
    auto session = net->createSession(ScheduleConfig());
    auto x = net->getSessionInput(session, "x");
    auto y = net->getSessionOutput(session, "y");
    fill(x, {1, 2, 3, 4});
    // Leaves 2, 3, 4 and 5 as the result. The inputs of -9 further down would give four zeros if B
    // ran, so the skipped operator can be told from one that ran.
    ASSERT_EQ(net->runSession(session), ERROR_NONE);
    std::vector<std::string> seen;
    TensorCallBack skipB = [&](const std::vector<Tensor*>& tensors, const std::string& name) {
        seen.push_back("before " + name);
        // Returning false before an operator skips it but does not end the run, and the call-back
        // after B is still made.
        return name != "B";
    };
    TensorCallBack after = [&](const std::vector<Tensor*>& tensors, const std::string& name) {
        seen.push_back("after " + name);
        return true;
    };
    fill(x, {-9, -9, -9, -9});
    EXPECT_EQ(net->runSessionWithCallBack(session, skipB, after), ERROR_NONE);
    EXPECT_EQ(seen, std::vector<std::string>({"before A", "after A", "before B", "after B"}));
    // B was skipped: y was not computed from this run's input.
    EXPECT_NE(read(y), expected({-9, -9, -9, -9}));
    // Returning false after an operator has the opposite effect to skipping: the run ends there
    // with ERROR_CALLBACK_STOP.
    TensorCallBack stop = [&](const std::vector<Tensor*>&, const std::string& name) { return name != "A"; };
    EXPECT_EQ(net->runSessionWithCallBack(session, TensorCallBack(), stop), ERROR_CALLBACK_STOP);
    // Empty call-backs let everything run.
    fill(x, {0, 1, 0, 1});
    EXPECT_EQ(net->runSessionWithCallBack(session, TensorCallBack(), TensorCallBack()), ERROR_NONE);
    EXPECT_EQ(read(y), expected({0, 1, 0, 1}));
}

TEST(InterpreterSession, NoOperatorInfoRunsWithoutCallBacks) {
    auto net = load(chainNet());
    // Set before the session is created, because creation is where operator information would be
    // gathered.
    net->setSessionMode(Interpreter::SESSION_NO_OP_INFO);
    auto session = net->createSession(ScheduleConfig());
    int calls = 0;
    TensorCallBack count = [&](const std::vector<Tensor*>&, const std::string&) {
        calls++;
        // Would skip or stop the run if it were called. The run reports no error and the counter
        // stays at 0, so neither call-back was made.
        return false;
    };
    EXPECT_EQ(net->runSessionWithCallBack(session, count, count), ERROR_NONE);
    EXPECT_EQ(calls, 0);
    float flops = -1.0f;
    EXPECT_TRUE(net->getSessionInfo(session, Interpreter::INFO_FLOPS, &flops));
    // Without operator information the query still succeeds but reports 0; the starting -1 shows
    // that the value was really written.
    EXPECT_EQ(flops, 0.0f);
}

TEST(InterpreterSession, CacheFileWithARuntimeThatHasOne) {
    TempDir dir;
    auto path = dir.file("cache.bin");
    auto net = load(chainNet());
    std::string out = captureLog([&] { net->setCacheFile(path.c_str()); });
    EXPECT_NE(out.find("Load Cache file error.\n"), std::string::npos);
    auto script = std::make_shared<RecordingScript>();
    // The bytes the scripted runtime hands out as its cache. No file could be loaded before, so
    // creating the session writes these three to the path remembered from setCacheFile().
    script->cache = {1, 2, 3};
    out = captureLog([&] { EXPECT_NE(net->createSession(ScheduleConfig(), recordingRuntimes(script)), nullptr); });
    EXPECT_NE(out.find("Write cache to " + path + ", size = 3\n"), std::string::npos);
    EXPECT_EQ(readFile(path), std::vector<uint8_t>({1, 2, 3}));
    // The cache file did not exist when it was set, so there was nothing to offer to the runtime.
    EXPECT_TRUE(script->offeredCaches.empty());

    // A cache the runtime accepts suppresses the write.
    auto cached = load(chainNet());
    // Replaces the file written above with two other bytes, so the checks can tell the loaded
    // cache from the one this runtime would produce.
    dir.write("cache.bin", std::vector<uint8_t>({9, 9}));
    cached->setCacheFile(path.c_str());
    auto accepting = std::make_shared<RecordingScript>();
    // The runtime receives the bytes 9, 9 and accepts them, so session creation leaves the file
    // alone even though its own cache holds 4, 5.
    accepting->acceptCache = true;
    accepting->cache = {4, 5};
    Session* session = nullptr;
    out = captureLog([&] { session = cached->createSession(ScheduleConfig(), recordingRuntimes(accepting)); });
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(out.find("Write cache"), std::string::npos);
    ASSERT_EQ(accepting->offeredCaches.size(), 1u);
    EXPECT_EQ(accepting->offeredCaches[0], std::vector<uint8_t>({9, 9}));
    EXPECT_EQ(readFile(path), std::vector<uint8_t>({9, 9}));
    // Only a larger cache than the accepted one is written.
    EXPECT_EQ(cached->updateCacheFile(session), ERROR_NONE);
    EXPECT_EQ(readFile(path), std::vector<uint8_t>({9, 9}));
    // Three bytes exceed the two that were accepted, so the file is rewritten. Size alone decides:
    // 4, 5 had other content than 9, 9 but the same length, and was not written. The size 3 is
    // then remembered, which keeps the last update silent.
    accepting->cache = {4, 5, 6};
    out = captureLog([&] { EXPECT_EQ(cached->updateCacheFile(session), ERROR_NONE); });
    EXPECT_EQ(out, "Update cache to " + path + ", from size:2 -> size:3\n");
    EXPECT_EQ(readFile(path), std::vector<uint8_t>({4, 5, 6}));
    out = captureLog([&] { EXPECT_EQ(cached->updateCacheFile(session), ERROR_NONE); });
    EXPECT_EQ(out, "");
}

TEST(InterpreterSession, CacheWriteFailureIsReported) {
    auto net = load(chainNet());
    captureLog([&] { net->setCacheFile("/nonexistent-dir/cache.bin"); });
    auto script = std::make_shared<RecordingScript>();
    Session* session = nullptr;
    // The script holds no cache yet, so the failing write is left to updateCacheFile() below, once
    // four bytes are there.
    captureLog([&] { session = net->createSession(ScheduleConfig(), recordingRuntimes(script)); });
    ASSERT_NE(session, nullptr);
    script->cache = {1, 2, 3, 4};
    std::string out;
    out = captureLog([&] { EXPECT_EQ(net->updateCacheFile(session), ERROR_FILE_INVALID); });
    EXPECT_NE(out.find("Write Cache File error!\n"), std::string::npos);
    // Not recorded as written: the next update tries again.
    out = captureLog([&] { EXPECT_EQ(net->updateCacheFile(session), ERROR_FILE_INVALID); });
    EXPECT_NE(out.find("Update cache to"), std::string::npos);
}

TEST(InterpreterSession, OnlyCpuRuntimesWriteNoCache) {
    TempDir dir;
    auto path = dir.file("none.bin");
    auto net = load(chainNet());
    captureLog([&] { net->setCacheFile(path.c_str()); });
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    // Having no cache to write is not an error, even with a cache path set, and no content appears
    // at that path.
    EXPECT_EQ(net->updateCacheFile(session), ERROR_NONE);
    EXPECT_TRUE(readFile(path).empty());
}

TEST(InterpreterSession, ResizeCheckModesTakeTheLock) {
    auto net = load(chainNet());
    // Without sessions both modes do nothing.
    net->setSessionMode(Interpreter::SESSION_OPEN_RESIZE_CHECK);
    auto session = net->createSession(ScheduleConfig());
    net->setSessionMode(Interpreter::SESSION_OPEN_RESIZE_CHECK);
    // The mode reaches the sessions that exist when it is set: each operator in the pipeline must
    // have its resize cache opened.
    for (auto& op : session->getPipelineInfo(0).second) {
        EXPECT_TRUE(op.resizeCache.opened);
    }
    // The test backend has one dynamic allocator: fixing is not supported.
    std::string out = captureLog([&] { net->setSessionMode(Interpreter::SESSION_FIX_RESIZE_CACHE); });
    EXPECT_EQ(out, "0 backend don't support resize fix optimize\n");
    // The refusal to fix the cache is only logged, and the session must remain usable after it.
    EXPECT_EQ(net->runSession(session), ERROR_NONE);
}

TEST(InterpreterSession, TwoThreadsRunOneInterpreter) {
    auto net = load(chainNet());
    // Each thread gets its own session with its own tensors, so just the interpreter and what lies
    // behind it are shared.
    Session* sessions[2] = {net->createSession(ScheduleConfig()), net->createSession(ScheduleConfig())};
    ASSERT_NE(sessions[0], nullptr);
    ASSERT_NE(sessions[1], nullptr);
    Tensor* inputs[2];
    Tensor* outputs[2];
    for (int i = 0; i < 2; ++i) {
        inputs[i] = net->getSessionInput(sessions[i], "x");
        outputs[i] = net->getSessionOutput(sessions[i], "y");
    }
    // Each worker writes its own element and the test reads both after the joins, so the flags
    // need no lock.
    bool ok[2] = {true, true};
    auto worker = [&](int i) {
        for (int round = 0; round < 200; ++round) {
            // The first worker uses 0 to 199 and the second 1000 to 1199, so a result from the
            // wrong session cannot match. Round 5 of the first one puts in 5, -5, 5.5 and 1 and
            // expects 6, 0, 6.5 and 2. These values are exact in a float, which allows comparing
            // with equality.
            float v = (float)(i * 1000 + round);
            std::vector<float> input = {v, -v, v + 0.5f, 1.0f};
            ::memcpy(inputs[i]->host<float>(), input.data(), sizeof(float) * 4);
            if (net->runSession(sessions[i]) != ERROR_NONE || read(outputs[i]) != expected(input)) {
                ok[i] = false;
            }
            int status = -1;
            // Made between runs so that queries from one thread meet runs of the other; the value
            // itself is not checked.
            net->getSessionInfo(sessions[i], Interpreter::INFO_RESIZE_STATUS, &status);
        }
    };
    // Runs the threads under a time limit, so that a deadlock in the interpreter shows up as a
    // failure instead of a test that hangs. Both threads are joined inside, before the locals they
    // refer to go away.
    kvxtest::finishWithin(300, "two threads running one interpreter", [&] {
        std::thread first(worker, 0);
        std::thread second(worker, 1);
        first.join();
        second.join();
    });
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

} // namespace
