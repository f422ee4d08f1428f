/*
 * Hands out aligned pieces of large blocks and recycles them, so repeated allocations rarely reach
 * the underlying source, which may be the heap, mapped files or another allocator.
 * EagerBufferAllocator cuts each block into a tree of nodes: used pieces are found by address,
 * free ones by size, and siblings merge back into their parent once none is in use. Between
 * beginGroup and endGroup, freed pieces go to a list private to that group, and barrierEnd returns
 * them to the main list. SingleBufferWithAllocator instead keeps one block that only grows until
 * released.
 */
#include "core/BufferAllocator.hpp"
#include <stdio.h>
#include <tuple>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/KVXFileUtils.h>
#include <VostraKVX/KVXMemoryUtils.h>
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// Works for any alignment, not just powers of two: 100 with 64 gives 163 / 64 * 64 = 128. The
// early return also keeps an alignment of 0 away from the division.
static inline size_t _roundUp(size_t size, size_t align) {
    if (align <= 1) {
        return size;
    }
    return (size + align - 1) / align * align;
}

// A chunk with a node is resolved at call time from the node's present base and offset, so its
// address follows later changes to the node. Without a node the chunk's own base is used.
uint8_t* MemChunk::ptr() const {
    if (node != nullptr) {
        return node->base + node->offset + offset;
    }
    return (uint8_t*)base + offset;
}

void MemChunk::attach(Tensor* tensor) {
    if (node != nullptr) {
        node->tensors.emplace_back(tensor, TensorUtils::getDescribeOrigin(tensor)->life);
    }
}

namespace {

class DefaultAllocator : public BufferAllocator::Allocator {
public:
    MemChunk onAlloc(size_t size, size_t align) override {
        return MemChunk(KVXMemoryAllocAlign(size, KVX_MEMORY_ALIGN_DEFAULT), 0);
    }
    void onRelease(MemChunk chunk) override {
        KVXMemoryFreeAlign(chunk.base);
    }
};

// Backs each block with its own file. The cache maps the mapped address to descriptor, length and
// path, which are all needed to undo the mapping; blocks still held at destruction are unmapped
// there.
class MMAPAllocator : public BufferAllocator::Allocator {
public:
    MMAPAllocator(const char* dirName, const char* suffix, bool autoRemove) : mRemove(autoRemove) {
        if (dirName != nullptr) {
            mFileName = dirName;
            if (!KVXDirExist(dirName)) {
                KVX_ERROR("%s not exist\n", dirName);
            }
        }
        if (suffix != nullptr) {
            mPosfix = suffix;
        }
    }
    ~MMAPAllocator() {
        for (auto& iter : mCache) {
            KVXUnmapFile(iter.first, std::get<1>(iter.second));
            KVXCloseFile(std::get<0>(iter.second));
            if (mRemove) {
                KVXRemoveFile(std::get<2>(iter.second).c_str());
            }
        }
    }
    MemChunk onAlloc(size_t size, size_t align) override {
        // Files are named by a counter plus the suffix, such as "0." followed by it. The counter
        // moves only on success, so a failed attempt's number is used again, while a released one
        // is not.
        std::string name = std::to_string(mAllocTimes) + "." + mPosfix;
        std::string path = KVXFilePathConcat(mFileName, name);
        int fd = KVXCreateFile(path.c_str());
        if (fd == -1) {
            return MemChunk();
        }
        // The rounded size is what gets mapped, so it is also what the cache must keep for
        // unmapping.
        size = _roundUp(size, align);
        void* ptr = nullptr;
        if (KVXSetFileSize(fd, size) == ERROR_NONE) {
            ptr = KVXMmapFile(fd, size);
        }
        if (ptr == nullptr) {
            // Nothing refers to this file: do not leave it (or its descriptor) behind.
            KVXCloseFile(fd);
            KVXRemoveFile(path.c_str());
            return MemChunk();
        }
        mCache.emplace(ptr, std::make_tuple(fd, size, path));
        mAllocTimes++;
        return MemChunk(ptr, 0);
    }
    void onRelease(MemChunk chunk) override {
        auto iter = mCache.find(chunk.base);
        if (iter == mCache.end()) {
            KVX_ERROR("Invalid free for MMAPAllocator\n");
            return;
        }
        KVXUnmapFile(iter->first, std::get<1>(iter->second));
        KVXCloseFile(std::get<0>(iter->second));
        if (mRemove) {
            KVXRemoveFile(std::get<2>(iter->second).c_str());
        }
        mCache.erase(iter);
    }

private:
    std::map<void*, std::tuple<int, size_t, std::string>> mCache;
    std::string mFileName;
    std::string mPosfix;
    int mAllocTimes = 0;
    bool mRemove;
};

// Draws blocks from another allocator, which must outlive this one. Such blocks can start at a
// non-zero offset, which is why nodes keep base and offset separately.
class RecurseAllocator : public BufferAllocator::Allocator {
public:
    explicit RecurseAllocator(BufferAllocator* parent) : mParent(parent) {
    }
    MemChunk onAlloc(size_t size, size_t align) override {
        return mParent->alloc(size, false, align);
    }
    void onRelease(MemChunk chunk) override {
        mParent->free(chunk);
    }

private:
    BufferAllocator* mParent;
};

} // namespace

