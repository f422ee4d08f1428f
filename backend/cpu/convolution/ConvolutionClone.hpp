#ifndef VOSTRAKVX_CONVOLUTIONCLONE_HPP
#define VOSTRAKVX_CONVOLUTIONCLONE_HPP

// Small steps the convolution executions of this folder share.

#include <stdio.h>
#include "KVX_generated.h"
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// What the constant-weight convolutions' onClone share: a failed construction
// cannot be copied and a null destination only asks. Returns the op's common
// block to build the copy for, or null with the answer in `result` (false
// for no op or one without convolution parameters).
inline const Convolution2DCommon* cloneTarget(bool constructedOk, const Op* op, Execution** dst, bool* result) {
    *result = constructedOk;
    if (!constructedOk || dst == nullptr) {
        return nullptr;
    }
    auto conv = op != nullptr ? op->param_as_Convolution2DParam() : nullptr;
    if (conv == nullptr || conv->common() == nullptr) {
        *result = false;
        return nullptr;
    }
    return conv->common();
}

// Hands a copy over to `dst`, or deletes it when its construction failed.
template <typename T>
inline bool cloneHandOver(T* clone, Execution** dst) {
    if (!clone->constructedOk) {
        delete clone;
        return false;
    }
    *dst = clone;
    return true;
}

// The executions address their tensors as packed channel blocks: any other
// layout would be read past its end. False after a message otherwise.
inline bool packedChannels(const Tensor* input, const Tensor* output, const char* what) {
    if (TensorUtils::getDescribe(input)->format != KVX_DATA_FORMAT_NC4HW4 ||
        TensorUtils::getDescribe(output)->format != KVX_DATA_FORMAT_NC4HW4) {
        KVX_ERROR("%s needs packed-channel (NC4HW4) input and output\n", what);
        return false;
    }
    return true;
}

} // namespace VostraKVX

#endif
