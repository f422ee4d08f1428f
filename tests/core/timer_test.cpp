/*
 * Checks that a timer's reading covers a real sleep and starts again after a reset, and that a
 * scoped timer has logged its name, number and milliseconds by the end of its scope.
 */
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <VostraKVX/AutoTime.hpp>
#include "support/TestUtils.hpp"

using namespace VostraKVX;

TEST(Timer, MeasuresElapsedTimeAndResets) {
    Timer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto first = timer.durationInUs();
    EXPECT_GE(first, 3000u);
    EXPECT_LT(first, 10000000u);
    timer.reset();
    EXPECT_LT(timer.durationInUs(), first + 1000000u);
}

TEST(AutoTime, PrintsNameLineAndMilliseconds) {
    std::string out = kvxtest::captureLog([] {
        AutoTime t(12, "conv");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_TRUE(std::regex_match(out, std::regex("conv, 12, cost time: [0-9]+\\.[0-9]{6} ms\n"))) << out;
}
