// The 8-bit quantizer, dequantizer, 8-bit floats, depthwise, sparse and
// binary kernels against their element formulas.

#include <math.h>
#include <string.h>
#include <algorithm>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"
#include "backend/cpu/kernels/BinaryInt8Variants.hpp"
#include "backend/cpu/kernels/DepthwiseInt8Kernels.hpp"
#include "backend/cpu/kernels/DepthwiseInt8Variants.hpp"
#include "backend/cpu/kernels/PackInt8Kernels.hpp"
#include "backend/cpu/kernels/QuantInt8Kernels.hpp"
#include "backend/cpu/kernels/QuantInt8Variants.hpp"
#include "backend/cpu/kernels/SparseInt8Kernels.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

// The rounding the references share: halves go away from zero, so 2.5 gives 3 and -2.5 gives -3.
// NaN gives 0, and values past 32 bits stop at the limits. Both are handled before the cast,
// because converting such a float to an integer is undefined.
int32_t roundHalfAway(float x) {
    // Only NaN differs from itself.
    if (!(x == x)) {
        return 0;
    }
    // The limit 2^31 is exact in float and the next float below it is 2147483520, so what passes
    // this test fits the cast.
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t)(x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f));
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) {
    return std::max(lo, std::min(hi, v));
}

using QuantInt8Test = kvxtest::VariantTest<QuantInt8KernelSet>;
// Runs each test of the fixture once per variant; inside a test, kernels() is the record of the
// variant at hand.
KVX_INSTANTIATE_VARIANTS(QuantInt8Test, KVXQuantInt8Family());

TEST_P(QuantInt8Test, QuantizeValueTable) {
    struct Row {
        float src[4];
        // A row that gives one value leaves the other three at 0. A kernel that read per-lane
        // scales in a shared mode would then return just the zero point in those lanes.
        float scale[4];
        float zero[4];
        // Mode 1 takes a scale per lane, mode 2 a zero point per lane and mode 3 both; modes 0 and
        // 7 use the first of each for the four lanes. In mode 3, lane 2 gives 1 * 3 + 2 = 5.
        int laneMode;
        // Wider than the results, and only the low byte takes part, which the row with 255 shows.
        ssize_t minValue, maxValue;
        int8_t expected[4];
    } rows[] = {
        {{2.5f, -2.5f, 1000.0f, -1000.0f}, {1}, {0}, 0, -128, 127, {3, -3, 127, -128}},
        {{1, 1, 1, 1}, {1, 2, 3, 4}, {0.5f}, 1, -128, 127, {2, 3, 4, 5}},
        {{-1000, -0.5f, 0.4f, NAN}, {1}, {0}, 0, -127, 127, {-127, -1, 0, 0}},
        // The low byte of 255 is -1: every result is at most -1.
        {{5, -5, 0, 100}, {1}, {0}, 0, -128, 255, {-1, -5, -1, -1}},
        {{1, 1, 1, 1}, {2}, {0, 1, 2, 3}, 2, -128, 127, {2, 3, 4, 5}},
        {{1, 1, 1, 1}, {1, 2, 3, 4}, {0, 1, 2, 3}, 3, -128, 127, {1, 3, 5, 7}},
        {{1, 1, 1, 1}, {1, 2, 3, 4}, {0, 1, 2, 3}, 7, -128, 127, {1, 1, 1, 1}},
        {{3e9f, -3e9f, 40000, -40000}, {1}, {0}, 0, -128, 127, {127, -128, 127, -128}},
    };
    for (auto& r : rows) {
        int8_t dst[4];
        kernels().quantize(r.src, dst, 1, r.scale, r.minValue, r.maxValue, r.zero, r.laneMode);
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(dst[l], r.expected[l]) << "lane " << l << " of mode " << r.laneMode << " value " << r.src[l];
        }
    }
    // Many groups, per-lane scales: each element equals its formula.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-200.0f, 200.0f);
    // An odd number of groups, so kernels that take several groups at a time also have to handle a
    // tail.
    std::vector<float> src(4 * 77);
    for (auto& v : src) {
        v = dist(rng);
    }
    // The zero point has a single element because mode 1 must not read more than the first one.
    const float scale[4] = {0.5f, 0.75f, 1.25f, 0.3f}, zero[1] = {3.0f};
    // The four extra bytes hold 99, which shows a write past the last group.
    std::vector<int8_t> dst(src.size() + 4, 99);
    kernels().quantize(src.data(), dst.data(), 77, scale, -120, 110, zero, 1);
    for (size_t i = 0; i < src.size(); ++i) {
        const float y = src[i] * scale[i % 4] + zero[0];
        // Rounds first, saturates to int8 and then applies the narrower limits -120 and 110.
        ASSERT_EQ(dst[i], clamp(clamp(roundHalfAway(y), -128, 127), -120, 110)) << i;
    }
    EXPECT_EQ(dst[src.size()], 99);
}

