#ifndef VOSTRAKVX_CPUSCRATCH_HPP
#define VOSTRAKVX_CPUSCRATCH_HPP

// Scratch an execution plans at resize whose size follows tensor sizes or model
// values: a byte tensor of the backend's dynamic storage, so memory reports and
// limits see it, and a size that cannot be had is an error code, not an abort.

#include <stdint.h>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include "core/Backend.hpp"
#include "core/CheckedMath.hpp"
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {

// Plans `bytes` of scratch into `scratch` for `what` of operator `op`; false,
// after a message, when the size passes a tensor's or the backend refuses it.
// Release every scratch of one resize with cpuReleaseScratch after planning all
// of them, so that they do not share memory.
// Static scratch (`storage`) is the execution's own until it is replaced.
inline bool cpuPlanScratch(Backend* backend, std::unique_ptr<Tensor>& scratch, int64_t bytes, const char* op,
                           const char* what, Backend::StorageType storage = Backend::STORAGE_DYNAMIC) {
    if (bytes < 0 || bytes > kMaxTensorBytes) {
        KVX_ERROR("%s: %s would take %lld bytes, more than a tensor may hold\n", op, what, (long long)bytes);
        return false;
    }
    scratch.reset(Tensor::createDevice<int8_t>({std::max((int)bytes, 1)}));
    if (!backend->onAcquireBuffer(scratch.get(), storage)) {
        KVX_ERROR("%s: no memory for %s (%lld bytes)\n", op, what, (long long)bytes);
        return false;
    }
    return true;
}

// Gives planned scratch back to the plan: its memory is the execution's while it runs.
inline void cpuReleaseScratch(Backend* backend, std::initializer_list<Tensor*> scratch) {
    for (auto t : scratch) {
        if (t != nullptr) {
            backend->onReleaseBuffer(t, Backend::STORAGE_DYNAMIC);
        }
    }
}

} // namespace VostraKVX

#endif
