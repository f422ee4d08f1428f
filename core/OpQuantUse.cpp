#include "core/OpQuantUse.hpp"

#include <map>
#include <VostraKVX/KVXDefine.h>
#include "core/Backend.hpp"

namespace VostraKVX {

// Filled once at start-up, then only read; never freed, like the creators.
static std::map<int, OpQuantUse>* gOpQuantUses = nullptr;

bool declareOpQuantUse(int opType, const OpQuantUse& use) {
    if (gOpQuantUses == nullptr) {
        gOpQuantUses = new std::map<int, OpQuantUse>;
    }
    if (!gOpQuantUses->emplace(opType, use).second) {
        KVX_ERROR("Error: the 8-bit use of op type %d is declared twice\n", opType);
        return false;
    }
    return true;
}

OpQuantUse findOpQuantUse(int opType) {
    // The declarations come with the registered backends and lowerings.
    ensureEngineRegistered();
    if (gOpQuantUses == nullptr) {
        return OpQuantUse();
    }
    auto iter = gOpQuantUses->find(opType);
    return iter == gOpQuantUses->end() ? OpQuantUse() : iter->second;
}

} // namespace VostraKVX
