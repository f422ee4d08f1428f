/*
 * Multiplies one e x l matrix by one l x h matrix and adds an optional bias to the columns.
 * onResize picks a path and records the preparatory steps: a result with one column or one row is
 * computed entirely by such a step, while the general case packs B, pads the bias if needed and
 * leaves the product to execute. There, threads take tiles of eP rows of A, rearrange each,
 * multiply it by the shared packed B and unpack the result into C. Steps must finish in their
 * recorded order before any tile starts.
 */
#include "backend/cpu/CPUMatMul.hpp"

#include <float.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/TransposeKernels.hpp"
#include "core/ConstantData.hpp"
#include "core/OpCommonUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
// Division rounded up, for a not negative and b positive: updiv(10, 4) is 3.
inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}
} // namespace

CPUMatMul::CPUMatMul(Backend* backend, bool transposeA, bool transposeB, bool rowMajorOutput, bool multiThread)
    : Execution(backend), mTransposeA(transposeA), mTransposeB(transposeB), mRowMajorOutput(rowMajorOutput),
      mMultiThread(multiThread) {
}

// Frees chunks in the plan but leaves the MemChunk members as they are, because execute still
// reads their addresses. Invalid chunks are skipped, so this also serves an allocation that
// succeeded only in part.
void CPUMatMul::releaseScratch(std::initializer_list<MemChunk*> chunks) {
    auto allocator = static_cast<CPUBackend*>(backend())->dynamicAllocators()->current;
    for (auto chunk : chunks) {
        if (!chunk->invalid()) {
            allocator->free(*chunk);
        }
    }
}

