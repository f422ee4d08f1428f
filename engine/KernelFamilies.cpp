// Kernel-family listings and feature names for the reports of the tests and
// tools: built only into their static archive.

#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"
#include "cv/ImageVariants.hpp"

namespace VostraKVX {

#define KVX_DESCRIBE_FAMILY(Record, member, family, list) KVXDescribeFamily(family()),

// Every kernel family, for reports and benchmarks: the families of both kernel
// tables from their lists, then cv/'s image family (the composition root sees
// both the CPU kernels and cv/).
std::vector<KernelFamilyInfo> KVXKernelFamilies() {
    return {
        KVX_CPU_KERNEL_FAMILIES(KVX_DESCRIBE_FAMILY)
        KVX_CPU_INT8_KERNEL_FAMILIES(KVX_DESCRIBE_FAMILY)
        KVXDescribeFamily(KVXImageFamily()),
    };
}

#undef KVX_DESCRIBE_FAMILY

std::string KVXFeatureNames(KVXFeatureSet features) {
    static const struct {
        KVXFeature bit;
        const char* name;
    } names[] = {
        {KVX_FEATURE_NEON, "neon"}, {KVX_FEATURE_FP16, "fp16"},     {KVX_FEATURE_DOTPROD, "dotprod"},
        {KVX_FEATURE_I8MM, "i8mm"}, {KVX_FEATURE_AVX2, "avx2+fma"}, {KVX_FEATURE_AVX512, "avx512"},
        {KVX_FEATURE_AVX512VNNI, "avx512vnni"},
    };
    std::string text;
    for (auto& n : names) {
        if (features & n.bit) {
            text += text.empty() ? "" : " ";
            text += n.name;
        }
    }
    return text.empty() ? "none" : text;
}

size_t KernelFamilyInfo::select(KVXFeatureSet features) const {
    for (size_t i = 0; i < variants.size(); ++i) {
        if (KVXHasFeatures(features, variants[i].needs)) {
            return i;
        }
    }
    return variants.empty() ? 0 : variants.size() - 1;
}

} // namespace VostraKVX
