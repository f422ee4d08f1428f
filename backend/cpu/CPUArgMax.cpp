/*
 * Finds the position of the largest or smallest element along an axis, serving both ArgMax and
 * ArgMin. Resize reduces the input shape to three extents (lines before the axis, length of the
 * axis, elements after it), and execution walks memory with those alone, so a successful onResize
 * must come before onExecute. Input in a plain layout is scanned in place and yields one int32
 * index per line. NC4HW4 input is first copied into a plain buffer, each line is ranked there
 * through shared scratch, and the float results are copied back into the output's layout.
 */
#include <float.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Packed input with this axis is refused as unsupported; plain input with it fails the ordinary
// range check, since it is far above any rank.
const int kNoAxis = 10000;

// Index of the first maximum (minimum) along one axis; on a packed input the
// topK best, as float indexes and optionally values.
class CPUArgMax : public Execution {
public:
    CPUArgMax(Backend* backend, int topK, int withValues, int uniformThreshold, int axis, bool isMax)
        : Execution(backend), mTopK(topK), mWithValues(withValues), mUniformThreshold(uniformThreshold),
          mAxisParam(axis), mIsMax(isMax) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // A model may give the operator no tensors (then it is folded as a constant).
        if (inputs.empty() || outputs.empty()) {
            KVX_ERROR("ArgMax: needs an input and an output\n");
            return ERROR_INVALID_VALUE;
        }
        auto input = inputs[0];
        auto output = outputs[0];
        mPlain = TensorUtils::getDescribe(input)->format != KVX_DATA_FORMAT_NC4HW4;
        mAxis = mAxisParam;
        const int rank = input->dimensions();
        // Negative axes count from the end: -1 on four dimensions becomes 3. On packed input of
        // that rank, -4 becomes 0 and so selects the special form below.
        if (mAxis < 0) {
            mAxis += rank;
        }
        // The extents are multiplied up below and outlive a resize, so they must start again from
        // 1.
        mOuter = mAxisSize = mInner = 1;
        if (!mPlain && mAxis == kNoAxis) {
            KVX_ERROR("error in argmax, not implemented error.");
            return ERROR_NOT_SUPPORTED;
        }
        // With these extents, element k of line (o, j) lies at (o * mAxisSize + k) * mInner + j.
        // Shape {2, 3, 4, 5} with axis 1 gives 2, 3 and 20.
        if (mPlain || mAxis != 0) {
            if (mAxis < 0 || mAxis >= rank) {
                KVX_ERROR("ArgMax: axis %d is outside the %d dimensions of its input\n", mAxisParam, rank);
                return ERROR_INVALID_VALUE;
            }
            for (int i = 0; i < mAxis; ++i) {
                mOuter *= input->length(i);
            }
            mAxisSize = input->length(mAxis);
            for (int i = mAxis + 1; i < rank; ++i) {
                mInner *= input->length(i);
            }
        } else {
            // The lines run along the last axis of at most four that is not 1;
            // there is one per position of the axes before it, batch included.
            if (rank > 4) {
                KVX_ERROR("ArgMax: the packed form without an axis reads at most 4 dimensions, not %d\n", rank);
                return ERROR_NOT_SUPPORTED;
            }
            const bool nhwc = input->getDimensionType() == Tensor::DIMENSION_NHWC;
            // Axes the tensor lacks count as 1, so a two-dimensional NCHW tensor has H = W = 1 and
            // its lines run along C.
            auto extent = [&](const Tensor* t, int nchwAxis, int nhwcAxis) {
                const int a = nhwc ? nhwcAxis : nchwAxis;
                return a < t->dimensions() ? t->length(a) : 1;
            };
            // Being 64-bit, N widens the products below, which are evaluated from the left.
            const int64_t N = extent(input, 0, 0);
            const int W = extent(input, 3, 2), H = extent(input, 2, 1), C = extent(input, 1, 3);
            const int W2 = extent(output, 3, 2), H2 = extent(output, 2, 1), C2 = extent(output, 1, 3);
            // In this form mInner is no input extent but the distance between the results of
            // neighbouring lines in the output. Input N=1, C=3, H=2, W=5 gives 6 lines of 5
            // elements, written W2 apart.
            if (W >= 2) {
                mOuter = N * H * C, mAxisSize = W, mInner = W2;
            } else if (H < 2) {
                mOuter = N, mAxisSize = C, mInner = C2;
            } else {
                mOuter = N * C, mAxisSize = H, mInner = H2;
            }
        }
        if (!mPlain) {
            // An operator without parameters arrives with topK 0 and is stopped here if its input
            // is packed.
            if (mTopK < 1) {
                KVX_ERROR("ArgMax: topK %d names no entry\n", mTopK);
                return ERROR_INVALID_VALUE;
            }
            const int64_t slots = mWithValues != 0 ? 2 : 1;
            // Without an axis the last line starts at (mOuter - 1) * mInner and writes slots *
            // mTopK floats, so 2 lines spaced 5 apart with topK 5 and no values need 10. Otherwise
            // every one of the mOuter * mInner lines has its own block.
            const int64_t need = mAxis == 0 ? (mOuter - 1) * mInner + slots * mTopK : mOuter * mInner * slots * mTopK;
            const int64_t read = mAxis == 0 ? mOuter * mAxisSize : mOuter * mAxisSize * mInner;
            if (need > TensorUtils::getRawSize(output) || read > TensorUtils::getRawSize(input)) {
                KVX_ERROR("ArgMax: the output cannot hold the selected entries\n");
                return ERROR_INVALID_VALUE;
            }
            // Ranking strides over unpadded elements, hence plain NCHW copies of both tensors.
            mInputBuffer.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
            mOutputBuffer.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
            TensorUtils::copyShape(input, mInputBuffer.get(), false, false);
            TensorUtils::copyShape(output, mOutputBuffer.get(), false, false);
            // The element types must follow the real tensors, because the backend's copy refuses
            // unequal types when no quantization is involved.
            mInputBuffer->buffer().type = input->getType();
            mOutputBuffer->buffer().type = output->getType();
            if (!backend()->onAcquireBuffer(mInputBuffer.get(), Backend::STORAGE_DYNAMIC) ||
                !backend()->onAcquireBuffer(mOutputBuffer.get(), Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
            // The ranked candidates of one line.
            if (!cpuPlanScratch(backend(), mCandidates, mAxisSize * (int64_t)sizeof(Candidate), "ArgMax",
                                "its candidates")) {
                return ERROR_OUT_OF_MEMORY;
            }
            // The buffers are handed back during planning although onExecute uses them, so their
            // contents must not be relied on from one run to the next.
            cpuReleaseScratch(backend(), {mInputBuffer.get(), mOutputBuffer.get(), mCandidates.get()});
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (mPlain) {
            auto src = inputs[0]->host<float>();
            auto dst = outputs[0]->host<int32_t>();
            for (int64_t o = 0; o < mOuter; ++o) {
                for (int64_t j = 0; j < mInner; ++j) {
                    // The strict comparison keeps the first of equal values: {3, 7, 7, 1} gives 1
                    // for the maximum. NaN compares false and is passed over; if nothing beats the
                    // starting value the index stays 0.
                    float best = mIsMax ? -FLT_MAX : FLT_MAX;
                    int32_t index = 0;
                    for (int64_t k = 0; k < mAxisSize; ++k) {
                        const float v = src[(o * mAxisSize + k) * mInner + j];
                        if (mIsMax ? v > best : v < best) {
                            best = v;
                            index = (int32_t)k;
                        }
                    }
                    dst[o * mInner + j] = index;
                }
            }
            return ERROR_NONE;
        }
        backend()->onCopyBuffer(inputs[0], mInputBuffer.get());
        auto src = mInputBuffer->host<float>();
        // With the option set, a line of 4 keeps the values of at least 0.25, the share each would
        // have if they were uniform. The same lower bound applies to ArgMin.
        const float threshold = mUniformThreshold != 0 ? 1.0f / (float)mAxisSize : -FLT_MAX;
        // One scratch array serves all lines in turn, so the loops below cannot run in parallel as
        // they stand. It has room for mAxisSize candidates, the most a line can yield.
        auto candidates = mCandidates->host<Candidate>();
        const int slots = mWithValues != 0 ? 2 : 1;
        auto rank = [&](const float* line, int64_t step, float* indexes, float* values) {
            int64_t count = 0;
            for (int64_t k = 0; k < mAxisSize; ++k) {
                const float v = line[k * step];
                // NaN fails this test too, which keeps it out of the sort, where it would break
                // the ordering.
                if (v >= threshold) {
                    candidates[count++] = {(int)k, v};
                }
            }
            // The best first; of equal values the first occurrence (the lower
            // index). ArgMin ranks the smallest first.
            const int64_t kept = std::min<int64_t>(mTopK, count);
            // Only the first kept entries need to be in order. For {0.1, 0.4, 0.1, 0.4} with the
            // threshold on and topK 3, two candidates remain and the slots become indexes 1, 3, 0
            // and values 0.4, 0.4, 0.
            std::partial_sort(candidates, candidates + kept, candidates + count,
                              [this](const Candidate& a, const Candidate& b) {
                                  if (a.second != b.second) {
                                      return mIsMax ? a.second > b.second : a.second < b.second;
                                  }
                                  // partial_sort is not stable, so the order of equal values has
                                  // to be stated.
                                  return a.first < b.first;
                              });
            for (int s = 0; s < mTopK; ++s) {
                const bool present = s < kept;
                indexes[s] = present ? (float)candidates[s].first : 0.0f;
                if (values != nullptr) {
                    values[s] = present ? candidates[s].second : 0.0f;
                }
            }
        };
        // Both forms rank into the plain buffer, which is then laid out as the
        // output (packed channels included).
        auto dst = mOutputBuffer->host<float>();
        ::memset(dst, 0, mOutputBuffer->size());
        if (mAxis != 0) {
            for (int64_t o = 0; o < mOuter; ++o) {
                for (int64_t j = 0; j < mInner; ++j) {
                    // A block holds the topK indexes followed by the values, if wanted. With
                    // mInner 3, topK 2 and values, line o=1, j=2 starts at 5 * 2 * 2 = 20: indexes
                    // at 20 and 21, values at 22 and 23.
                    float* base = dst + (o * mInner + j) * slots * mTopK;
                    rank(src + o * mAxisSize * mInner + j, mInner, base, mWithValues != 0 ? base + mTopK : nullptr);
                }
            }
        } else {
            for (int64_t o = 0; o < mOuter; ++o) {
                rank(src + o * mAxisSize, 1, dst + o * mInner, mWithValues != 0 ? dst + o * mInner + mTopK : nullptr);
            }
        }
        backend()->onCopyBuffer(mOutputBuffer.get(), outputs[0]);
        return ERROR_NONE;
    }

private:
    // mAxisParam stays as the model gave it, so that a negative axis can be resolved anew for each
    // input rank. The first three matter to packed input only.
    int mTopK, mWithValues, mUniformThreshold, mAxisParam;
    bool mIsMax;
    bool mPlain = true;
    int mAxis = 0;
    int64_t mOuter = 1, mAxisSize = 1, mInner = 1;
    using Candidate = std::pair<int, float>;
    // Acquired by onResize for packed input; the plain path does not touch them.
    std::unique_ptr<Tensor> mInputBuffer, mOutputBuffer, mCandidates;
};

class CPUArgMaxCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_ArgMaxParam();
        int topK = 0, withValues = 0, threshold = 0, axis = 0;
        if (param != nullptr) {
            topK = param->topK();
            withValues = param->withValues();
            threshold = param->uniformThreshold();
            axis = param->axis();
        }
        // Any type other than ArgMin ranks the largest first.
        return new CPUArgMax(backend, topK, withValues, threshold, axis, op->type() != OpType_ArgMin);
    }
};

} // namespace

void registerCPUArgMax() {
    // The backend is given the creator's address, so the object must outlive this call.
    static CPUArgMaxCreator creator;
    CPUBackend::addCreator(OpType_ArgMax, &creator, CPUElementTypes{kCPUFloatOrInt32, kCPUFloatOrInt32, kCPUInt32});
}

void registerCPUArgMin() {
    static CPUArgMaxCreator creator;
    CPUBackend::addCreator(OpType_ArgMin, &creator, CPUElementTypes{kCPUFloatOrInt32, kCPUFloatOrInt32, kCPUInt32});
}

} // namespace VostraKVX
