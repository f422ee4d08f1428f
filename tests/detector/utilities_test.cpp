/*
 * Checks the detector's free functions on inputs small enough to work out by hand. The tests share
 * no data, and the log capture has to start before a call whose message is then searched for.
 */
#include <math.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <gtest/gtest.h>
#include <VostraKVX/Tensor.hpp>
#include "support/TestUtils.hpp"
#include "detector/DetectorUtils.hpp"

using VostraKVX::Tensor;

TEST(DetectorUtilities, IsInRangeIncludesItsBounds) {
    // The arguments act as value, centre and half-width, so the range is 1 to 5 with both ends
    // inside; 5.5 lies 2.5 from 3 and is out.
    EXPECT_TRUE(isInRange(5.0f, 3.0f, 2.0f));
    EXPECT_TRUE(isInRange(1.0f, 3.0f, 2.0f));
    EXPECT_FALSE(isInRange(5.5f, 3.0f, 2.0f));
    EXPECT_FALSE(isInRange(0.5f, 3.0f, 2.0f));
}

TEST(DetectorUtilities, CropCopiesTheBoxAndRefusesOutsideBoxes) {
    uint8_t gray[16];
    for (int i = 0; i < 16; ++i) gray[i] = (uint8_t)i;
    std::unique_ptr<uint8_t[]> crop(cropImage(gray, 4, 4, 1, 1, 1, 3, 2));
    ASSERT_NE(nullptr, crop);
    // Right and bottom are exclusive: row 1, columns 1 and 2 of a 4-wide image are 1 * 4 + 1 = 5
    // and 6.
    EXPECT_EQ(5, crop[0]);
    EXPECT_EQ(6, crop[1]);

    uint8_t rgb[4 * 3 * 3];
    for (int i = 0; i < 36; ++i) rgb[i] = (uint8_t)i;
    crop.reset(cropImage(rgb, 4, 3, 3, 2, 1, 4, 3));
    ASSERT_NE(nullptr, crop);
    // The box starts at byte (1 * 4 + 2) * 3 = 18, and its second row at (2 * 4 + 2) * 3 = 30.
    const uint8_t expect[] = {18, 19, 20, 21, 22, 23, 30, 31, 32, 33, 34, 35};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(expect[i], crop[i]) << i;

    struct Box {
        int left, top, right, bottom;
    };
    kvxtest::startLogCapture();
    // Each box breaks one rule: negative left or top, right past 4, bottom past 3, then reversed
    // in x and in y.
    for (Box b : {Box{-1, 0, 2, 2}, Box{0, -1, 2, 2}, Box{0, 0, 5, 2}, Box{0, 0, 2, 4}, Box{3, 0, 2, 2},
                  Box{0, 3, 2, 2}}) {
        EXPECT_EQ(nullptr, cropImage(rgb, 4, 3, 3, b.left, b.top, b.right, b.bottom))
            << b.left << " " << b.top << " " << b.right << " " << b.bottom;
    }
    EXPECT_EQ(nullptr, cropImage(nullptr, 4, 3, 3, 0, 0, 1, 1));
    EXPECT_EQ(nullptr, cropImage(rgb, 4, 3, 0, 0, 0, 1, 1));
    EXPECT_NE(std::string::npos, kvxtest::takeLogCapture().find("is not inside"));
}

TEST(DetectorUtilities, SigmoidNormaliseAndDump) {
    float v[3] = {0.0f, 2.0f, -1.0f};
    Sigmoid(v, 3);
    EXPECT_FLOAT_EQ(0.5f, v[0]);
    EXPECT_EQ(1.0f / (expf(-2.0f) + 1.0f), v[1]);
    EXPECT_EQ(1.0f / (expf(1.0f) + 1.0f), v[2]);
    // A zero count and a null buffer must both return without touching memory.
    Sigmoid(v, 0);
    Sigmoid(nullptr, 3);

    std::unique_ptr<Tensor> t(Tensor::create<float>({1, 2, 2}));
    float* d = t->host<float>();
    const float values[4] = {255.0f, 0.0f, 51.0f, 1.5f};
    for (int i = 0; i < 4; ++i) d[i] = values[i];
    normalizeTensorInPlace(t.get());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i] / 255.0f, d[i]);

    kvxtest::TempDir dir;
    const std::string path = dir.path() + "/dump.txt";
    d[0] = 1.0f, d[1] = 0.25f, d[2] = 1234567.0f, d[3] = -3.0f;
    saveTensorToTxt2(t.get(), path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Default stream precision keeps six significant digits, so 1234567 is written as 1.23457e+06.
    EXPECT_EQ("1\n0.25\n1.23457e+06\n-3\n", text.str());

    // An unwritable path is reported, not fatal.
    kvxtest::startLogCapture();
    saveTensorToTxt2(t.get(), dir.path() + "/missing/dump.txt");
    EXPECT_NE(std::string::npos, kvxtest::takeLogCapture().find("Unable to open file "));
}
