/*
 * Runs KVXPoolPad over a table of window geometries and compares the x and y pads it returns. SAME
 * derives them from extents, kernel and stride, VALID gives zero, and the remaining modes hand
 * back padX and padY. For SAME rows the single-axis KVXPoolSamePad must give the same x pad.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include "shape/PoolPad.hpp"

using namespace VostraKVX;

namespace {

struct PadCase {
    const char* what;
    int padType, inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY;
    int wantX, wantY;
};

TEST(PoolPad, ModesAndExtents) {
    // The need on an axis is (out - 1) * stride + kernel - in, at least 0, and the pad is half of
    // it. "same axes apart" needs 4 * 1 + 3 - 5 = 2 in x, pad 1, and 2 * 3 + 7 - 9 = 4 in y, pad
    // 2.
    const PadCase cases[] = {
            // 7 wide, kernel 3, stride 2, 4 outputs: reach 6 + 3 - 7 = 2 -> 1 each side.
            {"same odd need", PadMode_SAME, 7, 7, 4, 4, 3, 3, 2, 2, 5, 5, 1, 1},
            // Need 3 puts the extra position after the input: lead 1.
            {"same need 3 rounds down", PadMode_SAME, 5, 5, 3, 3, 4, 2, 2, 2, 0, 0, 1, 0},
            {"same windows fit", PadMode_SAME, 8, 8, 2, 2, 2, 2, 4, 4, 3, 3, 0, 0},
            {"same axes apart", PadMode_SAME, 5, 9, 5, 3, 3, 7, 1, 3, 0, 0, 1, 2},
            {"valid drops pads", PadMode_VALID, 7, 7, 3, 3, 3, 3, 2, 2, 4, 2, 0, 0},
            {"explicit keeps pads", PadMode_EXPLICIT, 7, 7, 4, 4, 3, 3, 2, 2, 4, 2, 4, 2},
            {"other modes keep pads", 3, 7, 7, 4, 4, 3, 3, 2, 2, -1, 3, -1, 3},
            // Strides times outputs beyond 32 bits: the need is computed wide.
            {"same wide need", PadMode_SAME, 1, 1, 3, 2, 1, 1, 1 << 30, 1 << 29, 0, 0, 1 << 30, 1 << 28},
            {"same pad saturates", PadMode_SAME, 1, 1, 1 << 30, 1, 1, 1, 1 << 30, 1, 0, 0, INT32_MAX, 0},
    };
    for (const auto& c : cases) {
        const auto pad = KVXPoolPad(c.padType, c.inW, c.inH, c.outW, c.outH, c.kernelX, c.kernelY, c.strideX,
                                    c.strideY, c.padX, c.padY);
        EXPECT_EQ(pad.first, c.wantX) << c.what;
        EXPECT_EQ(pad.second, c.wantY) << c.what;
        if (c.padType == PadMode_SAME) {
            EXPECT_EQ(KVXPoolSamePad(c.inW, c.outW, c.kernelX, c.strideX), c.wantX) << c.what;
        }
    }
}

} // namespace
