/*
 * Converts images in runs of up to kRun pixels, or fills regions of them with a colour. A
 * converted run passes through up to three steps: a sampler fetches source pixels, a blitter
 * changes their format and a normaliser makes floats; a step that isn't needed is a null pointer.
 * Order matters: setMatrix and setDraw come first, resize then checks the sizes and picks the
 * functions, and execute, executePlanar or draw run them through process. The choices live in
 * shared state, whose ready flag stays false after a failed resize, so no run starts from a
 * half-made choice.
 */
#include "cv/ImageProcessEngine.hpp"
#include "cv/ImageVariants.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include "backend/cpu/kernels/PackKernels.hpp"
#include "cv/ImageKernels.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

using CV::ImageProcess;
typedef ImageProcessState::Blitter Blitter;
typedef ImageProcessState::Sampler Sampler;

// Returns 0 both for an unknown format and for YUV. resize lets a 0 through, and process takes a
// srcBpp of 0 as the sign of a YUV run when it fills.
int imageFormatBytes(int format) {
    // Indexed by CV::ImageFormat; the YUV formats (11..13) have no whole-pixel size.
    static const int kBytes[15] = {4, 3, 3, 1, 4, 3, 3, 3, 3, 2, 2, 0, 0, 0, 3};
    return (format >= 0 && format <= 14) ? kBytes[format] : 0;
}

namespace {

inline bool isYuv(int format) {
    return format == CV::NV21 || format == CV::NV12 || format == CV::I420;
}

void blitCopy4(const uint8_t* s, uint8_t* d, size_t n) {
    memcpy(d, s, n * 4);
}
void blitCopy3(const uint8_t* s, uint8_t* d, size_t n) {
    memcpy(d, s, n * 3);
}
void blitCopy1(const uint8_t* s, uint8_t* d, size_t n) {
    memcpy(d, s, n);
}
// The wrappers from here on fix the kernels' extra flags so that they fit the Blitter signature.
// The first flag is 1 for a BGR source; the second picks YUV over YCrCb here and HSV_FULL over HSV
// further down.
void blitRgbToYcrcb(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToYcc(s, d, n, 0, 0);
}
void blitBgrToYcrcb(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToYcc(s, d, n, 1, 0);
}
void blitRgbToYuv(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToYcc(s, d, n, 0, 1);
}
void blitBgrToYuv(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToYcc(s, d, n, 1, 1);
}
void blitRgbToHsv(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToHsv(s, d, n, 0, 0);
}
void blitBgrToHsv(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToHsv(s, d, n, 1, 0);
}
void blitRgbToHsvFull(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToHsv(s, d, n, 0, 1);
}
void blitBgrToHsvFull(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToHsv(s, d, n, 1, 1);
}
void blitRgbToXyz(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToXyz(s, d, n, 0);
}
void blitBgrToXyz(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbToXyz(s, d, n, 1);
}
void blitRgbTo555(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbTo555(s, d, n, 0);
}
void blitBgrTo555(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbTo555(s, d, n, 1);
}
void blitRgbTo565(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbTo565(s, d, n, 0);
}
void blitBgrTo565(const uint8_t* s, uint8_t* d, size_t n) {
    KVXImageRgbTo565(s, d, n, 1);
}

// Fetches a run that maps one to one, so the start point alone places it and the other pixels
// follow in memory. The start is clamped into the image, and sta shifts the output. With yStride
// 300 and bpp 3, a start of (16, 2) reads from byte 2 * 300 + 16 * 3 = 648.
void sampleCopyPixels(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t sta, size_t count,
                      size_t iw, size_t ih, size_t yStride, size_t bpp) {
    const float x = fminf(fmaxf(points[0].mX, 0.0f), (float)(iw - 1));
    const float y = fminf(fmaxf(points[0].mY, 0.0f), (float)(ih - 1));
    memcpy(dest + sta * bpp, source + (size_t)roundf(y) * yStride + (size_t)roundf(x) * bpp, count * bpp);
}
void sampleCopy4(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count, size_t,
                 size_t iw, size_t ih, size_t yStride) {
    sampleCopyPixels(source, dest, points, sta, count, iw, ih, yStride, 4);
}
void sampleCopy3(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count, size_t,
                 size_t iw, size_t ih, size_t yStride) {
    sampleCopyPixels(source, dest, points, sta, count, iw, ih, yStride, 3);
}
void sampleCopy1(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count, size_t,
                 size_t iw, size_t ih, size_t yStride) {
    sampleCopyPixels(source, dest, points, sta, count, iw, ih, yStride, 1);
}

// The table's image slice where it holds one, else the fallback.
template <typename F>
inline F member(const CPUKernelTable* table, F ImageKernelSet::*field, F fallback) {
    return (table != nullptr && table->imageKernels != nullptr) ? table->imageKernels->*field : fallback;
}

// Marks which borders a point lies beyond: 1 left, 2 right, 4 above, 8 below, 0 for inside or on a
// border. With h1 479, (-3, 500) gives 9. If the codes of two points share a bit, the line between
// them misses the image.
inline int outcode(const CV::Point& p, float w1, float h1) {
    int code = 0;
    if (p.mX < 0) {
        code |= 1;
    } else if (p.mX > w1) {
        code |= 2;
    }
    if (p.mY < 0) {
        code |= 4;
    } else if (p.mY > h1) {
        code |= 8;
    }
    return code;
}

// A run position from a float; NaN counts as 0, the result stays in 0..len.
inline int toRunIndex(float v, int len) {
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= (float)len ? len : (int)v;
}

// ceil(ow / kRun) without passing INT_MAX on the way.
inline int runCount(int ow) {
    return ow / ImageProcessEngine::kRun + (ow % ImageProcessEngine::kRun != 0 ? 1 : 0);
}

} // namespace

