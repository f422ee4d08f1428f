#ifndef VOSTRAKVX_OPPARAM_HPP
#define VOSTRAKVX_OPPARAM_HPP

#include "KVX_generated.h"

namespace VostraKVX {

// The untyped parameter table of an operator. Only tags 1..98 were verified, so
// with tag 0 (or an unknown tag) a stored offset is treated as absent. Readers
// that take the parameter without testing the tag must come through here.
inline const void* getOpParam(const Op* op) {
    if (op == nullptr) {
        return nullptr;
    }
    auto tag = op->param_type();
    if (tag == OpParameter_NONE || tag > OpParameter_MAX) {
        return nullptr;
    }
    return op->param();
}

// The parameter read as table T whatever member is stored (for readers that only
// look at one field at a fixed slot).
template <typename T>
inline const T* getOpParamAs(const Op* op) {
    return reinterpret_cast<const T*>(getOpParam(op));
}

} // namespace VostraKVX

#endif
