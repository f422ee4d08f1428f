/*
 * Implements the tolerance check, the quiet feature probe and the bookkeeping of which kernel
 * families have a tester. Names are recorded during static initialisation and compared with the
 * full family list when a test asks.
 */
#include "support/KernelVariantTesting.hpp"

#include <math.h>
#include <set>
#include "support/TestUtils.hpp"

namespace kvxtest {

::testing::AssertionResult withinSumTolerance(double result, double reference, double absTermSum) {
    // The added 1.0 keeps the bound above zero when the terms sum to zero. A NaN error fails the
    // comparison below and is reported as a failure.
    const double bound = VostraKVX::kKVXFloatSumTolerance * (absTermSum + 1.0);
    const double error = fabs(result - reference);
    if (error <= bound) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << result << " differs from " << reference << " by " << error
                                         << ", more than " << bound;
}

VostraKVX::KVXFeatureSet processorFeatures() {
    VostraKVX::KVXFeatureSet features = 0;
    captureLog([&]() { features = VostraKVX::KVXProcessorFeatures(); });
    return features;
}

namespace {

// Filled during static initialisation, so reached through a function.
std::set<std::string>& testedFamilies() {
    static std::set<std::string> families;
    return families;
}

} // namespace

bool recordFamilyTester(const char* familyName) {
    testedFamilies().insert(familyName);
    // The result exists so that a static variable's initialiser can make the call.
    return true;
}

std::vector<std::string> familiesWithoutTester() {
    std::vector<std::string> missing;
    for (const auto& family : VostraKVX::KVXKernelFamilies()) {
        if (testedFamilies().count(family.name) == 0) {
            missing.push_back(family.name);
        }
    }
    return missing;
}

} // namespace kvxtest
