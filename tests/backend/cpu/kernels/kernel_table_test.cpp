#include <stdlib.h>
#include <string.h>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/ColumnSumKernels.hpp"
#include "backend/cpu/kernels/Int8GemmVariants.hpp"
#include "backend/cpu/kernels/CopyKernels.hpp"
#include "backend/cpu/kernels/Int8PackKernels.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "support/KernelVariantTesting.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// A fabricated feature set and the int8-gemm variant it must select.
struct Selection {
    const char* name;
    bool sdot;
    bool i8mm;
    const char* variant;
    int unit, srcUnit, dstXUnit;
};

const std::vector<Selection>& selections() {
    // The dot-product and matrix-multiply kernels exist only in aarch64 builds.
    static const std::vector<Selection> all = {
#if defined(__aarch64__)
        {"portable", false, false, "neon", 4, 16, 4},
        {"dot product", true, false, "dotprod", 8, 4, 12},
        {"matrix multiply", false, true, "i8mm", 8, 8, 10},
        {"both", true, true, "i8mm", 8, 8, 10},
#else
        {"portable", false, false, "portable", 4, 16, 4},
        {"dot product", true, false, "portable", 4, 16, 4},
        {"both", true, true, "portable", 4, 16, 4},
#endif
    };
    return all;
}

const Int8GemmKernelSet& gemmVariant(const char* name) {
    const auto& family = KVXInt8GemmFamily();
    for (size_t i = 0; i < family.count; ++i) {
        if (std::string(family.variants[i].name) == name) {
            return family.variants[i].kernels;
        }
    }
    ADD_FAILURE() << "no int8-gemm variant " << name;
    return family.portable().kernels;
}

void buildTables(bool sdot, bool i8mm, CPUKernelTable& core, CPUInt8KernelTable& int8, bool fp16 = false) {
    CPUInfo features;
    features.i8sdot = sdot;
    features.i8mm = i8mm;
    features.fp16 = fp16;
    features.sve2 = true;
    KVXFillCPUKernelTable(&core, features);
    KVXFillCPUInt8KernelTable(&int8, &core);
}

// Packs e columns of l channels (channel quads, one source) with the table's
// packer and sums the columns with the table's column sums; compares with the
// sums of the unpacked data.
void checkPackAndSum(const CPUKernelTable& core, const CPUInt8KernelTable& int8, int e, int l, std::mt19937& rng) {
    int unit = 0, srcUnit = 0, dstXUnit = 0;
    int8.gemmShape(&unit, &srcUnit, &dstXUnit);
    const int quads = l / 4;
    const int steps = (l + srcUnit - 1) / srcUnit;
    const int eDest = steps * dstXUnit * srcUnit;
    const int tiles = (e + dstXUnit - 1) / dstXUnit;
    // Source: quad q of column j at byte 4 * (q * eReal + j).
    const int eReal = e + 1;
    std::vector<int8_t> source((size_t)4 * quads * eReal + 4);
    std::uniform_int_distribution<int> byte(-128, 127);
    for (auto& b : source) {
        b = (int8_t)byte(rng);
    }
    std::vector<int8_t> packed((size_t)tiles * eDest, 0);
    const int8_t* sources[] = {source.data()};
    const int32_t info[] = {1, eReal, eDest, 1};
    const int32_t el[] = {e, l, 0, 0};
    int8.packGemmInput(packed.data(), sources, info, el);

    std::vector<float> scale(e);
    for (int j = 0; j < e; ++j) {
        scale[j] = 0.25f + 0.125f * (float)j;
    }
    InputSumParams params = {steps, eDest, dstXUnit, srcUnit, 1, 0};
    std::vector<float> sums(e, -1.0f);
    core.inputColumnSums(sums.data(), packed.data(), scale.data(), e, &params);
    for (int j = 0; j < e; ++j) {
        int32_t sum = 0;
        for (int q = 0; q < quads; ++q) {
            for (int k = 0; k < 4; ++k) {
                sum += source[4 * (q * eReal + j) + k];
            }
        }
        EXPECT_EQ(sums[j], (float)sum * scale[j]) << "column " << j << " of " << e << ", depth " << l;
    }
}

} // namespace