// Each element is (src - zero) * scale of its lane. With zero point 3 the first group 3, 5, -1, 7
// gives 0 * 0.5, 2 * 1, -4 * 2 and 4 * 4.
TEST_P(QuantInt8Test, DequantizeValueTableAndCounts) {
    const int8_t src[20] = {3, 5, -1, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -128};
    const float scale[4] = {0.5f, 1, 2, 4};
    std::vector<float> dst(24, -7.0f);
    kernels().dequantize(dst.data(), src, scale, 5, 3);
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(dst[1], 2.0f);
    EXPECT_EQ(dst[2], -8.0f);
    EXPECT_EQ(dst[3], 16.0f);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(dst[i], ((float)src[i] - 3.0f) * scale[i % 4]) << i;
    }
    // The fifth group ends at element 19, so this one must keep its start value.
    EXPECT_EQ(dst[20], -7.0f);
    // Only the low 32 bits of the zero point count; 0 blocks write nothing.
    kernels().dequantize(dst.data(), src, scale, 1, (ssize_t)((1ULL << 32) + 3));
    EXPECT_EQ(dst[0], 0.0f);
    dst[0] = 42.0f;
    kernels().dequantize(dst.data(), src, scale, 0, 0);
    EXPECT_EQ(dst[0], 42.0f);
}

TEST(Int8Fp8, CodesAndRoundTrips) {
    const float values[] = {1.0f, -3.5f, 0.0f, 1e30f, 1.75f};
    int8_t codes[5];
    KVXFp32ToFp8(codes, values, 5);
    // A code is a sign bit, 5 exponent bits offset by 24 and 2 mantissa bits. 1.0 has exponent 0 +
    // 24 and becomes 0x60; -3.5 is -1.75 * 2^1, so sign 1, exponent 25 and mantissa 3 make 0xE7.
    EXPECT_EQ((uint8_t)codes[0], 0x60);
    EXPECT_EQ((uint8_t)codes[1], 0xE7);
    EXPECT_EQ((uint8_t)codes[2], 0x00);
    EXPECT_EQ((uint8_t)codes[3] >> 2, 31); // the largest exponent
    float back[5];
    KVXFp8ToFp32(back, codes, 5);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], -3.5f);
    // There is no code for zero. Code 0x00 stands for 1.0 * 2^-24, so 0.0 comes back as that small
    // value.
    EXPECT_EQ(back[2], ldexpf(1.0f, -24));
    EXPECT_EQ(back[4], 1.75f);
    // Every code reads back to a float that converts to the same code.
    for (int c = 0; c < 256; ++c) {
        int8_t code = (int8_t)c, again;
        float f;
        // Starting from the codes covers the whole format with 256 cases, and it also proves that
        // no two codes decode to the same float.
        KVXFp8ToFp32(&f, &code, 1);
        KVXFp32ToFp8(&again, &f, 1);
        ASSERT_EQ(again, code) << c;
    }
    // 0x3C00 is 1.0 in half precision, and its 8-bit code is simply the upper byte. The float
    // conversion above gives 0x60 for 1.0, so codes of the two pairs of functions cannot be mixed.
    const int16_t half = 0x3C00;
    int8_t h8;
    KVXFp16ToFp8(&h8, &half, 1);
    EXPECT_EQ((uint8_t)h8, 0x3C);
    int16_t h16;
    KVXFp8ToFp16(&h16, &h8, 1);
    EXPECT_EQ(h16, 0x3C00);
}

// The depthwise row kernels against a direct depthwise sum with requantization.
using DepthwiseInt8Test = kvxtest::VariantTest<DepthwiseInt8KernelSet>;
KVX_INSTANTIATE_VARIANTS(DepthwiseInt8Test, KVXDepthwiseInt8Family());

