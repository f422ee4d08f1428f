#include <string>
#include <gtest/gtest.h>
#include <VostraKVX/KVXDefine.h>
#include "core/LogSink.hpp"

using namespace VostraKVX;

// Standard error shows debug messages only in a debug build; every other level
// always reaches it.
TEST(PlatformLog, DebugMessagesOnlyInADebugBuild) {
#if defined(NDEBUG)
    const bool debugShown = false;
#else
    const bool debugShown = true;
#endif
    struct Case {
        int level;
        bool shown;
    };
    const Case cases[] = {
        {KVX_LOG_DEBUG, debugShown}, {KVX_LOG_INFO, true}, {KVX_LOG_WARN, true}, {KVX_LOG_ERROR, true}};
    for (const auto& c : cases) {
        const std::string text = "platform log level " + std::to_string(c.level) + "\n";
        testing::internal::CaptureStderr();
        KVXPlatformLog(c.level, text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown ? text : std::string()) << c.level;
    }
}
