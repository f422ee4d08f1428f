#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

class ProductEndToEnd : public testing::TestWithParam<int> {};

TEST_P(ProductEndToEnd, CosineSimilarityAlongAnAxis) {
    const std::vector<int> dims = {2, 3, 4};
    std::vector<float> x(24), y(24);
    for (int i = 0; i < 24; ++i) {
        x[i] = (float)((i * 5) % 7) - 3.0f;
        y[i] = (float)((i * 3) % 5) - 1.5f;
    }
    for (int axis : {1, 2}) {
        kvxtest::NetBuilder b;
        auto fx = floatFeed("x", dims, x), fy = floatFeed("y", dims, y);
        b.add(feedInput(b, fx));
        b.add(feedInput(b, fy));
        BlobT blob;
        blob.dims = {1};
        blob.dataType = DataType_INT32;
        blob.int32s = {axis};
        b.add(kvxtest::makeOp(OpType_Const, {}, {b.tensor("axis")}, std::move(blob), "axis"));
        b.add(kvxtest::makeOp(OpType_CosineSimilarity, {b.tensor("x"), b.tensor("y"), b.tensor("axis")},
                              {b.tensor("z")}, "z"));
        b.output("z");
        auto r = runNet(b.finish(), {fx, fy}, "z", GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        const int a = axis;
        const int outer = a == 1 ? 2 : 6, len = dims[a], inner = a == 1 ? 4 : 1;
        ASSERT_EQ((size_t)(outer * inner), r.floats.size());
        for (int o = 0; o < outer; ++o) {
            for (int k = 0; k < inner; ++k) {
                double sxy = 0, sxx = 0, syy = 0;
                for (int j = 0; j < len; ++j) {
                    const int i = (o * len + j) * inner + k;
                    sxy += x[i] * y[i], sxx += x[i] * x[i], syy += y[i] * y[i];
                }
                const double e = sxy / sqrt(sxx * syy + 1e-8);
                ASSERT_NEAR(e, r.floats[o * inner + k], 1e-5) << axis << " " << o << " " << k;
            }
        }
    }
}

// The epsilon constant is made per pass: a second resize with unchanged shapes
// keeps the commands, which must still hold it (checked under AddressSanitizer).
TEST_P(ProductEndToEnd, CosineSimilaritySurvivesASecondResize) {
    kvxtest::NetBuilder b;
    std::vector<float> x = {1, 2, 3, 4, 5, 6}, y = {2, 1, 0, 1, 2, 3};
    auto fx = floatFeed("x", {2, 3}, x), fy = floatFeed("y", {2, 3}, y);
    b.add(feedInput(b, fx));
    b.add(feedInput(b, fy));
    BlobT blob;
    blob.dims = {1};
    blob.dataType = DataType_INT32;
    blob.int32s = {1};
    b.add(kvxtest::makeOp(OpType_Const, {}, {b.tensor("axis")}, std::move(blob), "axis"));
    b.add(kvxtest::makeOp(OpType_CosineSimilarity, {b.tensor("x"), b.tensor("y"), b.tensor("axis")}, {b.tensor("z")},
                          "z"));
    b.output("z");
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ScheduleConfig config;
    config.numThread = GetParam();
    auto session = net->createSession(config);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(ERROR_NONE, net->resizeSession(session));
        for (auto* f : {&fx, &fy}) {
            std::unique_ptr<Tensor> host(Tensor::create<float>(f->dims, f->floats.data(), Tensor::DIMENSION_NCHW));
            net->getSessionInput(session, f->name.c_str())->copyFromHostTensor(host.get());
        }
        ASSERT_EQ(ERROR_NONE, net->runSession(session));
        std::unique_ptr<Tensor> out(Tensor::create<float>({2}, nullptr, Tensor::DIMENSION_NCHW));
        ASSERT_TRUE(net->getSessionOutput(session, "z")->copyToHostTensor(out.get()));
        EXPECT_NEAR(4.0 / sqrt(14.0 * 5.0 + 1e-8), out->host<float>()[0], 1e-6);
        EXPECT_NEAR(32.0 / sqrt(77.0 * 14.0 + 1e-8), out->host<float>()[1], 1e-6);
    }
}

TEST_P(ProductEndToEnd, SpatialProductRepeatsThePlane) {
    std::vector<float> x(2 * 4 * 2 * 2), y(2 * 1 * 2 * 2);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (float)i * 0.5f - 3.0f;
    for (size_t i = 0; i < y.size(); ++i) y[i] = (float)i - 2.0f;
    kvxtest::NetBuilder b;
    auto fx = floatFeed("x", {2, 4, 2, 2}, x), fy = floatFeed("y", {2, 1, 2, 2}, y);
    auto op = kvxtest::makeOp(OpType_SpatialProduct, {b.tensor("x"), b.tensor("y")}, {b.tensor("z")}, "z");
    auto r = runNet(oneOpNet(b, {fx, fy}, std::move(op), "z"), {fx, fy}, "z", GetParam());
    ASSERT_EQ(ERROR_NONE, r.code);
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 4; ++c)
            for (int p = 0; p < 4; ++p)
                ASSERT_EQ(x[(n * 4 + c) * 4 + p] * y[n * 4 + p], r.floats[(n * 4 + c) * 4 + p]);
}

INSTANTIATE_TEST_SUITE_P(Threads, ProductEndToEnd, testing::Values(1, 4));

} // namespace