TEST_P(DepthwiseInt8Test, EqualsADirectDepthwiseRow) {
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::uniform_real_distribution<float> real(0.001f, 0.02f);
    // Line kernel: 16 channels, windows (odd and even tap counts, one beyond
    // what a variant keeps on its stack), strides and dilations.
    struct Geometry {
        int width, fw, fh, stride, dilate;
    } geometries[] = {{7, 3, 3, 1, 1}, {5, 3, 3, 2, 1}, {6, 5, 3, 1, 2}, {3, 1, 1, 1, 1}, {9, 2, 4, 3, 1},
                      {2, 9, 8, 1, 1}};
    // Each window with weights above -128 and with one -128 weight (kernels may take other paths).
    for (int run = 0; run < 2 * (int)(sizeof(geometries) / sizeof(geometries[0])); ++run) {
        const Geometry& g = geometries[run / 2];
        const bool minus128 = run % 2 == 1;
        // Just the pixels that the windows reach. For width 6, a 5x3 window, stride 1 and dilation
        // 2 this is 5 + 4 * 2 + 1 = 14 pixels a row, over 2 * 2 + 1 = 5 rows.
        const int rowPixels = (g.width - 1) * g.stride + (g.fw - 1) * g.dilate + 1;
        const int rows = (g.fh - 1) * g.dilate + 1;
        std::vector<int8_t> src((size_t)rowPixels * rows * 16), weight((size_t)g.fw * g.fh * 16);
        for (auto& v : src) {
            v = (int8_t)byte(rng);
        }
        for (auto& v : weight) {
            v = (int8_t)std::max(byte(rng), -127);
        }
        if (minus128) {
            // Channel 0: -128 in every input and the first two weights, whose
            // products 2^14 sum to 2^15, past a 16-bit pair sum.
            weight[0] = -128;
            // Weights are stored tap by tap with 16 channels each, so index 16 is channel 0 of the
            // second tap. A 1x1 window has one tap only; the minimum then gives 0 and sets the
            // first weight again instead of writing past the end.
            weight[std::min<size_t>(16, weight.size() - 16)] = -128;
            for (size_t i = 0; i < src.size(); i += 16) {
                src[i] = -128;
            }
        }
        int32_t bias[16];
        float scale[16];
        for (int c = 0; c < 16; ++c) {
            bias[c] = (int32_t)(rng() % 20001) - 10000;
            scale[c] = real(rng);
        }
        // Channels 5 and 11: weights in [-1, 1] and scale 1/2, so half the sums end on a tie.
        for (int c : {5, 11}) {
            for (int t = 0; t < g.fw * g.fh; ++t) {
                // Small whole sums times 1/2 hit ties often: a sum of 5 gives 2.5 and must become
                // 3, and -5 must become -3. This has to follow the general fill, which it
                // overwrites for these two channels.
                weight[16 * t + c] = (int8_t)((int)(rng() % 3) - 1);
            }
            bias[c] = (int32_t)(rng() % 41) - 20;
            scale[c] = 0.5f;
        }
        QuantPostParams post;
        post.scale = scale;
        post.biasInt32 = bias;
        // Tighter than int8 on both sides, so a kernel that only saturates to int8 is caught.
        post.minValue = -120;
        post.maxValue = 100;
        std::vector<int8_t> dst(16 * g.width + 16, 55);
        // Source steps are given in bytes, and one pixel is 16 bytes: one step for the next output
        // pixel, one for the next tap in a row and one for the next row of taps.
        kernels().depthwiseLine(dst.data(), src.data(), weight.data(), &post, g.width, 16 * g.stride, g.fw, g.fh,
                                16 * g.dilate, 16 * g.dilate * rowPixels, nullptr);
        for (int x = 0; x < g.width; ++x) {
            for (int c = 0; c < 16; ++c) {
                // The direct sum starts at the bias and adds each tap of this channel alone, since
                // depthwise channels do not mix.
                int32_t acc = bias[c];
                for (int fy = 0; fy < g.fh; ++fy) {
                    for (int fx = 0; fx < g.fw; ++fx) {
                        const int pixel = fy * g.dilate * rowPixels + x * g.stride + fx * g.dilate;
                        acc += src[16 * pixel + c] * weight[16 * (fy * g.fw + fx) + c];
                    }
                }
                const int32_t q = clamp(clamp(roundHalfAway((float)acc * scale[c]), -128, 127), -120, 100);
                ASSERT_EQ(dst[16 * x + c], q) << "x " << x << " channel " << c << " window " << g.fw << "x" << g.fh
                                               << (minus128 ? ", a -128 weight" : "");
            }
        }
        // The line ends here, so the fill value must have survived.
        EXPECT_EQ(dst[16 * g.width], 55);
    }
    // Only some variants have this kernel. The line kernel has been checked by now, so the test
    // can end as passed.
    if (kernels().depthwise3x3 == nullptr) {
        return;
    }
    // 3x3 kernel: 4 channels, widths that end on a pair and on a single.
    for (int width : {1, 2, 3, 7, 16, 19}) {
        // Three taps at stride 1 reach two pixels beyond the output width.
        const int rowPixels = width + 2;
        std::vector<int8_t> src((size_t)rowPixels * 3 * 4);
        for (auto& v : src) {
            v = (int8_t)byte(rng);
        }
        int8_t taps[4][9];
        int8_t weight[36];
        for (int c = 0; c < 4; ++c) {
            for (int t = 0; t < 9; ++t) {
                taps[c][t] = (int8_t)byte(rng);
                // The kernel wants the taps in groups of four per channel, the form in which a
                // dot-product instruction sums four neighbouring bytes. Taps 0 to 3 fill bytes 0
                // to 15, taps 4 to 7 bytes 16 to 31, and tap 8 the last four. Channel 2 finds tap
                // 5 at 16 + 8 + 1 = 25 and tap 8 at 34.
                const int slot = t < 4 ? 4 * c + t : (t < 8 ? 16 + 4 * c + t - 4 : 32 + c);
                weight[slot] = taps[c][t];
            }
        }
        int32_t bias[16];
        float scale[4];
        for (int c = 0; c < 4; ++c) {
            bias[c] = (int32_t)(rng() % 20001) - 10000;
            // The bias array holds 16 values, so the four channel biases are repeated four times;
            // the scales are given only once.
            bias[4 + c] = bias[8 + c] = bias[12 + c] = bias[c];
            scale[c] = real(rng);
        }
        QuantPostParams post;
        post.scale = scale;
        post.biasInt32 = bias;
        post.minValue = -128;
        post.maxValue = 127;
        std::vector<int8_t> dst(4 * width + 4, 55);
        kernels().depthwise3x3(dst.data(), src.data(), weight, &post, width, 4, 3, 3, 4, 4 * rowPixels, nullptr);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) {
                int32_t acc = bias[c];
                for (int t = 0; t < 9; ++t) {
                    // Tap t sits in row t / 3 and column t % 3 of the window, so tap 5 is the last
                    // one of the middle row.
                    acc += src[4 * ((t / 3) * rowPixels + x + t % 3) + c] * taps[c][t];
                }
                ASSERT_EQ(dst[4 * x + c], clamp(roundHalfAway((float)acc * scale[c]), -128, 127))
                    << "x " << x << " channel " << c << " width " << width;
            }
        }
        EXPECT_EQ(dst[4 * width], 55);
    }
}

