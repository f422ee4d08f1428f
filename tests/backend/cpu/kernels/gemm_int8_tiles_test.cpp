// Every 8-bit tile against the post-treatment formula on a naive product.

#include <math.h>
#include <algorithm>
#include <string.h>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/GemmInt8Kernels.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

using GemmInt8TileTest = kvxtest::VariantTest<GemmInt8KernelSet>;
// The TEST_P bodies reach the variant under test through kernels(). The plain TEST cases further
// down call the KVX functions directly and do not depend on a variant.
KVX_INSTANTIATE_VARIANTS(GemmInt8TileTest, KVXGemmInt8Family());

// Reference rounding for int8 output: 2.5 gives 3 and -2.5 gives -3. NaN and values outside int32
// are handled before the cast, because converting them to an integer is undefined in C++.
int32_t roundHalfAway(float x) {
    if (!(x == x)) {
        return 0;
    }
    // 2^31 is exact as a float while INT32_MAX is not. The next float below it is 2147483520,
    // which fits, so this comparison leaves no gap.
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t)(x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f));
}

// The record of a single-block call: scales, bias, weight offsets and column sums.
QuantPostParams postOf(const float* scale, const float* bias, const float* wbt, const float* sums, int int8Output) {
    // Only pointers are stored, so the arrays must outlive the record. Fields not set here keep
    // their defaults, and a caller that needs bounds, input scales or weight blocks sets them
    // afterwards.
    QuantPostParams post;
    post.scale = scale;
    post.bias = bias;
    post.weightBiasTerms = wbt;
    post.inputSums = sums;
    post.int8Output = int8Output;
    return post;
}

// One shape and set of options for runCase. With bounds set, int8 output is clamped to [-100, 90]
// and float output to minMax, the latter only in the last weight block's call.
struct Case {
    int columns;
    int depth;        // real depth per weight block
    int blocks;       // weight blocks (float output only when > 1)
    int dstDepthQuad; // 4-channel output blocks
    bool int8Output;
    bool inputScales;
    bool bounds;
    // Weights over [-128, 127] with inputs over [-127, 127]: no product is
    // 2^14, so no pair sum of any tile can wrap.
    bool fullWeights = false;
};

