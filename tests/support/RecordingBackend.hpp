#ifndef KVX_TESTS_SUPPORT_RECORDINGBACKEND_HPP
#define KVX_TESTS_SUPPORT_RECORDINGBACKEND_HPP

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "core/Backend.hpp"
#include "core/WrapExecution.hpp"

namespace kvxtest {

// What a recording runtime and its backends do; shared by the test and them.
struct RecordingScript {
    // Events in order: "resize <op>", "run <op>", "free t<index>", "begin", "end",
    // "resizeBegin", "resizeEnd", "copy".
    std::vector<std::string> log;
    // Operator names whose execution fails at onExecute / onResize with the code.
    std::map<std::string, VostraKVX::ErrorCode> failRun;
    std::map<std::string, VostraKVX::ErrorCode> failResize;
    // Operator types the backend refuses to create.
    std::set<int> unsupported;
    // Operator names the runtime reports as slow to create.
    std::set<std::string> slow;
    // Cache the runtime offers; and whether it accepts an offered one.
    std::vector<uint8_t> cache;
    bool acceptCache = false;
    std::vector<std::vector<uint8_t>> offeredCaches;
    int releaseUnusedCalls = 0;
    bool switchAllocator = false;
    // Layout of kinds 0 and 13 backends.
    int hostBytes = 4;
    int hostPack = 4;

    // Backends of a tuning job log from their own thread.
    std::mutex lock;
    void add(const std::string& event);
    std::vector<std::string> events();
    int count(const std::string& event);
    // Position of the first event equal to `event`, or -1.
    int find(const std::string& event);
};

// A backend whose executions add their inputs element by element (one-element
// inputs broadcast) into output 0 and log what they do. Memory stays valid
// until the backend goes, so planned addresses never dangle.
class RecordingBackend : public VostraKVX::Backend, public VostraKVX::HostLayoutSource {
public:
    RecordingBackend(KVXForwardType type, std::shared_ptr<RecordingScript> script, VostraKVX::Runtime* runtime);
    ~RecordingBackend();

    VostraKVX::Execution* onCreate(const std::vector<VostraKVX::Tensor*>& inputs,
                                   const std::vector<VostraKVX::Tensor*>& outputs, const VostraKVX::Op* op) override;
    void onResizeBegin() override;
    VostraKVX::ErrorCode onResizeEnd() override;
    void onExecuteBegin() const override;
    void onExecuteEnd() const override;
    VostraKVX::Runtime* ownerRuntime() override {
        return mRuntime;
    }
    MemObj* onAcquireMemory(const VostraKVX::Tensor* tensor, StorageType storageType) override;
    bool onSwitchDynamicAllocator(int index, int maxIndex) override;
    bool onReleaseDynamicBuffers() override {
        return true;
    }
    void onCopyBuffer(const VostraKVX::Tensor* srcTensor, const VostraKVX::Tensor* dstTensor) const override;
    int hostBytes() const override;
    int hostPack() const override;

    std::shared_ptr<RecordingScript> script;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::map<const VostraKVX::Tensor*, StorageType> acquired;

private:
    VostraKVX::Runtime* mRuntime;
};

class RecordingRuntime : public VostraKVX::Runtime {
public:
    RecordingRuntime(KVXForwardType type, std::shared_ptr<RecordingScript> script);
    VostraKVX::Backend* onCreate(const VostraKVX::BackendConfig* config = nullptr,
                                 VostraKVX::Backend* origin = nullptr) const override;
    void onReleaseUnusedMemory(int level) const override;
    bool onLoadCache(const void* buffer, size_t size) override;
    std::pair<const void*, size_t> onQueryCache() override;
    bool onEstimateOp(const std::vector<VostraKVX::Tensor*>& inputs, const std::vector<VostraKVX::Tensor*>& outputs,
                      const VostraKVX::Op* op, bool* slowToCreate) const override;

    KVXForwardType type;
    std::shared_ptr<RecordingScript> script;
};

// Registers a creator of recording runtimes (with a script of their own) for `kind` once.
void registerRecordingKind(KVXForwardType kind);

} // namespace kvxtest

#endif