// Scales that are not numbers, infinite or huge next to ordinary ones: every
// channel as the generic kernel gives it (NaN products 0, the others saturated).
TEST_P(DepthwiseInt8Test, NonFiniteAndHugeScalesAsTheGenericKernel) {
    const int width = 6;
    std::vector<int8_t> src(16 * width * 3 * 3), weight(9 * 16);
    for (size_t i = 0; i < src.size(); ++i) {
        // A fixed pattern between -127 and 127, so the inputs never hold -128 and neither do the
        // weights below.
        src[i] = (int8_t)((int)(i * 37 % 255) - 127);
    }
    for (size_t i = 0; i < weight.size(); ++i) {
        weight[i] = (int8_t)((int)(i * 7919 % 255) - 127);
    }
    const float unusual[] = {NAN, INFINITY, -INFINITY, 1e30f, 0.3f, 0.002f};
    for (float odd : unusual) {
        int32_t bias[16];
        float scale[16];
        for (int c = 0; c < 16; ++c) {
            bias[c] = 100 * c - 800;
            scale[c] = 0.001f * (float)(c + 1);
        }
        // Only channel 5 gets the unusual scale. Its neighbours keep ordinary ones, so a kernel
        // that takes a special path for the whole vector must still get them right.
        scale[5] = odd;
        QuantPostParams post;
        post.scale = scale;
        post.biasInt32 = bias;
        post.minValue = -128;
        post.maxValue = 127;
        // Both buffers start out equal, so comparing them whole also finds a byte that only one of
        // the kernels wrote.
        std::vector<int8_t> got(16 * width, 55), want(got);
        const size_t rowStep = 16 * (width + 2);
        kernels().depthwiseLine(got.data(), src.data(), weight.data(), &post, width, 16, 3, 3, 16, rowStep, nullptr);
        generic().depthwiseLine(want.data(), src.data(), weight.data(), &post, width, 16, 3, 3, 16, rowStep,
                                nullptr);
        EXPECT_EQ(got, want) << "scale " << odd;
    }
}

