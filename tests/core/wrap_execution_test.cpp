/*
 * Tests when a tensor needs wrapping for another backend, how a constant is moved or copied to it,
 * and how a copy between two devices is routed. Each test makes recording backends, ties tensors
 * to them by writing the backend into the tensor's origin describe, and then checks results,
 * pointers and the calls counted by each backend's script. A tensor's buffer is acquired before
 * data is copied from or into it.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "core/WrapExecution.hpp"
#include "support/SessionHelpers.hpp"
#include "support/ShapeHelpers.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Entry i of each vector belongs to the i-th call of make, so tests read scripts[0] for the first
// backend they made. Members are destroyed in reverse order, which lets the backends go before the
// runtimes that created them.
struct Backends {
    std::vector<std::unique_ptr<RecordingRuntime>> runtimes;
    std::vector<std::unique_ptr<Backend>> backends;
    std::vector<std::shared_ptr<RecordingScript>> scripts;

    // The returned pointer is borrowed and stays valid while this struct lives: growing the vector
    // moves the owning pointers, not the backends. Byte size and pack are set on the script before
    // the runtime receives it.
    RecordingBackend* make(int kind, int bytes = 4, int pack = 4) {
        scripts.push_back(std::make_shared<RecordingScript>());
        scripts.back()->hostBytes = bytes;
        scripts.back()->hostPack = pack;
        runtimes.emplace_back(new RecordingRuntime((KVXForwardType)kind, scripts.back()));
        backends.emplace_back(runtimes.back()->onCreate());
        return static_cast<RecordingBackend*>(backends.back().get());
    }
};

std::shared_ptr<Tensor> on(Backend* backend, KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    auto t = makeShapeTensor({1, 6, 2, 2}, format);
    // Only the backend pointer is set here, and it may be null. Tests that move data acquire the
    // buffer themselves.
    TensorUtils::getDescribeOrigin(t.get())->backend = backend;
    return t;
}

TEST(WrapExecution, NeedWrapTable) {
    Backends b;
    auto cpu = b.make(0);
    auto device = b.make(6);
    auto shared = b.make(5);
    auto packed = b.make(13, 4, 8);
    auto half = b.make(13, 2, 8);
    auto samePack = b.make(13, 4, 4);
    struct Case {
        Backend* source;
        KVX_DATA_FORMAT format;
        Backend* target;
        bool wrap;
    };
    // Kinds 0 and 5 share tensors with each other and with kind 6 in the direction listed, while 6
    // and 0 need a wrap both ways. Between host backends the pack matters only for NC4HW4: pack 4
    // against 8 wraps there but not for NCHW. A byte size of 2 against 4 wraps even for NCHW. A
    // null target still wraps a tensor that sits on the device.
    const Case cases[] = {
        {nullptr, KVX_DATA_FORMAT_NCHW, cpu, false},
        {nullptr, KVX_DATA_FORMAT_NCHW, nullptr, false},
        {cpu, KVX_DATA_FORMAT_NCHW, cpu, false},
        {device, KVX_DATA_FORMAT_NCHW, shared, false},
        {cpu, KVX_DATA_FORMAT_NC4HW4, shared, false},
        {device, KVX_DATA_FORMAT_NCHW, cpu, true},
        {cpu, KVX_DATA_FORMAT_NCHW, device, true},
        {device, KVX_DATA_FORMAT_NCHW, nullptr, true},
        {device, KVX_DATA_FORMAT_NCHW, device, false},
        {cpu, KVX_DATA_FORMAT_NC4HW4, packed, true},
        {cpu, KVX_DATA_FORMAT_NCHW, packed, false},
        {packed, KVX_DATA_FORMAT_NC4HW4, cpu, true},
        {packed, KVX_DATA_FORMAT_NHWC, nullptr, false},
        {cpu, KVX_DATA_FORMAT_NCHW, half, true},
        {cpu, KVX_DATA_FORMAT_NC4HW4, samePack, false},
    };
    int row = 0;
    for (auto& c : cases) {
        auto t = on(c.source, c.format);
        EXPECT_EQ(WrapExecution::needWrap(t.get(), c.target), c.wrap) << "row " << row;
        row++;
    }
}

TEST(WrapExecution, ConstantsAreReplacedInPlaceOrCached) {
    Backends b;
    auto cpu = b.make(0);
    auto device = b.make(6);
    // A constant loaded from the model: not mutable, not folded, not host-owned.
    auto constant = on(cpu);
    TensorUtils::getDescribe(constant.get())->usage = TensorDescribe::USAGE_CONSTANT;
    TensorUtils::getDescribe(constant.get())->mutableContent = false;
    ASSERT_TRUE(cpu->onAcquireBuffer(constant.get(), Backend::STORAGE_STATIC));
    std::map<Tensor*, std::shared_ptr<Tensor>> cache;
    // The constant already lives on the requested backend, so there is nothing to copy and the
    // result is null.
    EXPECT_EQ(WrapExecution::copyConstCache(constant.get(), cpu, cache, false), nullptr);
    // With the last argument false the constant itself moves to the device: the same pointer comes
    // back and the cache stays empty.
    EXPECT_EQ(WrapExecution::copyConstCache(constant.get(), device, cache, false), constant.get());
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(TensorUtils::getDescribeOrigin(constant.get())->backend, device);
    EXPECT_NE(TensorUtils::getDescribe(constant.get())->passFlags & 2, 0u);
    // After the move the dimensions must point into the tensor's own describe, otherwise the shape
    // could not be read reliably.
    EXPECT_EQ(constant->buffer().dim, TensorUtils::getDescribe(constant.get())->dimStorage);
    EXPECT_EQ(constant->shape(), std::vector<int>({1, 6, 2, 2}));
    // Now marked as replaced, a second copy lands in the cache.
    auto again = WrapExecution::copyConstCache(constant.get(), device, cache, false);
    EXPECT_NE(again, constant.get());
    EXPECT_EQ(cache.size(), 1u);

    auto kept = on(cpu);
    TensorUtils::getDescribe(kept.get())->usage = TensorDescribe::USAGE_CONSTANT;
    TensorUtils::getDescribe(kept.get())->mutableContent = false;
    ASSERT_TRUE(cpu->onAcquireBuffer(kept.get(), Backend::STORAGE_STATIC));
    std::map<Tensor*, std::shared_ptr<Tensor>> forbidden;
    // The last argument true forbids replacing in place, so the device gets a separate tensor and
    // the original stays on the CPU backend.
    auto copy = WrapExecution::copyConstCache(kept.get(), device, forbidden, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, kept.get());
    // The count is taken before the second request, which must be answered from the cache without
    // acquiring another buffer.
    size_t acquisitions = device->acquired.size();
    EXPECT_EQ(WrapExecution::copyConstCache(kept.get(), device, forbidden, true), copy);
    EXPECT_EQ(device->acquired.size(), acquisitions);
    EXPECT_EQ(TensorUtils::getDescribeOrigin(kept.get())->backend, cpu);
}

TEST(WrapExecution, CopiesGoThroughTheCpuBetweenDevices) {
    Backends b;
    auto cpu = b.make(0);
    auto first = b.make(6);
    auto second = b.make(11);
    auto source = on(first);
    auto target = WrapExecution::makeCopyTensor(source.get(), second);
    EXPECT_EQ(target->shape(), source->shape());
    EXPECT_EQ(TensorUtils::getDescribeOrigin(target.get())->backend, second);
    ASSERT_TRUE(first->onAcquireBuffer(source.get(), Backend::STORAGE_STATIC));
    ASSERT_TRUE(second->onAcquireBuffer(target.get(), Backend::STORAGE_STATIC));
    source->host<float>()[5] = 3.5f;
    std::unique_ptr<Execution> copy(WrapExecution::makeCopyExecution(second, cpu));
    ASSERT_EQ(copy->onResize({source.get()}, {target.get()}), ERROR_NONE);
    // The CPU script already holds one free after onResize, before anything has been executed.
    EXPECT_EQ(b.scripts[0]->count("free t-1"), 1);
    ASSERT_EQ(copy->onExecute({source.get()}, {target.get()}), ERROR_NONE);
    // Each device copies once, and the value written at index 5 has to arrive unchanged in the
    // target.
    EXPECT_EQ(b.scripts[1]->count("copy"), 1);
    EXPECT_EQ(b.scripts[2]->count("copy"), 1);
    EXPECT_EQ(target->host<float>()[5], 3.5f);
    // With a CPU side the device side copies once.
    auto host = on(cpu);
    ASSERT_TRUE(cpu->onAcquireBuffer(host.get(), Backend::STORAGE_STATIC));
    ASSERT_EQ(copy->onResize({host.get()}, {target.get()}), ERROR_NONE);
    ASSERT_EQ(copy->onExecute({host.get()}, {target.get()}), ERROR_NONE);
    EXPECT_EQ(b.scripts[0]->count("copy"), 0);
    // Counts add up over the whole test: one copy from the earlier device run plus one from this
    // run makes 2.
    EXPECT_EQ(b.scripts[2]->count("copy"), 2);
}

} // namespace
