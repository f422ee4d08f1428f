#include "backend/cpu/kernels/CPUKernelTable.hpp"

#include <mutex>
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/ChannelVariants.hpp"
#include "backend/cpu/kernels/CopyVariants.hpp"
#include "backend/cpu/kernels/DepthwiseVariants.hpp"
#include "backend/cpu/kernels/ElementwiseVariants.hpp"
#include "backend/cpu/kernels/Int8GemmVariants.hpp"
#include "backend/cpu/kernels/MatMulKernels.hpp"
#include "backend/cpu/kernels/PackVariants.hpp"
#include "backend/cpu/kernels/PoolVariants.hpp"
#include "backend/cpu/kernels/SamplingKernels.hpp"
#include "backend/cpu/kernels/WinogradVariants.hpp"
#include "cv/ImageKernels.hpp"

namespace VostraKVX {

static CPUKernelTable* gCPUKernelTable = nullptr;

void KVXFillCPUKernelTable(CPUKernelTable* table, KVXFeatureSet features) {
    *table = CPUKernelTable();

    table->bytes = 4;
    table->matMulBytes = 0;
    table->pack = 4;
    table->strassenCostFactor = 1.5f;

    const PackKernelSet& pack = KVXPackFamily().select(features).kernels;
    table->packC4Int16 = pack.packC4Int16;
    table->unpackC4Int16 = pack.unpackC4Int16;
    table->packC4FromNhwcInt16 = pack.packC4FromNhwcInt16;
    table->unpackC4ToNhwcInt16 = pack.unpackC4ToNhwcInt16;
    table->packC4Int8 = pack.packC4Int8;
    table->unpackC4Int8 = pack.unpackC4Int8;
    table->packC4FromNhwcInt8 = pack.packC4FromNhwcInt8;
    table->unpackC4ToNhwcInt8 = pack.unpackC4ToNhwcInt8;
    table->packC4 = pack.packC4;
    table->unpackC4 = pack.unpackC4;
    table->packC4FromNhwc = pack.packC4FromNhwc;
    table->unpackC4ToNhwc = pack.unpackC4ToNhwc;

    const CopyKernelSet& copy = KVXCopyFamily().select(features).kernels;
    table->copyC4WithStride = copy.copyC4WithStride;
    table->addC4WithStride = copy.addC4WithStride;
    table->copyStrided32 = copy.copyStrided32;
    table->copyStrided16 = copy.copyStrided16;
    table->copyStrided8 = copy.copyStrided8;
    table->copyOrBroadcast32 = copy.copyOrBroadcast32;
    table->copyOrBroadcast16 = copy.copyOrBroadcast16;
    table->copyOrBroadcast8 = copy.copyOrBroadcast8;

    const DepthwiseKernelSet& depthwise = KVXDepthwiseFamily().select(features).kernels;
    table->depthwiseUnit = depthwise.depthwiseUnit;
    table->depthwiseLine = depthwise.depthwiseLine;
    table->depthwise3x3WinoMultiply = depthwise.depthwise3x3WinoMultiply;
    table->depthwise3x3WinoSource = depthwise.depthwise3x3WinoSource;
    table->depthwise3x3WinoMultiply3Rows = depthwise.depthwise3x3WinoMultiply3Rows;
    table->deconvDepthwiseUnit = depthwise.deconvDepthwiseUnit;

    const WinogradKernelSet& winograd = KVXWinogradFamily().select(features).kernels;
    table->chooseWinoSourcePackTransform = winograd.chooseWinoSourcePackTransform;
    table->chooseWinoSourceTransform = winograd.chooseWinoSourceTransform;
    table->chooseWinoDestUnrollTransform = winograd.chooseWinoDestUnrollTransform;

    KVXFillMatMulKernels(table, features);

    table->gridSampleCoords2D = KVXGridSampleCoords2D;
    table->gridSample2D = KVXGridSample2D;
    table->gridSampleGrad2D = KVXGridSampleGrad2D;
    table->gridSampleCoords3D = KVXGridSampleCoords3D;
    table->gridSample3D = KVXGridSample3D;
    table->roiPoolMax = KVXRoiPoolMaxC4;
    table->roiAlignMax = KVXRoiAlignMaxC4;
    table->roiAlignAvg = KVXRoiAlignAvgC4;
    const PoolKernelSet& pool = KVXPoolFamily().select(features).kernels;
    table->poolAvg = pool.poolAvg;
    table->poolMax = pool.poolMax;
    table->poolMaxWithIndex = pool.poolMaxWithIndex;

    const ElementwiseKernelSet& elementwise = KVXElementwiseFamily().select(features).kernels;
    table->selectBinaryFloatFunction = elementwise.selectBinaryFloatFunction;
    const ChannelKernelSet& channel = KVXChannelFamily().select(features).kernels;
    table->preluC4 = channel.preluC4;
    table->scaleBiasC4 = channel.scaleBiasC4;
    table->addBiasClamp = channel.addBiasClamp;
    table->findMinMax = KVXFindMinMaxFloat;
    table->sumFloat = KVXSumFloat;
    table->matrixAddC4 = KVXMatrixAddC4Float;
    table->matrixSubC4 = KVXMatrixSubC4Float;
    table->selectUnaryFloatFunction = elementwise.selectUnaryFloatFunction;
    table->expFloat = elementwise.expFloat;
    table->selectUnaryInt8Function = KVXSelectUnaryInt8Function;

    // No processor feature selects another image kernel.
    table->imageSwapRB4 = KVXImageSwapRB4;
    table->imageNv21ToRgba = KVXImageNv21ToRgba;
    table->imageNv21ToRgb = KVXImageNv21ToRgb;
    table->imageNv21ToBgra = KVXImageNv21ToBgra;
    table->imageNv21ToBgr = KVXImageNv21ToBgr;
    table->imageGrayToFloat = KVXImageGrayToFloat;
    table->imageRgbToFloat = KVXImageRgbToFloat;
    table->imageRgbToFloatC4 = KVXImageRgbToFloatC4;
    table->imageSampleNearest4 = KVXImageSampleNearest4;
    table->imageSampleBilinear4 = KVXImageSampleBilinear4;

    // The probe's SVE2 flag selects nothing and is not recorded.
    table->supportFp16Arith = (features & KVX_FEATURE_FP16) != 0;
    table->supportSdot = (features & KVX_FEATURE_DOTPROD) != 0;
    table->supportI8mm = (features & KVX_FEATURE_I8MM) != 0;
    // Until the 8-bit table's builder replaces them, the portable layout's.
    table->inputColumnSums = KVXInt8GemmFamily().portable().kernels.inputColumnSums;
}

void KVXFillCPUKernelTable(CPUKernelTable* table, const CPUInfo& features) {
    KVXFillCPUKernelTable(table, KVXFeaturesOf(features));
}

void KVXInitCPUKernelTable() {
    static std::once_flag once;
    std::call_once(once, []() {
        auto table = new CPUKernelTable;
        gCPUKernelTable = table;
        KVXFillCPUKernelTable(table, KVXProcessorFeatures());
        KVXInitCPUInt8KernelTable();
    });
}

void KVXSelectCPUKernels(KVXFeatureSet features) {
    KVXInitCPUKernelTable();
    KVXFillCPUKernelTable(gCPUKernelTable, features);
    KVXFillCPUInt8KernelTable(KVXGetCPUInt8KernelTable(), gCPUKernelTable, features);
}

CPUKernelTable* KVXGetCPUKernelTable() {
    return gCPUKernelTable;
}

} // namespace VostraKVX
