#include <string>
#include <gtest/gtest.h>
#include "CardFixtureRun.hpp"

namespace {

const std::string kModel = std::string(KVX_SOURCE_DIR) + "/data/models/CardDetection-int8.kvx";
const std::string kFixture = std::string(KVX_SOURCE_DIR) + "/data/models/CardDetection-int8.fixture/";

class CardNetworkInt8 : public testing::TestWithParam<int> {};

} // namespace

// The card network in 8 bits on its fixture frame against an independent
// reference of the 8-bit arithmetic.
TEST_P(CardNetworkInt8, MatchesTheFixtureOutputs) {
    kvxcardtest::expectFixtureOutputs(kModel, kFixture, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Threads, CardNetworkInt8, testing::Values(1, 2, 4, 8));
