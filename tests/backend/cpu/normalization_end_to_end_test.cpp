/*
 * Checks the normalization operators by building one-operator models and comparing their output
 * with sums computed here in double precision. values() supplies a repeating input, normHarness()
 * wraps it in a model with input x and output y, and each test either hands the expected tensor to
 * check() or names the error the model must be refused with. Expected values are worked out on
 * plain NCHW offsets even when the input is declared packed. Refusals run between
 * startLogCapture() and takeLogCapture(); two tests also search the captured text, because the
 * error code alone does not say which check refused.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

template <typename P>
kvxtest::OpHarness normHarness(OpType type, P param, const std::vector<int>& dims, const std::vector<float>& x,
                               KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    kvxtest::OpHarness h(type, "y");
    h.input("x", dims, x, format).param(std::move(param)).output("y");
    return h;
}

// Nine levels from -1.5 to 1.7 in a scrambled, repeating order: 7 shares no factor with 9, so i =
// 0, 1, 2 give -1.5, 1.3, 0.5 and the cycle restarts at i = 9.
std::vector<float> values(int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = (float)((i * 7) % 9) * 0.4f - 1.5f;
    return v;
}

TEST(NormalizationEndToEnd, NormalizeAcrossChannelsOrEverything) {
    const int N = 2, C = 3, H = 2, W = 3, A = H * W;
    auto v = values(N * C * A);
    const std::vector<float> scale = {1.0f, 2.0f, -0.5f};
    for (int across : {0, 1}) {
        for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
            NormalizeParamT param;
            param.acrossSpatial = across;
            param.eps = 1e-6f;
            param.scale = scale;
            std::vector<float> y(v.size());
            for (int n = 0; n < N; ++n) {
                for (int c = 0; c < C; ++c) {
                    for (int p = 0; p < A; ++p) {
                        double s = 0;
                        for (int k = 0; k < C; ++k) {
                            for (int q = 0; q < A; ++q) {
                                // With across set, s covers all channels and positions of batch n;
                                // otherwise it covers the channels at position p alone. Batches
                                // are never mixed.
                                if (across || q == p) s += pow(v[(n * C + k) * A + q], 2);
                            }
                        }
                        y[(n * C + c) * A + p] = (float)(v[(n * C + c) * A + p] / sqrt(s + 1e-6) * scale[c]);
                    }
                }
            }
            // One sweep per form, over the plain layout.
            normHarness(OpType_Normalize, param, {N, C, H, W}, v, format)
                .sweep(format == KVX_DATA_FORMAT_NCHW)
                .check({kvxtest::HostTensor::of("y", {N, C, H, W}, y)}, 1e-5);
        }
    }
    // One scale for three channels must be refused.
    NormalizeParamT few;
    few.scale = {1.0f};
    kvxtest::startLogCapture();
    normHarness(OpType_Normalize, few, {N, C, H, W}, v).expectError(ERROR_NOT_SUPPORTED);
    kvxtest::takeLogCapture();
}

TEST(NormalizationEndToEnd, LrnAcrossAndWithinChannels) {
    const int N = 1, C = 5, H = 3, W = 4, A = H * W;
    auto v = values(N * C * A);
    for (int region : {0, 1}) {
        for (int L : {1, 3, 4}) {
            LRNParamT param;
            param.regionType = region;
            param.localSize = L;
            param.alpha = 0.5f;
            param.beta = 0.75f;
            param.bias = 1.5f;
            // The window starts E before the centre and is L long, so an even size leans
            // backwards: L = 4 covers c - 2 to c + 1.
            const int E = L / 2;
            std::vector<float> y(v.size());
            for (int c = 0; c < C; ++c) {
                for (int y0 = 0; y0 < H; ++y0) {
                    for (int x = 0; x < W; ++x) {
                        double s = 0;
                        if (region == 0) {
                            for (int k = c - E; k < c - E + L; ++k) {
                                if (k >= 0 && k < C) s += pow(v[(k * H + y0) * W + x], 2);
                            }
                            // The divisor stays L when the window is cut at the border: for c = 0
                            // and L = 3, two squares are summed and divided by 3.
                            s /= L;
                        } else {
                            for (int dy = y0 - E; dy < y0 - E + L; ++dy) {
                                for (int dx = x - E; dx < x - E + L; ++dx) {
                                    if (dy >= 0 && dy < H && dx >= 0 && dx < W) s += pow(v[(c * H + dy) * W + dx], 2);
                                }
                            }
                            s /= L * L;
                        }
                        // 1.5, 0.5 and -0.75 repeat bias, alpha and the negated beta of param, so
                        // the two places must change together.
                        y[(c * H + y0) * W + x] = (float)(v[(c * H + y0) * W + x] * pow(1.5 + 0.5 * s, -0.75));
                    }
                }
            }
            SCOPED_TRACE("region " + std::to_string(region) + " L " + std::to_string(L));
            // One sweep per region, over the first size.
            normHarness(OpType_LRN, param, {N, C, H, W}, v)
                .sweep(L == 1)
                .check({kvxtest::HostTensor::of("y", {N, C, H, W}, y)}, 1e-5);
        }
    }
}

// Normalize and the LRN within a channel work on height x width planes: a fifth
// extent was left out (half a 5-D Normalize output stayed zero). Both refuse
// it; the LRN across channels counts every extent after the channels, so a
// 5-D input gives what its 4-D view of one merged plane gives.
TEST(NormalizationEndToEnd, PlaneFormsRefuseInputsOfFiveDimensions) {
    const std::vector<int> dims = {1, 4, 3, 5, 2};
    auto v = values(120);
    NormalizeParamT norm;
    // Four scales match the four channels, so the scale count cannot be the cause of the refusal.
    norm.scale = {1.0f, 2.0f, 3.0f, 4.0f};
    norm.eps = 0.001f;
    LRNParamT lrn;
    lrn.localSize = 3;
    lrn.alpha = 0.5f;
    lrn.beta = 0.75f;
    lrn.regionType = 1;
    for (bool normalize : {true, false}) {
        kvxtest::startLogCapture();
        if (normalize) {
            normHarness(OpType_Normalize, norm, dims, v).expectError(ERROR_NOT_SUPPORTED);
        } else {
            normHarness(OpType_LRN, lrn, dims, v).expectError(ERROR_NOT_SUPPORTED);
        }
        const std::string log = kvxtest::takeLogCapture();
        EXPECT_NE(std::string::npos, log.find("four-dimensional input")) << log;
    }
    lrn.regionType = 0;
    std::vector<float> merged;
    // The trailing 5 x 2 becomes one row of 10. The element order is unchanged, so the same v
    // feeds both models.
    normHarness(OpType_LRN, lrn, {1, 4, 3, 10}, v)
        .sweep(false)
        .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            merged = outputs[0].values<float>();
        });
    ASSERT_EQ(v.size(), merged.size());
    normHarness(OpType_LRN, lrn, dims, v).sweep(false).check({kvxtest::HostTensor::of("y", dims, merged)});
}

// A window whose padded copy passes the 32-bit range is refused, not lowered
// over wrapped extents.
TEST(NormalizationEndToEnd, LrnWindowsPastTheIntRangeAreRefused) {
    const int N = 1, C = 5, H = 3, W = 4;
    auto v = values(N * C * H * W);
    for (int region : {0, 1}) {
        // With a padding of L - 1, 92683 gives a spatial plane of (3 + 92682) x (4 + 92682) =
        // 8590601910 elements. Cut to 32 bits that is 667318, a plausible positive size, so a test
        // for negative extents alone would let it through.
        for (int L : {INT32_MAX, 1 << 30, 92683}) {
            SCOPED_TRACE("region " + std::to_string(region) + " L " + std::to_string(L));
            LRNParamT param;
            param.regionType = region;
            param.localSize = L;
            param.alpha = 0.5f;
            param.beta = 0.75f;
            param.bias = 1.5f;
            if (region == 0 && L == 92683) {
                continue; // (5 + 92682) x 12 fits: only the spatial window passes the range
            }
            kvxtest::startLogCapture();
            normHarness(OpType_LRN, param, {N, C, H, W}, v).expectError(ERROR_NOT_SUPPORTED);
            const std::string log = kvxtest::takeLogCapture();
            EXPECT_NE(std::string::npos, log.find("passes the 32-bit range")) << log;
        }
    }
}

} // namespace
