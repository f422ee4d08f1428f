/*
 * Compares int8 packing kernels with layout formulas written as slow loops. The dense tests gather
 * one or more sources, each with its own size and destination offsets, into tiles and check the
 * whole destination byte for byte. The sparse tests do the same for an input packer, then check a
 * weight packer that stores a position when some channel of the output block has a non-zero weight
 * there. That packer's weights, per-block counts and byte offsets form one stream read in order,
 * which the round-trip test walks back to dense weights.
 */
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/PackInt8Kernels.hpp"
#include "backend/cpu/kernels/SparseInt8Variants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

// Takes the destination, one pointer per source, four shared integers (source count, eReal, eDest,
// offset), then four integers per source (e, l, eOffset, lOffset).
typedef void (*PackFn)(int8_t*, const int8_t**, const int32_t*, const int32_t*);

// Describes a dense tile format, so that one formula can check each packer in the table below,
// portable or NEON.
struct DenseLayout {
    const char* name;
    PackFn pack;
    int columns; // per tile
    int depth;   // channels per depth step
    // Byte position of quad (x, d).
    ptrdiff_t at(ptrdiff_t x, ptrdiff_t d, ptrdiff_t eDest) const {
        // For 12x4, column 13 and channel 8 give tile 1, slot 1, depth step 2: eDest + 2 * 48 + 1
        // * 4 + 0 = eDest + 100. The four bytes of a quad are contiguous as long as d is a
        // multiple of 4, since the depths used are too.
        return (x / columns) * eDest + (d / depth) * columns * depth + (x % columns) * depth + (d % depth);
    }
};

const DenseLayout kLayouts[] = {
    {"4x16", KVXPackMatMulInt8A4x16, 4, 16},
    {"12x4", KVXPackMatMulInt8A12x4, 12, 4},
    {"10x8", KVXPackMatMulInt8A10x8, 10, 8},
#if defined(__aarch64__)
    {"4x16 neon", KVXPackMatMulInt8A4x16Neon, 4, 16},
    {"12x4 neon", KVXPackMatMulInt8A12x4Neon, 12, 4},
    {"10x8 neon", KVXPackMatMulInt8A10x8Neon, 10, 8},
#endif
};

// e columns and l channels are copied to column eOffset and channel lOffset of the destination.
// The dense cases keep lOffset a multiple of 4, so a quad never straddles a depth step.
struct Source {
    int e, l, eOffset, lOffset;
};

std::vector<int8_t> randomBytes(size_t n, std::mt19937& rng) {
    std::vector<int8_t> v(n);
    for (auto& b : v) {
        b = (int8_t)rng();
    }
    return v;
}

} // namespace

TEST(PackInt8Kernels, TileShapes) {
    int a = 0, b = 0, c = 0;
    KVXMatMulInt8Shape(&a, &b, &c);
    // For the three dense shapes, the second and third values match the depth and columns of the
    // corresponding kLayouts entry.
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({4, 16, 4}));
    KVXMatMulInt8ShapeSdot(&a, &b, &c);
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({8, 4, 12}));
    KVXMatMulInt8ShapeI8mm(&a, &b, &c);
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({8, 8, 10}));
    KVXSparseMatMulInt8Shape(&a, &b, &c);
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({16, 1, 4}));
}

TEST(PackInt8Kernels, DensePackersMatchTheLayoutFormula) {
    std::mt19937 rng(1);
    const std::vector<std::vector<Source>> cases = {
        {{5, 16, 2, 0}},
        {{1, 4, 0, 0}},
        {{13, 20, 0, 4}},
        {{7, 3, 0, 0}},                 // fewer than 4 channels: nothing copied
        {{9, 30, 3, 8}},                // 30 channels: 7 whole quads
        {{4, 8, 0, 0}, {6, 12, 4, 8}},  // two sources filling one tile set
        {{24, 36, 0, 0}},
        {{0, 16, 0, 0}},
        // Whole depth blocks after a partial one, columns from a partial tile
        // through whole tiles to a tail.
        {{17, 44, 2, 4}},
        {{23, 32, 1, 16}, {3, 16, 24, 0}},
        {{2, 32, 1, 0}},
    };
    for (auto& layout : kLayouts) {
        for (auto& sources : cases) {
            for (int offset : {1, 2}) {
                const int eReal = 29;
                // Each tile has room for twelve depth steps. The deepest cases end at channel 48,
                // which fills a 12x4 tile exactly, so a case with a larger lOffset + l needs more
                // room here.
                const int eDest = 12 * layout.columns * layout.depth;
                std::vector<std::vector<int8_t>> data;
                std::vector<const int8_t*> pointers;
                std::vector<int32_t> el;
                for (auto& s : sources) {
                    data.push_back(randomBytes((size_t)4 * (10 * eReal + 30 * offset) + 64, rng));
                    el.insert(el.end(), {s.e, s.l, s.eOffset, s.lOffset});
                }
                for (auto& d : data) {
                    pointers.push_back(d.data());
                }
                // Random bytes instead of zeros expose stray writes: whatever the packer does not
                // own, including the gaps in partial tiles, must come back unchanged.
                auto dst = randomBytes((size_t)eDest * 8, rng);
                auto expected = dst;
                for (size_t n = 0; n < sources.size(); ++n) {
                    auto& s = sources[n];
                    for (int j = 0; j < s.e; ++j) {
                        // Only whole quads move: with 30 channels, 30 / 4 = 7 quads are copied and
                        // the last two channels are left out.
                        for (int q = 0; q < s.l / 4; ++q) {
                            for (int k = 0; k < 4; ++k) {
                                // In the source, successive quads of one column lie eReal quads
                                // apart and successive columns lie offset quads apart. With offset
                                // 2, column 3 of quad 1 starts at byte 4 * (29 + 6) = 140.
                                expected[layout.at(s.eOffset + j, s.lOffset + 4 * q, eDest) + k] =
                                    data[n][4 * (q * eReal + j * offset) + k];
                            }
                        }
                    }
                }
                const int32_t info[4] = {(int32_t)sources.size(), eReal, eDest, offset};
                layout.pack(dst.data(), pointers.data(), info, el.data());
                ASSERT_EQ(dst, expected) << layout.name << " first e " << sources[0].e << " offset " << offset;
            }
        }
    }
}

