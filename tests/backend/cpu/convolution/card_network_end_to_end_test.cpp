#include <string>
#include <tuple>
#include <gtest/gtest.h>
#include "CardFixtureRun.hpp"

namespace {

const std::string kModels = std::string(KVX_SOURCE_DIR) + "/data/models/";
const std::string kFixture = std::string(KVX_SOURCE_DIR) + "/data/models/CardDetection.fixture/";

// The shipped packed form and the plain form (NCHW input, ReLU apart) of one network.
class CardNetworkEndToEnd : public testing::TestWithParam<std::tuple<const char*, int>> {};

} // namespace

// The real card network on its fixture frame, every convolution path of the
// network included, against an independent engine's outputs.
TEST_P(CardNetworkEndToEnd, MatchesTheFixtureOutputs) {
    kvxcardtest::expectFixtureOutputs(kModels + std::get<0>(GetParam()), kFixture, std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(FormsAndThreads, CardNetworkEndToEnd,
                         testing::Combine(testing::Values("CardDetection.kvx", "CardDetection-nchw.kvx"),
                                          testing::Values(1, 2, 4, 8)));
