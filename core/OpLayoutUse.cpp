#include "core/OpLayoutUse.hpp"

#include <map>
#include <VostraKVX/KVXDefine.h>
#include "core/Backend.hpp"

namespace VostraKVX {

// Filled once at start-up, then only read; never freed, like the creators.
static std::map<int, OpLayoutUse>* gOpLayoutUses = nullptr;

bool declareOpLayoutUse(int opType, const OpLayoutUse& use) {
    if (gOpLayoutUses == nullptr) {
        gOpLayoutUses = new std::map<int, OpLayoutUse>;
    }
    if (!gOpLayoutUses->emplace(opType, use).second) {
        KVX_ERROR("Error: the layouts of op type %d are declared twice\n", opType);
        return false;
    }
    return true;
}

OpLayoutUse findOpLayoutUse(int opType) {
    // The declarations come with the registered backends.
    ensureEngineRegistered();
    if (gOpLayoutUses == nullptr) {
        return OpLayoutUse();
    }
    auto iter = gOpLayoutUses->find(opType);
    return iter == gOpLayoutUses->end() ? OpLayoutUse() : iter->second;
}

} // namespace VostraKVX
