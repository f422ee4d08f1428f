/*
 * Declares integers per operator type and checks that a second declaration for the same type is
 * refused and logged while the first value stays.
 */
#include <gtest/gtest.h>
#include <string>
#include "core/OpDeclarations.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

TEST(OpDeclarations, OneValuePerTypeTheFirstStays) {
    // Static, as the engine's tables are: never freed.
    static OpDeclarations<int> uses("its value");
    EXPECT_EQ(0, uses.find(7)); // nothing declared: the default
    EXPECT_TRUE(uses.declare(7, 3));
    EXPECT_TRUE(uses.declare(8, 4));
    kvxtest::startLogCapture();
    EXPECT_FALSE(uses.declare(7, 5));
    // The message combines the type number with the text given to the constructor.
    EXPECT_NE(std::string::npos, kvxtest::takeLogCapture().find("op type 7 has its value declared twice"));
    EXPECT_EQ(3, uses.find(7));
    EXPECT_EQ(4, uses.find(8));
    EXPECT_EQ(0, uses.find(9));
}