TEST(PackInt8Kernels, GenericTilesSplitColumnsByFour) {
    // Columns 2 and 3 go to tile 0, columns 4 to 6 to tile 1.
    std::vector<int8_t> src(4 * 5);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = (int8_t)(i + 1);
    }
    // One 4x16 tile with a single depth step takes 4 * 16 = 64 bytes, so the second tile starts
    // right after the first.
    const int eDest = 64;
    std::vector<int8_t> dst(2 * eDest, 0);
    const int8_t* sources[] = {src.data()};
    const int32_t info[] = {1, 5, eDest, 1};
    const int32_t el[] = {5, 4, 2, 0};
    KVXPackMatMulInt8A4x16(dst.data(), sources, info, el);
    EXPECT_EQ(dst[2 * 16], 1);
    EXPECT_EQ(dst[3 * 16], 5);
    EXPECT_EQ(dst[eDest + 0 * 16], 9);
    // Source column 4 holds 17 to 20 and lands in column 4 + 2 = 6, which is slot 2 of tile 1; its
    // fourth byte is 20.
    EXPECT_EQ(dst[eDest + 2 * 16 + 3], 20);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[eDest + 3 * 16], 0);
}

// The sparse family's tester: its one variant against the layout's formulas.
using SparseInt8Variants = kvxtest::VariantTest<SparseInt8KernelSet>;
KVX_INSTANTIATE_VARIANTS(SparseInt8Variants, KVXSparseInt8Family());

TEST_P(SparseInt8Variants, ShapeIsSixteenColumnsOfFourChannels) {
    int a = 0, b = 0, c = 0;
    kernels().sparseShape(&a, &b, &c);
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({16, 1, 4}));
}

TEST_P(SparseInt8Variants, InputPacker) {
    std::mt19937 rng(2);
    const std::vector<std::vector<Source>> cases = {
        {{16, 7, 0, 0}},
        {{5, 13, 3, 2}},
        {{0, 9, 0, 0}, {-1, 9, 0, 0}},
        {{4, 4, 0, 0}, {6, 3, 4, 4}},
    };
    for (auto& sources : cases) {
        const int eReal = 11, eDest = 16, offset = 2;
        std::vector<std::vector<int8_t>> data;
        std::vector<const int8_t*> pointers;
        std::vector<int32_t> el;
        for (auto& s : sources) {
            data.push_back(randomBytes((size_t)4 * (4 * eReal + 20 * offset) + 16, rng));
            el.insert(el.end(), {s.e, s.l, s.eOffset, s.lOffset});
        }
        for (auto& d : data) {
            pointers.push_back(d.data());
        }
        auto dst = randomBytes((size_t)eDest * 24, rng);
        auto expected = dst;
        for (size_t n = 0; n < sources.size(); ++n) {
            auto& s = sources[n];
            // A column count of 0 or -1 skips this loop, so such a source must leave the
            // destination untouched.
            for (int j = 0; j < s.e; ++j) {
                // Unlike the dense packers, this one copies channels left over after the last
                // whole quad, and lOffset need not be a multiple of 4.
                for (int k = 0; k < s.l; ++k) {
                    // Each channel is a row of 16 bytes, one per column. In the first case, column
                    // 1 of channel 5 is read from byte 4 * (11 + 2) + 1 = 53 and written to 1 + 5
                    // * 16 = 81.
                    expected[s.eOffset + (j % eDest) + (s.lOffset + k) * eDest] =
                        data[n][4 * ((k / 4) * eReal + j * offset) + (k % 4)];
                }
            }
        }
        const int32_t info[4] = {(int32_t)sources.size(), eReal, eDest, offset};
        kernels().packSparseInput(dst.data(), pointers.data(), info, el.data());
        ASSERT_EQ(dst, expected) << "first e " << sources[0].e;
    }
}

