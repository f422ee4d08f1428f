#ifndef KVX_TESTS_SUPPORT_STUBBACKEND_HPP
#define KVX_TESTS_SUPPORT_STUBBACKEND_HPP

// A backend that answers every call with nothing: creates no execution,
// acquires no memory, copies nothing. Tests derive from it and override only
// what they observe.

#include "core/Backend.hpp"

namespace kvxtest {

class StubBackend : public VostraKVX::Backend {
public:
    explicit StubBackend(KVXForwardType type = FORWARD_CPU) : VostraKVX::Backend(type) {
    }
    VostraKVX::Execution* onCreate(const std::vector<VostraKVX::Tensor*>&, const std::vector<VostraKVX::Tensor*>&,
                                   const VostraKVX::Op*) override {
        return nullptr;
    }
    void onResizeBegin() override {
    }
    VostraKVX::ErrorCode onResizeEnd() override {
        return VostraKVX::ERROR_NONE;
    }
    void onExecuteBegin() const override {
    }
    void onExecuteEnd() const override {
    }
    VostraKVX::Runtime* ownerRuntime() override {
        return nullptr;
    }
    MemObj* onAcquireMemory(const VostraKVX::Tensor*, StorageType) override {
        return nullptr;
    }
    bool onReleaseDynamicBuffers() override {
        return true;
    }
    void onCopyBuffer(const VostraKVX::Tensor*, const VostraKVX::Tensor*) const override {
    }
};

} // namespace kvxtest

#endif
