#include "backend/cpu/CPUOpRegistry.hpp"

#include <stdio.h>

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

bool CPUBackend::addCreator(OpType type, const Creator* creator, const CPUElementTypes& types) {
    createCPUCreatorMap();
    if (gCPUCreatorMap->find(type) != gCPUCreatorMap->end()) {
        printf("Error: %d type has be added\n", (int)type);
        return false;
    }
    gCPUCreatorMap->emplace(type, creator);
    gCPUElementTypes->emplace(type, types);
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
        puts("Plugin is not supported. Please recompile with `KVX_WITH_PLUGIN` enabled.");
        return nullptr;
    }
};

} // namespace

void registerCPUPlugin() {
    static CPUPluginCreator creator;
    CPUBackend::addCreator(OpType_Plugin, &creator, kCPUTakesAny);
}

// Each operator family registers its creators from its own source.
extern void registerCPUCropAndResize();
extern void registerCPUArgMax();
extern void registerCPUArgMin();
extern void registerCPUScale();
extern void registerCPUSoftmax();
extern void registerCPUCast();
extern void registerCPUInterp();
extern void registerCPUGridSample();
extern void registerCPUMatMul();
extern void registerCPUPooling();
extern void registerCPUROIAlign();
extern void registerCPUROIPooling();
extern void registerCPUMoments();
extern void registerCPUInstanceNorm();
extern void registerCPUDeconvolution();
extern void registerCPUBinaryOp();
extern void registerCPUUnaryOp();
extern void registerCPUReduction();
extern void registerCPUReLU();
extern void registerCPUPReLU();
extern void registerCPUReLU6();
extern void registerCPUImageProcess();
extern void registerCPUDeconvolutionDepthwise();
extern void registerCPURaster();
extern void registerCPUWhile();
extern void registerCPUConvolutionDepthwise();
extern void registerCPUInterp3D();
extern void registerCPUConvolution();
extern void registerCPUEltwise();
extern void registerCPUEltwiseInt8();
extern void registerCPULayerNorm();

void registerCPUOpCreators() {
    registerCPUCropAndResize();
    registerCPUArgMax();
    registerCPUArgMin();
    registerCPUScale();
    registerCPUSoftmax();
    registerCPUCast();
    registerCPUInterp();
    registerCPUGridSample();
    registerCPUMatMul();
    registerCPUMoments();
    registerCPUInstanceNorm();
    registerCPUDeconvolution();
    registerCPUBinaryOp();
    registerCPUPooling();
    registerCPUPlugin();
    registerCPUROIAlign();
    registerCPUROIPooling();
    registerCPUUnaryOp();
    registerCPUReduction();
    registerCPUReLU();
    registerCPUPReLU();
    registerCPUReLU6();
    registerCPUImageProcess();
    registerCPUDeconvolutionDepthwise();
    registerCPURaster();
    registerCPUWhile();
    registerCPUConvolutionDepthwise();
    registerCPUInterp3D();
    registerCPUConvolution();
    registerCPUEltwise();
    registerCPUEltwiseInt8();
    registerCPULayerNorm();
}

} // namespace VostraKVX
