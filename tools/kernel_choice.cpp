// Prints the variant each kernel family chooses on this processor, one line for
// the float families and one for the 8-bit ones ("float depthwise=neon ...").
// tools/run_tests.sh runs it under each emulated CPU model to find the models
// whose choices differ. With "float" or "int8" it prints that line only.

#include <stdio.h>
#include <string.h>
#include <string>
#include "backend/cpu/kernels/KernelVariants.hpp"
#include "core/LogSink.hpp"

using namespace VostraKVX;

int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : nullptr;
    if (only != nullptr && strcmp(only, "float") != 0 && strcmp(only, "int8") != 0) {
        fprintf(stderr, "usage: %s [float|int8]\n", argv[0]);
        return 2;
    }
    // The probe reports what it found through the log; only the choices are printed here.
    KVXSetLogSink([](void*, int, const char*) {}, nullptr);
    const KVXFeatureSet features = KVXProcessorFeatures();
    KVXSetLogSink(nullptr, nullptr);
    std::string lines[2] = {"float", "int8"};
    for (auto& family : KVXKernelFamilies()) {
        const bool int8 = strncmp(family.name, "int8-", 5) == 0;
        lines[int8 ? 1 : 0] += std::string(" ") + family.name + "=" + family.variants[family.select(features)].name;
    }
    for (auto& line : lines) {
        if (only == nullptr || line.compare(0, strlen(only), only) == 0) {
            printf("%s\n", line.c_str());
        }
    }
    return 0;
}