// One tile call (or one per weight block) against the formula.
void runCase(const GemmInt8KernelSet& k, bool inputScaleFirst, const Case& t, std::mt19937& rng) {
    int unit, srcUnit, tileColumns;
    // The variant dictates its own layout: unit is the output channels per weight group, srcUnit
    // the depth bytes per step, and tileColumns the columns packed side by side. Everything below
    // is sized from these three.
    k.gemmShape(&unit, &srcUnit, &tileColumns);
    // Rounded up, so a depth of 37 with srcUnit 16 takes 3 steps, and the last 11 of the 48 bytes
    // are padding.
    const int steps = (t.depth + srcUnit - 1) / srcUnit;
    const int channels = 4 * t.dstDepthQuad;
    // The last group may be only partly used: 12 channels with a unit of 8 need 2 groups, and the
    // final 4 channels of the second keep zero weights.
    const int groups = (channels + unit - 1) / unit;
    // One side always stops at -127. Then the largest product is 128 x 127 = 16256 and a pair adds
    // up to 32512, which fits 16 bits, whereas two products of -128 x -128 would make 32768.
    std::uniform_int_distribution<int> in(t.fullWeights ? -127 : -128, 127), wd(t.fullWeights ? -128 : -127, 127);
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    // a[b][j][d], w[b][c][d]: depth past the real one is zero in both.
    std::vector<int8_t> a((size_t)t.blocks * tileColumns * steps * srcUnit, 0);
    std::vector<int8_t> w((size_t)t.blocks * groups * unit * steps * srcUnit, 0);
    auto aAt = [&](int b, int j, int d) -> int8_t& { return a[((size_t)b * tileColumns + j) * steps * srcUnit + d]; };
    auto wAt = [&](int b, int c, int d) -> int8_t& {
        return w[((size_t)b * groups * unit + c) * steps * srcUnit + d];
    };
    // Only real depth and real channels are filled. The zeros left in the padding let the tile run
    // over whole steps while the formula sums the real depth alone.
    for (int b = 0; b < t.blocks; ++b) {
        for (int d = 0; d < t.depth; ++d) {
            for (int j = 0; j < tileColumns; ++j) {
                aAt(b, j, d) = (int8_t)in(rng);
            }
            for (int c = 0; c < channels; ++c) {
                wAt(b, c, d) = (int8_t)wd(rng);
            }
        }
    }
    // Packed forms: input [block][step][column][srcUnit]; weights
    // [group][block][step][unit][srcUnit].
    std::vector<int8_t> src(a.size()), weight(w.size());
    for (int b = 0; b < t.blocks; ++b) {
        for (int s = 0; s < steps; ++s) {
            for (int j = 0; j < tileColumns; ++j) {
                for (int x = 0; x < srcUnit; ++x) {
                    src[(((size_t)b * steps + s) * tileColumns + j) * srcUnit + x] = aAt(b, j, s * srcUnit + x);
                }
            }
            for (int c = 0; c < groups * unit; ++c) {
                for (int x = 0; x < srcUnit; ++x) {
                    // The group is the outermost index, so the weight blocks of one group lie next
                    // to each other. A call for one block therefore has to skip the other blocks
                    // to reach its next group; with 2 blocks, group 1 starts 2 x steps x unit x
                    // srcUnit bytes after group 0.
                    weight[((((size_t)(c / unit) * t.blocks + b) * steps + s) * unit + c % unit) * srcUnit + x] =
                        wAt(b, c, s * srcUnit + x);
                }
            }
        }
    }
    const int perBlock = channels;
    std::vector<float> scale(t.blocks * perBlock), wbt(t.blocks * perBlock), bias(perBlock);
    std::vector<float> sums(t.blocks * tileColumns), inScale(tileColumns);
    for (auto* v : {&scale, &wbt, &bias, &sums, &inScale}) {
        for (auto& x : *v) {
            x = real(rng);
        }
    }
    // Int8 output needs small scales, or nearly everything would saturate: a sum of 5000 gives 100
    // at scale 0.02 but 5000 at scale 1.
    for (auto& x : scale) {
        x *= t.int8Output ? 0.02f : 1.0f;
    }
    for (auto& x : bias) {
        x *= 30.0f;
    }
    const float minMax[2] = {-300.0f, 250.0f};
    const int columnBytes = t.int8Output ? 4 : 16;
    // Eight spare bytes follow the columns of each output block. They and the columns past
    // t.columns keep the 0xA5 fill in the expected buffer, so the final comparison also catches
    // stray writes.
    const size_t dstStep = (size_t)tileColumns * columnBytes + 8;
    std::vector<uint8_t> dst(dstStep * t.dstDepthQuad, 0xA5), expected(dst);

    QuantPostParams post;
    post.int8Output = t.int8Output ? 1 : 0;
    post.minValue = t.bounds ? -100 : -128;
    post.maxValue = t.bounds ? 90 : 127;
    post.weightBlocks = t.blocks;
    post.inputScales = t.inputScales ? inScale.data() : nullptr;
    // The blocks must run in order, since each later call adds onto the floats that the previous
    // one left in dst. The formula is applied to the expected buffer after each call in the same
    // way.
    for (int b = 0; b < t.blocks; ++b) {
        post.scale = scale.data() + b * perBlock;
        post.weightBiasTerms = wbt.data() + b * perBlock;
        post.inputSums = sums.data() + b * tileColumns;
        // A bias pointer marks the first block, which starts from the bias. Null means continue
        // from the values already in the output.
        post.bias = b == 0 ? bias.data() : nullptr;
        // Clamping waits for the last block, because limiting a partial sum would change the
        // total.
        post.floatMinMax = (b == t.blocks - 1 && t.bounds && !t.int8Output) ? minMax : nullptr;
        k.gemmTile((int8_t*)dst.data(), src.data() + (size_t)b * steps * tileColumns * srcUnit,
                   weight.data() + (size_t)b * steps * unit * srcUnit, steps, dstStep, t.dstDepthQuad, &post,
                   t.columns);
        // The formula, column by column.
        for (int z = 0; z < t.dstDepthQuad; ++z) {
            for (int j = 0; j < t.columns; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const int c = 4 * z + i;
                    int32_t acc = 0;
                    for (int d = 0; d < t.depth; ++d) {
                        acc += aAt(b, j, d) * wAt(b, c, d);
                    }
                    float r = (float)acc;
                    // The two scalings are rounded separately, so their order can change the last
                    // bit. As the comparison is exact, the formula has to follow the order of the
                    // variant.
                    if (inputScaleFirst && post.inputScales != nullptr) {
                        r = r * inScale[j];
                    }
                    r = r * post.scale[c];
                    if (!inputScaleFirst && post.inputScales != nullptr) {
                        r = r * inScale[j];
                    }
                    // Fused, so the product and the sum are rounded once; separate operations
                    // could differ in the last bit.
                    r = fmaf(post.weightBiasTerms[c], post.inputSums[j], r);
                    uint8_t* slot = expected.data() + z * dstStep + j * columnBytes;
                    if (t.int8Output) {
                        r = r + bias[c];
                        int32_t q = roundHalfAway(r);
                        // Saturation to int8 comes first and the caller's bounds second, so 300
                        // with an upper bound of 100 goes to 127 and then to 100.
                        q = std::max(-128, std::min(127, q));
                        q = std::max(post.minValue, std::min(post.maxValue, q));
                        slot[i] = (uint8_t)(int8_t)q;
                        continue;
                    }
                    float old;
                    ::memcpy(&old, slot + 4 * i, 4);
                    // For later blocks the old value comes from the expected buffer, not from dst,
                    // so an error in an earlier call cannot hide itself.
                    r = r + (post.bias != nullptr ? bias[c] : old);
                    if (post.floatMinMax != nullptr) {
                        r = std::max(minMax[0], std::min(minMax[1], r));
                    }
                    ::memcpy(slot + 4 * i, &r, 4);
                }
            }
        }
    }
    ASSERT_EQ(dst, expected) << "columns " << t.columns << ", depth " << t.depth << ", blocks " << t.blocks
                             << ", output blocks " << t.dstDepthQuad << (t.int8Output ? ", int8" : ", float")
                             << (t.inputScales ? ", input scales" : "") << (t.bounds ? ", bounds" : "")
                             << (t.fullWeights ? ", weights to -128" : "");
}

