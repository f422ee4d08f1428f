/*
 * Fills a float table and an 8-bit table from given processor features and checks which kernel
 * records they hold. Expected records are found by name in a family's variant list and compared by
 * address, so a selection check runs no kernel and may ask for features the processor lacks. The
 * core table is filled first because the 8-bit one is built from it. The process-wide tables must
 * be initialized before they are read or switched. The layout tests do run kernels: the 8-bit
 * table's packer writes random columns and the core table's column sums read them back.
 */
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
#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"
#include "backend/cpu/kernels/BinaryInt8Variants.hpp"
#include "backend/cpu/kernels/DepthwiseInt8Variants.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "backend/cpu/kernels/MatMulVariants.hpp"
#include "backend/cpu/kernels/CopyKernels.hpp"
#include "backend/cpu/kernels/PackInt8Kernels.hpp"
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
    // The three numbers gemmShape() must write, in this order. A packed tile holds dstXUnit
    // columns, and each step of a column holds srcUnit channels.
    int unit, srcUnit, dstXUnit;
};

// Returns the rows that fit the build. Outside aarch64 the sdot and i8mm flags still have to reach
// the core table, but they must not move the choice away from "scalar".
const std::vector<Selection>& selections() {
    // The dot-product and matrix-multiply kernels exist only in aarch64 builds.
    static const std::vector<Selection> all = {
#if defined(__aarch64__)
        {"none", false, false, "neon", 4, 16, 4},
        {"dot product", true, false, "dotprod", 8, 4, 12},
        {"matrix multiply", false, true, "i8mm", 8, 8, 10},
        {"both", true, true, "i8mm", 8, 8, 10},
#else
        {"none", false, false, "scalar", 4, 16, 4},
        {"dot product", true, false, "scalar", 4, 16, 4},
        {"both", true, true, "scalar", 4, 16, 4},
#endif
    };
    return all;
}

// Finds a variant by name and returns a reference to the record inside the family's own array.
// Callers take its address and compare it with the pointers in the tables, so returning a copy
// would make each of those comparisons fail.
const GemmInt8KernelSet& gemmVariant(const char* name) {
    const auto& family = KVXGemmInt8Family();
    for (size_t i = 0; i < family.count; ++i) {
        if (std::string(family.variants[i].name) == name) {
            return family.variants[i].kernels;
        }
    }
    // A fatal assertion returns without a value, which a function with a result cannot do. The
    // failure is only recorded here, and the generic record gives the caller something valid to go
    // on with.
    ADD_FAILURE() << "no int8-gemm variant " << name;
    return family.generic().kernels;
}

// Makes a matching pair of tables from fabricated features instead of the processor's. The
// two-argument int8 fill receives no feature set, so what it selects has to come from core, which
// must be filled by then.
void buildTables(bool sdot, bool i8mm, CPUKernelTable& core, CPUInt8KernelTable& int8, bool fp16 = false) {
    CPUInfo features;
    features.i8sdot = sdot;
    features.i8mm = i8mm;
    features.fp16 = fp16;
    // Set for each caller, so the expected selections have to hold with sve2 present, even in the
    // row named "none".
    features.sve2 = true;
    KVXFillCPUKernelTable(&core, features);
    KVXFillCPUInt8KernelTable(&int8, &core);
}