std::shared_ptr<BufferAllocator::Allocator> BufferAllocator::Allocator::createDefault() {
    return std::make_shared<DefaultAllocator>();
}

std::shared_ptr<BufferAllocator::Allocator> BufferAllocator::Allocator::createMmap(const char* dirName,
                                                                                    const char* suffix,
                                                                                    bool autoRemove) {
    return std::make_shared<MMAPAllocator>(dirName, suffix, autoRemove);
}

std::shared_ptr<BufferAllocator::Allocator> BufferAllocator::Allocator::createRecurse(BufferAllocator* parent) {
    return std::make_shared<RecurseAllocator>(parent);
}

EagerBufferAllocator::Node::~Node() {
    // Only a root owns a block. Pieces cut from it hold a reference to their parent, so the root
    // is destroyed, and the block given back, after its last piece is gone.
    if (parent.get() == nullptr && source != nullptr) {
        source->onRelease(MemChunk(base, offset));
    }
}

EagerBufferAllocator::EagerBufferAllocator(std::shared_ptr<Allocator> source, size_t align, size_t minChunkSize)
    : mAllocator(source), mAlign(align == 0 ? 1 : align), mMinChunkSize(minChunkSize) {
}

EagerBufferAllocator::~EagerBufferAllocator() {
    // Nodes give their memory back to the source, so it goes last.
    mUsedList.clear();
    mFreeList.clear();
    mGroups.clear();
    mAllocator.reset();
}

size_t EagerBufferAllocator::freeSize() const {
    size_t sum = 0;
    for (auto& iter : mFreeList) {
        sum += iter.first;
    }
    return sum;
}

