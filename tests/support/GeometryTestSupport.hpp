/*
 * Lets geometry tests run against a backend whose behaviour they set through public fields and
 * whose calls they count. The backend hands out host memory objects and executions that call back
 * into it, so it must outlive those executions. The packing helpers supply the operators it is
 * given, and the scoped registration swaps a computer in the shared registry for the length of a
 * test.
 */
#ifndef KVX_TESTS_GEOMETRY_GEOMETRYTESTSUPPORT_HPP
#define KVX_TESTS_GEOMETRY_GEOMETRYTESTSUPPORT_HPP

// A host-memory backend with counters and switchable failures, and helpers
// that build one-operator buffers, for tests of the geometry spine.

#include <stdlib.h>
#include <functional>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"

namespace kvxtest {

// Owns one block of host memory. A tensor that points into it must not be read after this object
// is deleted.
class HostMemObj : public VostraKVX::Backend::MemObj {
public:
    // Asking for at least one byte keeps an empty tensor from getting a null pointer just because
    // its size is zero. The block starts zeroed.
    explicit HostMemObj(size_t bytes) : mData(::calloc(bytes > 0 ? bytes : 1, 1)) {
    }
    ~HostMemObj() override {
        ::free(mData);
    }
    void* data() const {
        return mData;
    }

private:
    void* mData;
};

// An execution that calls back into the test.
class CallbackExecution : public VostraKVX::Execution {
public:
    typedef std::function<VostraKVX::ErrorCode(const std::vector<VostraKVX::Tensor*>&,
                                               const std::vector<VostraKVX::Tensor*>&)>
        Fn;
    CallbackExecution(VostraKVX::Backend* bn, Fn fn, VostraKVX::ErrorCode resizeCode)
        : VostraKVX::Execution(bn), mFn(std::move(fn)), mResizeCode(resizeCode) {
    }
    VostraKVX::ErrorCode onResize(const std::vector<VostraKVX::Tensor*>&,
                                  const std::vector<VostraKVX::Tensor*>&) override {
        return mResizeCode;
    }
    VostraKVX::ErrorCode onExecute(const std::vector<VostraKVX::Tensor*>& inputs,
                                   const std::vector<VostraKVX::Tensor*>& outputs) override {
        // Calling an empty std::function throws, so an execution without a callback simply
        // succeeds.
        return mFn ? mFn(inputs, outputs) : VostraKVX::ERROR_NONE;
    }

private:
    Fn mFn;
    VostraKVX::ErrorCode mResizeCode;
};

class FakeBackend : public VostraKVX::Backend {
public:
    FakeBackend() : VostraKVX::Backend(FORWARD_CPU) {
    }
    VostraKVX::Execution* onCreate(const std::vector<VostraKVX::Tensor*>&, const std::vector<VostraKVX::Tensor*>&,
                                   const VostraKVX::Op* op) override {
        // Counted before the switch is tested, so refused creations count too, unlike acquires,
        // which counts successes only.
        creates++;
        if (!canCreate) {
            return nullptr;
        }
        // resizeCode is copied now, so changing it later does not affect this execution, while
        // execute and executeCode are read at each run. The raw `op` pointer is kept, so its
        // buffer must stay alive as long as the execution may run.
        return new CallbackExecution(this, [this, op](const std::vector<VostraKVX::Tensor*>& in,
                                                      const std::vector<VostraKVX::Tensor*>& out) {
            executes++;
            return execute ? execute(op, in, out) : executeCode;
        }, resizeCode);
    }
    void onResizeBegin() override {
        // Begin and end calls that pair up bring the depth back to 0; resizeBegins keeps the
        // total.
        resizeDepth++;
        resizeBegins++;
    }
    VostraKVX::ErrorCode onResizeEnd() override {
        // The depth drops even when a failure code is returned, so a simulated failure does not
        // upset the balance.
        resizeDepth--;
        return resizeEndCode;
    }
    void onExecuteBegin() const override {
        executeDepth++;
    }
    void onExecuteEnd() const override {
        executeDepth--;
    }
    VostraKVX::Runtime* ownerRuntime() override {
        return nullptr;
    }
    MemObj* onAcquireMemory(const VostraKVX::Tensor* tensor, StorageType) override {
        if (!canAllocate) {
            return nullptr;
        }
        acquires++;
        auto mem = new HostMemObj((size_t)tensor->usize());
        // The interface passes a const tensor, yet the host pointer has to be stored in it. The
        // tensor only borrows the block; the returned object owns it.
        const_cast<VostraKVX::Tensor*>(tensor)->buffer().host = (uint8_t*)mem->data();
        return mem;
    }
    bool onReleaseDynamicBuffers() override {
        return true;
    }
    void onCopyBuffer(const VostraKVX::Tensor*, const VostraKVX::Tensor*) const override {
    }