// Tells runCase which variants multiply by the input scale before the channel scale. A name not
// listed is taken to use the other order, so a new variant that scales the input first must be
// added here.
bool scalesInputFirst(const char* variant) {
    const std::string v = variant;
    return v == "scalar" || v == "neon" || v == "avx2" || v == "avx512vnni";
}

TEST_P(GemmInt8TileTest, EqualsTheFormulaOverEveryColumnCount) {
    std::mt19937 rng(23);
    int unit, srcUnit, tileColumns;
    kernels().gemmShape(&unit, &srcUnit, &tileColumns);
    const bool first = scalesInputFirst(variantName());
    for (int columns = 1; columns <= tileColumns; ++columns) {
        // Up to two groups of two blocks and one more block.
        for (int quads : {1, 2, 3, 4, 5}) {
            // Odd depth: the last step is partly zero.
            runCase(kernels(), first, {columns, 37, 1, quads, true, false, false}, rng);
            // Input scales and narrowed int8 bounds together.
            runCase(kernels(), first, {columns, 19, 1, quads, true, true, true}, rng);
            // Float output with clamping; input scales are switched on for even column counts
            // only, so both paths are exercised.
            runCase(kernels(), first, {columns, 21, 1, quads, false, columns % 2 == 0, true}, rng);
            // Two weight blocks, the second adding onto the first's floats.
            runCase(kernels(), first, {columns, 2 * srcUnit + 3, 2, quads, false, false, columns % 3 == 0}, rng);
            // The first shape again, now with weights down to -128 and inputs no lower than -127.
            runCase(kernels(), first, {columns, 37, 1, quads, true, false, false, true}, rng);
        }
    }
}

