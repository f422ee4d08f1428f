// The log sink of the test archive: tests and tools capture or silence the
// engine's messages; the shipped library has none (engine/NoLogSink.cpp).

#include "core/LogSink.hpp"

#include <mutex>

namespace VostraKVX {

namespace {

void platformSink(void*, int level, const char* text) {
    KVXPlatformLog(level, text);
}

struct Sink {
    std::mutex lock;
    KVXLogSink sink = platformSink;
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
    s.sink = sink != nullptr ? sink : platformSink;
    s.context = sink != nullptr ? context : nullptr;
}

void KVXDeliverLog(int level, const char* text) {
    Sink& s = processSink();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink(s.context, level, text);
}

} // namespace VostraKVX
