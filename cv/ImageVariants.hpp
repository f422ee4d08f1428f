#ifndef VOSTRAKVX_IMAGEVARIANTS_HPP
#define VOSTRAKVX_IMAGEVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"
#include "cv/ImageKernels.hpp"

namespace VostraKVX {

// The image units with processor-specific forms, one record per variant. On
// x86-64 the units of ImageKernels.hpp run the selected variant.
struct ImageKernelSet {
    ImageSampleUnitFn sampleBilinear3;
    ImageNormalizeUnitFn rgbToFloatC4;
    ImageBlockFn swapRB3;
};

const KernelFamily<ImageKernelSet>& KVXImageFamily();

// The variant this processor selects, chosen on first use.
const ImageKernelSet& KVXImageKernels();

#if defined(__x86_64__)
void KVXImageSampleBilinear3UnitAvx2(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                     size_t xMax, size_t yMax, size_t yStride);
void KVXImageRgbToFloatC4UnitAvx2(const uint8_t* source, float* dest, const float* mean, const float* normal,
                                  size_t count);
void KVXImageSwapRB3UnitAvx2(const uint8_t* source, uint8_t* dest, size_t blocks);
#endif

} // namespace VostraKVX

#endif