// Packs e columns of l channels (channel quads, one source) with the table's
// packer and sums the columns with the table's column sums; compares with the
// sums of the unpacked data.
void checkPackAndSum(const CPUKernelTable& core, const CPUInt8KernelTable& int8, int e, int l, std::mt19937& rng) {
    int unit = 0, srcUnit = 0, dstXUnit = 0;
    int8.gemmShape()(&unit, &srcUnit, &dstXUnit);
    // The depth must be a multiple of 4, as it is in each call here; a remainder would be left out
    // of both the source and the expected sums.
    const int quads = l / 4;
    // Both the depth and the columns round up to whole units. With srcUnit 16, dstXUnit 4, l = 20
    // and e = 5 there are 2 steps, a tile takes 2 * 4 * 16 = 128 bytes, and 2 tiles make 256
    // bytes.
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
    // Zero filled, so padding bytes that the packer leaves alone add nothing when the column sums
    // run over whole steps.
    std::vector<int8_t> packed((size_t)tiles * eDest, 0);
    const int8_t* sources[] = {source.data()};
    // The packer learns the source stride eReal and the tile size eDest here, and the number of
    // columns and the depth from el. The column sums get the same tile size through params, which
    // is what lets them find the packed bytes.
    const int32_t info[] = {1, eReal, eDest, 1};
    const int32_t el[] = {e, l, 0, 0};
    int8.packGemmInput()(packed.data(), sources, info, el);

    std::vector<float> scale(e);
    for (int j = 0; j < e; ++j) {
        // Each column gets its own scale, so swapped columns show. The scales are multiples of 1/8
        // and the sums stay within 36 * 128 = 4608, so the products are exact in float and can be
        // compared with EXPECT_EQ.
        scale[j] = 0.25f + 0.125f * (float)j;
    }
    InputSumParams params = {steps, eDest, dstXUnit, srcUnit, 1, 0};
    std::vector<float> sums(e, -1.0f);
    core.inputColumnSums()(sums.data(), packed.data(), scale.data(), e, &params);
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
        int8.gemmShape()(&unit, &srcUnit, &dstXUnit);
        EXPECT_EQ(unit, s.unit);
        EXPECT_EQ(srcUnit, s.srcUnit);
        EXPECT_EQ(dstXUnit, s.dstXUnit);
        // Both tables read the one layout record.
        EXPECT_EQ(int8.gemmKernels, &gemmVariant(s.variant));
        // The packer is taken from the 8-bit table and the column sums from the core table, so two
        // different records here would mean two different byte layouts.
        EXPECT_EQ(core.gemmInt8Kernels, int8.gemmKernels);

        // Whatever the processor, the sparse block stays the same.
        int eP = 0, lP = 0, hP = 0;
        int8.sparseShape()(&eP, &lP, &hP);
        EXPECT_EQ(eP, 16);
        EXPECT_EQ(lP, 1);
        EXPECT_EQ(hP, 4);
    }
}

// From the capability words of the auxiliary vector to the chosen layout.
TEST(CPUKernelTable, SelectionFromCapabilityWords) {
    for (auto& s : selections()) {
        SCOPED_TRACE(s.name);
        CPUInfo info;
        // On Linux for aarch64 the dot product is bit 20 of the first capability word and the
        // 8-bit matrix multiply is bit 13 of the second. Each row sets just the bits of its own
        // flags.
        kvxtest::captureLog(
            [&]() { KVXFillCPUInfo(info, nullptr, s.sdot ? 1ULL << 20 : 0, s.i8mm ? 1ULL << 13 : 0); });
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        KVXFillCPUKernelTable(&core, info);
        KVXFillCPUInt8KernelTable(&int8, &core);
        int unit = 0, srcUnit = 0, dstXUnit = 0;
        int8.gemmShape()(&unit, &srcUnit, &dstXUnit);
        EXPECT_EQ(dstXUnit, s.dstXUnit);
        EXPECT_EQ(core.gemmInt8Kernels, &gemmVariant(s.variant));
    }
}

// A feature set fills both tables with one whole variant of each family.
TEST(CPUKernelTable, SelectionByFeatureSet) {
    // Uses each variant's own needs as the whole feature set, so a variant is expected to be
    // chosen by exactly what it asks for. The kernels are only compared, never called, which keeps
    // the loop valid for variants this processor cannot run.
    const auto& family = KVXGemmInt8Family();
    for (size_t i = 0; i < family.count; ++i) {
        const auto& v = family.variants[i];
        SCOPED_TRACE(v.name);
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        KVXFillCPUKernelTable(&core, v.needs);
        // This form takes the feature set directly, and it has to be the same set that filled
        // core, or the two tables could hold different variants.
        KVXFillCPUInt8KernelTable(&int8, &core, v.needs);
        EXPECT_EQ(int8.gemmKernels, &v.kernels);
        EXPECT_EQ(core.gemmInt8Kernels, &v.kernels);
        // Other families need not have a variant with these needs, so the expected record comes
        // from their own select() and not from the index i.
        EXPECT_EQ(int8.depthwiseKernels, &KVXDepthwiseInt8Family().select(v.needs).kernels);
        EXPECT_EQ(int8.binaryKernels, &KVXBinaryInt8Family().select(v.needs).kernels);
        EXPECT_NE(int8.eltwiseSum(), nullptr);
        EXPECT_NE(core.deconvDepthwiseLine(), nullptr);
        // Members that hold no kernel in this system.
        for (const void* none :
             {(const void*)core.dynamicQuantStats(), (const void*)core.dynamicQuantScales(),
              (const void*)core.dynamicQuantize(), (const void*)core.dynamicQuantRescale(),
              (const void*)core.fp32ToLowPrecision(), (const void*)core.lowPrecisionToFp32(),
              (const void*)core.selectBlitFunction(), (const void*)int8.lowPrecisionGemmTile(),
              (const void*)int8.lowPrecisionGemmTileInt4(), (const void*)int8.gemmTileInt4(),
              (const void*)int8.lowPrecisionQuantize(), (const void*)int8.lowPrecisionQuantizeBatch()}) {
            EXPECT_EQ(none, nullptr);
        }
        // The 3x3 8-bit depthwise kernel exists only with the dot product.
        EXPECT_EQ(int8.depthwise3x3() != nullptr, (v.needs & KVX_FEATURE_DOTPROD) != 0);
        EXPECT_EQ(core.supportSdot, (v.needs & KVX_FEATURE_DOTPROD) != 0);
        EXPECT_EQ(core.supportI8mm, (v.needs & KVX_FEATURE_I8MM) != 0);
    }
}

