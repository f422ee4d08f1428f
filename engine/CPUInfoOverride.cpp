// Fabricated processors for the tests of the runtime's thread planning: the
// shipped runtime always plans with the probe's record.

#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"

namespace VostraKVX {

void CPURuntime::useCPUInfo(const CPUInfo* info) {
    mCPUInfo = info == nullptr ? KVXGetCPUInfo() : info;
    _resetThreadPool();
    mLastCoreGroupRate = -1;
}

} // namespace VostraKVX
