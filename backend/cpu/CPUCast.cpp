/*
 * Converts tensors between element types, and float buffers to and from quantized 8 bits. For the
 * cast operation the creator chooses one execution from the input type, the output type and the
 * requested target, so each run is a plain loop or a copy with no type tests. CPUCast is separate
 * from that choice: its static functions are called directly with a scale, a zero point and
 * bounds, and pass the data to the int8 kernels in groups of 4.
 */
#include "backend/cpu/CPUCast.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <limits>
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/QuantInt8Kernels.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// The processor's float to int32 conversion: truncation, saturation, NaN 0.
inline int32_t _toInt32(float x) {
    // NaN is the one value that differs from itself. It has to be caught first, since it would
    // fail both range tests below and reach the cast, which is undefined for it.
    if (x != x) {
        return 0;
    }
    // 2147483648 is 2^31, one past INT32_MAX and exact as a float, so the test uses >=. The lower
    // limit -2^31 is itself a valid int32, hence the strict < below.
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x < -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t)x;
}

struct FloatToInt32 {
    static int32_t one(float x) {
        return _toInt32(x);
    }
};
// Float to 8 bits wraps like int32 to 8 bits: the low byte of the int32 value
// (300.7 gives 44, 128.0 gives -128). Going through int32 keeps every input,
// NaN and values past the int32 range included, on a defined path.
template <typename D>
struct FloatLowBits {
    static D one(float x) {
        return (D)(uint8_t)((uint32_t)_toInt32(x) & 0xFF);
    }
};
// A direct C++ conversion, for pairs where it is defined for every input. From int8 to uint8 it
// wraps, so -1 becomes 255.
template <typename S, typename D>
struct Plain {
    static D one(S x) {
        return (D)x;
    }
};
// Keeps the low byte of an int32 without saturating: 300 gives 44, and -1 gives 255 as uint8 or -1
// as int8. The mask works on the unsigned value, so negative inputs need no special case.
template <typename D>
struct LowBits {
    static D one(int32_t x) {
        return (D)(uint8_t)((uint32_t)x & 0xFF);
    }
};

// Runs one conversion loop picked at creation. The function pointer hides both element types, so
// the creator must pair it with tensors of those types.
class CPUCastTyped : public Execution {
public:
    typedef void (*Fn)(const void* src, void* dst, int64_t count);
    CPUCastTyped(Backend* backend, Fn fn) : Execution(backend), mFn(fn) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        // The element count comes from the input's size in bytes, so the output must have room for
        // as many elements. Bits are rounded up to whole bytes, and a type of zero bits gives a
        // count of 0 instead of a division by zero.
        const int64_t bytes = (input->getType().bits + 7) / 8;
        mFn(input->host<void>(), outputs[0]->host<void>(), bytes > 0 ? (int64_t)input->size() / bytes : 0);
        return ERROR_NONE;
    }

private:
    Fn mFn;
};

// The loop behind every typed cast. Op supplies the rule for one element and is resolved at
// compile time, so the loop makes no indirect call per element.
template <typename S, typename D, typename Op>
void _convert(const void* src, void* dst, int64_t count) {
    auto s = (const S*)src;
    auto d = (D*)dst;
    for (int64_t i = 0; i < count; ++i) {
        d[i] = Op::one(s[i]);
    }
}

// Booleans are stored as int32 here, so the output takes 4 bytes per element, holding 0 or 1.
class CPUCastToBool : public Execution {
public:
    explicit CPUCastToBool(Backend* backend) : Execution(backend) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int64_t count = (int64_t)inputs[0]->size() / 4;
        auto s = inputs[0]->host<uint32_t>();
        auto d = outputs[0]->host<int32_t>();
        for (int64_t i = 0; i < count; ++i) {
            d[i] = s[i] != 0 ? 1 : 0;
        }
        return ERROR_NONE;
    }
};

