/*
 * Runs operators as plain float sums and leaves a trace of what the engine asked for, so a test
 * can steer and inspect a session. One RecordingScript is shared all the way down: the runtime
 * hands it to its backends, and a backend hands it to its executions and memory handles. Settings
 * such as failure codes are read from it when a call arrives, and events go back into its log,
 * whose accessors take the script's lock.
 */
#include "support/RecordingBackend.hpp"

#include <string.h>
#include <algorithm>
#include <mutex>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"

using namespace VostraKVX;

namespace kvxtest {

void RecordingScript::add(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(event);
}

// Returns a copy made under the lock, so a caller can walk it while other threads go on logging.
std::vector<std::string> RecordingScript::events() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

int RecordingScript::count(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    return (int)std::count(log.begin(), log.end(), event);
}

int RecordingScript::find(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    auto iter = std::find(log.begin(), log.end(), event);
    return iter == log.end() ? -1 : (int)(iter - log.begin());
}

namespace {

std::string opName(const Op* op) {
    return op != nullptr && op->name() != nullptr ? op->name()->str() : std::string();
}

// Handle that logs its own release. It frees no bytes: those stay in the backend's blocks. Holding
// the script by shared_ptr lets the destructor log even after the backend is gone.
class RecordingMemObj : public Backend::MemObj {
public:
    RecordingMemObj(std::shared_ptr<RecordingScript> script, int index) : mScript(script), mIndex(index) {
    }
    ~RecordingMemObj() {
        mScript->add("free t" + std::to_string(mIndex));
    }

private:
    std::shared_ptr<RecordingScript> mScript;
    int mIndex;
};

class SumExecution : public Execution {
public:
    SumExecution(Backend* bn, std::shared_ptr<RecordingScript> script, std::string name)
        : Execution(bn), mScript(script), mName(std::move(name)) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Logged before the lookup, so a scripted failure still shows up as a resize.
        mScript->add("resize " + mName);
        auto iter = mScript->failResize.find(mName);
        return iter == mScript->failResize.end() ? ERROR_NONE : iter->second;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mScript->add("run " + mName);
        // A scripted failure returns before the output is written, so the output keeps its earlier
        // content.
        auto iter = mScript->failRun.find(mName);
        if (iter != mScript->failRun.end()) {
            return iter->second;
        }
        if (outputs.empty() || outputs[0]->host<float>() == nullptr) {
            return ERROR_NONE;
        }
        auto dst = outputs[0]->host<float>();
        size_t n = outputs[0]->usize() / sizeof(float);
        // Summed in a separate buffer, so an output that shares memory with an input does not
        // overwrite it before it is read.
        std::vector<float> sum(n, 0.0f);
        for (auto t : inputs) {
            auto src = t->host<float>();
            size_t m = t->usize() / sizeof(float);
            if (src == nullptr || m == 0) {
                continue;
            }
            for (size_t i = 0; i < n; ++i) {
                // A one-element input serves each position; a longer but still short one repeats
                // its last element. With n = 4 and m = 2 the indices are 0, 1, 1, 1.
                sum[i] += src[m == 1 ? 0 : (i < m ? i : m - 1)];
            }
        }
        ::memcpy(dst, sum.data(), n * sizeof(float));
        return ERROR_NONE;
    }

private:
    std::shared_ptr<RecordingScript> mScript;
    std::string mName;
};

} // namespace

RecordingBackend::RecordingBackend(KVXForwardType type, std::shared_ptr<RecordingScript> s, Runtime* runtime)
    : Backend(type), script(s), mRuntime(runtime) {
}

RecordingBackend::~RecordingBackend() = default;

Execution* RecordingBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                      const Op* op) {
    // Other operator types all get the same sum, so a single-input relu passes its input through:
    // -1 stays -1.
    if (op == nullptr || script->unsupported.count((int)op->type()) > 0) {
        return nullptr;
    }
    // The name is copied now: executions never read their op while running.
    return new SumExecution(this, script, opName(op));
}

