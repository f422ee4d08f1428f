/*
 * Binds the image kernels into one record per processor variant and hands out the record in force.
 * KVXSelectImageKernels picks a record from a feature set, while KVXImageKernels prefers the one
 * held by the process kernel table and falls back to a choice from the processor's own features.
 */
#include "cv/ImageVariants.hpp"

#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

// The row kernels have one form; they run the units.
#define KVX_IMAGE_ROWS                                                                                   \
    KVXImageSwapRB4, KVXImageNv21ToRgba, KVXImageNv21ToRgb, KVXImageNv21ToBgra, KVXImageNv21ToBgr,        \
        KVXImageGrayToFloat, KVXImageRgbToFloat, KVXImageRgbToFloatC4, KVXImageSampleNearest4,              \
        KVXImageSampleBilinear4

// Records are filled by position: three units, then the rows in ImageKernelSet's field order. Many
// fields share a function type, so two swapped entries would still compile.
static const KernelVariant<ImageKernelSet> kImageVariants[] = {
#if KVX_KERNELS_ARM64
    {"neon", KVX_FEATURE_NEON,
     {KVXImageSampleBilinear3Unit, KVXImageRgbToFloatC4Unit, KVXImageSwapRB3Unit, KVX_IMAGE_ROWS}},
#endif
#if KVX_KERNELS_X86_64
    {"avx2", KVX_FEATURE_AVX2,
     {KVXImageSampleBilinear3UnitAvx2, KVXImageRgbToFloatC4UnitAvx2, KVXImageSwapRB3UnitAvx2, KVX_IMAGE_ROWS}},
#endif
    {"scalar", 0,
     {KVXImageSampleBilinear3UnitScalar, KVXImageRgbToFloatC4UnitScalar, KVXImageSwapRB3UnitScalar, KVX_IMAGE_ROWS}},
};

KVX_KERNEL_FAMILY(ImageKernelSet, KVXImageFamily, "image", kImageVariants)

const ImageKernelSet* KVXSelectImageKernels(KVXFeatureSet features) {
    return &KVXImageFamily().select(features).kernels;
}

const ImageKernelSet& KVXImageKernels() {
    // The table's choice follows KVXSelectCPUKernels; before the engine is
    // registered the processor's.
    const CPUKernelTable* table = KVXGetCPUKernelTable();
    if (table != nullptr && table->imageKernels != nullptr) {
        return *table->imageKernels;
    }
    return *KVXSelectImageKernels(KVXProcessorFeatures());
}

} // namespace VostraKVX