ImageProcessEngine::ImageProcessEngine(const CV::ImageProcess::Config& config, const CPUKernelTable* table)
    : mState(new ImageProcessState), mKernelTable(table) {
    mMatrix.reset();
    mInverse.reset();
    mState->config = config;
}

ImageProcessEngine::~ImageProcessEngine() = default;

// The matrix maps destination pixels to source positions; the inverse serves process when it turns
// a clipped border point back into a run position. Call this before resize, because the function
// choice depends on the matrix type and isn't made again here.
void ImageProcessEngine::setMatrix(const CV::Matrix& matrix) {
    mMatrix = matrix;
    if (mMatrix.getType() != 0) {
        // A singular matrix keeps the inverse as it was.
        mMatrix.invertNonIdentity(&mInverse);
    } else {
        mInverse.reset();
    }
}

void ImageProcessEngine::setDraw() {
    mState->drawMode = 1;
}

Blitter ImageProcessEngine::chooseBlitter(int srcFormat, int dstFormat) const {
    const CPUKernelTable* t = mKernelTable;
    if (isYuv(srcFormat)) {
        // A sampled YUV run is one buffer, luma first and then chroma pairs, so one set of
        // blitters serves all three source formats.
        srcFormat = CV::NV21;
    }
    switch (srcFormat) {
        case CV::RGBA:
            switch (dstFormat) {
                case CV::RGBA: return blitCopy4;
                case CV::RGB: return KVXImageDropAlpha;
                case CV::BGR: return KVXImageDropAlphaSwapRB;
                case CV::GRAY: return KVXImageRgbaToGray;
                case CV::BGRA: return member(t, &ImageKernelSet::imageSwapRB4, &KVXImageSwapRB4);
                default: return nullptr;
            }
        case CV::BGRA:
            switch (dstFormat) {
                case CV::RGBA: return member(t, &ImageKernelSet::imageSwapRB4, &KVXImageSwapRB4);
                case CV::RGB: return KVXImageDropAlphaSwapRB;
                case CV::BGR: return KVXImageDropAlpha;
                case CV::GRAY: return KVXImageBgraToGray;
                case CV::BGRA: return blitCopy4;
                default: return nullptr;
            }
        case CV::GRAY:
            switch (dstFormat) {
                case CV::RGBA:
                case CV::BGRA: return KVXImageGrayTo4;
                case CV::RGB:
                case CV::BGR: return KVXImageGrayTo3;
                case CV::GRAY: return blitCopy1;
                default: return nullptr;
            }
        case CV::RGB:
        case CV::BGR: {
            const bool bgr = srcFormat == CV::BGR;
            switch (dstFormat) {
                case CV::RGBA: return bgr ? nullptr : KVXImageAddAlpha;
                case CV::BGRA: return bgr ? KVXImageAddAlpha : nullptr;
                case CV::RGB: return bgr ? KVXImageSwapRB3 : blitCopy3;
                case CV::BGR: return bgr ? blitCopy3 : KVXImageSwapRB3;
                case CV::GRAY: return bgr ? KVXImageBgrToGray : KVXImageRgbToGray;
                case CV::YCRCB: return bgr ? blitBgrToYcrcb : blitRgbToYcrcb;
                case CV::YUV: return bgr ? blitBgrToYuv : blitRgbToYuv;
                case CV::HSV: return bgr ? blitBgrToHsv : blitRgbToHsv;
                case CV::HSV_FULL: return bgr ? blitBgrToHsvFull : blitRgbToHsvFull;
                case CV::XYZ: return bgr ? blitBgrToXyz : blitRgbToXyz;
                case CV::BGR555: return bgr ? blitBgrTo555 : blitRgbTo555;
                case CV::BGR565: return bgr ? blitBgrTo565 : blitRgbTo565;
                default: return nullptr;
            }
        }
        case CV::NV21:
            switch (dstFormat) {
                case CV::RGBA: return member(t, &ImageKernelSet::imageNv21ToRgba, &KVXImageNv21ToRgba);
                case CV::RGB: return member(t, &ImageKernelSet::imageNv21ToRgb, &KVXImageNv21ToRgb);
                case CV::BGR: return member(t, &ImageKernelSet::imageNv21ToBgr, &KVXImageNv21ToBgr);
                // Luma comes first in the sampled run, so copying len bytes gives the gray image
                // and the chroma is left behind.
                case CV::GRAY: return blitCopy1;
                case CV::BGRA: return member(t, &ImageKernelSet::imageNv21ToBgra, &KVXImageNv21ToBgra);
                default: return nullptr;
            }
        default: return nullptr;
    }
}