TEST(CPUKernelTable, SelectionByProcessorFeatures) {
    for (auto& s : selections()) {
        SCOPED_TRACE(s.name);
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        buildTables(s.sdot, s.i8mm, core, int8);
        EXPECT_EQ(core.supportSdot, s.sdot);
        EXPECT_EQ(core.supportI8mm, s.i8mm);
        int unit = 0, srcUnit = 0, dstXUnit = 0;
        int8.gemmShape(&unit, &srcUnit, &dstXUnit);
        EXPECT_EQ(unit, s.unit);
        EXPECT_EQ(srcUnit, s.srcUnit);
        EXPECT_EQ(dstXUnit, s.dstXUnit);
        EXPECT_EQ(int8.packGemmInput, gemmVariant(s.variant).packGemmInput);
        EXPECT_EQ(core.inputColumnSums, gemmVariant(s.variant).inputColumnSums);

        // Whatever the processor, the rest stays the same.
        int eP = 0, lP = 0, hP = 0;
        int8.sparseShape(&eP, &lP, &hP);
        EXPECT_EQ(eP, 16);
        EXPECT_EQ(lP, 1);
        EXPECT_EQ(hP, 4);
        EXPECT_EQ(int8.packSparseInput, KVXPackSparseMatMulInt8A);
        EXPECT_EQ(int8.packSparseWeight, KVXPackSparseInt8Weight);
        EXPECT_EQ(int8.lowPrecisionGemmTile, nullptr);
        EXPECT_EQ(int8.lowPrecisionGemmTileInt4, nullptr);
        EXPECT_EQ(int8.gemmTileInt4, nullptr);
        EXPECT_EQ(int8.lowPrecisionQuantize, nullptr);
        EXPECT_EQ(int8.lowPrecisionQuantizeBatch, nullptr);
        EXPECT_EQ(core.copyStrided32, KVXCopyStrided32);
        EXPECT_EQ(core.copyOrBroadcast8, KVXCopyOrBroadcast8);
        EXPECT_EQ(core.addC4WithStride, KVXAddC4WithStrideFloat);
        EXPECT_EQ(core.packC4, KVXPackC4Float);
        EXPECT_EQ(core.unpackC4ToNhwcInt8, KVXUnpackC4ToNhwcInt8);
    }
}

// From the capability words of the auxiliary vector to the chosen layout.
TEST(CPUKernelTable, SelectionFromCapabilityWords) {
    for (auto& s : selections()) {
        SCOPED_TRACE(s.name);
        CPUInfo info;
        kvxtest::captureStdout(
            [&]() { KVXFillCPUInfo(info, nullptr, s.sdot ? 1ULL << 20 : 0, s.i8mm ? 1ULL << 13 : 0); });
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        KVXFillCPUKernelTable(&core, info);
        KVXFillCPUInt8KernelTable(&int8, &core);
        int unit = 0, srcUnit = 0, dstXUnit = 0;
        int8.gemmShape(&unit, &srcUnit, &dstXUnit);
        EXPECT_EQ(dstXUnit, s.dstXUnit);
        EXPECT_EQ(int8.packGemmInput, gemmVariant(s.variant).packGemmInput);
        EXPECT_EQ(core.inputColumnSums, gemmVariant(s.variant).inputColumnSums);
    }
}

// A feature set fills both tables with one whole variant of each family.
TEST(CPUKernelTable, SelectionByFeatureSet) {
    const auto& family = KVXInt8GemmFamily();
    for (size_t i = 0; i < family.count; ++i) {
        const auto& v = family.variants[i];
        SCOPED_TRACE(v.name);
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        KVXFillCPUKernelTable(&core, v.needs);
        KVXFillCPUInt8KernelTable(&int8, &core, v.needs);
        EXPECT_EQ(int8.gemmShape, v.kernels.gemmShape);
        EXPECT_EQ(int8.packGemmInput, v.kernels.packGemmInput);
        EXPECT_EQ(core.inputColumnSums, v.kernels.inputColumnSums);
        EXPECT_EQ(int8.gemmTile, v.kernels.gemmTile);
        EXPECT_EQ(int8.gemmTileFast, v.kernels.gemmTileFast);
        EXPECT_EQ(int8.depthwise3x3, KVXInt8DepthwiseFamily().select(v.needs).kernels.depthwise3x3);
        EXPECT_EQ(int8.depthwise3x3 != nullptr, (v.needs & KVX_FEATURE_DOTPROD) != 0);
        EXPECT_NE(int8.quantize, nullptr);
        EXPECT_NE(int8.dequantize, nullptr);
        EXPECT_NE(int8.sparseMatMulBlock4, nullptr);
        EXPECT_NE(core.fp32ToFp8, nullptr);
        EXPECT_EQ(core.supportSdot, (v.needs & KVX_FEATURE_DOTPROD) != 0);
        EXPECT_EQ(core.supportI8mm, (v.needs & KVX_FEATURE_I8MM) != 0);
    }
}

