/*
 * Checks the CPU CropAndResize operator against a slow, direct version of the same arithmetic. The
 * test runs one small channel-last image and five boxes through the harness for several methods
 * and crop sizes, then compares the output element by element with reference(). The harness feeds
 * and returns values channel-first while reference() indexes them channel-last, so the values pass
 * through relaidChannels() on the way in and again on the way out.
 */
#include <gtest/gtest.h>
#include <math.h>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// A CropAndResize operator over a channel-last image (values fed in NCHW order)
// with its boxes, box indexes and crop size as constants.
kvxtest::OpHarness cropHarness(int method, float extrapolation, const std::vector<int>& image,
                               const std::vector<float>& x, const std::vector<float>& boxes,
                               const std::vector<int>& ids, int cropH, int cropW) {
    CropAndResizeParamT p;
    p.method             = (CropAndResizeMethod)method;
    p.extrapolationValue = extrapolation;
    kvxtest::OpHarness h(OpType_CropAndResize);
    h.input("x", image, x, KVX_DATA_FORMAT_NHWC)
        .constant("boxes", {(int)boxes.size() / 4, 4}, boxes)
        .constant("ids", {(int)ids.size()}, std::vector<int32_t>(ids.begin(), ids.end()))
        .constant("size", {2}, std::vector<int32_t>{cropH, cropW})
        .param(p)
        .output("y");
    return h;
}

// Plain crop and resize in channel-last order.
std::vector<double> reference(const std::vector<float>& x, int batch, int H, int W, int D,
                              const std::vector<float>& boxes, const std::vector<int>& ids, int cropH, int cropW,
                              int method, float extrapolation) {
    const int count = (int)ids.size();
    // The zero fill is the result for a box whose index is outside the batch: the loop skips that
    // box, so its crop stays at 0 and does not get the extrapolation value.
    std::vector<double> y((size_t)count * cropH * cropW * D, 0.0);
    for (int i = 0; i < count; ++i) {
        if (ids[i] < 0 || ids[i] >= batch) {
            continue;
        }
        // Corners come as y1, x1, y2, x2 in fractions of H - 1 and W - 1, so 1 lands exactly on
        // the last row or column.
        const double y1 = boxes[4 * i], x1 = boxes[4 * i + 1], y2 = boxes[4 * i + 2], x2 = boxes[4 * i + 3];
        auto at = [&](int yy, int xx, int c) { return (double)x[(((size_t)ids[i] * H + yy) * W + xx) * D + c]; };
        for (int r = 0; r < cropH; ++r) {
            // Rows are spaced evenly from y1 to y2, both ends included. A single row sits at the
            // box centre, which also avoids dividing by cropH - 1 = 0. For y from -0.5 to 0.5, H 5
            // and 4 rows, the samples are -2, -0.67, 0.67 and 2, so the first two rows are
            // extrapolated.
            const double inY = cropH > 1 ? y1 * (H - 1) + r * (y2 - y1) * (H - 1) / (cropH - 1)
                                         : 0.5 * (y1 + y2) * (H - 1);
            for (int q = 0; q < cropW; ++q) {
                const double inX = cropW > 1 ? x1 * (W - 1) + q * (x2 - x1) * (W - 1) / (cropW - 1)
                                             : 0.5 * (x1 + x2) * (W - 1);
                for (int c = 0; c < D; ++c) {
                    double v = 0.0;
                    // Method 2 is range-checked vertically only. Inside the image rows it matches
                    // neither branch below, so v stays 0.
                    if (inY < 0 || inY > H - 1 || ((method == 0 || method == 1) && (inX < 0 || inX > W - 1))) {
                        v = extrapolation;
                    } else if (method == 1) {
                        v = at((int)round(inY), (int)round(inX), c);
                    } else if (method == 0) {
                        // Using ceil and not floor + 1 keeps the lower neighbour inside the image:
                        // at inY = 4 with H 5 both are row 4 and ly is 0.
                        const int t = (int)floor(inY), bt = (int)ceil(inY), l = (int)floor(inX), rt = (int)ceil(inX);
                        const double ly = inY - t, lx = inX - l;
                        const double top = at(t, l, c) + (at(t, rt, c) - at(t, l, c)) * lx;
                        const double bottom = at(bt, l, c) + (at(bt, rt, c) - at(bt, l, c)) * lx;
                        v = top + (bottom - top) * ly;
                    }
                    y[(((size_t)i * cropH + r) * cropW + q) * D + c] = v;
                }
            }
        }
    }
    return y;
}

TEST(CropAndResize, MatchesAPlainReference) {
    const int batch = 2, H = 5, W = 6, D = 3;
    // Inside; reaching above and left of the image; a box index out of range;
    // a negative one; one whose last row is exactly the last image row.
    const std::vector<float> boxes{0.13f, 0.21f, 0.8f, 0.86f, -0.5f, -0.3f, 0.5f, 0.6f, 0, 0, 1, 1,
                                   0, 0, 1, 1,             0.25f, 0.1f, 1.0f, 0.7f};
    const std::vector<int> ids{1, 0, 2, -1, 1};
    auto x = pseudoRandom((size_t)batch * H * W * D, 51, 2.0f);
    struct Case {
        int method, cropH, cropW;
    } cases[] = {{0, 4, 3}, {1, 4, 3}, {0, 1, 1}, {2, 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "method " << c.method << " crop " << c.cropH << "x" << c.cropW);
        // The model input is channel-last; the harness feeds and reads channel-first values.
        auto h = cropHarness(c.method, -7.0f, {batch, H, W, D}, relaidChannels(x, {batch, H, W, D}, true), boxes,
                             ids, c.cropH, c.cropW);
        // Only the first case sweeps allocation failures; the others just compare values.
        h.sweep(&c == &cases[0]);
        auto expected = reference(x, batch, H, W, D, boxes, ids, c.cropH, c.cropW, c.method, -7.0f);
        h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            // Five crops are expected although two box indexes are invalid: those boxes keep their
            // place in the output.
            ASSERT_EQ((std::vector<int>{5, c.cropH, c.cropW, D}), outputs[0].shape);
            auto y = relaidChannels(outputs[0].values<float>(), outputs[0].shape, false);
            ASSERT_EQ(expected.size(), y.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_NEAR(expected[i], y[i], 1e-5) << i;
            }
        });
    }
}

} // namespace
