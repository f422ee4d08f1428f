/*
 * Implements a small float backend that really computes, with memory planned through the engine's
 * allocators. The runtime owns the static allocator and the buffer behind dynamic memory, and
 * gives each backend a dynamic allocator, its own or that of an origin backend. A resize pass
 * resets that allocator, takes chunks from it through onAcquireMemory and ends with compute;
 * onExecuteBegin then applies the plan before operators run. Executions check element counts in
 * onResize, so their onExecute loops index without further checks.
 */
#include "support/TestBackend.hpp"

#include <VostraKVX/KVXDefine.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <mutex>
#include <set>
#include "backend/cpu/CPUTensorConverter.hpp"
#include "core/TensorUtils.hpp"

using namespace VostraKVX;

namespace kvxtest {

namespace {

// Owns one chunk and gives it back on destruction. The shared pointer keeps the allocator alive
// until then, even if the backend that made the chunk is gone. The size is the one requested,
// which onAcquireMemory compares when it decides on reuse.
class TestMemObj : public Backend::MemObj {
public:
    TestMemObj(std::shared_ptr<BufferAllocator> allocator, MemChunk chunk, size_t size)
        : mAllocator(allocator), mChunk(chunk), mSize(size) {
    }
    ~TestMemObj() {
        mAllocator->free(mChunk);
    }
    size_t size() const {
        return mSize;
    }

private:
    std::shared_ptr<BufferAllocator> mAllocator;
    MemChunk mChunk;
    size_t mSize;
};

size_t _floatCount(const Tensor* t) {
    return t->usize() / sizeof(float);
}

class BinaryExecution : public Execution {
public:
    BinaryExecution(Backend* bn, int type) : Execution(bn), mType(type) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto n0 = _floatCount(inputs[0]);
        auto n1 = _floatCount(inputs[1]);
        auto n = _floatCount(outputs[0]);
        // Each input must match the output's element count or hold one element. For an output of
        // 4, inputs of 4 and 1 pass, while 2 is refused because onExecute would read past its end.
        bool fits = (n0 == n || n0 == 1) && (n1 == n || n1 == 1);
        return fits ? ERROR_NONE : ERROR_INVALID_VALUE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto a = inputs[0]->host<float>();
        auto b = inputs[1]->host<float>();
        auto c = outputs[0]->host<float>();
        // A step of 0 keeps a one-element input at index 0 for the whole loop, which is how it
        // broadcasts; a step of 1 walks the input along with the output.
        size_t sa = _floatCount(inputs[0]) == 1 ? 0 : 1;
        size_t sb = _floatCount(inputs[1]) == 1 ? 0 : 1;
        size_t n = _floatCount(outputs[0]);
        for (size_t i = 0; i < n; ++i) {
            float x = a[i * sa];
            float y = b[i * sb];
            switch (mType) {
                case BinaryOpOperation_ADD:
                    c[i] = x + y;
                    break;
                case BinaryOpOperation_SUB:
                    c[i] = x - y;
                    break;
                case BinaryOpOperation_MUL:
                    c[i] = x * y;
                    break;
                case BinaryOpOperation_MINIMUM:
                    c[i] = x < y ? x : y;
                    break;
                // This is the maximum: onCreate lets through just five types, and the other four
                // have their own case.
                default:
                    c[i] = x > y ? x : y;
                    break;
            }
        }
        return ERROR_NONE;
    }

private:
    int mType;
};

class UnaryExecution : public Execution {
public:
    UnaryExecution(Backend* bn, int type, float slope) : Execution(bn), mType(type), mSlope(slope) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        return _floatCount(inputs[0]) == _floatCount(outputs[0]) ? ERROR_NONE : ERROR_INVALID_VALUE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto a = inputs[0]->host<float>();
        auto c = outputs[0]->host<float>();
        size_t n = _floatCount(outputs[0]);
        for (size_t i = 0; i < n; ++i) {
            float x = a[i];
            switch (mType) {
                case kRelu:
                    // Negative values are scaled, not cut off: slope 0.5 turns -2 into -1. A slope
                    // of 0 gives the plain relu.
                    c[i] = x < 0.0f ? x * mSlope : x;
                    break;
                case UnaryOpOperation_ABS:
                    c[i] = fabsf(x);
                    break;
                case UnaryOpOperation_NEG:
                    c[i] = -x;
                    break;
                // Squares the value; SQUARE is the one type onCreate admits that has no case
                // above.
                default:
                    c[i] = x * x;
                    break;
            }
        }
        return ERROR_NONE;
    }
    // Shares mType with the UnaryOpOperation values. It cannot arrive through a UnaryOp parameter,
    // since onCreate accepts only ABS, NEG and SQUARE there.
    static constexpr int kRelu = -1;

private:
    int mType;
    float mSlope;
};

