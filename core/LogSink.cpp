#include "core/LogSink.hpp"

#include <stdarg.h>
#include <stdio.h>
#include <mutex>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include "core/AndroidLog.hpp"

namespace VostraKVX {

namespace {

void defaultSink(void*, int level, const char* text) {
    fputs(text, stderr);
#if defined(__ANDROID__)
    __android_log_write(level, "VostraKVX", text);
#else
    (void)level;
#endif
}

struct Sink {
    std::mutex lock;
    KVXLogSink sink = defaultSink;
    void* context = nullptr;
};

Sink& processSink() {
    // Never destroyed: messages may come from static destructors.
    static Sink* sink = new Sink;
    return *sink;
}

} // namespace

void KVXSetLogSink(KVXLogSink sink, void* context) {
    Sink& s = processSink();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink = sink != nullptr ? sink : defaultSink;
    s.context = sink != nullptr ? context : nullptr;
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
    if ((size_t)length >= sizeof(small)) {
        large.resize((size_t)length + 1);
        va_start(args, format);
        vsnprintf(large.data(), large.size(), format, args);
        va_end(args);
        text = large.data();
    }
    VostraKVX::Sink& s = VostraKVX::processSink();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink(s.context, level, text);
}
