/*
 * Reduces a tensor's storage type to a single bit and tests lists of tensors against the masks an
 * execution declares. cpuTakesElementTypes classifies each tensor with cpuElementTypeOf and stops
 * at the first mismatch, reporting its side and position; cpuElementTypeName puts a type bit into
 * words.
 */
#include "backend/cpu/CPUElementTypes.hpp"

#include "KVX_generated.h"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

uint32_t cpuElementTypeOf(const Tensor* tensor) {
    auto des = TensorUtils::getDescribe(tensor);
    // The quantization record takes precedence: the type declared on the tensor is not consulted
    // when one is present.
    if (des->quantization != nullptr) {
        // Quantized tensors are stored as 8-bit levels or as floats.
        return des->dataType == DataType_INT8 ? kCPUInt8 : kCPUFloat;
    }
    auto type = tensor->getType();
    if (type.lanes != 1) {
        return kCPUOtherType;
    }
    switch (type.code) {
        case halide_type_float:
            return type.bits == 32 ? kCPUFloat
                 : type.bits == 16 ? kCPUHalf
                 : type.bits == 64 ? kCPUDouble : kCPUOtherType;
        case halide_type_bfloat:
            return type.bits == 16 ? kCPUBFloat16 : kCPUOtherType;
        case halide_type_int:
            return type.bits == 8 ? kCPUInt8
                 : type.bits == 16 ? kCPUInt16
                 : type.bits == 32 ? kCPUInt32
                 : type.bits == 64 ? kCPUInt64 : kCPUOtherType;
        // There is no bit for 64-bit unsigned values, so they fall under the other types, as do
        // widths such as 1 bit.
        case halide_type_uint:
            return type.bits == 8 ? kCPUUInt8
                 : type.bits == 16 ? kCPUUInt16
                 : type.bits == 32 ? kCPUUInt32 : kCPUOtherType;
        default:
            return kCPUOtherType;
    }
}

// An op without convolution parameters also counts as carrying none.
bool cpuCarriesNoFloatWeights(const Op* op, const std::vector<Tensor*>&, const std::vector<Tensor*>&) {
    auto conv = op->param_as_Convolution2DParam();
    return conv == nullptr || conv->weight() == nullptr;
}

// Expects a single bit. A combined mask such as kCPUFloatOr8Bit matches no case and reads "other".
const char* cpuElementTypeName(uint32_t type) {
    switch (type) {
        case kCPUFloat:
            return "float32";
        case kCPUInt8:
            return "int8";
        case kCPUUInt8:
            return "uint8";
        case kCPUInt16:
            return "int16";
        case kCPUUInt16:
            return "uint16";
        case kCPUInt32:
            return "int32";
        case kCPUUInt32:
            return "uint32";
        case kCPUInt64:
            return "int64";
        case kCPUHalf:
            return "float16";
        case kCPUBFloat16:
            return "bfloat16";
        case kCPUDouble:
            return "float64";
        default:
            return "other";
    }
}

// Inputs are checked before outputs. isOutput and index are written only on a mismatch, so their
// values mean nothing after a true result.
bool cpuTakesElementTypes(const CPUElementTypes& types, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs, bool& isOutput, int& index) {
    for (int side = 0; side < 2; ++side) {
        auto& list = side == 0 ? inputs : outputs;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == nullptr) {
                continue;
            }
            // Position 0 on either side follows data. If data is float and output is int32, input
            // 0 must be float and output 0 must be int32.
            uint32_t taken = i == 0 ? types.data : side == 0 ? types.inputs : types.outputs;
            if (side == 1 && i == 0 && types.output != 0) {
                taken = types.output;
            }
            if ((cpuElementTypeOf(list[i]) & taken) == 0) {
                isOutput = side == 1;
                index    = (int)i;
                return false;
            }
        }
    }
    return true;
}

} // namespace VostraKVX
