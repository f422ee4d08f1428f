#ifndef VOSTRAKVX_IMAGEPROCESS_HPP
#define VOSTRAKVX_IMAGEPROCESS_HPP

#include <stdint.h>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Matrix.hpp>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {
namespace CV {

// Pixel formats; fixed int type, so any int a caller passes is a valid value.
// Each with its bytes per pixel: a source's, and a raw destination's when
// convert's outputBpp is 0. Size a destination buffer by these values.
enum ImageFormat : int32_t {
    RGBA     = 0,  // 4: R, G, B, A
    RGB      = 1,  // 3: R, G, B
    BGR      = 2,  // 3: B, G, R
    GRAY     = 3,  // 1: luma
    BGRA     = 4,  // 4: B, G, R, A
    YCRCB    = 5,  // 3: Y, Cr, Cb (destination only)
    YUV      = 6,  // 3: Y, U, V (destination only)
    HSV      = 7,  // 3: H, S, V, hue range 180 (destination only)
    XYZ      = 8,  // 3: X, Y, Z (destination only)
    BGR555   = 9,  // 2: one 16-bit pixel (destination only)
    BGR565   = 10, // 2: one 16-bit pixel (destination only)
    NV21     = 11, // planar: a luma plane, then interleaved V, U at half resolution (source only)
    NV12     = 12, // planar: a luma plane, then interleaved U, V at half resolution (source only)
    I420     = 13, // planar: luma, U and V planes, chroma at half width and height (source only)
    HSV_FULL = 14, // 3: H, S, V, hue range 256 (destination only): 3 bytes, as HSV
};

struct ImageProcessPrivate;

// Turns raw pixels of any supported format and size into a destination tensor
// or buffer: samples the source through a destination-to-source matrix,
// converts the pixel format and, for float destinations, normalises.
class KVX_PUBLIC ImageProcess {
public:
    enum SampleFilter : int32_t {
        NEAREST  = 0,
        BILINEAR = 1,
    };
    enum EdgeMode : int32_t {
        CLAMP = 0,
        FILL  = 1,
    };

    struct Config {
        SampleFilter filter   = NEAREST;
        ImageFormat srcFormat = RGBA;
        ImageFormat dstFormat = RGBA;
        float mean[4]         = {0.0f, 0.0f, 0.0f, 0.0f};
        float scale[4]        = {1.0f, 1.0f, 1.0f, 1.0f};
        EdgeMode edge         = CLAMP;
    };

    explicit ImageProcess(const Config& config);
    ~ImageProcess();
    ImageProcess(const ImageProcess&) = delete;
    ImageProcess& operator=(const ImageProcess&) = delete;

    static ImageProcess* create(const Config& config, const Tensor* dstTensor = nullptr);
    static ImageProcess* create(ImageFormat sourceFormat = RGBA, ImageFormat destFormat = RGBA,
                                const float* means = nullptr, int meanCount = 0, const float* normals = nullptr,
                                int normalCount = 0, const Tensor* dstTensor = nullptr);
    static void destroy(ImageProcess* process);

    // Destination pixel (x, y) is sampled at the source point matrix x (x, y, 1).
    void setMatrix(const Matrix& matrix);

    // `stride` is the source row length in bytes, 0 for width x bytes per pixel.
    ErrorCode convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest);
    // Into ow x oh pixels of outputBpp elements (0: the destination format's
    // bytes per pixel from the list above, 3 for HSV_FULL), rows without gaps;
    // outputStride is not used. `dest` must hold ow x oh x that many elements.
    ErrorCode convert(const uint8_t* source, int iw, int ih, int stride, void* dest, int ow, int oh, int outputBpp,
                      int outputStride, halide_type_t type);

    static Tensor* createImageTensor(halide_type_t type, int w, int h, int bpp, void* p = nullptr);

    void setDraw();
    // Fills `num` runs (y, x0, x1 inclusive) of a w x h image of c bytes per pixel with `color`.
    ErrorCode draw(uint8_t* img, int w, int h, int c, const int* regions, int num, const uint8_t* color);

private:
    ImageProcessPrivate* mInside;
    uint8_t mFillValue = 0;
};

} // namespace CV
} // namespace VostraKVX

#endif
