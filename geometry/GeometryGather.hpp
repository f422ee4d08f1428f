#ifndef VOSTRAKVX_GEOMETRYGATHER_HPP
#define VOSTRAKVX_GEOMETRYGATHER_HPP

#include <stdint.h>
#include <initializer_list>
#include <vector>
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

// Whether counts, strides and offsets up to each extent fit the 32-bit fields
// of regions and loops (and the int32 offsets the tuples become).
bool fitsIndexRange(std::initializer_list<int64_t> extents);
// a * b for a range check: INT64_MAX when it overflows.
inline int64_t saturatedProduct(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}
// The axis of an element-wise gather or scatter, from input `position` when
// present; false (after a message) when it does not fit.
bool elementAxis(const Op* op, const std::vector<Tensor*>& inputs, size_t position, int rank, Tensor* indices,
                 int& axis);
// Index tuples [M, rank] of every element of `indices`: its own coordinates with
// the axis coordinate replaced by its value; null when memory fails.
Tensor* elementTuples(const Op* op, Tensor* indices, int axis, int rank, GeometryComputer::Context& context,
                      CommandBuffer& result);

} // namespace VostraKVX

#endif
