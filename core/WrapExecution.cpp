/*
 * Decides whether a tensor must be copied before another backend can use it, then builds and runs
 * that copy. needWrap judges by backend kind and host layout; makeCopyTensor and makeCopyExecution
 * supply the destination and the command, while allocAndCopy and copyConstCache copy at once into
 * static memory. A CopyExecution has to be resized before it runs, because onResize decides
 * whether a staging tensor exists and onExecute picks its path by that.
 */
#include "core/WrapExecution.hpp"

#include "core/TensorUtils.hpp"

namespace VostraKVX {


// A null backend counts as plain CPU, so a tensor without a backend and one on FORWARD_CPU compare
// as the same kind.
static int _kindOf(const Backend* backend) {
    return backend == nullptr ? (int)FORWARD_CPU : (int)backend->type();
}

static bool _isHostKind(int kind) {
    return kind == (int)FORWARD_CPU || kind == KVX_KIND_HOST_EXTENSION;
}

// (bytes per element, channels per pack) of a host-memory backend.
static std::pair<int, int> _hostLayout(const Backend* backend) {
    // The cast gives null for a null backend too, so that case also ends at 4 and 4.
    auto source = dynamic_cast<const HostLayoutSource*>(backend);
    if (source == nullptr) {
        return std::make_pair(4, 4);
    }
    return std::make_pair(source->hostBytes(), source->hostPack());
}

static std::shared_ptr<Tensor> _newTensor() {
    return std::shared_ptr<Tensor>(new Tensor(4, Tensor::DIMENSION_NCHW));
}

bool WrapExecution::needWrap(const Tensor* tensor, Backend* target) {
    int targetKind = _kindOf(target);
    if (target != nullptr && targetKind == KVX_KIND_SHARED) {
        return false;
    }
    auto source = TensorUtils::getDescribeOrigin(tensor)->backend;
    int sourceKind = _kindOf(source);
    auto sourceLayout = std::make_pair(4, 4);
    if (sourceKind == KVX_KIND_HOST_EXTENSION) {
        sourceLayout = _hostLayout(source);
    }
    // Equal kinds share the tensor without looking at layouts, even when the two backends are
    // different objects.
    if (sourceKind == targetKind) {
        return false;
    }
    if (!_isHostKind(sourceKind) || !_isHostKind(targetKind)) {
        return true;
    }
    auto targetLayout = target == nullptr ? std::make_pair(4, 4) : _hostLayout(target);
    // Another element size changes the bytes in every format. With equal sizes the pack matters
    // only for NC4HW4 data: packs 4 and 8 at 4 bytes each need a copy there, and none in other
    // formats.
    if (sourceLayout.first != targetLayout.first) {
        return true;
    }
    if (sourceLayout.second == targetLayout.second) {
        return false;
    }
    return TensorUtils::getDescribe(tensor)->format == KVX_DATA_FORMAT_NC4HW4;
}

std::shared_ptr<Tensor> WrapExecution::makeCopyTensor(Tensor* src, Backend* target) {
    auto copy = _newTensor();
    TensorUtils::copyShape(src, copy.get(), true, true);
    TensorUtils::getDescribeOrigin(copy.get())->backend = target;
    return copy;
}

Execution* WrapExecution::makeCopyExecution(Backend* backend, Backend* cpuBackend) {
    return new CopyExecution(backend, cpuBackend);
}

bool WrapExecution::allocAndCopy(Backend* backend, const Tensor* src, Tensor* dst) {
    if (!backend->onAcquireBuffer(dst, Backend::STORAGE_STATIC)) {
        return false;
    }
    // Set before the transfer, so the copy call already finds dst on its new backend.
    TensorUtils::getDescribeOrigin(dst)->backend = backend;
    if (backend->type() != FORWARD_CPU) {
        dst->copyFromHostTensor(src);
    } else {
        src->copyToHostTensor(dst);
    }
    return true;
}

// A cache hit is returned without checking the target, so one cache must serve one backend only.
// Null means a CPU target or failed allocation; neither adds an entry.
Tensor* WrapExecution::copyConstCache(Tensor* constant, Backend* target,
                                      std::map<Tensor*, std::shared_ptr<Tensor>>& cache, bool forbidReplace) {
    if (target->type() == FORWARD_CPU) {
        return nullptr;
    }
    auto iter = cache.find(constant);
    if (iter != cache.end()) {
        return iter->second.get();
    }
    auto copy = _newTensor();
    TensorUtils::copyShape(constant, copy.get(), true, true);
    TensorUtils::getDescribeOrigin(copy.get())->backend = target;
    auto constDes = TensorUtils::getDescribe(constant);
    // Usage is carried over before the memory request, so the backend can see it while allocating.
    TensorUtils::getDescribe(copy.get())->usage = constDes->usage;
    if (!target->onAcquireBuffer(copy.get(), Backend::STORAGE_STATIC)) {
        return nullptr;
    }
    TensorUtils::getDescribeOrigin(copy.get())->backend = target;
    if (target->type() != FORWARD_CPU) {
        copy->copyFromHostTensor(constant);
    } else {
        constant->copyToHostTensor(copy.get());
    }
    // A constant that may change, was folded or replaced before, or owns its host memory stays
    // untouched, as it does under forbidReplace; the caller gets the cached copy instead.
    if (constDes->mutableContent || (constDes->passFlags & (TensorDescribe::PASS_FOLDED | TensorDescribe::PASS_REPLACED)) != 0 ||
        constDes->storageKind == TensorDescribe::MEMORY_OWNED_HOST || forbidReplace) {
        cache.insert(std::make_pair(constant, copy));
        return copy.get();
    }
    // Flagged before the replacement, because constant then takes over the copy's description.
    TensorUtils::getDescribe(copy.get())->passFlags |= TensorDescribe::PASS_REPLACED;
    copyReplaceTensor(copy.get(), constant);
    return constant;
}

void WrapExecution::copyReplaceTensor(const Tensor* src, Tensor* dst) {
    auto srcOrigin = TensorUtils::getDescribeOrigin(src);
    auto dstOrigin = TensorUtils::getDescribeOrigin(dst);
    dstOrigin->detail = srcOrigin->detail;
    dstOrigin->memory = srcOrigin->memory;
    dstOrigin->backend = srcOrigin->backend;
    dst->buffer().host = src->buffer().host;
    dst->buffer().device = src->buffer().device;
    // The dimension pointer must follow the new detail; the old one would still point into the
    // description just given up.
    dst->buffer().dim = dstOrigin->detail->dimStorage;
}

CopyExecution::CopyExecution(Backend* backend, Backend* cpu) : Execution(backend), cpuBackend(cpu) {
}

CopyExecution::~CopyExecution() {
    staging.reset();
}

// Narrower than _isHostKind: a KVX_KIND_HOST_EXTENSION backend is not host here, so its copies to
// another non-CPU backend are staged.
static bool _onHost(const Tensor* tensor) {
    auto backend = TensorUtils::getDescribeOrigin(tensor)->backend;
    return backend == nullptr || backend->type() == FORWARD_CPU;
}

ErrorCode CopyExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Dropped first, so that a resize to a host-side pair cannot leave an old staging tensor for
    // onExecute to follow.
    staging.reset();
    if (inputs.empty() || outputs.empty()) {
        return ERROR_INVALID_VALUE;
    }
    if (_onHost(inputs[0]) || _onHost(outputs[0])) {
        return ERROR_NONE;
    }
    staging = _newTensor();
    TensorUtils::copyShape(inputs[0], staging.get(), true, true);
    TensorUtils::getDescribeOrigin(staging.get())->backend = cpuBackend;
    if (!cpuBackend->onAcquireBuffer(staging.get(), Backend::STORAGE_DYNAMIC)) {
        // Without this, onExecute would take the two-step path through a tensor that has no
        // memory.
        staging.reset();
        return ERROR_OUT_OF_MEMORY;
    }
    // Planned for this command alone.
    cpuBackend->onReleaseBuffer(staging.get(), Backend::STORAGE_DYNAMIC);
    return ERROR_NONE;
}

ErrorCode CopyExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    auto inputBackend = TensorUtils::getDescribeOrigin(input)->backend;
    auto outputBackend = TensorUtils::getDescribeOrigin(output)->backend;
    if (staging != nullptr) {
        inputBackend->onCopyBuffer(input, staging.get());
        outputBackend->onCopyBuffer(staging.get(), output);
        return ERROR_NONE;
    }
    // A non-CPU backend does the copy when there is one, the output's first; a CPU backend does it
    // only when neither side has another kind.
    if (outputBackend != nullptr && outputBackend->type() != FORWARD_CPU) {
        outputBackend->onCopyBuffer(input, output);
    } else if (inputBackend != nullptr) {
        inputBackend->onCopyBuffer(input, output);
    } else if (outputBackend != nullptr) {
        outputBackend->onCopyBuffer(input, output);
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
