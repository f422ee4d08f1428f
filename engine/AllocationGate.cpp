// The allocation gate of the test archive; the shipped library answers every
// request with yes instead (engine/NoAllocationGate.cpp).

#include <atomic>
#include "core/AllocationGate.hpp"

namespace VostraKVX {

static std::atomic<KVXAllocationGate> gAllocationGate{nullptr};

void KVXSetAllocationGate(KVXAllocationGate gate) {
    gAllocationGate.store(gate);
}

bool KVXAllocationAllowed(size_t size) {
    auto gate = gAllocationGate.load(std::memory_order_relaxed);
    return gate == nullptr || gate(size);
}

} // namespace VostraKVX
