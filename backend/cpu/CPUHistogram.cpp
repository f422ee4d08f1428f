/*
 * Builds a histogram of int32, float or uint8 values as float counts. The constructor turns the
 * value range into a scale and an offset, and onExecute selects the elements, drops those outside
 * the range and passes the rest through binOf to find their bin. Bytes take a shorter path: they
 * are tallied per value first, and the 256 tallies are then added to the bins.
 */
#include <math.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Counts the values in [min, max] (inclusive) of the input, or of one channel of
// its last dimension, into equal-width bins; the parameter table is ArgMaxParam's.
class CPUHistogram : public Execution {
public:
    CPUHistogram(Backend* backend, int binCount, int minValue, int maxValue, int channel)
        : Execution(backend), mBinCount(binCount), mMinValue(minValue), mMaxValue(maxValue), mChannel(channel) {
        // Bins per unit of value. Both limits become floats before the subtraction, so a very wide
        // range cannot overflow int. Equal limits divide by zero here, which is why binOf must
        // test for them before using either factor.
        mAlpha = (float)mBinCount / ((float)mMaxValue - (float)mMinValue);
        mBeta = mAlpha * (float)mMinValue;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto type = input->getType();
        const bool isInt = type.code == halide_type_int && type.bits == 32 && type.lanes == 1;
        const bool isFloat = type.code == halide_type_float && type.bits == 32 && type.lanes == 1;
        const bool isByte = type.code == halide_type_uint && type.bits == 8 && type.lanes == 1;
        if (!isInt && !isFloat && !isByte) {
            return ERROR_NOT_SUPPORTED;
        }
        // Leaves the output untouched. Going on would let binOf return -1 for a count of zero.
        if (mBinCount < 1) {
            return ERROR_NONE;
        }
        if (cpuElementCount(outputs[0]) < mBinCount) {
            KVX_ERROR("Histogram: the output cannot hold %d bins\n", mBinCount);
            return ERROR_INVALID_VALUE;
        }
        int64_t count = cpuElementCount(input), stride = 1, start = 0;
        // A channel picks every stride-th element: for shape [2, 3, 4] and channel 1 the stride is
        // 4, the count 6, and elements 1, 5, 9 up to 21 are read. A channel past the end becomes
        // the last one, a negative one means the whole input, and an empty last extent gives a
        // count of 0.
        if (mChannel >= 0 && input->dimensions() > 0) {
            stride = input->length(input->dimensions() - 1);
            count = stride > 0 ? count / stride : 0;
            start = std::min<int64_t>(mChannel, stride - 1);
        }
        auto bins = outputs[0]->host<float>();
        ::memset(bins, 0, sizeof(float) * mBinCount);
        if (isInt) {
            auto src = input->host<int32_t>();
            for (int64_t k = 0; k < count; ++k) {
                const int32_t v = src[start + k * stride];
                // Compared as integers, so the range test is exact even for values a float cannot
                // hold.
                if (v >= mMinValue && v <= mMaxValue) {
                    bins[binOf((float)v)] += 1.0f;
                }
            }
        } else if (isFloat) {
            auto src = input->host<float>();
            const float lo = (float)mMinValue, hi = (float)mMaxValue;
            for (int64_t k = 0; k < count; ++k) {
                const float v = src[start + k * stride];
                // NaN fails the first comparison and is not counted.
                if (v >= lo && !(v > hi)) {
                    bins[binOf(v)] += 1.0f;
                }
            }
        } else {
            int32_t table[256];
            ::memset(table, 0, sizeof(table));
            auto src = input->host<uint8_t>();
            // Run as one task, because the increments go to a single shared table.
            cpuEnqueue(backend(), [&](int) {
                for (int64_t k = 0; k < count; ++k) {
                    table[src[start + k * stride]]++;
                }
            }, 1);
            // The range is cut to what a byte can hold, which also keeps the index inside the
            // table: limits of -10 and 300 visit 0 to 255.
            for (int i = std::max(mMinValue, 0); i <= std::min(mMaxValue, 255); ++i) {
                bins[binOf((float)i)] += (float)table[i];
            }
        }
        return ERROR_NONE;
    }

private:
    int binOf(float v) const {
        // A range of one value has no width: everything counted is that value,
        // in the first bin (the division would give an infinite alpha).
        if (mMinValue == mMaxValue) {
            return 0;
        }
        // With 4 bins over 2 to 10, alpha is 0.5 and beta 1, so 7 gives 2.5 and lands in bin 2.
        const float f = fmaf(mAlpha, v, -mBeta);
        // Rounding may step just outside the bins at either end.
        if (!(f >= 0.0f)) {
            return 0;
        }
        // The upper limit itself scales to the bin count, so in that example 10 gives 4 and is put
        // in bin 3. The inner min covers bin counts that round up when converted to float.
        return f >= (float)mBinCount ? mBinCount - 1 : std::min((int)f, mBinCount - 1);
    }

    int mBinCount;
    int mMinValue;
    int mMaxValue;
    int mChannel;
    float mAlpha = 0.0f;
    float mBeta = 0.0f;
};

class CPUHistogramCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_ArgMaxParam();
        // Without a parameter table the bin count stays 0, and the operator then runs without
        // writing anything.
        int bins = 0, maxValue = 0, channel = -1, minValue = 0;
        if (param != nullptr) {
            bins = param->withValues();
            maxValue = param->topK();
            channel = param->axis();
            minValue = param->uniformThreshold();
        }
        return new CPUHistogram(backend, bins, minValue, maxValue, channel);
    }
};

} // namespace

void registerCPUHistogram() {
    static CPUHistogramCreator creator;
    // Counts int32, float or uint8 values into float bins.
    CPUBackend::addCreator(OpType_Histogram, &creator, CPUElementTypes{kCPUFloatOrInt32 | kCPUUInt8, kCPUFloatOrInt32, kCPUFloat, kCPUFloat},
                           kOpTakesPlainLayout);
}

} // namespace VostraKVX
