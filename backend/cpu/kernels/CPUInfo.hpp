#ifndef VOSTRAKVX_CPUINFO_HPP
#define VOSTRAKVX_CPUINFO_HPP

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace VostraKVX {

// One frequency domain of the kernel's cpufreq interface.
struct CPUGroup {
    uint32_t minFreq = 0;
    uint32_t maxFreq = 0;
    std::vector<int> ids;
};

// What the processor offers, probed once per process.
struct CPUInfo {
    bool fp16 = false;
    bool i8sdot = false;
    bool i8mm = false;
    bool sve2 = false;
    // x86-64 only, from cpuid: AVX2 together with FMA3, AVX-512 F with BW,
    // and AVX-512 VNNI with VL.
    bool avx2 = false;
    bool avx512f = false;
    bool avx512vnni = false;
    std::vector<CPUGroup> groups;
    int cpuNumber = 0;
};

// The process-wide record, built on the first call (which must finish before
// any other thread calls) and never changed afterwards.
const CPUInfo* KVXGetCPUInfo();

// Restricts the calling thread to the listed cores; 0 on success, -1 on failure.
int KVXSetCPUAffinity(const int* cpuIds, int count);

// The calling thread's kernel thread id.
int KVXGetThreadId();

// The probe's body over explicit inputs: the cpufreq directory (null or missing
// gives no groups) and the two hardware capability words of the auxiliary
// vector. Logs what the probe prints on 64-bit ARM, at debug level. Tests feed
// it fabricated trees and words.
void KVXFillCPUInfo(CPUInfo& info, const char* cpufreqDir, uint64_t hwcap, uint64_t hwcap2);

// "The device supports: ..." with the features of the processor this build
// runs on: the arm64 flags on aarch64, the x86-64 ones on x86-64. The probe
// logs it at debug level; `kvx_benchmark variants` prints it.
std::string KVXCPUFeatureLine(const CPUInfo& info);

// Core ids of an affected_cpus file: decimal numbers separated by anything,
// "a-b" standing for every id from a to b.
std::vector<int> KVXParseCPUIds(const uint8_t* text, size_t size);

} // namespace VostraKVX

#endif