Sampler ImageProcessEngine::chooseSampler(int format, int filter, bool identity) const {
    const CPUKernelTable* t = mKernelTable;
    if (identity) {
        switch (format) {
            case CV::RGBA:
            case CV::BGRA: return sampleCopy4;
            case CV::RGB:
            case CV::BGR: return sampleCopy3;
            case CV::GRAY: return sampleCopy1;
            case CV::NV21: return KVXImageCopyRowNv21;
            case CV::NV12: return KVXImageCopyRowNv12;
            case CV::I420: return KVXImageCopyRowI420;
            default: break;
        }
    }
    switch (format) {
        case CV::NV21: return KVXImageSampleNv21;
        case CV::NV12: return KVXImageSampleNv12;
        case CV::I420: return KVXImageSampleI420;
        default: break;
    }
    const bool bilinear = filter == ImageProcess::BILINEAR;
    switch (format) {
        case CV::RGBA:
        case CV::BGRA:
            return bilinear ? member(t, &ImageKernelSet::imageSampleBilinear4, &KVXImageSampleBilinear4)
                            : member(t, &ImageKernelSet::imageSampleNearest4, &KVXImageSampleNearest4);
        case CV::RGB:
        case CV::BGR: return bilinear ? KVXImageSampleBilinear3 : KVXImageSampleNearest3;
        case CV::GRAY: return bilinear ? KVXImageSampleBilinear1 : KVXImageSampleNearest1;
        default: break;
    }
    KVX_ERROR("Don't support sampler for format:%d, type:%d\n", format, filter);
    return nullptr;
}

