#ifndef VOSTRAKVX_LOGSINK_HPP
#define VOSTRAKVX_LOGSINK_HPP

namespace VostraKVX {

// Receives each formatted message with its level (KVX_LOG_*).
typedef void (*KVXLogSink)(void* context, int level, const char* text);

// Replaces the process's sink (tests capture messages with it); null restores
// the platform log. Messages reach the sink one at a time. Only in the static
// archive the tests and tools link (engine/LogSink.cpp).
void KVXSetLogSink(KVXLogSink sink, void* context);

// Hands one formatted message on: the shipped library to the platform log
// (engine/NoLogSink.cpp), the static archive to the sink set, if any.
void KVXDeliverLog(int level, const char* text);

// Writes one message to standard error (a debug message only in a build
// without NDEBUG), and on Android to the system log at its level.
void KVXPlatformLog(int level, const char* text);

} // namespace VostraKVX

#endif
