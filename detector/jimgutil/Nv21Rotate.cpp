/*
 * Checks an NV21 frame and turns it in place, by copying it aside and letting quil::turnNv21 write
 * the result over the original.
 */
#include "jimgutil.h"

#include <vector>
#include "detector/kernels/FrameKernels.hpp"

extern "C" int jimgutil_nv21Rotate(uint8_t* data, int size, int width, int height, int rotation) {
    if (data == nullptr) {
        return -1;
    }
    if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0) {
        return -3;
    }
    const long long frameBytes = (long long)width * height * 3 / 2;
    if ((long long)size < frameBytes) {
        return -2;
    }
    // Leaving here spares other angles the copy, but only after the frame has passed the checks.
    if (rotation != 90 && rotation != 180 && rotation != 270) {
        return 0;
    }
    // Turning in place needs the untouched frame beside it.
    std::vector<uint8_t> copy(data, data + frameBytes);
    quil::turnNv21(copy.data(), data, width, height, rotation, quil::frameKernels());
    return 0;
}
