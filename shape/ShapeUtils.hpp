#ifndef VOSTRAKVX_SHAPEUTILS_HPP
#define VOSTRAKVX_SHAPEUTILS_HPP

#include <stdint.h>
#include <stdio.h>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/EngineConstants.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// One line naming the operator and why its shape cannot be computed; false.
inline bool shapeRefuse(const Op* op, const char* reason) {
    KVX_ERROR("Can't compute %s shape of \"%s\": %s\n", EnumNameOpType(op->type()),
           op->name() != nullptr ? op->name()->c_str() : "", reason);
    return false;
}

// Extents past the dimension count read as 1, the values that the compatibility
// padding of short tensors stores there.
inline int shapeExtentAt(const Tensor* tensor, int index) {
    return index < tensor->dimensions() ? tensor->length(index) : 1;
}

inline bool isInt32Tensor(const Tensor* tensor) {
    return tensor->getType().code == halide_type_int && tensor->getType().bits == 32;
}

inline bool isFloat32Tensor(const Tensor* tensor) {
    return tensor->getType().code == halide_type_float && tensor->getType().bits == 32;
}

// Elements readable from the host memory; 0 without it.
inline int64_t hostElementCount(const Tensor* tensor) {
    int bytes = tensor->getType().bytes();
    if (tensor->host<void>() == nullptr || bytes == 0) {
        return 0;
    }
    return (int64_t)(tensor->usize() / (size_t)bytes);
}

} // namespace VostraKVX

#endif
