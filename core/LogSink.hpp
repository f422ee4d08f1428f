#ifndef VOSTRAKVX_LOGSINK_HPP
#define VOSTRAKVX_LOGSINK_HPP

namespace VostraKVX {

// Receives each formatted message with its level (KVX_LOG_*).
typedef void (*KVXLogSink)(void* context, int level, const char* text);

// Replaces the process's sink (tests capture messages with it); null restores
// the default one. Messages reach the sink one at a time.
void KVXSetLogSink(KVXLogSink sink, void* context);

} // namespace VostraKVX

#endif
