/*
 * Checks an allocator that first plans memory and only later obtains it. Allocating and freeing
 * chunks builds the plan, compute() turns it into one arena in the shared buffer, and a call-back
 * then reports a base and an offset for each attached tensor. Tensors whose lifetimes do not
 * overlap may share bytes. A plan can be computed only when every chunk has been freed, so the
 * tests free everything first, except where they check that rule.
 */
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "core/BufferAllocator.hpp"

using namespace VostraKVX;

namespace {

// Records every address call-back by tensor.
struct DeferFixture : public ::testing::Test {
    DeferFixture() : buffer(BufferAllocator::Allocator::createDefault()) {
        // The call-back writes to members of the fixture. The allocator is created in the
        // constructor body, when all of them already exist.
        allocator.reset(new DeferBufferAllocator(&buffer, 64, [this](uint8_t* base, size_t offset, Tensor* t) {
            calls++;
            addresses[t] = std::make_pair(base, offset);
        }));
    }
    // Distinct tensors for the call-back to report.
    Tensor* key(int i) {
        return &keys[i];
    }
    // The tensor is attached to the chunk right after planning, as the call-back reports addresses
    // by tensor. With noReuse the chunk must not take over freed memory.
    MemChunk alloc(size_t size, int tensor, bool noReuse = false) {
        auto chunk = allocator->alloc(size, noReuse);
        chunk.attach(key(tensor));
        return chunk;
    }
    size_t offsetOf(int tensor) {
        // at() throws for a tensor that was never reported, so this is for use after a successful
        // compute().
        return addresses.at(key(tensor)).second;
    }

    SingleBufferWithAllocator buffer;
    std::unique_ptr<DeferBufferAllocator> allocator;
    std::map<Tensor*, std::pair<uint8_t*, size_t>> addresses;
    int calls = 0;
    Tensor keys[16];
};

} // namespace

TEST_F(DeferFixture, FusesFreedChunksIntoOneArena) {
    auto a = alloc(100, 0);
    auto b = alloc(200, 1);
    // Before compute() a chunk has no base address, only its node in the plan, and it still counts
    // as valid.
    EXPECT_TRUE(a.invalid() == false && a.base == nullptr && a.node != nullptr);
    EXPECT_TRUE(allocator->free(a));
    EXPECT_TRUE(allocator->free(b));
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    // Sizes are rounded up to the alignment of 64: 100 becomes 128 and 200 becomes 256, together
    // 384.
    EXPECT_EQ(allocator->totalSize(), 384u);
    EXPECT_EQ(buffer.totalSize(), 384u);
    EXPECT_EQ(offsetOf(0), 0u);
    EXPECT_EQ(offsetOf(1), 128u);
    EXPECT_EQ(addresses.at(key(0)).first, buffer.current().ptr());
    // The chunk's own address follows the plan.
    EXPECT_EQ(b.ptr(), buffer.current().ptr() + 128);
}

TEST_F(DeferFixture, ReusesAFreedChunk) {
    auto a = alloc(128, 0);
    allocator->free(a);
    auto b = alloc(64, 1);
    // The 64 bytes fit into the freed 128, so the plan hands out the same node and the arena does
    // not grow.
    EXPECT_EQ(b.node, a.node);
    allocator->free(b);
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    EXPECT_EQ(allocator->totalSize(), 128u);
    EXPECT_EQ(offsetOf(0), 0u);
    EXPECT_EQ(offsetOf(1), 0u);
}

TEST_F(DeferFixture, GrowsTheLargestFreeNode) {
    auto a = alloc(64, 0);
    allocator->free(a);
    auto b = alloc(256, 1);
    allocator->free(b);
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    // The free 64 bytes are too small for 256, so that node is enlarged. Adding a new one would
    // have given 64 + 256 = 320.
    EXPECT_EQ(allocator->totalSize(), 256u);
}

TEST_F(DeferFixture, LifetimesThatOverlapGetDisjointMemory) {
    auto a = alloc(64, 0);
    auto b = alloc(64, 1);
    allocator->free(a);
    auto c = alloc(64, 2);  // a's place
    allocator->free(b);
    // At this point b's 64 bytes are free and could have been enlarged. Without reuse, d goes
    // behind both existing chunks, at 128, and the total is 128 + 192 = 320.
    auto d = alloc(192, 3, true);  // never reuses
    allocator->free(c);
    allocator->free(d);
    ASSERT_EQ(allocator->compute(), ERROR_NONE);
    EXPECT_EQ(allocator->totalSize(), 320u);
    EXPECT_EQ(offsetOf(2), offsetOf(0));
    EXPECT_NE(offsetOf(1), offsetOf(0));
    EXPECT_EQ(offsetOf(3), 128u);
}

TEST_F(DeferFixture, BarrierDelaysReuse) {
    allocator->barrierBegin();
    auto a = alloc(128, 0);
    // Inside a barrier the free is accepted, but the memory is not offered again until
    // barrierEnd(). So b gets a node of its own and the arena needs 2 * 128 bytes.
    EXPECT_TRUE(allocator->free(a));
    auto b = alloc(128, 1);
    EXPECT_NE(b.node, a.node);
    allocator->barrierEnd();
    allocator->free(b);
    ASSERT_EQ(allocator->compute(), ERROR_NONE);
    EXPECT_EQ(allocator->totalSize(), 256u);
    EXPECT_NE(offsetOf(0), offsetOf(1));
}

