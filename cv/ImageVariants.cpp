#include "cv/ImageVariants.hpp"

namespace VostraKVX {

static const KernelVariant<ImageKernelSet> kImageVariants[] = {
#if KVX_KERNELS_ARM64
    {"neon", KVX_FEATURE_NEON, {KVXImageSampleBilinear3Unit, KVXImageRgbToFloatC4Unit, KVXImageSwapRB3Unit}},
#endif
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2, {KVXImageSampleBilinear3UnitAvx2, KVXImageRgbToFloatC4UnitAvx2, KVXImageSwapRB3UnitAvx2}},
#endif
    {"portable", 0, {KVXImageSampleBilinear3UnitPortable, KVXImageRgbToFloatC4UnitPortable,
                     KVXImageSwapRB3UnitPortable}},
};

KVX_KERNEL_FAMILY(ImageKernelSet, KVXImageFamily, "image", kImageVariants)

const ImageKernelSet& KVXImageKernels() {
    static const ImageKernelSet& kernels = KVXImageFamily().select(KVXProcessorFeatures()).kernels;
    return kernels;
}

} // namespace VostraKVX
