/*
 * Checks integer helpers that answer false when the exact result does not fit the type of the
 * output. Values are taken just inside and just outside the limits, from single operations up to
 * element counts and the range of offsets a strided view touches.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/CheckedMath.hpp"

using namespace VostraKVX;

TEST(CheckedMath, ProductsAndSumsRefuseWhatDoesNotFit) {
    int out32 = 0;
    EXPECT_TRUE(checkedMul(46340, 46340, out32));
    // 46340 is the largest int whose square fits; 46341 squared is 2147488281, above INT_MAX.
    EXPECT_EQ(out32, 2147395600);
    EXPECT_FALSE(checkedMul(65536, 65536, out32));
    int64_t out64 = 0;
    EXPECT_TRUE(checkedMul(65536, 65536, out64)); // exact, then fitted to 64 bits
    EXPECT_EQ(out64, 4294967296LL);
    EXPECT_FALSE(checkedAdd(INT_MAX, 1, out32));
    EXPECT_FALSE(checkedSub(INT_MIN, 1, out32));
    EXPECT_FALSE(checkedMul(INT64_MAX, 2, out64));
    int64_t acc = 5;
    EXPECT_TRUE(checkedMulAdd(acc, 3, 4));
    EXPECT_EQ(acc, 17);
    acc = INT64_MAX - 1;
    EXPECT_FALSE(checkedMulAdd(acc, 1, 2));
    size_t bytes = 4;
    EXPECT_FALSE(checkedScale(bytes, SIZE_MAX / 2));
}

TEST(CheckedMath, ElementCountsAndNarrowing) {
    const int ok[]       = {2, 3, 4};
    const int negative[] = {2, -1, 4};
    const int huge[]     = {1 << 20, 1 << 20, 1 << 20, 1 << 10};
    int64_t count        = 0;
    EXPECT_TRUE(checkedProduct(ok, 3, count));
    EXPECT_EQ(count, 24);
    // With no dimensions the product is 1, as for a scalar.
    EXPECT_TRUE(checkedProduct(ok, 0, count));
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(checkedProduct(negative, 3, count));
    EXPECT_FALSE(checkedProduct(huge, 4, count));
    int narrow = 0;
    EXPECT_TRUE(checkedCast((int64_t)INT_MAX, narrow));
    EXPECT_FALSE(checkedCast((int64_t)INT_MAX + 1, narrow));
    EXPECT_FALSE(checkedCast((int64_t)INT_MIN - 1, narrow));
    size_t unsignedOut = 0;
    EXPECT_FALSE(checkedCast(-1, unsignedOut));
}

TEST(CheckedMath, ReachOfStridedViews) {
    int64_t low = 0, high = 0;
    const int stride[] = {12, -4, 1};
    const int size[]   = {2, 3, 4};
    ASSERT_TRUE(checkedReach(10, stride, size, 3, low, high));
    // Negative strides lower the start and positive ones raise the end: 10 - 4 * 2 = 2 and 10 + 12
    // * 1 + 1 * 3 = 25.
    EXPECT_EQ(low, 2);
    EXPECT_EQ(high, 25);
    // Three spans of about 2^62 each wrap a 64-bit sum.
    const int bigStride[] = {INT_MAX, INT_MAX, INT_MAX};
    const int bigSize[]   = {INT_MAX, INT_MAX, INT_MAX};
    EXPECT_FALSE(checkedReach(0, bigStride, bigSize, 3, low, high));
    const int empty[] = {1, 0, 1};
    // A zero-sized dimension leaves no element, so there is no range to report.
    EXPECT_FALSE(checkedReach(0, stride, empty, 3, low, high));
}
