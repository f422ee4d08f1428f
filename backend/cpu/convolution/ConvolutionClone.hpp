#ifndef VOSTRAKVX_CONVOLUTIONCLONE_HPP
#define VOSTRAKVX_CONVOLUTIONCLONE_HPP

#include "KVX_generated.h"
#include "core/Backend.hpp"

namespace VostraKVX {

// What the constant-weight convolutions' onClone share: a failed construction
// cannot be copied and a null destination only asks. Returns the op's common
// block to build the copy for, or null with the answer in `result`.
inline const Convolution2DCommon* cloneTarget(bool constructedOk, const Op* op, Execution** dst, bool* result) {
    *result = constructedOk;
    if (!constructedOk || dst == nullptr) {
        return nullptr;
    }
    auto conv = op->param_as_Convolution2DParam();
    if (conv == nullptr || conv->common() == nullptr) {
        *result = false;
        return nullptr;
    }
    return conv->common();
}

} // namespace VostraKVX

#endif