TEST(CPUKernelTable, ConstantsAndFlags) {
    CPUKernelTable core;
    CPUInt8KernelTable int8;
    buildTables(false, false, core, int8, true);
    EXPECT_EQ(core.bytes, 4);
    EXPECT_EQ(core.matMulBytes, 0);
    EXPECT_EQ(core.pack, 4);
    EXPECT_EQ(core.strassenCostFactor, 1.5f);
    EXPECT_TRUE(core.supportFp16Arith);
    EXPECT_FALSE(core.supportSdot);
    EXPECT_FALSE(core.supportI8mm);
    EXPECT_EQ(core.fp32ToLowPrecision, nullptr);
    EXPECT_EQ(core.lowPrecisionToFp32, nullptr);
    EXPECT_EQ(core.selectBlitFunction, nullptr);
    EXPECT_EQ(core.dynamicQuantStats, nullptr);
    EXPECT_EQ(core.dynamicQuantScales, nullptr);
    EXPECT_EQ(core.dynamicQuantize, nullptr);
    EXPECT_EQ(core.dynamicQuantRescale, nullptr);
}

TEST(CPUKernelTable, ProcessTablesFollowTheProbe) {
    kvxtest::captureStdout([]() {
        KVXInitCPUKernelTable();
        KVXInitCPUKernelTable();
    });
    CPUKernelTable* core = KVXGetCPUKernelTable();
    CPUInt8KernelTable* int8 = KVXGetCPUInt8KernelTable();
    ASSERT_NE(core, nullptr);
    ASSERT_NE(int8, nullptr);
    EXPECT_EQ(KVXGetCPUKernelTable(), core);
    const CPUInfo* info = KVXGetCPUInfo();
    EXPECT_EQ(core->supportSdot, info->i8sdot);
    EXPECT_EQ(core->supportI8mm, info->i8mm);
    EXPECT_EQ(core->supportFp16Arith, info->fp16);
    EXPECT_EQ(core->inputColumnSums, KVXInt8GemmFamily().select(KVXProcessorFeatures()).kernels.inputColumnSums);
#if defined(__aarch64__)
    const char* model = getenv("QEMU_CPU");
    std::string cpu = model != nullptr ? model : "";
    if (cpu == "cortex-a53") {
        EXPECT_EQ(core->inputColumnSums, gemmVariant("neon").inputColumnSums);
    } else if (cpu == "cortex-a76") {
        EXPECT_EQ(core->inputColumnSums, gemmVariant("dotprod").inputColumnSums);
    } else if (cpu == "max") {
        EXPECT_EQ(core->inputColumnSums, gemmVariant("i8mm").inputColumnSums);
    }
#endif
    // The chosen packer and column sums agree on their layout.
    std::mt19937 rng(7);
    for (int e : {1, 5, 12, 23}) {
        for (int l : {4, 16, 20}) {
            checkPackAndSum(*core, *int8, e, l, rng);
        }
    }
}

// Every layout this processor can run: the packer and the column sums of one
// variant read the same bytes.
using Int8GemmLayouts = kvxtest::VariantTest<Int8GemmKernelSet>;
KVX_INSTANTIATE_VARIANTS(Int8GemmLayouts, KVXInt8GemmFamily());

TEST_P(Int8GemmLayouts, PackerAndColumnSumsShareTheirLayout) {
    std::mt19937 rng(11);
    {
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        buildTables(false, false, core, int8);
        int8.gemmShape = kernels().gemmShape;
        int8.packGemmInput = kernels().packGemmInput;
        core.inputColumnSums = kernels().inputColumnSums;
        for (int e = 1; e <= 25; ++e) {
            for (int l : {4, 8, 12, 16, 28, 36}) {
                checkPackAndSum(core, int8, e, l, rng);
            }
        }
    }
}