ErrorCode ImageProcessEngine::chooseFunctions(bool identity) {
    auto& s = *mState;
    const auto& config = s.config;
    // Cleared first because process reads null as a step to leave out; a pointer kept from an
    // earlier resize would add a step.
    s.sampler = nullptr;
    s.blitter = nullptr;
    s.normaliser = nullptr;
    const int bytes = (s.dstType.bits + 7) / 8;
    if (s.drawMode) {
        // Fillers are indexed by pixel bytes minus one: 3 channels of 8 bits give 3 * 1 - 1 = 2,
        // KVXImageFill3. Two-byte pixels have a null entry, and process then writes nothing.
        const int index = s.srcBpp * bytes - 1;
        static const Blitter kFillers[4] = {KVXImageFill1, nullptr, KVXImageFill3, KVXImageFill4};
        s.blitter = (index >= 0 && index < 4) ? kFillers[index] : nullptr;
        return ERROR_NONE;
    }
    // YUV needs a sampler even without a resize, since its planes have to be gathered into one
    // run. Other formats at identity are read straight from the source.
    if (isYuv(config.srcFormat) || !identity) {
        s.sampler = chooseSampler(config.srcFormat, config.filter, identity);
        if (s.sampler == nullptr) {
            KVX_ERROR("Do not support resize convert.\n");
            return ERROR_INPUT_DATA;
        }
    }
    if (config.srcFormat != config.dstFormat) {
        s.blitter = chooseBlitter(config.srcFormat, config.dstFormat);
        if (s.blitter == nullptr) {
            return ERROR_INPUT_DATA;
        }
    }
    if (s.dstType.code != halide_type_float) {
        return ERROR_NONE;
    }
    // From here the destination is float. A dstChannels of 4 marks padded output, so gray and RGB
    // switch to the kernels that write 4 lanes; formats such as HSV have no normaliser and are
    // refused.
    switch (config.dstFormat) {
        case CV::RGBA:
        case CV::BGRA: s.normaliser = KVXImageRgbaToFloat; break;
        case CV::RGB:
        case CV::BGR: s.normaliser = s.dstChannels == 4 ? KVXImageRgbToFloatC4 : KVXImageRgbToFloat; break;
        case CV::GRAY: s.normaliser = s.dstChannels == 4 ? KVXImageGrayToFloatC4 : KVXImageGrayToFloat; break;
        default: return ERROR_INPUT_DATA;
    }
    return ERROR_NONE;
}

// Reports what the last step in use writes for a pixel, so resize can compare it with the
// destination: RGB to packed floats gives 4 * 4 = 16, 8-bit RGB gives 3. With neither normaliser
// nor blitter the format is unchanged and srcBpp is the answer.
int ImageProcessEngine::writtenBytesPerPixel() const {
    const auto& s = *mState;
    if (s.normaliser != nullptr) {
        const int floats = (s.normaliser == KVXImageRgbToFloat) ? 3 : (s.normaliser == KVXImageGrayToFloat ? 1 : 4);
        return floats * (int)sizeof(float);
    }
    if (s.blitter != nullptr) {
        return imageFormatBytes(s.config.dstFormat);
    }
    return s.srcBpp;
}