// Assembles its output from the regions stored in the output's description. The source tensors
// come from each region's origin, so the inputs list goes unused.
class RasterExecution : public Execution {
public:
    explicit RasterExecution(Backend* bn) : Execution(bn) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto output = outputs[0];
        for (auto& r : TensorUtils::getDescribe(output)->regions) {
            // The origin is tested first because _floatCount dereferences it. Both views are
            // checked against their own tensor, since onExecute computes raw indices from them.
            if (r.origin == nullptr || !_inside(r.source, r.size, _floatCount(r.origin)) ||
                !_inside(r.destination, r.size, _floatCount(output))) {
                return ERROR_INVALID_VALUE;
            }
        }
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The output is zeroed before copying, so elements that no region covers read as 0.
        // Regions are applied in list order, and where two overlap the later one wins.
        auto output = outputs[0];
        auto dst = output->host<float>();
        ::memset(dst, 0, output->usize());
        for (auto& r : TensorUtils::getDescribe(output)->regions) {
            auto src = r.origin->host<float>();
            for (int z = 0; z < r.size[0]; ++z) {
                for (int y = 0; y < r.size[1]; ++y) {
                    for (int x = 0; x < r.size[2]; ++x) {
                        // Linear element index of the view. With offset 0 and strides 6, 3, 1, the
                        // position z = 0, y = 1, x = 2 gives 5.
                        auto s = r.source.offset + z * r.source.stride[0] + y * r.source.stride[1] +
                                 x * r.source.stride[2];
                        auto d = r.destination.offset + z * r.destination.stride[0] + y * r.destination.stride[1] +
                                 x * r.destination.stride[2];
                        dst[d] = src[s];
                    }
                }
            }
        }
        return ERROR_NONE;
    }

private:
    // Finds the lowest and highest index a view can reach and compares both with the element
    // count. Positive spans raise high and negative ones lower low. Offset 5, sizes 1, 1, 6 and
    // strides 0, 0, -1 give a span of -5, so low = 0 and high = 5, which fits a count of 6.
    static bool _inside(const RegionView& view, const int32_t* size, size_t count) {
        int64_t low = view.offset;
        int64_t high = view.offset;
        for (int i = 0; i < 3; ++i) {
            // An empty extent means the copy loops never reach an element, so the view passes
            // whatever its offset.
            if (size[i] <= 0) {
                return true;
            }
            // Widened before multiplying, so a large size times a large stride does not overflow
            // 32 bits.
            int64_t span = (int64_t)(size[i] - 1) * view.stride[i];
            (span < 0 ? low : high) += span;
        }
        return low >= 0 && high < (int64_t)count;
    }
};

class ConvertExecution : public Execution {
public:
    explicit ConvertExecution(Backend* bn) : Execution(bn) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        return CPUTensorConverter::convert(inputs[0], outputs[0]);
    }
};

} // namespace

// Leaves mDynamic empty. TestRuntime::onCreate fills it right after construction, and the resize
// and execute hooks dereference it.
TestBackend::TestBackend(const TestRuntime* runtime, KVXForwardType type) : Backend(type), mRuntime(runtime) {
}

TestBackend::~TestBackend() = default;

