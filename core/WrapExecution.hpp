#ifndef VOSTRAKVX_WRAPEXECUTION_HPP
#define VOSTRAKVX_WRAPEXECUTION_HPP

#include <map>
#include <memory>
#include <vector>
#include "core/Backend.hpp"

namespace VostraKVX {

// Implemented by the backends that share host memory with the CPU (kinds 0 and
// 13): the element size and channel pack of their kernel table. A backend of
// those kinds without it counts as 4 bytes and 4 channels.
class HostLayoutSource {
public:
    virtual ~HostLayoutSource() = default;
    virtual int hostBytes() const = 0;
    virtual int hostPack() const = 0;
};

// Runs the copy commands that bridge tensors between backends.
class CopyExecution : public Execution {
public:
    CopyExecution(Backend* backend, Backend* cpuBackend);
    ~CopyExecution() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    // Present only when both sides live on non-CPU backends.
    std::shared_ptr<Tensor> staging;
    Backend* cpuBackend;
};

// When a tensor needs a copy for another backend, and the copies themselves.
class WrapExecution {
public:
    // The tensor must be copied before a command on `target` (null: a host) can use it.
    static bool needWrap(const Tensor* tensor, Backend* target);
    // A tensor shaped like `src` that belongs to `target`, without memory.
    static std::shared_ptr<Tensor> makeCopyTensor(Tensor* src, Backend* target);
    // Owned by the caller.
    static Execution* makeCopyExecution(Backend* backend, Backend* cpuBackend);
    // Static memory on `backend` for `dst`, filled with `src`'s content.
    static bool allocAndCopy(Backend* backend, const Tensor* src, Tensor* dst);
    // The tensor to use for a constant on `target`, or null.
    static Tensor* copyConstCache(Tensor* constant, Backend* target, std::map<Tensor*, std::shared_ptr<Tensor>>& cache,
                                  bool forbidReplace);
    // `dst` becomes a second handle on `src`'s description, memory and backend.
    static void copyReplaceTensor(const Tensor* src, Tensor* dst);
};

} // namespace VostraKVX

#endif