#if defined(__x86_64__)
// The x86-64 feature sets and the variants the tables take from them, by name.
TEST(CPUKernelTable, X86SelectionPerFeatureSet) {
    // The avx512 constant includes AVX2, because the variants that use AVX-512 ask for both.
    const KVXFeatureSet avx2 = KVX_FEATURE_AVX2, avx512 = avx2 | KVX_FEATURE_AVX512;
    const struct {
        KVXFeatureSet features;
        const char *matmul, *int8Gemm, *int8Depthwise, *int8Binary;
    } cases[] = {
        {0, KVX_VECTOR_LAYER_VARIANT, "scalar", "scalar", "scalar"},
        {avx2, "avx2", "avx2", "avx2", "avx2"},
        {avx2 | KVX_FEATURE_AVX512VNNI, "avx2", "avx2", "avx2", "avx2"}, // VNNI counts only with AVX-512
        {avx512, "avx512", "avx2", "avx2", "avx2"},
        {avx512 | KVX_FEATURE_AVX512VNNI, "avx512", "avx512vnni", "avx512vnni", "avx2"},
    };
    // Turns a record's address back into its variant name, so a failure prints names instead of
    // pointers. It is generic because each family has its own record type; an address outside the
    // family gives "none", which matches no expected name.
    auto nameOf = [](const auto& family, const void* kernels) -> std::string {
        for (size_t i = 0; i < family.count; ++i) {
            if (&family.variants[i].kernels == kernels) {
                return family.variants[i].name;
            }
        }
        return "none";
    };
    for (auto& c : cases) {
        SCOPED_TRACE(KVXFeatureNames(c.features));
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        KVXFillCPUKernelTable(&core, c.features);
        KVXFillCPUInt8KernelTable(&int8, &core, c.features);
        EXPECT_EQ(nameOf(KVXMatMulFamily(), core.matMulKernels), c.matmul);
        EXPECT_EQ(nameOf(KVXGemmInt8Family(), int8.gemmKernels), c.int8Gemm);
        EXPECT_EQ(nameOf(KVXDepthwiseInt8Family(), int8.depthwiseKernels), c.int8Depthwise);
        EXPECT_EQ(nameOf(KVXBinaryInt8Family(), int8.binaryKernels), c.int8Binary);
        // Every float variant, AVX-512's too, has the product reading A in place.
        EXPECT_NE(core.matMulBlocked(), nullptr);
    }
}
#endif

// Switching the process tables switches what the 8-bit binary operations
// take: the harness runs each int8-binary variant through the engine.
TEST(CPUKernelTable, SelectionSwitchesTheBinaryInt8Kernels) {
    // The tables must exist before KVXSelectCPUKernels can switch them. The switch acts on the
    // whole process, not on a local copy as in the tests above.
    kvxtest::captureLog([]() { KVXInitCPUKernelTable(); });
    const auto& family = KVXBinaryInt8Family();
    for (size_t i = 0; i < family.count; ++i) {
        const auto& v = family.variants[i];
        SCOPED_TRACE(v.name);
        KVXSelectCPUKernels(v.needs);
        EXPECT_EQ(KVXGetCPUInt8KernelTable()->binaryKernels, &v.kernels);
        // Operation codes 0, 1, 2 and 14: add, sub, mul, squared difference.
        EXPECT_EQ(selectBinaryInt8Function(0), v.kernels.add);
        EXPECT_EQ(selectBinaryInt8Function(1), v.kernels.sub);
        EXPECT_EQ(selectBinaryInt8Function(2), v.kernels.mul);
        EXPECT_EQ(selectBinaryInt8Function(14), v.kernels.squaredDiff);
    }
    // Puts the processor's own choice back. Without it, later tests in this process would run with
    // the last variant of the loop.
    KVXSelectCPUKernels(KVXProcessorFeatures());
    EXPECT_EQ(selectBinaryInt8Function(0), family.select(KVXProcessorFeatures()).kernels.add);
}

