/*
 * Converts rows of pixels between channel orders, gray, packed 16-bit formats, matrix colour
 * spaces, HSV and NV21. Apart from HSV, which runs pixel by pixel, a row function gives the whole
 * blocks to a kernel and finishes the remainder with the scalar pixel code. The same pixel code
 * fills the Scalar kernels, so a change to it reaches both, but any separate vector kernel must be
 * changed to match. The matrix conversions first lay out nine weights for the source and output
 * order, and the NV21 rows first locate the chroma behind the luma.
 */
#include "cv/ImageKernels.hpp"
#include "cv/ImageVariants.hpp"

#include <string.h>

namespace VostraKVX {

// The Y row adds up to 16384, which is 1.0 at this scale, so white stays 255. Each chroma row adds
// up to 0, so every gray pixel gives exactly 128 once the offset is added.
const int32_t gImageYccCoefficients[15] = {
    4899,  9617,  1868,  // Y
    8192,  -6860, -1332, // Cr
    -2765, -5427, 8192,  // Cb
    -2412, -4734, 7146,  // U
    10076, -8438, -1638, // V
};

// The scale is 4096. The rows add up to 3893, 4096 and 4459, so white gives 242 for X, 255 for Y,
// and 278 for Z, which is clamped to 255.
const int32_t gImageXyzCoefficients[9] = {
    1689, 1465, 739,  // X
    871,  2929, 296,  // Y
    79,   488,  3892, // Z
};

namespace {

inline uint8_t clamp255(int v) {
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One pixel of each conversion; the block kernels and the remainders share them.
struct GrayTo4 {
    // kIn and kOut are the bytes per pixel on each side; convertPixels uses them as its strides,
    // so they must agree with what pixel() reads and writes.
    static const int kIn = 1, kOut = 4;
    static void pixel(const uint8_t* s, uint8_t* d) {
        d[0] = s[0], d[1] = s[0], d[2] = s[0], d[3] = 255;
    }
};
struct GrayTo3 {
    static const int kIn = 1, kOut = 3;
    static void pixel(const uint8_t* s, uint8_t* d) {
        d[0] = s[0], d[1] = s[0], d[2] = s[0];
    }
};
struct AddAlpha {
    static const int kIn = 3, kOut = 4;
    static void pixel(const uint8_t* s, uint8_t* d) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    }
};
struct SwapRB4 {
    static const int kIn = 4, kOut = 4;
    static void pixel(const uint8_t* s, uint8_t* d) {
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
    }
};
struct DropAlphaSwapRB {
    static const int kIn = 4, kOut = 3;
    static void pixel(const uint8_t* s, uint8_t* d) {
        d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
};
struct SwapRB3 {
    static const int kIn = 3, kOut = 3;
    static void pixel(const uint8_t* s, uint8_t* d) {
        // Red is saved before d[0] is written, so the pixel also comes out right when s and d are
        // the same address.
        const uint8_t r = s[0];
        d[0] = s[2], d[1] = s[1], d[2] = r;
    }
};
struct DropAlpha {
    static const int kIn = 4, kOut = 3;
    static void pixel(const uint8_t* s, uint8_t* d) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
};
// Gray from the byte positions of red and blue; no rounding term.
template <int IN, int R, int B>
struct ToGray {
    static const int kIn = IN, kOut = 1;
    static void pixel(const uint8_t* s, uint8_t* d) {
        // The weights add up to 64, so the result cannot pass 255 and needs no clamp. Pure red
        // gives 19 * 255 = 4845, and 4845 >> 6 = 75.
        d[0] = (uint8_t)((19 * s[R] + 38 * s[1] + 7 * s[B]) >> 6);
    }
};
template <int R, int B>
struct To555 {
    static const int kIn = 3, kOut = 2;
    static void pixel(const uint8_t* s, uint8_t* d) {
        // Five bits per channel with blue lowest, and bit 15 stays 0. Red 255, green 128, blue 0
        // gives 0x7C00 | 0x0200 = 0x7E00, stored low byte first on any host as 0x00, 0x7E.
        const int v = (s[B] >> 3) | ((s[1] >> 3) << 5) | ((s[R] >> 3) << 10);
        d[0] = (uint8_t)(v & 0xFF), d[1] = (uint8_t)(v >> 8);
    }
};
template <int R, int B>
struct To565 {
    static const int kIn = 3, kOut = 2;
    static void pixel(const uint8_t* s, uint8_t* d) {
        // Green keeps six bits here, which moves red up to bit 11. The pixel 255, 128, 0 becomes
        // 0xF800 | 0x0400 = 0xFC00.
        const int v = (s[B] >> 3) | ((s[1] >> 2) << 5) | ((s[R] >> 3) << 11);
        d[0] = (uint8_t)(v & 0xFF), d[1] = (uint8_t)(v >> 8);
    }
};

// The last two arguments are the byte positions of red and blue; green is at byte 1 in both
// orders, so it needs no argument.
typedef ToGray<4, 0, 2> RgbaToGray;
typedef ToGray<4, 2, 0> BgraToGray;
typedef ToGray<3, 0, 2> RgbToGray;
typedef ToGray<3, 2, 0> BgrToGray;
typedef To555<0, 2> RgbTo555;
typedef To555<2, 0> BgrTo555;
typedef To565<0, 2> RgbTo565;
typedef To565<2, 0> BgrTo565;

// from and to are pixel indexes, while both pointers stay at the start of the row.
template <typename Op>
inline void convertPixels(const uint8_t* source, uint8_t* dest, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        Op::pixel(source + i * Op::kIn, dest + i * Op::kOut);
    }
}

// For 21 pixels the kernel gets 2 blocks and the loop converts pixels 16 to 20; below 8 pixels the
// kernel is not called. unit must be the kernel of the same Op, or the end of the row would be
// converted differently from its start.
template <typename Op>
inline void convertRow(void (*unit)(const uint8_t*, uint8_t*, size_t), const uint8_t* source, uint8_t* dest,
                       size_t count) {
    const size_t blocks = count / 8;
    if (blocks > 0) {
        unit(source, dest, blocks);
    }
    convertPixels<Op>(source, dest, blocks * 8, count);
}

// d must not overlap s, because d[0] is written before the later rows read s[0].
inline void colorMatrixPixel(const uint8_t* s, uint8_t* d, const int32_t* w, bool offset) {
    for (int k = 0; k < 3; ++k) {
        const int32_t sum = w[3 * k] * s[0] + w[3 * k + 1] * s[1] + w[3 * k + 2] * s[2];
        if (offset) {
            // Adding 8192, half of 1 << 14, rounds to nearest. The 128 centres the two chroma
            // outputs and can push them past the range: pure red in the Cr row gives 2097152 >> 14
            // = 128, then 256, clamped to 255.
            d[k] = clamp255(((sum + 8192) >> 14) + (k == 0 ? 0 : 128));
        } else {
            d[k] = clamp255((sum + 2048) >> 12);
        }
    }
}

// Rows of `table` in output order; a BGR source takes each row's weights reversed.
inline void buildCoefficients(int32_t* w, const int32_t* table, const int* rows, int bgr) {
    // Reversing the weights once here spares the pixel loop any test of the source order. The Y
    // row 4899, 9617, 1868 becomes 1868, 9617, 4899 for BGR.
    for (int k = 0; k < 3; ++k) {
        const int32_t* row = table + 3 * rows[k];
        for (int c = 0; c < 3; ++c) {
            w[3 * k + c] = (bgr & 1) ? row[2 - c] : row[c];
        }
    }
}

// Fixed point with 6 fraction bits. Luma 100 with V 228 and U 128 gives l = 6400 and v = 100, so
// red is 13700 >> 6 = 214, green 2700 >> 6 = 42 and blue 100.
inline void nv21Pixel(const uint8_t* luma, const uint8_t* chroma, size_t i, uint8_t* rgb) {
    const int l = luma[i] * 64;
    // Two neighbouring pixels share a chroma pair, V first: pixels 4 and 5 both read chroma bytes
    // 4 and 5.
    const int v = chroma[(i / 2) * 2] - 128;
    const int u = chroma[(i / 2) * 2 + 1] - 128;
    const int r = l + 73 * v;
    const int g = l - 37 * v - 25 * u;
    const int b = l + 130 * u;
    // Negative sums become 0 before the shift, which leaves clamp255 only the upper limit to
    // enforce.
    rgb[0] = clamp255(r < 0 ? 0 : r >> 6);
    rgb[1] = clamp255(g < 0 ? 0 : g >> 6);
    rgb[2] = clamp255(b < 0 ? 0 : b >> 6);
}

// Channel order of the NV21 family: indexes of R, G, B in the output and its size.
template <int R, int B, int N>
inline void nv21Pixels(const uint8_t* luma, const uint8_t* chroma, uint8_t* dest, size_t from, size_t to) {
    // i counts from the start of the row for luma, chroma and destination alike, so a remainder
    // call passes the original pointers.
    for (size_t i = from; i < to; ++i) {
        uint8_t rgb[3];
        nv21Pixel(luma, chroma, i, rgb);
        uint8_t* d = dest + i * N;
        d[R] = rgb[0], d[1] = rgb[1], d[B] = rgb[2];
        if (N == 4) {
            d[3] = 255;
        }
    }
}

} // namespace

// Scalar block kernels.
#define KVX_IMAGE_GENERIC_BLOCK(name, Op)                                       \
    void name##Scalar(const uint8_t* source, uint8_t* dest, size_t blocks) {  \
        convertPixels<Op>(source, dest, 0, blocks * 8);                          \
    }
