/*
 * Tests how the scheduler picks operators, names inputs and outputs, chooses a backend kind and
 * remembers resize inputs. Small nets are built as byte vectors and handed over by raw pointer, so
 * each vector stays alive while its net is used. Recording runtimes are passed where schedule
 * needs runtimes, and log captures check the wording of its messages. The resize cache is tested
 * apart from any net, through its open, insert, match and close calls.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <vector>
#include "core/Schedule.hpp"
#include "core/TensorUtils.hpp"
#include "support/SessionHelpers.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Keeps the order of the operators, so comparing names also checks the execution order.
std::vector<std::string> opNames(const std::vector<const Op*>& ops) {
    std::vector<std::string> names;
    for (auto op : ops) {
        names.push_back(op->name()->str());
    }
    return names;
}

std::vector<std::string> opNames(const std::vector<Schedule::OpCacheInfo>& ops) {
    std::vector<std::string> names;
    for (auto& op : ops) {
        names.push_back(op.op->name()->str());
    }
    return names;
}

// x -> A -> t -> B -> y (both ops read only their one input).
std::vector<uint8_t> twoOpChain() {
    kvxtest::NetBuilder b;
    // The input operator "in" is what writes x, so it can show up in a selection of its own.
    b.add(makeInput(b.tensor("x"), {1, 4}, "in", KVX_DATA_FORMAT_NCHW));
    b.add(reluOp({b.tensor("x")}, {b.tensor("t")}, "A"));
    b.add(reluOp({b.tensor("t")}, {b.tensor("y")}, "B"));
    return b.finish();
}

struct PathCase {
    int mode;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> selected;
};

TEST(SchedulePath, SelectsOperatorsByTensorAndByOpName) {
    auto bytes = twoOpChain();
    auto net = GetNet(bytes.data());
    // Naming x as an input leaves out "in", which writes it, whereas an empty input list reaches
    // back to it. Without outputs, tensor mode selects nothing, but op mode still selects the
    // named operator itself.
    const PathCase cases[] = {
        {ScheduleConfig::PATH_BY_TENSOR, {"x"}, {"y"}, {"A", "B"}},
        {ScheduleConfig::PATH_BY_TENSOR, {"t"}, {"y"}, {"B"}},
        {ScheduleConfig::PATH_BY_TENSOR, {}, {"t"}, {"in", "A"}},
        {ScheduleConfig::PATH_BY_TENSOR, {"x"}, {}, {}},
        {ScheduleConfig::PATH_BY_OP, {"A"}, {"B"}, {"A", "B"}},
        {ScheduleConfig::PATH_BY_OP, {"A"}, {}, {"A"}},
        {ScheduleConfig::PATH_BY_OP, {}, {"B"}, {"in", "A", "B"}},
    };
    for (auto& c : cases) {
        ScheduleConfig::RunPath path;
        path.mode = c.mode;
        path.inputs = c.inputs;
        path.outputs = c.outputs;
        EXPECT_EQ(opNames(Schedule::selectPathOps(net, path)), c.selected)
            << "mode " << c.mode << " inputs " << c.inputs.size() << " outputs " << c.outputs.size();
    }
}

TEST(SchedulePath, PathEntryBecomesThePipelineOperators) {
    auto bytes = twoOpChain();
    auto script = std::make_shared<RecordingScript>();
    auto runtimes = recordingRuntimes(script);
    ScheduleConfig config;
    config.path.mode = ScheduleConfig::PATH_BY_TENSOR;
    config.path.inputs = {"t"};
    config.path.outputs = {"y"};
    Schedule::ScheduleInfo info;
    ASSERT_TRUE(Schedule::schedule(info, GetNet(bytes.data()), {config}, runtimes));
    ASSERT_EQ(info.pipelineInfo.size(), 1u);
    EXPECT_EQ(opNames(info.pipelineInfo[0].second), std::vector<std::string>({"B"}));
    // The boundary tensor is read and not written by the path: an input.
    ASSERT_EQ(info.inputsByName.count("t"), 1u);
    // x is absent because the operators around it lie outside the path.
    EXPECT_EQ(info.inputsByName.size(), 1u);
    // Indexing would insert a missing name with an empty entry, so the count assertion above has
    // to come first.
    EXPECT_EQ(TensorUtils::getDescribe(info.inputsByName["t"])->usage, TensorDescribe::USAGE_INPUT);
}

TEST(ScheduleOutputs, SavedTensorsAndNetOutputs) {
    ensureCpuKind();
    // x -> A -> t -> B -> y; "u" is written by C from x and never read.
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {1, 4}, "in", KVX_DATA_FORMAT_NCHW));
    b.add(reluOp({b.tensor("x")}, {b.tensor("t")}, "A"));
    b.add(reluOp({b.tensor("t")}, {b.tensor("y")}, "B"));
    b.add(reluOp({b.tensor("x")}, {b.tensor("u")}, "C"));
    // Must be taken before the output is named: the two byte vectors then describe the same
    // operators and differ only in that declaration.
    auto plain = b.finish();
    b.output("u");
    auto named = b.finish();

    auto script = std::make_shared<RecordingScript>();
    auto outputsOf = [&](const std::vector<uint8_t>& bytes, std::vector<std::string> save, std::string* printed) {
        ScheduleConfig config;
        config.saveTensors = save;
        // A new info per call keeps outputs of an earlier run out of the result. The names come
        // back in alphabetical order, which the expected lists follow.
        Schedule::ScheduleInfo info;
        *printed = captureLog([&] { EXPECT_TRUE(Schedule::schedule(info, GetNet(bytes.data()), {config},
                                                                       recordingRuntimes(script))); });
        std::vector<std::string> names;
        for (auto& iter : info.outputsByName) {
            names.push_back(iter.first);
        }
        return names;
    };
    std::string printed;
    // With nothing named, the tensors that are written and never read are the outputs.
    EXPECT_EQ(outputsOf(plain, {}, &printed), std::vector<std::string>({"u", "y"}));
    // One saved name replaces that default, so u and y both drop out.
    EXPECT_EQ(outputsOf(plain, {"t"}, &printed), std::vector<std::string>({"t"}));
    EXPECT_EQ(outputsOf(named, {}, &printed), std::vector<std::string>({"u"}));
    // Saved names and the net's own outputs are merged, and an unknown name is only logged.
    EXPECT_EQ(outputsOf(named, {"t", "nope"}, &printed), std::vector<std::string>({"t", "u"}));
    EXPECT_NE(printed.find("Bad outputname: nope\n"), std::string::npos);
    // Only an unknown name: nothing explicit was found, so every written-only tensor is an output.
    EXPECT_EQ(outputsOf(plain, {"nope"}, &printed), std::vector<std::string>({"u", "y"}));
}

TEST(ScheduleType, AutoAndMissingKinds) {
    ensureCpuKind();
    ScheduleConfig config;
    config.type = FORWARD_AUTO;
    config.numThread = 3;
    std::string out = captureLog([&] { EXPECT_EQ(Schedule::getApprociateType(config), FORWARD_CPU); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(scheduleThreadCount(config, FORWARD_CPU), 3);
    // Kind 3 reports 16 although the config asks for 3, so the configured count does not reach
    // every kind unchanged.
    EXPECT_EQ(scheduleThreadCount(config, (KVXForwardType)3), 16);
    // No backend is found for kind 7, so the backup kind is used and the message prints both as
    // numbers.
    config.type = (KVXForwardType)7;
    config.backupType = FORWARD_CPU;
    out = captureLog([&] { EXPECT_EQ(Schedule::getApprociateType(config), FORWARD_CPU); });
    EXPECT_EQ(out, "Can't Find type=7 backend, use 0 instead\n");
}

TEST(ScheduleType, MakeRuntimeMessages) {
    Backend::Info info;
    info.type = (KVXForwardType)57;
    // A kind without a creator yields a null runtime and one log line, so callers have to test the
    // pointer.
    std::string out = captureLog([&] { EXPECT_EQ(makeRuntime(info), nullptr); });
    EXPECT_EQ(out, "Create Runtime Failed because no creator for 57\n");
}

TEST(Schedule, EmptyNetIsRefused) {
    NetT net;
    auto bytes = packNet(net);
    Schedule::ScheduleInfo info;
    auto script = std::make_shared<RecordingScript>();
    std::string out = captureLog(
        [&] { EXPECT_FALSE(Schedule::schedule(info, GetNet(bytes.data()), {ScheduleConfig()}, recordingRuntimes(script))); });
    EXPECT_EQ(out, "Empty net for schedule\n");
}

TEST(ScheduleResizeCache, MemoisesContentUpToTenThousandBytes) {
    // Tests both sides of the limit: 10000 bytes are still remembered, 10001 are not.
    for (size_t bytes : {(size_t)10000, (size_t)10001}) {
        // One-byte elements make the dimension equal to the byte count.
        auto shape = makeShapeTensor({(int)bytes}, KVX_DATA_FORMAT_NCHW, halide_type_t(halide_type_uint, 8));
        std::vector<uint8_t> content(bytes, 7);
        // The tensor points straight at the vector, so the later write to content changes what the
        // cache sees.
        shape->buffer().host = content.data();
        Schedule::OpResizeCache cache;
        // Marks input 0 as one whose bytes matter, and has to happen before insert so that they
        // are recorded.
        cache.addContentIndex(0);
        cache.open();
        cache.insert({shape.get()});
        bool compared = false;
        if (bytes == 10000) {
            EXPECT_TRUE(cache.match({shape.get()}, compared));
            EXPECT_TRUE(compared);
            // Changing the last byte shows that the whole content is compared, and that insert
            // kept a copy instead of the pointer.
            content[9999] = 8;
            // Reset by hand, otherwise the true from the first match would satisfy the next check.
            compared = false;
            EXPECT_FALSE(cache.match({shape.get()}, compared));
            EXPECT_TRUE(compared);
        } else {
            // Content over the limit closes the cache, so even the unchanged tensor no longer
            // matches and no bytes are compared.
            EXPECT_FALSE(cache.opened);
            EXPECT_FALSE(cache.match({shape.get()}, compared));
            EXPECT_FALSE(compared);
        }
    }
}

TEST(ScheduleResizeCache, ClosedOpenedAndShapes) {
    auto a = makeShapeTensor({1, 3, 4});
    Schedule::OpResizeCache cache;
    bool compared = false;
    // A memo that was never opened answers false and records nothing.
    cache.insert({a.get()});
    EXPECT_FALSE(cache.hasRecords);
    EXPECT_FALSE(cache.match({a.get()}, compared));
    // Closing with true makes match accept without any record or content comparison.
    cache.close(true);
    EXPECT_TRUE(cache.match({a.get()}, compared));
    EXPECT_FALSE(compared);
    // Opening ends that blanket answer, so a match needs an inserted record again.
    cache.open();
    EXPECT_FALSE(cache.match({a.get()}, compared));
    cache.insert({a.get()});
    EXPECT_TRUE(cache.match({a.get()}, compared));
    // The next four checks each differ from the record in one respect: a dimension, the layout,
    // the element type and the number of inputs.
    auto b = makeShapeTensor({1, 3, 5});
    EXPECT_FALSE(cache.match({b.get()}, compared));
    auto c = makeShapeTensor({1, 3, 4}, KVX_DATA_FORMAT_NHWC);
    EXPECT_FALSE(cache.match({c.get()}, compared));
    auto d = makeShapeTensor({1, 3, 4}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>());
    EXPECT_FALSE(cache.match({d.get()}, compared));
    EXPECT_FALSE(cache.match({a.get(), a.get()}, compared));
    // A virtual input whose shape this pass computed never matches.
    auto des = TensorUtils::getDescribe(a.get());
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->passFlags |= 4;
    EXPECT_FALSE(cache.match({a.get()}, compared));
    Schedule::OpResizeCache copy;
    cache.addContentIndex(2);
    // Carries over which inputs need their content compared but not the recorded inputs, so the
    // copy starts without a memory.
    copy.copyImmutable(cache);
    EXPECT_EQ(copy.contentIndexes, std::vector<int>({2}));
    EXPECT_FALSE(copy.hasRecords);
}

} // namespace
