#include "detector/kernels/FrameKernels.hpp"

namespace quil {

// The scalar line converts and turns nothing: the callers' per-pixel
// and per-element paths do it all.
int convertNothing(const uint8_t*, const uint8_t*, int, uint8_t*) {
    return 0;
}

void turnNothing(const uint8_t*, uint8_t*, int, int, int) {
}

static const FrameKernelVariant kFrameVariants[] = {
#if defined(__aarch64__)
    {"neon", FRAME_FEATURE_NEON, {nv21RowNeon, turnLumaNeon, 8, turnChromaNeon, 8}},
#endif
#if defined(__x86_64__)
    {"avx2", FRAME_FEATURE_AVX2, {nv21RowAvx2, turnLumaAvx2, 16, turnChromaAvx2, 8}},
#endif
    {"scalar", 0, {convertNothing, turnNothing, 0, turnNothing, 0}},
};

const FrameKernelFamily& frameKernelFamily() {
    static const FrameKernelFamily family = {kFrameVariants, sizeof(kFrameVariants) / sizeof(kFrameVariants[0])};
    return family;
}

FrameFeatureSet frameKernelFeatures() {
#if defined(__aarch64__)
    return FRAME_FEATURE_NEON;
#elif defined(__x86_64__)
    // The compiler's probe checks that the system saves the AVX registers.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2 ? (FrameFeatureSet)FRAME_FEATURE_AVX2 : 0u;
#else
    return 0;
#endif
}

const FrameKernelSet& frameKernels() {
    static const FrameKernelSet& kernels = frameKernelFamily().select(frameKernelFeatures()).kernels;
    return kernels;
}

} // namespace quil
