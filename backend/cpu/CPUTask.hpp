#ifndef VOSTRAKVX_CPUTASK_HPP
#define VOSTRAKVX_CPUTASK_HPP

#include <stdint.h>
#include <functional>
#include <memory>
#include <utility>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "core/GatedAllocator.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// A pool task that refers to `body` instead of copying it: the reference fits
// the function's own storage, so a hand-off allocates nothing. `body` must
// outlive the enqueue (a temporary of the same full expression does).
template <typename F>
inline ThreadPool::Task cpuTaskOf(const F& body, int count) {
    return ThreadPool::Task(std::function<void(int)>(std::cref(body)), count);
}

// A closure built at resize whose captures live in memory the allocation gate
// granted: `*keep` owns them and the returned function holds one pointer, which
// fits its own storage. A refusal throws std::bad_alloc (run the step through
// kvxResizeGated). Signature given as cpuGatedClosure<void(int)>(...).
template <typename Sig>
struct CPUGatedClosure;
template <typename R, typename... A>
struct CPUGatedClosure<R(A...)> {
    template <typename F>
    static std::function<R(A...)> make(F&& body, std::shared_ptr<void>* keep) {
        typedef typename std::decay<F>::type Body;
        auto held = std::allocate_shared<Body>(KVXGatedAllocator<Body>(), std::forward<F>(body));
        Body* call = held.get();
        *keep = std::move(held);
        return [call](A... args) { return (*call)(std::forward<A>(args)...); };
    }
};
template <typename Sig, typename F>
inline std::function<Sig> cpuGatedClosure(F&& body, std::shared_ptr<void>* keep) {
    return CPUGatedClosure<Sig>::make(std::forward<F>(body), keep);
}

// Commands that touch fewer elements than this run on the calling thread: a
// hand-off to the pool costs more than it saves.
const int64_t kCpuSerialElements = 16384;

// Runs task(0 .. count - 1) on the pool slot of the backend's runtime (one
// thread while the pool is closed, or for fewer than kCpuSerialElements
// elements); returns when every part is done. The pool holds a reference to
// the task, so no copy is made per command.
template <typename F>
inline void cpuEnqueue(const Backend* backend, const F& task, int count, int64_t elements = INT64_MAX) {
    if (count <= 0) {
        return;
    }
    auto runtime = static_cast<const CPUBackend*>(backend)->runtime();
    if (count == 1 || elements < kCpuSerialElements || runtime->taskIndex() < 0) {
        for (int i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    ThreadPool::enqueue(cpuTaskOf(task, count), runtime->taskIndex(), runtime->enqueueThreads());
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

// Elements 0..total-1 in `parts` runs of `chunk` (the backend's split for
// its threads), the last run taking the rest; a run below 1 has nothing to do.
struct CPUElementRuns {
    int64_t total, chunk;
    int parts;
    int64_t start(int t) const {
        return chunk * t;
    }
    int64_t size(int t) const {
        return t == parts - 1 ? total - chunk * t : chunk;
    }
};

inline CPUElementRuns cpuElementRuns(const Backend* backend, int64_t total) {
    auto split = static_cast<const CPUBackend*>(backend)->splitForThreads((int)total);
    return {total, split.first, split.second};
}

// One axis of a tensor viewed as [outside][length][inside].
struct CPUAxisSplit {
    int64_t outside = 1, length = 1, inside = 1;
};

// The split at `axis` (negative counts from the end); false after a message
// naming operator `kind` when the tensor has no such axis.
inline bool cpuSplitAtAxis(const Tensor* t, int axis, const char* kind, CPUAxisSplit* split) {
    const int rank = t->dimensions();
    const int a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank) {
        KVX_ERROR("%s: axis %d is outside the %d dimensions of its input\n", kind, axis, rank);
        return false;
    }
    *split = CPUAxisSplit();
    for (int i = 0; i < a; ++i) {
        split->outside *= t->length(i);
    }
    for (int i = a + 1; i < rank; ++i) {
        split->inside *= t->length(i);
    }
    split->length = t->length(a);
    return true;
}

} // namespace VostraKVX

#endif