class CPUCastCopy : public Execution {
public:
    explicit CPUCastCopy(Backend* backend) : Execution(backend) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The byte sizes can differ even when the element types agree. Copying the input's size
        // into a smaller output would write past its end.
        if (inputs[0]->size() != outputs[0]->size()) {
            return ERROR_INPUT_DATA;
        }
        ::memcpy(outputs[0]->host<void>(), inputs[0]->host<void>(), inputs[0]->size());
        return ERROR_NONE;
    }
};

class CPUCastBFloat16ToFloat : public Execution {
public:
    explicit CPUCastBFloat16ToFloat(Backend* backend) : Execution(backend) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int64_t count = (int64_t)inputs[0]->size() / 2;
        auto s = inputs[0]->host<uint16_t>();
        auto d = outputs[0]->host<uint32_t>();
        for (int64_t i = 0; i < count; ++i) {
            // A bfloat16 is the upper half of a 32-bit float, so the shift restores it exactly:
            // 0x3F80 becomes 0x3F800000, which is 1.0. Infinities and NaN carry over the same way.
            d[i] = (uint32_t)s[i] << 16;
        }
        return ERROR_NONE;
    }
};

// Requires a single lane, so vector element types match none of the kernels.
bool _is(halide_type_t t, halide_type_code_t code, int bits) {
    return t.code == code && t.bits == bits && t.lanes == 1;
}

class CPUCastCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        int target = 0;
        if (auto param = op->param_as_CastParam()) {
            target = param->dstType();
        }
        // The requested type is kept because the mapping below merges it with others: int64 and
        // bool are both held as int32, and double as float. The bool test and the error message
        // need the type as asked for.
        const int unmapped = target;
        if (target == DataType_INT64 || target == DataType_BOOL) {
            target = DataType_INT32;
        } else if (target == DataType_DOUBLE) {
            target = DataType_FLOAT;
        }
        auto in = inputs[0]->getType();
        auto out = outputs[0]->getType();
        // This has to come before the test for equal types. An int32 input with a bool target also
        // has an int32 output, and a copy would let a 5 through where 1 is expected.
        if ((in.bits + 7) / 8 == 4 && unmapped == DataType_BOOL) {
            return new CPUCastToBool(backend);
        }
        // Compares the tensors' actual types, not the target, so a cast from int32 to int64 ends
        // here as a copy when both are stored as int32.
        if (in.code == out.code && in.bits == out.bits && in.lanes == out.lanes) {
            return new CPUCastCopy(backend);
        }
        // Stays null for a pair without a kernel, such as uint8 to int8, and the creator then
        // refuses the cast.
        CPUCastTyped::Fn fn = nullptr;
        switch (target) {
            case DataType_FLOAT:
                if (_is(in, halide_type_int, 32)) fn = _convert<int32_t, float, Plain<int32_t, float>>;
                if (_is(in, halide_type_uint, 8)) fn = _convert<uint8_t, float, Plain<uint8_t, float>>;
                if (_is(in, halide_type_int, 8)) fn = _convert<int8_t, float, Plain<int8_t, float>>;
                if (_is(in, halide_type_bfloat, 16)) return new CPUCastBFloat16ToFloat(backend);
                break;
            case DataType_INT32:
                if (_is(in, halide_type_float, 32)) fn = _convert<float, int32_t, FloatToInt32>;
                if (_is(in, halide_type_uint, 8)) fn = _convert<uint8_t, int32_t, Plain<uint8_t, int32_t>>;
                if (_is(in, halide_type_int, 8)) fn = _convert<int8_t, int32_t, Plain<int8_t, int32_t>>;
                break;
            case DataType_UINT8:
                if (_is(in, halide_type_float, 32)) fn = _convert<float, uint8_t, FloatLowBits<uint8_t>>;
                if (_is(in, halide_type_int, 32)) fn = _convert<int32_t, uint8_t, LowBits<uint8_t>>;
                if (_is(in, halide_type_int, 8)) fn = _convert<int8_t, uint8_t, Plain<int8_t, uint8_t>>;
                break;
            case DataType_INT8:
                if (_is(in, halide_type_float, 32)) fn = _convert<float, int8_t, FloatLowBits<int8_t>>;
                if (_is(in, halide_type_int, 32)) fn = _convert<int32_t, int8_t, LowBits<int8_t>>;
                break;
            default:
                break;
        }
        if (fn == nullptr) {
            KVX_ERROR("Don't support cast form %d, %d to %d\n", (int)in.code, (int)in.bits, unmapped);
            return nullptr;
        }
        return new CPUCastTyped(backend, fn);
    }
};

} // namespace

