/*
 * Finds the k best values in each row of the last axis, along with their positions. onResize
 * derives the row length and count and plans scratch for one row of pairs; onExecute reads k,
 * checks it against those numbers and runs the version for the element type. The largest single
 * value is found by a linear scan with rows spread over the thread pool, while the other cases
 * select on a heap, row by row, in the calling thread.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUElementTypes.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/ArgMaxKernels.hpp"
#include "core/ConstantData.hpp"

namespace VostraKVX {

namespace {

// Partial sort of the k best of n pairs on a heap whose root is the worst kept;
// it fixes the order of equal values.
template <typename T>
class HeapSelect {
public:
    HeapSelect(bool largest) : mLargest(largest) {
    }
    // The comparison is strict, so equal values are not better than one another. Both the
    // replacement test and the order of ties in the heap rest on this.
    bool better(const std::pair<T, int>& a, const std::pair<T, int>& b) const {
        return mLargest ? a.first > b.first : a.first < b.first;
    }
    // Moves the entry at s down until each child below it is better, which keeps the worst of the
    // n entries at the root. The entry is held aside and written once at its final slot. A child
    // equal to it still moves up, so changing that comparison would change the order of ties.
    void siftDown(std::pair<T, int>* h, int s, int n) const {
        auto moving = h[s];
        int slot = s;
        while (true) {
            int child = 2 * slot + 1;
            if (child >= n) {
                break;
            }
            // The worse of the two children is chosen, since it must become the parent of the
            // other.
            if (child + 1 < n && better(h[child], h[child + 1])) {
                ++child;
            }
            if (better(h[child], moving)) {
                break;
            }
            h[slot] = h[child];
            slot = child;
        }
        h[slot] = moving;
    }
    void select(std::pair<T, int>* h, int n, int k) const {
        // (k - 2) / 2 is the last slot with a child. For k = 1 it truncates to 0, and siftDown
        // finds no child and leaves the heap as it is.
        for (int i = (k - 2) / 2; i >= 0; --i) {
            siftDown(h, i, k);
        }
        // A later entry enters only by beating the worst one kept. For the 2 largest of 3, 1, 4, 2
        // the heap starts as {1, 3}; 4 replaces 1 and gives {3, 4}, and 2 is turned away.
        for (int j = k; j < n; ++j) {
            if (better(h[j], h[0])) {
                std::swap(h[j], h[0]);
                siftDown(h, 0, k);
            }
        }
        // Moving the root to the end places the worst remaining entry last, so the result runs
        // from best to worst. The heap {3, 4} above ends as 4, 3 with positions 2 and 0.
        for (int m = k; m >= 2; --m) {
            std::swap(h[0], h[m - 1]);
            siftDown(h, 0, m - 1);
        }
    }

private:
    bool mLargest;
};

// The k largest (or smallest) values of every row of the last axis, best first,
// with their positions.
class CPUTopKV2 : public Execution {
public:
    CPUTopKV2(Backend* backend, bool largest, const char* name) : Execution(backend), largest(largest), mName(name) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 2 || outputs.size() < 2 || inputs[0]->dimensions() < 1) {
            KVX_ERROR("TopKV2 %s: needs data, k and two outputs\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        auto input = inputs[0];
        auto type = input->getType();
        mFloat = type.code == halide_type_float && type.bits == 32;
        if (!mFloat && !(type.code == halide_type_int && type.bits == 32)) {
            KVX_ERROR("TopKV2 data type not supported\n");
            return ERROR_NOT_SUPPORTED;
        }
        mLength = input->length(input->dimensions() - 1);
        int64_t count = 1;
        for (int i = 0; i < input->dimensions(); ++i) {
            count *= input->length(i);
        }
        // An empty last axis gives no rows instead of a division by zero.
        mRows = mLength > 0 ? (int)(count / mLength) : 0;
        auto values = outputs[0];
        mOutK = values->dimensions() > 0 ? values->length(values->dimensions() - 1) : 0;
        // The {value, position} pairs of one row for the selection; their count follows
        // the input: backend scratch, so a size that cannot be had is an error code.
        const std::string op = "TopKV2 " + mName;
        // One buffer serves both element types, so its size may be computed from the float pair
        // alone.
        static_assert(sizeof(std::pair<float, int>) == sizeof(std::pair<int32_t, int>), "pairs of one size");
        const int64_t pairBytes = (int64_t)sizeof(std::pair<float, int>);
        if (!cpuPlanScratch(backend(), mPairs, mRows > 0 ? (int64_t)mLength * pairBytes : 0, op.c_str(),
                            "the pairs of a row")) {
            return ERROR_OUT_OF_MEMORY;
        }
        cpuReleaseScratch(backend(), {mPairs.get()});
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto kTensor = inputs[1];
        // The pointer, type and size are checked before the first element is read.
        if (kTensor->host<int32_t>() == nullptr || kTensor->getType() != halide_type_of<int32_t>() ||
            kTensor->usize() < sizeof(int32_t)) {
            KVX_ERROR("TopKV2 %s: k is not an int32 value\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        const int k = kTensor->host<int32_t>()[0];
        // k comes from a tensor: beyond the row or the outputs it would write past both.
        if (k < 0 || k > mLength || k != mOutK) {
            KVX_ERROR("TopKV2 %s: k = %d does not fit rows of %d into outputs of %d\n", mName.c_str(), k, mLength,
                      mOutK);
            return ERROR_INVALID_VALUE;
        }
        // An empty request ends here, after k has been validated. Going on would read p[0] of a
        // row that may not exist, or use pair scratch that was planned with zero bytes.
        if (k == 0 || mRows == 0) {
            return ERROR_NONE;
        }
        if (mFloat) {
            run<float>(inputs[0]->host<float>(), outputs[0]->host<float>(), outputs[1]->host<int32_t>(), k,
                       (std::pair<float, int>*)mPairs->host<int8_t>());
        } else {
            run<int32_t>(inputs[0]->host<int32_t>(), outputs[0]->host<int32_t>(), outputs[1]->host<int32_t>(), k,
                         (std::pair<int32_t, int>*)mPairs->host<int8_t>());
        }
        return ERROR_NONE;
    }

    bool largest;

private:
    static void argMax(const float* row, float* value, int32_t* index, size_t blocks) {
        KVXArgMaxFloat(row, value, index, blocks);
    }
    static void argMax(const int32_t* row, int32_t* value, int32_t* index, size_t blocks) {
        KVXArgMaxInt32(row, value, index, blocks);
    }

    template <typename T>
    void run(const T* src, T* values, int32_t* indexes, int k, std::pair<T, int>* pairs) {
        const int L = mLength;
        // The argmax kernels look for a maximum, so the smallest value goes through the heap even
        // when k is 1.
        if (k == 1 && largest) {
            auto runtime = static_cast<CPUBackend*>(backend())->runtime();
            auto row = [=](int r) {
                const T* p = src + (int64_t)r * L;
                // Starting from the first element gives rows shorter than 4 a valid result without
                // the kernel.
                T best = p[0];
                int32_t at = 0;
                const int blocks = L / 4;
                if (blocks > 0) {
                    argMax(p, &best, &at, (size_t)blocks);
                }
                // The kernel covers whole blocks of 4. In a row of 10 it sees 8 elements and this
                // loop checks the last 2; being strict, it keeps the earlier position when values
                // are equal.
                for (int j = blocks * 4; j < L; ++j) {
                    if (p[j] > best) {
                        best = p[j];
                        at = j;
                    }
                }
                values[r] = best;
                indexes[r] = at;
            };
            const int threads = runtime->enqueueThreads();
            // The pool refers to the body: handing it over copies no closure.
            auto body = [&](int t) {
                // Worker t takes every threads-th row. Each row writes only its own entry of
                // values and indexes, so the workers need no lock.
                for (int r = t; r < mRows; r += threads) {
                    row(r);
                }
            };
            ThreadPool::enqueue(cpuTaskOf(body, threads), runtime->taskIndex(), threads);
            return;
        }
        HeapSelect<T> heap(largest);
        // The rows run one after another because the scratch holds the pairs of a single row. It
        // is refilled each time, as the selection reorders it.
        for (int r = 0; r < mRows; ++r) {
            const T* p = src + (int64_t)r * L;
            for (int j = 0; j < L; ++j) {
                pairs[j] = std::make_pair(p[j], j);
            }
            heap.select(pairs, L, k);
            for (int j = 0; j < k; ++j) {
                // Output rows are k apart, not L, which is why onExecute insists that k equals the
                // last output dimension.
                values[(int64_t)r * k + j] = pairs[j].first;
                indexes[(int64_t)r * k + j] = pairs[j].second;
            }
        }
    }

    std::string mName;
    bool mFloat = true;
    int mLength = 0;
    int mRows = 0;
    int mOutK = 0;
    std::unique_ptr<Tensor> mPairs; // {value, position} [row length]
};

class CPUTopKV2Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // Without a parameter table the operator looks for the largest values.
        bool largest = true;
        if (op->param_type() == OpParameter_TopKV2Param && op->param_as_TopKV2Param() != nullptr) {
            largest = op->param_as_TopKV2Param()->largest();
        }
        return new CPUTopKV2(backend, largest, opNameForMessage(op));
    }
};

} // namespace

void registerCPUTopKV2() {
    static CPUTopKV2Creator creator;
    CPUBackend::addCreator(OpType_TopKV2, &creator, CPUElementTypes{kCPUFloatOrInt32, kCPUInt32, kCPUInt32},
                           kOpTakesPlainLayout);
}

} // namespace VostraKVX
