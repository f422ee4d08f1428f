/*
 * Compares the row converters and block kernels with slow per-pixel formulas, fixed value tables
 * and the kernels' scalar forms. cases() pairs each converter with its formula and byte sizes;
 * expectedRow applies the formula along a random row, and the test compares every byte and the
 * guard bytes behind them. The NV21 family has no per-pixel formula because its chroma lies after
 * the luma of the whole row, so it goes through nv21 instead. Random input comes from fixed seeds,
 * which makes a failure repeatable.
 */
#include <gtest/gtest.h>
#include <functional>
#include <random>
#include <vector>
#include "cv/ImageKernels.hpp"

using namespace VostraKVX;

namespace {

// The last argument is the number of pixels, not bytes. Converters with extra flags are bound to
// this shape with std::bind.
typedef std::function<void(const uint8_t*, uint8_t*, size_t)> Converter;
typedef std::function<void(const uint8_t*, uint8_t*)> PixelFormula;

int clampByte(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

std::vector<uint8_t> convertOne(const Converter& f, std::vector<uint8_t> pixel, size_t outBytes) {
    // The buffer starts as 0xEE, so a byte the converter leaves unwritten usually shows up in the
    // comparison.
    std::vector<uint8_t> out(outBytes, 0xEE);
    f(pixel.data(), out.data(), 1);
    return out;
}

// The formulas of each conversion, pixel by pixel, written from their definitions.
void gray(const uint8_t* s, uint8_t* d, int r, int b) {
    // r and b are the byte positions of red and blue, so one formula serves both channel orders.
    // The weights add up to 64, which the shift by 6 divides out.
    d[0] = (uint8_t)((19 * s[r] + 38 * s[1] + 7 * s[b]) >> 6);
}

void ycc(const uint8_t* s, uint8_t* d, bool bgr, bool yuv) {
    // Coefficients are scaled by 16384. The first row adds up to exactly that, so white keeps luma
    // 255, and each other row adds up to 0, so greys give 128 in both chroma channels.
    static const int rows[5][3] = {
        {4899, 9617, 1868}, {8192, -6860, -1332}, {-2765, -5427, 8192}, {-2412, -4734, 7146}, {10076, -8438, -1638}};
    const int R = bgr ? s[2] : s[0], G = s[1], B = bgr ? s[0] : s[2];
    const int* out[3] = {rows[0], yuv ? rows[3] : rows[1], yuv ? rows[4] : rows[2]};
    for (int k = 0; k < 3; ++k) {
        // Adding 8192 rounds to nearest before the shift. For pure red the second YCrCb channel is
        // (8192 x 255 + 8192) >> 14 = 128, plus 128 makes 256, and the clamp brings it to 255.
        const int sum = out[k][0] * R + out[k][1] * G + out[k][2] * B;
        d[k] = (uint8_t)clampByte(((sum + 8192) >> 14) + (k == 0 ? 0 : 128));
    }
}

void xyz(const uint8_t* s, uint8_t* d, bool bgr) {
    // Coefficients are scaled by 4096. Only the middle row adds up to 4096; the last adds up to
    // 4459, so white would reach 278 there and needs the clamp, while the first gives 242.
    static const int rows[3][3] = {{1689, 1465, 739}, {871, 2929, 296}, {79, 488, 3892}};
    const int R = bgr ? s[2] : s[0], G = s[1], B = bgr ? s[0] : s[2];
    for (int k = 0; k < 3; ++k) {
        d[k] = (uint8_t)clampByte((rows[k][0] * R + rows[k][1] * G + rows[k][2] * B + 2048) >> 12);
    }
}

void nv21(const uint8_t* row, size_t count, size_t i, uint8_t* rgb) {
    // The row holds count luma bytes and then V, U pairs shared by two neighbouring pixels. With
    // count 5, pixel 4 has its pair at bytes 9 and 10.
    const int L = row[i] * 64, v = row[count + 2 * (i / 2)] - 128, u = row[count + 2 * (i / 2) + 1] - 128;
    const int sums[3] = {L + 73 * v, L - 37 * v - 25 * u, L + 130 * u};
    for (int c = 0; c < 3; ++c) {
        rgb[c] = (uint8_t)(sums[c] < 0 ? 0 : clampByte(sums[c] >> 6));
    }
}

struct Case {
    // Not just a label: expectedRow looks for "Bgr" in it to choose the channel order of the NV21
    // cases.
    const char* name;
    Converter convert;
    // An inBytes of 0 marks the NV21 row layout, whose input size is worked out from the pixel
    // count.
    int inBytes, outBytes;
    PixelFormula pixel; // null for the NV21 family (row layout)
};

std::vector<Case> cases() {
    using namespace std::placeholders;
    return {
        {"GrayTo4", KVXImageGrayTo4, 1, 4, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0], d[3] = 255; }},
        {"GrayTo3", KVXImageGrayTo3, 1, 3, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0]; }},
        {"AddAlpha", KVXImageAddAlpha, 3, 4,
         [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; }},
        {"SwapRB4", KVXImageSwapRB4, 4, 4,
         [](const uint8_t* s, uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3]; }},
        {"DropAlphaSwapRB", KVXImageDropAlphaSwapRB, 4, 3,
         [](const uint8_t* s, uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0]; }},
        {"SwapRB3", KVXImageSwapRB3, 3, 3, [](const uint8_t* s, uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0]; }},
        {"DropAlpha", KVXImageDropAlpha, 4, 3, [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; }},
        {"RgbaToGray", KVXImageRgbaToGray, 4, 1, [](const uint8_t* s, uint8_t* d) { gray(s, d, 0, 2); }},
        {"BgraToGray", KVXImageBgraToGray, 4, 1, [](const uint8_t* s, uint8_t* d) { gray(s, d, 2, 0); }},
        {"RgbToGray", KVXImageRgbToGray, 3, 1, [](const uint8_t* s, uint8_t* d) { gray(s, d, 0, 2); }},
        {"BgrToGray", KVXImageBgrToGray, 3, 1, [](const uint8_t* s, uint8_t* d) { gray(s, d, 2, 0); }},
        {"RgbTo555", std::bind(KVXImageRgbTo555, _1, _2, _3, 0), 3, 2,
         [](const uint8_t* s, uint8_t* d) {
             // Five bits per channel with red on top, stored low byte first. White packs to 0x7FFF
             // and is written as FF 7F.
             const int v = (s[2] >> 3) | ((s[1] >> 3) << 5) | ((s[0] >> 3) << 10);
             d[0] = v & 0xFF, d[1] = v >> 8;
         }},
        {"BgrTo555", std::bind(KVXImageRgbTo555, _1, _2, _3, 1), 3, 2,
         [](const uint8_t* s, uint8_t* d) {
             // Blue is now the first input byte but still lands in the low bits, so the packed
             // result matches that of the RGB variant.
             const int v = (s[0] >> 3) | ((s[1] >> 3) << 5) | ((s[2] >> 3) << 10);
             d[0] = v & 0xFF, d[1] = v >> 8;
         }},
        {"RgbTo565", std::bind(KVXImageRgbTo565, _1, _2, _3, 0), 3, 2,
         [](const uint8_t* s, uint8_t* d) {
             // Green keeps six bits here, which moves red up to bit 11. White becomes 0xFFFF.
             const int v = (s[2] >> 3) | ((s[1] >> 2) << 5) | ((s[0] >> 3) << 11);
             d[0] = v & 0xFF, d[1] = v >> 8;
         }},
        {"BgrTo565", std::bind(KVXImageRgbTo565, _1, _2, _3, 1), 3, 2,
         [](const uint8_t* s, uint8_t* d) {
             const int v = (s[0] >> 3) | ((s[1] >> 2) << 5) | ((s[2] >> 3) << 11);
             d[0] = v & 0xFF, d[1] = v >> 8;
         }},
        {"RgbToYcrcb", std::bind(KVXImageRgbToYcc, _1, _2, _3, 0, 0), 3, 3,
         [](const uint8_t* s, uint8_t* d) { ycc(s, d, false, false); }},
        {"BgrToYuv", std::bind(KVXImageRgbToYcc, _1, _2, _3, 1, 1), 3, 3,
         [](const uint8_t* s, uint8_t* d) { ycc(s, d, true, true); }},
        {"RgbToYuv", std::bind(KVXImageRgbToYcc, _1, _2, _3, 0, 1), 3, 3,
         [](const uint8_t* s, uint8_t* d) { ycc(s, d, false, true); }},
        {"BgrToXyz", std::bind(KVXImageRgbToXyz, _1, _2, _3, 1), 3, 3,
         [](const uint8_t* s, uint8_t* d) { xyz(s, d, true); }},
        {"RgbToXyz", std::bind(KVXImageRgbToXyz, _1, _2, _3, 0), 3, 3,
         [](const uint8_t* s, uint8_t* d) { xyz(s, d, false); }},
        {"Nv21ToRgba", KVXImageNv21ToRgba, 0, 4, nullptr},
        {"Nv21ToRgb", KVXImageNv21ToRgb, 0, 3, nullptr},
        {"Nv21ToBgra", KVXImageNv21ToBgra, 0, 4, nullptr},
        {"Nv21ToBgr", KVXImageNv21ToBgr, 0, 3, nullptr},
    };
}

