/*
 * Runs the Softmax op on small shapes and compares it with a reference computed in double
 * precision. The same input goes through the NCHW and the NC4HW4 format; the first run fixes the
 * result that later runs must repeat exactly, and each run is also held to the reference within a
 * small tolerance. An axis outside the rank has to end in an error and a log line.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

std::vector<double> softmaxReference(const std::vector<float>& x, const std::vector<int>& dims, int axis) {
    // A negative axis counts from the end and must be resolved before dims is indexed. The shape
    // then folds to outside x len x inside: {2, 3, 4, 5} with axis 1 gives 2 x 3 x 20, and
    // neighbours along the axis lie 20 elements apart.
    if (axis < 0) axis += (int)dims.size();
    int64_t outside = 1, inside = 1;
    for (int i = 0; i < axis; ++i) outside *= dims[i];
    for (size_t i = axis + 1; i < dims.size(); ++i) inside *= dims[i];
    const int64_t len = dims[axis];
    std::vector<double> y(x.size());
    for (int64_t o = 0; o < outside; ++o) {
        for (int64_t k = 0; k < inside; ++k) {
            double m = -INFINITY, s = 0;
            // Subtracting the maximum keeps each exponent at or below 0, so inputs near 100 cannot
            // overflow the sum.
            for (int64_t j = 0; j < len; ++j) m = std::max(m, (double)x[(o * len + j) * inside + k]);
            for (int64_t j = 0; j < len; ++j) s += exp(x[(o * len + j) * inside + k] - m);
            for (int64_t j = 0; j < len; ++j) y[(o * len + j) * inside + k] = exp(x[(o * len + j) * inside + k] - m) / s;
        }
    }
    return y;
}

kvxtest::OpHarness softmaxHarness(const std::vector<int>& dims, const std::vector<float>& x, int axis,
                                  KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    AxisParamT param;
    param.axis = axis;
    kvxtest::OpHarness h(OpType_Softmax, "y");
    h.input("x", dims, x, format).param(param).output("y");
    return h;
}

// Both forms (short axis with long rows, and line by line with and without
// the transposes), packed equal to plain, against a double reference.
TEST(SoftmaxEndToEnd, MatchesADoubleReferenceInBothFormsAndLayouts) {
    struct Case {
        std::vector<int> dims;
        int axis;
    };
    const std::vector<Case> cases = {{{2, 3, 5}, -1}, {{1, 3, 16}, 1}, {{2, 5, 7}, 1}, {{2, 9, 3}, 1},
                                     {{3, 21}, 1},    {{4, 1, 6}, 1},  {{2, 3, 4, 5}, 1}, {{2, 3, 4, 5}, 0},
                                     {{1, 6, 2, 3}, -1}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dims) + " axis " + std::to_string(c.axis));
        size_t n = 1;
        for (int d : c.dims) n *= d;
        std::vector<float> v(n);
        // Every fifth value is raised by 90, up to about 100, where a plain float exp would
        // overflow.
        for (size_t i = 0; i < n; ++i) v[i] = (float)((i * 37) % 23) * 0.7f - 5.0f + (i % 5 == 0 ? 90.0f : 0.0f);
        auto e = softmaxReference(v, c.dims, c.axis);
        std::vector<float> plain;
        for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
            // One sweep per form: the first case of each.
            softmaxHarness(c.dims, v, c.axis, format)
                .sweep(&c == &cases[0] || &c == &cases[1])
                .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                    auto got = outputs[0].values<float>();
                    ASSERT_EQ(c.dims, outputs[0].shape);
                    for (size_t i = 0; i < n; ++i) {
                        ASSERT_NEAR(e[i], got[i], 2e-6 + 2e-6 * e[i]) << i;
                    }
                    // Filled by the first NCHW run; declared outside the format loop so that the
                    // packed runs are compared with it too.
                    if (plain.empty()) {
                        plain = got;
                    } else {
                        EXPECT_EQ(plain, got);
                    }
                });
        }
    }
}

TEST(SoftmaxEndToEnd, AxisOutsideTheRankIsRefused) {
    kvxtest::startLogCapture();
    // Rank 2 has axes 0 and 1, so 2 is the first one past the end.
    softmaxHarness({2, 3}, {1, 2, 3, 4, 5, 6}, 2).expectError(ERROR_INVALID_VALUE);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("Softmax: axis 2")) << text;
}

} // namespace
