// The shipped library writes every message to the platform log; only the test
// archive can redirect them (engine/LogSink.cpp).

#include "core/LogSink.hpp"

namespace VostraKVX {

void KVXDeliverLog(int level, const char* text) {
    KVXPlatformLog(level, text);
}

} // namespace VostraKVX
