/*
 * Builds small cosine-similarity and spatial-product models, runs them and compares the results
 * with values computed by plain loops or worked out by hand. Two of the tests leave running the
 * model to the harness, while the resize test takes only the model bytes from it and drives the
 * interpreter itself. There each pass resizes the session, fills both inputs, runs and copies the
 * output back, in that order.
 */
#include <math.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Tensor.hpp>
#include "support/OpHarness.hpp"

using namespace VostraKVX;

namespace {

kvxtest::OpHarness cosineHarness(const std::vector<int>& dims, const std::vector<float>& x, const std::vector<float>& y,
                                 int axis) {
    kvxtest::OpHarness h(OpType_CosineSimilarity, "z");
    h.input("x", dims, x).input("y", dims, y).constant("axis", {1}, std::vector<int32_t>{axis}).output("z");
    return h;
}

TEST(ProductEndToEnd, CosineSimilarityAlongAnAxis) {
    const std::vector<int> dims = {2, 3, 4};
    std::vector<float> x(24), y(24);
    for (int i = 0; i < 24; ++i) {
        x[i] = (float)((i * 5) % 7) - 3.0f;
        y[i] = (float)((i * 3) % 5) - 1.5f;
    }
    for (int axis : {1, 2}) {
        SCOPED_TRACE("axis " + std::to_string(axis));
        const int a = axis;
        // The tensor is seen as outer x len x inner with the compared axis in the middle: 2 x 3 x
        // 4 for axis 1 and 6 x 4 x 1 for axis 2. For axis 1 with o = 1, j = 2, k = 3 the index
        // below is (1 * 3 + 2) * 4 + 3 = 23, the last element.
        const int outer = a == 1 ? 2 : 6, len = dims[a], inner = a == 1 ? 4 : 1;
        std::vector<float> z((size_t)outer * inner);
        for (int o = 0; o < outer; ++o) {
            for (int k = 0; k < inner; ++k) {
                double sxy = 0, sxx = 0, syy = 0;
                for (int j = 0; j < len; ++j) {
                    const int i = (o * len + j) * inner + k;
                    sxy += x[i] * y[i], sxx += x[i] * x[i], syy += y[i] * y[i];
                }
                // The small term sits inside the root, so a slice of zeros gives 0 instead of
                // dividing by zero.
                z[o * inner + k] = (float)(sxy / sqrt(sxx * syy + 1e-8));
            }
        }
        // Only the values are checked: the output keeps the operator's own shape.
        cosineHarness(dims, x, y, axis)
            .sweep(axis == 1)
            .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                auto got = outputs[0].values<float>();
                ASSERT_EQ(z.size(), got.size());
                for (size_t i = 0; i < z.size(); ++i) {
                    ASSERT_NEAR(z[i], got[i], 1e-5) << i;
                }
            });
    }
}

// The epsilon constant is made per pass: a second resize with unchanged shapes
// keeps the commands, which must still hold it (checked under AddressSanitizer).
TEST(ProductEndToEnd, CosineSimilaritySurvivesASecondResize) {
    std::vector<float> x = {1, 2, 3, 4, 5, 6}, y = {2, 1, 0, 1, 2, 3};
    auto bytes = cosineHarness({2, 3}, x, y, 1).model();
    for (int threads : {1, 4}) {
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ScheduleConfig config;
        config.numThread = threads;
        auto session = net->createSession(config);
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(ERROR_NONE, net->resizeSession(session));
            for (auto* f : {&x, &y}) {
                std::unique_ptr<Tensor> host(Tensor::create<float>({2, 3}, f->data(), Tensor::DIMENSION_NCHW));
                net->getSessionInput(session, f == &x ? "x" : "y")->copyFromHostTensor(host.get());
            }
            ASSERT_EQ(ERROR_NONE, net->runSession(session));
            std::unique_ptr<Tensor> out(Tensor::create<float>({2}, nullptr, Tensor::DIMENSION_NCHW));
            ASSERT_TRUE(net->getSessionOutput(session, "z")->copyToHostTensor(out.get()));
            // Row 0 has the dot product 2 + 2 + 0 = 4 and squared norms 14 and 5; row 1 has 4 + 10
            // + 18 = 32 with 77 and 14.
            EXPECT_NEAR(4.0 / sqrt(14.0 * 5.0 + 1e-8), out->host<float>()[0], 1e-6);
            EXPECT_NEAR(32.0 / sqrt(77.0 * 14.0 + 1e-8), out->host<float>()[1], 1e-6);
        }
    }
}

TEST(ProductEndToEnd, SpatialProductRepeatsThePlane) {
    std::vector<float> x(2 * 4 * 2 * 2), y(2 * 1 * 2 * 2);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (float)i * 0.5f - 3.0f;
    for (size_t i = 0; i < y.size(); ++i) y[i] = (float)i - 2.0f;
    std::vector<float> z(x.size());
    // y has one plane per batch item, so its index leaves out c. For n = 1, c = 2, p = 3, x[27] =
    // 10.5 times y[7] = 5 gives 52.5.
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 4; ++c)
            for (int p = 0; p < 4; ++p) z[(n * 4 + c) * 4 + p] = x[(n * 4 + c) * 4 + p] * y[n * 4 + p];
    kvxtest::OpHarness h(OpType_SpatialProduct, "z");
    h.input("x", {2, 4, 2, 2}, x).input("y", {2, 1, 2, 2}, y).output("z");
    h.check({kvxtest::HostTensor::of("z", {2, 4, 2, 2}, z)});
}

} // namespace
