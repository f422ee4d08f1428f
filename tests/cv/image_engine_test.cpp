/*
 * Drives the conversion engine directly, without tensors, and looks at the functions it selects
 * and at the bytes it writes. An engine is built from a config and an optional kernel table, takes
 * a matrix if one is needed, chooses its functions in resize and uses them in execute, so the
 * calls must come in that order. Buffers are prefilled or given spare bytes at the end, so that a
 * write in the wrong place becomes visible.
 */
#include <gtest/gtest.h>
#include <vector>
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "cv/ImageKernels.hpp"
#include "cv/ImageProcessEngine.hpp"

using namespace VostraKVX;
using CV::ImageProcess;

namespace {

// Shared between the wrapper and the first test, because the table takes a plain function pointer,
// which cannot carry a counter of its own.
int gSwapCalls = 0;
void countingSwap(const uint8_t* s, uint8_t* d, size_t n) {
    ++gSwapCalls;
    KVXImageSwapRB4(s, d, n);
}

} // namespace

TEST(ImageEngineTest, ChoosesFunctionsByFormatLayoutAndTable) {
    ImageProcess::Config config;
    config.srcFormat = CV::RGBA;
    config.dstFormat = CV::BGRA;
    CPUKernelTable table;
    table.imageSwapRB4 = countingSwap;
    ImageProcessEngine withTable(config, &table), plain(config, nullptr);
    std::vector<uint8_t> src(4 * 4 * 4, 9), out(src.size());
    // The arguments are channels, width and height of the source, then the same three of the
    // destination, then the element type and the source stride.
    ASSERT_EQ(withTable.resize(4, 4, 4, 4, 4, 4, halide_type_of<uint8_t>(), 0), ERROR_NONE);
    EXPECT_EQ(withTable.state().blitter, &countingSwap);
    ASSERT_EQ(withTable.execute(src.data(), 0, out.data()), ERROR_NONE);
    // One call for each of the 4 destination rows, so the function from the table is really run
    // and not just stored.
    EXPECT_EQ(gSwapCalls, 4);
    ASSERT_EQ(plain.resize(4, 4, 4, 4, 4, 4, halide_type_of<uint8_t>(), 0), ERROR_NONE);
    EXPECT_EQ(plain.state().blitter, &KVXImageSwapRB4);

    // BGR floats: four per pixel into a packed destination, three otherwise.
    config.srcFormat = CV::RGB;
    config.dstFormat = CV::BGR;
    ImageProcessEngine rgb(config, nullptr);
    ASSERT_EQ(rgb.resize(3, 8, 8, 4, 8, 8, halide_type_of<float>(), 0), ERROR_NONE);
    EXPECT_EQ(rgb.state().normaliser, &KVXImageRgbToFloatC4);
    ASSERT_EQ(rgb.resize(3, 8, 8, 3, 8, 8, halide_type_of<float>(), 0), ERROR_NONE);
    EXPECT_EQ(rgb.state().normaliser, &KVXImageRgbToFloat);
    // The same engine is resized again: the null shows that the float function picked before does
    // not survive a change to bytes.
    ASSERT_EQ(rgb.resize(3, 8, 8, 3, 8, 8, halide_type_of<uint8_t>(), 0), ERROR_NONE);
    EXPECT_EQ(rgb.state().normaliser, nullptr);
}

// A failed resize leaves nothing to run.
TEST(ImageEngineTest, RefusesToRunAfterAFailedResize) {
    ImageProcess::Config config;
    config.srcFormat = CV::RGB;
    config.dstFormat = CV::BGRA;
    ImageProcessEngine engine(config, nullptr);
    std::vector<uint8_t> src(4 * 4 * 3, 1), out(4 * 4 * 4, 0xAA);
    // Three-byte RGB to four-byte BGRA is a pair the engine has no conversion for, even at equal
    // size.
    EXPECT_EQ(engine.resize(3, 4, 4, 4, 4, 4, halide_type_of<uint8_t>(), 0), ERROR_INPUT_DATA);
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine.execute(src.data(), 0, out.data()), ERROR_INPUT_DATA);
    testing::internal::GetCapturedStdout();
    // The prefilled 0xAA bytes show that execute gave up before its first write.
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xAA));
    // A destination-only format as source, when it must be sampled.
    config.srcFormat = CV::HSV;
    config.dstFormat = CV::HSV;
    ImageProcessEngine hsv(config, nullptr);
    CV::Matrix m;
    m.setScale(2, 2);
    // Set before resize, because the scale is what makes sampling necessary and resize decides on
    // it.
    hsv.setMatrix(m);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hsv.resize(3, 8, 8, 3, 4, 4, halide_type_of<uint8_t>(), 0), ERROR_INPUT_DATA);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Both messages must appear, but their order is not checked.
    EXPECT_NE(printed.find("Do not support resize convert."), std::string::npos);
    EXPECT_NE(printed.find("Don't support sampler for format:7, type:0"), std::string::npos);
}

