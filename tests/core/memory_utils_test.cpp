/*
 * Checks the aligned allocator through its raw block layout and its refusals, then the typed
 * storage class that hands out 64-byte aligned memory and can also be given a block from outside.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <VostraKVX/KVXMemoryUtils.h>
#include "core/AutoStorage.h"

using namespace VostraKVX;

TEST(AlignedMemory, BlocksAreAlignedAndKeepTheRawPointerBeforeThem) {
    for (size_t alignment : {8u, 16u, 32u, 64u, 128u, 4096u}) {
        for (size_t size : {0u, 1u, 100u, 4097u}) {
            auto block = (uint8_t*)KVXMemoryAllocAlign(size, alignment);
            ASSERT_NE(nullptr, block);
            EXPECT_EQ(0u, (uintptr_t)block % alignment);
            auto raw = ((uint8_t**)block)[-1];
            // The slot just before the block holds the raw pointer, so the gap is at least one
            // pointer. With 8-byte pointers and alignment 64 it lies between 8 and 72 bytes.
            EXPECT_LE(raw + sizeof(void*), block);
            EXPECT_LE((size_t)(block - raw), alignment + sizeof(void*));
            memset(block, 0xab, size);
            KVXMemoryFreeAlign(block);
        }
    }
    auto zeroed = (uint8_t*)KVXMemoryCallocAlign(1000, 64);
    ASSERT_NE(nullptr, zeroed);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(0, zeroed[i]);
    }
    KVXMemoryFreeAlign(zeroed);
    KVXMemoryFreeAlign(nullptr);
}

TEST(AlignedMemory, SizesThatWouldWrapAreRefused) {
    EXPECT_EQ(nullptr, KVXMemoryAllocAlign(SIZE_MAX, 64));
    // Adding 64 gives exactly SIZE_MAX, which still fits; only the extra pointer slot makes the
    // sum wrap.
    EXPECT_EQ(nullptr, KVXMemoryAllocAlign(SIZE_MAX - 64, 64));
    EXPECT_EQ(nullptr, KVXMemoryCallocAlign(SIZE_MAX - 8, 64));
    EXPECT_EQ(nullptr, KVXMemoryAllocAlign(16, 48));
}

TEST(AutoStorage, ResetReleaseAndTakeOver) {
    AutoStorage<float> storage;
    EXPECT_EQ(nullptr, storage.get());
    ASSERT_TRUE(storage.reset(10));
    EXPECT_EQ(10, storage.size());
    EXPECT_EQ(0u, (uintptr_t)storage.get() % 64);
    storage.clear();
    EXPECT_EQ(0.0f, storage.get()[9]);
    EXPECT_FALSE(storage.reset(-1));
    // The failed reset drops the earlier ten elements.
    EXPECT_EQ(0, storage.size());
    storage.set((float*)KVXMemoryAllocAlign(8, 64), 2);
    EXPECT_EQ(2, storage.size());
    storage.release();
    EXPECT_EQ(nullptr, storage.get());
}