TEST_P(SparseInt8Variants, WeightPackerWorkedExample) {
    // 5 output channels, 2 input channels, kernel size 2: one block of four
    // channels, then one single channel. Positions walk kernel position first.
    std::vector<int8_t> weight(5 * 2 * 2, 0);
    weight[2 * 4 + 1 * 2 + 0] = 5;  // channel 2, input 1, kernel 0: position 1
    weight[0 * 4 + 1 * 2 + 1] = -1; // channel 0, input 1, kernel 1: position 3
    weight[4 * 4 + 0] = 7;          // channel 4, position 0
    weight[4 * 4 + 1 * 2 + 1] = 9;  // channel 4, position 3
    std::vector<int8_t> dst(10, 0);
    // The fill values -1 and 99 differ from all expected results, so an entry the packer fails to
    // write shows up.
    std::vector<int32_t> blockNonZero(2, -1), dataOffset(5, 99);
    kernels().packSparseWeight(dst.data(), blockNonZero.data(), dataOffset.data(), 4, weight.data(), 5, 2, 2, 16);
    // Position 1 stores all four channels of the block, 0 0 5 0, and position 3 stores -1 0 0 0.
    // Channel 4 forms a block of one, so it adds just 7 and 9.
    EXPECT_EQ(dst, std::vector<int8_t>({0, 0, 5, 0, -1, 0, 0, 0, 7, 9}));
    EXPECT_EQ(blockNonZero, std::vector<int32_t>({2, 2}));
    // Offsets are position differences times 16. The first, 16, reaches position 1; 32 goes on to
    // position 3; -48 returns to position 0 for channel 4; 48 reaches its position 3, and the last
    // -48 rewinds to the start.
    EXPECT_EQ(dataOffset, std::vector<int32_t>({16, 32, -48, 48, -48}));
}

// Decodes the packed form back to dense weights by walking the offsets.
TEST_P(SparseInt8Variants, WeightPackerRoundTrips) {
    std::mt19937 rng(3);
    for (size_t outputCount : {1, 3, 4, 6, 9}) {
        for (int blockOC : {1, 4, 8}) {
            for (size_t kernelSize : {1, 3}) {
                for (size_t inputCount : {1, 2, 5}) {
                    const int eP = 16;
                    const size_t positions = kernelSize * inputCount;
                    std::vector<int8_t> weight(outputCount * positions);
                    for (auto& w : weight) {
                        // About two thirds of the weights are zero, so some positions can be
                        // dropped; the rest range from -127 to 127.
                        w = rng() % 3 == 0 ? (int8_t)(rng() % 255 - 127) : 0;
                    }
                    std::vector<int8_t> dst(weight.size() + 16, 0);
                    std::vector<int32_t> blockNonZero(outputCount + 1, -1);
                    // There is one offset per stored entry plus the starting one, so the size must
                    // exceed the largest possible entry count.
                    std::vector<int32_t> dataOffset(weight.size() + 2, 0);
                    kernels().packSparseWeight(dst.data(), blockNonZero.data(), dataOffset.data(), blockOC,
                                               weight.data(), outputCount, kernelSize, inputCount, eP);
                    const size_t fullBlocks = outputCount / (size_t)blockOC;
                    // Channels beyond the full blocks become blocks of one: 6 channels with
                    // blockOC 4 give 1 + 2 = 3 blocks, and 3 channels give three single ones.
                    const size_t blocks = fullBlocks + (outputCount - fullBlocks * blockOC);
                    std::vector<int8_t> decoded(weight.size(), 0);
                    int64_t position = dataOffset[0];
                    size_t next = 1, read = 0, channel = 0;
                    for (size_t b = 0; b < blocks; ++b) {
                        const size_t width = b < fullBlocks ? (size_t)blockOC : 1;
                        ASSERT_GE(blockNonZero[b], 0);
                        for (int32_t n = 0; n < blockNonZero[b]; ++n) {
                            ASSERT_EQ(position % eP, 0);
                            size_t p = (size_t)(position / eP);
                            ASSERT_LT(p, positions);
                            // Positions run through all inputs of one kernel element before the
                            // next, whereas the dense weights keep the kernel index innermost.
                            // With 5 inputs, position 7 is kernel element 1, input 2.
                            size_t k = p / inputCount, c = p % inputCount;
                            bool any = false;
                            for (size_t i = 0; i < width; ++i) {
                                int8_t w = dst[read++];
                                any = any || w != 0;
                                decoded[(channel + i) * positions + c * kernelSize + k] = w;
                            }
                            EXPECT_TRUE(any) << "a stored position holds a non-zero weight";
                            // The offset after a block's last entry already leads to the next
                            // block's first one, so position carries over and is not reset per
                            // block.
                            position += dataOffset[next++];
                        }
                        channel += width;
                    }
                    EXPECT_EQ(position, 0) << "the walk ends at the tile's start";
                    // Skipped positions stay zero in decoded, so equality also shows that no
                    // non-zero weight was dropped.
                    EXPECT_EQ(decoded, weight) << outputCount << " " << blockOC << " " << kernelSize << " "
                                               << inputCount;
                }
            }
        }
    }
}
