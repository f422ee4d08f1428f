#ifndef VOSTRAKVX_CPUCAST_HPP
#define VOSTRAKVX_CPUCAST_HPP

#include <VostraKVX/ErrorCode.hpp>
#include "backend/cpu/CPUBackend.hpp"

namespace VostraKVX {

// The quantizing conversions between float and int8 that other executions
// share: direction 1 quantizes, 0 dequantizes.
class CPUCast {
public:
    static ErrorCode castBuffer(const void* src, void* dst, int direction, int count, CPUBackend* backend,
                                float scale, float zero, float min, float max);
    // With the source tensor's quantization attributes.
    static ErrorCode castByQuantization(const Tensor* src, Tensor* dst, CPUBackend* backend, int direction);
};

} // namespace VostraKVX

#endif
