/*
 * Compares image conversion with a scalar reference over many combinations of formats, filters,
 * edge modes, matrices and layouts. A seeded random source and a config go two ways: to the
 * reference, which gives tightly packed bytes, and through the converter into a tensor of the
 * wanted layout. The tests then compare both element by element, and derive expected floats from
 * the reference bytes with the mean and scale of the config. Two narrower tests add expected
 * values that do not come from the reference, for pixels outside the source.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <random>
#include <vector>
#include <VostraKVX/ImageProcess.hpp>
#include "core/TensorUtils.hpp"
#include "cv/ImageReference.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcvtest;

namespace {

// With padding the rows are longer than their pixels, so a converter that ignored the stride would
// read padding and fail the comparison. For 37 x 23 and padding 5, RGB rows take 37 * 3 + 5 = 116
// bytes. The caller gives the seed, so a failing case repeats exactly.
Source makeSource(int format, int iw, int ih, int padding, unsigned seed) {
    Source s;
    s.format = format, s.iw = iw, s.ih = ih;
    std::mt19937 rng(seed);
    size_t bytes;
    if (isYuv(format)) {
        // Interleaved chroma stores two bytes for each pair of pixels, so an odd width is rounded
        // up: 37 becomes 38, and 38 + 5 * 2 = 48. Doubling the padding keeps the sum even. I420
        // has separate chroma planes and keeps its odd stride of 47.
        s.stride = iw + (format == CV::I420 ? 0 : (iw & 1)) + padding * 2;
        const int cw = (iw + 1) / 2, ch = (ih + 1) / 2;
        // Chroma rows round up for an odd height, so 23 luma rows bring 12 chroma rows. I420 adds
        // two planes of half the stride, rounded up: 47 * 23 + 2 * 24 * 12 = 1657 bytes. The
        // interleaved formats add 12 rows of full stride: 48 * 35 = 1680.
        bytes = format == CV::I420 ? (size_t)s.stride * ih + 2 * (size_t)((s.stride + 1) / 2) * ch
                                   : (size_t)s.stride * (ih + ch);
        (void)cw;
    } else {
        s.stride = iw * formatBytes(format) + padding;
        bytes = (size_t)s.stride * ih;
    }
    s.bytes.resize(bytes);
    for (auto& b : s.bytes) {
        b = (uint8_t)(rng() & 0xFF);
    }
    return s;
}

// The main test casts its loop counter 0 to 2 to this type and indexes kLayoutNames with it, so
// the values must stay contiguous and in the order of the names.
enum Layout { NHWC, NC4HW4, NCHW };
const char* kLayoutNames[] = {"NHWC", "NC4HW4", "NCHW"};

// The matrix takes destination coordinates to source coordinates, so scale 2 halves the image.
// Kind 0 leaves the matrix as constructed. kMatrixNames is indexed by the same number, so a new
// kind needs a name there too.
Matrix makeMatrix(int kind, int iw, int ih) {
    Matrix m;
    switch (kind) {
        case 1: m.setScale(2.0f, 2.0f); break;
        case 2: m.setTranslate(-10.0f, 0.0f); break; // destination x maps to x - 10
        // Turning about the source centre gives fractional coordinates for the filters, and
        // destination (0, 0) lands outside the source, which brings in the edge mode.
        case 3: m.setRotate(30.0f, iw * 0.5f, ih * 0.5f); break;
        default: break;
    }
    return m;
}
const char* kMatrixNames[] = {"identity", "scale 2", "shift 10", "rotate 30"};

// A refused conversion still returns its tensor, so check the code before reading any element.
struct Result {
    std::unique_ptr<Tensor> tensor;
    ErrorCode code;
};

// Builds a new ImageProcess and a new tensor for each call, so nothing carries over from one case
// to the next. The channel count comes from the destination format.
Result run(const Source& s, const ImageProcess::Config& config, const Matrix& m, int ow, int oh, Layout layout,
           bool floatOut) {
    const int channels = formatBytes(config.dstFormat);
    const halide_type_t type = floatOut ? halide_type_of<float>() : halide_type_of<uint8_t>();
    Result r;
    if (layout == NHWC) {
        r.tensor.reset(Tensor::create({1, oh, ow, channels}, type, nullptr, Tensor::DIMENSION_NHWC));
    } else {
        r.tensor.reset(Tensor::create({1, channels, oh, ow}, type, nullptr,
                                      layout == NCHW ? Tensor::DIMENSION_NCHW : Tensor::DIMENSION_NC4HW4));
    }
    std::unique_ptr<ImageProcess> process(ImageProcess::create(config));
    process->setMatrix(m);
    // Refusals print their reason; the tests look at the codes.
    kvxtest::captureLog([&] { r.code = process->convert(s.bytes.data(), s.iw, s.ih, s.stride, r.tensor.get()); });
    return r;
}

// Element (x, y, c) of a converted tensor.
float element(const Tensor* t, Layout layout, int ow, int oh, int channels, int x, int y, int c, bool floatOut) {
    // For 29 x 17 with 3 channels, element (2, 1, 1) is at (29 + 2) * 3 + 1 = 94 in NHWC, at 31 *
    // 4 + 1 = 125 in NC4HW4 and at (17 + 1) * 29 + 2 = 524 in NCHW.
    size_t index;
    switch (layout) {
        case NHWC: index = ((size_t)y * ow + x) * channels + c; break;
        // Holds for up to four channels, which fill a single block; c may go up to 3 even when the
        // format has fewer channels.
        case NC4HW4: index = ((size_t)y * ow + x) * 4 + c; break;
        default: index = ((size_t)c * oh + y) * ow + x; break;
    }
    return floatOut ? t->host<float>()[index] : (float)t->host<uint8_t>()[index];
}

} // namespace

// Every source format x destination format x filter x edge x matrix x layout
// against the scalar model: bytes exact, floats exact (the model rounds as the
// definitions do).
TEST(ImageConversionTest, MatchesTheScalarModel) {
    const int srcFormats[] = {CV::RGBA, CV::RGB, CV::BGR, CV::GRAY, CV::BGRA, CV::NV21, CV::NV12, CV::I420};
    const int dstFormats[] = {CV::RGBA, CV::BGR, CV::GRAY, CV::BGRA, CV::RGB};
    const float mean[4] = {12.5f, 100.0f, 3.0f, 50.0f}, scale[4] = {0.0171f, 0.5f, 1.3f, -0.25f};
    int checked = 0;
    for (int src : srcFormats) {
        const Source s = makeSource(src, 37, 23, 5, 100 + src);
        for (int dst : dstFormats) {
            for (int filter = 0; filter < 2; ++filter) {
                for (int edge = 0; edge < 2; ++edge) {
                    for (int mk = 0; mk < 4; ++mk) {
                        ImageProcess::Config config;
                        config.srcFormat = (CV::ImageFormat)src;
                        config.dstFormat = (CV::ImageFormat)dst;
                        config.filter = (ImageProcess::SampleFilter)filter;
                        config.edge = (ImageProcess::EdgeMode)edge;
                        memcpy(config.mean, mean, sizeof(mean));
                        memcpy(config.scale, scale, sizeof(scale));
                        const Matrix m = makeMatrix(mk, s.iw, s.ih);
                        // Scale 2 reaches source column 18 * 2 = 36 and row 11 * 2 = 22, the last
                        // ones of 37 x 23, so it stays just inside.
                        const int ow = mk == 1 ? 19 : 29, oh = mk == 1 ? 12 : 17;
                        std::vector<uint8_t> expected;
                        // The reference bytes depend on neither layout nor element type, so one
                        // run serves all six combinations below.
                        const bool supported = referenceConvert(s, config, m, ow, oh, 0, &expected);
                        const int channels = formatBytes(dst);
                        for (int layout = 0; layout < 3; ++layout) {
                            for (int floatOut = 0; floatOut < 2; ++floatOut) {
                                auto r = run(s, config, m, ow, oh, (Layout)layout, floatOut);
                                // Bytes go out as the format's pixels: packed layouts need 4 of them.
                                const bool fits = floatOut || layout == NHWC || channels == 4;
                                SCOPED_TRACE(testing::Message()
                                             << "src " << src << " dst " << dst << " filter " << filter << " edge "
                                             << edge << " " << kMatrixNames[mk] << " " << kLayoutNames[layout]
                                             << (floatOut ? " float" : " uint8"));
                                if (!supported || !fits) {
                                    ASSERT_EQ(r.code, ERROR_INPUT_DATA);
                                    continue;
                                }
                                ASSERT_EQ(r.code, ERROR_NONE);
                                for (int y = 0; y < oh; ++y) {
                                    for (int x = 0; x < ow; ++x) {
                                        for (int c = 0; c < channels; ++c) {
                                            const uint8_t v = expected[((size_t)y * ow + x) * channels + c];
                                            // Mean and scale go by destination channel, after any
                                            // reordering. Byte 112 in channel 0 gives (112 - 12.5)
                                            // * 0.0171, about 1.701.
                                            const float want =
                                                floatOut ? ((float)v - mean[c]) * scale[c] : (float)v;
                                            const float got = element(r.tensor.get(), (Layout)layout, ow, oh,
                                                                      channels, x, y, c, floatOut);
                                            ASSERT_EQ(got, want) << "at " << x << "," << y << "," << c;
                                        }
                                        if (layout == NC4HW4 && floatOut) {
                                            // Lanes without a channel must be exactly zero: lane 3
                                            // for BGR, lanes 1 to 3 for GRAY.
                                            for (int c = channels; c < 4; ++c) {
                                                ASSERT_EQ(element(r.tensor.get(), NC4HW4, ow, oh, channels, x, y, c,
                                                                  true),
                                                          0.0f);
                                            }
                                        }
                                    }
                                }
                                ++checked;
                            }
                        }
                    }
                }
            }
        }
    }
    // Refused cases are not counted. Without this bound the test would also pass if converter and
    // reference refused all 8 * 5 * 2 * 2 * 4 * 3 * 2 = 3840 combinations.
    EXPECT_GT(checked, 500);
}

// Rows of 1,000 pixels run as 512 + 488; FILL with a shift fills the first 10
// pixels and CLAMP repeats the first column.
TEST(ImageConversionTest, LongRowsAndEdgeModes) {
    // Only the left edge is crossed: the last destination column, 999, maps to source column 989
    // of 1100.
    const Source s = makeSource(CV::RGB, 1100, 3, 0, 77);
    for (int edge = 0; edge < 2; ++edge) {
        for (int filter = 0; filter < 2; ++filter) {
            ImageProcess::Config config;
            config.srcFormat = CV::RGB;
            config.dstFormat = CV::RGB;
            config.edge = (ImageProcess::EdgeMode)edge;
            config.filter = (ImageProcess::SampleFilter)filter;
            const Matrix m = makeMatrix(2, s.iw, s.ih);
            std::vector<uint8_t> expected;
            ASSERT_TRUE(referenceConvert(s, config, m, 1000, 2, 0, &expected));
            auto r = run(s, config, m, 1000, 2, NHWC, false);
            ASSERT_EQ(r.code, ERROR_NONE);
            const uint8_t* got = r.tensor->host<uint8_t>();
            ASSERT_EQ(0, memcmp(got, expected.data(), expected.size())) << "edge " << edge;
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 10; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        // Taken straight from the source, so it holds even if reference and
                        // converter were wrong in the same way.
                        const uint8_t want = edge == 1 ? 0 : s.bytes[(size_t)y * s.stride + c];
                        ASSERT_EQ(got[((size_t)y * 1000 + x) * 3 + c], want);
                    }
                }
                // Destination column 10 maps to source column 0, the first one inside, so both
                // edge modes must give the source byte. A count of outside pixels that is one too
                // high would show here.
                ASSERT_EQ(got[((size_t)y * 1000 + 10) * 3], s.bytes[(size_t)y * s.stride]);
            }
        }
    }
}

// A run wholly above an NV21 source is filled: luma with the fill value and
// chroma with 128, which is black in RGB.
TEST(ImageConversionTest, RunsOutsideAYuvSourceAreBlack) {
    const Source s = makeSource(CV::NV21, 16, 8, 0, 3);
    ImageProcess::Config config;
    config.srcFormat = CV::NV21;
    config.dstFormat = CV::RGB;
    config.edge = ImageProcess::FILL;
    Matrix m;
    // Destination rows 0 to 3 map to source rows -100 to -97, so no pixel touches the source.
    m.setTranslate(0, -100);
    auto r = run(s, config, m, 16, 4, NHWC, false);
    ASSERT_EQ(r.code, ERROR_NONE);
    // Zero luma alone would not pass: together with zero chroma it converts to green, not black.
    for (int i = 0; i < 16 * 4 * 3; ++i) {
        ASSERT_EQ(r.tensor->host<uint8_t>()[i], 0);
    }
}
