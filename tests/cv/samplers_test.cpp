#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <vector>
#include "cv/ImageKernels.hpp"
#include "cv/ImageSampleRgb.hpp"

using namespace VostraKVX;
using CV::Point;

namespace {

typedef void (*Sampler)(const uint8_t*, uint8_t*, Point*, size_t, size_t, size_t, size_t, size_t, size_t);

// A 6 x 4 image of `bpp` bytes whose pixel (x, y) holds 10 x + 3 ... in every channel c: v + c.
std::vector<uint8_t> ramp(int bpp, int w, int h, int scaleX) {
    std::vector<uint8_t> img((size_t)w * h * bpp);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < bpp; ++c) {
                img[((size_t)y * w + x) * bpp + c] = (uint8_t)(10 + scaleX * x + 50 * y + c);
            }
        }
    }
    return img;
}

std::vector<uint8_t> sampleAt(Sampler f, const std::vector<uint8_t>& img, int bpp, int w, int h, float x, float y) {
    Point pts[2] = {{x, y}, {0, 0}};
    std::vector<uint8_t> out(bpp);
    f(img.data(), out.data(), pts, 0, 1, 1, w, h, (size_t)w * bpp);
    return out;
}

} // namespace

TEST(ImageSamplersTest, NearestRounding) {
    auto gray = ramp(1, 6, 4, 10);
    // Halves to even in the 1-byte kernel, away from zero elsewhere.
    EXPECT_EQ(sampleAt(KVXImageSampleNearest1, gray, 1, 6, 4, 2.5f, 0)[0], 30);
    EXPECT_EQ(sampleAt(KVXImageSampleNearest1, gray, 1, 6, 4, 3.5f, 0)[0], 50);
    auto rgb = ramp(3, 6, 4, 10);
    auto rgba = ramp(4, 6, 4, 10);
    EXPECT_EQ(sampleAt(KVXImageSampleNearest3, rgb, 3, 6, 4, 2.5f, 0)[0], 40);
    EXPECT_EQ(sampleAt(KVXImageSampleNearest4, rgba, 4, 6, 4, 2.5f, 0)[0], 40);
    // Clamped to the image on every side.
    EXPECT_EQ(sampleAt(KVXImageSampleNearest4, rgba, 4, 6, 4, -7.0f, -3.0f)[0], 10);
    EXPECT_EQ(sampleAt(KVXImageSampleNearest3, rgb, 3, 6, 4, 40.0f, 9.0f)[2], 10 + 50 + 150 + 2);
}

TEST(ImageSamplersTest, BilinearTruncatesExceptForThreeBytes) {
    // Halfway between 10 and 13: 11.5 truncated for 1 and 4 bytes, rounded for 3.
    for (int bpp : {1, 3, 4}) {
        std::vector<uint8_t> img(2 * bpp * 2);
        for (int c = 0; c < bpp; ++c) {
            img[c] = 10, img[bpp + c] = 13, img[2 * bpp + c] = 10, img[3 * bpp + c] = 13;
        }
        Sampler f = bpp == 1 ? KVXImageSampleBilinear1 : (bpp == 3 ? KVXImageSampleBilinear3 : KVXImageSampleBilinear4);
        auto v = sampleAt(f, img, bpp, 2, 2, 0.5f, 0.0f);
        for (int c = 0; c < bpp; ++c) {
            EXPECT_EQ(v[c], bpp == 3 ? 12 : 11) << bpp;
        }
    }
    auto rgba = ramp(4, 6, 4, 10);
    auto rgb = ramp(3, 6, 4, 10);
    // On a pixel: the pixel itself.
    EXPECT_EQ(sampleAt(KVXImageSampleBilinear4, rgba, 4, 6, 4, 3, 2)[1], 10 + 30 + 100 + 1);
    EXPECT_EQ(sampleAt(KVXImageSampleBilinear3, rgb, 3, 6, 4, 5, 3)[2], 10 + 50 + 150 + 2);
    // Outside in x: the edge column, still interpolated in y (rows 50 apart, fy 0.5).
    EXPECT_EQ(sampleAt(KVXImageSampleBilinear4, rgba, 4, 6, 4, -4.0f, 1.5f)[0], 10 + 75);
    // Outside in both: the corner exactly.
    EXPECT_EQ(sampleAt(KVXImageSampleBilinear3, rgb, 3, 6, 4, 99.0f, 99.0f)[0], 10 + 50 + 150);
}

