#include "core/LoweringPass.hpp"

#include <stdlib.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
// Written once inside registerEngineComponents; readers go through
// ensureEngineRegistered, whose once-flag orders the write before them.
const LoweringPass* gLoweringPass = nullptr;
} // namespace

void KVXSetLoweringPass(const LoweringPass* pass) {
    gLoweringPass = pass;
}

const LoweringPass& KVXGetLoweringPass() {
    ensureEngineRegistered();
    if (gLoweringPass == nullptr) {
        // Only a build without the composition root gets here.
        KVX_ERROR("No lowering pass was registered\n");
        abort();
    }
    return *gLoweringPass;
}

} // namespace VostraKVX