ErrorCode ImageProcessEngine::resize(int srcBpp, int iw, int ih, int dstChannels, int ow, int oh,
                                     halide_type_t dstType, int stride) {
    auto& s = *mState;
    s.ready = false;
    s.srcBpp = srcBpp;
    s.iw = iw;
    s.ih = ih;
    s.dstChannels = dstChannels;
    s.ow = ow;
    s.oh = oh;
    s.dstType = dstType;
    s.srcStride = stride;
    if (iw <= 0 || ih <= 0 || ow < 0 || oh < 0 || srcBpp < 0 || srcBpp > 4 || dstChannels <= 0 || stride < 0) {
        KVX_ERROR("Image process: invalid sizes (source %d x %d, %d bytes per pixel, stride %d; destination %d x %d x "
               "%d)\n",
               iw, ih, srcBpp, stride, ow, oh, dstChannels);
        return ERROR_INPUT_DATA;
    }
    // Rows shorter than their pixels would make the rows overlap the next ones.
    const int format = s.config.srcFormat;
    int64_t minStride = (int64_t)iw * srcBpp;
    if (!s.drawMode && (format == CV::NV21 || format == CV::NV12)) {
        // The chroma row holds a byte pair for every two pixels, rounded up, so an odd width needs
        // one byte more than luma: iw 5 gives 6.
        minStride = ((int64_t)iw + 1) / 2 * 2;
    } else if (!s.drawMode && format == CV::I420) {
        minStride = iw;
    }
    if (stride != 0 && stride < minStride) {
        KVX_ERROR("Image process: source stride %d is below the %lld bytes of a row\n", stride, (long long)minStride);
        return ERROR_INPUT_DATA;
    }
    const int bytes = (dstType.bits + 7) / 8;
    // Every function writes whole bytes: a type without any would let them write past an empty destination.
    if (dstType.bits <= 0) {
        KVX_ERROR("Image process: destination element type of %d bits holds no bytes\n", (int)dstType.bits);
        return ERROR_INPUT_DATA;
    }
    // The bound on minStride matters because process computes iw * srcBpp in int when the stride
    // is 0.
    if ((int64_t)ow * oh * dstChannels * bytes > (int64_t)0x7fffffffffffLL || minStride > 0x7fffffff) {
        KVX_ERROR("Image process: destination of %d x %d x %d elements is too large\n", ow, oh, dstChannels);
        return ERROR_INPUT_DATA;
    }
    if (!s.drawMode && isYuv(s.config.dstFormat)) {
        KVX_ERROR("Image process: format %d can only be a source\n", (int)s.config.dstFormat);
        return ERROR_INPUT_DATA;
    }
    // A destination larger than the source doesn't count as identity, as straight copies of its
    // runs would read past the source row or image.
    const bool identity = mMatrix.getType() == 0 && iw >= ow && ih >= oh;
    auto code = chooseFunctions(identity);
    if (code != ERROR_NONE) {
        return code;
    }
    // In 64 bits: a destination may claim any channel count.
    const int64_t pixelBytes = (int64_t)dstChannels * bytes;
    // 8-bit RGB into a 4-channel destination stops here, 3 bytes against 4, since process places
    // runs by the destination's pixel size while the functions write by their own.
    if (!s.drawMode && writtenBytesPerPixel() != pixelBytes) {
        KVX_ERROR("Image process: format %d gives %d bytes per pixel, the destination holds %lld\n",
               (int)s.config.dstFormat, writtenBytesPerPixel(), (long long)pixelBytes);
        return ERROR_INPUT_DATA;
    }
    s.ready = true;
    return ERROR_NONE;
}

ErrorCode ImageProcessEngine::execute(const uint8_t* source, int stride, void* dest) {
    auto& s = *mState;
    if (!s.ready || s.drawMode || source == nullptr || dest == nullptr) {
        KVX_ERROR("Image process: not resized for a conversion, or no source or destination\n");
        return ERROR_INPUT_DATA;
    }
    // Four bytes per pixel covers the largest packed format, and also a YUV run, which takes len
    // luma bytes and at most len + 1 of chroma.
    alignas(16) uint8_t scratchA[kRun * 4];
    alignas(16) uint8_t scratchB[kRun * 4];
    process(source, (uint8_t*)dest, scratchA, scratchB, runCount(s.ow), (s.dstType.bits + 7) / 8, nullptr);
    return ERROR_NONE;
}

