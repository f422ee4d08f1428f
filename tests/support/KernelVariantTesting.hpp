#ifndef KVX_TEST_KERNELVARIANTTESTING_HPP
#define KVX_TEST_KERNELVARIANTTESTING_HPP

// Testers of kernel families: one test instance per variant of the family's
// list, skipped where this processor lacks the variant's features.
//
//     using CopyVariantTest = kvxtest::VariantTest<CopyKernelSet>;
//     KVX_INSTANTIATE_VARIANTS(CopyVariantTest, KVXCopyFamily());
//     TEST_P(CopyVariantTest, StridedCopies) {
//         // kernels(): the variant under test; generic(): the family's
//         // generic variant, run in the same binary as the reference.
//     }

#include <ostream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace kvxtest {

// The float-sum check of the kernels' numeric contract (KernelTypes.hpp):
// ASSERT_TRUE(kvxtest::withinSumTolerance(got, reference, sumOfAbsTerms)).
::testing::AssertionResult withinSumTolerance(double result, double reference, double absTermSum);

// This processor's features (the probe's output is swallowed).
VostraKVX::KVXFeatureSet processorFeatures();

// KVX_INSTANTIATE_VARIANTS records each family it instantiates a tester over;
// these are the families of KVXKernelFamilies() with no tester in this
// test program, in the list's order.
bool recordFamilyTester(const char* familyName);
std::vector<std::string> familiesWithoutTester();

template <typename Kernels>
struct VariantParam {
    const VostraKVX::KernelFamily<Kernels>* family;
    const VostraKVX::KernelVariant<Kernels>* variant;
};

template <typename Kernels>
void PrintTo(const VariantParam<Kernels>& p, std::ostream* os) {
    *os << p.family->name << "/" << p.variant->name;
}

template <typename Kernels>
std::vector<VariantParam<Kernels>> variantParams(const VostraKVX::KernelFamily<Kernels>& family) {
    std::vector<VariantParam<Kernels>> params;
    for (size_t i = 0; i < family.count; ++i) {
        params.push_back({&family, &family.variants[i]});
    }
    return params;
}

struct VariantName {
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return info.param.variant->name;
    }
};

template <typename Kernels>
class VariantTest : public ::testing::TestWithParam<VariantParam<Kernels>> {
protected:
    void SetUp() override {
        const auto& p = this->GetParam();
        const auto missing = p.variant->needs & ~processorFeatures();
        if (missing != 0) {
            GTEST_SKIP() << p.family->name << "/" << p.variant->name << ": this processor lacks "
                         << VostraKVX::KVXFeatureNames(missing);
        }
    }
    const Kernels& kernels() const {
        return this->GetParam().variant->kernels;
    }
    const Kernels& generic() const {
        return this->GetParam().family->generic().kernels;
    }
    const char* variantName() const {
        return this->GetParam().variant->name;
    }
};

} // namespace kvxtest

#define KVX_INSTANTIATE_VARIANTS(Fixture, family)                                                                  \
    [[maybe_unused]] static const bool kvxFamilyTester_##Fixture = kvxtest::recordFamilyTester((family).name); \
    INSTANTIATE_TEST_SUITE_P(Variants, Fixture, ::testing::ValuesIn(kvxtest::variantParams(family)), \
                             kvxtest::VariantName())

#endif
