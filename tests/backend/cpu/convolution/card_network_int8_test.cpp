#include <math.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

const std::string kModel = std::string(KVX_SOURCE_DIR) + "/data/models/CardDetection-int8.kvx";
const std::string kFixture = std::string(KVX_SOURCE_DIR) + "/data/models/CardDetection-int8.fixture/";

std::vector<float> readFloats(const std::string& path) {
    auto bytes = kvxtest::readFile(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    ::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

class CardNetworkInt8 : public testing::TestWithParam<int> {};

} // namespace

// The card network in 8 bits on its fixture frame against an independent
// reference of the 8-bit arithmetic.
TEST_P(CardNetworkInt8, MatchesTheFixtureOutputs) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(kModel.c_str()));
    ASSERT_NE(nullptr, net);
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = GetParam();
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
        size_t at = 0;
        for (size_t k = 0; k < expect.size(); ++k) {
            const float d = fabsf(expect[k] - result->host<float>()[k]);
            if (!(d <= worst)) {
                worst = d;
                at = k;
            }
        }
        EXPECT_LE(worst, 1e-3f) << name << " with " << GetParam() << " threads, worst at " << at << ": "
                                << result->host<float>()[at] << " for " << expect[at];
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, CardNetworkInt8, testing::Values(1, 4));