// Each use defines one Scalar kernel. Its buffers must hold whole blocks: one block of GrayTo4
// reads 8 bytes and writes 32.
KVX_IMAGE_GENERIC_BLOCK(KVXImageGrayTo4Unit, GrayTo4)
KVX_IMAGE_GENERIC_BLOCK(KVXImageGrayTo3Unit, GrayTo3)
KVX_IMAGE_GENERIC_BLOCK(KVXImageAddAlphaUnit, AddAlpha)
KVX_IMAGE_GENERIC_BLOCK(KVXImageSwapRB4Unit, SwapRB4)
KVX_IMAGE_GENERIC_BLOCK(KVXImageDropAlphaSwapRBUnit, DropAlphaSwapRB)
KVX_IMAGE_GENERIC_BLOCK(KVXImageSwapRB3Unit, SwapRB3)
KVX_IMAGE_GENERIC_BLOCK(KVXImageDropAlphaUnit, DropAlpha)
KVX_IMAGE_GENERIC_BLOCK(KVXImageRgbaToGrayUnit, RgbaToGray)
KVX_IMAGE_GENERIC_BLOCK(KVXImageBgraToGrayUnit, BgraToGray)
KVX_IMAGE_GENERIC_BLOCK(KVXImageRgbToGrayUnit, RgbToGray)
KVX_IMAGE_GENERIC_BLOCK(KVXImageBgrToGrayUnit, BgrToGray)
KVX_IMAGE_GENERIC_BLOCK(KVXImageRgbTo555Unit, RgbTo555)
KVX_IMAGE_GENERIC_BLOCK(KVXImageBgrTo555Unit, BgrTo555)
KVX_IMAGE_GENERIC_BLOCK(KVXImageRgbTo565Unit, RgbTo565)
KVX_IMAGE_GENERIC_BLOCK(KVXImageBgrTo565Unit, BgrTo565)
#undef KVX_IMAGE_GENERIC_BLOCK

