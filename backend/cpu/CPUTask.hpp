#ifndef VOSTRAKVX_CPUTASK_HPP
#define VOSTRAKVX_CPUTASK_HPP

#include <functional>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// Runs task(0 .. count - 1) on the pool slot of the backend's runtime (one
// thread while the pool is closed); returns when every part is done.
inline void cpuEnqueue(const Backend* backend, const std::function<void(int)>& task, int count) {
    if (count <= 0) {
        return;
    }
    auto runtime = static_cast<const CPUBackend*>(backend)->runtime();
    ThreadPool::enqueue(std::make_pair(task, count), runtime->taskIndex(), runtime->enqueueThreads());
}

// Threads an execution divides its work into.
inline int cpuThreads(const Backend* backend) {
    return static_cast<const CPUBackend*>(backend)->runtime()->threadNumber();
}

// An element type is 8-bit for the executions when the tensor is quantized to
// int8 or its elements are one byte wide.
inline bool cpuIsInt8(const Tensor* tensor) {
    return CPUBackend::getDataType(tensor) == DataType_INT8 || (tensor->getType().bits + 7) / 8 == 1;
}

// Elements of a tensor's shape (0 when any extent is 0).
inline int64_t cpuElementCount(const Tensor* tensor) {
    int64_t count = 1;
    for (int i = 0; i < tensor->dimensions(); ++i) {
        count *= tensor->length(i);
    }
    return count;
}

// Whether a tensor is stored with its channels packed by four (NC4HW4).
// The channel extent: the last axis of a channel-last tensor, else axis 1.
inline int cpuChannels(const Tensor* t) {
    if (t->dimensions() < 2) {
        return 1;
    }
    return t->getDimensionType() == Tensor::DIMENSION_NHWC ? t->length(t->dimensions() - 1) : t->length(1);
}

inline bool cpuIsPacked(const Tensor* tensor) {
    return TensorUtils::getDescribe(tensor)->format == KVX_DATA_FORMAT_NC4HW4;
}

} // namespace VostraKVX

#endif
