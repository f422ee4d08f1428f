/*
 * Fills the process-wide float kernel table with the variants a feature set selects, publishes it
 * and hands it out. KVXInitCPUKernelTable fills it from the processor's features, then has the
 * 8-bit table built on top of it. The functions here share two file-level pointers, the table and
 * the image selector, and the selector may be registered before or after the build.
 */
#include "backend/cpu/kernels/CPUKernelTable.hpp"

#include <mutex>
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "backend/cpu/kernels/QuantInt8Kernels.hpp"
#include "backend/cpu/kernels/MatMulKernels.hpp"
#include "backend/cpu/kernels/SamplingKernels.hpp"

namespace VostraKVX {

static CPUKernelTable* gCPUKernelTable = nullptr;
static ImageKernelSelectFn gImageKernelSelector = nullptr;

// An image record already chosen stays until the next fill, which calls the new selector with that
// fill's own features.
void KVXSetImageKernelSelector(ImageKernelSelectFn select) {
    gImageKernelSelector = select;
    // A table built before the registration takes the processor's choice.
    if (gCPUKernelTable != nullptr && gCPUKernelTable->imageKernels == nullptr) {
        gCPUKernelTable->imageKernels = select(KVXProcessorFeatures());
    }
}

// Starting from a fresh table resets every field, so a refill carries nothing over from an earlier
// selection, and the 8-bit builder has to run after it to put its column sums back.
void KVXFillCPUKernelTable(CPUKernelTable* table, KVXFeatureSet features) {
    *table = CPUKernelTable();
    KVX_CPU_KERNEL_FAMILIES(KVX_KERNEL_TABLE_SELECT)
    // Until the 8-bit table's builder replaces it, the generic layout.
    table->gemmInt8Kernels = &KVXGemmInt8Family().generic().kernels;
    table->imageKernels = gImageKernelSelector != nullptr ? gImageKernelSelector(features) : nullptr;

    // The probe's SVE2 flag selects nothing and is not recorded.
    table->supportFp16Arith = (features & KVX_FEATURE_FP16) != 0;
    // The flags echo the given set, not the processor: with only KVX_FEATURE_DOTPROD, supportSdot
    // is true and the other two are false.
    table->supportSdot = (features & KVX_FEATURE_DOTPROD) != 0;
    table->supportI8mm = (features & KVX_FEATURE_I8MM) != 0;
}

// Like the accessors after it, this reads no field, so a refill never changes what it returns.
CPUKernelTable::Fp32ToFp8Fn CPUKernelTable::fp32ToFp8() const {
    return KVXFp32ToFp8;
}
CPUKernelTable::Fp16ToFp8Fn CPUKernelTable::fp16ToFp8() const {
    return KVXFp16ToFp8;
}
CPUKernelTable::Fp8ToFp32Fn CPUKernelTable::fp8ToFp32() const {
    return KVXFp8ToFp32;
}
CPUKernelTable::Fp8ToFp16Fn CPUKernelTable::fp8ToFp16() const {
    return KVXFp8ToFp16;
}
CPUKernelTable::ShapeFn CPUKernelTable::sparseMatMulShape() const {
    return KVXSparseMatMulFloatShape;
}
// Returns the chooser, not a kernel: the caller runs it and receives the kernel through kernelOut.
CPUKernelTable::SelectSparseFn CPUKernelTable::selectSparseMatMul() const {
    return KVXSelectSparseMatMulFloat;
}
CPUKernelTable::SingleMatMulFn CPUKernelTable::matMulSingleRow() const {
    return KVXMatMulFloatSingleRow;
}
CPUKernelTable::SingleMatMulFn CPUKernelTable::matMulSingleColumn() const {
    return KVXMatMulFloatSingleColumn;
}
CPUKernelTable::StrassenMergeFn CPUKernelTable::strassenMerge() const {
    return KVXStrassenMergeC4Float;
}
CPUKernelTable::FindMinMaxFn CPUKernelTable::findMinMax() const {
    return KVXFindMinMaxFloat;
}
CPUKernelTable::SumFn CPUKernelTable::sumFloat() const {
    return KVXSumFloat;
}
CPUKernelTable::MatrixC4Fn CPUKernelTable::matrixAddC4() const {
    return KVXMatrixAddC4Float;
}
CPUKernelTable::MatrixC4Fn CPUKernelTable::matrixSubC4() const {
    return KVXMatrixSubC4Float;
}
CPUKernelTable::SelectUnaryInt8Fn CPUKernelTable::selectUnaryInt8Function() const {
    return KVXSelectUnaryInt8Function;
}
CPUKernelTable::GridSampleCoords2DFn CPUKernelTable::gridSampleCoords2D() const {
    return KVXGridSampleCoords2D;
}
CPUKernelTable::GridSample2DFn CPUKernelTable::gridSample2D() const {
    return KVXGridSample2D;
}
CPUKernelTable::GridSample2DFn CPUKernelTable::gridSampleGrad2D() const {
    return KVXGridSampleGrad2D;
}
CPUKernelTable::GridSampleCoords3DFn CPUKernelTable::gridSampleCoords3D() const {
    return KVXGridSampleCoords3D;
}
CPUKernelTable::GridSample3DFn CPUKernelTable::gridSample3D() const {
    return KVXGridSample3D;
}
CPUKernelTable::RoiPoolFn CPUKernelTable::roiPoolMax() const {
    return KVXRoiPoolMaxC4;
}
CPUKernelTable::RoiAlignFn CPUKernelTable::roiAlignMax() const {
    return KVXRoiAlignMaxC4;
}
CPUKernelTable::RoiAlignFn CPUKernelTable::roiAlignAvg() const {
    return KVXRoiAlignAvgC4;
}

// Later calls do nothing, and a concurrent caller waits in call_once until both tables are built.
void KVXInitCPUKernelTable() {
    static std::once_flag once;
    std::call_once(once, []() {
        auto table = new CPUKernelTable;
        // Set before KVXInitCPUInt8KernelTable, which takes no argument and works from this
        // table's flags. The fill must precede that call too, since it resets gemmInt8Kernels to
        // the generic layout.
        gCPUKernelTable = table;
        KVXFillCPUKernelTable(table, KVXProcessorFeatures());
        KVXInitCPUInt8KernelTable();
    });
}

CPUKernelTable* KVXGetCPUKernelTable() {
    return gCPUKernelTable;
}

} // namespace VostraKVX