// Rounding, saturation and clamping on chosen sums: one column, one channel.
TEST_P(GemmInt8TileTest, RoundsHalfAwaySaturatesThenClamps) {
    int unit, srcUnit, tileColumns;
    kernels().gemmShape(&unit, &srcUnit, &tileColumns);
    // The only non-zero weight is 1, so the sum is x itself and the result before rounding is x
    // times scale plus bias.
    struct Row {
        int8_t x;
        float scale;
        float bias;
        int minValue, maxValue;
        int8_t expected;
    } rows[] = {
        {5, 0.5f, 0.0f, -128, 127, 3},    // 2.5 -> 3
        {-5, 0.5f, 0.0f, -128, 127, -3},  // -2.5 -> -3
        {100, 3.0f, 0.0f, -128, 100, 100}, // 300 -> 127 -> 100
        {-100, 3.0f, 0.0f, -128, 127, -128},
        {1, 0.0f, 1e10f, -128, 127, 127},
        // Not numbers, infinite and huge: NaN gives 0, the others saturate.
        {5, NAN, 0.0f, -128, 127, 0},
        {5, INFINITY, 0.0f, -128, 127, 127},
        {-5, INFINITY, 0.0f, -128, 127, -128},
        {100, 1e30f, 0.0f, -128, 127, 127},
        {3, 0.5f, NAN, -128, 127, 0},
    };
    for (auto& r : rows) {
        std::vector<int8_t> src(tileColumns * srcUnit, 0), weight(unit * srcUnit, 0);
        src[0] = r.x;
        weight[0] = 1;
        // Channels other than the first have zero scale and bias, so they give exactly 0 even when
        // the first one uses NaN or infinity.
        float scale[8] = {r.scale}, bias[8] = {r.bias}, zeros[16] = {};
        QuantPostParams post;
        post.scale = scale;
        post.bias = bias;
        post.inputSums = zeros;
        post.weightBiasTerms = zeros;
        post.int8Output = 1;
        post.minValue = r.minValue;
        post.maxValue = r.maxValue;
        int8_t dst[4] = {9, 9, 9, 9};
        kernels().gemmTile(dst, src.data(), weight.data(), 1, 4, 1, &post, 1);
        EXPECT_EQ(dst[0], r.expected) << (int)r.x << " x " << r.scale;
        // The fill value 9 here would mean that the tile had not written all four channels of its
        // block.
        EXPECT_EQ(dst[1], 0);
    }
}

// A variant's fast tile against the generic fast tile, bit for bit, on
// full-range bytes whose 16-bit lane sums wrap: the wrap-around is part of
// the result. Input scales and weight blocks are given and must be ignored.
TEST_P(GemmInt8TileTest, FastTileEqualsTheGenericFastTileEvenWhenLanesWrap) {
    int unit, srcUnit, tileColumns;
    kernels().gemmShape(&unit, &srcUnit, &tileColumns);
    // The generic fast tile reads the layout of 4 columns by 16 bytes, so only variants that pack
    // the same way can share its input.
    if (kernels().gemmTileFast == kernels().gemmTile || srcUnit != 16 || tileColumns != 4) {
        return; // the other layouts' fast member is their exact tile
    }
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    float scale[12], bias[12], wbt[12], sums[4], inScale[4];
    for (int c = 0; c < 12; ++c) {
        // Even a lane at its 16-bit extreme adds only about 33 at this scale (32768 x 0.001),
        // which leaves many int8 results unsaturated and able to show a difference.
        scale[c] = 0.001f * real(rng);
        bias[c] = 20.0f * real(rng);
        wbt[c] = real(rng);
    }
    for (int j = 0; j < 4; ++j) {
        sums[j] = 3.0f * real(rng);
        // A tile that wrongly applied this would scale its sums by seven and fail the comparison.
        inScale[j] = 7.0f;
    }
    const float minMax[2] = {-40.0f, 35.0f};
    for (int steps : {1, 2, 5, 9}) {
        for (int quads : {1, 2, 3}) {
            std::vector<int8_t> src(steps * 64), weight(quads * steps * 64);
            for (auto& v : src) {
                v = (int8_t)byte(rng);
            }
            for (auto& v : weight) {
                v = (int8_t)byte(rng);
            }
            for (int int8 = 0; int8 < 2; ++int8) {
                for (int bounded = 0; bounded < 2; ++bounded) {
                    // Five is one more than the tile is wide, and src holds data for four columns
                    // only. Both tiles receive the same count and must leave the same bytes.
                    for (size_t columns = 1; columns <= 5; ++columns) {
                        QuantPostParams post = postOf(scale, bias, wbt, sums, int8);
                        post.inputScales = inScale;
                        // A tile that obeyed this would skip a block between groups and take the
                        // wrong weights from the second group on.
                        post.weightBlocks = 2;
                        post.minValue = bounded ? -90 : -128;
                        post.maxValue = bounded ? 70 : 127;
                        post.floatMinMax = bounded ? minMax : nullptr;
                        // Twelve bytes beyond four full columns separate the output blocks and
                        // must keep their 0x5A fill unless the generic tile changes them too.
                        const size_t step = (int8 ? 16 : 64) + 12;
                        std::vector<uint8_t> expected(step * quads, 0x5A), got(expected);
                        KVXMatMulInt8Tile4x4x16Fast((int8_t*)expected.data(), src.data(), weight.data(), steps, step,
                                                    quads, &post, columns);
                        kernels().gemmTileFast((int8_t*)got.data(), src.data(), weight.data(), steps, step, quads,
                                               &post, columns);
                        ASSERT_EQ(got, expected) << steps << " steps, " << quads << " blocks, " << columns
                                                 << " columns, int8 " << int8 << ", bounded " << bounded;
                    }
                }
            }
        }
    }
}