// Block-1 and block-4 sparse kernels against a dense product over the
// packer's encoding, columns 23 (a tile, then 4, 2 and 1) and h = 6; also with
// biases saturated to 32 bits, whose sums pass them.
TEST(SparseInt8, BothBlockKernelsEqualADenseProduct) {
    std::mt19937 rng(17);
    const int h = 6, kernelSize = 2, inputCount = 5, depth = kernelSize * inputCount, eP = 16;
    // 16 is one full tile without a tail, and 5 has no full tile at all, just a tail of 4 and 1.
    for (int eSize : {23, 16, 5}) {
        for (int blockOC : {1, 4}) {
            for (int variant = 0; variant < 3; ++variant) {
                // The three passes are scaled, unscaled, and scaled with extreme biases.
                const bool scaled = variant != 1, saturated = variant == 2;
                std::vector<int8_t> w((size_t)h * depth, 0);
                for (auto& v : w) {
                    // About two thirds of the weights become zero, so the packed form has gaps to
                    // skip.
                    v = rng() % 3 == 0 ? (int8_t)(rng() % 255 - 127) : 0;
                }
                // Channel 2 all zero: its count is 0 and it stores its bias.
                for (int d = 0; d < depth; ++d) {
                    w[2 * depth + d] = 0;
                }
                std::vector<int8_t> B(w.size());
                // Sized for the densest case, one offset for each weight, plus one.
                std::vector<int32_t> counts(h), offsets(h * depth + 1);
                KVXPackSparseInt8Weight(B.data(), counts.data(), offsets.data(), blockOC, w.data(), h, kernelSize,
                                        inputCount, eP);
                // 23 columns give (23 + 15) / 16 = 2 tiles, and the second is allocated at full
                // size although only 7 of its columns count.
                const int tiles = (eSize + eP - 1) / eP;
                // A: per tile, depth rows of eP bytes; row d = k * inputCount + c.
                std::vector<int8_t> A((size_t)tiles * depth * eP);
                for (auto& v : A) {
                    v = (int8_t)(rng() % 256);
                }
                int32_t bias[8];
                float scale[8];
                for (int c = 0; c < h; ++c) {
                    bias[c] = (int32_t)(rng() % 2001) - 1000;
                    if (saturated) {
                        bias[c] = c % 2 == 0 ? INT32_MIN : INT32_MAX;
                    }
                    scale[c] = 0.01f * (float)(c + 1);
                }
                QuantPostParams post;
                // Without scales there is no requantization: the sum itself is limited to the
                // range -100 to 110.
                post.scale = scaled ? scale : nullptr;
                post.biasInt32 = bias;
                post.minValue = -100;
                post.maxValue = 110;
                // Four bytes longer than a row of columns needs. The gap after the first channel
                // group must keep its fill value, which is checked below.
                const size_t cStride = 4 * eSize + 4;
                const size_t sizes[6] = {(size_t)eSize, (size_t)eP, (size_t)(eP * depth), (size_t)depth, (size_t)h,
                                         cStride};
                // Six channels make two groups of four; lanes 2 and 3 of the second group belong
                // to no channel and are not compared.
                std::vector<int8_t> C(2 * cStride, 66);
                (blockOC == 4 ? KVXSparseMatMulInt8Block4 : KVXSparseMatMulInt8Block1)(
                    C.data(), A.data(), B.data(), sizes, &post, counts.data(), offsets.data());
                for (int j = 0; j < eSize; ++j) {
                    for (int c = 0; c < h; ++c) {
                        // Uses 64 bits because a bias at a 32-bit limit plus the products can
                        // leave the 32-bit range, and the kernels are expected to saturate there
                        // and not to wrap.
                        int64_t acc = bias[c];
                        for (int k = 0; k < kernelSize; ++k) {
                            for (int ic = 0; ic < inputCount; ++ic) {
                                const int d = k * inputCount + ic;
                                // The two sides number the depth differently: A runs through the
                                // input channels for each kernel position, the weights through the
                                // kernel positions for each channel. For k = 1 and ic = 2 this is
                                // row 1 * 5 + 2 = 7 of A but weight 2 * 2 + 1 = 5.
                                acc += A[(j / eP) * depth * eP + d * eP + j % eP] * w[c * depth + ic * kernelSize + k];
                            }
                        }
                        int64_t q = scaled ? roundHalfAway((float)acc * scale[c]) : acc;
                        q = q < -100 ? -100 : (q > 110 ? 110 : q);
                        ASSERT_EQ(C[(c / 4) * cStride + 4 * j + c % 4], q)
                            << "column " << j << " channel " << c << " block " << blockOC << " eSize " << eSize;
                    }
                }
                EXPECT_EQ(C[cStride - 1], 66);
                EXPECT_EQ(counts[blockOC == 4 ? 1 + 2 : 2], 0);
            }
        }
    }
}

