/*
 * Runs instance normalisation as the second half of a two-operator network and compares it with
 * statistics computed in double precision. Moments feeds its mean and variance to InstanceNorm
 * through shared tensor names, so an error in either operator shows in the one output. The
 * remaining tests feed a single operator unsuitable input or no parameters, and require both the
 * error code and the logged reason.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/ModelBuilder.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// x -> Moments over the plane -> InstanceNorm(x, mean, variance), against
// double statistics; the factor carries the reciprocal square root estimate.
TEST(InstanceNormEndToEnd, MomentsThenInstanceNorm) {
    const int N = 2, C = 6, A = 9;
    std::vector<float> v(N * C * A);
    // Adding the plane index i / A gives the planes different means, so statistics taken from the
    // wrong plane would show. For i = 9: 261 % 17 = 6, and 1.8 - 2 + 1 = 0.8.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 29) % 17) * 0.3f - 2.0f + (float)(i / A);
    const std::vector<float> scale = {1.0f, 0.5f, 2.0f, -1.0f, 0.25f, 3.0f};
    const std::vector<float> bias = {0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -0.25f};
    for (bool withScale : {true, false}) {
        kvxtest::NetBuilder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {N, C, 3, 3}, "x", KVX_DATA_FORMAT_NC4HW4));
        MomentsParamT moments;
        moments.dim = {2, 3};
        // Keeping the reduced dimensions leaves one mean and one variance per batch entry and
        // channel, as shape {N, C, 1, 1}.
        moments.keepDims = true;
        b.add(kvxtest::makeOp(OpType_Moments, {b.tensor("x")}, {b.tensor("mean"), b.tensor("var")}, moments, "m"));
        InstanceNormParamT norm;
        norm.channels = C;
        if (withScale) norm.scaleData = scale;
        norm.biasData = bias;
        norm.epsilon = 0.001f;
        b.add(kvxtest::makeOp(OpType_InstanceNorm, {b.tensor("x"), b.tensor("mean"), b.tensor("var")},
                              {b.tensor("y")}, norm, "y"));
        b.output("y");
        std::vector<float> y(v.size());
        for (int n = 0; n < N; ++n) {
            for (int c = 0; c < C; ++c) {
                double m = 0, var = 0;
                for (int p = 0; p < A; ++p) m += v[(n * C + c) * A + p];
                m /= A;
                for (int p = 0; p < A; ++p) var += pow(v[(n * C + c) * A + p] - m, 2);
                // The variance is divided by the full count of 9, not by 8.
                var /= A;
                // Epsilon is added under the root, which keeps the divisor above zero for a flat
                // plane. With no scale data the expected factor is 0, so each output equals its
                // channel's bias.
                const double k = (withScale ? scale[c] : 0.0) / sqrt(var + 0.001);
                for (int p = 0; p < A; ++p) {
                    y[(n * C + c) * A + p] = (float)(bias[c] + (v[(n * C + c) * A + p] - m) * k);
                }
            }
        }
        SCOPED_TRACE(withScale ? "with scale" : "without scale");
        // One sweep for both operators, with the scale.
        kvxtest::OpHarness::ofModel(b.finish())
            .input("x", {N, C, 3, 3}, v, KVX_DATA_FORMAT_NC4HW4)
            .output("y")
            .sweep(withScale)
            .check({kvxtest::HostTensor::of("y", {N, C, 3, 3}, y)}, 5e-3);
    }
}

// A packed input of one dimension holds no channel blocks: the block walk
// read and wrote four floats per element. Refused like a plain input.
TEST(InstanceNormEndToEnd, PackedInputsOfOneDimensionAreRefused) {
    // The parameters are complete, which leaves the one-dimensional shape as the reason for the
    // refusal.
    InstanceNormParamT norm;
    norm.channels = 1;
    norm.scaleData = {1.0f};
    norm.biasData = {0.5f};
    kvxtest::startLogCapture();
    kvxtest::OpHarness(OpType_InstanceNorm, "y")
        .input("x", {6}, std::vector<float>{1, 2, 3, 4, 5, 6}, KVX_DATA_FORMAT_NC4HW4)
        .input("mean", {6}, std::vector<float>(6, 1.0f))
        .input("var", {6}, std::vector<float>(6, 2.0f))
        .param(norm)
        .output("y")
        .expectError(ERROR_NOT_SUPPORTED);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("InstanceNorm needs a packed float input")) << text;
}

TEST(InstanceNormEndToEnd, MissingParametersAreRefused) {
    // Capture has to begin before the harness runs, or the message looked for below would be lost.
    kvxtest::startLogCapture();
    kvxtest::OpHarness(OpType_Moments, "m")
        .input("x", {1, 4, 2, 2}, std::vector<float>(16, 1.0f), KVX_DATA_FORMAT_NC4HW4)
        .output("mean")
        .output("var")
        .expectError(ERROR_NOT_SUPPORTED);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("Moments needs its parameter table")) << text;
}

} // namespace
