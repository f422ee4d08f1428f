#ifndef VOSTRAKVX_MODELCHECK_HPP
#define VOSTRAKVX_MODELCHECK_HPP

#include <stddef.h>
#include <stdint.h>
#include "KVX_generated.h"
#include "core/EngineConstants.hpp"

namespace VostraKVX {

// Structural verification of a whole model buffer: every offset, table, vector
// and string inside the buffer, nesting at most 64 deep, at most 1,000,000
// tables, and no operator parameter tag outside the union. Prints nothing.
bool verifyModelBuffer(const uint8_t* buffer, size_t size);

// Content that verifies but would make later readers index out of bounds:
// tensor indexes outside the tensor list, more than 9 extents, constants without
// a Blob, unknown operator types. Prints what is wrong and returns false.
bool checkModelContent(const Net* net);

} // namespace VostraKVX

#endif
