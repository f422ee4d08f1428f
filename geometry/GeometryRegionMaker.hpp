#ifndef VOSTRAKVX_GEOMETRYREGIONMAKER_HPP
#define VOSTRAKVX_GEOMETRYREGIONMAKER_HPP

#include <array>
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// One three-level region copy from `origin` (offsets and strides in elements).
inline Tensor::InsideDescribe::Region makeStridedRegion(Tensor* origin, int srcOffset, std::array<int, 3> srcStride,
                                                        int dstOffset, std::array<int, 3> dstStride,
                                                        std::array<int, 3> size) {
    Tensor::InsideDescribe::Region r;
    r.origin             = origin;
    r.source.offset      = srcOffset;
    r.destination.offset = dstOffset;
    for (int i = 0; i < 3; ++i) {
        r.source.stride[i]      = srcStride[i];
        r.destination.stride[i] = dstStride[i];
        r.size[i]               = size[i];
    }
    return r;
}

// Makes `t` a virtual tensor with no regions yet.
inline void makeVirtualEmpty(Tensor* t) {
    auto des         = TensorUtils::getDescribe(t);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions.clear();
}

} // namespace VostraKVX

#endif
