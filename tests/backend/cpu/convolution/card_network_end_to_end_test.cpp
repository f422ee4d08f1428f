#include <math.h>
#include <string.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

const std::string kModels = std::string(KVX_SOURCE_DIR) + "/data/models/";
const std::string kFixture = std::string(KVX_SOURCE_DIR) + "/data/models/CardDetection.fixture/";

std::vector<float> readFloats(const std::string& path) {
    auto bytes = kvxtest::readFile(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    ::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The shipped packed form and the plain form (NCHW input, ReLU apart) of one network.
class CardNetworkEndToEnd : public testing::TestWithParam<std::tuple<const char*, int>> {};

} // namespace

// The real card network on its fixture frame, every convolution path of the
// network included, against an independent engine's outputs.
TEST_P(CardNetworkEndToEnd, MatchesTheFixtureOutputs) {
    const std::string model = kModels + std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(model.c_str()));
    ASSERT_NE(nullptr, net) << model;
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = threads;
    auto session = net->createSession(config);
    ASSERT_NE(nullptr, session);
    auto input = net->getSessionInput(session, nullptr);
    ASSERT_NE(nullptr, input);
    auto in = readFloats(kFixture + "input.f32");
    ASSERT_EQ(3u * 320 * 320, in.size());
    std::unique_ptr<Tensor> host(Tensor::create<float>({1, 3, 320, 320}, in.data(), Tensor::DIMENSION_NCHW));
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    ASSERT_EQ(ERROR_NONE, net->runSession(session));
    for (const char* name : {"hm", "cls", "wh"}) {
        auto out = net->getSessionOutput(session, name);
        ASSERT_NE(nullptr, out) << name;
        std::unique_ptr<Tensor> result(new Tensor(out, Tensor::DIMENSION_NCHW, true));
        ASSERT_TRUE(out->copyToHostTensor(result.get()));
        auto expect = readFloats(kFixture + name + ".f32");
        ASSERT_EQ(expect.size() * sizeof(float), result->usize()) << name;
        float worst = 0.0f;
        for (size_t k = 0; k < expect.size(); ++k) {
            worst = std::max(worst, fabsf(expect[k] - result->host<float>()[k]));
        }
        EXPECT_LE(worst, 1e-3f) << name << " of " << model << " with " << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(FormsAndThreads, CardNetworkEndToEnd,
                         testing::Combine(testing::Values("CardDetection.kvx", "CardDetection-nchw.kvx"),
                                          testing::Values(1, 2, 4, 8)));