// A singular matrix with FILL: every write stays inside its run.
TEST(ImageEngineTest, SingularMatrixWithFillStaysInsideTheRun) {
    ImageProcess::Config config;
    config.srcFormat = CV::GRAY;
    config.dstFormat = CV::GRAY;
    config.edge = ImageProcess::FILL;
    ImageProcessEngine engine(config, nullptr);
    // The second row's factors are twice the first's, so the determinant is 1 * 4 - 2 * 2 = 0 and
    // there is no inverse to find the valid part of a row with. Every pixel lies outside the
    // source: the largest x is 9 + 2 * 5 - 50 = -31.
    const float singular[9] = {1, 2, -50, 2, 4, -50, 0, 0, 1};
    CV::Matrix m;
    m.set9(singular);
    engine.setMatrix(m);
    std::vector<uint8_t> src(16 * 16, 5), out(10 * 6 + 8, 0xEE);
    ASSERT_EQ(engine.resize(1, 16, 16, 1, 10, 6, halide_type_of<uint8_t>(), 0), ERROR_NONE);
    ASSERT_EQ(engine.execute(src.data(), 0, out.data()), ERROR_NONE);
    // The image takes 10 * 6 = 60 bytes, and the 8 after it are guards. The filled pixels
    // themselves are not checked.
    for (size_t i = 60; i < out.size(); ++i) {
        ASSERT_EQ(out[i], 0xEE);
    }
}

// HSV_FULL is 3 bytes per pixel like HSV: a real conversion runs and matches
// the converter, and a destination type without bytes is refused before any
// write.
TEST(ImageEngineTest, HsvFullWritesThreeBytesPerPixel) {
    ImageProcess::Config config;
    config.srcFormat = CV::RGB;
    config.dstFormat = CV::HSV_FULL;
    ImageProcessEngine engine(config, nullptr);
    std::vector<uint8_t> src(5 * 3 * 3);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = (uint8_t)(i * 37 + 11);
    }
    std::vector<uint8_t> out(src.size() + 4, 0xEE), expect(src.size());
    ASSERT_EQ(engine.resize(3, 5, 3, 3, 5, 3, halide_type_of<uint8_t>(), 0), ERROR_NONE);
    ASSERT_EQ(engine.execute(src.data(), 0, out.data()), ERROR_NONE);
    // Converts all 15 pixels in one call. The rows have no padding, so the 45 bytes can be
    // compared directly with what the engine wrote.
    KVXImageRgbToHsv(src.data(), expect.data(), 15, 0, 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 45), expect);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 45, out.end()), std::vector<uint8_t>(4, 0xEE));

    halide_type_t none = halide_type_of<uint8_t>();
    // Zero bits make an element zero bytes long, so no pixel size can be derived from it.
    // Destination channel counts 0 and 3 must both be refused.
    none.bits = 0;
    for (int format : {(int)CV::HSV_FULL, (int)CV::RGB}) {
        config.dstFormat = (CV::ImageFormat)format;
        ImageProcessEngine empty(config, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(empty.resize(3, 5, 3, 0, 5, 3, none, 0), ERROR_INPUT_DATA) << format;
        EXPECT_EQ(empty.resize(3, 5, 3, 3, 5, 3, none, 0), ERROR_INPUT_DATA) << format;
        testing::internal::GetCapturedStdout();
    }
}

// The widest destination row: counting its runs must not overflow, and an
// empty image runs nothing.
TEST(ImageEngineTest, WidestEmptyDestinationRunsNothing) {
    ImageProcess::Config config;
    config.srcFormat = CV::GRAY;
    config.dstFormat = CV::GRAY;
    ImageProcessEngine engine(config, nullptr);
    CV::Matrix m;
    m.setScale(0.5f, 0.5f);
    engine.setMatrix(m);
    std::vector<uint8_t> src(4 * 4, 3);
    uint8_t out = 0xEE;
    // The width is the largest int, so adding anything to it before dividing it into runs would
    // overflow. The height of 0 is why one byte is enough as destination.
    ASSERT_EQ(engine.resize(1, 4, 4, 1, 0x7fffffff, 0, halide_type_of<uint8_t>(), 0), ERROR_NONE);
    EXPECT_EQ(engine.execute(src.data(), 0, &out), ERROR_NONE);
    EXPECT_EQ(out, 0xEE);
}
