/*
 * Computes one determinant per matrix of a batch by Gaussian elimination on float copies. onResize
 * checks the shapes, records batch size, matrix size and thread count, and reserves a working
 * matrix and a row-pointer array for each thread. onExecute relies on those values, so it has to
 * follow a successful resize. It deals the batch out among the threads, and each thread runs
 * determinant on its matrices one after another, reusing its own part of the scratch.
 */
#include <math.h>
#include <string.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUElementTypes.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/CheckedMath.hpp"
#include "core/ConstantData.hpp"

namespace VostraKVX {

namespace {

// Determinants of [batch, M, M] float matrices by elimination with row exchanges;
// every exchange flips the sign.
class CPUDet : public Execution {
public:
    CPUDet(Backend* backend, const char* name) : Execution(backend), mName(name) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.empty() || outputs.empty()) {
            KVX_ERROR("Det %s: needs an input and an output\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        auto input = inputs[0];
        if (input->dimensions() != 3 || input->length(1) != input->length(2) ||
            input->getType() != halide_type_of<float>()) {
            KVX_ERROR("Det %s: needs float matrices [batch, M, M]\n", mName.c_str());
            return ERROR_NOT_SUPPORTED;
        }
        mBatch = input->length(0);
        mM = input->length(1);
        if ((int64_t)outputs[0]->usize() < (int64_t)mBatch * (int64_t)sizeof(float)) {
            KVX_ERROR("Det %s: its output holds fewer values than matrices\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        // With matrices, M x M fits the input; without, nothing is padded.
        mPadded = mBatch > 0 ? (mM + 3) / 4 * 4 : 0;
        mThreads = static_cast<CPUBackend*>(backend())->runtime()->threadNumber();
        if (mThreads < 1) {
            mThreads = 1;
        }
        // Per thread: a working copy with rows padded to whole 4-float blocks, and its
        // row order. Their sizes follow the input's: backend scratch, refused as an error.
        // No matrices need none, whatever M (the input holds batch x M x M values).
        const int64_t copies = mBatch > 0 ? mThreads : 0;
        int64_t matrixBytes = copies * mM * (int64_t)sizeof(float), rowBytes = copies * mM * (int64_t)sizeof(float*);
        // A product that does not fit becomes INT64_MAX instead of a wrapped, deceptively small
        // size. With 4 threads and M = 5, rows pad to 8 floats and the request is 4 * 5 * 4 * 8 =
        // 640 bytes.
        if (!checkedScale(matrixBytes, mPadded)) {
            matrixBytes = INT64_MAX;
        }
        const std::string op = "Det " + mName;
        if (!cpuPlanScratch(backend(), tempMatrix, matrixBytes, op.c_str(), "the working matrices") ||
            !cpuPlanScratch(backend(), rowPointers, rowBytes, op.c_str(), "the row orders")) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Both tensors are planned before either is released, so they are reserved at the same
        // time and do not overlap. onExecute still works in them afterwards.
        cpuReleaseScratch(backend(), {tempMatrix.get(), rowPointers.get()});
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        auto runtime = cpu->runtime();
        auto core = cpu->coreFunctions();
        const float* src = inputs[0]->host<float>();
        float* out = outputs[0]->host<float>();
        // The task count is also the stride inside the lambda, and the two must agree. With 4
        // tasks and 10 matrices, task 1 takes matrices 1, 5 and 9, so no result is written twice.
        const int threads = runtime->threadOpen() ? mThreads : 1;
        auto batches = [&](int t) {
            for (int b = t; b < mBatch; b += threads) {
                out[b] = determinant(src + (int64_t)b * mM * mM, t, core);
            }
        };
        ThreadPool::enqueue(cpuTaskOf(batches, threads), runtime->taskIndex(), threads);
        return ERROR_NONE;
    }

private:
    float determinant(const float* matrix, int t, const CPUKernelTable* core) {
        const int M = mM, P = mPadded;
        // t must stay below mThreads, the number of copies the scratch was sized for.
        float* work = (float*)tempMatrix->host<int8_t>() + (size_t)t * M * P;
        float** rows = (float**)rowPointers->host<int8_t>() + (size_t)t * M;
        for (int i = 0; i < M; ++i) {
            rows[i] = work + (size_t)i * P;
            ::memcpy(rows[i], matrix + (size_t)i * M, (size_t)M * sizeof(float));
            ::memset(rows[i] + M, 0, (size_t)(P - M) * sizeof(float));
        }
        float det = 1.0f;
        for (int j = 0; j < M; ++j) {
            float pivot = rows[j][j];
            // The replacement is the first lower row whose entry reaches 1e-6, not the largest
            // one. If there is none, the column counts as zero and so does the determinant. The
            // limit is absolute: diag(1e-7, 1) gives 0.
            if (fabs((double)pivot) < 1e-6) {
                int k = j + 1;
                while (k < M && fabs((double)rows[k][j]) < 1e-6) {
                    ++k;
                }
                if (k == M) {
                    return 0.0f;
                }
                // Exchanging two pointers moves no floats, which is why later code must reach rows
                // through this array and not by their position in work.
                std::swap(rows[j], rows[k]);
                det = -det;
                pivot = rows[j][j];
            }
            // The remaining columns are rounded up to whole blocks of four, and the start moves
            // left if that would pass the padded row. For M = 6 and j = 1, run is 8 and P is 8, so
            // start becomes 0. The extra columns on the left are already eliminated and not read
            // again.
            const int run = (M - j + 3) / 4 * 4;
            const int start = j + run > P ? P - run : j;
            for (int k = j + 1; k < M; ++k) {
                // Read before the kernel overwrites row k. A pivot of 2 and an entry of 6 give -3,
                // and 6 - 3 * 2 clears the column.
                const float factor = -rows[k][j] / pivot;
                const float parameters[4] = {1.0f, factor, -3.4028235e38f, 3.4028235e38f};
                core->addBiasClamp()(rows[k] + start, rows[k] + start, rows[j] + start, 1, 4, 4, (size_t)run / 4,
                                   parameters);
            }
            // For {{0, 2}, {3, 4}} the exchange makes det -1, then the pivots 3 and 2 bring it to
            // -6. An empty matrix leaves the initial 1.
            det = pivot * det;
        }
        return det;
    }

    std::string mName;
    int mBatch = 0, mM = 0, mPadded = 0, mThreads = 1;
    std::unique_ptr<Tensor> tempMatrix;  // floats [threads][M][padded M]
    std::unique_ptr<Tensor> rowPointers; // row pointers [threads][M]
};

class CPUDetCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUDet(backend, opNameForMessage(op));
    }
};

} // namespace

void registerCPUDet() {
    static CPUDetCreator creator;
    CPUBackend::addCreator(OpType_Det, &creator, kCPUTakesFloat);
}

} // namespace VostraKVX
