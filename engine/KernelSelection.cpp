// Kernel choice by hand, for the tests and tools only: the shipped library
// fills its tables once, for the processor it runs on.

#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

void KVXSelectCPUKernels(KVXFeatureSet features) {
    KVXInitCPUKernelTable();
    KVXFillCPUKernelTable(KVXGetCPUKernelTable(), features);
    KVXFillCPUInt8KernelTable(KVXGetCPUInt8KernelTable(), KVXGetCPUKernelTable(), features);
}

void KVXFillCPUKernelTable(CPUKernelTable* table, const CPUInfo& features) {
    KVXFillCPUKernelTable(table, KVXFeaturesOf(features));
}

void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core) {
    CPUInfo flags;
    flags.fp16 = core->supportFp16Arith;
    flags.i8sdot = core->supportSdot;
    flags.i8mm = core->supportI8mm;
    KVXFillCPUInt8KernelTable(table, core, KVXFeaturesOf(flags));
}

} // namespace VostraKVX
