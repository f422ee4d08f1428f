#include "backend/cpu/CPUOpRegistry.hpp"

#include <stdio.h>
#include <VostraKVX/KVXDefine.h>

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
                            const OpQuantUse& quant) {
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

// Each operator family registers its creators from its own source.
extern void registerCPUCropAndResize();
extern void registerCPUArgMax();
extern void registerCPUArgMin();
extern void registerCPUScale();
extern void registerCPUSelect();
extern void registerCPUSoftmax();
extern void registerCPUCast();
extern void registerCPUInterp();
extern void registerCPUGridSample();
extern void registerCPUUnravelIndex();
extern void registerCPUMatMul();
extern void registerCPUPooling();
extern void registerCPUDet();
extern void registerCPUROIAlign();
extern void registerCPUROIPooling();
extern void registerCPUTopKV2();
extern void registerCPUMoments();
extern void registerCPUSegment();
extern void registerCPUInstanceNorm();
extern void registerCPUWhere();
extern void registerCPUDeconvolution();
extern void registerCPUBinaryOp();
extern void registerCPUUnaryOp();
extern void registerCPUReduction();
extern void registerCPUReLU();
extern void registerCPUPReLU();
extern void registerCPUReLU6();
extern void registerCPUUnique();
extern void registerCPUImageProcess();
extern void registerCPUDeconvolutionDepthwise();
extern void registerCPURaster();
extern void registerCPUWhile();
extern void registerCPUConvolutionDepthwise();
extern void registerCPUInterp3D();
extern void registerCPUConvolution();
extern void registerCPURNNSequenceGRU();
extern void registerCPUEltwise();
extern void registerCPUSetDiff1D();
extern void registerCPUEltwiseInt8();
extern void registerCPUSvd();
extern void registerCPULayerNorm();
extern void registerCPUDetectionPostProcess();
extern void registerCPUProposal();
extern void registerCPUDetectionOutput();
extern void registerCPUHistogram();
extern void registerCPUOneHot();
extern void registerCPUMatrixBandPart();
extern void registerCPULinSpace();
extern void registerCPUNonMaxSuppressionV2();
extern void registerCPURange();
extern void registerCPURandomUniform();
extern void registerCPURandomNormal();
extern void registerCPUQuantizedLogistic();
extern void registerCPUQuantizedMaxPool();
extern void registerCPUQuantizedDepthwiseConv2D();
extern void registerCPUQuantizedSoftmax();
extern void registerCPUQuantizedAdd();
extern void registerCPUTfQuantizedConv2D();
extern void registerCPUQuantizedAvgPool();
extern void registerCPUConst();
extern void registerCPUTrainableParam();
extern void registerCPUDepthwiseConvInt8();
extern void registerCPUConvInt8();
extern void registerCPUPoolInt8();
extern void registerCPUInt8ToFloat();
extern void registerCPUDynamicQuant();
extern void registerCPUFloatToInt8();
extern void registerCPUDequantize();

void registerCPUOpCreators() {
    registerCPUCropAndResize();
    registerCPUArgMax();
    registerCPUArgMin();
    registerCPUScale();
    registerCPUSelect();
    registerCPUSoftmax();
    registerCPUDetectionPostProcess();
    registerCPUCast();
    registerCPUProposal();
    registerCPUInterp();
    registerCPUGridSample();
    registerCPUDetectionOutput();
    registerCPUUnravelIndex();
    registerCPUMatMul();
    registerCPUMoments();
    registerCPUSegment();
    registerCPUInstanceNorm();
    registerCPUQuantizedLogistic();
    registerCPUWhere();
    registerCPUQuantizedMaxPool();
    registerCPUDeconvolution();
    registerCPUBinaryOp();
    registerCPUQuantizedDepthwiseConv2D();
    registerCPUQuantizedSoftmax();
    registerCPUPooling();
    registerCPUDet();
    registerCPUHistogram();
    registerCPUPlugin();
    registerCPUInt8ToFloat();
    registerCPUDynamicQuant();
    registerCPUROIAlign();
    registerCPUROIPooling();
    registerCPUTopKV2();
    registerCPUUnaryOp();
    registerCPUReduction();
    registerCPUReLU();
    registerCPUPReLU();
    registerCPUReLU6();
    registerCPUUnique();
    registerCPUImageProcess();
    registerCPUDepthwiseConvInt8();
    registerCPUOneHot();
    registerCPUPoolInt8();
    registerCPUMatrixBandPart();
    registerCPUQuantizedAdd();
    registerCPUDeconvolutionDepthwise();
    registerCPUFloatToInt8();
    registerCPULinSpace();
    registerCPUNonMaxSuppressionV2();
    registerCPUDequantize();
    registerCPURaster();
    registerCPUWhile();
    registerCPUConvolutionDepthwise();
    registerCPURange();
    registerCPUTfQuantizedConv2D();
    registerCPUInterp3D();
    registerCPUQuantizedAvgPool();
    registerCPUConvolution();
    registerCPUConvInt8();
    registerCPURNNSequenceGRU();
    registerCPUEltwise();
    registerCPURandomUniform();
    registerCPURandomNormal();
    registerCPUSetDiff1D();
    registerCPUEltwiseInt8();
    registerCPUSvd();
    registerCPULayerNorm();
    registerCPUConst();
    registerCPUTrainableParam();
}

} // namespace VostraKVX