void KVXImageColorMatrixOffsetUnitScalar(const uint8_t* source, uint8_t* dest, size_t blocks,
                                           const int32_t* coefficients) {
    // coefficients holds nine weights already in output and source order, as buildCoefficients
    // leaves them; the kernel does no reordering.
    for (size_t i = 0; i < blocks * 8; ++i) {
        colorMatrixPixel(source + 3 * i, dest + 3 * i, coefficients, true);
    }
}

void KVXImageColorMatrixUnitScalar(const uint8_t* source, uint8_t* dest, size_t blocks,
                                     const int32_t* coefficients) {
    for (size_t i = 0; i < blocks * 8; ++i) {
        colorMatrixPixel(source + 3 * i, dest + 3 * i, coefficients, false);
    }
}

#define KVX_IMAGE_GENERIC_NV21(name, R, B, N)                                                           \
    void name##Scalar(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma) {     \
        nv21Pixels<R, B, N>(luma, chroma, dest, 0, blocks * 16);                                         \
    }
// The arguments are the output positions of red and blue and the pixel size. One block reads 16
// luma bytes and 16 chroma bytes, that is 8 pairs.
KVX_IMAGE_GENERIC_NV21(KVXImageNv21ToRgbaUnit, 0, 2, 4)
KVX_IMAGE_GENERIC_NV21(KVXImageNv21ToRgbUnit, 0, 2, 3)
KVX_IMAGE_GENERIC_NV21(KVXImageNv21ToBgraUnit, 2, 0, 4)
KVX_IMAGE_GENERIC_NV21(KVXImageNv21ToBgrUnit, 2, 0, 3)
#undef KVX_IMAGE_GENERIC_NV21

