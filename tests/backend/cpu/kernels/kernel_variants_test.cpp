/*
 * Checks how a kernel family chooses among its variants: they are listed best first, and the first
 * one whose needs are all present wins. A made-up family with numbered records tests that rule
 * alone, then the registered families are walked to see that they keep the order and end with a
 * variant that needs nothing. Other tests cover where the feature bits come from, by decoding
 * given x86 identification words and by comparing the real processor with its known model. The
 * last one pins the tolerance for comparing float sums.
 */
#include <stdlib.h>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/KernelVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

// Holds a number instead of function pointers, so a test can tell which record came with a chosen
// name.
struct FakeKernels {
    int id;
};

// The order is part of the test. A variant stands before those whose needs are a subset of its
// own; with "avx2" ahead of "avx512", the latter could never be chosen. The ids count down to 0,
// so an id equals the distance from the end.
const KernelVariant<FakeKernels> kFakeVariants[] = {
    {"both", KVX_FEATURE_DOTPROD | KVX_FEATURE_I8MM, {5}},
    {"avx512vnni", KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512 | KVX_FEATURE_AVX512VNNI, {4}},
    {"avx512", KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512, {3}},
    {"avx2", KVX_FEATURE_AVX2, {2}},
    {"dotprod", KVX_FEATURE_DOTPROD, {1}},
    {"scalar", 0, {0}},
};

KVX_KERNEL_FAMILY(FakeKernels, fakeFamily, "fake", kFakeVariants)

} // namespace

TEST(KernelVariants, SelectionTakesTheFirstRunnableVariant) {
    // A variant needs its full set. AVX512 alone falls through to "scalar" because "avx512" also
    // asks for AVX2, and I8MM alone does so because "both" also asks for DOTPROD. Features that no
    // variant asks for, such as NEON here, change nothing.
    const struct {
        KVXFeatureSet features;
        const char* expected;
    } cases[] = {
        {0, "scalar"},
        {KVX_FEATURE_NEON | KVX_FEATURE_FP16, "scalar"},
        {KVX_FEATURE_I8MM, "scalar"},
        {KVX_FEATURE_DOTPROD, "dotprod"},
        {KVX_FEATURE_DOTPROD | KVX_FEATURE_I8MM | KVX_FEATURE_NEON, "both"},
        {KVX_FEATURE_AVX2, "avx2"},
        {KVX_FEATURE_AVX512, "scalar"},
        {KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512, "avx512"},
        {KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512 | KVX_FEATURE_AVX512VNNI, "avx512vnni"},
        {KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512VNNI, "avx2"},
        {KVX_FEATURE_AVX512VNNI, "scalar"},
    };
    const auto& family = fakeFamily();
    // The description is a second way to select, giving an index instead of a reference, and it
    // has to agree with the family. The size check is fatal because that index is used on
    // info.variants below.
    const KernelFamilyInfo info = KVXDescribeFamily(family);
    ASSERT_EQ(info.variants.size(), family.count);
    EXPECT_STREQ(family.generic().name, "scalar");
    for (auto& c : cases) {
        SCOPED_TRACE(KVXFeatureNames(c.features));
        const auto& chosen = family.select(c.features);
        EXPECT_STREQ(chosen.name, c.expected);
        EXPECT_STREQ(info.variants[info.select(c.features)].name, c.expected);
        // A variant is whole: its record comes with its name.
        EXPECT_EQ(chosen.kernels.id, (int)(family.count - 1 - (&chosen - family.variants)));
    }
}

// Names are joined by single spaces and an empty set reads "none". The AVX2 bit prints as
// "avx2+fma" because it is reported only when FMA is there too.
TEST(KernelVariants, FeatureNames) {
    EXPECT_EQ(KVXFeatureNames(0), "none");
    EXPECT_EQ(KVXFeatureNames(KVX_FEATURE_NEON | KVX_FEATURE_DOTPROD | KVX_FEATURE_I8MM), "neon dotprod i8mm");
    EXPECT_EQ(KVXFeatureNames(KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512), "avx2+fma avx512");
    EXPECT_EQ(KVXFeatureNames(KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512 | KVX_FEATURE_AVX512VNNI),
              "avx2+fma avx512 avx512vnni");
}