// Normalises each run into 4 lanes and lets process spread them over the planes. planeStride is
// the distance between planes in floats: at least ow * oh so that planes don't overlap, and within
// 31 bits because process narrows it to int32_t.
ErrorCode ImageProcessEngine::executePlanar(const uint8_t* source, float* planes, int channels,
                                            size_t planeStride) {
    auto& s = *mState;
    if (!s.ready || s.drawMode || source == nullptr || planes == nullptr || s.normaliser == nullptr ||
        s.dstChannels != 4 || s.dstType.bits != 32 || channels < 1 || channels > 4 ||
        planeStride < (size_t)s.ow * (size_t)s.oh || planeStride > 0x7fffffff) {
        KVX_ERROR("Image process: not resized for a planar float conversion, or no source or destination\n");
        return ERROR_INPUT_DATA;
    }
    alignas(16) uint8_t scratchA[kRun * 4];
    alignas(16) uint8_t scratchB[kRun * 4];
    alignas(16) float lanes[kRun * 4];
    // A non-null mPlanes is what switches process to planar output. It is cleared again after the
    // run, or a later execute would write into these planes rather than its own destination.
    mPlanes = planes;
    mPlaneScratch = lanes;
    mPlaneChannels = channels;
    mPlaneStride = planeStride;
    process(source, nullptr, scratchA, scratchB, runCount(s.ow), 4, nullptr);
    mPlanes = nullptr;
    mPlaneScratch = nullptr;
    return ERROR_NONE;
}

// A region is y, x0, x1 with both ends included. All regions are checked before the first pixel is
// written, so a bad one leaves the image untouched.
ErrorCode ImageProcessEngine::draw(uint8_t* img, int w, int h, int c, const int* regions, int num,
                                   const uint8_t* color) {
    auto& s = *mState;
    if (!s.ready || !s.drawMode || img == nullptr || color == nullptr || num < 0 ||
        (num > 0 && regions == nullptr) || w != s.iw || h != s.ih || c != s.srcBpp) {
        KVX_ERROR("Image process: draw needs draw mode, an image as resized, regions and a colour\n");
        return ERROR_INPUT_DATA;
    }
    for (int i = 0; i < num; ++i) {
        const int y = regions[3 * i], x0 = regions[3 * i + 1], x1 = regions[3 * i + 2];
        if (y < 0 || y >= h || x0 < 0 || x0 > x1 || x1 >= w) {
            KVX_ERROR("Image process: draw region %d (%d, %d, %d) is outside the %d x %d image\n", i, y, x0, x1, w, h);
            return ERROR_INPUT_DATA;
        }
    }
    // process takes its row count from oh, which now counts regions. That is why h is compared
    // with ih above: a second draw without a new resize still passes.
    s.oh = num;
    alignas(16) uint8_t colorRow[4] = {0, 0, 0, 0};
    memcpy(colorRow, color, c < 4 ? c : 4);
    alignas(16) uint8_t scratch[kRun * 4];
    // The colour goes in as scratchA, where the filler reads its source, and each region is a
    // single run of its full length, not cut at kRun.
    process(img, img, colorRow, scratch, 1, 1, regions);
    return ERROR_NONE;
}

