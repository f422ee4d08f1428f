#ifndef VOSTRAKVX_RUNTIMEHINTS_HPP
#define VOSTRAKVX_RUNTIMEHINTS_HPP

#include <string>

namespace VostraKVX {

// The hints every runtime receives whole at each session creation.
struct RuntimeHints {
    int allocatorKind = 0;
    int hint3Value = 3;
    int coreGroupRatePercent = 50;
    int int8ConvOption = 0;
    int hint7Value = 0;
    int hint8Value = -1;
    std::string tmpPath = "/tmp";
    std::string dynamicMmapPath;
    std::string staticMmapPath;
};

} // namespace VostraKVX

#endif