// Tries the current group's list first, taking pieces whole, then the main list, where splitting
// is allowed, and finally the source. With noReuse both lists are skipped, though the unused tail
// of the new block still becomes available to later calls.
MemChunk EagerBufferAllocator::alloc(size_t size, bool noReuse, size_t align) {
    if (align == 0) {
        align = mAlign;
    }
    if (!noReuse) {
        if (mCurrentFreeList != nullptr) {
            auto chunk = getFromFreeList(mCurrentFreeList, size, false, align);
            if (!chunk.invalid()) {
                return chunk;
            }
        }
        auto chunk = getFromFreeList(&mFreeList, size, true, align);
        if (!chunk.invalid()) {
            return chunk;
        }
    }
    size_t want = size > mMinChunkSize ? size : mMinChunkSize;
    auto chunk = mAllocator->onAlloc(want, align);
    if (chunk.invalid()) {
        return chunk;
    }
    mTotalSize += want;
    SharedPtr<Node> root(new Node);
    root->base = chunk.base;
    root->offset = chunk.offset;
    root->size = want;
    // A plain pointer: the source has to outlive every node, which the destructor ensures by
    // resetting it last.
    root->source = mAllocator.get();
    // The used piece keeps the default alignment so the remainder starts aligned.
    size_t used = _roundUp(size, mAlign);
    // With alignment 64 and a minimum of 1024, a request for 100 uses 128 and leaves 896 free.
    // With no minimum, the block is 100 bytes, less than the rounded 128, and is handed out whole.
    if (want > used) {
        SharedPtr<Node> piece(new Node);
        piece->base = chunk.base;
        piece->offset = chunk.offset;
        piece->parent = root;
        piece->size = used;
        SharedPtr<Node> rest(new Node);
        rest->base = chunk.base;
        rest->offset = chunk.offset + used;
        rest->parent = root;
        rest->size = want - used;
        mUsedList[std::make_pair(chunk.base, chunk.offset)] = piece;
        root->usedChildren = 1;
        if (mCurrentFreeList != nullptr) {
            // A piece in a group's list counts as out of the main list, as freed
            // pieces do, so the root merges only when both are back.
            root->usedChildren = 2;
            mCurrentFreeList->insert(std::make_pair(rest->size, rest));
        } else {
            mFreeList.insert(std::make_pair(rest->size, rest));
        }
    } else {
        mUsedList[std::make_pair(chunk.base, chunk.offset)] = root;
    }
    return MemChunk(chunk.base, chunk.offset);
}

// Takes the smallest free piece that is large enough. If the requested alignment does not divide
// mAlign, the search adds align - 1 bytes to leave room for shifting the start. For mAlign 64,
// align 128 and size 100, a piece at offset 64 must hold 227 bytes; the start moves to 128, needed
// becomes 164, and 192 bytes are cut off, leaving the rest to begin at 256.
MemChunk EagerBufferAllocator::getFromFreeList(FREELIST* list, size_t size, bool permitSplit, size_t align) {
    bool misaligned = (mAlign % align) != 0;
    size_t realSize = misaligned ? size + align - 1 : size;
    auto iter = list->lower_bound(realSize);
    if (iter == list->end()) {
        return MemChunk();
    }
    SharedPtr<Node> node = iter->second;
    size_t alignedStart = node->offset;
    size_t needed = size;
    if (misaligned) {
        alignedStart = _roundUp(node->offset, align);
        needed = size + (alignedStart - node->offset);
    }
    // A piece leaving the main list now counts as in use for its parent. Pieces in a group's list
    // were never counted out, so counting them again would prevent a later merge.
    if (permitSplit && node->parent.get() != nullptr) {
        node->parent->usedChildren += 1;
    }
    size_t rounded = _roundUp(needed, mAlign);
    if (permitSplit && rounded < node->size) {
        SharedPtr<Node> piece(new Node);
        piece->base = node->base;
        piece->offset = node->offset;
        piece->parent = node;
        piece->size = rounded;
        // The key is the shifted start given to the caller, not the piece's own offset, because
        // free looks up exactly that address.
        mUsedList[std::make_pair(node->base, alignedStart)] = piece;
        node->usedChildren += 1;
        SharedPtr<Node> rest(new Node);
        rest->base = node->base;
        rest->offset = node->offset + rounded;
        rest->parent = node;
        rest->size = node->size - rounded;
        list->erase(iter);
        list->insert(std::make_pair(rest->size, rest));
    } else {
        mUsedList[std::make_pair(node->base, alignedStart)] = node;
        list->erase(iter);
    }
    return MemChunk(node->base, alignedStart);
}

