/*
 * Plans chunks without addresses and later places them all in one buffer. alloc hands out nodes of
 * a linked chain, free fuses free neighbours into the left one, and compute turns the single node
 * left over into offsets before apply gets the buffer and passes addresses to the tensors. Chunks
 * therefore have to be freed before compute, although their tensors use the memory afterwards.
 * mChunks owns the nodes, fused ones included, until reset.
 */
#include <atomic>
#include <VostraKVX/Tensor.hpp>
#include "core/BufferAllocator.hpp"

namespace VostraKVX {

static uint64_t _nextPlan() {
    static std::atomic<uint64_t> counter{0};
    // The first number is 1, so the plan 0 of a default MemChunk matches no allocator.
    return ++counter;
}

static void setTensorHostAddress(uint8_t* base, size_t offset, Tensor* tensor) {
    tensor->buffer().host = base + offset;
}

DeferBufferAllocator::DeferBufferAllocator(SingleBufferWithAllocator* parent, size_t align, UpdateCallback callback)
    : mPlan(_nextPlan()), mAlign(align == 0 ? 1 : align), mCallback(callback), mParent(parent) {
    if (!mCallback) {
        mCallback = setTensorHostAddress;
    }
}

DeferBufferAllocator::~DeferBufferAllocator() {
    reset();
}

MemNode* DeferBufferAllocator::createMemNode(size_t size) {
    mChunks.emplace_back(new MemNode(size));
    return mChunks.back().get();
}

// A null `previous` means the tail, so the node is appended.
void DeferBufferAllocator::insert_after(MemNode* node, MemNode* previous) {
    if (previous == nullptr) {
        previous = mTail;
    }
    node->left = previous;
    if (previous == nullptr) {
        node->right = nullptr;
        mHead = node;
        mTail = node;
        return;
    }
    node->right = previous->right;
    if (previous->right != nullptr) {
        previous->right->left = node;
    } else {
        mTail = node;
    }
    previous->right = node;
}

void DeferBufferAllocator::erase_node(MemNode* node) {
    if (node->left != nullptr) {
        node->left->right = node->right;
    } else {
        mHead = node->right;
    }
    if (node->right != nullptr) {
        node->right->left = node->left;
    } else {
        mTail = node->left;
    }
    node->left = nullptr;
    node->right = nullptr;
}

void DeferBufferAllocator::insertFree(MemNode* node) {
    mFreeList.insert(node);
}

void DeferBufferAllocator::eraseFree(MemNode* node) {
    // The list is ordered by size, so equal sizes have to be told apart by pointer. A node must be
    // taken out before its size changes, or this lookup would miss it.
    auto range = mFreeList.equal_range(node);
    for (auto iter = range.first; iter != range.second; ++iter) {
        if (*iter == node) {
            mFreeList.erase(iter);
            return;
        }
    }
}

// Fusing 128 bytes into a left node of 64 gives the right one offset 64 and the left one size 192.
// The offset must be taken before the left size grows.
MemNode* DeferBufferAllocator::fuse_to_left(MemNode* left, MemNode* right) {
    right->offset = left->size;
    left->size += right->size;
    left->children.push_back(right);
    erase_node(right);
    return left;
}

MemChunk DeferBufferAllocator::alloc(size_t size, bool noReuse, size_t align) {
    if (align == 0) {
        align = mAlign;
    }
    // Rounds up to a multiple of align: 100 bytes at 64 become 128.
    size_t need = (size + align - 1) / align * align;
    if (mFreeList.empty() || noReuse) {
        auto node = createMemNode(need);
        insert_after(node);
        return MemChunk(nullptr, 0, node, mPlan);
    }
    // Best fit: the smallest free node that holds `need`. Nodes can still grow because no address
    // has been given out.
    auto iter = mFreeList.lower_bound(need);
    if (iter == mFreeList.end()) {
        // Nothing large enough: the largest free node grows in place.
        iter = std::prev(mFreeList.end());
    }
    MemNode* node = *iter;
    mFreeList.erase(iter);
    node->used = true;
    // The surplus becomes a free node directly behind: 256 bytes free and 128 needed leave 128 for
    // later.
    if (node->size > need) {
        auto rest = createMemNode(node->size - need);
        rest->used = false;
        insert_after(rest, node);
        insertFree(rest);
    }
    node->size = need;
    return MemChunk(nullptr, 0, node, mPlan);
}

bool DeferBufferAllocator::free(MemChunk chunk) {
    // Chunks freed inside a barrier stay in use until barrierEnd, so no alloc in between can reuse
    // them. True here means queued, not yet checked.
    if (mBarrier) {
        mDeferredFrees.push_back(chunk);
        return true;
    }
    // A chunk of a plan since reset: its node is gone.
    if (chunk.plan != mPlan) {
        return false;
    }
    MemNode* node = chunk.node;
    // A node that is already free (or fused into another) is not this chunk's any more.
    if (node == nullptr || !node->used) {
        return false;
    }
    node->used = false;
    auto left = node->left;
    // Neighbours leave the free list before fusing because that changes the size they are sorted
    // by. After a left fusion `node` is the left neighbour, so the right side is looked up from
    // there.
    if (left != nullptr && !left->used) {
        eraseFree(left);
        node = fuse_to_left(left, node);
    }
    auto right = node->right;
    if (right != nullptr && !right->used) {
        eraseFree(right);
        node = fuse_to_left(node, right);
    }
    node->used = false;
    insertFree(node);
    return true;
}

void DeferBufferAllocator::release(bool allRelease) {
    if (allRelease) {
        reset();
    }
}

void DeferBufferAllocator::barrierBegin() {
    mBarrier = true;
}

void DeferBufferAllocator::barrierEnd() {
    // Must be cleared first, or free would queue the chunks again.
    mBarrier = false;
    auto chunks = std::move(mDeferredFrees);
    mDeferredFrees.clear();
    for (auto& chunk : chunks) {
        free(chunk);
    }
}

void DeferBufferAllocator::reset() {
    // A new number makes free refuse chunks whose nodes are destroyed below.
    mPlan = _nextPlan();
    mTotalSize = 0;
    mChunks.clear();
    mFreeList.clear();
    mHead = nullptr;
    mTail = nullptr;
    mBarrier = false;
    mAppliedChunk = MemChunk();
    mDeferredFrees.clear();
}

void DeferBufferAllocator::visiChildren(MemNode* node) {
    // Depth first without recursion: fusion chains can be as deep as the net is long.
    std::vector<MemNode*> stack{node};
    while (!stack.empty()) {
        auto current = stack.back();
        stack.pop_back();
        // A parent's offset is final before its children are visited, so a child at 64 under a
        // parent at 0 with its own child at 32 ends with 64 and 96.
        for (auto iter = current->children.rbegin(); iter != current->children.rend(); ++iter) {
            (*iter)->offset += current->offset;
            stack.push_back(*iter);
        }
    }
}

ErrorCode DeferBufferAllocator::compute() {
    // A second layout would add parent offsets to children that are already absolute.
    if (mTotalSize > 0) {
        return ERROR_NONE;
    }
    mTotalSize = 0;
    if (mHead == nullptr) {
        // Nothing was planned.
        return ERROR_NONE;
    }
    // Every chunk must be back so the plan has fused into one free node; anything
    // else would leave tensors without addresses.
    if (mFreeList.size() != 1 || mHead != mTail || mHead->used) {
        return ERROR_INVALID_VALUE;
    }
    size_t total = 0;
    for (auto node = mHead; node != nullptr; node = node->right) {
        node->offset = total;
        visiChildren(node);
        total += node->size;
    }
    mTotalSize = total;
    return apply();
}

ErrorCode DeferBufferAllocator::apply() {
    // Offsets are relative until compute has laid the plan out.
    if (mFreeList.empty() || mTotalSize == 0) {
        return ERROR_NONE;
    }
    // A large enough buffer is kept, and addresses are rewritten only if it differs from the one
    // last applied.
    if (mParent->totalSize() < mTotalSize) {
        auto code = mParent->realloc(mTotalSize, mAlign);
        if (code != ERROR_NONE) {
            return ERROR_OUT_OF_MEMORY;
        }
    } else if (mAppliedChunk.base == mParent->current().base && mAppliedChunk.offset == mParent->current().offset) {
        return ERROR_NONE;
    }
    auto& buffer = mParent->current();
    mAppliedChunk = buffer;
    // The buffer may itself be a planned chunk, whose address is held by its node.
    uint8_t* bufferBase = buffer.node != nullptr ? buffer.node->base : (uint8_t*)buffer.base;
    size_t bufferOffset = (buffer.node != nullptr ? buffer.node->offset : 0) + buffer.offset;
    // Walks mChunks, not the chain: fused nodes have left the chain but still carry tensors.
    for (auto& node : mChunks) {
        node->base = buffer.ptr();
        for (auto& attached : node->tensors) {
            if (!attached.second.expired()) {
                mCallback(bufferBase, node->offset + bufferOffset, attached.first);
            }
        }
    }
    return ERROR_NONE;
}

} // namespace VostraKVX

