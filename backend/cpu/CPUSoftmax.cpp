/*
 * Computes softmax along one axis of a tensor viewed as [outside][axis][inside], where each
 * outside slice is independent. onResize fixes the split, the thread count and the scratch, and
 * has to precede onExecute. onExecute unpacks channel-packed data if needed and calls _core, which
 * deals the slices out to threads. A slice goes through _sliceFloat or _sliceInt8, and both then
 * work either on whole rows at once or on contiguous lines. The threads share the scratch tensors,
 * each using the region that belongs to its task index.
 */
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "backend/cpu/CPUCast.hpp"
#include "backend/cpu/CPUChannelBlocks.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/CPUTensorConverter.hpp"
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include "backend/cpu/kernels/TransposeKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// exp(x - max) / sum along one axis; 8-bit inputs are dequantized around the
// float computation, packed inputs converted to the plain layout around it.
class CPUSoftmax : public Execution {
public:
    CPUSoftmax(Backend* backend, int axis) : Execution(backend), mAxis(axis) {
    }

    // Plans up to three buffers. They are all acquired before the first one that overlaps them in
    // use is released, since the plan may hand released memory to the next request.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        auto input = inputs[0];
        const int n = input->dimensions();
        CPUAxisSplit split;
        if (!cpuSplitAtAxis(input, mAxis, "Softmax", &split)) {
            return ERROR_INVALID_VALUE;
        }
        mOutside = split.outside;
        mInside = split.inside;
        mAxisLength = split.length;
        mInt8 = cpuIsInt8(input);
        // Packing pads dimension 1: a packed tensor of rank 1 is laid out as a plain one.
        mPacked = cpuHasChannelBlocks(input);
        mInputQuant = TensorUtils::getQuantInfo(input);
        mOutputQuant = TensorUtils::getQuantInfo(outputs[0]);
        // A slice is never divided between threads, so more threads than slices would be idle. The
        // lower bound of 1 keeps the scratch sizes positive when there are no slices.
        mThreads = (int)std::max<int64_t>(1, std::min<int64_t>(cpuThreads(cpu), mOutside));
        // Drops the tensors of an earlier resize, as the new shape or type may need fewer of them.
        mNchw.reset();
        mScratch.reset();
        mScratch2.reset();
        if (mPacked) {
            // The plain copy needs only the right number of elements, so all axes behind the first
            // are folded into one: 2x5x4x4 becomes 2x80.
            int64_t rest = 1;
            for (int i = 1; i < n; ++i) {
                rest *= input->length(i);
            }
            mNchw.reset(Tensor::createDevice(std::vector<int>{input->length(0), (int)rest}, input->getType(),
                                             Tensor::DIMENSION_NCHW));
            if (!cpu->onAcquireBuffer(mNchw.get(), Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
        }
        const int64_t slice = mAxisLength * mInside;
        // Float data with inside 1 is already contiguous and goes straight from input to output,
        // so it is the one case without scratch.
        if (mInside != 1 || mInt8) {
            mScratch.reset(Tensor::createDevice<float>(std::vector<int>{(int)(slice * mThreads)}));
            if (!cpu->onAcquireBuffer(mScratch.get(), Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
            // For axis length 3, inside 8 and 2 threads, slice is 24: mScratch gets 48 floats and
            // mScratch2 gets (24 + 8) * 2 = 64.
            if (mInt8) {
                // One extra row for the running maximum of the short-axis form.
                mScratch2.reset(
                    Tensor::createDevice<float>(std::vector<int>{(int)((slice + mInside) * mThreads)}));
                if (!cpu->onAcquireBuffer(mScratch2.get(), Backend::STORAGE_DYNAMIC)) {
                    return ERROR_OUT_OF_MEMORY;
                }
                // mScratch and mNchw are still held at this point, so the three buffers cannot
                // overlap.
                cpu->onReleaseBuffer(mScratch2.get(), Backend::STORAGE_DYNAMIC);
            }
            cpu->onReleaseBuffer(mScratch.get(), Backend::STORAGE_DYNAMIC);
        }
        if (mPacked) {
            cpu->onReleaseBuffer(mNchw.get(), Backend::STORAGE_DYNAMIC);
        }
        return ERROR_NONE;
    }

    // Plain tensors are processed directly. Packed ones take three steps: unpack the input into
    // the output's memory, compute from there into mNchw, and pack the result back into the
    // output.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        auto input = inputs[0];
        auto output = outputs[0];
        const int bytes = mInt8 ? 1 : 4;
        if (!mPacked) {
            _core(input->host<uint8_t>(), output->host<uint8_t>());
            return ERROR_NONE;
        }
        const int batch = input->length(0);
        const int channel = input->dimensions() > 1 ? input->length(1) : 1;
        // The axes behind the channel are folded into one plane, which is 1 for rank 2.
        int plane = 1;
        for (int i = 2; i < input->dimensions(); ++i) {
            plane *= input->length(i);
        }
        auto core = cpu->coreFunctions();
        auto temp = mNchw->host<uint8_t>();
        // The output serves as temporary room for the plain input, which saves a second buffer.
        // Plain data fits there because packing only adds padding to the channels.
        CPUTensorConverter::convertBuffer(input->host<uint8_t>(), output->host<uint8_t>(), KVX_DATA_FORMAT_NC4HW4,
                                          KVX_DATA_FORMAT_NCHW, batch, plane, channel, bytes, core, 0, 1);
        _core(output->host<uint8_t>(), temp);
        CPUTensorConverter::convertBuffer(temp, output->host<uint8_t>(), KVX_DATA_FORMAT_NCHW,
                                          KVX_DATA_FORMAT_NC4HW4, batch, plane, channel, bytes, core, 0, 1);
        return ERROR_NONE;
    }

private:
    // Task t handles slices t, t + threads, t + 2 * threads and so on: with 3 threads and 7
    // slices, task 0 takes 0, 3 and 6. The lambda captures locals by reference, which holds
    // because cpuEnqueue returns only when every part is done.
    void _core(const uint8_t* src, uint8_t* dst) {
        const int threads = mThreads;
        cpuEnqueue(
            backend(),
            [&](int t) {
                for (int64_t o = t; o < mOutside; o += threads) {
                    // Counted in elements; the casts below come before the addition, so the same
                    // offset suits both bytes and floats.
                    const int64_t offset = o * mAxisLength * mInside;
                    if (mInt8) {
                        _sliceInt8((const int8_t*)src + offset, (int8_t*)dst + offset, t);
                    } else {
                        _sliceFloat((const float*)src + offset, (float*)dst + offset, t);
                    }
                }
            },
            threads);
    }

    // Start of task t's region of one slice in mScratch. The index must stay below mThreads, the
    // number of regions planned.
    float* _scratch(int t) const {
        return mScratch->host<float>() + (int64_t)t * mAxisLength * mInside;
    }
    // The regions here are one row longer than a slice, matching the (slice + mInside) planned in
    // onResize.
    float* _scratch2(int t) const {
        return mScratch2->host<float>() + (int64_t)t * (mAxisLength + 1) * mInside;
    }
    // Few but long rows suit kernels that run across a row, where lines of fewer than 4 values
    // would each cost several calls. Axis length 3 with inside 5 qualifies; axis length 4 does
    // not.
    bool _shortAxis() const {
        return mInside > 4 && mAxisLength < 4;
    }

    // Rows of `inside` values combined with the binary kernels.
    void _shortAxisForm(const float* in, float* out, float* m) const {
        // m holds one row of `inside` floats, first the maxima and later the sums. For a column
        // with the values 1 and 3, the maximum is 3, the shifted values are -2 and 0, their
        // exponentials about 0.135 and 1, the sum 1.135 and the results about 0.119 and 0.881.
        auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
        auto maxFn = core->selectBinaryFloatFunction()(9);
        auto subFn = core->selectBinaryFloatFunction()(1);
        auto addFn = core->selectBinaryFloatFunction()(0);
        auto mulFn = core->selectBinaryFloatFunction()(2);
        auto reciprocal = core->selectUnaryFloatFunction()(15, 1);
        const int inside = (int)mInside;
        ::memcpy(m, in, inside * sizeof(float));
        for (int64_t i = 1; i < mAxisLength; ++i) {
            maxFn(m, m, in + i * inside, inside, -1);
        }
        // Subtracting the maximum leaves no exponent above 0, so the exponentials of large inputs
        // cannot overflow, and the largest value contributes 1 to the sum.
        for (int64_t i = 0; i < mAxisLength; ++i) {
            subFn(out + i * inside, in + i * inside, m, inside, -1);
        }
        float params[4] = {1.0f, 0.0f, 0.0f, 0.0f};
        core->expFloat()(out, out, params, (int)(mAxisLength * inside));
        ::memcpy(m, out, inside * sizeof(float));
        for (int64_t i = 1; i < mAxisLength; ++i) {
            addFn(m, m, out + i * inside, inside, -1);
        }
        // One reciprocal per column replaces a division for each element. m is overwritten from
        // sum to factor, so this must follow the last addition.
        reciprocal(m, m, inside);
        for (int64_t i = 0; i < mAxisLength; ++i) {
            mulFn(out + i * inside, out + i * inside, m, inside, -1);
        }
    }

    // One contiguous line of axisLength values.
    void _line(const float* in, float* out) const {
        const int64_t n = mAxisLength;
        // Seeded with a value of the line, because zeros would be a wrong maximum for a line of
        // negative numbers.
        float lanes[4] = {in[0], in[0], in[0], in[0]};
        KVXMaxC4Float(in, lanes, (size_t)(n / 8));
        float m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
        // The kernel covers whole groups of eight, and this loop takes the rest: for n = 19 it
        // handles 16, 17 and 18.
        for (int64_t i = n / 8 * 8; i < n; ++i) {
            m = std::max(m, in[i]);
        }
        auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
        // params carries the shift -m into the kernel and brings the sum of the exponentials back
        // in its last entry, which starts at 0 and is read just below.
        float params[4] = {1.0f, 0.0f, -m, 0.0f};
        core->expFloat()(out, in, params, (int)n);
        const float inverse = 1.0f / params[3];
        auto mulFn = core->selectBinaryFloatFunction()(2);
        // The second operand is the single float `inverse`, applied to the whole line, unlike the
        // row by row calls in _shortAxisForm.
        mulFn(out, out, &inverse, (int)n, 1);
    }

    // Lines made contiguous by transposing [axis][inside] to [inside][axis].
    void _lineForm(const float* in, float* out, float* work) const {
        // Such a slice is one line already; work is null in this case and must not be touched.
        if (mInside == 1) {
            _line(in, out);
            return;
        }
        // For axis length 5 and inside 3, in[i * 3 + k] moves to out[k * 5 + i], so in[13] (i = 4,
        // k = 1) lands at out[9]. The second set of extents undoes this.
        const int32_t there[4] = {(int32_t)mAxisLength, (int32_t)mInside, (int32_t)mInside, (int32_t)mAxisLength};
        const int32_t back[4] = {(int32_t)mInside, (int32_t)mAxisLength, (int32_t)mAxisLength, (int32_t)mInside};
        // `out` holds the transposed input while `work` takes the results.
        KVXTranspose32((int32_t*)out, (const int32_t*)in, there);
        for (int64_t k = 0; k < mInside; ++k) {
            _line(out + k * mAxisLength, work + k * mAxisLength);
        }
        // Restores the original order and overwrites the transposed input, which is no longer
        // needed once all lines are done.
        KVXTranspose32((int32_t*)out, (const int32_t*)work, back);
    }

    // The scratch is the row m for the short-axis form, which uses only its first `inside` floats,
    // and a full slice of results for the line form.
    void _sliceFloat(const float* in, float* out, int t) const {
        if (_shortAxis()) {
            _shortAxisForm(in, out, _scratch(t));
        } else {
            _lineForm(in, out, mInside == 1 ? nullptr : _scratch(t));
        }
    }

    // Dequantizes the slice into a, computes in float so that the result ends in b in every
    // branch, and quantizes b into out.
    void _sliceInt8(const int8_t* in, int8_t* out, int t) const {
        const int count = (int)(mAxisLength * mInside);
        auto cpu = static_cast<CPUBackend*>(backend());
        float* a = _scratch(t);
        float* b = _scratch2(t);
        CPUCast::castBuffer(in, a, 0, count, cpu, mInputQuant[0], mInputQuant[1], mInputQuant[2], mInputQuant[3]);
        if (_shortAxis()) {
            // b takes the results and b + count is the extra row planned for the maxima and sums.
            _shortAxisForm(a, b, b + count);
        } else if (mInside == 1) {
            _line(a, b);
        } else {
            // The transposed copy goes to b, the lines' results to a, then back to b.
            const int32_t there[4] = {(int32_t)mAxisLength, (int32_t)mInside, (int32_t)mInside,
                                      (int32_t)mAxisLength};
            const int32_t back[4] = {(int32_t)mInside, (int32_t)mAxisLength, (int32_t)mAxisLength,
                                     (int32_t)mInside};
            KVXTranspose32((int32_t*)b, (const int32_t*)a, there);
            for (int64_t k = 0; k < mInside; ++k) {
                _line(b + k * mAxisLength, a + k * mAxisLength);
            }
            // a held the dequantized input and now holds the line results; b is free again because
            // every line has been read.
            KVXTranspose32((int32_t*)b, (const int32_t*)a, back);
        }
        CPUCast::castBuffer(b, out, 1, count, cpu, mOutputQuant[0], mOutputQuant[1], mOutputQuant[2],
                            mOutputQuant[3]);
    }

    int mAxis;
    int64_t mOutside = 1, mInside = 1, mAxisLength = 1;
    int mThreads = 1;
    bool mInt8 = false;
    bool mPacked = false;
    // Kept separately because the input and the output may be quantized differently.
    std::vector<float> mInputQuant, mOutputQuant;
    std::unique_ptr<Tensor> mNchw, mScratch, mScratch2;
};

class CPUSoftmaxCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_AxisParam();
        // An op without parameters is normalized along axis 0. The axis is checked against the
        // rank only in onResize, where the input's shape is known.
        return new CPUSoftmax(backend, param != nullptr ? param->axis() : 0);
    }
};

} // namespace

void registerCPUSoftmax() {
    static CPUSoftmaxCreator creator;
    CPUBackend::addCreator(OpType_Softmax, &creator, kCPUTakesFloatOr8Bit, kCPURunsInt8);
}

} // namespace VostraKVX
