/*
 * Builds the process-wide table of int8 kernels by choosing variants for the processor's features.
 * The float table must exist first, because filling this one also writes the chosen gemm kernels
 * into it.
 */
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"

#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"
#include "backend/cpu/kernels/QuantInt8Kernels.hpp"
#include "backend/cpu/kernels/SparseInt8Kernels.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"

namespace VostraKVX {

static CPUInt8KernelTable* gCPUInt8KernelTable = nullptr;

// Overwrites the whole table; core must not be null, since its gemmInt8Kernels member is set at
// the end.
void KVXFillCPUInt8KernelTable(CPUInt8KernelTable* table, CPUKernelTable* core, KVXFeatureSet features) {
    *table = CPUInt8KernelTable();
    // A tile layout is its shape, its input packer and the column sums that
    // read it: one variant of one family, shared with the float table.
    KVX_CPU_INT8_KERNEL_FAMILIES(KVX_KERNEL_TABLE_SELECT)
    core->gemmInt8Kernels = table->gemmKernels;
}

// This and the next four accessors return one fixed function each, whatever features were passed.
CPUInt8KernelTable::SparseMatMulFn CPUInt8KernelTable::sparseMatMulBlock1() const {
    return KVXSparseMatMulInt8Block1;
}
CPUInt8KernelTable::SparseMatMulFn CPUInt8KernelTable::sparseMatMulBlock4() const {
    return KVXSparseMatMulInt8Block4;
}
CPUInt8KernelTable::PoolMaxFn CPUInt8KernelTable::poolMax() const {
    return KVXPoolMaxInt8;
}
CPUInt8KernelTable::PoolAvgFn CPUInt8KernelTable::poolAvg() const {
    return KVXPoolAvgInt8;
}
CPUInt8KernelTable::PreluFn CPUInt8KernelTable::preluC4() const {
    return KVXPreluC4Int8;
}

void KVXInitCPUInt8KernelTable() {
    auto core = KVXGetCPUKernelTable();
    // Does nothing without the float table or when already initialized, so repeated calls keep the
    // first table.
    if (core == nullptr || gCPUInt8KernelTable != nullptr) {
        return;
    }
    auto table = new CPUInt8KernelTable;
    KVXFillCPUInt8KernelTable(table, core, KVXProcessorFeatures());
    // Published only once filled; until then the getter returns null.
    gCPUInt8KernelTable = table;
}

CPUInt8KernelTable* KVXGetCPUInt8KernelTable() {
    return gCPUInt8KernelTable;
}

} // namespace VostraKVX
