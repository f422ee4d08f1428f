#include <VostraKVX/AutoTime.hpp>

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// A monotonic clock, so a wall-clock change between two readings cannot wrap
// the unsigned difference into a huge duration.
static uint64_t nowInUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000ULL;
}

Timer::Timer() {
    reset();
}

Timer::~Timer() {
}

void Timer::reset() {
    mLastResetTime = nowInUs();
}

uint64_t Timer::durationInUs() {
    return nowInUs() - mLastResetTime;
}

AutoTime::AutoTime(int line, const char* func) : Timer() {
    mName = ::strdup(func != nullptr ? func : "");
    mLine = line;
}

AutoTime::~AutoTime() {
    auto timeInUs = durationInUs();
    // Single precision on purpose: the printed value is float-rounded.
    float ms = (float)timeInUs * 0.001f;
    KVX_PRINT("%s, %d, cost time: %f ms\n", mName, mLine, (double)ms);
    free(mName);
}

} // namespace VostraKVX
