#ifndef VOSTRAKVX_GEOMETRYGATHER_HPP
#define VOSTRAKVX_GEOMETRYGATHER_HPP

#include <vector>
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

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