// Binary kernels: the element formulas of the float, fixed-point and generic paths.
TEST(BinaryInt8, ElementFormulasAndEdgeCases) {
    int64_t zeros[2] = {0, 0}, zo[1] = {0};
    // Holds the scale of each input and then the output factor. The fixed array instead carries
    // input and output scale combined, with 65536 standing for 1.
    float ones[3] = {1, 1, 1};
    int64_t fixed[2] = {65536, 65536};
    QuantElementParams p = {nullptr, nullptr, zeros, zo, -128, 127};
    int8_t a[4] = {100, -100, 5, 0}, b[4] = {100, 100, 0, 0}, d[4];
    // The final argument (size_t)-1 means that both inputs are read in full, without broadcast.
    // 100 + 100 = 200 then saturates to 127.
    KVXBinaryAddInt8(d, a, b, fixed, ones, &p, 1, (size_t)-1);
    EXPECT_EQ(d[0], 127);
    // The kernels read the limits through p, so this holds for the calls that follow until it is
    // changed again. -100 - 100 = -200 now stops at -127.
    p.minValue = -127;
    KVXBinarySubInt8(d, a, b, fixed, ones, &p, 1, (size_t)-1);
    EXPECT_EQ(d[1], -127);
    // 2.5 -> 3 and -2.5 -> -3 on the float path.
    float half[3] = {0.5f, 0.5f, 1};
    int8_t five[4] = {5, -5, 3, -3}, none[4] = {0, 0, 0, 0};
    KVXBinaryAddInt8(d, five, none, fixed, half, &p, 1, (size_t)-1);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1], -3);
    // Fixed-point path: 2.5 * 65536 gives 3, -2.5 * 65536 gives -2.
    int64_t f[2] = {32768, 32768};
    // 5 * 32768 = 163840, and adding 32768 before the shift by 16 gives 3. For -5 the sum is
    // -131072, which gives -2: this path rounds halves upward, while the float path rounds them
    // away from zero.
    KVXBinaryMaxInt8(d, five, five, f, ones, &p, 1, (size_t)-1);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1], -2);
    // Far out of range on the side of its sign, with the output zero point.
    float big[3] = {1, 1, 400};
    int64_t zo5[1] = {5};
    QuantElementParams q = {nullptr, nullptr, zeros, zo5, -128, 127};
    int8_t hundred[4] = {100, 100, 100, 100};
    // 100 * 400 = 40000 is past 16 bits. It has to saturate before the zero point 5 is added;
    // wrapped to 16 bits it would turn negative and end at -128.
    KVXBinaryAddInt8(d, hundred, none, fixed, big, &q, 1, (size_t)-1);
    EXPECT_EQ(d[0], 127);
    // Broadcast of src1 over 9 groups.
    std::vector<int8_t> many(36), out(40, 9);
    for (int i = 0; i < 36; ++i) {
        many[i] = (int8_t)(i - 18);
    }
    int8_t single = 4;
    p.minValue = -128;
    // With the final argument 1, the single byte of src1 serves all 36 elements. The results run
    // from -72 to 68, and the four bytes after them must stay 9.
    KVXBinaryMulInt8(out.data(), many.data(), &single, fixed, ones, &p, 9, 1);
    for (int i = 0; i < 36; ++i) {
        ASSERT_EQ(out[i], clamp(4 * (i - 18), -128, 127)) << i;
    }
    EXPECT_EQ(out[36], 9);

    // Every selected kernel over random data against its formula.
    std::mt19937 rng(3);
    int64_t iz[2] = {-7, 12}, oz[1] = {-3};
    float s[3] = {0.05f, 0.08f, 1.0f / 0.07f};
    // Each fixed factor is the input scale times the output factor in units of 1/65536, so the
    // fixed-point path agrees with the float scales up to rounding.
    int64_t fs[2] = {(int64_t)(s[0] * s[2] * 65536.0f), (int64_t)(s[1] * s[2] * 65536.0f)};
    QuantElementParams r = {nullptr, nullptr, iz, oz, -120, 125};
    std::vector<int8_t> x0(64), x1(64), got(64);
    for (int i = 0; i < 64; ++i) {
        x0[i] = (int8_t)(rng() % 256);
        x1[i] = (int8_t)(rng() % 256);
    }
    for (int op = 0; op < 21; ++op) {
        auto fn = selectBinaryInt8Function(op);
        // Not each code has an 8-bit kernel; those without one are passed over.
        if (fn == nullptr) {
            continue;
        }
        fn(got.data(), x0.data(), x1.data(), fs, s, &r, 16, (size_t)-1);
        for (int i = 0; i < 64; ++i) {
            // Removes the zero points -7 and 12 before scaling. Where x1 equals 12, u1 is 0 and a
            // quotient becomes infinite or NaN, which roundHalfAway turns into a 32-bit limit or
            // 0.
            const float u0 = (float)(x0[i] + 7) * s[0], u1 = (float)(x1[i] - 12) * s[1];
            int32_t e;
            if (op == 8 || op == 9) {
                const int64_t p0 = (int64_t)(x0[i] + 7) * fs[0], p1 = (int64_t)(x1[i] - 12) * fs[1];
                // Minimum and maximum are taken on the unrounded products, and only the winner is
                // rounded and shifted.
                const int64_t m = op == 8 ? std::min(p0, p1) : std::max(p0, p1);
                e = clamp(clamp((int32_t)((m + 32768) >> 16), -32768, 32767) - 3, -128, 127);
                e = clamp(e, -120, 125);
            } else if (op <= 2 || op == 14) {
                const float v = op == 0 ? u0 + u1 : op == 1 ? u0 - u1 : op == 2 ? u0 * u1 : (u0 - u1) * (u0 - u1);
                // The order matters: round, saturate to 16 bits, add the output zero point -3,
                // saturate to int8, then apply the limits.
                e = clamp(clamp(clamp(roundHalfAway(v * s[2]), -32768, 32767) - 3, -128, 127), -120, 125);
            } else {
                float v;
                switch (op) {
                    case 6: v = powf(u0, u1); break;
                    case 7: v = u0 / u1; break;
                    // The quotient is formed in double here. A float quotient could round up to a
                    // whole number, and the floor would then be one too high.
                    case 13: v = (float)floor((double)u0 / (double)u1); break;
                    // This is u0 - floor(u0 / u1) * u1 with a single rounding, so the remainder
                    // takes the sign of u1. The next case uses fmodf, whose result follows the
                    // sign of u0.
                    case 17: v = fmaf(-floorf(u0 / u1), u1, u0); break;
                    case 19: v = fmodf(u0, u1); break;
                    // Takes whatever other code has a kernel, so a newly supported operation needs
                    // its own case above.
                    default: v = atan2f(u0, u1); break;
                }
                // Uses 64 bits because the rounded value may be the smallest 32-bit integer, and
                // adding the zero point -3 would overflow. There is no 16-bit saturation on this
                // path.
                const int64_t t = (int64_t)roundHalfAway(s[2] * v) - 3;
                e = clamp((int32_t)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, t)), -120, 125);
            }
            ASSERT_EQ(got[i], (int8_t)e) << "operation " << op << " element " << i;
        }
    }
    // Code 3 lies inside the range but has no kernel; 21 and -1 lie outside and must give null
    // instead of reading past a table.
    EXPECT_EQ(selectBinaryInt8Function(3), nullptr);
    EXPECT_EQ(selectBinaryInt8Function(21), nullptr);
    EXPECT_EQ(selectBinaryInt8Function(-1), nullptr);
}