// The fast tile keeps 16-bit lane sums over the whole depth: exact while
// they stay in range, and it always adds the bias.
TEST(GemmInt8FastTile, EqualsTheGenericTileWithinItsRange) {
    std::mt19937 rng(5);
    // A lane adds two products per step, so it reaches at most 5 x 2 x 64 = 640 here and cannot
    // wrap.
    std::uniform_int_distribution<int> small(-8, 8);
    const int steps = 5, quads = 3;
    std::vector<int8_t> src(steps * 64), weight(quads * steps * 64);
    for (auto& v : src) {
        v = (int8_t)small(rng);
    }
    for (auto& v : weight) {
        v = (int8_t)small(rng);
    }
    float scale[12], bias[12], wbt[12], sums[4] = {1, 2, 3, 4};
    for (int c = 0; c < 12; ++c) {
        scale[c] = 0.1f * (float)(c + 1);
        bias[c] = (float)c - 5.5f;
        wbt[c] = 0.01f * (float)c;
    }
    for (int int8 = 0; int8 < 2; ++int8) {
        for (size_t columns = 1; columns <= 4; ++columns) {
            // Input scales are left out because the exact tile applies them and the fast one does
            // not, so the two would rightly differ.
            QuantPostParams post;
            post.scale = scale;
            post.bias = bias;
            post.weightBiasTerms = wbt;
            post.inputSums = sums;
            post.int8Output = int8;
            const size_t step = int8 ? 16 : 64;
            std::vector<uint8_t> a(step * quads, 0x5A), b(a);
            KVXMatMulInt8Tile4x4x16((int8_t*)a.data(), src.data(), weight.data(), steps, step, quads, &post, columns);
            KVXMatMulInt8Tile4x4x16Fast((int8_t*)b.data(), src.data(), weight.data(), steps, step, quads, &post,
                                        columns);
            EXPECT_EQ(a, b) << columns << " columns, int8 " << int8;
        }
    }
}

} // namespace

namespace {

// The weights that set the running sum of lane 0 of channel 0 to its extremes.
struct FastRangeRow {
    const char* name;
    // Two bytes per step, so the length must be even; the step count is derived from it.
    std::vector<int8_t> lane; // bytes 0 and 8 of each step, in step order
    bool exact;
};

} // namespace

