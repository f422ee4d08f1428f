#ifndef QUIL_DETECTORLOG_HPP
#define QUIL_DETECTORLOG_HPP

#include <sstream>
#include <VostraKVX/KVXDefine.h>

// Writes the parts as one line through the engine's log sink at error level.
template <typename... Parts>
void logError(const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    line << '\n';
    KVX_ERROR("%s", line.str().c_str());
}

#endif
