#ifndef VOSTRAKVX_ALLOCATIONGATE_HPP
#define VOSTRAKVX_ALLOCATIONGATE_HPP

#include <stddef.h>

namespace VostraKVX {

// A seam for the tests of the out-of-memory paths: every aligned allocation of
// the engine and every tensor staging buffer asks KVXAllocationAllowed first,
// and fails when it says no. The shipped library always says yes and has no
// gate (engine/NoAllocationGate.cpp); the static archive the tests and tools
// link asks the gate set here, if any (engine/AllocationGate.cpp).
typedef bool (*KVXAllocationGate)(size_t size);
// Only in the static archive.
void KVXSetAllocationGate(KVXAllocationGate gate);
bool KVXAllocationAllowed(size_t size);

} // namespace VostraKVX

#endif
