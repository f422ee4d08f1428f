#include "backend/cpu/CPUOpRegistry.hpp"

#include <stdio.h>
#include <VostraKVX/KVXDefine.h>
#include "core/OpManifest.hpp"

namespace VostraKVX {

// Filled once at start-up, then only read; never freed, like its creators.
static CPUCreatorMap* gCPUCreatorMap = nullptr;
static std::map<OpType, CPUElementTypes>* gCPUElementTypes = nullptr;

void createCPUCreatorMap() {
    if (gCPUCreatorMap == nullptr) {
        gCPUCreatorMap   = new CPUCreatorMap;
        gCPUElementTypes = new std::map<OpType, CPUElementTypes>;
    }
}

bool CPUBackend::addCreator(OpType type, const Creator* creator, const CPUElementTypes& types,
                            const OpQuantUse& quant, const OpLayoutUse& layouts) {
    createCPUCreatorMap();
    if (gCPUCreatorMap->find(type) != gCPUCreatorMap->end()) {
        KVX_ERROR("Error: %d type has be added\n", (int)type);
        return false;
    }
    gCPUCreatorMap->emplace(type, creator);
    gCPUElementTypes->emplace(type, types);
    if (quant.sharesRecord || quant.runsInt8 || quant.int8Form >= 0) {
        declareOpQuantUse((int)type, quant);
    }
    if (!opTakesAnyLayout(layouts)) {
        declareOpLayoutUse((int)type, layouts);
    }
    return true;
}

CPUElementTypes findCPUElementTypes(OpType type) {
    if (gCPUElementTypes == nullptr) {
        return kCPUTakesAny;
    }
    auto iter = gCPUElementTypes->find(type);
    return iter == gCPUElementTypes->end() ? kCPUTakesAny : iter->second;
}

const CPUBackend::Creator* findCPUCreator(OpType type) {
    if (gCPUCreatorMap == nullptr) {
        return nullptr;
    }
    auto iter = gCPUCreatorMap->find(type);
    return iter == gCPUCreatorMap->end() ? nullptr : iter->second;
}

const CPUCreatorMap& getCPUCreatorMap() {
    // Never freed, so no destructor runs at exit.
    static const CPUCreatorMap* empty = new CPUCreatorMap;
    return gCPUCreatorMap == nullptr ? *empty : *gCPUCreatorMap;
}

namespace {

// Plugins are not built into this engine: a Plugin op never runs on the CPU.
class CPUPluginCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        KVX_ERROR("Plugin is not supported. Please recompile with `KVX_WITH_PLUGIN` enabled.\n");
        return nullptr;
    }
};

} // namespace

void registerCPUPlugin() {
    static CPUPluginCreator creator;
    // Creates nothing, whatever the types.
    CPUBackend::addCreator(OpType_Plugin, &creator, kCPUTakesAny);
}

// Each operator's registration, defined beside its execution (Plugin's above).
#define KVX_CPU_DECLARE(TYPE, FUNCTION) void FUNCTION();
KVX_CPU_CREATORS(KVX_CPU_DECLARE)
#undef KVX_CPU_DECLARE

void registerCPUOpCreators() {
#define KVX_CPU_CALL(TYPE, FUNCTION) FUNCTION();
    KVX_CPU_CREATORS(KVX_CPU_CALL)
#undef KVX_CPU_CALL
}

} // namespace VostraKVX
