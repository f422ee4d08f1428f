#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/ArgMaxKernels.hpp"

using namespace VostraKVX;

// Ties within a lane and across lanes, and no whole block at all.
TEST(ArgMaxKernels, FirstMaximumWins) {
    // Maximum at indices 1 and 8 (lanes 1 and 0): the first occurrence wins.
    std::vector<float> values = {0, 9, 1, 2, 3, 4, 5, 6, 9, 1, 2, 3};
    float best = 0;
    int32_t index = -1;
    KVXArgMaxFloat(values.data(), &best, &index, 3);
    EXPECT_EQ(best, 9.0f);
    EXPECT_EQ(index, 1);
    std::vector<int32_t> tied = {4, 0, 9, 0, 9, 1, 1, 9};
    int32_t bestTied = 0;
    KVXArgMaxInt32(tied.data(), &bestTied, &index, 2);
    EXPECT_EQ(2, index);
    std::vector<int32_t> ints = {5, 1, 2, 3};
    int32_t bestInt = 0;
    KVXArgMaxInt32(ints.data(), &bestInt, &index, 0);
    EXPECT_EQ(bestInt, 5);
    EXPECT_EQ(index, 0);
}