// Returns null for what the backend can't run: a missing op, no outputs, an output that is not
// float, an unlisted type or a wrong input count. The checks here are what lets the executions
// index inputs[0] and inputs[1] directly.
Execution* TestBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                 const Op* op) {
    if (op == nullptr || outputs.empty()) {
        return nullptr;
    }
    for (auto t : outputs) {
        if (t->getType() != halide_type_of<float>()) {
            return nullptr;
        }
    }
    switch (op->type()) {
        case OpType_BinaryOp: {
            auto param = op->param_as_BinaryOpParam();
            // A missing parameter table falls back to a default, here ADD; relu falls back to
            // slope 0 and the unary operator to ABS.
            int type = param == nullptr ? BinaryOpOperation_ADD : param->opType();
            if (inputs.size() != 2 || (type != BinaryOpOperation_ADD && type != BinaryOpOperation_SUB &&
                                       type != BinaryOpOperation_MUL && type != BinaryOpOperation_MINIMUM &&
                                       type != BinaryOpOperation_MAXIMUM)) {
                return nullptr;
            }
            return new BinaryExecution(this, type);
        }
        case OpType_ReLU: {
            auto param = op->param_as_ReLUParam();
            return inputs.size() == 1 ? new UnaryExecution(this, UnaryExecution::kRelu,
                                                           param == nullptr ? 0.0f : param->slope())
                                      : nullptr;
        }
        case OpType_UnaryOp: {
            auto param = op->param_as_UnaryOpParam();
            int type = param == nullptr ? UnaryOpOperation_ABS : param->opType();
            if (inputs.size() != 1 || (type != UnaryOpOperation_ABS && type != UnaryOpOperation_NEG &&
                                       type != UnaryOpOperation_SQUARE)) {
                return nullptr;
            }
            return new UnaryExecution(this, type, 0.0f);
        }
        case OpType_Raster:
            return new RasterExecution(this);
        case OpType_ConvertTensor:
            return inputs.size() == 1 ? new ConvertExecution(this) : nullptr;
        default:
            return nullptr;
    }
}

void TestBackend::onResizeBegin() {
    mDynamic->reset();
}

ErrorCode TestBackend::onResizeEnd() {
    return mDynamic->compute();
}

void TestBackend::onExecuteBegin() const {
    executeBegins++;
    // The result is kept in a member because this hook returns void.
    lastApply = mDynamic->apply();
}

void TestBackend::onExecuteEnd() const {
    executeEnds++;
}

Runtime* TestBackend::ownerRuntime() {
    return const_cast<TestRuntime*>(mRuntime);
}

// Gives the tensor memory and returns the handle that owns it, or null on failure. The result may
// be the handle the tensor's description already holds, so a caller must not treat it as a second
// object to own.
Backend::MemObj* TestBackend::onAcquireMemory(const Tensor* tensor, StorageType storageType) {
    if (tensor == nullptr) {
        return nullptr;
    }
    auto des = TensorUtils::getDescribeOrigin(tensor);
    size_t size = tensor->usize();
    // A handle that is large enough is reused, whatever storage type is asked for: one of 64 bytes
    // serves a request for 48, but 80 takes a new chunk. The cast yields null for no handle or one
    // of another class.
    auto current = dynamic_cast<TestMemObj*>(des->memory.get());
    if (current != nullptr && current->size() >= size) {
        return current;
    }
    if (size == 0) {
        KVX_PRINT("Acquire buffer size = %lu\n", (unsigned long)size);
        return nullptr;
    }
    // Static memory comes from the runtime and is shared by its backends; the other types use this
    // backend's planned allocator. The handle gets the same allocator, so the chunk returns to
    // where it came from.
    std::shared_ptr<BufferAllocator> allocator =
        storageType == STORAGE_STATIC ? mRuntime->staticAllocatorShared() : mDynamic;
    auto chunk = allocator->alloc(size, storageType == STORAGE_DYNAMIC_EXCLUSIVE);
    if (chunk.invalid()) {
        printf("Alloc buffer error for test backend\n");
        return nullptr;
    }
    if (storageType != STORAGE_STATIC) {
        chunk.attach(const_cast<Tensor*>(tensor));
    }
    // A chunk whose node has no base yet has no final address, so host is left alone here. In the
    // other cases the address is known and set at once.
    if (chunk.node == nullptr || chunk.node->base != nullptr) {
        const_cast<Tensor*>(tensor)->buffer().host = chunk.ptr();
    }
    return new TestMemObj(allocator, chunk, size);
}