// The comparison clamp and the truncating rounding against fminf / fmaxf and
// roundf: a few ulps around every half and whole number of 0..256 (where the
// rounding of v + 0.5 would go wrong), random values, and the special ones.
TEST(ImageSamplersTest, ClampAndRoundingEqualLibm) {
    std::vector<float> values = {0.0f, -0.0f, 1e-45f, 0.49999997f, 0.5f, 0.50000006f, 8388607.5f, 8388608.0f,
                                 16777217.0f, 2147483520.0f, -1.0f, -1e30f, 1e30f, INFINITY, -INFINITY, NAN};
    for (int k = 0; k <= 512; ++k) {
        float v = 0.5f * (float)k;
        for (int i = 0; i < 4; ++i) {
            v = nextafterf(v, -1.0f);
        }
        for (int i = 0; i < 9; ++i, v = nextafterf(v, 1000.0f)) {
            values.push_back(v);
        }
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> any(-300.0f, 300.0f);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(any(rng));
    }
    for (float limit : {0.0f, 1.0f, 255.0f, 479.0f, 2147483520.0f}) {
        for (float v : values) {
            const float expected = fminf(fmaxf(v, 0.0f), limit), got = clampToRange(v, limit);
            ASSERT_EQ(expected, got) << v << " limit " << limit;
            ASSERT_FALSE(signbit(got)) << v;
            ASSERT_EQ((size_t)roundf(expected), roundHalfAway(got)) << v << " limit " << limit;
        }
    }
}

// The vector kernels against the scalar ones on random lines, including
// points far outside the image, NaN and runs of every tail length.
TEST(ImageSamplersTest, VectorKernelsEqualTheScalarOnes) {
    struct Unit {
        const char* name;
        ImageSampleUnitFn unit, scalar;
        int bpp;
    };
    const Unit units[] = {
        {"nearest1", KVXImageSampleNearest1Unit, KVXImageSampleNearest1UnitScalar, 1},
        {"nearest4", KVXImageSampleNearest4Unit, KVXImageSampleNearest4UnitScalar, 4},
        {"bilinear1", KVXImageSampleBilinear1Unit, KVXImageSampleBilinear1UnitScalar, 1},
        {"bilinear4", KVXImageSampleBilinear4Unit, KVXImageSampleBilinear4UnitScalar, 4},
        {"bilinear3", KVXImageSampleBilinear3Unit, KVXImageSampleBilinear3UnitScalar, 3},
    };
    const int w = 37, h = 23;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> pos(-10.0f, 50.0f), step(-3.0f, 3.0f);
    for (const auto& u : units) {
        std::vector<uint8_t> img((size_t)w * h * u.bpp);
        for (auto& b : img) {
            b = (uint8_t)(rng() & 0xFF);
        }
        for (int trial = 0; trial < 300; ++trial) {
            const size_t count = trial % 41;
            Point pts[2] = {{pos(rng), pos(rng)}, {step(rng), step(rng)}};
            if (trial % 7 == 0) {
                pts[1].mY = 0; // whole rows
            }
            if (trial % 11 == 0) {
                pts[0].set(floorf(pts[0].mX), floorf(pts[0].mY)), pts[1].set(2, 0); // whole positions
            }
            if (trial == 13) {
                pts[0].mX = NAN;
            }
            std::vector<uint8_t> a(count * u.bpp + 4, 0xCC), b(a.size(), 0xCC);
            u.unit(img.data(), a.data(), pts, count, w - 1, h - 1, (size_t)w * u.bpp);
            u.scalar(img.data(), b.data(), pts, count, w - 1, h - 1, (size_t)w * u.bpp);
            ASSERT_EQ(a, b) << u.name << " trial " << trial;
        }
    }
}

