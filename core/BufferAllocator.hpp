#ifndef VOSTRAKVX_BUFFERALLOCATOR_HPP
#define VOSTRAKVX_BUFFERALLOCATOR_HPP

#include <stddef.h>
#include <stdint.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <VostraKVX/ErrorCode.hpp>
#include "core/AutoRefCount.hpp"

namespace VostraKVX {

class Tensor;
struct MemNode;

// What every allocator hands out. A chunk of a deferred plan has no base and
// gets its address from its node once the plan is applied.
struct MemChunk {
    void* base = nullptr;
    size_t offset = 0;
    MemNode* node = nullptr;
    // The plan a planned chunk belongs to: a chunk of a plan its allocator has since
    // reset names a node that no longer exists, and freeing it must not touch it.
    uint64_t plan = 0;

    MemChunk() = default;
    MemChunk(void* b, size_t o, MemNode* n = nullptr, uint64_t p = 0) : base(b), offset(o), node(n), plan(p) {
    }
    uint8_t* ptr() const;
    inline bool invalid() const {
        return base == nullptr && node == nullptr;
    }
    inline MemChunk operator+(size_t n) const {
        return MemChunk(base, offset + n, node, plan);
    }
    // Records the tensor on the plan node so applying the plan sets its address.
    void attach(Tensor* tensor);
};

// One planned chunk of a deferred allocator.
struct MemNode {
    explicit MemNode(size_t s) : size(s) {
    }
    size_t size = 0;
    // Relative to the node it was fused into until the plan is computed.
    size_t offset = 0;
    uint8_t* base = nullptr;
    bool used = true;
    MemNode* left = nullptr;
    MemNode* right = nullptr;
    std::vector<MemNode*> children;
    // Tensors to address when the plan is applied, each with its life token: a
    // tensor destroyed before then is skipped, not written after free.
    std::vector<std::pair<Tensor*, std::weak_ptr<const bool>>> tensors;
};

class BufferAllocator {
public:
    // Source of raw memory under an allocator.
    class Allocator {
    public:
        virtual ~Allocator() = default;
        virtual MemChunk onAlloc(size_t size, size_t align) = 0;
        virtual void onRelease(MemChunk chunk) = 0;

        // Heap blocks, 64-byte aligned whatever is asked.
        static std::shared_ptr<Allocator> createDefault();
        // One new file per allocation, named <count>.<suffix> in `dirName`.
        static std::shared_ptr<Allocator> createMmap(const char* dirName, const char* suffix, bool autoRemove = true);
        // Chunks of another allocator, which must outlive this source.
        static std::shared_ptr<Allocator> createRecurse(BufferAllocator* parent);

    protected:
        Allocator() = default;
    };

    BufferAllocator() = default;
    virtual ~BufferAllocator() = default;
    BufferAllocator(const BufferAllocator&) = delete;
    BufferAllocator& operator=(const BufferAllocator&) = delete;

    // align 0 means the allocator's default; an invalid chunk on failure.
    virtual MemChunk alloc(size_t size, bool noReuse = false, size_t align = 0) = 0;
    // False when the chunk is not one of this allocator's.
    virtual bool free(MemChunk chunk) = 0;
    virtual void release(bool allRelease = true) = 0;
    virtual void barrierBegin() {
    }
    virtual void barrierEnd() {
    }
    virtual void beginGroup() {
    }
    virtual void endGroup() {
    }
    virtual void reset() {
    }
    virtual ErrorCode compute() {
        return ERROR_NONE;
    }
    virtual ErrorCode apply() {
        return ERROR_NONE;
    }
};

// Hands out real addresses at once; freed memory is reused best-fit, split and
// merged back into the pieces it came from.
class EagerBufferAllocator : public BufferAllocator {
public:
    class Node : public RefCounted {
    public:
        ~Node();
        void* base = nullptr;
        size_t offset = 0;
        SharedPtr<Node> parent;
        size_t size = 0;
        // Pieces of this node that are out of the main free list.
        size_t usedChildren = 0;
        // Set on roots only: where the memory goes back.
        BufferAllocator::Allocator* source = nullptr;
    };
    using FREELIST = std::multimap<size_t, SharedPtr<Node>>;

