/*
 * Declares the row functions that callers use with pixel counts, the block kernels below them, and
 * pointer types for passing kernels around. Each kernel comes as a pair with one signature, so the
 * plain and the Scalar form can stand behind the same pointer. The two coefficient tables are
 * exposed as well; the row converters arrange their weights before handing them to a matrix
 * kernel.
 */
#ifndef VOSTRAKVX_IMAGEKERNELS_HPP
#define VOSTRAKVX_IMAGEKERNELS_HPP

// Row functions of the image conversion engine: pixel-format converters,
// samplers, normalisers and fillers. A converter hands whole blocks to its
// block kernel (`...Unit`) and converts the rest pixel by pixel with the same
// arithmetic, so both give identical bytes. On 64-bit ARM the block kernels are
// vectorised; `...UnitScalar` is the plain form, kept in every build so that
// the two can be compared.

#include <stddef.h>
#include <stdint.h>
#include <VostraKVX/Matrix.hpp>

namespace VostraKVX {

// The last argument counts blocks, not pixels or bytes; a kernel of this type has no way to
// convert a partial block.
typedef void (*ImageBlockFn)(const uint8_t* source, uint8_t* dest, size_t blocks);
// coefficients points to nine weights, three for each output channel, in the order of the source
// bytes.
typedef void (*ImageColorMatrixFn)(const uint8_t* source, uint8_t* dest, size_t blocks, const int32_t* coefficients);
// Luma and chroma are separate pointers here, although the row converters take one buffer and work
// out the chroma address from the pixel count.
typedef void (*ImageNv21BlockFn)(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma);
// The points are const for a unit, while the samplers below take them as writable. A unit also
// gets no first pixel and no run capacity, so its source, destination and points must already be
// positioned.
typedef void (*ImageSampleUnitFn)(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                  size_t xMax, size_t yMax, size_t yStride);
typedef void (*ImageNormalizeUnitFn)(const uint8_t* source, float* dest, const float* mean, const float* normal,
                                     size_t count);

// Converters (source, destination, pixel count).
void KVXImageGrayTo4(const uint8_t* source, uint8_t* dest, size_t count);
// Writes three bytes for each source byte, so dest needs 3 * count bytes.
void KVXImageGrayTo3(const uint8_t* source, uint8_t* dest, size_t count);
// Alpha is set to 255. The output is longer than the input, so converting within one buffer would
// overwrite pixels not yet read.
void KVXImageAddAlpha(const uint8_t* source, uint8_t* dest, size_t count);
// The fourth byte is carried over unchanged.
void KVXImageSwapRB4(const uint8_t* source, uint8_t* dest, size_t count);
// Reads 4 * count bytes and writes 3 * count; the alpha value is discarded, not blended into the
// colours.
void KVXImageDropAlphaSwapRB(const uint8_t* source, uint8_t* dest, size_t count);
void KVXImageSwapRB3(const uint8_t* source, uint8_t* dest, size_t count);
void KVXImageDropAlpha(const uint8_t* source, uint8_t* dest, size_t count);
// Alpha has no influence on the gray value. The four gray converters use the same weights and
// differ only in pixel size and in where red and blue are read.
void KVXImageRgbaToGray(const uint8_t* source, uint8_t* dest, size_t count);
void KVXImageBgraToGray(const uint8_t* source, uint8_t* dest, size_t count);
void KVXImageRgbToGray(const uint8_t* source, uint8_t* dest, size_t count);
void KVXImageBgrToGray(const uint8_t* source, uint8_t* dest, size_t count);
// Writes 2 * count bytes, each pixel low byte first, so reading them as 16-bit integers gives the
// intended value only on a little-endian host. bgr describes the source order; blue is in the low
// bits of the result either way.
void KVXImageRgbTo555(const uint8_t* source, uint8_t* dest, size_t count, int bgr);
void KVXImageRgbTo565(const uint8_t* source, uint8_t* dest, size_t count, int bgr);
// The output is interleaved, three bytes per pixel, at full chroma resolution. An odd yuv selects
// Y, U, V and an even one Y, Cr, Cb. dest must be separate from source, because outputs are
// written while the pixel's inputs are still needed.
void KVXImageRgbToYcc(const uint8_t* source, uint8_t* dest, size_t count, int bgr, int yuv);
void KVXImageRgbToXyz(const uint8_t* source, uint8_t* dest, size_t count, int bgr);
// Stores hue, saturation and value in that order. Hue stays below 180 unless full is odd, so a
// reader has to know which scale was used.
void KVXImageRgbToHsv(const uint8_t* source, uint8_t* dest, size_t count, int bgr, int full);
// source is one buffer with count luma bytes followed directly by the V, U pairs for the same
// pixels. An image that keeps its planes apart must have each row gathered into this form first.
// The buffer needs count bytes plus count rounded up to even.
void KVXImageNv21ToRgba(const uint8_t* source, uint8_t* dest, size_t count);
void KVXImageNv21ToRgb(const uint8_t* source, uint8_t* dest, size_t count);
// Differs from the RGBA form only in the places of red and blue; alpha is 255 in both.
void KVXImageNv21ToBgra(const uint8_t* source, uint8_t* dest, size_t count);
void KVXImageNv21ToBgr(const uint8_t* source, uint8_t* dest, size_t count);

// Block kernels: 8 pixels per block (16 for the NV21 family).
#define KVX_IMAGE_DECLARE_BLOCK(name)                                                 \
    void name(const uint8_t* source, uint8_t* dest, size_t blocks);                  \
    void name##Scalar(const uint8_t* source, uint8_t* dest, size_t blocks);
// Passing a pixel count where blocks are expected would run eight times too far through both
// buffers.
KVX_IMAGE_DECLARE_BLOCK(KVXImageGrayTo4Unit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageGrayTo3Unit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageAddAlphaUnit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageSwapRB4Unit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageDropAlphaSwapRBUnit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageSwapRB3Unit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageDropAlphaUnit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageRgbaToGrayUnit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageBgraToGrayUnit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageRgbToGrayUnit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageBgrToGrayUnit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageRgbTo555Unit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageBgrTo555Unit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageRgbTo565Unit)
KVX_IMAGE_DECLARE_BLOCK(KVXImageBgrTo565Unit)
#undef KVX_IMAGE_DECLARE_BLOCK

void KVXImageColorMatrixOffsetUnit(const uint8_t* source, uint8_t* dest, size_t blocks, const int32_t* coefficients);
// Rounds at 14 fraction bits and adds 128 to the second and third outputs, so it suits only
// weights of that scale with chroma in those two places.
void KVXImageColorMatrixOffsetUnitScalar(const uint8_t* source, uint8_t* dest, size_t blocks,
                                           const int32_t* coefficients);
// Works at 12 fraction bits without an offset. Weights made for the offset kernel would come out
// four times too large here.
void KVXImageColorMatrixUnit(const uint8_t* source, uint8_t* dest, size_t blocks, const int32_t* coefficients);
void KVXImageColorMatrixUnitScalar(const uint8_t* source, uint8_t* dest, size_t blocks,
                                     const int32_t* coefficients);

#define KVX_IMAGE_DECLARE_NV21(name)                                                              \
    void name(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma);         \
    void name##Scalar(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma);
// chroma must point at the pair belonging to the first luma byte. Each block moves both inputs on
// by 16 bytes, since 8 pairs cover 16 pixels.
KVX_IMAGE_DECLARE_NV21(KVXImageNv21ToRgbaUnit)
KVX_IMAGE_DECLARE_NV21(KVXImageNv21ToRgbUnit)
KVX_IMAGE_DECLARE_NV21(KVXImageNv21ToBgraUnit)
KVX_IMAGE_DECLARE_NV21(KVXImageNv21ToBgrUnit)
#undef KVX_IMAGE_DECLARE_NV21

// Samplers (source, destination run, {start, step}, first pixel, pixel count,
// run capacity, source width, height and row pitch).
#define KVX_IMAGE_DECLARE_SAMPLER(name)                                                                        \
    void name(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count, size_t capacity, \
              size_t iw, size_t ih, size_t yStride);
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleNearest1)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleNearest3)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleNearest4)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleBilinear1)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleBilinear3)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleBilinear4)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleNv21)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleNv12)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageSampleI420)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageCopyRowNv21)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageCopyRowNv12)
KVX_IMAGE_DECLARE_SAMPLER(KVXImageCopyRowI420)
#undef KVX_IMAGE_DECLARE_SAMPLER