namespace {

// One picture as NV21, NV12 and I420 (w x h luma, chroma at half resolution).
struct Yuv {
    int w, h;
    std::vector<uint8_t> nv21, nv12, i420;
};

Yuv makeYuv(int w, int h, unsigned seed) {
    Yuv y{w, h, {}, {}, {}};
    std::mt19937 rng(seed);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> luma((size_t)w * h), u((size_t)cw * ch), v(u.size());
    for (auto& b : luma) b = (uint8_t)(rng() & 0xFF);
    for (auto& b : u) b = (uint8_t)(rng() & 0xFF);
    for (auto& b : v) b = (uint8_t)(rng() & 0xFF);
    y.nv21 = y.nv12 = y.i420 = luma;
    for (size_t i = 0; i < u.size(); ++i) {
        y.nv21.push_back(v[i]), y.nv21.push_back(u[i]);
        y.nv12.push_back(u[i]), y.nv12.push_back(v[i]);
    }
    y.i420.insert(y.i420.end(), u.begin(), u.end());
    y.i420.insert(y.i420.end(), v.begin(), v.end());
    return y;
}

} // namespace

TEST(ImageSamplersTest, YuvSourcesGiveTheSameRow) {
    auto yuv = makeYuv(15, 9, 4);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> pos(-3.0f, 17.0f), step(-2.0f, 2.0f);
    for (int trial = 0; trial < 100; ++trial) {
        const size_t capacity = 1 + trial % 20, sta = trial % 3 < (int)capacity ? trial % 3 : 0;
        const size_t count = capacity - sta;
        Point pts[2] = {{pos(rng), pos(rng) * 0.5f}, {step(rng), step(rng) * 0.2f}};
        std::vector<uint8_t> a(capacity * 2 + 2, 0), b(a.size(), 0), c(a.size(), 0);
        KVXImageSampleNv21(yuv.nv21.data(), a.data(), pts, sta, count, capacity, 15, 9, 0);
        KVXImageSampleNv12(yuv.nv12.data(), b.data(), pts, sta, count, capacity, 15, 9, 0);
        KVXImageSampleI420(yuv.i420.data(), c.data(), pts, sta, count, capacity, 15, 9, 0);
        ASSERT_EQ(a, b) << trial;
        ASSERT_EQ(a, c) << trial;
    }
    // Row copies under the identity.
    for (size_t x : {0, 2, 4}) {
        for (size_t count : {1, 6, 11}) {
            if (x + count > 15) continue;
            Point pts[2] = {{(float)x, 5}, {1, 0}};
            std::vector<uint8_t> a(count * 2 + 2, 0), b(a.size(), 0), c(a.size(), 0), d(a.size(), 0);
            KVXImageCopyRowNv21(yuv.nv21.data(), a.data(), pts, 0, count, count, 15, 9, 0);
            KVXImageCopyRowNv12(yuv.nv12.data(), b.data(), pts, 0, count, count, 15, 9, 0);
            KVXImageCopyRowI420(yuv.i420.data(), c.data(), pts, 0, count, count, 15, 9, 0);
            KVXImageSampleNv21(yuv.nv21.data(), d.data(), pts, 0, count, count, 15, 9, 0);
            EXPECT_EQ(a, b);
            EXPECT_EQ(a, c);
            // Luma of the copy equals nearest sampling at whole positions.
            EXPECT_TRUE(std::equal(a.begin(), a.begin() + count, d.begin()));
        }
    }
}

TEST(ImageSamplersTest, Nv21ChromaPairs) {
    auto yuv = makeYuv(16, 8, 6);
    const uint8_t* chroma = yuv.nv21.data() + 16 * 8;
    // An odd run of 7 pixels writes 4 pairs and nothing after them.
    Point pts[2] = {{0, 2}, {1, 0}};
    std::vector<uint8_t> out(7 + 8 + 4, 0xAB);
    KVXImageSampleNv21(yuv.nv21.data(), out.data(), pts, 0, 7, 7, 16, 8, 0);
    EXPECT_EQ(out[7 + 7], chroma[16 + 7]);
    EXPECT_EQ(out[7 + 8], 0xAB);
    // Step (2, 0): pair j from chroma column round(x0 / 2 - 0.005 + 2 j).
    const float x0 = 3.0f;
    Point half[2] = {{x0, 4}, {2, 0}};
    std::vector<uint8_t> row(4 + 4, 0);
    KVXImageSampleNv21(yuv.nv21.data(), row.data(), half, 0, 4, 4, 16, 8, 0);
    for (int j = 0; j < 2; ++j) {
        const int column = (int)roundf(x0 / 2 - 0.005f + 2 * j);
        EXPECT_EQ(row[4 + 2 * j], chroma[2 * 16 + 2 * column]) << j;
        EXPECT_EQ(row[4 + 2 * j + 1], chroma[2 * 16 + 2 * column + 1]) << j;
    }
}