TEST_F(DeferFixture, APlanThatDidNotFuseIsAnError) {
    // Nothing planned: nothing to do.
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    // Allocated and never freed.
    alloc(100, 0);
    EXPECT_EQ(allocator->compute(), ERROR_INVALID_VALUE);
    // One still allocated beside a free one.
    auto b = alloc(100, 1);
    alloc(100, 2);
    allocator->free(b);
    EXPECT_EQ(allocator->compute(), ERROR_INVALID_VALUE);
    EXPECT_EQ(calls, 0);
    // After a failed compute() there is no arena to hand out: apply() reports no error, calls
    // nobody back and leaves the buffer empty.
    EXPECT_EQ(allocator->apply(), ERROR_NONE);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(buffer.totalSize(), 0u);
}

TEST_F(DeferFixture, ApplyOnlyRewritesWhenTheBufferChanged) {
    auto a = alloc(100, 0);
    auto b = alloc(300, 1);
    allocator->free(a);
    allocator->free(b);
    ASSERT_EQ(allocator->compute(), ERROR_NONE);
    // compute() applies the plan itself, with one call for each of the two tensors. Repeating
    // apply() or compute() on an unchanged buffer adds no calls.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(allocator->apply(), ERROR_NONE);
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    EXPECT_EQ(calls, 2);

    // Someone else grows the shared buffer: every tensor gets its new address.
    ASSERT_EQ(buffer.realloc(100000, 64), ERROR_NONE);
    EXPECT_EQ(allocator->apply(), ERROR_NONE);
    // Two more calls, one for each tensor. The base is new while the offsets stay as planned.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(addresses.at(key(0)).first, buffer.current().ptr());
    EXPECT_EQ(offsetOf(1), 128u);
}

TEST_F(DeferFixture, TensorsDestroyedBeforeTheirPlanIsAppliedAreSkipped) {
    auto a = alloc(100, 0);
    // On the heap, so that it can be destroyed while its chunk is still part of the plan.
    std::unique_ptr<Tensor> scratch(new Tensor(1));
    auto b = allocator->alloc(200, false);
    b.attach(scratch.get());
    // Kept as a number: a freed pointer must not be used, not even compared.
    const uintptr_t gone = (uintptr_t)scratch.get();
    scratch.reset();
    allocator->free(a);
    allocator->free(b);
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    EXPECT_EQ(1u, addresses.count(key(0)));
    for (auto& entry : addresses) {
        EXPECT_NE((uintptr_t)entry.first, gone) << "a destroyed tensor was given an address";
    }
}

TEST_F(DeferFixture, FreeWithoutNodeAndReset) {
    EXPECT_FALSE(allocator->free(MemChunk()));
    auto a = alloc(64, 0);
    EXPECT_TRUE(allocator->free(a));
    // The first free already gave the node back, so a second one is refused and must not disturb
    // the plan.
    EXPECT_FALSE(allocator->free(a));
    // Unlike reset(), release(false) keeps the plan, which can still be computed to its 64 bytes.
    allocator->release(false);
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    EXPECT_EQ(allocator->totalSize(), 64u);
    allocator->reset();
    EXPECT_EQ(allocator->totalSize(), 0u);
    auto b = alloc(256, 1);
    allocator->free(b);
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    // The total is 256 and not 320, so nothing of the plan before the reset is left.
    EXPECT_EQ(allocator->totalSize(), 256u);
}

// A chunk that outlived its plan (the allocator was reset since) or that another
// allocator planned names a node this plan does not hold: freeing it touches nothing.
TEST_F(DeferFixture, ChunksOfAnotherPlanAreNotFreed) {
    auto old = alloc(64, 0);
    allocator->reset();
    auto fresh = alloc(128, 1);
    EXPECT_FALSE(allocator->free(old));
    DeferBufferAllocator other(&buffer, 64);
    // The second allocator shares the buffer but has its own plan, and only that plan accepts the
    // chunk back.
    auto foreign = other.alloc(32);
    EXPECT_FALSE(allocator->free(foreign));
    EXPECT_TRUE(other.free(foreign));
    EXPECT_TRUE(allocator->free(fresh));
    EXPECT_EQ(allocator->compute(), ERROR_NONE);
    EXPECT_EQ(allocator->totalSize(), 128u);
}

TEST(DeferBufferAllocator, DefaultCallbackSetsHostAddresses) {
    SingleBufferWithAllocator buffer(BufferAllocator::Allocator::createDefault());
    DeferBufferAllocator allocator(&buffer, 64);
    std::unique_ptr<Tensor> t0(Tensor::createDevice<float>({4, 4}));
    std::unique_ptr<Tensor> t1(Tensor::createDevice<float>({8}));
    // 16 floats take 64 bytes and 8 floats take 32, so the second tensor starts at 64.
    auto c0 = allocator.alloc(t0->usize());
    c0.attach(t0.get());
    auto c1 = allocator.alloc(t1->usize());
    c1.attach(t1.get());
    allocator.free(c0);
    allocator.free(c1);
    ASSERT_EQ(allocator.compute(), ERROR_NONE);
    EXPECT_EQ(t0->host<uint8_t>(), buffer.current().ptr());
    EXPECT_EQ(t1->host<uint8_t>(), buffer.current().ptr() + 64);
    // Detach before the tensors go: their memory belongs to the buffer.
    t0->buffer().host = nullptr;
    t1->buffer().host = nullptr;
}

TEST(DeferBufferAllocator, ArenaFailureIsOutOfMemory) {
    struct Failing : public BufferAllocator::Allocator {
        MemChunk onAlloc(size_t, size_t) override {
            return MemChunk();
        }
        void onRelease(MemChunk) override {
        }
    };
    SingleBufferWithAllocator buffer(std::make_shared<Failing>());
    DeferBufferAllocator allocator(&buffer, 64);
    // Planning asks for no memory, so the failing allocator is noticed only in compute().
    allocator.free(allocator.alloc(64));
    EXPECT_EQ(allocator.compute(), ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(buffer.totalSize(), 0u);
}
