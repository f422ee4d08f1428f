#include "core/OpQuantUse.hpp"

#include "core/Backend.hpp"
#include "core/OpDeclarations.hpp"

namespace VostraKVX {

static OpDeclarations<OpQuantUse> gOpQuantUses("its 8-bit use");

bool declareOpQuantUse(int opType, const OpQuantUse& use) {
    return gOpQuantUses.declare(opType, use);
}

OpQuantUse findOpQuantUse(int opType) {
    // The declarations come with the registered backends and lowerings.
    ensureEngineRegistered();
    return gOpQuantUses.find(opType);
}

} // namespace VostraKVX
