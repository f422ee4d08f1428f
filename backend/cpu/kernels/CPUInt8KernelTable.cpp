#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"

#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/ColumnSumKernels.hpp"
#include "backend/cpu/kernels/Int8PackKernels.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"

namespace VostraKVX {

static CPUInt8KernelTable* gCPUInt8KernelTable = nullptr;

void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core) {
    *table = CPUInt8KernelTable();

    table->gemmShape = KVXMatMulInt8Shape;
    table->packGemmInput = KVXPackMatMulInt8A4x16;
    table->sparseShape = KVXSparseMatMulInt8Shape;
    table->packSparseWeight = KVXPackSparseInt8Weight;
    table->packSparseInput = KVXPackSparseMatMulInt8A;
    table->poolMax = KVXPoolMaxInt8;
    table->poolAvg = KVXPoolAvgInt8;
    table->preluC4 = KVXPreluC4Int8;

    // A tile layout is its shape, its input packer and the column sums that
    // read it; they are replaced together.
    if (core->supportSdot) {
        table->gemmShape = KVXMatMulInt8ShapeSdot;
        table->packGemmInput = KVXPackMatMulInt8A12x4;
        core->inputColumnSums = KVXInputColumnSumsInt8Sdot;
    }
    if (core->supportI8mm) {
        table->gemmShape = KVXMatMulInt8ShapeI8mm;
        table->packGemmInput = KVXPackMatMulInt8A10x8;
        core->inputColumnSums = KVXInputColumnSumsInt8I8mm;
    }
}

void KVXInitCPUInt8KernelTable() {
    auto core = KVXGetCPUKernelTable();
    if (core == nullptr || gCPUInt8KernelTable != nullptr) {
        return;
    }
    auto table = new CPUInt8KernelTable;
    KVXFillCPUInt8KernelTable(table, core);
    gCPUInt8KernelTable = table;
}

CPUInt8KernelTable* KVXGetCPUInt8KernelTable() {
    return gCPUInt8KernelTable;
}

} // namespace VostraKVX