// Elsewhere the vector kernels are the scalar ones; on 64-bit ARM they are
// the Advanced SIMD kernels of ImageKernels_neon.cpp.
#if !defined(__aarch64__)
#define KVX_IMAGE_FORWARD_BLOCK(name)                                    \
    void name(const uint8_t* source, uint8_t* dest, size_t blocks) {     \
        name##Scalar(source, dest, blocks);                            \
    }
KVX_IMAGE_FORWARD_BLOCK(KVXImageGrayTo4Unit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageGrayTo3Unit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageAddAlphaUnit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageSwapRB4Unit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageDropAlphaSwapRBUnit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageDropAlphaUnit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageRgbaToGrayUnit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageBgraToGrayUnit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageRgbToGrayUnit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageBgrToGrayUnit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageRgbTo555Unit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageBgrTo555Unit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageRgbTo565Unit)
KVX_IMAGE_FORWARD_BLOCK(KVXImageBgrTo565Unit)
#undef KVX_IMAGE_FORWARD_BLOCK

// The 3-byte swap has x86-64 variants of its own.
void KVXImageSwapRB3Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
#if defined(__x86_64__)
    // The function behind this pointer must match SwapRB3::pixel byte for byte, since convertRow
    // finishes the same row with that.
    KVXImageKernels().swapRB3(source, dest, blocks);
#else
    KVXImageSwapRB3UnitScalar(source, dest, blocks);
#endif
}

void KVXImageColorMatrixOffsetUnit(const uint8_t* source, uint8_t* dest, size_t blocks,
                                   const int32_t* coefficients) {
    KVXImageColorMatrixOffsetUnitScalar(source, dest, blocks, coefficients);
}

void KVXImageColorMatrixUnit(const uint8_t* source, uint8_t* dest, size_t blocks, const int32_t* coefficients) {
    KVXImageColorMatrixUnitScalar(source, dest, blocks, coefficients);
}

#define KVX_IMAGE_FORWARD_NV21(name)                                                          \
    void name(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma) {     \
        name##Scalar(luma, dest, blocks, chroma);                                           \
    }
KVX_IMAGE_FORWARD_NV21(KVXImageNv21ToRgbaUnit)
KVX_IMAGE_FORWARD_NV21(KVXImageNv21ToRgbUnit)
KVX_IMAGE_FORWARD_NV21(KVXImageNv21ToBgraUnit)
KVX_IMAGE_FORWARD_NV21(KVXImageNv21ToBgrUnit)
#undef KVX_IMAGE_FORWARD_NV21
#endif

