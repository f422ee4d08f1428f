// Kernels that carry a group of per-lane integer sums across a loop of taps or
// depth steps. GCC 12 for 64-bit ARM at -O3 vectorises such a loop two steps
// at a time into two partial sums and, when it vectorises the leftover steps
// as well, carries only the first partial sum on: every second step is lost
// (the plain uint8 depthwise tap loop was). Every step here has its own
// weight, so a lost step shows, over step counts that reach the vector body
// and its leftover.

#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/FixedPointKernels.hpp"

using namespace VostraKVX;

namespace {

// One tap row of W pixels; taps of pixel x read 1 + x % 2, weight of tap t lane
// l is 1 + (t + l) % 3; requantization is the identity (2 acc * 2^30 / 2^31).
TEST(LaneSums, Uint8DepthwiseCountsEveryTap) {
    struct Case {
        int fw, fh, dilate, stride;
    };
    const int W = 24, H = 6;
    std::vector<int16_t> src(W * H * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            for (int l = 0; l < 4; ++l) {
                src[(y * W + x) * 4 + l] = (int16_t)(1 + (x + y + l) % 2);
            }
        }
    }
    const int32_t bias[4] = {3, 0, 7, 1};
    for (auto c : std::vector<Case>{{1, 1, 1, 1}, {2, 1, 1, 1}, {3, 1, 1, 2}, {4, 1, 1, 1}, {5, 1, 1, 1},
                                    {8, 1, 1, 2}, {9, 1, 1, 1}, {3, 3, 1, 1}, {5, 2, 1, 2}, {2, 5, 1, 1},
                                    {4, 2, 2, 1}, {3, 3, 2, 2}, {7, 1, 3, 1}}) {
        std::vector<int16_t> weight(c.fw * c.fh * 4);
        for (int t = 0; t < c.fw * c.fh; ++t) {
            for (int l = 0; l < 4; ++l) {
                weight[t * 4 + l] = (int16_t)(1 + (t + l) % 3);
            }
        }
        // weights: [tap][lane], 8 bytes a tap
        QuantizedDepthwiseParams p{(size_t)c.fw, (size_t)c.fh, (size_t)c.fw * 8, (size_t)c.dilate * 8,
                                   (size_t)W * 4 * 2 * c.dilate, (size_t)c.stride * 8, 1 << 30, 1, 0, 0, 0, 255};
        const int width = 3;
        uint8_t unit[4], line[4 * width];
        KVXConvDepthwiseLineUint8(line, src.data(), weight.data(), width, &p, bias);
        for (int k = 0; k < width; ++k) {
            const int16_t* origin = src.data() + k * c.stride * 4;
            KVXConvDepthwiseUnitUint8(unit, origin, weight.data(), c.fw, c.fh, &p, bias);
            for (int l = 0; l < 4; ++l) {
                int want = bias[l];
                for (int y = 0; y < c.fh; ++y) {
                    for (int x = 0; x < c.fw; ++x) {
                        want += origin[(y * c.dilate * W + x * c.dilate) * 4 + l] * weight[(y * c.fw + x) * 4 + l];
                    }
                }
                EXPECT_EQ(want, unit[l]) << c.fw << "x" << c.fh << " dilate " << c.dilate << " lane " << l;
                EXPECT_EQ(want, line[4 * k + l]) << c.fw << "x" << c.fh << " dilate " << c.dilate << " output " << k
                                                 << " lane " << l;
            }
        }
    }
}

} // namespace
