#ifndef VOSTRAKVX_ANDROIDLOG_HPP
#define VOSTRAKVX_ANDROIDLOG_HPP

// Our own declaration of the one call of the platform log (liblog) that the
// sink makes; an Android build links liblog. Priorities are KVX_LOG_*.
#if defined(__ANDROID__)
extern "C" int __android_log_write(int priority, const char* tag, const char* text);
#endif

#endif
