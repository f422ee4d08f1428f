/*
 * Turns 8-bit pixels into normalised floats and fills pixel runs with one colour. The float
 * converters share one template, fixed at build time by the channels read and the floats written
 * per pixel. A C4 call goes from the plain name to the Unit kernel, which is the scalar loop, a
 * kernel table entry on x86-64 or the Advanced SIMD kernel on 64-bit ARM. Counts are in pixels,
 * and nothing is kept between calls.
 */
#include "cv/ImageKernels.hpp"
#include "cv/ImageVariants.hpp"

#include <string.h>

namespace VostraKVX {

namespace {

// (x - mean) * normal, two separate roundings; C channels in, STRIDE floats out.
template <int C, int STRIDE>
inline void normalizePixels(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t from,
                            size_t to) {
    for (size_t i = from; i < to; ++i) {
        for (int c = 0; c < C; ++c) {
            const float d = (float)source[i * C + c] - mean[c];
            dest[i * STRIDE + c] = d * normal[c];
        }
        // Lanes past the source channels are written rather than skipped, so a padded pixel holds
        // no stale floats: gray 100 with mean 50 and normal 0.5 becomes 25, 0, 0, 0.
        for (int c = C; c < STRIDE; ++c) {
            dest[i * STRIDE + c] = 0.0f;
        }
    }
}

} // namespace

void KVXImageGrayToFloatC4UnitScalar(const uint8_t* source, float* dest, const float* mean, const float* normal,
                                       size_t count) {
    normalizePixels<1, 4>(source, dest, mean, normal, 0, count);
}

void KVXImageRgbToFloatC4UnitScalar(const uint8_t* source, float* dest, const float* mean, const float* normal,
                                      size_t count) {
    normalizePixels<3, 4>(source, dest, mean, normal, 0, count);
}

// Elsewhere the vector kernels are the scalar ones; on 64-bit ARM they are
// the Advanced SIMD kernels of ImageKernels_neon.cpp.
#if !defined(__aarch64__)
void KVXImageGrayToFloatC4Unit(const uint8_t* source, float* dest, const float* mean, const float* normal,
                               size_t count) {
    KVXImageGrayToFloatC4UnitScalar(source, dest, mean, normal, count);
}

void KVXImageRgbToFloatC4Unit(const uint8_t* source, float* dest, const float* mean, const float* normal,
                              size_t count) {
#if defined(__x86_64__)
    KVXImageKernels().rgbToFloatC4(source, dest, mean, normal, count);
#else
    KVXImageRgbToFloatC4UnitScalar(source, dest, mean, normal, count);
#endif
}

void KVXImageGrayToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count) {
    normalizePixels<1, 1>(source, dest, mean, normal, 0, count);
}

void KVXImageRgbToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count) {
    normalizePixels<3, 3>(source, dest, mean, normal, 0, count);
}
#endif

// Alpha is normalised like a colour channel, so mean and normal need four readable entries here,
// against one for gray and three for RGB.
void KVXImageRgbaToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count) {
    normalizePixels<4, 4>(source, dest, mean, normal, 0, count);
}

void KVXImageGrayToFloatC4(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count) {
    KVXImageGrayToFloatC4Unit(source, dest, mean, normal, count);
}

void KVXImageRgbToFloatC4(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count) {
    KVXImageRgbToFloatC4Unit(source, dest, mean, normal, count);
}

// The fills take the colour as their source, in the argument order of a pixel converter, which
// lets the engine's draw mode call them through its blitter pointer.
void KVXImageFill1(const uint8_t* color, uint8_t* dest, size_t count) {
    memset(dest, color[0], count);
}

void KVXImageFill3(const uint8_t* color, uint8_t* dest, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dest[3 * i]     = color[0];
        dest[3 * i + 1] = color[1];
        dest[3 * i + 2] = color[2];
    }
}

void KVXImageFill4(const uint8_t* color, uint8_t* dest, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        memcpy(dest + 4 * i, color, 4);
    }
}

} // namespace VostraKVX