#define KVX_IMAGE_DECLARE_SAMPLE_UNIT(name)                                                                \
    void name(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count, size_t xMax,     \
              size_t yMax, size_t yStride);                                                               \
    void name##Scalar(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,         \
                        size_t xMax, size_t yMax, size_t yStride);
KVX_IMAGE_DECLARE_SAMPLE_UNIT(KVXImageSampleNearest1Unit)
KVX_IMAGE_DECLARE_SAMPLE_UNIT(KVXImageSampleNearest4Unit)
KVX_IMAGE_DECLARE_SAMPLE_UNIT(KVXImageSampleBilinear1Unit)
KVX_IMAGE_DECLARE_SAMPLE_UNIT(KVXImageSampleBilinear4Unit)
// The 3-byte bilinear sampler's whole computation (it has no block form of its own).
KVX_IMAGE_DECLARE_SAMPLE_UNIT(KVXImageSampleBilinear3Unit)
#undef KVX_IMAGE_DECLARE_SAMPLE_UNIT

// Normalisers: (x - mean[c]) * normal[c] per channel, two separate roundings.
void KVXImageGrayToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count);
// Because each step is rounded separately, rewriting the formula as x * normal plus a precomputed
// bias, or fusing the operations, can change the last bits of the result.
void KVXImageRgbToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count);
void KVXImageRgbaToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count);
void KVXImageGrayToFloatC4(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count);
void KVXImageRgbToFloatC4(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count);
#define KVX_IMAGE_DECLARE_NORMALIZE_UNIT(name)                                                                  \
    void name(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count);        \
    void name##Scalar(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count);
KVX_IMAGE_DECLARE_NORMALIZE_UNIT(KVXImageGrayToFloatC4Unit)
KVX_IMAGE_DECLARE_NORMALIZE_UNIT(KVXImageRgbToFloatC4Unit)
#undef KVX_IMAGE_DECLARE_NORMALIZE_UNIT

// Fillers (colour, destination, pixel count).
void KVXImageFill1(const uint8_t* color, uint8_t* dest, size_t count);
void KVXImageFill3(const uint8_t* color, uint8_t* dest, size_t count);
void KVXImageFill4(const uint8_t* color, uint8_t* dest, size_t count);

// Q14 colour-matrix rows Y, Cr, Cb, U, V (weights of R, G, B) and Q12 XYZ rows.
extern const int32_t gImageYccCoefficients[15];
// Weight c of row r is at index 3 * r + c in both tables. Their scales differ, 4096 here against
// 16384 above, so a table must go with the matrix kernel that shifts by the same amount.
extern const int32_t gImageXyzCoefficients[9];

} // namespace VostraKVX

#endif
