#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"

#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/Int8GemmVariants.hpp"
#include "backend/cpu/kernels/Int8QuantKernels.hpp"
#include "backend/cpu/kernels/Int8SparseKernels.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"

namespace VostraKVX {

static CPUInt8KernelTable* gCPUInt8KernelTable = nullptr;

void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core, KVXFeatureSet features) {
    *table = CPUInt8KernelTable();

    // A tile layout is its shape, its input packer and the column sums that
    // read it: one variant of one family.
    const Int8GemmKernelSet& gemm = KVXInt8GemmFamily().select(features).kernels;
    table->gemmShape = gemm.gemmShape;
    table->packGemmInput = gemm.packGemmInput;
    core->inputColumnSums = gemm.inputColumnSums;
    table->gemmTile = gemm.gemmTile;
    table->gemmTileFast = gemm.gemmTileFast;

    const Int8DepthwiseKernelSet& depthwise = KVXInt8DepthwiseFamily().select(features).kernels;
    table->depthwiseLine = depthwise.depthwiseLine;
    table->depthwise3x3 = depthwise.depthwise3x3;

    const Int8SparseKernelSet& sparse = KVXInt8SparseFamily().select(features).kernels;
    table->sparseShape = sparse.sparseShape;
    table->packSparseWeight = sparse.packSparseWeight;
    table->packSparseInput = sparse.packSparseInput;
    table->sparseMatMulBlock1 = KVXSparseMatMulInt8Block1;
    table->sparseMatMulBlock4 = KVXSparseMatMulInt8Block4;

    const Int8QuantKernelSet& quant = KVXInt8QuantFamily().select(features).kernels;
    table->quantize = quant.quantize;
    table->dequantize = quant.dequantize;
    core->fp32ToFp8 = KVXFp32ToFp8;
    core->fp16ToFp8 = KVXFp16ToFp8;
    core->fp8ToFp32 = KVXFp8ToFp32;
    core->fp8ToFp16 = KVXFp8ToFp16;

    table->poolMax = KVXPoolMaxInt8;
    table->poolAvg = KVXPoolAvgInt8;
    table->preluC4 = KVXPreluC4Int8;
}

void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core) {
    CPUInfo flags;
    flags.fp16 = core->supportFp16Arith;
    flags.i8sdot = core->supportSdot;
    flags.i8mm = core->supportI8mm;
    KVXFillCPUInt8KernelTable(table, core, KVXFeaturesOf(flags));
}

void KVXInitCPUInt8KernelTable() {
    auto core = KVXGetCPUKernelTable();
    if (core == nullptr || gCPUInt8KernelTable != nullptr) {
        return;
    }
    auto table = new CPUInt8KernelTable;
    KVXFillCPUInt8KernelTable(table, core, KVXProcessorFeatures());
    gCPUInt8KernelTable = table;
}

CPUInt8KernelTable* KVXGetCPUInt8KernelTable() {
    return gCPUInt8KernelTable;
}

} // namespace VostraKVX