void KVXImageGrayTo4(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<GrayTo4>(KVXImageGrayTo4Unit, source, dest, count);
}
void KVXImageGrayTo3(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<GrayTo3>(KVXImageGrayTo3Unit, source, dest, count);
}
void KVXImageAddAlpha(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<AddAlpha>(KVXImageAddAlphaUnit, source, dest, count);
}
void KVXImageSwapRB4(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<SwapRB4>(KVXImageSwapRB4Unit, source, dest, count);
}
void KVXImageDropAlphaSwapRB(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<DropAlphaSwapRB>(KVXImageDropAlphaSwapRBUnit, source, dest, count);
}
void KVXImageSwapRB3(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<SwapRB3>(KVXImageSwapRB3Unit, source, dest, count);
}
void KVXImageDropAlpha(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<DropAlpha>(KVXImageDropAlphaUnit, source, dest, count);
}
void KVXImageRgbaToGray(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<RgbaToGray>(KVXImageRgbaToGrayUnit, source, dest, count);
}
void KVXImageBgraToGray(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<BgraToGray>(KVXImageBgraToGrayUnit, source, dest, count);
}
void KVXImageRgbToGray(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<RgbToGray>(KVXImageRgbToGrayUnit, source, dest, count);
}
void KVXImageBgrToGray(const uint8_t* source, uint8_t* dest, size_t count) {
    convertRow<BgrToGray>(KVXImageBgrToGrayUnit, source, dest, count);
}
void KVXImageRgbTo555(const uint8_t* source, uint8_t* dest, size_t count, int bgr) {
    // Only the lowest bit of the flag counts, so 2 selects the RGB order just as 0 does.
    if (bgr & 1) {
        convertRow<BgrTo555>(KVXImageBgrTo555Unit, source, dest, count);
    } else {
        convertRow<RgbTo555>(KVXImageRgbTo555Unit, source, dest, count);
    }
}
void KVXImageRgbTo565(const uint8_t* source, uint8_t* dest, size_t count, int bgr) {
    if (bgr & 1) {
        convertRow<BgrTo565>(KVXImageBgrTo565Unit, source, dest, count);
    } else {
        convertRow<RgbTo565>(KVXImageRgbTo565Unit, source, dest, count);
    }
}

void KVXImageRgbToYcc(const uint8_t* source, uint8_t* dest, size_t count, int bgr, int yuv) {
    const int yccRows[3] = {0, 1, 2};
    // Selects Y, U, V in place of Y, Cr, Cb. This changes the order as well as the weights: the
    // second output then follows blue and the third follows red.
    const int yuvRows[3] = {0, 3, 4};
    int32_t w[9];
    buildCoefficients(w, gImageYccCoefficients, (yuv & 1) ? yuvRows : yccRows, bgr);
    const size_t blocks = count / 8;
    if (blocks > 0) {
        KVXImageColorMatrixOffsetUnit(source, dest, blocks, w);
    }
    // The remainder uses the same weights as the kernel, so there is no visible seam after the
    // last block.
    for (size_t i = blocks * 8; i < count; ++i) {
        colorMatrixPixel(source + 3 * i, dest + 3 * i, w, true);
    }
}

void KVXImageRgbToXyz(const uint8_t* source, uint8_t* dest, size_t count, int bgr) {
    const int rows[3] = {0, 1, 2};
    int32_t w[9];
    // The flag affects only how the source bytes are weighted; the output order stays X, Y, Z.
    buildCoefficients(w, gImageXyzCoefficients, rows, bgr);
    const size_t blocks = count / 8;
    if (blocks > 0) {
        KVXImageColorMatrixUnit(source, dest, blocks, w);
    }
    for (size_t i = blocks * 8; i < count; ++i) {
        colorMatrixPixel(source + 3 * i, dest + 3 * i, w, false);
    }
}

