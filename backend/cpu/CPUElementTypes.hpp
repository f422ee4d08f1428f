#ifndef VOSTRAKVX_CPUELEMENTTYPES_HPP
#define VOSTRAKVX_CPUELEMENTTYPES_HPP

// The element types a CPU execution takes. Each creator declares them when it is
// registered; the backend creates an execution only for tensors of those types,
// so no kernel reads or writes elements of a width it was not written for.

#include <stdint.h>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "core/OpQuantUse.hpp"

namespace VostraKVX {

enum CPUElementType : uint32_t {
    kCPUFloat     = 1u << 0, // 32-bit float
    kCPUInt8      = 1u << 1, // int8, and the 8-bit quantized storage
    kCPUUInt8     = 1u << 2,
    kCPUInt16     = 1u << 3,
    kCPUUInt16    = 1u << 4,
    kCPUInt32     = 1u << 5,
    kCPUUInt32    = 1u << 6,
    kCPUInt64     = 1u << 7,
    kCPUHalf      = 1u << 8,
    kCPUBFloat16  = 1u << 9,
    kCPUDouble    = 1u << 10,
    kCPUOtherType = 1u << 11,
    kCPUAnyType   = 0xffffffffu,
};

struct CPUElementTypes {
    uint32_t data    = kCPUAnyType; // input 0, and output 0 unless `output` is set
    uint32_t inputs  = kCPUAnyType; // every other input
    uint32_t outputs = kCPUAnyType; // every other output
    uint32_t output  = 0;           // output 0 when it differs from input 0 (0: as `data`)
};

constexpr uint32_t kCPUFloatOr8Bit  = kCPUFloat | kCPUInt8;
constexpr uint32_t kCPUFloatOrInt32 = kCPUFloat | kCPUInt32;

// The common declarations.
constexpr CPUElementTypes kCPUTakesAny{};
constexpr CPUElementTypes kCPUTakesFloat{kCPUFloat, kCPUFloat, kCPUFloat};
constexpr CPUElementTypes kCPUTakesFloatOr8Bit{kCPUFloatOr8Bit, kCPUFloatOr8Bit, kCPUFloatOr8Bit};
constexpr CPUElementTypes kCPUTakesUInt8{kCPUUInt8, kCPUUInt8, kCPUUInt8};
constexpr CPUElementTypes kCPUTakesFloatOrInt32{kCPUFloatOrInt32, kCPUFloatOrInt32, kCPUFloatOrInt32};
constexpr CPUElementTypes kCPUTakesFloatInt32Or8Bit{kCPUFloatOrInt32 | kCPUInt8, kCPUFloatOrInt32 | kCPUInt8,
                                                    kCPUFloatOrInt32 | kCPUInt8};

// The common 8-bit uses (see OpQuantUse): moving values under their inputs'
// quantization record, and running on 8-bit levels whatever the op's parameters.
constexpr OpQuantUse kCPUSharesRecord{true, false, nullptr, -1};
constexpr OpQuantUse kCPURunsInt8{false, true, nullptr, -1};

// True when a convolution op carries no float weights (its 8-bit execution
// needs the weights as 8-bit levels).
bool cpuCarriesNoFloatWeights(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs);

// The element type a CPU tensor is stored with (one bit of CPUElementType).
uint32_t cpuElementTypeOf(const Tensor* tensor);
const char* cpuElementTypeName(uint32_t type);

// True when every tensor is of a declared type; otherwise false with the first
// tensor that is not (`isOutput`, `index`).
bool cpuTakesElementTypes(const CPUElementTypes& types, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs, bool& isOutput, int& index);

} // namespace VostraKVX

#endif
