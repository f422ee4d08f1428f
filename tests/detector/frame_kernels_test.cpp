#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "detector/DetectorUtils.hpp"
#include "detector/kernels/FrameKernels.hpp"

using quil::FrameKernelSet;

namespace {

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

// This processor's variants of the frame family, each against the scalar one.
class FrameVariantTest : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        if ((quil::frameKernelFeatures() & variant().needs) != variant().needs) {
            GTEST_SKIP() << "this processor lacks the features of " << variant().name;
        }
    }
    const quil::FrameKernelVariant& variant() const {
        return quil::frameKernelFamily().variants[GetParam()];
    }
};

INSTANTIATE_TEST_SUITE_P(Variants, FrameVariantTest,
                         ::testing::Range<size_t>(0, quil::frameKernelFamily().count),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(quil::frameKernelFamily().variants[info.param].name);
                         });

} // namespace

// Rows of every length up to three vector blocks and some, the rest finished
// per pixel as the conversion does: bit for bit the per-pixel result.
TEST_P(FrameVariantTest, Nv21RowsEqualScalarRows) {
    for (int w = 1; w <= 100; ++w) {
        const std::vector<uint8_t> luma = randomBytes(w, w), chroma = randomBytes(w + 1, 1000 + w);
        std::vector<uint8_t> got(3 * w, 0), ref(3 * w, 1);
        const int done = variant().kernels.nv21Row(luma.data(), chroma.data(), w, got.data());
        ASSERT_TRUE(done >= 0 && done <= w) << done;
        quil::nv21RowScalar(luma.data(), chroma.data(), chroma.data() + chroma.size(), done, w, got.data());
        quil::nv21RowScalar(luma.data(), chroma.data(), chroma.data() + chroma.size(), 0, w, ref.data());
        ASSERT_EQ(ref, got) << "width " << w;
    }
}

// Every turn of frames whose planes hit every block tail, against the scalar form.
TEST_P(FrameVariantTest, TurnsEqualScalarTurns) {
    const FrameKernelSet& scalar = quil::frameKernelFamily().generic().kernels;
    for (int w : {2, 14, 16, 18, 32, 34, 50, 64, 96, 130}) {
        for (int h : {2, 16, 30, 48, 66, 144}) {
            const std::vector<uint8_t> frame = randomBytes((size_t)w * h * 3 / 2, w * 1000 + h);
            for (int rotation : {0, 90, 180, 270}) {
                std::vector<uint8_t> got(frame.size(), 1), ref(frame.size(), 2);
                quil::turnNv21(frame.data(), got.data(), w, h, rotation, variant().kernels);
                quil::turnNv21(frame.data(), ref.data(), w, h, rotation, scalar);
                ASSERT_EQ(ref, got) << w << "x" << h << " by " << rotation;
            }
        }
    }
}

// The family's choice for each feature set.
TEST(FrameKernels, ChoosesByFeatures) {
    const auto& family = quil::frameKernelFamily();
    EXPECT_STREQ("scalar", family.select(0).name);
#if defined(__x86_64__)
    EXPECT_STREQ("avx2", family.select(quil::FRAME_FEATURE_AVX2).name);
#elif defined(__aarch64__)
    EXPECT_STREQ("neon", family.select(quil::FRAME_FEATURE_NEON).name);
#endif
    EXPECT_EQ(&family.select(quil::frameKernelFeatures()).kernels, &quil::frameKernels());
}
