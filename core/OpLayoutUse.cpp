#include "core/OpLayoutUse.hpp"

#include "core/Backend.hpp"
#include "core/OpDeclarations.hpp"

namespace VostraKVX {

static OpDeclarations<OpLayoutUse> gOpLayoutUses("its layouts");

bool declareOpLayoutUse(int opType, const OpLayoutUse& use) {
    return gOpLayoutUses.declare(opType, use);
}

OpLayoutUse findOpLayoutUse(int opType) {
    // The declarations come with the registered backends.
    ensureEngineRegistered();
    return gOpLayoutUses.find(opType);
}

} // namespace VostraKVX
