/*
 * Compares int8 column-sum kernels with a scalar reference. check() fills packed tiles with random
 * bytes, runs one kernel and requires exact float equality, then looks for writes behind the last
 * value. Variants that share the generic kernel's shape are run over arbitrary layouts described
 * by InputSumParams. Variants are also run over the layout their own gemmShape reports, where the
 * generic kernel serves as a second reference.
 */
#include <algorithm>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/ColumnSumKernels.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

typedef void (*ColumnSumsFn)(float*, const int8_t*, const float*, ssize_t, const InputSumParams*);

// The formula: tiles of tileColumns columns tileStride bytes apart; in a tile,
// step s of column j holds unitBytes bytes at s * tileColumns * unitBytes +
// j * unitBytes; block b covers steps b * depth / blocks onward.
std::vector<float> reference(const std::vector<int8_t>& packed, const std::vector<float>& scale, int64_t columns,
                             const InputSumParams& p) {
    // Values come out tile by tile, then block by block, then by column. With 5 columns,
    // tileColumns 4 and 2 blocks, values 0-3 are block 0 of columns 0-3, values 4-7 are block 1 of
    // the same columns, and values 8 and 9 are the two blocks of column 4.
    std::vector<float> out;
    for (int64_t first = 0; first < columns; first += p.tileColumns) {
        // A partial last tile yields only n values per block, but its bytes are still spaced for
        // tileColumns columns.
        const int64_t n = std::min<int64_t>(p.tileColumns, columns - first);
        const int8_t* tile = packed.data() + (first / p.tileColumns) * p.tileStride;
        // The division drops a remainder, so depthUnits has to be a multiple of blockCount; the
        // tests build it that way.
        const int64_t steps = p.depthUnits / p.blockCount;
        for (int64_t b = 0; b < p.blockCount; ++b) {
            for (int64_t j = 0; j < n; ++j) {
                int32_t sum = 0;
                for (int64_t s = b * steps; s < (b + 1) * steps; ++s) {
                    for (int64_t k = 0; k < p.unitBytes; ++k) {
                        sum += tile[s * p.tileColumns * p.unitBytes + j * p.unitBytes + k];
                    }
                }
                // The sum stays an integer until this single conversion and multiplication, which
                // is why check() can demand equality without a tolerance. The scale belongs to the
                // column, so the blocks of one column share it.
                out.push_back((float)sum * (p.singleScale ? scale[0] : scale[first + j]));
            }
        }
    }
    return out;
}

// A failed ASSERT leaves only this function; the loops of the calling test go on with the next
// layout.
void check(ColumnSumsFn kernel, InputSumParams p, int64_t columns, std::mt19937& rng) {
    // Rounds up to whole tiles and adds a spare one: 13 columns in tiles of 4 give 4 + 1 tiles.
    const int64_t tiles = (columns + p.tileColumns - 1) / p.tileColumns + 1;
    std::vector<int8_t> packed((size_t)(tiles * p.tileStride + 64));
    for (auto& b : packed) {
        b = (int8_t)rng();
    }
    // The extra element keeps scale[0] present for 0 columns. For -1 columns the size wraps around
    // to 0, and the reference then reads no scale.
    std::vector<float> scale((size_t)columns + 1);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (auto& s : scale) {
        s = dist(rng);
    }
    auto expected = reference(packed, scale, columns, p);
    std::vector<float> dst(expected.size() + 8, 12345.0f);
    kernel(dst.data(), packed.data(), scale.data(), (ssize_t)columns, &p);
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(dst[i], expected[i]) << "value " << i << " of " << columns << " columns, blocks " << p.blockCount
                                       << ", depth " << p.depthUnits << ", single " << p.singleScale;
    }
    for (size_t i = expected.size(); i < dst.size(); ++i) {
        ASSERT_EQ(dst[i], 12345.0f) << "written past the end";
    }
}

} // namespace

// Each variant's column sums over its own layout, against the formula and the
// generic kernel; the fixed-layout kernels ignore the layout fields.
using ColumnSumLayouts = kvxtest::VariantTest<GemmInt8KernelSet>;
KVX_INSTANTIATE_VARIANTS(ColumnSumLayouts, KVXGemmInt8Family());

namespace {

// Returning the three numbers as a vector lets two layouts be compared with == and !=.
std::vector<int> shapeOf(const GemmInt8KernelSet& kernels) {
    int unit = 0, srcUnit = 0, dstXUnit = 0;
    kernels.gemmShape(&unit, &srcUnit, &dstXUnit);
    return {unit, srcUnit, dstXUnit};
}

// The variants of the generic layout, and those this processor cannot run (they
// skip for the missing feature): the others read their own layout only.
std::vector<kvxtest::VariantParam<GemmInt8KernelSet>> genericLayoutVariants() {
    std::vector<kvxtest::VariantParam<GemmInt8KernelSet>> params;
    for (const auto& p : kvxtest::variantParams(KVXGemmInt8Family())) {
        // The feature test comes first, so shapeOf() calls into a variant only if the processor
        // has what it needs.
        if (!KVXHasFeatures(kvxtest::processorFeatures(), p.variant->needs) ||
            shapeOf(p.variant->kernels) == shapeOf(p.family->generic().kernels)) {
            params.push_back(p);
        }
    }
    return params;
}

} // namespace