ErrorCode CPUMatMul::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    mPreFunctions.clear();
    // Zero sizes mark that there is no tiled product to run. They are set only at the very end, so
    // the single-row and single-column paths and every failed resize leave mE at 0 and execute
    // stops after the steps.
    mE = mL = mH = 0;
    mTempA = mTempB = mTempC = mTempBias = MemChunk();
    int e = 0, l = 0, h = 0;
    if (!OpCommonUtils::computeMatMulSize(mTransposeA, mTransposeB, inputs[0], inputs[1], e, l, h)) {
        return ERROR_COMPUTE_SIZE;
    }
    // One pair of matrices only: batched products run as loops of this one.
    auto elements = [](const Tensor* t) {
        int64_t n = 1;
        for (int i = 0; i < t->dimensions(); ++i) {
            n *= t->length(i);
        }
        return n;
    };
    // A matching element count shows that no batch dimension is left over. The output may be
    // missing here, as execute works on plain pointers.
    if (elements(inputs[0]) != (int64_t)e * l || elements(inputs[1]) != (int64_t)l * h ||
        (!outputs.empty() && elements(outputs[0]) != (int64_t)e * h)) {
        KVX_ERROR("MatMul computes one product of %d x %d and %d x %d, not these batched shapes\n", e, l, l, h);
        return ERROR_NOT_SUPPORTED;
    }
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    const int threads = mMultiThread ? cpu->runtime()->threadNumber() : 1;
    mThreads = threads;
    const bool transposeA = mTransposeA, transposeB = mTransposeB;
    // Every path adds the bias to each of the h columns.
    const int64_t biasCount = inputs.size() > 2 ? (int64_t)(inputs[2]->usize() / sizeof(float)) : h;
    if (biasCount < h) {
        KVX_ERROR("MatMul bias of %d values is shorter than its %d columns\n", (int)biasCount, h);
        return ERROR_INVALID_VALUE;
    }
    // B is a vector of l values here, stored the same way whether transposed or not, so its flag
    // is passed as false. A 1 x 1 result also takes this path, being tested first.
    if (h == 1) {
        auto kernel = core->matMulSingleRow();
        SingleMatMulParam param = {e, l, 1, threads, transposeA, false};
        // The lambda captures the kernel and the parameters by value, since it runs long after
        // this function's locals are gone.
        mPreFunctions.emplace_back(
            [=](int t, const float* A, const float* B, const float* bias, float* C) {
                kernel(A, B, C, bias, &param, t);
            },
            threads);
        return ERROR_NONE;
    }
    // The mirrored case: A is a single vector, so only the transpose flag of B matters.
    if (e == 1) {
        auto kernel = core->matMulSingleColumn();
        SingleMatMulParam param = {1, l, h, threads, false, transposeB};
        mPreFunctions.emplace_back(
            [=](int t, const float* A, const float* B, const float* bias, float* C) {
                kernel(A, B, C, bias, &param, t);
            },
            threads);
        return ERROR_NONE;
    }
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int pack = core->pack;
    auto allocator = cpu->dynamicAllocators()->current;
    // Sizes are in bytes, 4 per float. A and C get one tile per thread, with l rounded up to lP
    // and h to pack, while the packed B is shared. With h = 10 and pack = 4, a tile of C holds 12
    // columns of eP values.
    mTempA = allocator->alloc((size_t)eP * threads * lP * updiv(l, lP) * 4);
    mTempB = allocator->alloc((size_t)hP * 4 * updiv(h, hP) * lP * updiv(l, lP));
    mTempC = allocator->alloc((size_t)pack * threads * updiv(h, pack) * eP * 4);
    if (mTempA.invalid() || mTempB.invalid() || mTempC.invalid()) {
        // Give back what was taken, so the plan holds nothing for a failed resize.
        releaseScratch({&mTempA, &mTempB, &mTempC});
        mTempA = mTempB = mTempC = MemChunk();
        return ERROR_OUT_OF_MEMORY;
    }
    // The step keeps a pointer to the member and asks for the address only when it runs. This
    // object must therefore stay in place while the steps exist.
    MemChunk* tempB = &mTempB;
    auto packB = core->packMatMulB();
    mPreFunctions.emplace_back(
        [=](int, const float*, const float* B, const float*, float*) {
            packB((float*)tempB->ptr(), B, h, l, transposeB);
        },
        1);
    if (inputs.size() > 2) {
        const int n = (int)(inputs[2]->usize() / sizeof(float));
        // The bias is handed on directly only if it fills whole packs. Otherwise a copy is padded
        // with zeros: 10 values with pack 4 become 12, so reading the last pack stays inside the
        // buffer.
        if (n % pack == 0) {
            mUseBiasDirect = true;
        } else {
            mUseBiasDirect = false;
            // Taken while A, B and C are still held, so none of the four chunks can share memory.
            mTempBias = allocator->alloc((size_t)updiv(n, pack) * pack * 4);
            if (mTempBias.invalid()) {
                releaseScratch({&mTempA, &mTempB, &mTempC});
                return ERROR_OUT_OF_MEMORY;
            }
            MemChunk* tempBias = &mTempBias;
            const size_t padded = (size_t)updiv(n, pack) * pack;
            mPreFunctions.emplace_back(
                [=](int, const float*, const float*, const float* bias, float*) {
                    auto dst = (float*)tempBias->ptr();
                    ::memset(dst, 0, padded * sizeof(float));
                    // A null bias leaves the copy all zeros, which adds nothing.
                    if (bias != nullptr) {
                        ::memcpy(dst, bias, (size_t)n * sizeof(float));
                    }
                },
                1);
            allocator->free(mTempBias);
        }
    } else {
        mUseBiasDirect = false;
    }
    mPostParameters = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
    releaseScratch({&mTempA, &mTempB, &mTempC});
    mE = e;
    mL = l;
    mH = h;
    return ERROR_NONE;
}

ErrorCode CPUMatMul::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    execute(inputs[0]->host<float>(), inputs[1]->host<float>(), outputs[0]->host<float>(),
            inputs.size() > 2 ? inputs[2]->host<float>() : nullptr);
    return ERROR_NONE;
}

