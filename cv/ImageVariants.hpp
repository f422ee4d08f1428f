#ifndef VOSTRAKVX_IMAGEVARIANTS_HPP
#define VOSTRAKVX_IMAGEVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"
#include "cv/ImageKernels.hpp"

namespace VostraKVX {

// cv/'s slice of the float kernel table, one record per variant: the units
// with processor-specific forms (the units of ImageKernels.hpp run the
// selected variant's) and the row kernels of the image engine.
struct ImageKernelSet {
    typedef void (*BlitFn)(const uint8_t* source, uint8_t* destination, size_t count);
    typedef void (*NormalizeFn)(const uint8_t* source, float* destination, const float* mean, const float* normal,
                                size_t count);
    typedef void (*SampleFn)(const uint8_t* source, uint8_t* destination, CV::Point* points, size_t sta,
                             size_t count, size_t capacity, size_t iw, size_t ih, size_t yStride);
    ImageSampleUnitFn sampleBilinear3;
    ImageNormalizeUnitFn rgbToFloatC4;
    ImageBlockFn swapRB3;
    BlitFn imageSwapRB4;
    BlitFn imageNv21ToRgba;
    BlitFn imageNv21ToRgb;
    BlitFn imageNv21ToBgra;
    BlitFn imageNv21ToBgr;
    NormalizeFn imageGrayToFloat;
    NormalizeFn imageRgbToFloat;
    NormalizeFn imageRgbToFloatC4;
    SampleFn imageSampleNearest4;
    SampleFn imageSampleBilinear4;
};

const KernelFamily<ImageKernelSet>& KVXImageFamily();

// The variant `features` select; the engine registers it as the kernel
// table's image selector.
const ImageKernelSet* KVXSelectImageKernels(KVXFeatureSet features);

// The variant the process kernel table holds.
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