TEST(KernelVariants, X86FeaturesNeedInstructionsAndSavedRegisters) {
    // These bits are in ecx of CPUID leaf 1. OSXSAVE says that the system has enabled xgetbv,
    // without which the saved register state cannot be read.
    const uint32_t osxsave = 1u << 27, avx = 1u << 28, fma = 1u << 12;
    // These are in ebx of CPUID leaf 7, and the VNNI bit below is in ecx of the same leaf.
    const uint32_t avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30, avx512vl = 1u << 31;
    const uint32_t vnni = 1u << 11;
    const uint32_t allEcx = osxsave | avx | fma, allEbx = avx2 | avx512f | avx512bw | avx512vl;
    const KVXFeatureSet wide = KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512;
    const struct {
        uint32_t ecx, ebx, ecx7;
        // Says which registers the system saves on a task switch: bits 0 and 1 are x87 and xmm,
        // bit 2 is ymm, and bits 5 to 7 are the AVX-512 state. So 0xe7 has them all, 0x07 stops at
        // ymm and 0x03 at xmm.
        uint64_t xcr0;
        KVXFeatureSet expected;
    } cases[] = {
        {allEcx, allEbx, 0, 0xe7, wide},
        {allEcx, allEbx, vnni, 0xe7, wide | KVX_FEATURE_AVX512VNNI},
        {allEcx, allEbx & ~avx512vl, vnni, 0xe7, wide},                    // VNNI without VL
        {allEcx, allEbx, vnni, 0x07, KVX_FEATURE_AVX2},                    // the system does not save zmm
        {allEcx, allEbx, vnni, 0x03, 0},                                   // nor ymm
        {allEcx & ~osxsave, allEbx, vnni, 0xe7, 0},                        // xgetbv unusable
        {allEcx & ~fma, allEbx, vnni, 0xe7, 0},                            // AVX2 without FMA
        {allEcx, allEbx & ~avx2, vnni, 0xe7, 0},                           // no AVX2
        {allEcx, avx2 | avx512f | avx512vl, vnni, 0xe7, KVX_FEATURE_AVX2}, // AVX-512 F without BW
        {0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        // The words are passed in instead of read from the processor, so these cases run on other
        // architectures too.
        EXPECT_EQ(KVXX86Features(c.ecx, c.ebx, c.ecx7, c.xcr0), c.expected)
            << std::hex << c.ecx << " " << c.ebx << " " << c.ecx7 << " " << c.xcr0;
    }
}

TEST(KernelVariants, EveryFamilyEndsWithItsGenericVariant) {
    auto families = KVXKernelFamilies();
    ASSERT_FALSE(families.empty());
    std::set<std::string> familyNames;
    for (auto& f : families) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(familyNames.insert(f.name).second) << "family listed twice";
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(f.variants.empty());
        const std::string generic = f.variants.back().name;
        EXPECT_TRUE(generic == KVX_VECTOR_LAYER_VARIANT || generic == "scalar") << generic;
        // A last variant without needs fits each feature set, so selection cannot come up empty.
        EXPECT_EQ(f.variants.back().needs, 0u);
        std::set<std::string> names;
        for (size_t i = 0; i < f.variants.size(); ++i) {
            const auto& v = f.variants[i];
            EXPECT_TRUE(names.insert(v.name).second) << "variant " << v.name << " listed twice";
            // No variant hides behind an earlier one: its own features select it.
            EXPECT_EQ(f.select(v.needs), i) << "variant " << v.name << " is never selected";
            // The probe reports AVX-512 only with AVX2, so no line may need it alone.
            if (v.needs & KVX_FEATURE_AVX512) {
                EXPECT_TRUE(v.needs & KVX_FEATURE_AVX2) << "variant " << v.name;
            }
            if (v.needs & KVX_FEATURE_AVX512VNNI) {
                EXPECT_TRUE(v.needs & KVX_FEATURE_AVX512) << "variant " << v.name;
            }
        }
    }
}

// Every family has a tester (kvxtest::VariantTest: each variant against the
// generic one or a reference, a skip naming what the processor lacks). The
// image family's runs in kvx_cv_tests (tests/cv/image_variants_test.cpp).
TEST(KernelVariants, EveryFamilyHasATester) {
    // The list must be exactly this one, so a new family without a tester fails here until it gets
    // one.
    EXPECT_EQ(kvxtest::familiesWithoutTester(), std::vector<std::string>{"image"});
}