// The 8-bit Eltwise sum: per lane (x0 f0 + x1 f1) g, truncated toward zero,
// saturated to int8; no zero points. Rows pin the rounding and saturation.
TEST(BinaryInt8, EltwiseSumTruncatesAndSaturates) {
    struct Row {
        int8_t x0, x1;
        // Applied after the sum. For 127 and 127 with factors 1e30 and g = 1e8 the result is past
        // the largest float, so the kernel has to saturate an infinity as well.
        float f0, f1, g;
        int8_t expected;
    } rows[] = {
        {29, 0, 0.1f, 1.0f, 1.0f, 2},        // 2.9 -> 2
        {-29, 0, 0.1f, 1.0f, 1.0f, -2},      // -2.9 -> -2
        {10, 19, 0.1f, 0.1f, 1.0f, 2},       // 1 + 1.9
        {3, -1, 1.0f, 1.0f, 0.5f, 1},        // the output factor multiplies the sum
        {100, 100, 1.0f, 1.0f, 1.0f, 127},   // 200 saturates
        {-100, -100, 1.0f, 1.0f, 1.0f, -128},
        {127, 127, 1e30f, 1e30f, 1e8f, 127}, // beyond every integer range
        {-128, 0, 1e30f, 0.0f, 1e8f, -128},
        {5, 5, NAN, 1.0f, 1.0f, 0},          // NaN gives 0
        {-7, 7, 1.0f, 1.0f, 1.0f, 0},
    };
    const int count = (int)(sizeof(rows) / sizeof(rows[0]));
    // Each row in every lane, with the factors of that lane only.
    for (int lane = 0; lane < 4; ++lane) {
        std::vector<int8_t> x0(4 * count, 1), x1(4 * count, 1);
        // The factors of the other lanes stay 0, so those lanes must give 0. A kernel that used
        // one lane's factor for another would return something else there.
        float f0[4] = {0, 0, 0, 0}, f1[4] = {0, 0, 0, 0}, g[4] = {0, 0, 0, 0};
        for (int r = 0; r < count; ++r) {
            x0[4 * r + lane] = rows[r].x0;
            x1[4 * r + lane] = rows[r].x1;
            // Room for two pixels while one is asked for, so the second shows a write that goes
            // too far.
            std::vector<int8_t> one(8, 99);
            f0[lane] = rows[r].f0;
            f1[lane] = rows[r].f1;
            g[lane] = rows[r].g;
            KVXEltwiseSumInt8(one.data(), x0.data() + 4 * r, x1.data() + 4 * r, f0, f1, g, 1);
            EXPECT_EQ(one[lane], rows[r].expected) << "row " << r << " lane " << lane;
            for (int k = 0; k < 4; ++k) {
                if (k != lane) {
                    EXPECT_EQ(one[k], 0) << "zero factors, row " << r;
                }
            }
            EXPECT_EQ(one[4], 99) << "one pixel writes 4 bytes";
        }
    }
    // count 0 writes nothing.
    int8_t a[4] = {1, 2, 3, 4}, untouched[4] = {9, 9, 9, 9};
    float ones[4] = {1, 1, 1, 1};
    KVXEltwiseSumInt8(untouched, a, a, ones, ones, ones, 0);
    EXPECT_EQ(untouched[0], 9);
    EXPECT_EQ(untouched[3], 9);
}