std::vector<uint8_t> expectedRow(const Case& c, const std::vector<uint8_t>& src, size_t count) {
    std::vector<uint8_t> out(count * c.outBytes);
    for (size_t i = 0; i < count; ++i) {
        if (c.pixel) {
            c.pixel(src.data() + i * c.inBytes, out.data() + i * c.outBytes);
            continue;
        }
        // The formula yields R, G, B, so red and blue are swapped afterwards for the Bgr outputs,
        // and four-byte outputs get an opaque alpha.
        uint8_t rgb[3];
        nv21(src.data(), count, i, rgb);
        const bool bgr = std::string(c.name).find("Bgr") != std::string::npos;
        uint8_t* d = out.data() + i * c.outBytes;
        d[0] = bgr ? rgb[2] : rgb[0], d[1] = rgb[1], d[2] = bgr ? rgb[0] : rgb[2];
        if (c.outBytes == 4) {
            d[3] = 255;
        }
    }
    return out;
}

} // namespace

// Block kernel plus per-pixel remainder equals the formula for every row length,
// and nothing past the row is written.
TEST(ImageConvertersTest, EveryRowLengthMatchesThePixelFormula) {
    std::mt19937 rng(5);
    for (const auto& c : cases()) {
        // Lengths 0 to 40 cover the empty row, rows shorter than a block, and every remainder
        // after blocks of 8 or 16 pixels.
        for (size_t count = 0; count <= 40; ++count) {
            // An odd row still carries a full last chroma pair: 5 pixels need 5 + 6 = 11 bytes.
            const size_t inBytes = c.inBytes == 0 ? count + (count + 1) / 2 * 2 : count * c.inBytes;
            std::vector<uint8_t> src(inBytes);
            for (auto& b : src) {
                b = (uint8_t)(rng() & 0xFF);
            }
            // Sixteen guard bytes follow the row and must still read 0xEE after the call.
            std::vector<uint8_t> out(count * c.outBytes + 16, 0xEE);
            c.convert(src.data(), out.data(), count);
            const auto expected = expectedRow(c, src, count);
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(out[i], expected[i]) << c.name << " count " << count << " byte " << i;
            }
            for (size_t i = expected.size(); i < out.size(); ++i) {
                ASSERT_EQ(out[i], 0xEE) << c.name << " wrote past count " << count;
            }
        }
    }
}

