#include "backend/cpu/kernels/ArgMaxKernels.hpp"

namespace VostraKVX {

namespace {

template <typename T>
void argMax(const T* src, T* maxValue, int32_t* maxIndex, size_t blocks) {
    // No whole block: the caller may own fewer than four values.
    if (blocks == 0) {
        *maxValue = src[0];
        *maxIndex = 0;
        return;
    }
    T value[4] = {src[0], src[1], src[2], src[3]};
    int32_t index[4] = {0, 1, 2, 3};
    for (size_t b = 1; b < blocks; ++b) {
        for (int i = 0; i < 4; ++i) {
            if (src[b * 4 + i] > value[i]) {
                value[i] = src[b * 4 + i];
                index[i] = (int32_t)(b * 4 + i);
            }
        }
    }
    // A higher lane replaces a lower one only when strictly greater: among
    // equal maxima the lowest lane wins.
    auto better = [&](int a, int b) { return value[a] > value[b]; };
    for (int i = 0; i < 2; ++i) {
        if (better(i + 2, i)) {
            value[i] = value[i + 2];
            index[i] = index[i + 2];
        }
    }
    if (better(1, 0)) {
        value[0] = value[1];
        index[0] = index[1];
    }
    *maxValue = value[0];
    *maxIndex = index[0];
}

} // namespace

void KVXArgMaxFloat(const float* src, float* maxValue, int32_t* maxIndex, size_t blocks) {
    argMax(src, maxValue, maxIndex, blocks);
}

void KVXArgMaxInt32(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t blocks) {
    argMax(src, maxValue, maxIndex, blocks);
}

} // namespace VostraKVX
