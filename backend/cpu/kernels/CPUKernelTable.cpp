#include "backend/cpu/kernels/CPUKernelTable.hpp"

#include <mutex>
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/ColumnSumKernels.hpp"
#include "backend/cpu/kernels/CopyKernels.hpp"
#include "backend/cpu/kernels/DepthwiseKernels.hpp"
#include "backend/cpu/kernels/MatMulKernels.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"
#include "backend/cpu/kernels/SamplingKernels.hpp"
#include "backend/cpu/kernels/WinogradKernels.hpp"
#include "cv/ImageKernels.hpp"

namespace VostraKVX {

static CPUKernelTable* gCPUKernelTable = nullptr;

void KVXFillCPUKernelTable(CPUKernelTable* table, const CPUInfo& features) {
    *table = CPUKernelTable();

    table->bytes = 4;
    table->matMulBytes = 0;
    table->pack = 4;
    table->strassenCostFactor = 1.5f;

    table->packC4Int16 = KVXPackC4Int16;
    table->unpackC4Int16 = KVXUnpackC4Int16;
    table->packC4FromNhwcInt16 = KVXPackC4FromNhwcInt16;
    table->unpackC4ToNhwcInt16 = KVXUnpackC4ToNhwcInt16;
    table->packC4Int8 = KVXPackC4Int8;
    table->unpackC4Int8 = KVXUnpackC4Int8;
    table->packC4FromNhwcInt8 = KVXPackC4FromNhwcInt8;
    table->unpackC4ToNhwcInt8 = KVXUnpackC4ToNhwcInt8;
    table->packC4 = KVXPackC4Float;
    table->unpackC4 = KVXUnpackC4Float;
    table->packC4FromNhwc = KVXPackC4FromNhwcFloat;
    table->unpackC4ToNhwc = KVXUnpackC4ToNhwcFloat;

    table->copyC4WithStride = KVXCopyC4WithStrideFloat;
    table->addC4WithStride = KVXAddC4WithStrideFloat;
    table->copyStrided32 = KVXCopyStrided32;
    table->copyStrided16 = KVXCopyStrided16;
    table->copyStrided8 = KVXCopyStrided8;
    table->copyOrBroadcast32 = KVXCopyOrBroadcast32;
    table->copyOrBroadcast16 = KVXCopyOrBroadcast16;
    table->copyOrBroadcast8 = KVXCopyOrBroadcast8;

    table->depthwiseUnit = KVXConvDepthwiseUnitFloat;
    table->depthwiseLine = KVXConvDepthwiseLineFloat;
    table->depthwise3x3WinoMultiply = KVXDepthwise3x3WinoMultiplyFloat;
    table->depthwise3x3WinoSource = KVXDepthwise3x3WinoSourceFloat;
    table->depthwise3x3WinoMultiply3Rows = KVXDepthwise3x3WinoMultiply3RowsFloat;
    table->deconvDepthwiseUnit = KVXDeconvDepthwiseUnitFloat;
    table->chooseWinoSourcePackTransform = chooseWinoSourcePackTransform;
    table->chooseWinoSourceTransform = chooseWinoSourceTransform;
    table->chooseWinoDestUnrollTransform = chooseWinoDestUnrollTransform;
#if defined(__aarch64__)
    // Every 64-bit ARM processor fuses multiply-add.
    table->depthwiseUnit = KVXConvDepthwiseUnitFloatFused;
    table->depthwiseLine = KVXConvDepthwiseLineFloatFused;
    table->depthwise3x3WinoMultiply = KVXDepthwise3x3WinoMultiplyFloatFused;
    table->depthwise3x3WinoSource = KVXDepthwise3x3WinoSourceFloatFused;
    table->depthwise3x3WinoMultiply3Rows = KVXDepthwise3x3WinoMultiply3RowsFloatFused;
    table->deconvDepthwiseUnit = KVXDeconvDepthwiseUnitFloatFused;
    table->chooseWinoSourcePackTransform = chooseWinoSourcePackTransformFused;
    table->chooseWinoSourceTransform = chooseWinoSourceTransformFused;
    table->chooseWinoDestUnrollTransform = chooseWinoDestUnrollTransformFused;
#endif
#if defined(__x86_64__)
    if (features.avx2) {
        table->depthwiseUnit = KVXConvDepthwiseUnitFloatAvx2;
        table->depthwiseLine = KVXConvDepthwiseLineFloatAvx2;
        table->depthwise3x3WinoMultiply = KVXDepthwise3x3WinoMultiplyFloatAvx2;
        table->depthwise3x3WinoSource = KVXDepthwise3x3WinoSourceFloatAvx2;
        table->depthwise3x3WinoMultiply3Rows = KVXDepthwise3x3WinoMultiply3RowsFloatAvx2;
        table->deconvDepthwiseUnit = KVXDeconvDepthwiseUnitFloatAvx2;
        table->chooseWinoSourcePackTransform = chooseWinoSourcePackTransformAvx2;
        table->chooseWinoSourceTransform = chooseWinoSourceTransformAvx2;
        table->chooseWinoDestUnrollTransform = chooseWinoDestUnrollTransformAvx2;
    }
#endif
    KVXFillMatMulKernels(table, features);

    table->gridSampleCoords2D = KVXGridSampleCoords2D;
    table->gridSample2D = KVXGridSample2D;
    table->gridSampleGrad2D = KVXGridSampleGrad2D;
    table->gridSampleCoords3D = KVXGridSampleCoords3D;
    table->gridSample3D = KVXGridSample3D;
    table->roiPoolMax = KVXRoiPoolMaxC4;
    table->roiAlignMax = KVXRoiAlignMaxC4;
    table->roiAlignAvg = KVXRoiAlignAvgC4;
    table->poolAvg = KVXPoolAvgC4Float;
    table->poolMax = KVXPoolMaxC4Float;
    table->poolMaxWithIndex = KVXPoolMaxWithIndexC4Float;

    table->selectBinaryFloatFunction = KVXSelectBinaryFloatFunction;
    table->preluC4 = KVXPreluC4Float;
    table->scaleBiasC4 = KVXScaleBiasC4Float;
    table->addBiasClamp = KVXAddBiasClampC4Float;
    table->findMinMax = KVXFindMinMaxFloat;
    table->sumFloat = KVXSumFloat;
    table->matrixAddC4 = KVXMatrixAddC4Float;
    table->matrixSubC4 = KVXMatrixSubC4Float;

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
    table->supportFp16Arith = features.fp16;
    table->supportSdot = features.i8sdot;
    table->supportI8mm = features.i8mm;
    table->inputColumnSums = KVXInputColumnSumsInt8;
}

void KVXInitCPUKernelTable() {
    static std::once_flag once;
    std::call_once(once, []() {
        auto table = new CPUKernelTable;
        gCPUKernelTable = table;
        KVXFillCPUKernelTable(table, *KVXGetCPUInfo());
        KVXInitCPUInt8KernelTable();
    });
}

CPUKernelTable* KVXGetCPUKernelTable() {
    return gCPUKernelTable;
}

} // namespace VostraKVX
