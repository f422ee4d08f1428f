/*
 * Exercises guardedCall, which runs a callable and turns anything it throws into a fallback result
 * plus a log line. The first test checks returned values and message text, and the second repeats
 * the failures through a table and checks level and exact wording. Both run the call inside a log
 * capture, so the message can be read back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>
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
    // The form without a fallback takes a callable that returns nothing, so a flag has to show
    // that the body ran.
    guardedCall("resizeTensor", [&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A failure the guard turns into a result is an error in the platform log,
// not an information line.
TEST(PublicGuard, ReportsFailuresAtErrorLevel) {
    struct Case {
        const char* text;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"runSession: out of memory", [] { guardedCall("runSession", 0, []() -> int { throw std::bad_alloc(); }); }},
        {"createSession failed: bad", [] { guardedCall("createSession", 0, []() -> int { throw std::runtime_error("bad"); }); }},
        {"resizeSession failed", [] { guardedCall("resizeSession", 0, []() -> int { throw 1; }); }},
    };
    for (const auto& c : cases) {
        const auto entries = kvxtest::captureLogEntries(c.call);
        // Stops the test here on a wrong count, because entries[0] is read next.
        ASSERT_EQ(1u, entries.size()) << c.text;
        EXPECT_EQ(KVX_LOG_ERROR, entries[0].level) << c.text;
        // Whole-text equality also shows that a thrown int, which carries no message, adds nothing
        // after "failed".
        EXPECT_EQ(std::string(c.text) + "\n", entries[0].text);
    }
}
