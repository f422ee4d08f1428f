// The kernel variant each family selects on this processor.

#include <stdio.h>
#include "Bench.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"

using namespace VostraKVX;

static int runVariants(const kvxbench::Options&) {
    const KVXFeatureSet features = kvxbench::features();
    // The probe logs its line only at debug level; here it was asked for.
    printf("%s", KVXCPUFeatureLine(*KVXGetCPUInfo()).c_str());
    printf("features: %s\n", KVXFeatureNames(features).c_str());
    for (auto& family : KVXKernelFamilies()) {
        const size_t chosen = family.select(features);
        printf("%-12s %s  (", family.name, family.variants[chosen].name);
        for (size_t i = 0; i < family.variants.size(); ++i) {
            const auto& v = family.variants[i];
            printf("%s%s%s", i ? ", " : "", v.name, KVXHasFeatures(features, v.needs) ? "" : " [not here]");
        }
        printf(")\n");
    }
    return 0;
}

KVX_BENCH_CASE("variants", "the chosen variant of every kernel family", runVariants);
