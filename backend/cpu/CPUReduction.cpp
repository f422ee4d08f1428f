/*
 * Reduces one axis of a 32-bit float or integer tensor to a single value per line: sum, mean,
 * maximum, minimum, product, any or all. The creator turns away types, operations and parameters
 * it cannot handle, onResize splits the shape around the axis into outside, length and inside, and
 * onExecute picks the float or integer loops from the input type. Those loops rely on the three
 * sizes stored by the last resize. Float sums and means are spread over the threads, while
 * everything else runs on the calling thread.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Folds one axis of a [outside][axis][inside] view into [outside][inside].
class CPUReduction : public Execution {
public:
    CPUReduction(Backend* backend, int operation, int axis) : Execution(backend), mOperation(operation), mAxis(axis) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        CPUAxisSplit split;
        // Shape [2, 3, 4] with axis 1 splits into outside 2, length 3 and inside 4. Element (o, j,
        // k) then lies at (o * 3 + j) * 4 + k, the indexing used by all loops below.
        if (!cpuSplitAtAxis(input, mAxis, "Reduction", &split)) {
            return ERROR_INVALID_VALUE;
        }
        mOutside = split.outside;
        mInside = split.inside;
        mAxisLength = split.length;
        // The loops write outside * inside elements without looking at the output shape, so a
        // smaller output has to be rejected here.
        if (TensorUtils::getRawSize(outputs[0]) < mOutside * mInside) {
            KVX_ERROR("Reduction: output of %lld elements is smaller than %lld\n",
                   (long long)TensorUtils::getRawSize(outputs[0]), (long long)(mOutside * mInside));
            return ERROR_INVALID_VALUE;
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto type = inputs[0]->getType();
        // The creator admits only 32-bit int and float, so these two branches cover the types it
        // accepts.
        if (type.code == halide_type_float) {
            _reduceFloat(inputs[0]->host<float>(), outputs[0]->host<float>());
        } else if (type.code == halide_type_int) {
            _reduceInt32(inputs[0]->host<int32_t>(), outputs[0]->host<int32_t>());
        }
        return ERROR_NONE;
    }

private:
    void _sumLines(const float* src, float* dst, bool mean) const {
        auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
        const int threads = cpuThreads(backend());
        const int64_t inside = mInside, len = mAxisLength, outside = mOutside;
        // The mean multiplies by the reciprocal after summing: a sum of 10 over 4 elements becomes
        // 10 * 0.25 = 2.5. For an empty axis the scale is infinite, and 0 times infinity gives
        // NaN.
        const float scale = mean ? 1.0f / (float)len : 1.0f;
        cpuEnqueue(
            backend(),
            [&](int t) {
                // Each thread takes every threads-th outside index, and each index owns its own
                // output line, so the writes do not overlap.
                for (int64_t o = t; o < outside; o += threads) {
                    const float* s = src + o * len * inside;
                    float* d = dst + o * inside;
                    // The first slice is copied and the others are added to it, which handles
                    // whole rows at once instead of jumping through memory for each k. The copy
                    // needs at least one slice, hence len > 0; an empty axis falls to the scalar
                    // loop, which yields 0.
                    if (inside % 4 == 0 && len > 0) {
                        ::memcpy(d, s, inside * sizeof(float));
                        for (int64_t j = 1; j < len; ++j) {
                            KVXMatrixAddFloat(d, d, s + j * inside, (size_t)inside, 0, 0, 0, 1);
                        }
                    } else if (inside == 1 && !mean) {
                        // With inside 1 the line is contiguous, so one call sums it. A mean of
                        // such a line uses the scalar loop below.
                        core->sumFloat()(d, s, (int)len);
                    } else {
                        for (int64_t k = 0; k < inside; ++k) {
                            float sum = 0.0f;
                            for (int64_t j = 0; j < len; ++j) {
                                sum += s[j * inside + k];
                            }
                            d[k] = sum;
                        }
                    }
                    if (mean) {
                        for (int64_t k = 0; k < inside; ++k) {
                            d[k] *= scale;
                        }
                    }
                }
            },
            threads);
    }

    // A contiguous line's maximum or minimum: groups of 8 through the lane
    // kernels, the rest and the four lanes folded with fmax / fmin.
    float _extremeLine(const float* s, int64_t len, bool maximum) const {
        // Reads s[0] unconditionally, so callers must pass len >= 1. Filling all lanes with it
        // also makes the fold below correct when no kernel runs, since r then starts as the first
        // element.
        float lanes[4] = {s[0], s[0], s[0], s[0]};
        int64_t start = 0;
        if (len > 8 || (!maximum && len >= 8)) {
            if (maximum) {
                KVXMaxC4Float(s, lanes, (size_t)(len / 8));
            } else {
                KVXMinC4Float(s, lanes, (size_t)(len / 8));
            }
            // For 19 elements the kernel takes 2 groups of 8, start becomes 16 and the last loop
            // adds elements 16 to 18. For lines too short for the kernel start stays 0 and the
            // loop visits the whole line.
            start = len / 8 * 8;
        }
        float r = lanes[0];
        for (int k = 1; k < 4; ++k) {
            r = maximum ? fmaxf(r, lanes[k]) : fminf(r, lanes[k]);
        }
        for (int64_t j = start; j < len; ++j) {
            r = maximum ? fmaxf(r, s[j]) : fminf(r, s[j]);
        }
        return r;
    }

    void _reduceFloat(const float* src, float* dst) const {
        const int64_t inside = mInside, len = mAxisLength;
        // Sum and mean leave here, so the switch below has no case for them.
        if (mOperation == ReductionType_SUM || mOperation == ReductionType_MEAN) {
            _sumLines(src, dst, mOperation == ReductionType_MEAN);
            return;
        }
        for (int64_t o = 0; o < mOutside; ++o) {
            const float* s = src + o * len * inside;
            float* d = dst + o * inside;
            for (int64_t k = 0; k < inside; ++k) {
                float r = 0.0f;
                switch (mOperation) {
                    case ReductionType_MAXIMUM:
                    case ReductionType_MINIMUM: {
                        const bool maximum = mOperation == ReductionType_MAXIMUM;
                        if (len == 0) {
                            // An empty axis has no first value to start from.
                            r = maximum ? -INFINITY : INFINITY;
                        } else if (inside == 1) {
                            r = _extremeLine(s, len, maximum);
                        } else {
                            // Starting from the first element avoids an artificial limit; the
                            // empty axis was handled above. Steps of inside walk along the axis
                            // while k stays fixed.
                            r = s[k];
                            for (int64_t j = 1; j < len; ++j) {
                                r = maximum ? fmaxf(r, s[j * inside + k]) : fminf(r, s[j * inside + k]);
                            }
                        }
                        break;
                    }
                    case ReductionType_PROD:
                        // 1 is the neutral start of a product, and also the result for an empty
                        // axis.
                        r = 1.0f;
                        for (int64_t j = 0; j < len; ++j) {
                            r *= s[j * inside + k];
                        }
                        break;
                    case ReductionType_ANY:
                        // The loop condition stops at the first element that makes r 1, as later
                        // ones cannot change it. An empty axis leaves 0.
                        for (int64_t j = 0; j < len && r == 0.0f; ++j) {
                            r = s[j * inside + k] > 0.0f ? 1.0f : 0.0f;
                        }
                        break;
                    case ReductionType_ALL:
                        r = 1.0f;
                        // Starts at 1 and stops at the first zero element, so an empty axis counts
                        // as true.
                        for (int64_t j = 0; j < len && r == 1.0f; ++j) {
                            r = s[j * inside + k] != 0.0f ? 1.0f : 0.0f;
                        }
                        break;
                    default:
                        break;
                }
                d[k] = r;
            }
        }
    }

    void _reduceInt32(const int32_t* src, int32_t* dst) const {
        const int64_t inside = mInside, len = mAxisLength;
        for (int64_t o = 0; o < mOutside; ++o) {
            const int32_t* s = src + o * len * inside;
            int32_t* d = dst + o * inside;
            for (int64_t k = 0; k < inside; ++k) {
                int32_t r = 0;
                // Sums and products are built in unsigned arithmetic, where overflow wraps; in
                // int32_t it would be undefined behaviour. Adding 1 to 2147483647 thus gives
                // -2147483648.
                uint32_t acc = 0;
                switch (mOperation) {
                    case ReductionType_SUM:
                    case ReductionType_MEAN:
                        for (int64_t j = 0; j < len; ++j) {
                            acc += (uint32_t)s[j * inside + k];
                        }
                        r = (int32_t)acc;
                        if (mOperation == ReductionType_MEAN) {
                            // Integer division truncates toward zero, so a sum of -7 over 2
                            // elements gives -3. The test keeps an empty axis from dividing by
                            // zero.
                            r = len > 0 ? (int32_t)((int64_t)r / len) : 0;
                        }
                        break;
                    case ReductionType_MAXIMUM:
                        // The lowest int32_t loses to any element, and stays as the result for an
                        // empty axis, like -INFINITY in the float version. The minimum mirrors
                        // this with INT32_MAX.
                        r = INT32_MIN;
                        for (int64_t j = 0; j < len; ++j) {
                            r = std::max(r, s[j * inside + k]);
                        }
                        break;
                    case ReductionType_MINIMUM:
                        r = INT32_MAX;
                        for (int64_t j = 0; j < len; ++j) {
                            r = std::min(r, s[j * inside + k]);
                        }
                        break;
                    case ReductionType_PROD:
                        acc = 1;
                        for (int64_t j = 0; j < len; ++j) {
                            // Keeps the low 32 bits of the product: 65536 * 65536 gives 0.
                            acc *= (uint32_t)s[j * inside + k];
                        }
                        r = (int32_t)acc;
                        break;
                    case ReductionType_ANY:
                        for (int64_t j = 0; j < len && r == 0; ++j) {
                            r = s[j * inside + k] > 0 ? 1 : 0;
                        }
                        break;
                    case ReductionType_ALL:
                        r = 1;
                        for (int64_t j = 0; j < len && r == 1; ++j) {
                            r = s[j * inside + k] != 0 ? 1 : 0;
                        }
                        break;
                    default:
                        break;
                }
                d[k] = r;
            }
        }
    }

    int mOperation;
    int mAxis;
    // Set by onResize and only read during a run, so the threads can share them without locking.
    int64_t mOutside = 1, mInside = 1, mAxisLength = 1;
};

class CPUReductionCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto type = inputs[0]->getType();
        if (type.bits != 32 || (type.code != halide_type_int && type.code != halide_type_float)) {
            return nullptr;
        }
        auto param = op->param_as_ReductionParam();
        const int operation = param != nullptr ? param->operation() : 0;
        // Operations 1 and 2 and values outside 0 to 8 are declined here, so they do not reach the
        // default cases, which would write 0.
        if (operation == 1 || operation == 2 || operation < 0 || operation > 8) {
            return nullptr;
        }
        // The axis comes from the first entry of dims, so a missing or empty list has to be
        // refused before it is read. This also catches absent parameters, for which operation fell
        // back to 0 above.
        if (param == nullptr || param->dims() == nullptr || param->dims()->size() == 0) {
            KVX_ERROR("Reduction %s: the CPU reduces one axis, and none is given\n",
                   op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        return new CPUReduction(backend, operation, param->dims()->Get(0));
    }
};

} // namespace

void registerCPUReduction() {
    // Registration stores a pointer to the creator, so it must live longer than this function.
    static CPUReductionCreator creator;
    CPUBackend::addCreator(OpType_Reduction, &creator, kCPUTakesFloatOrInt32);
}

} // namespace VostraKVX
