#ifndef VOSTRAKVX_HALIDERUNTIME_H
#define VOSTRAKVX_HALIDERUNTIME_H

#include <stddef.h>
#include <stdint.h>

// Element type codes of a tensor.
typedef enum halide_type_code_t {
    halide_type_int    = 0,
    halide_type_uint   = 1,
    halide_type_float  = 2,
    halide_type_handle = 3,
    halide_type_bfloat = 4,
} halide_type_code_t;

// Element type of a tensor: code, bits per element, lanes (always 1).
struct halide_type_t {
    halide_type_code_t code;
    uint8_t bits;
    uint16_t lanes;

    halide_type_t() : code(halide_type_float), bits(32), lanes(1) {
    }
    halide_type_t(halide_type_code_t code_, uint8_t bits_, uint16_t lanes_ = 1)
        : code(code_), bits(bits_), lanes(lanes_) {
    }
    // The engine never looks at lanes when it compares types.
    bool operator==(const halide_type_t& other) const {
        return code == other.code && bits == other.bits;
    }
    bool operator!=(const halide_type_t& other) const {
        return !(*this == other);
    }
    // Bytes per element, rounded up.
    int bytes() const {
        return (bits + 7) / 8;
    }
};

template <typename T>
halide_type_t halide_type_of();

template <>
inline halide_type_t halide_type_of<float>() {
    return halide_type_t(halide_type_float, 32);
}
template <>
inline halide_type_t halide_type_of<double>() {
    return halide_type_t(halide_type_float, 64);
}
template <>
inline halide_type_t halide_type_of<bool>() {
    return halide_type_t(halide_type_uint, 1);
}
template <>
inline halide_type_t halide_type_of<uint8_t>() {
    return halide_type_t(halide_type_uint, 8);
}
template <>
inline halide_type_t halide_type_of<uint16_t>() {
    return halide_type_t(halide_type_uint, 16);
}
template <>
inline halide_type_t halide_type_of<uint32_t>() {
    return halide_type_t(halide_type_uint, 32);
}
template <>
inline halide_type_t halide_type_of<uint64_t>() {
    return halide_type_t(halide_type_uint, 64);
}
template <>
inline halide_type_t halide_type_of<int8_t>() {
    return halide_type_t(halide_type_int, 8);
}
template <>
inline halide_type_t halide_type_of<int16_t>() {
    return halide_type_t(halide_type_int, 16);
}
template <>
inline halide_type_t halide_type_of<int32_t>() {
    return halide_type_t(halide_type_int, 32);
}
template <>
inline halide_type_t halide_type_of<int64_t>() {
    return halide_type_t(halide_type_int, 64);
}

namespace VostraKVX {

// One dimension of a tensor; strides count elements.
struct TensorDimension {
    int32_t min;
    int32_t extent;
    int32_t stride;
    int32_t flags;
};

// The buffer header at the start of every tensor.
struct TensorBuffer {
    uint64_t device;
    const void* deviceInterface;
    uint8_t* host;
    uint64_t flags;
    halide_type_t type;
    int32_t dimensions;
    TensorDimension* dim;
    void* padding;
};

} // namespace VostraKVX

#endif
