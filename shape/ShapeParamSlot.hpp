#ifndef VOSTRAKVX_SHAPEPARAMSLOT_HPP
#define VOSTRAKVX_SHAPEPARAMSLOT_HPP

#include <stdint.h>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"

namespace VostraKVX {

// Several operators read their parameter table at a fixed field without looking
// at which member it is. The verifier only checked the table as the member its
// tag names, so such a read is safe only where that member stores a field of the
// same width at that slot. Slots count fields from 0; only slots 0..2 are known.

// The member stores a 4-byte scalar at `slot`: reading it as int32 stays inside
// the verified table.
bool paramSlotIsScalar4(const Op* op, int slot);
// The member stores a vector of 4-byte elements at `slot`.
bool paramSlotIsVector4(const Op* op, int slot);

// The int32 field at `slot` of the parameter table, `fallback` when the table,
// the field or a field of that width is missing.
int32_t readParamSlotInt(const Op* op, int slot, int32_t fallback);
// The int32 vector at `slot`, null when missing or not a vector of 4-byte values.
const flatbuffers::Vector<int32_t>* readParamSlotInts(const Op* op, int slot);

// The content of an input read as int32 values: `count` is its element count
// (0 for an empty tensor, which needs no memory). False when the content is not
// on the host or holds fewer bytes than `count` int32 values take.
bool readIntContent(const Tensor* tensor, const int32_t*& values, int& count);
// One int per dimension of `input` from `content`, for a transform whose
// output keeps the input's rank: false when the ranks differ or pass the
// limit, or the content holds fewer values than the rank.
bool readPerDimensionContent(const Tensor* input, const Tensor* output, const Tensor* content,
                             const int32_t*& values);

// A layout code of the schema's enumeration (model values are not checked).
inline bool isKnownFormat(int format) {
    return format >= KVX_DATA_FORMAT_MIN && format <= KVX_DATA_FORMAT_MAX;
}

// acc *= value; false when the product no longer fits 64 bits.
inline bool shapeMultiply(int64_t& acc, int64_t value) {
    return !__builtin_mul_overflow(acc, value, &acc);
}

// The operator's name for messages, "" when it has none.
const char* shapeOpName(const Op* op);

} // namespace VostraKVX

#endif
