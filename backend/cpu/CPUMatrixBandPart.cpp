/*
 * Multiplies by zero whatever lies outside a band around the diagonal of each innermost matrix.
 * Resizing checks types, layout and sizes, records the matrix shape and the number of matrices,
 * and plans a mask the size of one matrix. Each run reads the two bounds, fills the mask from them
 * and applies it to the matrices one after another. A run relies on the shape and mask of the last
 * successful resize.
 */
#include <memory>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Keeps a band of diagonals of every innermost matrix: a mask of ones inside
// the band multiplies each matrix (so a NaN outside the band stays NaN).
class CPUMatrixBandPart : public Execution {
public:
    explicit CPUMatrixBandPart(Backend* backend) : Execution(backend) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto x = inputs[0];
        const int rank = x->dimensions();
        if (inputs.size() < 3 || rank < 2 || cpuElementCount(inputs[1]) < 1 || cpuElementCount(inputs[2]) < 1 ||
            inputs[1]->getType().bits != 32 || inputs[2]->getType().bits != 32 || x->getType().bits != 32) {
            KVX_ERROR("MatrixBandPart: needs a float matrix and two int32 bounds\n");
            return ERROR_INVALID_VALUE;
        }
        // Packed channels do not hold plain matrices.
        if (cpuIsPacked(x) || cpuIsPacked(outputs[0]) || cpuElementCount(outputs[0]) < cpuElementCount(x)) {
            KVX_ERROR("MatrixBandPart: needs plain input and output of one shape\n");
            return ERROR_NOT_SUPPORTED;
        }
        mRows = x->length(rank - 2);
        mCols = x->length(rank - 1);
        // Starts at one so that a rank 2 input counts as one matrix. A shape of {2, 3, 4, 5} gives
        // 6 matrices of 4 x 5, and a zero leading extent leaves none to process.
        mBatch = 1;
        for (int i = 0; i < rank - 2; ++i) {
            mBatch *= x->length(i);
        }
        mMask.reset(Tensor::createDevice<float>({1, mRows * mCols}, Tensor::DIMENSION_NC4HW4));
        if (!backend()->onAcquireBuffer(mMask.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Released within resize although onExecute writes to it: each run refills the whole mask,
        // so nothing relies on its contents lasting between runs.
        backend()->onReleaseBuffer(mMask.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int lower = inputs[1]->host<int32_t>()[0];
        const int upper = inputs[2]->host<int32_t>()[0];
        auto mask = mMask->host<float>();
        for (int r = 0; r < mRows; ++r) {
            for (int c = 0; c < mCols; ++c) {
                // A negative bound keeps its whole side of the diagonal. With lower 1 and upper 0,
                // row 2 of a 3 x 3 matrix keeps columns 1 and 2; column 0 fails because 2 - 0 is
                // above 1.
                const bool in = (lower < 0 || r - c <= lower) && (upper < 0 || c - r <= upper);
                mask[r * mCols + c] = in ? 1.0f : 0.0f;
            }
        }
        const size_t area = (size_t)mRows * mCols;
        auto src = inputs[0]->host<float>();
        auto dst = outputs[0]->host<float>();
        for (int64_t b = 0; b < mBatch; ++b) {
            KVXMatrixProductFloat(dst + b * area, src + b * area, mask, area, 0, 0, 0, 1);
        }
        return ERROR_NONE;
    }

private:
    std::unique_ptr<Tensor> mMask;
    int mRows = 0;
    int mCols = 0;
    int64_t mBatch = 0;
};

class CPUMatrixBandPartCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUMatrixBandPart(backend);
    }
};

} // namespace

void registerCPUMatrixBandPart() {
    static CPUMatrixBandPartCreator creator;
    // A float matrix and two int32 bounds.
    CPUBackend::addCreator(OpType_MatrixBandPart, &creator, CPUElementTypes{kCPUFloat, kCPUInt32, kCPUFloat},
                           kOpTakesPlainLayout);
}

} // namespace VostraKVX