// Which families have a second variant on each architecture, best first.
TEST(KernelVariants, VariantsOfEachArchitecture) {
    const std::string vec = KVX_VECTOR_LAYER_VARIANT;
    // Compared as a whole, including the order of the families and of their variants. Adding,
    // removing or moving a variant means changing this table for the architecture concerned.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
#if defined(__aarch64__)
        {"pack", {vec}},
        {"copy", {vec}},
        {"depthwise", {"neon", vec}},
        {"winograd", {"neon", vec}},
        {"matmul", {"neon", vec}},
        {"pool", {"neon", vec}},
        {"elementwise", {vec}},
        {"channel", {vec}},
        {"int8-gemm", {"i8mm", "dotprod", "neon", "scalar"}},
        {"int8-depthwise", {"dotprod", "neon", "scalar"}},
        {"int8-sparse", {"scalar"}},
        {"int8-quant", {"neon", "scalar"}},
        {"int8-binary", {"neon", "scalar"}},
        {"image", {"neon", "scalar"}},
#else
        {"pack", {"avx512", "avx2", vec}},
        {"copy", {vec}},
        {"depthwise", {"avx512", "avx2", vec}},
        {"winograd", {"avx2", vec}},
        {"matmul", {"avx512", "avx2", vec}},
        {"pool", {"avx2", vec}},
        {"elementwise", {"avx2", vec}},
        {"channel", {"avx2", vec}},
        {"int8-gemm", {"avx512vnni", "avx2", "scalar"}},
        {"int8-depthwise", {"avx512vnni", "avx2", "scalar"}},
        {"int8-sparse", {"scalar"}},
        {"int8-quant", {"avx2", "scalar"}},
        {"int8-binary", {"avx2", "scalar"}},
        {"image", {"avx2", "scalar"}},
#endif
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> listed;
    for (auto& f : KVXKernelFamilies()) {
        std::vector<std::string> names;
        for (auto& v : f.variants) {
            names.push_back(v.name);
        }
        listed.push_back({f.name, names});
    }
    EXPECT_EQ(listed, expected);
}

TEST(KernelVariants, ProcessorFeaturesFollowTheProcessor) {
    const KVXFeatureSet features = kvxtest::processorFeatures();
#if defined(__aarch64__)
    EXPECT_TRUE(features & KVX_FEATURE_NEON);
    EXPECT_FALSE(features & (KVX_FEATURE_AVX2 | KVX_FEATURE_AVX512));
    // Names the emulated processor model under QEMU. When it is unset or names another model, only
    // the two checks above apply.
    const char* model = getenv("QEMU_CPU");
    const std::string cpu = model != nullptr ? model : "";
    if (cpu == "cortex-a53") {
        EXPECT_EQ(features & (KVX_FEATURE_DOTPROD | KVX_FEATURE_I8MM), 0u);
    } else if (cpu == "cortex-a76") {
        EXPECT_EQ(features & (KVX_FEATURE_DOTPROD | KVX_FEATURE_I8MM), (KVXFeatureSet)KVX_FEATURE_DOTPROD);
    } else if (cpu == "max") {
        EXPECT_TRUE(KVXHasFeatures(features, KVX_FEATURE_DOTPROD | KVX_FEATURE_I8MM));
    }
#else
    // The Arm bits must stay clear in the builds that are not aarch64.
    EXPECT_EQ(features & (KVX_FEATURE_NEON | KVX_FEATURE_DOTPROD | KVX_FEATURE_I8MM | KVX_FEATURE_FP16), 0u);
    // AVX-512 is claimed only together with AVX2, AVX-512 VNNI only with AVX-512.
    if (features & KVX_FEATURE_AVX512) {
        EXPECT_TRUE(features & KVX_FEATURE_AVX2);
    }
    if (features & KVX_FEATURE_AVX512VNNI) {
        EXPECT_TRUE(features & KVX_FEATURE_AVX512);
    }
#endif
}

TEST(KernelVariants, FloatSumToleranceScalesWithTheTerms) {
    // The last argument is the size of the summed terms, and the bound grows with it. At 1000 an
    // error of 0.01 passes and 0.1 does not, while 0.005 passes at 1000 and fails at 0.
    EXPECT_TRUE(kvxtest::withinSumTolerance(1000.01, 1000.0, 1000.0));
    EXPECT_FALSE(kvxtest::withinSumTolerance(1000.1, 1000.0, 1000.0));
    // Cancelling terms: a small result keeps the bound of its large terms.
    EXPECT_TRUE(kvxtest::withinSumTolerance(0.005, 0.0, 1000.0));
    EXPECT_FALSE(kvxtest::withinSumTolerance(0.005, 0.0, 0.0));
}
