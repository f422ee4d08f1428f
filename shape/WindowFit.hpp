#ifndef VOSTRAKVX_WINDOWFIT_HPP
#define VOSTRAKVX_WINDOWFIT_HPP

// Whether the window walks of convolutions and poolings stay within 32-bit
// coordinates. The executions and geometry transforms place windows in int
// arithmetic; shape stages and resizes check the walk here, in 64 bits,
// before any coordinate is formed.

#include <stdint.h>
#include <initializer_list>
#include <VostraKVX/KVXDefine.h>
#include "KVX_generated.h"
#include "core/CheckedMath.hpp"
#include "core/ConstantData.hpp"

namespace VostraKVX {

// One axis: `count` windows stepping by `stride` from -pad, each reaching
// (kernel - 1) x dilate further, clipped against an axis of `extent`. Every
// coordinate a walk forms (window starts and ends, their clip bounds, one more
// stride or dilation for rounding) is a signed sum of these terms, so it fits
// an int when the sum of their magnitudes does. The arguments are model and
// tensor values (32-bit, or sums of two).
inline bool KVXWindowsFit(int64_t count, int64_t extent, int64_t kernel, int64_t stride, int64_t dilate,
                          int64_t pad) {
    auto magnitude = [](int64_t v) { return v < 0 ? -v : v; };
    int64_t reach = 1;
    for (int64_t term : {pad, stride, dilate, extent}) {
        if (!checkedAdd(reach, magnitude(term), reach)) {
            return false;
        }
    }
    return checkedMulAdd(reach, count > 1 ? count - 1 : 0, magnitude(stride)) &&
           checkedMulAdd(reach, kernel > 1 ? kernel - 1 : 0, magnitude(dilate)) && reach <= INT32_MAX;
}

// Says that the windows of `op` pass 32-bit coordinates; false.
inline bool KVXRefuseWindows(const Op* op) {
    KVX_ERROR("%s %s: its windows reach past 32-bit coordinates\n", op != nullptr ? EnumNameOpType(op->type()) : "",
              opNameForMessage(op));
    return false;
}

} // namespace VostraKVX

#endif
