// Arbitrary bytes through the whole public interface: whatever loads gets sessions
// of 1 and 4 threads, filled inputs, a run, copies of every output, then inputs
// resized to shapes derived from the bytes, a session resize, a run and copies again.
#include <stdio.h>
#include <stdlib.h>
#include "PublicApiDriver.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals are reported on standard output; keep the run quiet unless a
    // finding is being replayed (KVX_FUZZ_VERBOSE=1).
    if (getenv("KVX_FUZZ_VERBOSE") != nullptr) {
        setvbuf(stdout, nullptr, _IONBF, 0);
        return 0;
    }
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvxfuzz::drivePublicApi(data, size);
    return 0;
}
