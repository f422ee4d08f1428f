/*
 * Formats a printf-style message and passes the finished text to KVXDeliverLog; KVXPlatformLog is
 * the end point that writes it to standard error and, on Android, to the system log. No newline is
 * added on the way, so the message brings its own.
 */
#include "core/LogSink.hpp"

#include <stdarg.h>
#include <stdio.h>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include "core/AndroidLog.hpp"

namespace VostraKVX {

void KVXPlatformLog(int level, const char* text) {
#if defined(NDEBUG)
    // Debug messages are for a reader who asks: a debug build, or the platform
    // log's own priority filter on Android.
    const bool toStderr = level != KVX_LOG_DEBUG;
#else
    const bool toStderr = true;
#endif
    if (toStderr) {
        fputs(text, stderr);
    }
#if defined(__ANDROID__)
    __android_log_write(level, "VostraKVX", text);
#else
    (void)level;
#endif
}

} // namespace VostraKVX

extern "C" void KVXLogPrint(int level, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    const char* text = small;
    std::vector<char> large;
    // vsnprintf returns the length without the terminator: 511 characters still fit, 512 need a
    // 513-byte heap buffer.
    if ((size_t)length >= sizeof(small)) {
        large.resize((size_t)length + 1);
        // The first pass used up `args`, so the list is started again before formatting a second
        // time.
        va_start(args, format);
        vsnprintf(large.data(), large.size(), format, args);
        va_end(args);
        text = large.data();
    }
    VostraKVX::KVXDeliverLog(level, text);
}