void CPUMatMul::execute(const float* A, const float* B, float* C, const float* bias) {
    // The second member is the number of tasks: 1 for packing and padding, the thread count for
    // the vector kernels.
    for (auto& step : mPreFunctions) {
        auto& fn = step.first;
        cpuEnqueue(backend(), [&](int t) { fn(t, A, B, bias, C); }, step.second);
    }
    if (mE < 1) {
        return;
    }
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int pack = core->pack, e = mE, l = mL, h = mH, threads = mThreads;
    const int lR = lP * updiv(l, lP), tileCount = updiv(e, eP);
    // The padded copy comes first, then the caller's own array, then null when there is no bias
    // input. The post parameters are passed only together with a bias.
    const float* biasPtr = !mTempBias.invalid() ? (const float*)mTempBias.ptr() : (mUseBiasDirect ? bias : nullptr);
    const float* post = biasPtr == nullptr ? nullptr : mPostParameters.data();
    uint8_t* tempA = mTempA.ptr();
    const float* packedB = (const float*)mTempB.ptr();
    uint8_t* tempC = mTempC.ptr();
    const bool transposeA = mTransposeA, rowMajor = mRowMajorOutput;
    cpuEnqueue(
        backend(),
        [&](int t) {
            // Each thread works in its own slice of the two buffers, with the same sizes as
            // reserved in onResize, and reuses it for every tile it takes.
            float* a = (float*)(tempA + (size_t)t * eP * lR * 4);
            float* c = (float*)(tempC + (size_t)t * pack * updiv(h, pack) * eP * 4);
            const size_t params[6] = {(size_t)eP * 4, (size_t)l, (size_t)h, (size_t)pack * 4 * eP, 0, 0};
            for (int tile = t; tile < tileCount; tile += threads) {
                // The last tile may be short. With e = 26 and eP = 12, tile 2 starts at row 24 and
                // has 2 rows, so it goes to the remainder kernel.
                const int xStart = tile * eP, xC = std::min(eP, e - xStart);
                if (!transposeA) {
                    // src: xC rows of l  dst: l rows of eP
                    int32_t dims[4] = {xC, l, l, eP};
                    KVXTranspose32((int32_t*)a, (const int32_t*)(A + (size_t)xStart * l), dims);
                } else {
                    // A transposed A is already stored as l rows of e values, so copying a piece
                    // of each row is enough. Rows are placed eP apart even in a short tile, as in
                    // the branch above.
                    for (int k = 0; k < l; ++k) {
                        ::memcpy(a + (size_t)k * eP, A + (size_t)k * e + xStart, (size_t)xC * sizeof(float));
                    }
                }
                if (xC == eP) {
                    core->matMulTile()(c, a, packedB, params, post, biasPtr);
                } else {
                    core->matMulRemain()(c, a, packedB, xC, params, post, biasPtr);
                }
                // Distances between blocks: the tile buffer is laid out for eP rows even when
                // fewer are filled, while the planar output has e values per column.
                const int32_t areas[2] = {eP, e};
                // Element (x, y) lands at x * h + y in row-major output and at y * e + x
                // otherwise, hence the different start of a tile in C.
                if (rowMajor) {
                    core->unpackC4ToNhwc()(C + (size_t)xStart * h, c, xC, h, areas);
                } else {
                    core->unpackC4()(C + xStart, c, xC, h, areas);
                }
            }
        },
        threads);
}

namespace {

class CPUMatMulCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_MatMulParam();
        if (param == nullptr) {
            KVX_ERROR("MatMul %s has no MatMulParam\n", opNameForMessage(op));
            return nullptr;
        }
        // Graph operators use row-major output and all threads; the bias, if present, is taken
        // from the third input at resize and execution.
        return new CPUMatMul(backend, param->transposeA(), param->transposeB(), true, true);
    }
};

} // namespace

void registerCPUMatMul() {
    static CPUMatMulCreator creator;
    CPUBackend::addCreator(OpType_MatMul, &creator, kCPUTakesFloat, kOpTakesPlainLayout);
}

} // namespace VostraKVX