    bool canCreate   = true;
    bool canAllocate = true;
    VostraKVX::ErrorCode resizeCode    = VostraKVX::ERROR_NONE;
    VostraKVX::ErrorCode resizeEndCode = VostraKVX::ERROR_NONE;
    VostraKVX::ErrorCode executeCode   = VostraKVX::ERROR_NONE;
    // When set, this decides the result of each run and executeCode is ignored.
    std::function<VostraKVX::ErrorCode(const VostraKVX::Op*, const std::vector<VostraKVX::Tensor*>&,
                                       const std::vector<VostraKVX::Tensor*>&)>
        execute;
    int creates      = 0;
    int acquires     = 0;
    int executes     = 0;
    int resizeBegins = 0;
    int resizeDepth  = 0;
    // Mutable because the execute hooks are const.
    mutable int executeDepth = 0;
};

// A finished one-operator buffer; `op()` is its root.
struct OpBuffer {
    // The root returned by op() points into this vector, so it is valid only while the vector
    // lives unchanged.
    std::vector<uint8_t> bytes;
    const VostraKVX::Op* op() const {
        return flatbuffers::GetRoot<VostraKVX::Op>(bytes.data());
    }
};

// The builder frees its memory on return, so the finished bytes are copied out first.
inline OpBuffer packOp(const VostraKVX::OpT& op) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(VostraKVX::Op::Pack(builder, &op));
    OpBuffer result;
    result.bytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    return result;
}

inline OpBuffer packOp(VostraKVX::OpType type, const std::string& name = "") {
    VostraKVX::OpT op;
    op.type = type;
    op.name = name;
    return packOp(op);
}

// Puts a computer into one slot of a table and restores the old one after.
class ScopedRegistration {
public:
    ScopedRegistration(std::shared_ptr<VostraKVX::GeometryComputer> computer, int opType, int compilerType)
        : mType(opType), mCompiler(compilerType) {
        // Must come before the registry is read, so that mOld holds the entry left by
        // registration.
        VostraKVX::ensureEngineRegistered();
        auto registry = VostraKVX::GeometryComputerRegistry::gInstance;
        mOld = _table(registry)[opType];
        VostraKVX::GeometryComputerRegistry::insert(computer, {opType}, compilerType);
    }
    ~ScopedRegistration() {
        // Puts back a null entry as well, if the slot was empty. Nested scopes on one slot must
        // end in reverse order, which local variables do.
        _table(VostraKVX::GeometryComputerRegistry::gInstance)[mType] = mOld;
    }

private:
    std::vector<std::shared_ptr<VostraKVX::GeometryComputer>>& _table(VostraKVX::GeometryComputerRegistry* r) {
        // Compiler type 2 selects the loop table and any other value the geometry table. Saving
        // and restoring both go through this choice, so they reach the same slot.
        return mCompiler == 2 ? r->loopTable : r->geometryTable;
    }
    int mType;
    int mCompiler;
    std::shared_ptr<VostraKVX::GeometryComputer> mOld;
};

} // namespace kvxtest

#endif
