#include "support/KernelVariantTesting.hpp"

#include <math.h>
#include "support/TestUtils.hpp"

namespace kvxtest {

::testing::AssertionResult withinSumTolerance(double result, double reference, double absTermSum) {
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

} // namespace kvxtest
