#include "support/KernelVariantTesting.hpp"

#include "support/TestUtils.hpp"

namespace kvxtest {

VostraKVX::KVXFeatureSet processorFeatures() {
    VostraKVX::KVXFeatureSet features = 0;
    captureStdout([&]() { features = VostraKVX::KVXProcessorFeatures(); });
    return features;
}

} // namespace kvxtest
