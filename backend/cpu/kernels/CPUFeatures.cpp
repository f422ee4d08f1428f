/*
 * Turns processor capabilities into the bit set that kernel variants are matched against. On
 * x86-64 the probe reads cpuid and the saved-register mask, a pure function decodes them, and the
 * result reaches the process-wide set through the CPUInfo record.
 */
#include "backend/cpu/kernels/KernelVariants.hpp"

#include "backend/cpu/kernels/CPUInfo.hpp"

#if KVX_KERNELS_X86_64
#include <cpuid.h>
#endif

namespace VostraKVX {

KVXFeatureSet KVXFeaturesOf(const CPUInfo& info) {
    KVXFeatureSet features = 0;
#if KVX_KERNELS_ARM64
    // Set without a probe, since NEON is part of the 64-bit ARM baseline.
    features |= KVX_FEATURE_NEON;
#endif
    if (info.fp16) {
        features |= KVX_FEATURE_FP16;
    }
    if (info.i8sdot) {
        features |= KVX_FEATURE_DOTPROD;
    }
    if (info.i8mm) {
        features |= KVX_FEATURE_I8MM;
    }
    if (info.avx2) {
        features |= KVX_FEATURE_AVX2;
    }
    // AVX-512 only together with AVX2, as the probe reports it.
    if (info.avx2 && info.avx512f) {
        features |= KVX_FEATURE_AVX512;
        if (info.avx512vnni) {
            features |= KVX_FEATURE_AVX512VNNI;
        }
    }
    return features;
}

// Works on register values alone, so it can be run with made-up words on any machine.
KVXFeatureSet KVXX86Features(uint32_t leaf1Ecx, uint32_t leaf7Ebx, uint32_t leaf7Ecx, uint64_t xcr0) {
    const bool osxsave = (leaf1Ecx >> 27) & 1;
    // The registers are usable only when the system saves them on a switch.
    const bool ymmSaved = osxsave && (xcr0 & 0x6) == 0x6;
    const bool zmmSaved = ymmSaved && (xcr0 & 0xe0) == 0xe0;
    const bool avx = (leaf1Ecx >> 28) & 1;
    const bool fma = (leaf1Ecx >> 12) & 1;
    const bool avx2 = (leaf7Ebx >> 5) & 1;
    const bool avx512f = (leaf7Ebx >> 16) & 1;
    const bool avx512bw = (leaf7Ebx >> 30) & 1;
    const bool avx512vl = (leaf7Ebx >> 31) & 1;
    const bool avx512vnni = (leaf7Ecx >> 11) & 1;
    KVXFeatureSet features = 0;
    // The levels are nested: AVX512 is reported only with AVX2, and AVX512VNNI only with AVX512.
    if (ymmSaved && avx && fma && avx2) {
        features |= KVX_FEATURE_AVX2;
        if (zmmSaved && avx512f && avx512bw) {
            features |= KVX_FEATURE_AVX512;
            if (avx512vl && avx512vnni) {
                features |= KVX_FEATURE_AVX512VNNI;
            }
        }
    }
    return features;
}

KVXFeatureSet KVXProbeX86Features() {
#if KVX_KERNELS_X86_64
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return 0;
    }
    const uint32_t leaf1Ecx = ecx;
    uint32_t leaf7Ebx = 0, leaf7Ecx = 0;
    // Without leaf 7 both words stay 0, so no feature is reported.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        leaf7Ebx = ebx;
        leaf7Ecx = ecx;
    }
    uint64_t xcr0 = 0;
    // xgetbv raises an invalid-opcode fault unless the system has enabled it, which this bit
    // tells.
    if ((leaf1Ecx >> 27) & 1) {
        uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = ((uint64_t)hi << 32) | lo;
    }
    return KVXX86Features(leaf1Ecx, leaf7Ebx, leaf7Ecx, xcr0);
#else
    return 0;
#endif
}

// Computed on the first call and kept for the life of the process.
KVXFeatureSet KVXProcessorFeatures() {
    static const KVXFeatureSet features = KVXFeaturesOf(*KVXGetCPUInfo());
    return features;
}

} // namespace VostraKVX