// The allocator may be shared with the origin backend, in which case its buffers are released too.
bool TestBackend::onReleaseDynamicBuffers() {
    mDynamic->release(true);
    return true;
}

// Copies only between tensors of one element type and leaves layout differences to the converter.
// A missing host pointer ends the call silently, a type mismatch with an error message; neither
// touches the destination.
void TestBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    if (srcTensor->buffer().host == nullptr || dstTensor->buffer().host == nullptr) {
        return;
    }
    if (srcTensor->getType() != dstTensor->getType()) {
        KVX_ERROR("Input type not match session's tensor\n");
        return;
    }
    CPUTensorConverter::convert(srcTensor, dstTensor);
}

// Hands out the host pointer itself, without a copy, so writes through it land directly in the
// tensor. A different dimension type is refused, since no conversion takes place here.
void* TestBackend::onMapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* srcTensor) {
    if (TensorUtils::getDimType(srcTensor) != dtype) {
        return nullptr;
    }
    return srcTensor->buffer().host;
}

// Nothing needs writing back, so this only confirms that the pointer is the tensor's own host
// memory.
bool TestBackend::onUnmapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* dstTensor,
                                void* mapPtr) {
    return mapPtr != nullptr && mapPtr == dstTensor->buffer().host;
}

TestRuntime::TestRuntime(const Backend::Info& info) : mType(info.type), mThreads(1) {
    mStatic.reset(new EagerBufferAllocator(BufferAllocator::Allocator::createDefault(), 64, 0));
    mDynamicBuffer.reset(new SingleBufferWithAllocator(BufferAllocator::Allocator::createDefault()));
    // Built last because it draws its memory from mStatic, which must exist by then.
    mRecurse = BufferAllocator::Allocator::createRecurse(mStatic.get());
}

TestRuntime::~TestRuntime() = default;

// An origin of this class shares its allocator, so both backends plan in the same dynamic memory.
// Otherwise kind 0 defers planning onto the runtime's single buffer, and other kinds allocate
// eagerly through mRecurse from the static allocator. A null or foreign origin fails the cast and
// counts as none.
Backend* TestRuntime::onCreate(const BackendConfig* config, Backend* origin) const {
    auto backend = new TestBackend(this, mType);
    auto source = dynamic_cast<TestBackend*>(origin);
    if (source != nullptr) {
        backend->mDynamic = source->mDynamic;
    } else if (hints.allocatorKind == 0) {
        backend->mDynamic.reset(new DeferBufferAllocator(mDynamicBuffer.get(), 64));
    } else {
        backend->mDynamic.reset(new EagerBufferAllocator(mRecurse, 64, 0));
    }
    return backend;
}

void TestRuntime::onReleaseUnusedMemory(int level) const {
    mStatic->release(false);
    // Level 99 still keeps the dynamic buffer; 100 releases it as well.
    if (level > 99) {
        mDynamicBuffer->release();
    }
}

float TestRuntime::onQueryMemoryMB() {
    // Bytes to megabytes: 3145728 bytes in total give 3.0.
    return (float)(mStatic->totalSize() + mDynamicBuffer->totalSize()) / 1024.0f / 1024.0f;
}

bool TestRuntime::onFillInfo(Backend::Info* info) const {
    info->numThread = mThreads;
    return true;
}

Runtime* TestRuntimeCreator::onCreate(const Backend::Info& info) const {
    return new TestRuntime(info);
}

bool TestRuntimeCreator::onCheckInfo(Backend::Info& info) const {
    info.reserved = 0;
    return true;
}

bool registerTestBackend(KVXForwardType kind) {
    static std::mutex lock;
    static std::set<int> registered;
    std::lock_guard<std::mutex> guard(lock);
    if (registered.count(kind) > 0) {
        return true;
    }
    auto creator = new TestRuntimeCreator;
    // A refused creator is deleted here, and the kind is not recorded, so a later call tries
    // again. Once recorded, a kind returns true without a second insertion.
    if (!KVXInsertExtraRuntimeCreator(kind, creator, false)) {
        delete creator;
        return false;
    }
    registered.insert(kind);
    return true;
}

} // namespace kvxtest