// Variants of the generic layout read any layout `params` describe.
using ColumnSumAnyLayout = kvxtest::VariantTest<GemmInt8KernelSet>;
INSTANTIATE_TEST_SUITE_P(Variants, ColumnSumAnyLayout, ::testing::ValuesIn(genericLayoutVariants()),
                         kvxtest::VariantName());

TEST_P(ColumnSumAnyLayout, AnyLayout) {
    std::mt19937 rng(1);
    for (int64_t columns = 0; columns <= 13; ++columns) {
        for (int64_t blocks : {1, 2, 3}) {
            for (int64_t single : {0, 1}) {
                for (auto shape : {std::make_pair(4, 16), std::make_pair(12, 4), std::make_pair(3, 5)}) {
                    const int64_t depth = 2 * blocks;
                    // The 7 spare bytes separate the tiles, so a kernel that ignores tileStride
                    // reads wrong bytes from the second tile on. For 2 blocks and shape (4, 16),
                    // depth is 4 and the stride is 4 * 4 * 16 + 7 = 263.
                    const int64_t stride = depth * shape.first * shape.second + 7;
                    check(kernels().inputColumnSums, {depth, stride, shape.first, shape.second, blocks, single},
                          columns, rng);
                }
            }
        }
    }
}

TEST_P(ColumnSumLayouts, OwnLayout) {
    int unitCount = 0, unitBytes = 0, tileColumns = 0;
    kernels().gemmShape(&unitCount, &unitBytes, &tileColumns);
    const bool fixedLayout = shapeOf(kernels()) != shapeOf(generic());
    std::mt19937 rng(2);
    // Column counts of -1 and 0 must write nothing: the reference is then empty and check() finds
    // only its fill value.
    for (int64_t columns = -1; columns <= 27; ++columns) {
        for (int64_t blocks : {1, 2, 3}) {
            for (int64_t single : {0, 1}) {
                for (int64_t perBlock : {1, 3}) {
                    const int64_t depth = perBlock * blocks;
                    // Tiles follow each other.
                    InputSumParams p = {depth, depth * tileColumns * unitBytes, tileColumns, unitBytes, blocks, single};
                    check(kernels().inputColumnSums, p, columns, rng);
                    std::vector<int8_t> packed((size_t)(depth * tileColumns * unitBytes * 4));
                    for (auto& b : packed) {
                        b = (int8_t)rng();
                    }
                    // The buffer holds 4 tiles, so the count is capped at 3: with tileColumns 4,
                    // 27 columns become 12. A count of -1 passes through unchanged.
                    const int64_t n = std::min<int64_t>(columns, 3 * tileColumns);
                    std::vector<float> a(256, 0.0f), b(256, 0.0f), scale(64, 1.0f);
                    kernels().inputColumnSums(a.data(), packed.data(), scale.data(), n, &p);
                    generic().inputColumnSums(b.data(), packed.data(), scale.data(), n, &p);
                    ASSERT_EQ(a, b) << "against the generic kernel, " << n << " columns";
                    if (fixedLayout) {
                        // Depth, block count and scale mode stay valid, since even a fixed-layout
                        // kernel needs them.
                        InputSumParams garbled = p;
                        garbled.tileStride = 1;
                        garbled.tileColumns = 3;
                        garbled.unitBytes = 2;
                        kernels().inputColumnSums(b.data(), packed.data(), scale.data(), n, &garbled);
                        ASSERT_EQ(a, b) << "the layout fields changed the result";
                    }
                }
            }
        }
    }
}

TEST(ColumnSums, ExtremeBytesStayExact) {
    // 16 bytes of -128 per column and step: -2048 per step, exact in float.
    std::vector<int8_t> packed(4 * 16 * 3, -128);
    const float scale[] = {0.5f};
    std::vector<float> dst(4, 0.0f);
    // One block of 3 steps with a single scale: each column sums to 3 * -2048 = -6144, and times
    // 0.5 gives -3072.
    InputSumParams p = {3, 4 * 16 * 3, 4, 16, 1, 1};
    KVXInputColumnSumsInt8(dst.data(), packed.data(), scale, 4, &p);
    EXPECT_EQ(dst, std::vector<float>(4, -2048.0f * 3 * 0.5f));
}
