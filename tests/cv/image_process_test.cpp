/*
 * Exercises the public image interface: converting into tensors and raw buffers, creating
 * processors and image tensors, and drawing runs. Expected pixels come from a small bilinear
 * model, from a second path through a packed tensor, or from values worked out by hand. The
 * refusal tests fill the destination with a known byte first and check afterwards that it is still
 * there. A processor keeps its config, matrix and draw mode between calls, and several tests reuse
 * one object on purpose.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <random>
#include <vector>
#include <VostraKVX/ImageProcess.hpp>
#include "backend/cpu/CPUTensorConverter.hpp"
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
    // Clamping comes first, so that both neighbours from floor and ceil stay inside the image. At
    // a whole coordinate they are the same pixel and the fraction is 0.
    x = std::min(std::max(x, 0.0f), (float)(iw - 1));
    y = std::min(std::max(y, 0.0f), (float)(ih - 1));
    const int x0 = (int)floorf(x), x1 = (int)ceilf(x), y0 = (int)floorf(y), y1 = (int)ceilf(y);
    const float fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy) { return (float)src[((size_t)yy * iw + xx) * 3 + c]; };
    // The result is later compared exactly. Example: x = 1.25 between bytes 100 and 200 gives 0.75
    // * 100 + 0.25 * 200 = 125. A half is rounded away from zero by roundf.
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
    // In the order of the destination planes, so the first entry belongs to blue.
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
    // If the tensor were not planar, the conversion would not need the staging this test is about.
    ASSERT_EQ(TensorUtils::getDescribe(dest.get())->format, KVX_DATA_FORMAT_NCHW);
    // Stride 0 stands for rows without padding, here 640 * 3 = 1920 bytes.
    ASSERT_EQ(process->convert(src.data(), iw, ih, 0, dest.get()), ERROR_NONE);
    const float* out = dest->host<float>();
    int mismatches = 0;
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            for (int plane = 0; plane < 3; ++plane) {
                // Plane 0 is blue, which is channel 2 of the RGB source; plane 2 is red, channel
                // 0.
                const int rgbChannel = 2 - plane;
                // The coordinates are whole, at most 638 and 478, so each sample equals one source
                // byte and the floats can be compared exactly. A byte of 200 in plane 0 gives (200
                // - 103.94) * 0.017, about 1.633.
                const uint8_t v = bilinearRgb(src, iw, ih, 2.0f * x, 2.0f * y, rgbChannel);
                const float expected = ((float)v - mean[plane]) * scale[plane];
                // Mismatches are counted, so a broken conversion gives one failure and not up to
                // 320 * 240 * 3 = 230400.
                if (out[((size_t)plane * oh + y) * ow + x] != expected) {
                    ++mismatches;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// A one-image float NCHW destination receives, bit for bit, what converting
// into a packed tensor and then changing its layout gives.
TEST(ImageProcessTest, PlanarDestinationEqualsPackedThenConverted) {
    struct Case {
        CV::ImageFormat src, dst;
        int channels;
    };
    // The tensor's channel count need not match the format: BGR goes into 4 planes, RGB into 1 and
    // GRAY into 2. Both paths must treat missing and surplus planes alike.
    const Case cases[] = {{CV::RGB, CV::BGR, 3}, {CV::RGB, CV::BGR, 4}, {CV::RGB, CV::RGB, 1},
                          {CV::GRAY, CV::GRAY, 1}, {CV::RGBA, CV::RGBA, 4}, {CV::BGR, CV::GRAY, 2}};
    const int iw = 45, ih = 31, ow = 37, oh = 29;
    // Sized for RGBA, the widest source here; the narrower formats read only the front part.
    auto src = randomBytes((size_t)iw * ih * 4, 12);
    for (const auto& c : cases) {
        for (auto edge : {ImageProcess::FILL, ImageProcess::CLAMP}) {
            ImageProcess::Config config;
            config.filter = ImageProcess::BILINEAR;
            config.srcFormat = c.src;
            config.dstFormat = c.dst;
            config.edge = edge;
            for (int i = 0; i < 4; ++i) {
                // Every channel gets its own mean and scale, so exchanged planes would not compare
                // equal.
                config.mean[i] = 11.3f * (i + 1);
                config.scale[i] = 0.0173f / (i + 1);
            }
            std::unique_ptr<ImageProcess> process(ImageProcess::create(config));
            CV::Matrix m;
            // The steps apply in this order, so destination (0, 0) maps to (-3.5, 2.25), left of
            // the source. That makes the edge mode matter, and the rotation gives fractional
            // coordinates.
            m.setRotate(9.0f);
            m.postScale(1.37f, 1.21f);
            m.postTranslate(-3.5f, 2.25f);
            process->setMatrix(m);
            std::unique_ptr<Tensor> planar(Tensor::create<float>({1, c.channels, oh, ow}, nullptr,
                                                                 Tensor::DIMENSION_NCHW));
            std::unique_ptr<Tensor> packed(Tensor::create<float>({1, c.channels, oh, ow}, nullptr,
                                                                 Tensor::DIMENSION_NC4HW4));
            std::unique_ptr<Tensor> converted(Tensor::create<float>({1, c.channels, oh, ow}, nullptr,
                                                                    Tensor::DIMENSION_NCHW));
            // A plane or row the conversion skipped would keep this pattern and differ from the
            // converted tensor.
            memset(planar->host<void>(), 0x7F, planar->size());
            ASSERT_EQ(process->convert(src.data(), iw, ih, 0, planar.get()), ERROR_NONE) << c.channels;
            ASSERT_EQ(process->convert(src.data(), iw, ih, 0, packed.get()), ERROR_NONE) << c.channels;
            ASSERT_EQ(CPUTensorConverter::convert(packed.get(), converted.get(), nullptr, 0, 1), ERROR_NONE);
            // Comparing bytes is stricter than comparing floats, since it also tells 0.0 from
            // -0.0.
            EXPECT_EQ(0, memcmp(planar->host<void>(), converted->host<void>(), planar->size()))
                << c.src << " to " << c.dst << " in " << c.channels << " planes, edge " << edge;
        }
    }
}

TEST(ImageProcessTest, RefusalsLeaveTheDestinationUntouched) {
    std::unique_ptr<ImageProcess> process(ImageProcess::create(CV::RGB, CV::BGRA));
    std::vector<uint8_t> src(16 * 16 * 3, 9);
    std::unique_ptr<Tensor> dest(Tensor::create<uint8_t>({1, 8, 8, 4}, nullptr, Tensor::DIMENSION_NHWC));
    memset(dest->host<void>(), 0x5A, dest->size());
    // The sizes and the tensor are fine here; what is refused is the pair RGB to BGRA.
    EXPECT_EQ(process->convert(src.data(), 16, 16, 0, dest.get()), ERROR_INPUT_DATA);
    std::string printed = kvxtest::captureLog([&]() {
        EXPECT_EQ(process->convert(nullptr, 16, 16, 0, dest.get()), ERROR_INPUT_DATA);
    });
    // The format pair is refused anyway with the same code, so only the message shows that the
    // null source was noticed.
    EXPECT_NE(printed.find("null dest or source for image process"), std::string::npos);
    for (int i = 0; i < dest->size(); ++i) {
        ASSERT_EQ(dest->host<uint8_t>()[i], 0x5A);
    }
    // A device tensor has no host memory to write to.
    std::unique_ptr<Tensor> noMemory(Tensor::createDevice<float>({1, 3, 8, 8}));
    printed = kvxtest::captureLog([&]() {
        EXPECT_EQ(process->convert(src.data(), 16, 16, 0, noMemory.get()), ERROR_INPUT_DATA);
    });
    EXPECT_NE(printed.find("Invalid Tensor, the session may not be ready"), std::string::npos);
}

TEST(ImageProcessTest, CreateTakesAtMostFourMeansAndNormals) {
    const float means[6] = {1, 2, 3, 4, 5, 6}, normals[6] = {0.5f, 0.25f, 2, 4, 8, 16};
    std::unique_ptr<ImageProcess> process(ImageProcess::create(CV::RGBA, CV::RGBA, means, 6, normals, 6, nullptr));
    // One RGBA pixel of 10s into floats shows the four pairs used.
    const uint8_t pixel[4] = {10, 10, 10, 10};
    float out[4];
    ASSERT_EQ(process->convert(pixel, 1, 1, 0, out, 1, 1, 4, 0, halide_type_of<float>()), ERROR_NONE);
    // The results are (10 - 1) * 0.5, (10 - 2) * 0.25, (10 - 3) * 2 and (10 - 4) * 4. The fifth
    // and sixth entries of the arrays have no channel to act on.
    EXPECT_EQ(out[0], 4.5f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], 14.0f);
    EXPECT_EQ(out[3], 24.0f);
}

TEST(ImageProcessTest, IdentityCopiesBytesAndTensorsDescribeImages) {
    auto src = randomBytes(20 * 12 * 3, 4);
    std::unique_ptr<ImageProcess> process(ImageProcess::create(CV::RGB, CV::RGB));
    std::unique_ptr<Tensor> image(ImageProcess::createImageTensor(halide_type_of<uint8_t>(), 16, 10, 3, nullptr));
    ASSERT_EQ(image->getDimensionType(), Tensor::DIMENSION_NHWC);
    ASSERT_EQ(image->shape(), (std::vector<int>{1, 10, 16, 3}));
    ASSERT_EQ(process->convert(src.data(), 20, 12, 0, image.get()), ERROR_NONE);
    for (int y = 0; y < 10; ++y) {
        // Without a matrix nothing is scaled: the 16 x 10 image is the top left part of the 20 x
        // 12 source. Its rows are 48 bytes apart, those of the source 60.
        ASSERT_EQ(0, memcmp(image->host<uint8_t>() + y * 16 * 3, src.data() + y * 20 * 3, 16 * 3)) << y;
    }
    // A float conversion, then bytes again with the same object.
    std::unique_ptr<Tensor> floats(Tensor::create<float>({1, 10, 16, 3}, nullptr, Tensor::DIMENSION_NHWC));
    ASSERT_EQ(process->convert(src.data(), 20, 12, 0, floats.get()), ERROR_NONE);
    // Element 5 is channel 2 of the second pixel. With the default mean and scale the float has
    // the value of the byte.
    EXPECT_EQ(floats->host<float>()[5], (float)src[5]);
    // Cleared so that the next check cannot pass on bytes left from the first conversion.
    memset(image->host<void>(), 0, image->size());
    ASSERT_EQ(process->convert(src.data(), 20, 12, 0, image.get()), ERROR_NONE);
    EXPECT_EQ(0, memcmp(image->host<uint8_t>(), src.data(), 16 * 3));
}

// Sizes the caller gives are checked before anything is read or written.
TEST(ImageProcessTest, RefusesSizesOutsideTheBuffers) {
    auto src = randomBytes(16 * 16 * 4, 5);
    std::unique_ptr<ImageProcess> process(ImageProcess::create(CV::RGBA, CV::RGBA));
    std::unique_ptr<Tensor> dest(Tensor::create<uint8_t>({1, 8, 8, 4}, nullptr, Tensor::DIMENSION_NHWC));
    memset(dest->host<void>(), 0x33, dest->size());
    struct Case {
        int iw, ih, stride;
    };
    // Zero width, negative height, a stride of 60 where 16 RGBA pixels need 64 bytes, and a
    // negative stride.
    const Case cases[] = {{0, 16, 0}, {16, -1, 0}, {16, 16, 60}, {16, 16, -4}};
    for (const auto& c : cases) {
        ErrorCode code = ERROR_NONE;
        kvxtest::captureLog([&] { code = process->convert(src.data(), c.iw, c.ih, c.stride, dest.get()); });
        EXPECT_EQ(code, ERROR_INPUT_DATA) << c.iw << " " << c.ih << " " << c.stride;
    }
    // A destination whose channels cannot hold the format's pixels.
    std::unique_ptr<Tensor> narrow(Tensor::create<uint8_t>({1, 8, 8, 1}, nullptr, Tensor::DIMENSION_NHWC));
    ErrorCode code = ERROR_NONE;
    kvxtest::captureLog([&] { code = process->convert(src.data(), 16, 16, 0, narrow.get()); });
    EXPECT_EQ(code, ERROR_INPUT_DATA);
    // Has the 256 bytes of an 8 x 8 RGBA image, but only two dimensions. The right size in bytes
    // is not enough; the shape must describe an image.
    std::unique_ptr<Tensor> flat(Tensor::create<uint8_t>({8, 32}, nullptr, Tensor::DIMENSION_NCHW));
    kvxtest::captureLog([&] { code = process->convert(src.data(), 16, 16, 0, flat.get()); });
    EXPECT_EQ(code, ERROR_INPUT_DATA);
    for (int i = 0; i < dest->size(); ++i) {
        ASSERT_EQ(dest->host<uint8_t>()[i], 0x33);
    }
}

TEST(ImageProcessTest, DrawFillsRuns) {
    std::unique_ptr<ImageProcess> process(ImageProcess::create(CV::RGB, CV::RGB));
    std::vector<uint8_t> img(6 * 4 * 3, 0);
    // Three numbers per run: row, first column and last column, the last one included. These are
    // columns 2 to 4 of row 1 and the single pixel 0 of row 3.
    const int regions[] = {1, 2, 4, 3, 0, 0};
    const uint8_t colour[3] = {7, 8, 9};
    // Without draw mode nothing is drawn.
    ErrorCode code = ERROR_NONE;
    kvxtest::captureLog([&] { code = process->draw(img.data(), 6, 4, 3, regions, 2, colour); });
    EXPECT_EQ(code, ERROR_INPUT_DATA);
    EXPECT_EQ(img, std::vector<uint8_t>(img.size(), 0));
    // Draw mode stays on for this object, so the later calls do not set it again.
    process->setDraw();
    ASSERT_EQ(process->draw(img.data(), 6, 4, 3, regions, 2, colour), ERROR_NONE);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            const bool inside = (y == 1 && x >= 2 && x <= 4) || (y == 3 && x == 0);
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(img[(y * 6 + x) * 3 + c], inside ? colour[c] : 0) << x << "," << y;
            }
        }
    }
    // A region outside the image is refused before anything is drawn.
    std::vector<uint8_t> before = img;
    // The first run is valid and the second names row 4 of an image with rows 0 to 3. The
    // unchanged image shows that all runs are checked before the first is drawn.
    const int outside[] = {0, 0, 1, 4, 0, 0};
    kvxtest::captureLog([&] { code = process->draw(img.data(), 6, 4, 3, outside, 2, colour); });
    EXPECT_EQ(code, ERROR_INPUT_DATA);
    EXPECT_EQ(img, before);
    // Two bytes per pixel have no filler: nothing drawn, no error.
    std::vector<uint8_t> two(6 * 4 * 2, 0);
    EXPECT_EQ(process->draw(two.data(), 6, 4, 2, regions, 1, colour), ERROR_NONE);
    EXPECT_EQ(two, std::vector<uint8_t>(two.size(), 0));
}
