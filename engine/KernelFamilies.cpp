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

} // namespace VostraKVX
