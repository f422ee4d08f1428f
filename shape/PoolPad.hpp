#ifndef VOSTRAKVX_POOLPAD_HPP
#define VOSTRAKVX_POOLPAD_HPP

// The padding arithmetic of 2-D pooling windows, shared by the float, 8-bit
// and uint8 pooling executions and the pooling gradient's geometry.

#include <stdint.h>
#include <utility>
#include "KVX_generated.h"

namespace VostraKVX {

// The leading pad of one SAME axis: half of what the windows reach past the
// input, none when they fit. In 64 bits, as strides times outputs pass an int;
// a pad beyond the int range saturates rather than wrapping.
inline int KVXPoolSamePad(int in, int out, int kernel, int stride) {
    const int64_t need = (int64_t)(out - 1) * stride + kernel - in;
    if (need <= 0) {
        return 0;
    }
    return need / 2 > INT32_MAX ? INT32_MAX : (int)(need / 2);
}

// (padX, padY): SAME centres the windows, VALID has none, any other mode the
// given pads.
inline std::pair<int, int> KVXPoolPad(int padType, int inW, int inH, int outW, int outH, int kernelX, int kernelY,
                                      int strideX, int strideY, int padX, int padY) {
    if (padType == PadMode_SAME) {
        return {KVXPoolSamePad(inW, outW, kernelX, strideX), KVXPoolSamePad(inH, outH, kernelY, strideY)};
    }
    if (padType == PadMode_VALID) {
        return {0, 0};
    }
    return {padX, padY};
}

} // namespace VostraKVX

#endif
