#ifndef VOSTRAKVX_ALLOCATIONGATE_HPP
#define VOSTRAKVX_ALLOCATIONGATE_HPP

#include <stddef.h>

namespace VostraKVX {

// A seam for the tests of the out-of-memory paths: while a gate is set, every
// aligned allocation of the engine and every tensor staging buffer asks it
// first, and fails when it says no. Not exported from the shared library.
typedef bool (*KVXAllocationGate)(size_t size);
void KVXSetAllocationGate(KVXAllocationGate gate);
bool KVXAllocationAllowed(size_t size);

} // namespace VostraKVX

#endif