// Puts a node back and merges upwards while parents have no used children. Take 1024 split into
// 128 used and 896, the latter split into 320 used and 576. Freeing 128 stops at the root, since
// 896 still counts as used. Freeing 320 then restores 896, which in turn brings the root to zero
// and restores 1024.
void EagerBufferAllocator::returnMemory(FREELIST* list, SharedPtr<Node> node, bool permitMerge) {
    list->insert(std::make_pair(node->size, node));
    if (!permitMerge) {
        return;
    }
    while (node->parent.get() != nullptr) {
        SharedPtr<Node> parent = node->parent;
        parent->usedChildren -= 1;
        if (parent->usedChildren != 0) {
            return;
        }
        // The parent covers the same bytes as its children, so they must leave the list before it
        // enters, or memory could be handed out twice.
        for (auto iter = list->begin(); iter != list->end();) {
            if (iter->second->parent.get() == parent.get()) {
                iter = list->erase(iter);
            } else {
                ++iter;
            }
        }
        list->insert(std::make_pair(parent->size, parent));
        node = parent;
    }
}

// Returns false for an address that is not in use, including one already freed. Inside a group the
// piece is not merged and its parent still counts it as used, which keeps other groups from
// getting it before the barrier.
bool EagerBufferAllocator::free(MemChunk chunk) {
    auto iter = mUsedList.find(std::make_pair(chunk.base, chunk.offset));
    if (iter == mUsedList.end()) {
        return false;
    }
    SharedPtr<Node> node = iter->second;
    mUsedList.erase(iter);
    if (mCurrentFreeList != nullptr) {
        returnMemory(mCurrentFreeList, node, false);
    } else {
        returnMemory(&mFreeList, node, true);
    }
    return true;
}

void EagerBufferAllocator::release(bool allRelease) {
    if (allRelease) {
        mUsedList.clear();
        mFreeList.clear();
        mTotalSize = 0;
        return;
    }
    // Only whole blocks reduce the total. A dropped partial piece is not lost: when its used
    // siblings come back, the parent re-enters the list at full size.
    for (auto& iter : mFreeList) {
        if (iter.second->parent.get() == nullptr) {
            mTotalSize -= iter.first;
        }
    }
    mFreeList.clear();
}

void EagerBufferAllocator::barrierBegin() {
}

void EagerBufferAllocator::barrierEnd() {
    // Merging here does the countdown of used children that was put off while the pieces sat in a
    // group's list.
    for (auto& group : mGroups) {
        // Copy first: merging edits nothing of the group, but keep the nodes alive.
        auto entries = *group;
        for (auto& iter : entries) {
            returnMemory(&mFreeList, iter.second, true);
        }
    }
    mGroups.clear();
}

// The group list stays in mGroups after endGroup, so its pieces remain set aside until barrierEnd.
void EagerBufferAllocator::beginGroup() {
    std::shared_ptr<FREELIST> group(new FREELIST);
    mCurrentFreeList = group.get();
    mGroups.emplace_back(group);
}

void EagerBufferAllocator::endGroup() {
    mCurrentFreeList = nullptr;
}

SingleBufferWithAllocator::~SingleBufferWithAllocator() {
    release();
}

// Grows only; a smaller or equal request keeps the block. The old block is released before the new
// one is requested, so its contents are not carried over, earlier pointers become stale, and a
// failure leaves the buffer empty.
ErrorCode SingleBufferWithAllocator::realloc(size_t size, size_t align) {
    if (mCurrentSize >= size) {
        return ERROR_NONE;
    }
    if (mCurrent.base != nullptr) {
        mAllocator->onRelease(mCurrent);
    }
    mCurrent = mAllocator->onAlloc(size, align);
    if (mCurrent.invalid()) {
        mCurrent = MemChunk();
        mCurrentSize = 0;
        return ERROR_OUT_OF_MEMORY;
    }
    mCurrentSize = size;
    return ERROR_NONE;
}

void SingleBufferWithAllocator::release() {
    if (mCurrent.base != nullptr) {
        mAllocator->onRelease(mCurrent);
    }
    mCurrent = MemChunk();
    mCurrentSize = 0;
}

} // namespace VostraKVX