ErrorCode CPUCast::castBuffer(const void* src, void* dst, int direction, int count, CPUBackend* backend,
                              float scale, float zero, float min, float max) {
    // Callers without a backend get the process table's kernels.
    auto table = backend != nullptr ? backend->int8CoreFunctions() : KVXGetCPUInt8KernelTable();
    auto quantize = table != nullptr ? table->quantize() : KVXQuantizeFloatToInt8;
    auto dequantize = table != nullptr ? table->dequantize() : KVXDequantizeInt8ToFloat;
    // The kernels take whole groups of 4. A count of 10 gives 2 blocks and a tail of 2, which goes
    // through a zero-filled group so that nothing is read or written past the buffers.
    const int blocks = count / 4, tail = count % 4;
    if (direction == 1) {
        // Round half away from zero, saturate to 8 bits, clamp to the bounds.
        const float multiplier = kvxInverseScale(scale);
        const ssize_t lo = (ssize_t)min, hi = (ssize_t)max;
        auto s = (const float*)src;
        auto d = (int8_t*)dst;
        quantize(s, d, (size_t)blocks, &multiplier, lo, hi, &zero, 0);
        if (tail > 0) {
            float in[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            int8_t out[4] = {0, 0, 0, 0};
            ::memcpy(in, s + 4 * blocks, sizeof(float) * tail);
            quantize(in, out, 1, &multiplier, lo, hi, &zero, 0);
            ::memcpy(d + 4 * blocks, out, (size_t)tail);
        }
        return ERROR_NONE;
    }
    if (direction == 0) {
        // One scale for each lane of a group; equal entries apply the single scale to all
        // elements. The bounds min and max play no part in this direction.
        const float scales[4] = {scale, scale, scale, scale};
        const ssize_t z = (ssize_t)(int)zero;
        auto s = (const int8_t*)src;
        auto d = (float*)dst;
        dequantize(d, s, scales, (size_t)blocks, z);
        if (tail > 0) {
            int8_t in[4] = {0, 0, 0, 0};
            float out[4];
            ::memcpy(in, s + 4 * blocks, (size_t)tail);
            dequantize(out, in, scales, 1, z);
            ::memcpy(d + 4 * blocks, out, sizeof(float) * tail);
        }
        return ERROR_NONE;
    }
    KVX_ERROR("Don't support cast type \n");
    return ERROR_NOT_SUPPORTED;
}

// The attributes are taken from the source in both directions, so a float source that is to be
// quantized must carry them as well.
ErrorCode CPUCast::castByQuantization(const Tensor* src, Tensor* dst, CPUBackend* backend, int direction) {
    auto quant = TensorUtils::getDescribe(src)->quantization;
    if (quant == nullptr) {
        KVX_ERROR("No quant info for Cast\n");
        return ERROR_INVALID_VALUE;
    }
    const int64_t count = backend->getTensorSize(src, false);
    auto code = castBuffer(src->host<void>(), dst->host<void>(), direction, (int)count, backend, quant->scale,
                           quant->zero, quant->min, quant->max);
    if (code != ERROR_NONE) {
        KVX_ERROR("Error in CPUCast\n");
    }
    return code;
}

void registerCPUCast() {
    static CPUCastCreator creator;
    // Copies bytes whatever their type when input and output agree; the creator
    // refuses the conversions it has no kernel for.
    CPUBackend::addCreator(OpType_Cast, &creator, kCPUTakesAny);
}

} // namespace VostraKVX