// The range check behind the convolutions' choice of the fast tile: a lane
// is safe while 127 or -128 times its weights cannot leave 16 bits.
TEST(GemmInt8FastTile, RangeCheckBoundsEveryLaneOverAllInputs) {
    // A lane's lowest sum takes -128 for each positive weight and 127 for each negative one, and
    // its highest sum the reverse. For 127, -127, 2, 1 the lowest is -128 x 130 - 127 x 127 =
    // -32769, one too low. Without the final 1 it is -32641 and fits.
    const FastRangeRow rows[] = {
        {"two 127 in one step", {127, 127}, true},              // -128 x 254 = -32512
        {"two -128 in one step", {-128, -128}, false},          // -128 x -256 = 32768
        {"three 100 over two steps", {100, 100, 100, 0}, false}, // -38400
        {"mixed signs, one past the low end", {127, -127, 2, 1}, false}, // -16256 - 16129 - 256 - 128
        {"mixed signs, just inside", {127, -127, 2, 0}, true},            // -32641 and 32639
        {"small over four steps", {30, -30, 30, -30, 30, -30, 30, -30}, true}, // 240 x 128
        {"one -128 and one 127", {-128, 127}, true},            // 128 x 128 + 127 x 127 = 32513
    };
    for (const auto& row : rows) {
        const size_t steps = row.lane.size() / 2;
        // All other weights are 1, so over at most four steps their lanes stay within 8 x 128 =
        // 1024 and only the lane under test can decide.
        std::vector<int8_t> weight(2 * steps * 64, 1);
        for (size_t s = 0; s < steps; ++s) {
            // Bytes 0 and 8 of a step share a 16-bit lane, so these two writes set the whole lane
            // of channel 0 in the first group.
            weight[s * 64] = row.lane[2 * s];
            weight[s * 64 + 8] = row.lane[2 * s + 1];
        }
        // The second group is harmless: the first decides.
        std::vector<int8_t> ones(weight.begin(), weight.begin() + steps * 64);
        std::fill(ones.begin(), ones.end(), 1);
        std::copy(ones.begin(), ones.end(), weight.begin() + steps * 64);
        EXPECT_EQ(KVXFastTileInt8IsExact(weight.data(), 2, steps), row.exact) << row.name;
        // Either group alone decides for both.
        std::vector<int8_t> swapped(weight.begin() + steps * 64, weight.end());
        // With the groups exchanged, a check that looked only at the first group would accept the
        // rows that must be refused.
        swapped.insert(swapped.end(), weight.begin(), weight.begin() + steps * 64);
        EXPECT_EQ(KVXFastTileInt8IsExact(swapped.data(), 2, steps), row.exact) << row.name << ", second group";
    }
}

// Where the check passes, the fast tile equals the exact one even on the
// inputs that push every lane to its extreme.
TEST(GemmInt8FastTile, AcceptedWeightsGiveTheExactTilesBytes) {
    std::mt19937 rng(9);
    const int steps = 3, quads = 2;
    std::uniform_int_distribution<int> wd(-40, 40); // 6 x 40 x 128 < 32768
    std::vector<int8_t> weight(quads * steps * 64);
    for (auto& v : weight) {
        v = (int8_t)wd(rng);
    }
    // If the check refused these weights, the comparison below would say nothing about accepted
    // ones.
    ASSERT_TRUE(KVXFastTileInt8IsExact(weight.data(), quads, steps));
    float scale[8], bias[8], wbt[8] = {}, sums[4] = {};
    for (int c = 0; c < 8; ++c) {
        // A power of two, with biases in quarters, keeps the float results exact: sums stay below
        // 2^24, so a difference of one in a sum changes the output bytes.
        scale[c] = 1.0f / 256.0f;
        bias[c] = 0.25f * (float)c;
    }
    // Column j: all -128, all 127, then the signs that maximise and minimise channel 0.
    std::vector<int8_t> src(steps * 64);
    for (int s = 0; s < steps; ++s) {
        for (int k = 0; k < 16; ++k) {
            // This is channel 0 of the first group, so columns 2 and 3 reach the lane extremes for
            // that channel only. A weight of 40 contributes 5080 and one of -40 contributes 5120
            // to the maximum in column 2.
            const int8_t w = weight[s * 64 + k];
            src[s * 64 + 0 * 16 + k] = -128;
            src[s * 64 + 1 * 16 + k] = 127;
            src[s * 64 + 2 * 16 + k] = w > 0 ? 127 : -128;
            src[s * 64 + 3 * 16 + k] = w > 0 ? -128 : 127;
        }
    }
    // Float output matters here because int8 saturation could hide a wrong sum.
    for (int int8 = 0; int8 < 2; ++int8) {
        const QuantPostParams post = postOf(scale, bias, wbt, sums, int8);
        const size_t step = int8 ? 16 : 64;
        std::vector<uint8_t> a(step * quads, 0x5A), b(a);
        KVXMatMulInt8Tile4x4x16((int8_t*)a.data(), src.data(), weight.data(), steps, step, quads, &post, 4);
        KVXMatMulInt8Tile4x4x16Fast((int8_t*)b.data(), src.data(), weight.data(), steps, step, quads, &post, 4);
        EXPECT_EQ(a, b) << "int8 " << int8;
    }
}