TEST(CPUKernelTable, ConstantsAndFlags) {
    CPUKernelTable core;
    CPUInt8KernelTable int8;
    // Of the three features that buildTables takes as arguments only fp16 is on, so each flag
    // below has to follow its own feature.
    buildTables(false, false, core, int8, true);
    EXPECT_EQ(core.bytes, 4);
    EXPECT_EQ(core.matMulBytes, 0);
    EXPECT_EQ(core.pack, 4);
    EXPECT_EQ(core.strassenCostFactor, 1.5f);
    EXPECT_TRUE(core.supportFp16Arith);
    EXPECT_FALSE(core.supportSdot);
    EXPECT_FALSE(core.supportI8mm);
}

TEST(CPUKernelTable, ProcessTablesFollowTheProbe) {
    // The second call checks that initializing again leaves usable tables behind.
    kvxtest::captureLog([]() {
        KVXInitCPUKernelTable();
        KVXInitCPUKernelTable();
    });
    CPUKernelTable* core = KVXGetCPUKernelTable();
    CPUInt8KernelTable* int8 = KVXGetCPUInt8KernelTable();
    // These are fatal because both pointers are dereferenced below.
    ASSERT_NE(core, nullptr);
    ASSERT_NE(int8, nullptr);
    EXPECT_EQ(KVXGetCPUKernelTable(), core);
    const CPUInfo* info = KVXGetCPUInfo();
    EXPECT_EQ(core->supportSdot, info->i8sdot);
    EXPECT_EQ(core->supportI8mm, info->i8mm);
    EXPECT_EQ(core->supportFp16Arith, info->fp16);
#if defined(__aarch64__)
    // QEMU's user-mode emulation takes its processor model from this variable. Cortex-A53 has no
    // dot product, Cortex-A76 has it without the matrix multiply, and max has both. Under another
    // model, or with the variable unset, the variant's name is not checked.
    const char* model = getenv("QEMU_CPU");
    std::string cpu = model != nullptr ? model : "";
    if (cpu == "cortex-a53") {
        EXPECT_EQ(core->gemmInt8Kernels, &gemmVariant("neon"));
    } else if (cpu == "cortex-a76") {
        EXPECT_EQ(core->gemmInt8Kernels, &gemmVariant("dotprod"));
    } else if (cpu == "max") {
        EXPECT_EQ(core->gemmInt8Kernels, &gemmVariant("i8mm"));
    }
#elif defined(__x86_64__)
    // VNNI is asked first, since a processor with it has AVX2 as well and would otherwise be held
    // to the lesser variant.
    if (info->avx512vnni) {
        EXPECT_EQ(core->gemmInt8Kernels, &gemmVariant("avx512vnni"));
    } else if (info->avx2) {
        EXPECT_EQ(core->gemmInt8Kernels, &gemmVariant("avx2"));
    }
#endif
    // The chosen packer and column sums agree on their layout.
    std::mt19937 rng(7);
    // With tiles of 12 columns these counts give partial tiles (1 and 5), one full tile (12) and a
    // full tile plus 11. Depth 20 leaves a partial last step for units of 8 and 16.
    for (int e : {1, 5, 12, 23}) {
        for (int l : {4, 16, 20}) {
            checkPackAndSum(*core, *int8, e, l, rng);
        }
    }
}

// Every layout this processor can run: the packer and the column sums of one
// variant read the same bytes.
using GemmInt8Layouts = kvxtest::VariantTest<GemmInt8KernelSet>;
KVX_INSTANTIATE_VARIANTS(GemmInt8Layouts, KVXGemmInt8Family());

TEST_P(GemmInt8Layouts, PackerAndColumnSumsShareTheirLayout) {
    std::mt19937 rng(11);
    {
        CPUKernelTable core;
        CPUInt8KernelTable int8;
        buildTables(false, false, core, int8);
        // Replaces the selected record with the variant under test. Both pointers have to change
        // together, because checkPackAndSum packs through int8 and sums through core.
        int8.gemmKernels = core.gemmInt8Kernels = &kernels();
        // Up to 25 columns reach two full tiles of 12 and one column more, with each tail length
        // in between.
        for (int e = 1; e <= 25; ++e) {
            for (int l : {4, 8, 12, 16, 28, 36}) {
                checkPackAndSum(core, int8, e, l, rng);
            }
        }
    }
}