void RecordingBackend::onResizeBegin() {
    script->add("resizeBegin");
}

ErrorCode RecordingBackend::onResizeEnd() {
    script->add("resizeEnd");
    return ERROR_NONE;
}

void RecordingBackend::onExecuteBegin() const {
    script->add("begin");
}

void RecordingBackend::onExecuteEnd() const {
    script->add("end");
}

// A non-empty request gets a fresh zeroed block, whatever the storage type, and the tensor's host
// points at it at once. Asking again for the same tensor replaces its entry in acquired, while the
// older block stays in blocks.
Backend::MemObj* RecordingBackend::onAcquireMemory(const Tensor* tensor, StorageType storageType) {
    size_t size = tensor->usize();
    if (size == 0) {
        return nullptr;
    }
    blocks.emplace_back(new uint8_t[size]());
    const_cast<Tensor*>(tensor)->buffer().host = blocks.back().get();
    acquired[tensor] = storageType;
    return new RecordingMemObj(script, TensorUtils::getDescribe(tensor)->tensorIndex);
}

bool RecordingBackend::onSwitchDynamicAllocator(int index, int maxIndex) {
    return script->switchAllocator;
}

// Copies raw bytes without layout or type conversion, bounded by the smaller tensor: 16 bytes into
// 8 copies 8. The event is logged even when a missing host pointer stops the copy.
void RecordingBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    script->add("copy");
    if (srcTensor->host<void>() == nullptr || dstTensor->host<void>() == nullptr) {
        return;
    }
    ::memcpy(dstTensor->host<void>(), srcTensor->host<void>(), std::min(srcTensor->usize(), dstTensor->usize()));
}

int RecordingBackend::hostBytes() const {
    return script->hostBytes;
}

int RecordingBackend::hostPack() const {
    return script->hostPack;
}

RecordingRuntime::RecordingRuntime(KVXForwardType t, std::shared_ptr<RecordingScript> s) : type(t), script(s) {
}

Backend* RecordingRuntime::onCreate(const BackendConfig* config, Backend* origin) const {
    return new RecordingBackend(type, script, const_cast<RecordingRuntime*>(this));
}

void RecordingRuntime::onReleaseUnusedMemory(int level) const {
    script->releaseUnusedCalls++;
}

// Keeps a copy of the offered bytes, accepted or not; a null buffer is not kept but still gets the
// scripted answer.
bool RecordingRuntime::onLoadCache(const void* buffer, size_t size) {
    if (buffer != nullptr) {
        script->offeredCaches.emplace_back((const uint8_t*)buffer, (const uint8_t*)buffer + size);
    }
    return script->acceptCache;
}

std::pair<const void*, size_t> RecordingRuntime::onQueryCache() {
    if (script->cache.empty()) {
        return std::make_pair(nullptr, 0);
    }
    return std::make_pair((const void*)script->cache.data(), script->cache.size());
}

bool RecordingRuntime::onEstimateOp(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const Op* op, bool* slowToCreate) const {
    // The flag is written only for listed names; otherwise the caller's initial value stands.
    if (script->slow.count(opName(op)) > 0) {
        *slowToCreate = true;
    }
    return true;
}

namespace {
class RecordingCreator : public RuntimeCreator {
public:
    Runtime* onCreate(const Backend::Info& info) const override {
        return new RecordingRuntime(info.type, std::make_shared<RecordingScript>());
    }
};
} // namespace

void registerRecordingKind(KVXForwardType kind) {
    static std::mutex lock;
    static std::set<int> done;
    std::lock_guard<std::mutex> guard(lock);
    // insert reports true only for a kind not seen before, so a repeated call neither allocates
    // nor inserts a second creator.
    if (done.insert((int)kind).second) {
        KVXInsertExtraRuntimeCreator(kind, new RecordingCreator, false);
    }
}

} // namespace kvxtest