TEST(ImageConvertersTest, ValueTables) {
    using namespace std::placeholders;
    // 19 x 255 = 4845, and shifting by 6 gives 75.
    EXPECT_EQ(convertOne(KVXImageRgbToGray, {255, 0, 0}, 1), std::vector<uint8_t>({75}));
    EXPECT_EQ(convertOne(KVXImageRgbToGray, {255, 255, 255}, 1), std::vector<uint8_t>({255}));
    EXPECT_EQ(convertOne(std::bind(KVXImageRgbTo555, _1, _2, _3, 0), {255, 255, 255}, 2),
              std::vector<uint8_t>({0xFF, 0x7F}));
    EXPECT_EQ(convertOne(std::bind(KVXImageRgbTo565, _1, _2, _3, 0), {255, 255, 255}, 2),
              std::vector<uint8_t>({0xFF, 0xFF}));

    struct ColourCase {
        int bgrFlag, yuv;
        std::vector<uint8_t> rgb, expected;
    };
    // Expected values are luma followed by the two chroma channels. With yuv set, red gives 90 and
    // 255 instead of 255 and 85, since both the coefficients and the order of the channels differ.
    const std::vector<ColourCase> ycc = {
        {0, 0, {255, 255, 255}, {255, 128, 128}}, {0, 0, {0, 0, 0}, {0, 128, 128}},
        {0, 0, {255, 0, 0}, {76, 255, 85}},       {0, 0, {0, 255, 0}, {150, 21, 44}},
        {0, 0, {0, 0, 255}, {29, 107, 255}},      {0, 1, {255, 0, 0}, {76, 90, 255}},
        {0, 1, {0, 255, 0}, {150, 54, 0}},        {0, 1, {0, 0, 255}, {29, 239, 103}},
    };
    for (const auto& c : ycc) {
        EXPECT_EQ(convertOne(std::bind(KVXImageRgbToYcc, _1, _2, _3, 0, c.yuv), c.rgb, 3), c.expected);
        // The same colour given as BGR.
        std::vector<uint8_t> bgr = {c.rgb[2], c.rgb[1], c.rgb[0]};
        EXPECT_EQ(convertOne(std::bind(KVXImageRgbToYcc, _1, _2, _3, 1, c.yuv), bgr, 3), c.expected);
    }
    // White gives 242 in the first channel, and the third is clamped to 255.
    EXPECT_EQ(convertOne(std::bind(KVXImageRgbToXyz, _1, _2, _3, 0), {255, 255, 255}, 3),
              std::vector<uint8_t>({242, 255, 255}));
    EXPECT_EQ(convertOne(std::bind(KVXImageRgbToXyz, _1, _2, _3, 0), {255, 0, 0}, 3),
              std::vector<uint8_t>({105, 54, 5}));
    EXPECT_EQ(convertOne(std::bind(KVXImageRgbToXyz, _1, _2, _3, 0), {0, 0, 255}, 3),
              std::vector<uint8_t>({46, 18, 242}));

    struct HsvCase {
        std::vector<uint8_t> rgb, hsv, hsvFull;
    };
    // The hue is in degrees divided by 2, or scaled by 256 / 360 in the full-range column. For 10,
    // 20, 30 the maximum is 30 and the spread 20: saturation is 20 x 255 / 30 = 170 and the hue
    // 210 degrees, giving 105 or 149. Equal channels have no hue, so hue and saturation are 0.
    const std::vector<HsvCase> hsv = {
        {{255, 0, 0}, {0, 255, 255}, {0, 255, 255}},       {{0, 255, 0}, {60, 255, 255}, {85, 255, 255}},
        {{0, 0, 255}, {120, 255, 255}, {171, 255, 255}},   {{255, 255, 0}, {30, 255, 255}, {43, 255, 255}},
        {{255, 0, 255}, {150, 255, 255}, {213, 255, 255}}, {{10, 20, 30}, {105, 170, 30}, {149, 170, 30}},
        {{77, 77, 77}, {0, 0, 77}, {0, 0, 77}},            {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : hsv) {
        EXPECT_EQ(convertOne(std::bind(KVXImageRgbToHsv, _1, _2, _3, 0, 0), c.rgb, 3), c.hsv);
        EXPECT_EQ(convertOne(std::bind(KVXImageRgbToHsv, _1, _2, _3, 0, 1), c.rgb, 3), c.hsvFull);
        std::vector<uint8_t> bgr = {c.rgb[2], c.rgb[1], c.rgb[0]};
        EXPECT_EQ(convertOne(std::bind(KVXImageRgbToHsv, _1, _2, _3, 1, 0), bgr, 3), c.hsv);
    }

    struct YuvCase {
        uint8_t y, u, v;
        std::vector<uint8_t> rgb;
    };
    // Columns are Y, U, V, although the converter reads V before U. For 255, 255, 255 green is
    // (16320 - 37 x 127 - 25 x 127) >> 6 = 131, while red and blue clamp to 255.
    const std::vector<YuvCase> yuv = {{0, 128, 128, {0, 0, 0}},
                                      {255, 128, 128, {255, 255, 255}},
                                      {128, 128, 128, {128, 128, 128}},
                                      {255, 255, 255, {255, 131, 255}},
                                      {0, 0, 0, {0, 124, 0}}};
    for (const auto& c : yuv) {
        // One pixel: luma, then the pair V, U.
        EXPECT_EQ(convertOne(KVXImageNv21ToRgb, {c.y, c.v, c.u}, 3), c.rgb);
    }
}

// Each block kernel against its scalar form (the same function off ARM).
TEST(ImageConvertersTest, BlockKernelsEqualTheirScalarForms) {
    struct Unit {
        const char* name;
        ImageBlockFn unit, scalar;
        int inBytes, outBytes;
    };
// The macro builds the label and the name of the scalar function from the kernel's name, so each
// entry needs a counterpart with the Scalar suffix.
#define KVX_UNIT(n, i, o) {#n, n, n##Scalar, i, o}
    const Unit units[] = {
        KVX_UNIT(KVXImageGrayTo4Unit, 1, 4),       KVX_UNIT(KVXImageGrayTo3Unit, 1, 3),
        KVX_UNIT(KVXImageAddAlphaUnit, 3, 4),      KVX_UNIT(KVXImageSwapRB4Unit, 4, 4),
        KVX_UNIT(KVXImageDropAlphaSwapRBUnit, 4, 3), KVX_UNIT(KVXImageSwapRB3Unit, 3, 3),
        KVX_UNIT(KVXImageDropAlphaUnit, 4, 3),     KVX_UNIT(KVXImageRgbaToGrayUnit, 4, 1),
        KVX_UNIT(KVXImageBgraToGrayUnit, 4, 1),    KVX_UNIT(KVXImageRgbToGrayUnit, 3, 1),
        KVX_UNIT(KVXImageBgrToGrayUnit, 3, 1),     KVX_UNIT(KVXImageRgbTo555Unit, 3, 2),
        KVX_UNIT(KVXImageBgrTo555Unit, 3, 2),      KVX_UNIT(KVXImageRgbTo565Unit, 3, 2),
        KVX_UNIT(KVXImageBgrTo565Unit, 3, 2),
    };
#undef KVX_UNIT
    std::mt19937 rng(9);
    // Room for the largest case: 64 blocks of 8 pixels with 4 bytes each.
    std::vector<uint8_t> src(64 * 8 * 4);
    for (auto& b : src) {
        b = (uint8_t)(rng() & 0xFF);
    }
    for (size_t blocks : {0, 1, 2, 3, 5, 13, 64}) {
        for (const auto& u : units) {
            // Both buffers start with the same bytes and have 8 to spare, so comparing them whole
            // also catches a kernel that writes further than its counterpart.
            std::vector<uint8_t> a(blocks * 8 * u.outBytes + 8, 1), b(a.size(), 1);
            u.unit(src.data(), a.data(), blocks);
            u.scalar(src.data(), b.data(), blocks);
            ASSERT_EQ(a, b) << u.name << " blocks " << blocks;
        }
        int32_t w[9];
        for (auto& x : w) {
            // The remainder is taken while the value is unsigned and then shifted, which gives
            // coefficients from -10000 to 10000.
            x = (int32_t)(rng() % 20001) - 10000;
        }
        std::vector<uint8_t> a(blocks * 24 + 8, 1), b(a.size(), 1);
        KVXImageColorMatrixOffsetUnit(src.data(), a.data(), blocks, w);
        KVXImageColorMatrixOffsetUnitScalar(src.data(), b.data(), blocks, w);
        ASSERT_EQ(a, b) << "colour matrix with offset, blocks " << blocks;
        // The buffers are reused without a refill. They were just found equal, so any new
        // difference comes from this pair of calls.
        KVXImageColorMatrixUnit(src.data(), a.data(), blocks, w);
        KVXImageColorMatrixUnitScalar(src.data(), b.data(), blocks, w);
        ASSERT_EQ(a, b) << "colour matrix, blocks " << blocks;
        // An NV21 block covers 16 pixels and reads 16 luma plus 16 chroma bytes. 64 blocks need
        // exactly the 2048 bytes of src, so that size still runs.
        if (blocks == 0 || blocks * 16 * 2 > src.size()) {
            continue;
        }
        const ImageNv21BlockFn nv[4][2] = {{KVXImageNv21ToRgbaUnit, KVXImageNv21ToRgbaUnitScalar},
                                            {KVXImageNv21ToRgbUnit, KVXImageNv21ToRgbUnitScalar},
                                            {KVXImageNv21ToBgraUnit, KVXImageNv21ToBgraUnitScalar},
                                            {KVXImageNv21ToBgrUnit, KVXImageNv21ToBgrUnitScalar}};
        for (int f = 0; f < 4; ++f) {
            // 64 bytes per block fit sixteen four-byte pixels. Three-byte kernels need only 48,
            // and what they leave untouched has to match as well.
            std::vector<uint8_t> x(blocks * 64, 1), y(x.size(), 1);
            nv[f][0](src.data(), x.data(), blocks, src.data() + blocks * 16);
            nv[f][1](src.data(), y.data(), blocks, src.data() + blocks * 16);
            ASSERT_EQ(x, y) << "nv21 kernel " << f << " blocks " << blocks;
        }
    }
}

// Blue passes 16 bits only for luma 255 with U 255: the block path must still give 255.
TEST(ImageConvertersTest, Nv21BlocksAtTheExtremes) {
    // Each entry is luma, V, U. The first one takes blue to 16320 + 130 x 127 = 32830, just above
    // the signed 16-bit limit of 32767.
    const uint8_t levels[][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 255}, {255, 255, 0}};
    for (const auto& l : levels) {
        // 32 pixels are two whole blocks of 16, leaving no remainder for a per-pixel path to
        // handle.
        std::vector<uint8_t> row(32 + 32);
        for (int i = 0; i < 32; ++i) {
            row[i] = l[0];
        }
        for (int j = 0; j < 16; ++j) {
            row[32 + 2 * j] = l[1], row[32 + 2 * j + 1] = l[2];
        }
        std::vector<uint8_t> out(32 * 3);
        KVXImageNv21ToRgb(row.data(), out.data(), 32);
        uint8_t expected[3];
        // All pixels in the row are the same, so the formula for pixel 0 gives the expected value
        // for each of them.
        nv21(row.data(), 32, 0, expected);
        for (int i = 0; i < 32; ++i) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(out[i * 3 + c], expected[c]) << (int)l[0] << " " << (int)l[1] << " " << (int)l[2];
            }
        }
    }
}
