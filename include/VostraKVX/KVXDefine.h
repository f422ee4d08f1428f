#ifndef VOSTRAKVX_KVXDEFINE_H
#define VOSTRAKVX_KVXDEFINE_H

#include <stdio.h>

// Everything is hidden by default; the public interface is marked explicitly.
#define KVX_PUBLIC __attribute__((visibility("default")))

// Levels of the one log sink; the numbers are the platform log's priorities.
#define KVX_LOG_DEBUG 3
#define KVX_LOG_INFO 4
#define KVX_LOG_WARN 5
#define KVX_LOG_ERROR 6

#ifdef __cplusplus
extern "C" {
#endif
// Formats one message and hands it to the log sink: standard error, and in an
// Android build also the platform log (core/LogSink.cpp).
KVX_PUBLIC void KVXLogPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
#ifdef __cplusplus
}
#endif

// Every library and detector message goes through these.
#define KVX_DEBUG(format, ...) KVXLogPrint(KVX_LOG_DEBUG, format, ##__VA_ARGS__)
#define KVX_PRINT(format, ...) KVXLogPrint(KVX_LOG_INFO, format, ##__VA_ARGS__)
#define KVX_WARN(format, ...) KVXLogPrint(KVX_LOG_WARN, format, ##__VA_ARGS__)
#define KVX_ERROR(format, ...) KVXLogPrint(KVX_LOG_ERROR, format, ##__VA_ARGS__)

#endif