void KVXImageRgbToHsv(const uint8_t* source, uint8_t* dest, size_t count, int bgr, int full) {
    // Hue covers a full turn in 180 steps, or in 256 when full is set, so it fits in a byte either
    // way.
    const int hr = (full & 1) ? 256 : 180;
    const int ri = (bgr & 1) ? 2 : 0;
    const int bi = 2 - ri;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = source + 3 * i;
        const int r = s[ri], g = s[1], b = s[bi];
        int v = r > g ? r : g;
        v = v > b ? v : b;
        int m = r < g ? r : g;
        m = m < b ? m : b;
        const int d = v - m;
        int sat = 0;
        // Black has no saturation, and the test also keeps the reciprocal from dividing by zero.
        if (v != 0) {
            const float q = 1.0f / (float)v;
            // 1044480 is 255 * 4096, so the quotient has 12 fraction bits, which the shift rounds
            // away. The largest product, 255 * 1044480, still fits in an int. Multiplying by the
            // reciprocal can round differently from a single division, so keep the two steps.
            const float p = q * (float)(d * 1044480);
            const int t = (int)p;
            sat = (t + 2048) >> 12;
        }
        int h;
        // Red wins ties, then green. In units of d the sectors start at 0, 2 and 4: yellow has r
        // == g, takes the red branch with h = d, and ends at hue 30 of 180.
        if (v == r) {
            h = g - b;
        } else if (v == g) {
            h = b - r + 2 * d;
        } else {
            h = r - g + 4 * d;
        }
        int hue = 0;
        // A gray pixel keeps hue 0, and the division by d is avoided.
        if (d != 0) {
            const float f = (float)(hr * 4096) / (float)(6 * d);
            // Rounds the scale to nearest. For pure blue d is 255, so k = 482 and h = 1020; the
            // sum is 493688, and the shift gives hue 120.
            const int k = (int)((double)f + 0.5);
            const int sum = h * k + 2048;
            hue = sum >> 12;
            // Only the red branch with more blue than green gets here. Magenta has h = -255, which
            // shifts to -30 and wraps to 150 in the 180-step range.
            if (sum < 0) {
                hue += hr;
            }
            hue = hue < 0 ? 0 : (hue > 255 ? 255 : hue);
        }
        uint8_t* o = dest + 3 * i;
        o[0] = (uint8_t)hue, o[1] = clamp255(sat), o[2] = (uint8_t)v;
    }
}

// The chroma pairs follow the `count` luma bytes of the row.
template <int R, int B, int N>
static inline void nv21Row(ImageNv21BlockFn unit, const uint8_t* source, uint8_t* dest, size_t count) {
    // An odd count still needs a complete last pair: 5 pixels read 5 luma and 6 chroma bytes.
    const uint8_t* chroma = source + count;
    const size_t blocks = count / 16;
    if (blocks > 0) {
        unit(source, dest, blocks, chroma);
    }
    // For 20 pixels the kernel converts 16, and pixels 16 to 19 use the pairs at chroma bytes 16
    // and 18.
    nv21Pixels<R, B, N>(source, chroma, dest, blocks * 16, count);
}

// The template arguments repeat those that defined the Scalar kernel of the same name; if they
// differed, the channel order would change within a row.
void KVXImageNv21ToRgba(const uint8_t* source, uint8_t* dest, size_t count) {
    nv21Row<0, 2, 4>(KVXImageNv21ToRgbaUnit, source, dest, count);
}
void KVXImageNv21ToRgb(const uint8_t* source, uint8_t* dest, size_t count) {
    nv21Row<0, 2, 3>(KVXImageNv21ToRgbUnit, source, dest, count);
}
void KVXImageNv21ToBgra(const uint8_t* source, uint8_t* dest, size_t count) {
    nv21Row<2, 0, 4>(KVXImageNv21ToBgraUnit, source, dest, count);
}
void KVXImageNv21ToBgr(const uint8_t* source, uint8_t* dest, size_t count) {
    nv21Row<2, 0, 3>(KVXImageNv21ToBgrUnit, source, dest, count);
}

} // namespace VostraKVX
