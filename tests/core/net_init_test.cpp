/*
 * Exercises the steps that turn a serialized net into tensors and pipeline entries. Constants are
 * filled first through a backend, then the remaining tensors get shape, format, regions and
 * quantization, and finally operators are turned into cache infos or used to mark which tensors
 * are inputs and outputs. These steps share one tensor vector indexed as in the net, and the usage
 * stored in a tensor's describe carries decisions from one step to the next. A recording backend
 * lets the tests see which storage type was requested.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <memory>
#include <vector>
#include "core/NetInit.hpp"
#include "core/TensorUtils.hpp"
#include "support/SessionHelpers.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestBackend.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Member order matters: the runtime is built from the script and the backend from the runtime.
// Destruction runs in reverse, so the tensors go before the backend that gave them memory.
struct ConstFixture {
    std::shared_ptr<RecordingScript> script = std::make_shared<RecordingScript>();
    RecordingRuntime runtime{FORWARD_CPU, script};
    std::unique_ptr<Backend> backend{runtime.onCreate()};
    std::vector<std::shared_ptr<Tensor>> tensors;

    bool init(const std::vector<uint8_t>& bytes, ErrorCode& code) {
        return initConstTensors(tensors, GetNet(bytes.data()), backend.get(), code, nullptr);
    }
    // The tensor of a net holding one Const of `blob`; null when init fails.
    Tensor* initOne(BlobT blob, const char* name) {
        // The model bytes die when this returns, while the tensor lives on in the fixture. Callers
        // read its host data afterwards, so constant content must not point into those bytes.
        kvxtest::NetBuilder b;
        b.add(makeOp(OpType_Const, {}, {b.tensor(name)}, std::move(blob), name));
        auto bytes = b.finish();
        ErrorCode code = ERROR_NONE;
        return init(bytes, code) ? tensors[0].get() : nullptr;
    }
};

TEST(NetInit, ConstantsWithZeroExtentGetNoMemory) {
    kvxtest::NetBuilder b;
    b.add(makeConst(b.tensor("empty"), {1, 3, 0}, {}, "empty"));
    b.add(makeConst(b.tensor("full"), {2}, {1.5f, -2.0f}, "full"));
    auto bytes = b.finish();
    ConstFixture f;
    ErrorCode code = ERROR_NONE;
    ASSERT_TRUE(f.init(bytes, code));
    ASSERT_EQ(f.tensors.size(), 2u);
    auto empty = f.tensors[0].get();
    EXPECT_EQ(empty->dimensions(), 3);
    EXPECT_EQ(empty->length(2), 0);
    // The shape {1, 3, 0} is kept and the tensor still counts as a constant, but no memory object
    // is attached. Code that reads constants has to allow for this.
    EXPECT_EQ(TensorUtils::getDescribeOrigin(empty)->memory.get(), nullptr);
    EXPECT_EQ(TensorUtils::getDescribe(empty)->usage, TensorDescribe::USAGE_CONSTANT);
    EXPECT_FALSE(TensorUtils::getDescribe(empty)->mutableContent);
    auto full = f.tensors[1].get();
    ASSERT_NE(full->host<float>(), nullptr);
    EXPECT_EQ(full->host<float>()[0], 1.5f);
    EXPECT_EQ(full->host<float>()[1], -2.0f);
    EXPECT_EQ(TensorUtils::getDescribeOrigin(full)->backend, f.backend.get());
    EXPECT_EQ(static_cast<RecordingBackend*>(f.backend.get())->acquired[full], Backend::STORAGE_STATIC);
}

TEST(NetInit, ConstantWrittenLaterBecomesTrainable) {
    // Operators are taken in list order. A write that comes after the Const turns the tensor
    // trainable; a write listed before it leaves the usage at constant.
    for (bool writerFirst : {false, true}) {
        kvxtest::NetBuilder b;
        int c = b.tensor("c");
        auto writer = reluOp({b.tensor("x")}, {c}, "w");
        auto constant = makeConst(c, {1}, {3.0f}, "c");
        if (writerFirst) {
            b.add(std::move(writer)).add(std::move(constant));
        } else {
            b.add(std::move(constant)).add(std::move(writer));
        }
        auto bytes = b.finish();
        ConstFixture f;
        ErrorCode code = ERROR_NONE;
        ASSERT_TRUE(f.init(bytes, code));
        EXPECT_EQ(TensorUtils::getDescribe(f.tensors[c].get())->usage,
                  writerFirst ? TensorDescribe::USAGE_CONSTANT : TensorDescribe::USAGE_TRAINABLE);
    }
}

TEST(NetInit, HalfConstantsWiden) {
    BlobT blob;
    blob.dims = {4};
    blob.dataType = DataType_HALF;
    // 1.0, -2.0, 65504, smallest subnormal; little-endian.
    blob.uint8s = {0x00, 0x3c, 0x00, 0xc0, 0xff, 0x7b, 0x01, 0x00};
    ConstFixture f;
    auto t = f.initOne(std::move(blob), "h");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->getType(), halide_type_of<float>());
    EXPECT_EQ(t->host<float>()[0], 1.0f);
    EXPECT_EQ(t->host<float>()[1], -2.0f);
    EXPECT_EQ(t->host<float>()[2], 65504.0f);
    // The last two bytes form 0x0001, the half value 2^-24. It is a normal number as a float, so
    // widening must keep it exactly and not flush it to zero.
    EXPECT_EQ(t->host<float>()[3], ldexpf(1.0f, -24));
}

TEST(NetInit, BoolConstantsAreInt32FromTheirInt32s) {
    BlobT blob;
    blob.dims = {4};
    blob.dataType = DataType_BOOL;
    blob.int32s = {1, 0, 0, 1};
    ConstFixture f;
    auto t = f.initOne(std::move(blob), "mask");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->getType(), halide_type_of<int32_t>());
    // Four elements of four bytes each: the bools are widened, not packed into single bytes.
    ASSERT_EQ(t->size(), 16);
    EXPECT_EQ((std::vector<int32_t>(t->host<int32_t>(), t->host<int32_t>() + 4)), (std::vector<int32_t>{1, 0, 0, 1}));
}

TEST(NetInit, HalfConstantWithoutDataFails) {
    // The blob declares two elements but carries no bytes for them. Init must report this through
    // both the return value and the code.
    BlobT blob;
    blob.dims = {2};
    blob.dataType = DataType_HALF;
    kvxtest::NetBuilder b;
    b.add(makeOp(OpType_Const, {}, {b.tensor("h")}, std::move(blob), "h"));
    auto bytes = b.finish();
    ConstFixture f;
    ErrorCode code = ERROR_NONE;
    EXPECT_FALSE(f.init(bytes, code));
    EXPECT_EQ(code, ERROR_INVALID_VALUE);
}

TEST(NetInit, InputShapesAllowMinusOneOnlyInTheBatch) {
    struct Case {
        std::vector<int> dims;
        std::vector<int> expected;
        bool known;
    };
    // The last column is the expected return value of initTensors. A -1 in the first dimension
    // becomes 1 and counts as known; a -1 elsewhere, or a -2 even in the first place, is kept as
    // it is and makes the result false. Empty dims describe a scalar, whose shape is known.
    const Case cases[] = {
        {{-1, 3, 224, 224}, {1, 3, 224, 224}, true},
        {{1, -1, 224, 224}, {1, -1, 224, 224}, false},
        {{-2, 3}, {-2, 3}, false},
        {{}, {}, true},
    };
    for (auto& c : cases) {
        kvxtest::NetBuilder b;
        b.add(makeInput(b.tensor("x"), c.dims, "x"));
        auto bytes = b.finish();
        std::vector<std::shared_ptr<Tensor>> tensors(1);
        EXPECT_EQ(initTensors(tensors, GetNet(bytes.data())), c.known);
        EXPECT_EQ(tensors[0]->shape(), c.expected);
        EXPECT_EQ(TensorUtils::getDescribe(tensors[0].get())->format, KVX_DATA_FORMAT_NC4HW4);
        EXPECT_EQ(TensorUtils::getDescribe(tensors[0].get())->tensorIndex, 0);
    }
}

TEST(NetInit, QuantInfoAndStaticShapes) {
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {1, 4}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(makeConst(b.tensor("c"), {1}, {1.0f}, "c"));
    b.add(binaryOp(BinaryOpOperation_ADD, {b.tensor("x"), b.tensor("c")}, {b.tensor("y")}, "add"));
    auto& net = b.net();
    // One shape per tensor index: x, c, y. The first two deliberately disagree with the op's {1,
    // 4} and the blob's {1}, so the checks below show which source wins.
    makeStatic(net, {{2, 2}, {5, 5}, {1, 4}});
    std::unique_ptr<TensorRegionT> region(new TensorRegionT);
    region->src.reset(new TensorViewT);
    region->src->offset = 1;
    region->src->stride = {4, 2, 1};
    region->dst.reset(new TensorViewT);
    region->dst->stride = {4, 4, 1};
    region->size = {1, 1, 3};
    // A region names its source by tensor index in the model; after loading it must be a pointer
    // to that tensor.
    region->origin = 0;
    net.tensorInfos[2]->regions.emplace_back(std::move(region));
    net.tensorInfos[2]->quantInfo.reset(new TensorQuantInfoT);
    net.tensorInfos[2]->quantInfo->scale = 0.5f;
    auto bytes = b.finish();
    ConstFixture f;
    ErrorCode code = ERROR_NONE;
    // Constants go first because initTensors runs over the same vector and has to recognise them
    // to leave their shape alone.
    ASSERT_TRUE(f.init(bytes, code));
    EXPECT_TRUE(initTensors(f.tensors, GetNet(bytes.data())));
    // The input's own dims win only until the static shapes: its usage is still normal here.
    EXPECT_EQ(f.tensors[0]->shape(), std::vector<int>({2, 2}));
    // Constants keep the shape of their blob.
    EXPECT_EQ(f.tensors[1]->shape(), std::vector<int>({1}));
    auto y = TensorUtils::getDescribe(f.tensors[2].get());
    EXPECT_EQ(f.tensors[2]->shape(), std::vector<int>({1, 4}));
    ASSERT_EQ(y->regions.size(), 1u);
    EXPECT_EQ(y->regions[0].origin, f.tensors[0].get());
    EXPECT_EQ(y->regions[0].source.offset, 1);
    EXPECT_EQ(y->regions[0].size[2], 3);
    // Carrying a region does not by itself make y a virtual tensor; its storage kind stays with
    // the backend.
    EXPECT_EQ(y->storageKind, TensorDescribe::MEMORY_FROM_BACKEND);
    ASSERT_NE(y->quantization, nullptr);
    EXPECT_EQ(y->quantization->scale, 0.5f);
    // Only the scale was set above, so the range -128 to 127 comes from the defaults.
    EXPECT_EQ(y->quantization->min, -128.0f);
    EXPECT_EQ(y->quantization->max, 127.0f);
}

TEST(NetInit, NeedComputeOpAndPipelineInfos) {
    OpT untyped;
    untyped.outputIndexes = {0};
    // The type was never set, and such an op must still be treated as needing computation. The
    // temporary buffer lives until the end of this statement, long enough for the call.
    EXPECT_TRUE(needComputeOp(OpBuffer(untyped).op()));
    kvxtest::NetBuilder b;
    b.add(makeInput(b.tensor("x"), {1}, "x"));
    b.add(makeConst(b.tensor("c"), {1}, {1.0f}, "c"));
    b.add(binaryOp(BinaryOpOperation_ADD, {b.tensor("x"), b.tensor("c")}, {b.tensor("y")}, "add"));
    auto bytes = b.finish();
    auto net = GetNet(bytes.data());
    // These pointers refer into the model bytes, so the bytes must outlive the list and whatever
    // is built from it.
    std::vector<const Op*> ops(net->oplist()->begin(), net->oplist()->end());
    EXPECT_FALSE(needComputeOp(ops[0]));
    EXPECT_FALSE(needComputeOp(ops[1]));
    EXPECT_TRUE(needComputeOp(ops[2]));
    std::vector<std::shared_ptr<Tensor>> tensors(3);
    initTensors(tensors, net);
    std::vector<Schedule::OpCacheInfo> infos;
    initPipelineInfosFromOps(infos, ops, tensors);
    // Three operators go in and one entry comes out, since Input and Const need no computing.
    // Their tensors still appear as inputs of the add.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].inputs, std::vector<Tensor*>({tensors[0].get(), tensors[1].get()}));
    EXPECT_EQ(infos[0].outputs, std::vector<Tensor*>({tensors[2].get()}));
    EXPECT_EQ(infos[0].type, 0);
    EXPECT_FALSE(infos[0].resizeCache.opened);
}

TEST(NetInit, CollectOpTensorsMarksInputsAndOutputs) {
    // A: {t0} -> {t1}; B: {t1, c} -> {t2}; c a constant.
    kvxtest::NetBuilder b;
    b.add(reluOp({0}, {1}, "A"));
    b.add(binaryOp(BinaryOpOperation_ADD, {1, 3}, {2}, "B"));
    b.net().tensorName = {"t0", "t1", "t2", "c"};
    auto bytes = b.finish();
    auto net = GetNet(bytes.data());
    std::vector<std::shared_ptr<Tensor>> tensors(4);
    initTensors(tensors, net);
    // The net has no Const op for c, so its usage is set by hand. This must happen before the
    // collection, which would otherwise see a tensor that is read but never written, just like t0.
    TensorUtils::getDescribe(tensors[3].get())->usage = TensorDescribe::USAGE_CONSTANT;
    std::vector<const Op*> ops(net->oplist()->begin(), net->oplist()->end());
    collectOpTensors(tensors, ops, false);
    auto usage = [&](int i) { return TensorUtils::getDescribe(tensors[i].get())->usage; };
    // t0 is only read and t2 only written, which makes them input and output. t1 is written by A
    // and read by B, so it stays normal.
    EXPECT_EQ(usage(0), TensorDescribe::USAGE_INPUT);
    EXPECT_EQ(usage(1), TensorDescribe::USAGE_NORMAL);
    EXPECT_EQ(usage(2), TensorDescribe::USAGE_OUTPUT);
    EXPECT_EQ(usage(3), TensorDescribe::USAGE_CONSTANT);
}

TEST(NetInit, CollectOpTensorsCountsRegionsOfStaticNets) {
    std::vector<std::shared_ptr<Tensor>> tensors;
    for (int i = 0; i < 3; ++i) {
        tensors.emplace_back(new Tensor(4, Tensor::DIMENSION_NCHW));
    }
    // t1's content is a region of t0; no operator is listed.
    Tensor::InsideDescribe::Region region;
    // With the last argument true, the region counts as t1 being written from t0, even with an
    // empty operator list. t2 takes part in no region and keeps its normal usage.
    region.origin = tensors[0].get();
    TensorUtils::getDescribe(tensors[1].get())->regions.push_back(region);
    collectOpTensors(tensors, {}, true);
    EXPECT_EQ(TensorUtils::getDescribe(tensors[0].get())->usage, TensorDescribe::USAGE_INPUT);
    EXPECT_EQ(TensorUtils::getDescribe(tensors[1].get())->usage, TensorDescribe::USAGE_OUTPUT);
    EXPECT_EQ(TensorUtils::getDescribe(tensors[2].get())->usage, TensorDescribe::USAGE_NORMAL);
}

} // namespace
