/*
 * Gives the pipeline's sources short access to op types, tensor descriptions and stored ops.
 */
#ifndef VOSTRAKVX_PIPELINEINTERNAL_HPP
#define VOSTRAKVX_PIPELINEINTERNAL_HPP

// Helpers shared by the pipeline's sources (Pipeline*.cpp).

#include <memory>
#include "core/Command.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// A null op counts as type 0.
static inline int _opType(const Op* op) {
    return op == nullptr ? 0 : (int)op->type();
}

static inline TensorDescribe* _des(const Tensor* t) {
    return TensorUtils::getDescribe(t);
}

static inline void _dropMemory(Tensor* t) {
    TensorUtils::getDescribeOrigin(t)->memory.reset();
}

// The result points into `storage`, which must outlive it.
static inline const Op* _rootOp(const std::shared_ptr<BufferStorage>& storage) {
    return flatbuffers::GetRoot<Op>(storage->buffer());
}

} // namespace VostraKVX

#endif