// The sum over counts with every tail (4-pixel steps, single pixels) against
// the formula in double precision, lane factors distinct.
TEST(BinaryInt8, EltwiseSumEqualsTheFormula) {
    std::mt19937 rng(5);
    // Include a zero and a negative factor, so one lane ignores x0 and another subtracts.
    const float f0[4] = {0.031f, 0.5f, 1.75f, 0.0f}, f1[4] = {0.07f, -0.25f, 0.5f, 2.0f};
    const float g[4] = {3.0f, 1.0f, 0.5f, 0.6f};
    for (size_t count : {1, 3, 4, 5, 8, 9, 17}) {
        std::vector<int8_t> x0(4 * count), x1(4 * count), y(4 * count + 8, 99);
        for (size_t i = 0; i < 4 * count; ++i) {
            x0[i] = (int8_t)(rng() % 256);
            x1[i] = (int8_t)(rng() % 256);
        }
        KVXEltwiseSumInt8(y.data(), x0.data(), x1.data(), f0, f1, g, count);
        for (size_t i = 0; i < 4 * count; ++i) {
            const int k = (int)(i % 4);
            // Each step rounded to float as the kernel does, truncated toward zero.
            const float p0 = (float)x0[i] * f0[k], p1 = (float)x1[i] * f1[k];
            const float v = p0 + p1;
            const double w = (double)(v * g[k]);
            // Limiting the value before the cast keeps the conversion defined.
            const int32_t t = (int32_t)std::max(-128.0, std::min(127.0, trunc(w)));
            ASSERT_EQ(y[i], t) << "count " << count << " element " << i;
        }
        EXPECT_EQ(y[4 * count], 99) << "count " << count;
    }
}

} // namespace

namespace {

// Each variant of the float-path binary kernels equals the generic one bit
// for bit, over every broadcast form and group counts with every tail.
using BinaryInt8VariantTest = kvxtest::VariantTest<BinaryInt8KernelSet>;
KVX_INSTANTIATE_VARIANTS(BinaryInt8VariantTest, KVXBinaryInt8Family());

TEST_P(BinaryInt8VariantTest, EqualsTheGenericKernels) {
    std::mt19937 rng(12);
    // 160 bytes are the 40 groups of four that the longest run below reads.
    std::vector<int8_t> a(160), b(160);
    for (int i = 0; i < 160; ++i) {
        a[i] = (int8_t)(rng() % 256);
        b[i] = (int8_t)(rng() % 256);
    }
    // 300 has the low byte 44 and 253 the low byte -3, so these act as zero points 44 and -3. A
    // variant that used the full values would differ from the generic kernel.
    int64_t iz[2] = {-7, 300}, oz[1] = {-3 + 256}; // only the low bytes count
    float s[3] = {0.05f, 0.08f, 1.0f / 0.07f};
    int64_t fixed[2] = {0, 0};
    QuantElementParams p = {nullptr, nullptr, iz, oz, -120, 125};
    typedef BinaryInt8KernelSet::Fn Fn;
    // Pointers to members let one loop call the same operation on the variant's record and on the
    // generic one.
    const Fn BinaryInt8KernelSet::*members[] = {&BinaryInt8KernelSet::add, &BinaryInt8KernelSet::sub,
                                                &BinaryInt8KernelSet::mul, &BinaryInt8KernelSet::squaredDiff};
    // Halves make many results end on a tie.
    float halves[3] = {0.5f, 0.25f, 0.5f};
    for (const float* scales : {(const float*)s, (const float*)halves}) {
        for (auto member : members) {
            for (size_t groups : {1, 3, 4, 5, 8, 9, 40}) {
                for (size_t flag : {(size_t)-1, (size_t)0, (size_t)1}) {
                    // Longer than the 160 bytes of the largest run and filled alike, so comparing
                    // the whole vectors also finds writes past the end.
                    std::vector<int8_t> got(170, 7), want(170, 7);
                    (kernels().*member)(got.data(), a.data(), b.data(), fixed, scales, &p, groups, flag);
                    (generic().*member)(want.data(), a.data(), b.data(), fixed, scales, &p, groups, flag);
                    ASSERT_EQ(got, want) << groups << " groups, flag " << (long long)flag << ", scale " << scales[0];
                }
            }
        }
    }
    // The Eltwise sum, lanes with distinct factors (one saturating far out of
    // range, one NaN), counts with every tail of the 4-pixel steps.
    const float factors[2][3][4] = {
        {{0.031f, 0.5f, 1.75f, 1e30f}, {0.07f, -0.25f, 0.5f, 2.0f}, {3.0f, 1.0f, 0.5f, -0.6f}},
        {{NAN, 0.1f, 0.02f, 300.0f}, {1.0f, 0.1f, 0.03f, 300.0f}, {1.0f, 1.0f, 100.0f, 1e9f}},
    };
    for (auto& f : factors) {
        for (size_t count : {0, 1, 3, 4, 5, 8, 9, 33}) {
            // Eight bytes beyond the last pixel take part in the comparison, and with count 0 both
            // buffers must keep their fill.
            std::vector<int8_t> got(4 * count + 8, 7), want(4 * count + 8, 7);
            kernels().eltwiseSum(got.data(), a.data(), b.data(), f[0], f[1], f[2], count);
            generic().eltwiseSum(want.data(), a.data(), b.data(), f[0], f[1], f[2], count);
            ASSERT_EQ(got, want) << count << " pixels, factor " << f[0][0];
        }
    }
}

} // namespace
