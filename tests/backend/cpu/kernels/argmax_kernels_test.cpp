#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/ArgMaxKernels.hpp"

using namespace VostraKVX;

namespace {

// Four lanes (lane l sees positions l, l + 4, ...), each keeping its first
// strictly greater value, merged 2 into 0, 3 into 1, then 1 into 0, a lane
// replacing another only when strictly greater: among equal maxima the lowest
// lane wins, and within it the first occurrence.
TEST(ArgMaxKernels, LowerLaneWinsTiesAndFirstWinsWithinALane) {
    struct Row {
        const char* what;
        std::vector<float> values;
        size_t blocks;
        float best;
        int32_t index;
    } rows[] = {
        {"tie of lanes 1 and 0: lane 0", {0, 9, 1, 2, 3, 4, 5, 6, 9, 1, 2, 3}, 3, 9, 8},
        {"tie within a lane: the first", {1, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0}, 3, 7, 4},
        {"strictly greater in lane 3", {1, 2, 3, 8, 0, 0, 0, 0}, 2, 8, 3},
        {"tie of lanes 2 and 3: lane 2 via lane 0", {0, 0, 5, 5}, 1, 5, 2},
        {"values past the blocks are the caller's", {1, 2, 3, 4, 99}, 1, 4, 3},
    };
    for (auto& row : rows) {
        float best = -1;
        int32_t index = -1;
        KVXArgMaxFloat(row.values.data(), &best, &index, row.blocks);
        EXPECT_EQ(best, row.best) << row.what;
        EXPECT_EQ(index, row.index) << row.what;
    }
    // The integer kernel: 9 at 2 (lane 2), 4 (lane 0) and 7 (lane 3): lane 0.
    std::vector<int32_t> tied = {4, 0, 9, 0, 9, 1, 1, 9};
    int32_t bestTied = 0, index = -1;
    KVXArgMaxInt32(tied.data(), &bestTied, &index, 2);
    EXPECT_EQ(bestTied, 9);
    EXPECT_EQ(index, 4);
}

// No whole block: the first value at position 0, and nothing past it is read
// (a row of fewer than four values is all the caller owns).
TEST(ArgMaxKernels, NoBlockReadsOnlyTheFirstValue) {
    std::unique_ptr<float[]> one(new float[1]{5.0f});
    float best = 0;
    int32_t index = -1;
    KVXArgMaxFloat(one.get(), &best, &index, 0);
    EXPECT_EQ(best, 5.0f);
    EXPECT_EQ(index, 0);
    std::unique_ptr<int32_t[]> single(new int32_t[1]{-3});
    int32_t bestInt = 0;
    KVXArgMaxInt32(single.get(), &bestInt, &index, 0);
    EXPECT_EQ(bestInt, -3);
    EXPECT_EQ(index, 0);
}

} // namespace
