// Kernels that carry a group of per-lane integer sums across a loop of taps or
// depth steps. GCC 12 for 64-bit ARM at -O3 vectorises such a loop two steps
// at a time into two partial sums and, when it vectorises the leftover steps
// as well, carries only the first partial sum on: every second step is lost
// (the plain uint8 depthwise tap loop and the 16-bit lane loop of the fast
// 8-bit tile both were). Every step here has its own weight, so a lost step
// shows, over step counts that reach the vector body and its leftover.

#include <algorithm>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"
#include "backend/cpu/kernels/FixedPointKernels.hpp"
#include "backend/cpu/kernels/GemmInt8Kernels.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"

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

// The fast tile keeps 8 wrapping 16-bit lanes over the whole depth (lane k
// adds bytes k and k + 8 of each step); with the float output, unit scale and
// no bias terms it gives their sum. Small values stay in range, extreme ones
// wrap.
TEST(LaneSums, FastInt8TileCountsEveryDepthStep) {
    const float scale[8] = {1, 1, 1, 1, 1, 1, 1, 1}, zeros[8] = {};
    QuantPostParams post;
    post.scale = scale;
    post.bias = zeros;
    post.weightBiasTerms = zeros;
    post.inputSums = zeros;
    post.int8Output = 0;
    const int quads = 2;
    // 1 to 9 steps of small values, then of extreme ones.
    for (int run = 0; run < 18; ++run) {
        const bool extreme = run >= 9;
        const int steps = 1 + run % 9;
        // src: [step][column][16] weights: [quad][step][channel][16]
        std::vector<int8_t> src(steps * 64), weight(quads * steps * 64);
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = extreme ? (int8_t)(i % 5 == 0 ? 127 : -128) : (int8_t)((int)(i * 7 % 9) - 4);
        }
        for (size_t i = 0; i < weight.size(); ++i) {
            weight[i] = extreme ? (int8_t)(i % 3 == 0 ? 127 : -128)
                                : (int8_t)((int)(i * 5 % 11) - 5 + (int)(i / 64));
        }
        for (int columns = 1; columns <= 4; ++columns) {
            std::vector<float> out(16 * quads, -1.0f);
            KVXMatMulInt8Tile4x4x16Fast((int8_t*)out.data(), src.data(), weight.data(), steps, 64, quads, &post,
                                        columns);
            for (int z = 0; z < quads; ++z) {
                for (int j = 0; j < columns; ++j) {
                    for (int i = 0; i < 4; ++i) {
                        int want = 0;
                        for (int k = 0; k < 8; ++k) {
                            uint16_t lane = 0;
                            for (int s = 0; s < steps; ++s) {
                                const int8_t* a = &src[s * 64 + 16 * j];
                                const int8_t* b = &weight[(z * steps + s) * 64 + 16 * i];
                                lane = (uint16_t)(lane + (uint16_t)(a[k] * b[k] + a[k + 8] * b[k + 8]));
                            }
                            want += (int16_t)lane;
                        }
                        EXPECT_EQ((float)want, out[16 * z + 4 * j + i])
                            << steps << " steps, " << columns << " columns, quad " << z << " column " << j
                            << " channel " << i << (extreme ? ", wrapping" : "");
                    }
                }
            }
        }
    }
}

// The other kernels of the shape, over 1 to 9 taps a row and up to 3 rows:
// the 8-bit depthwise line (exact while the sum fits 8 bits) and the two
// average pools, whose taps alternate low and high so a lost tap moves the mean.
TEST(LaneSums, PoolsAndInt8DepthwiseCountEveryTap) {
    const int W = 12, H = 3;
    auto tapValue = [](int t, int lane, int lo, int hi) { return t % 2 ? hi - 3 * lane : lo + lane; };
    for (int fh = 1; fh <= H; ++fh) {
        for (int fw = 1; fw <= 9; ++fw) {
            const int taps = fw * fh;
            // 8-bit depthwise line: pixels of 16 channels reading 1, weights [tap][channel].
            std::vector<int8_t> src(W * H * 16, 1), weight(taps * 16);
            std::vector<float> scale(16, 1.0f);
            std::vector<int32_t> bias(16);
            for (int c = 0; c < 16; ++c) {
                bias[c] = c - 8;
                for (int t = 0; t < taps; ++t) {
                    weight[t * 16 + c] = (int8_t)(1 + (t + c) % 3);
                }
            }
            QuantPostParams post;
            post.scale = scale.data();
            post.biasInt32 = bias.data();
            int8_t line[2 * 16];
            KVXConvDepthwiseLineInt8(line, src.data(), weight.data(), &post, 2, 16, fw, fh, 16, W * 16, nullptr);
            for (int c = 0; c < 16; ++c) {
                int want = bias[c];
                for (int t = 0; t < taps; ++t) {
                    want += weight[t * 16 + c];
                }
                EXPECT_EQ(want, line[c]) << "int8 depthwise " << fw << "x" << fh << " channel " << c;
                EXPECT_EQ(want, line[16 + c]) << "int8 depthwise " << fw << "x" << fh << " channel " << c;
            }
            // uint8 average pool of one window over a {1, H, W, 4} plane.
            std::vector<uint8_t> quad(H * W * 4);
            std::vector<int8_t> wide(H * W * 16);
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    for (int l = 0; l < 16; ++l) {
                        const int t = y * fw + x;
                        if (l < 4) {
                            quad[(y * W + x) * 4 + l] = (uint8_t)tapValue(t, l, 3, 250);
                        }
                        wide[(y * W + x) * 16 + l] = (int8_t)tapValue(t, l, -120, 120);
                    }
                }
            }
            const std::vector<int32_t> inDims{1, H, W, 4}, outDims{1, 1, 1, 4};
            uint8_t mean[4];
            KVXQuantizedAvgPoolUint8(quad.data(), &inDims, 1, 1, 0, 0, fw, fh, 0, 255, mean, &outDims);
            // int8 average pool: factor 2^24 / taps, then an arithmetic shift by 24.
            const int32_t factor = (1 << 24) / taps;
            int8_t wideMean[16];
            KVXPoolAvgInt8(wideMean, wide.data(), 1, W, fw, fh, 1, 0, factor);
            for (int l = 0; l < 16; ++l) {
                int sum = 0, wideSum = 0;
                for (int y = 0; y < fh; ++y) {
                    for (int x = 0; x < fw; ++x) {
                        sum += quad[(y * W + x) * 4 + l % 4];
                        wideSum += wide[(y * W + x) * 16 + l];
                    }
                }
                if (l < 4) {
                    EXPECT_EQ((sum + taps / 2) / taps, mean[l]) << "uint8 average " << fw << "x" << fh << " lane " << l;
                }
                const int32_t shifted = (int32_t)((uint32_t)wideSum * (uint32_t)factor) >> 24;
                EXPECT_EQ(std::max(-128, std::min(127, shifted)), wideMean[l])
                    << "int8 average " << fw << "x" << fh << " lane " << l;
            }
        }
    }
}

} // namespace
