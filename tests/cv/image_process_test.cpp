#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <random>
#include <vector>
#include <VostraKVX/ImageProcess.hpp>
#include "core/TensorUtils.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using CV::ImageProcess;

namespace {

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = (uint8_t)(rng() & 0xFF);
    }
    return v;
}

// Bilinear sample of one RGB channel as the 3-byte sampler defines it.
uint8_t bilinearRgb(const std::vector<uint8_t>& src, int iw, int ih, float x, float y, int c) {
    x = std::min(std::max(x, 0.0f), (float)(iw - 1));
    y = std::min(std::max(y, 0.0f), (float)(ih - 1));
    const int x0 = (int)floorf(x), x1 = (int)ceilf(x), y0 = (int)floorf(y), y1 = (int)ceilf(y);
    const float fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy) { return (float)src[((size_t)yy * iw + xx) * 3 + c]; };
    float v = (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x1, y0) + (1 - fx) * fy * at(x0, y1) +
              fx * fy * at(x1, y1);
    v = std::min(std::max(v, 0.0f), 255.0f);
    return (uint8_t)roundf(v);
}

} // namespace

// The detector's road: RGB frame, scale 2, BGR float NCHW through NC4HW4 staging.
TEST(ImageProcessTest, DetectorRoadGivesNormalisedBgrPlanes) {
    const int iw = 640, ih = 480, ow = 320, oh = 240;
    auto src = randomBytes((size_t)iw * ih * 3, 7);
    ImageProcess::Config config;
    config.filter = ImageProcess::BILINEAR;
    config.srcFormat = CV::RGB;
    config.dstFormat = CV::BGR;
    config.edge = ImageProcess::FILL;
    const float mean[3] = {103.94f, 116.78f, 123.68f};
    const float scale[3] = {0.017f, 0.0175f, 0.0171f};
    for (int i = 0; i < 3; ++i) {
        config.mean[i] = mean[i];
        config.scale[i] = scale[i];
    }
    std::unique_ptr<ImageProcess> process(ImageProcess::create(config));
    CV::Matrix m;
    m.setScale(2.0f, 2.0f);
    process->setMatrix(m);
    std::unique_ptr<Tensor> dest(Tensor::create<float>({1, 3, oh, ow}, nullptr, Tensor::DIMENSION_NCHW));
    ASSERT_EQ(TensorUtils::getDescribe(dest.get())->format, KVX_DATA_FORMAT_NCHW);
    ASSERT_EQ(process->convert(src.data(), iw, ih, 0, dest.get()), ERROR_NONE);
    const float* out = dest->host<float>();
    int mismatches = 0;
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            for (int plane = 0; plane < 3; ++plane) {
                const int rgbChannel = 2 - plane;
                const uint8_t v = bilinearRgb(src, iw, ih, 2.0f * x, 2.0f * y, rgbChannel);
                const float expected = ((float)v - mean[plane]) * scale[plane];
                if (out[((size_t)plane * oh + y) * ow + x] != expected) {
                    ++mismatches;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ImageProcessTest, RefusalsLeaveTheDestinationUntouched) {
    std::unique_ptr<ImageProcess> process(ImageProcess::create(CV::RGB, CV::BGRA));
    std::vector<uint8_t> src(16 * 16 * 3, 9);
    std::unique_ptr<Tensor> dest(Tensor::create<uint8_t>({1, 8, 8, 4}, nullptr, Tensor::DIMENSION_NHWC));
    memset(dest->host<void>(), 0x5A, dest->size());
    EXPECT_EQ(process->convert(src.data(), 16, 16, 0, dest.get()), ERROR_INPUT_DATA);
    std::string printed = kvxtest::captureStdout([&]() {
        EXPECT_EQ(process->convert(nullptr, 16, 16, 0, dest.get()), ERROR_INPUT_DATA);
    });
    EXPECT_NE(printed.find("null dest or source for image process"), std::string::npos);
    for (int i = 0; i < dest->size(); ++i) {
        ASSERT_EQ(dest->host<uint8_t>()[i], 0x5A);
    }
    std::unique_ptr<Tensor> noMemory(Tensor::createDevice<float>({1, 3, 8, 8}));
    printed = kvxtest::captureStdout([&]() {
        EXPECT_EQ(process->convert(src.data(), 16, 16, 0, noMemory.get()), ERROR_INPUT_DATA);
    });
    EXPECT_NE(printed.find("Invalid Tensor, the session may not be ready"), std::string::npos);
}