void ImageProcessEngine::process(const uint8_t* source, uint8_t* dest, uint8_t* scratchA, uint8_t* scratchB,
                                 int runsPerRow, int bytesPerElement, const int* regions) {
    auto& s = *mState;
    // Without a given stride the rows are taken as tightly packed. For YUV srcBpp is 0, so the
    // sampler receives 0.
    if (s.srcStride == 0) {
        s.srcStride = s.iw * s.srcBpp;
    }
    const bool fill = s.config.edge == ImageProcess::FILL;
    const auto unpackLanes = mKernelTable != nullptr ? mKernelTable->unpackC4() : &KVXUnpackC4Float;
    const float w1 = (float)(s.iw - 1), h1 = (float)(s.ih - 1);
    for (int r = 0; r < s.oh; ++r) {
        const int y = s.drawMode ? regions[3 * r] : r;
        for (int j = 0; j < runsPerRow; ++j) {
            int x0, len;
            if (s.drawMode) {
                x0 = regions[3 * r + 1];
                len = regions[3 * r + 2] - x0 + 1;
            } else {
                x0 = kRun * j;
                len = s.ow - x0 < kRun ? s.ow - x0 : kRun;
            }
            float* planar = mPlanes != nullptr ? mPlanes + (size_t)y * s.ow + x0 : nullptr;
            uint8_t* dstPos = planar != nullptr ? (uint8_t*)mPlaneScratch
                                                : dest + ((size_t)y * s.ow + x0) * s.dstChannels * bytesPerElement;
            // Outputs are chained backwards from the destination: a step writes to scratch just
            // when a later one follows. A resized RGBA to RGB float run goes from the sampler to
            // scratchA, from the blitter to scratchB and from the normaliser to dstPos; with no
            // later step the sampler writes to dstPos itself.
            uint8_t* blitOut = s.normaliser != nullptr ? scratchB : dstPos;
            uint8_t* sampleOut = s.blitter != nullptr ? scratchA : blitOut;
            if (s.drawMode) {
                if (s.blitter != nullptr) {
                    s.blitter(scratchA, blitOut, len);
                }
                continue;
            }
            CV::Point ends[2];
            ends[0].set((float)x0, (float)y);
            // The end point is one past the last pixel, so dx and dy span len steps: at scale 2 a
            // run of 10 gives dx 20 and a step of 2.
            ends[1].set((float)(x0 + len), (float)y);
            mMatrix.mapPoints(ends, ends, 2);
            const float dx = ends[1].mX - ends[0].mX;
            const float dy = ends[1].mY - ends[0].mY;
            // Positions from d up to but not including e are sampled; the rest of the run is
            // filled.
            int d = 0, e = len;
            CV::Point points[2];
            points[0] = ends[0];
            if (fill) {
                // The end point trips the clip even in a same-size copy: with iw 640 the last run
                // ends at 640, past w1 639. That border maps back to 639, jEnd comes out as len
                // and nothing is filled.
                int c0 = outcode(ends[0], w1, h1), c1 = outcode(ends[1], w1, h1);
                int k = 0, jEnd = len;
                if ((c0 | c1) != 0) {
                    // A near-vertical run gets 0 for both slopes and a near-horizontal one gets 0
                    // for the inverse, which avoids dividing by almost nothing.
                    const float slope = (dx >= -0.01f && dx <= 0.01f) ? 0.0f : dy / dx;
                    const float inverseSlope = (slope >= -0.01f && slope <= 0.01f) ? 0.0f : dx / dy;
                    CV::Point p0 = ends[0], p1 = ends[1];
                    // Each pass moves one end onto a border; a point that keeps
                    // leaving the image ends the clip with the run outside.
                    int passes = 0;
                    while (true) {
                        // Both ends beyond one border means no pixel of the run is inside; k =
                        // jEnd makes the sampled part empty.
                        if ((c0 & c1) != 0 || ++passes > 8) {
                            k = jEnd;
                            break;
                        }
                        const bool start = c0 != 0;
                        CV::Point p = start ? p0 : p1;
                        const int code = start ? c0 : c1;
                        if (code & 1) {
                            // Slides the point along the line to the border: from (-4, 10) with
                            // slope 0.5 it lands on (0, 12).
                            p.mY = fmaf(-slope, p.mX, p.mY);
                            p.mX = 0;
                        } else if (code & 2) {
                            p.mY = fmaf(slope, w1 - p.mX, p.mY);
                            p.mX = w1;
                        } else if (code & 8) {
                            p.mX = fmaf(inverseSlope, h1 - p.mY, p.mX);
                            p.mY = h1;
                        } else {
                            p.mX = fmaf(-inverseSlope, p.mY, p.mX);
                            p.mY = 0;
                        }
                        CV::Point back;
                        mInverse.mapXY(p.mX, p.mY, &back);
                        const int newCode = outcode(p, w1, h1);
                        if (start) {
                            p0 = p;
                            c0 = newCode;
                            // The start rounds, while the end keeps the pixel it falls in: for x0
                            // 0, a start at 2.6 gives k 3, and an end at 8.4 gives jEnd 9, so
                            // position 8 is still sampled.
                            k = toRunIndex(roundf(back.mX) - (float)x0, len);
                        } else {
                            p1 = p;
                            c1 = newCode;
                            jEnd = toRunIndex(floorf(back.mX) - (float)x0 + 1.0f, len);
                        }
                        if (c0 == 0 && c1 == 0) {
                            break;
                        }
                    }
                }
                e = jEnd < len ? jEnd : len;
                d = k < e ? k : e;
                if (e < len || d > 0) {
                    // YUV has no pixel size to cut at, so the whole run is preset, luma to the
                    // fill value and chroma to the neutral 128, and the sampler overwrites its
                    // part. A len of 5 has 6 chroma bytes.
                    if (s.srcBpp == 0) {
                        memset(sampleOut, mFillValue, len);
                        memset(sampleOut + len, 128, (size_t)(len + 1) / 2 * 2);
                    } else {
                        memset(sampleOut, mFillValue, (size_t)d * s.srcBpp);
                        memset(sampleOut + (size_t)e * s.srcBpp, mFillValue, (size_t)(len - e) * s.srcBpp);
                    }
                }
                CV::Point start;
                start.set((float)(x0 + d), (float)y);
                mMatrix.mapPoints(&points[0], &start, 1);
            }
            points[1].set(dx / (float)len, dy / (float)len);
            const uint8_t* input;
            const uint8_t* srcPos = nullptr;
            if (s.sampler != nullptr) {
                if (e > d) {
                    s.sampler(source, sampleOut, points, d, e - d, len, s.iw, s.ih, s.srcStride);
                }
                input = sampleOut;
            } else {
                const float sy = fminf(fmaxf(points[0].mY, 0.0f), h1);
                const float sx = fminf(fmaxf(points[0].mX, 0.0f), w1);
                srcPos = source + (size_t)s.srcStride * (size_t)roundf(sy) + (size_t)s.srcBpp * (size_t)roundf(sx);
                input = srcPos;
            }
            if (s.blitter != nullptr) {
                // Works on the full len, filled pixels included, so the fill value is in the
                // source format and is converted, and then normalised, like image data.
                s.blitter(input, blitOut, len);
            }
            if (s.sampler == nullptr && s.blitter == nullptr && s.normaliser == nullptr) {
                // memmove: a conversion may run in place (the operator's draw form).
                memmove(dstPos, srcPos, (size_t)len * s.srcBpp);
            }
            if (s.normaliser != nullptr) {
                const uint8_t* normIn = (s.sampler != nullptr || s.blitter != nullptr) ? blitOut : srcPos;
                s.normaliser(normIn, (float*)dstPos, s.config.mean, s.config.scale, len);
            }
            if (planar != nullptr) {
                // The first mPlaneChannels lanes land at the same position in their planes,
                // mPlaneStride floats apart.
                const int32_t offsets[2] = {len, (int32_t)mPlaneStride};
                unpackLanes(planar, dstPos, (size_t)len, (size_t)mPlaneChannels, offsets);
            }
        }
    }
}

} // namespace VostraKVX
