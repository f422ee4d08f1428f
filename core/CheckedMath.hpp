#ifndef KVX_CORE_CHECKED_MATH_HPP
#define KVX_CORE_CHECKED_MATH_HPP

// Overflow-checked arithmetic for every extent, stride, offset, element count and byte
// size computed from model values or caller shapes: each helper returns false when the
// exact result does not fit its destination; callers then refuse with a message.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace VostraKVX {

// The most bytes one tensor may hold: its size is reported as an int (Tensor::size).
constexpr int64_t kMaxTensorBytes = INT32_MAX;
// The most regions one transform may build for one tensor (about 256 MB of records).
constexpr int64_t kMaxRegionsPerTensor = 1 << 22;

// out = a * b, computed exactly and checked against the type of `out`.
template <typename A, typename B, typename R>
inline bool checkedMul(A a, B b, R& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// out = a + b, computed exactly and checked against the type of `out`.
template <typename A, typename B, typename R>
inline bool checkedAdd(A a, B b, R& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// out = a - b, computed exactly and checked against the type of `out`.
template <typename A, typename B, typename R>
inline bool checkedSub(A a, B b, R& out) {
    return !__builtin_sub_overflow(a, b, &out);
}

// acc += a * b (an offset or reach term), checked against the type of `acc`.
template <typename A, typename B, typename R>
inline bool checkedMulAdd(R& acc, A a, B b) {
    R term;
    return checkedMul(a, b, term) && checkedAdd(acc, term, acc);
}

// acc *= value, checked against the type of `acc`.
template <typename V, typename R>
inline bool checkedScale(R& acc, V value) {
    return checkedMul(acc, value, acc);
}

// out = the product of count values (an element count); false for overflow or a negative value.
template <typename V, typename R>
inline bool checkedProduct(const V* values, int count, R& out) {
    out = 1;
    for (int i = 0; i < count; ++i) {
        if (values[i] < 0 || !checkedMul(out, values[i], out)) {
            return false;
        }
    }
    return true;
}

// out = value when it fits the type of `out` (a 64-bit count narrowed to an int).
template <typename V, typename R>
inline bool checkedCast(V value, R& out) {
    if (value < 0) {
        if (!std::numeric_limits<R>::is_signed || (int64_t)value < (int64_t)std::numeric_limits<R>::min()) {
            return false;
        }
    } else if ((uint64_t)value > (uint64_t)std::numeric_limits<R>::max()) {
        return false;
    }
    out = (R)value;
    return true;
}

// The lowest and highest element offsets a strided view reaches: offset + sum of
// stride[i] * (size[i] - 1). Sizes must be at least 1; false when any step overflows.
template <typename S>
inline bool checkedReach(int64_t offset, const S* stride, const S* size, int count, int64_t& low, int64_t& high) {
    low  = offset;
    high = offset;
    for (int i = 0; i < count; ++i) {
        int64_t span;
        if (size[i] < 1 || !checkedMul((int64_t)stride[i], (int64_t)size[i] - 1, span)) {
            return false;
        }
        int64_t& end = span < 0 ? low : high;
        if (!checkedAdd(end, span, end)) {
            return false;
        }
    }
    return true;
}

} // namespace VostraKVX

#endif
