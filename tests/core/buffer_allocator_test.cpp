/*
 * Checks the host allocators by watching the requests they pass on to the source beneath them.
 * CountingSource records sizes and releases over a real heap, so a test can tell whether a request
 * was served from a freed piece or needed new memory. The eager allocator goes through splitting,
 * merging, alignment, groups and a random run; then come a single growing buffer, an allocator fed
 * by another one, and a source that keeps its chunks in mapped files. The two numbers after an
 * eager allocator's source are its default alignment and the minimum size it requests.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "core/BufferAllocator.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// A heap source that records what it is asked for.
class CountingSource : public BufferAllocator::Allocator {
public:
    MemChunk onAlloc(size_t size, size_t align) override {
        // Recorded before the failure check, so refused requests are counted as well.
        allocs.push_back(size);
        if (fail) {
            return MemChunk();
        }
        return mHeap->onAlloc(size, align);
    }
    void onRelease(MemChunk chunk) override {
        releases++;
        mHeap->onRelease(chunk);
    }
    std::vector<size_t> allocs;
    int releases = 0;
    bool fail = false;

private:
    std::shared_ptr<Allocator> mHeap = Allocator::createDefault();
};

struct EagerFixture : public ::testing::Test {
    std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
};

// Meaningful only when both chunks lie in one block of the source and chunk does not start before
// root; otherwise the difference wraps to a huge value.
size_t offsetIn(const MemChunk& chunk, const MemChunk& root) {
    return (size_t)(chunk.ptr() - root.ptr());
}

} // namespace

TEST_F(EagerFixture, SplitsAFreedNodeAndMergesItBack) {
    EagerBufferAllocator allocator(source, 64, 0);
    auto a = allocator.alloc(100);
    ASSERT_FALSE(a.invalid());
    // With a minimum of 0 the source is asked for exactly 100 bytes; rounding to 64 decides only
    // where a block is split.
    EXPECT_EQ(source->allocs, std::vector<size_t>{100});
    EXPECT_EQ(allocator.totalSize(), 100u);
    ASSERT_TRUE(allocator.free(a));

    // 60 rounds up to 64 < 100: a 64-byte piece and a 36-byte free remainder.
    auto b = allocator.alloc(60);
    EXPECT_EQ(b.ptr(), a.ptr());
    EXPECT_EQ(allocator.freeSize(), 36u);
    auto c = allocator.alloc(30);
    // 30 would round to 64, more than the 36 bytes left, so the remainder is handed out unsplit
    // and nothing stays free.
    EXPECT_EQ(offsetIn(c, a), 64u);
    EXPECT_EQ(allocator.freeSize(), 0u);
    EXPECT_EQ(source->allocs.size(), 1u);

    // Both pieces back: the root is whole again, and dropping unused memory returns it.
    EXPECT_TRUE(allocator.free(c));
    EXPECT_TRUE(allocator.free(b));
    EXPECT_EQ(allocator.freeSize(), 100u);
    // b was merged into the root, so freeing it a second time is refused.
    EXPECT_FALSE(allocator.free(b));
    allocator.release(false);
    EXPECT_EQ(allocator.totalSize(), 0u);
    EXPECT_EQ(source->releases, 1);
}

TEST_F(EagerFixture, MergesRecursivelyUpToTheRoot) {
    EagerBufferAllocator allocator(source, 64, 0);
    auto root = allocator.alloc(1024);
    allocator.free(root);
    // Split the root, then split its remainder again.
    auto p1 = allocator.alloc(128);
    auto p2 = allocator.alloc(256);
    auto p3 = allocator.alloc(64);
    EXPECT_EQ(offsetIn(p2, root), 128u);
    EXPECT_EQ(offsetIn(p3, root), 384u);
    // p3 comes last so that nothing can merge before it: then 64 + 576 gives 640, with p2 896, and
    // with p1 the full 1024.
    for (auto chunk : {p2, p1, p3}) {
        EXPECT_TRUE(allocator.free(chunk));
    }
    EXPECT_EQ(allocator.freeSize(), 1024u);
    // A free size of 1024 could also be the sum of loose pieces; serving 1024 bytes without a new
    // source request proves one whole block.
    auto whole = allocator.alloc(1024);
    EXPECT_EQ(whole.ptr(), root.ptr());
    EXPECT_EQ(source->allocs.size(), 1u);
}

TEST_F(EagerFixture, MinimumChunkSplitsAtAnAlignedSize) {
    EagerBufferAllocator allocator(source, 64, 4096);
    std::vector<MemChunk> chunks;
    for (size_t size : {100, 1, 63, 65, 200}) {
        auto chunk = allocator.alloc(size);
        ASSERT_FALSE(chunk.invalid());
        EXPECT_EQ((uintptr_t)chunk.ptr() % 64, 0u) << size;
        chunks.push_back(chunk);
    }
    // The sizes round to 128, 64, 64, 128 and 256, together 640, so one request of the minimum
    // size covers them all.
    EXPECT_EQ(source->allocs, std::vector<size_t>{4096});
    EXPECT_EQ(allocator.totalSize(), 4096u);
    EXPECT_EQ(offsetIn(chunks[1], chunks[0]), 128u);
    for (auto& chunk : chunks) {
        EXPECT_TRUE(allocator.free(chunk));
    }
    EXPECT_EQ(allocator.freeSize(), 4096u);
}

TEST_F(EagerFixture, RequestedAlignment) {
    EagerBufferAllocator allocator(source, 64, 1024);
    auto first = allocator.alloc(64);
    // A divisor of the default adds nothing.
    auto small = allocator.alloc(16, false, 16);
    EXPECT_EQ(offsetIn(small, first), 64u);
    auto pad = allocator.alloc(64);
    EXPECT_EQ(pad.offset, 128u);
    // 128 under 64: the start is padded to a multiple of 128, the piece covers the pad.
    auto wide = allocator.alloc(100, false, 128);
    // The last piece ended at 192, and the next multiple of 128 is 256. The offset within the
    // block is what gets aligned, so the address follows only if the block itself is aligned that
    // far.
    EXPECT_EQ(wide.offset, 256u);
    auto next = allocator.alloc(64);
    // The padded piece runs from 192 to 384: 64 bytes of pad and 100 rounded up to 128.
    EXPECT_EQ(next.offset, 384u);
    for (auto c : {first, small, pad, wide, next}) {
        EXPECT_TRUE(allocator.free(c));
    }
    EXPECT_EQ(allocator.freeSize(), 1024u);
}

TEST_F(EagerFixture, NoReuseAndSourceFailure) {
    EagerBufferAllocator allocator(source, 64, 0);
    auto a = allocator.alloc(256);
    allocator.free(a);
    auto b = allocator.alloc(128, true);
    EXPECT_NE(b.ptr(), a.ptr());
    EXPECT_EQ(source->allocs.size(), 2u);

    source->fail = true;
    auto bad = allocator.alloc(1000);
    EXPECT_TRUE(bad.invalid());
    EXPECT_EQ(allocator.totalSize(), 384u);
}

TEST_F(EagerFixture, GroupsReuseOnlyInsideTheirGroup) {
    EagerBufferAllocator allocator(source, 64, 0);
    allocator.barrierBegin();
    allocator.beginGroup();
    auto a = allocator.alloc(256);
    allocator.free(a);
    // Whole, from the group's list.
    auto again = allocator.alloc(200);
    EXPECT_EQ(again.ptr(), a.ptr());
    allocator.free(again);
    allocator.endGroup();

    allocator.beginGroup();
    auto other = allocator.alloc(200);
    EXPECT_NE(other.ptr(), a.ptr());
    allocator.free(other);
    allocator.endGroup();
    // No group is open, yet the barrier is: chunks freed inside either group stay out of reach, so
    // a third block is needed.
    auto outside = allocator.alloc(200);
    EXPECT_NE(outside.ptr(), a.ptr());
    EXPECT_NE(outside.ptr(), other.ptr());
    allocator.free(outside);
    EXPECT_EQ(source->allocs.size(), 3u);

    // After the barrier everything is in the main list and reusable.
    allocator.barrierEnd();
    auto reused = allocator.alloc(256);
    EXPECT_TRUE(reused.ptr() == a.ptr() || reused.ptr() == other.ptr() || reused.ptr() == outside.ptr());
    EXPECT_EQ(source->allocs.size(), 3u);
}

TEST_F(EagerFixture, MinimumChunkInsideAGroupMergesOnlyWhenAllIsBack) {
    EagerBufferAllocator allocator(source, 64, 4096);
    allocator.beginGroup();
    auto a = allocator.alloc(100);
    allocator.endGroup();
    allocator.barrierEnd();
    // The remainder is back in the main list, the piece still in use.
    auto b = allocator.alloc(3000);
    // The minimum block was cut at 128 inside the group. Its 3968 free bytes serve this request
    // even while the first piece is in use.
    EXPECT_EQ(offsetIn(b, a), 128u);
    EXPECT_TRUE(allocator.free(a));
    EXPECT_TRUE(allocator.free(b));
    EXPECT_EQ(allocator.freeSize(), 4096u);
}

TEST_F(EagerFixture, ReleaseAllGivesEverythingBack) {
    {
        EagerBufferAllocator allocator(source, 64, 0);
        allocator.alloc(100);
        auto b = allocator.alloc(200);
        allocator.free(b);
        // true returns every block, also the 100 bytes still in use, so chunks taken earlier must
        // not be touched afterwards.
        allocator.release(true);
        EXPECT_EQ(allocator.totalSize(), 0u);
        EXPECT_EQ(source->releases, 2);
        allocator.alloc(50);
    }
    EXPECT_EQ(source->releases, 3);
}

TEST_F(EagerFixture, RandomSequenceNeverOverlaps) {
    for (size_t minimum : {(size_t)0, (size_t)8192}) {
        // A fixed seed makes a failing run repeatable; adding the minimum gives the two rounds
        // different sequences.
        std::mt19937 rng(1234 + (unsigned)minimum);
        EagerBufferAllocator allocator(source, 64, minimum);
        std::map<uint8_t*, size_t> live;
        std::vector<MemChunk> chunks;
        bool inGroup = false;
        for (int step = 0; step < 4000; ++step) {
            int action = rng() % 10;
            // Five of ten actions allocate, four free and one opens or closes a group. With
            // nothing left to free, an allocation takes the place of any other action.
            if (action < 5 || chunks.empty()) {
                size_t size = 1 + rng() % 3000;
                size_t align = (rng() % 4 == 0) ? 128 : 0;
                auto chunk = allocator.alloc(size, rng() % 8 == 0, align);
                ASSERT_FALSE(chunk.invalid());
                auto p = chunk.ptr();
                if (align != 0) {
                    EXPECT_EQ(chunk.offset % align, 0u);
                }
                // live is sorted by address and its blocks do not overlap, so checking the nearest
                // block on each side is enough.
                auto next = live.lower_bound(p);
                if (next != live.end()) {
                    ASSERT_LE(p + size, next->first) << "step " << step;
                }
                if (next != live.begin()) {
                    auto prev = std::prev(next);
                    ASSERT_LE(prev->first + prev->second, p) << "step " << step;
                }
                ::memset(p, step & 0xff, size);
                live[p] = size;
                chunks.push_back(chunk);
            } else if (action < 9) {
                size_t i = rng() % chunks.size();
                ASSERT_TRUE(allocator.free(chunks[i]));
                live.erase(chunks[i].ptr());
                chunks.erase(chunks.begin() + i);
            } else if (!inGroup) {
                allocator.barrierBegin();
                allocator.beginGroup();
                inGroup = true;
            } else {
                allocator.endGroup();
                allocator.barrierEnd();
                inGroup = false;
            }
        }
        // The run may stop with a group open. Closing it moves what it holds to the main list,
        // where the frees below can merge pieces into whole blocks for release(false) to return.
        if (inGroup) {
            allocator.endGroup();
            allocator.barrierEnd();
        }
        for (auto& c : chunks) {
            ASSERT_TRUE(allocator.free(c));
        }
        allocator.release(false);
        EXPECT_EQ(allocator.totalSize(), 0u);
    }
}

TEST(SingleBufferWithAllocator, GrowsOnlyWhenAskedForMore) {
    auto source = std::make_shared<CountingSource>();
    SingleBufferWithAllocator buffer(source);
    EXPECT_EQ(buffer.realloc(1000, 64), ERROR_NONE);
    EXPECT_EQ(buffer.realloc(500, 64), ERROR_NONE);
    EXPECT_EQ(source->allocs.size(), 1u);
    EXPECT_EQ(buffer.totalSize(), 1000u);
    EXPECT_EQ(buffer.realloc(2000, 64), ERROR_NONE);
    EXPECT_EQ(source->releases, 1);
    source->fail = true;
    // A failed growth also loses the old 2000 bytes: afterwards the buffer is empty and the caller
    // has nothing to fall back on.
    EXPECT_EQ(buffer.realloc(4000, 64), ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(buffer.totalSize(), 0u);
    EXPECT_TRUE(buffer.current().invalid());
}

TEST(RecurseAllocator, TakesChunksFromItsParent) {
    auto source = std::make_shared<CountingSource>();
    EagerBufferAllocator parent(source, 64, 0);
    {
        // The child draws on parent, so the inner scope ends its life first.
        EagerBufferAllocator child(BufferAllocator::Allocator::createRecurse(&parent), 64, 0);
        child.alloc(300);
        EXPECT_EQ(parent.totalSize(), 300u);
    }
    // The child's root went back to the parent, free for reuse.
    EXPECT_EQ(parent.freeSize(), 300u);
}

namespace {

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    auto dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (auto entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The count includes the descriptor opendir uses for the listing itself. It does so in every call,
// so before and after still compare.
int openDescriptors() {
    return (int)listDir("/proc/self/fd").size();
}

} // namespace

TEST(MMAPAllocator, FilesLiveAsLongAsTheirChunks) {
    kvxtest::TempDir dir;
    int fds = openDescriptors();
    {
        auto mmap = BufferAllocator::Allocator::createMmap(dir.path().c_str(), "static", true);
        auto a = mmap->onAlloc(100, 32);
        auto b = mmap->onAlloc(64, 32);
        ASSERT_FALSE(a.invalid());
        ASSERT_FALSE(b.invalid());
        ::memset(a.ptr(), 1, 128);
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"0.static", "1.static"}));
        // 100 rounded up to a multiple of 32 is 128, which is also the length of the mapped file.
        EXPECT_EQ(kvxtest::readFile(dir.file("0.static")).size(), 128u);
        mmap->onRelease(a);
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"1.static"});
        EXPECT_EQ(kvxtest::captureLog([&] { mmap->onRelease(a); }), "Invalid free for MMAPAllocator\n");
        // Names are not reused while the source lives.
        auto c = mmap->onAlloc(10, 32);
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"1.static", "2.static"}));
        (void)c;
    }
    // b and c were not released by hand; destroying the source removes their files and leaves no
    // descriptor open.
    EXPECT_TRUE(listDir(dir.path()).empty());
    EXPECT_EQ(openDescriptors(), fds);
}

TEST(MMAPAllocator, FailedMappingLeavesNoFileOrDescriptor) {
    kvxtest::TempDir dir;
    int fds = openDescriptors();
    auto mmap = BufferAllocator::Allocator::createMmap(dir.path().c_str(), "dynamic", true);
    // A zero-sized mapping cannot be made.
    auto bad = mmap->onAlloc(0, 32);
    EXPECT_TRUE(bad.invalid());
    EXPECT_TRUE(listDir(dir.path()).empty());
    EXPECT_EQ(openDescriptors(), fds);
    auto good = mmap->onAlloc(64, 64);
    ASSERT_FALSE(good.invalid());
    // The failed attempt used up no number, so the first good file is still 0.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"0.dynamic"});
}

TEST(MMAPAllocator, KeepsFilesWithoutRemoval) {
    kvxtest::TempDir dir;
    {
        auto mmap = BufferAllocator::Allocator::createMmap(dir.path().c_str(), "static", false);
        // With removal turned off the file outlives both the chunk and the source.
        mmap->onAlloc(64, 32);
    }
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"0.static"});
}

TEST(MMAPAllocator, MissingDirectory) {
    kvxtest::TempDir dir;
    std::string missing = dir.file("nowhere");
    std::shared_ptr<BufferAllocator::Allocator> mmap;
    // Creation only logs the missing directory and still returns a source, whose later request
    // fails and gives an invalid chunk.
    EXPECT_EQ(kvxtest::captureLog([&] { mmap = BufferAllocator::Allocator::createMmap(missing.c_str(), "static"); }),
              missing + " not exist\n");
    MemChunk chunk;
    EXPECT_EQ(kvxtest::captureLog([&] { chunk = mmap->onAlloc(64, 32); }),
              "Failed to create the file: " + missing + "/0.static\n");
    EXPECT_TRUE(chunk.invalid());
}

TEST(MMAPAllocator, BacksAnEagerAllocator) {
    kvxtest::TempDir dir;
    {
        EagerBufferAllocator allocator(BufferAllocator::Allocator::createMmap(dir.path().c_str(), "static"), 32,
                                       1 << 20);
        auto a = allocator.alloc(1000);
        auto b = allocator.alloc(1000);
        ASSERT_FALSE(b.invalid());
        EXPECT_EQ(b.ptr() - a.ptr(), 1024);
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"0.static"});
        allocator.free(a);
        allocator.free(b);
        // Both pieces are back, so the root is unused and its file is deleted here, before the
        // allocator goes away.
        allocator.release(false);
        EXPECT_TRUE(listDir(dir.path()).empty());
    }
}
