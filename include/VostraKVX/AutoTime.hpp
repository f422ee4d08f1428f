#ifndef VOSTRAKVX_AUTOTIME_HPP
#define VOSTRAKVX_AUTOTIME_HPP

#include <stdint.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Stopwatch with microsecond resolution.
class KVX_PUBLIC Timer {
public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void reset();
    uint64_t durationInUs();

protected:
    uint64_t mLastResetTime;
};

// Prints how long its scope took when it goes out of scope.
class KVX_PUBLIC AutoTime : Timer {
public:
    AutoTime(int line, const char* func);
    ~AutoTime();
    AutoTime(const AutoTime&) = delete;
    AutoTime& operator=(const AutoTime&) = delete;

private:
    int mLine;
    char* mName;
};

} // namespace VostraKVX

#define KVX_TIME_SCOPE VostraKVX::AutoTime ___t(__LINE__, __func__)

#endif