    EagerBufferAllocator(std::shared_ptr<Allocator> source, size_t align = 64, size_t minChunkSize = 0);
    ~EagerBufferAllocator();

    MemChunk alloc(size_t size, bool noReuse = false, size_t align = 0) override;
    bool free(MemChunk chunk) override;
    void release(bool allRelease = true) override;
    void barrierBegin() override;
    void barrierEnd() override;
    void beginGroup() override;
    void endGroup() override;

    inline size_t totalSize() const {
        return mTotalSize;
    }
    // Bytes in the main free list (for tests and statistics).
    size_t freeSize() const;

private:
    MemChunk getFromFreeList(FREELIST* list, size_t size, bool permitSplit, size_t align);
    void returnMemory(FREELIST* list, SharedPtr<Node> node, bool permitMerge);

    size_t mTotalSize = 0;
    std::map<std::pair<void*, size_t>, SharedPtr<Node>> mUsedList;
    FREELIST mFreeList;
    FREELIST* mCurrentFreeList = nullptr;
    std::vector<std::shared_ptr<FREELIST>> mGroups;
    std::shared_ptr<Allocator> mAllocator;
    size_t mAlign;
    size_t mMinChunkSize;
};

// One growable buffer over a source; it never shrinks and keeps no content
// when it grows.
class SingleBufferWithAllocator {
public:
    explicit SingleBufferWithAllocator(std::shared_ptr<BufferAllocator::Allocator> root) : mAllocator(root) {
    }
    ~SingleBufferWithAllocator();
    SingleBufferWithAllocator(const SingleBufferWithAllocator&) = delete;
    SingleBufferWithAllocator& operator=(const SingleBufferWithAllocator&) = delete;

    ErrorCode realloc(size_t size, size_t align);
    void release();
    inline size_t totalSize() const {
        return mCurrentSize;
    }
    inline const MemChunk& current() const {
        return mCurrent;
    }

private:
    std::shared_ptr<BufferAllocator::Allocator> mAllocator;
    MemChunk mCurrent;
    size_t mCurrentSize = 0;
};

// Plans the dynamic memory of a resize: chunks are nodes of a chain that fuse
// when freed; compute lays the fused plan out and apply gives it one buffer.
class DeferBufferAllocator : public BufferAllocator {
public:
    using UpdateCallback = std::function<void(uint8_t* base, size_t offset, Tensor* tensor)>;

    DeferBufferAllocator(SingleBufferWithAllocator* parent, size_t align = 64, UpdateCallback callback = nullptr);
    ~DeferBufferAllocator();

    MemChunk alloc(size_t size, bool noReuse = false, size_t align = 0) override;
    bool free(MemChunk chunk) override;
    void release(bool allRelease = true) override;
    void barrierBegin() override;
    void barrierEnd() override;
    void reset() override;
    ErrorCode compute() override;
    ErrorCode apply() override;

    inline size_t totalSize() const {
        return mTotalSize;
    }

private:
    struct SizeLess {
        using is_transparent = void;
        bool operator()(const MemNode* a, const MemNode* b) const {
            return a->size < b->size;
        }
        bool operator()(const MemNode* a, size_t b) const {
            return a->size < b;
        }
        bool operator()(size_t a, const MemNode* b) const {
            return a < b->size;
        }
    };

    MemNode* createMemNode(size_t size);
    void insert_after(MemNode* node, MemNode* previous = nullptr);
    void erase_node(MemNode* node);
    void insertFree(MemNode* node);
    void eraseFree(MemNode* node);
    MemNode* fuse_to_left(MemNode* left, MemNode* right);
    void visiChildren(MemNode* node);

    size_t mTotalSize = 0;
    // Every reset starts a plan of its own number (unique across allocators).
    uint64_t mPlan = 0;
    std::vector<std::unique_ptr<MemNode>> mChunks;
    MemNode* mHead = nullptr;
    MemNode* mTail = nullptr;
    std::multiset<MemNode*, SizeLess> mFreeList;
    MemChunk mAppliedChunk;
    size_t mAlign;
    bool mBarrier = false;
    std::vector<MemChunk> mDeferredFrees;
    UpdateCallback mCallback;
    SingleBufferWithAllocator* mParent;
};

} // namespace VostraKVX

#endif
