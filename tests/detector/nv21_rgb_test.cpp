#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "detector/DetectorUtils.hpp"

namespace {

// The conversion exactly as its formula reads, one pixel at a time.
void referenceNv21(const std::vector<uint8_t>& f, int w, int h, std::vector<uint8_t>& out) {
    auto limit = [](int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int r = 0; r < h; ++r) {
        for (int i = 0; i < w; ++i) {
            const size_t p = (size_t)r * w + i;
            const size_t pair = (size_t)w * (h + r / 2) + (i - i % 2);
            const int y = f[p], c0 = f[pair] - 128, c1 = f[pair + 1] - 128;
            out[3 * p] = limit(y + ((443 * c0) >> 8));
            out[3 * p + 1] = limit(y - ((86 * c0 + 179 * c1) >> 8));
            out[3 * p + 2] = limit(y + ((351 * c1) >> 8));
        }
    }
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

} // namespace

TEST(Nv21ToRgb, ValueTable) {
    struct Case {
        uint8_t y, c0, c1;
        uint8_t r, g, b;
    };
    const Case cases[] = {
        {128, 128, 128, 128, 128, 128},
        {0, 0, 0, 0, 133, 0},
        {255, 255, 255, 255, 124, 255},
        {100, 200, 50, 224, 131, 0},
    };
    for (const Case& c : cases) {
        // A 2 x 2 frame: four equal luma bytes and one chroma pair.
        const std::vector<uint8_t> frame = {c.y, c.y, c.y, c.y, c.c0, c.c1};
        std::vector<uint8_t> out(12, 7);
        ASSERT_EQ(0, jimgutil_NV212RGB(frame.data(), 6, 2, 2, out.data(), 12));
        std::vector<uint8_t> expect(12);
        referenceNv21(frame, 2, 2, expect);
        EXPECT_EQ(expect, out);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(c.r, out[3 * p]) << (int)c.y << " " << (int)c.c0 << " " << (int)c.c1;
            EXPECT_EQ(c.g, out[3 * p + 1]);
            EXPECT_EQ(c.b, out[3 * p + 2]);
        }
    }
}

TEST(Nv21ToRgb, RefusalsWriteNothing) {
    const int w = 640, h = 480, size = w * h * 3 / 2, outSize = w * h * 3;
    std::vector<uint8_t> frame(size, 128), out(outSize, 9);
    EXPECT_EQ(-1, jimgutil_NV212RGB(nullptr, size, w, h, out.data(), outSize));
    EXPECT_EQ(-1, jimgutil_NV212RGB(frame.data(), size, w, h, nullptr, outSize));
    EXPECT_EQ(-2, jimgutil_NV212RGB(frame.data(), size - 1, w, h, out.data(), outSize));
    EXPECT_EQ(-3, jimgutil_NV212RGB(frame.data(), size, w, h, out.data(), outSize - 1));
    // The products are taken in 64 bits: sizes whose byte counts wrap an int never match.
    EXPECT_EQ(-2, jimgutil_NV212RGB(frame.data(), size, 65536, 65536, out.data(), outSize));
    EXPECT_EQ(0, jimgutil_NV212RGB(frame.data(), 0, w, 0, out.data(), 0));
    EXPECT_EQ(std::vector<uint8_t>(outSize, 9), out);
}

TEST(Nv21ToRgb, WholeFramesMatchTheFormula) {
    for (int w : {2, 16, 18, 33, 64, 100}) {
        for (int h : {2, 4, 6}) {
            const int size = w * h * 3 / 2;
            // Odd widths: the formula reads one byte past the last chroma row, so
            // the frame is checked without its last pixel column.
            std::vector<uint8_t> frame = randomBytes(size + 1, w * 31 + h);
            std::vector<uint8_t> out(w * h * 3), expect(w * h * 3);
            ASSERT_EQ(0, jimgutil_NV212RGB(frame.data(), size, w, h, out.data(), w * h * 3));
            referenceNv21(frame, w, h, expect);
            const int checkedColumns = w % 2 ? w - 1 : w;
            for (int r = 0; r < h; ++r) {
                for (int i = 0; i < checkedColumns * 3; ++i) {
                    ASSERT_EQ(expect[r * w * 3 + i], out[r * w * 3 + i]) << w << "x" << h << " row " << r;
                }
            }
        }
    }
}

// Frames whose chroma runs short (odd sizes) convert without reading past their end.
TEST(Nv21ToRgb, OddFramesStayInsideTheirBytes) {
    for (int w : {1, 3, 17}) {
        for (int h : {1, 3, 5}) {
            const int size = w * h * 3 / 2;
            std::vector<uint8_t> frame = randomBytes(size, w + h);
            std::vector<uint8_t> out(w * h * 3);
            EXPECT_EQ(0, jimgutil_NV212RGB(frame.data(), size, w, h, out.data(), w * h * 3));
        }
    }
}
