// The shipped library has no allocation gate: every request may go to the
// allocator. The test archive links engine/AllocationGate.cpp instead.

#include "core/AllocationGate.hpp"

namespace VostraKVX {

bool KVXAllocationAllowed(size_t) {
    return true;
}

} // namespace VostraKVX
