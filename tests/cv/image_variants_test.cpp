#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <algorithm>
#include <random>
#include <vector>
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/Backend.hpp"
#include "cv/ImageVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;
using CV::Point;

using ImageVariantTest = kvxtest::VariantTest<ImageKernelSet>;
KVX_INSTANTIATE_VARIANTS(ImageVariantTest, KVXImageFamily());

// The kernel tests leave the image family to this program.
TEST(ImageVariants, TheImageFamilyHasItsTesterHere) {
    const auto missing = kvxtest::familiesWithoutTester();
    EXPECT_EQ(std::count(missing.begin(), missing.end(), "image"), 0);
}

// Runs of every tail length over images narrow and wide, with lines inside,
// across the right and lower edges, far outside, whole and fractional, and NaN.
TEST_P(ImageVariantTest, Bilinear3EqualsScalar) {
    struct Size {
        int w, h, pad;
    };
    const Size sizes[] = {{1, 1, 0}, {2, 3, 0}, {3, 2, 5}, {37, 23, 0}, {200, 9, 7}};
    std::mt19937 rng(31);
    for (const auto& size : sizes) {
        const size_t stride = (size_t)size.w * 3 + size.pad;
        std::vector<uint8_t> img(stride * size.h);
        for (auto& b : img) {
            b = (uint8_t)(rng() & 0xFF);
        }
        std::uniform_real_distribution<float> px(-5.0f, size.w + 5.0f), py(-3.0f, size.h + 3.0f);
        std::uniform_real_distribution<float> step(-1.5f, 1.5f);
        for (int trial = 0; trial < 400; ++trial) {
            const size_t count = trial % 67;
            Point pts[2] = {{px(rng), py(rng)}, {step(rng), step(rng) * 0.3f}};
            switch (trial % 6) {
                case 0: pts[1].mY = 0; break;                                            // along a row
                case 1: pts[0].set(floorf(pts[0].mX), floorf(pts[0].mY)), pts[1].set(1, 0); break; // whole
                case 2: pts[1].set(0.731f, 0.01f); break;                                 // every pixel mixed
                case 3: pts[0].set(-40.0f, pts[0].mY); pts[1].set(2.5f, 0.0f); break;    // from far left
                default: break;
            }
            if (trial == 17) {
                pts[0].mY = NAN;
            }
            if (trial == 23) {
                pts[1].mX = INFINITY;
            }
            std::vector<uint8_t> got(count * 3 + 8, 0xCD), want(got.size(), 0xCD);
            kernels().sampleBilinear3(img.data(), got.data(), pts, count, size.w - 1, size.h - 1, stride);
            generic().sampleBilinear3(img.data(), want.data(), pts, count, size.w - 1, size.h - 1, stride);
            ASSERT_EQ(got, want) << variantName() << " " << size.w << "x" << size.h << " trial " << trial;
        }
    }
}

// Bit patterns of the floats, every length 0..40, means and normals that make
// each subtraction and product round, a NaN mean and an infinite normal.
TEST_P(ImageVariantTest, RgbToFloatC4EqualsScalar) {
    std::mt19937 rng(3);
    const float cases[3][2][4] = {
        {{10.3f, 127.77f, 0.1f, 99.0f}, {0.0173f, 1.1f, -3.7f, 5.0f}},
        {{103.94f, 116.78f, 123.68f, 0.0f}, {0.017f, 0.017f, 0.017f, 0.0f}},
        {{NAN, -0.0f, 255.0f, 1.0f}, {1.0f, INFINITY, -0.0f, 2.0f}},
    };
    for (const auto& c : cases) {
        for (size_t count = 0; count <= 40; ++count) {
            std::vector<uint8_t> src(count * 3);
            for (auto& b : src) {
                b = (uint8_t)(rng() & 0xFF);
            }
            std::vector<float> got(count * 4 + 4, -1.0f), want(got.size(), -1.0f);
            kernels().rgbToFloatC4(src.data(), got.data(), c[0], c[1], count);
            generic().rgbToFloatC4(src.data(), want.data(), c[0], c[1], count);
            ASSERT_EQ(0, memcmp(got.data(), want.data(), got.size() * sizeof(float)))
                << variantName() << " count " << count;
        }
    }
}

// Every block count up to 9, beside and in place, writing nothing past the blocks.
TEST_P(ImageVariantTest, SwapRB3EqualsScalar) {
    std::mt19937 rng(9);
    for (size_t blocks = 0; blocks <= 9; ++blocks) {
        std::vector<uint8_t> src(blocks * 24 + 5);
        for (auto& b : src) {
            b = (uint8_t)(rng() & 0xFF);
        }
        std::vector<uint8_t> got(src.size(), 0xAB), want(src.size(), 0xAB);
        kernels().swapRB3(src.data(), got.data(), blocks);
        generic().swapRB3(src.data(), want.data(), blocks);
        ASSERT_EQ(got, want) << variantName() << " blocks " << blocks;
        std::vector<uint8_t> inPlace = src;
        kernels().swapRB3(inPlace.data(), inPlace.data(), blocks);
        generic().swapRB3(src.data(), src.data(), blocks);
        ASSERT_EQ(inPlace, src) << variantName() << " in place, blocks " << blocks;
    }
}

// Selecting a configuration switches every family of the table, cv/'s image
// family included, so a run labelled with a variant runs that variant.
TEST(ImageFamily, SelectingKernelsSwitchesEveryFamily) {
    ensureEngineRegistered();
    const KVXFeatureSet processor = kvxtest::processorFeatures();
    for (KVXFeatureSet features : {KVXFeatureSet(0), processor}) {
        SCOPED_TRACE(KVXFeatureNames(features));
        KVXSelectCPUKernels(features);
        const CPUKernelTable* table = KVXGetCPUKernelTable();
        EXPECT_EQ(&KVXImageKernels(), &KVXImageFamily().select(features).kernels);
        EXPECT_EQ(table->imageKernels, &KVXImageFamily().select(features).kernels);
        EXPECT_EQ(table->poolKernels, &KVXPoolFamily().select(features).kernels);
        EXPECT_EQ(table->matMulKernels, &KVXMatMulFamily().select(features).kernels);
        EXPECT_EQ(table->gemmInt8Kernels, &KVXGemmInt8Family().select(features).kernels);
    }
    EXPECT_STREQ(KVXImageFamily().select(0).name, "scalar");
}
