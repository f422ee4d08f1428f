#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include "core/PublicGuard.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

TEST(PublicGuard, ExceptionsBecomeTheCallsFailureWithAMessage) {
    int result = 0;
    auto text  = kvxtest::captureLog([&] {
        result = guardedCall("createSession", -1, []() -> int { throw std::length_error("vector too long"); });
    });
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, text.find("createSession failed: vector too long")) << text;
    text = kvxtest::captureLog([&] { result = guardedCall("runSession", 3, []() -> int { throw std::bad_alloc(); }); });
    EXPECT_EQ(3, result);
    EXPECT_NE(std::string::npos, text.find("runSession: out of memory")) << text;
    EXPECT_EQ(7, guardedCall("resizeSession", 0, [] { return 7; }));
    bool ran = false;
    guardedCall("resizeTensor", [&] { ran = true; });
    EXPECT_TRUE(ran);
}
