/*
 * Multiplies each channel by its own scale and adds its own bias, for float and 8-bit tensors. The
 * creator copies the parameters out of the op and stores them in a padded static buffer of two
 * rows, which the execution and its clones share. For 8-bit data onResize overwrites those rows
 * with fixed-point integers derived from the quantization info, so it has to run before onExecute
 * and again when that info changes. onExecute then picks one of four paths by data type and
 * layout, and the packed and channel-first ones spread their planes over the threads.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "backend/cpu/CPUChannelBlocks.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "core/OpParam.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "core/TensorUtils.hpp"
#include "core/GatedAllocator.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Static memory returned when the last sharing execution goes.
struct ScaleBias {
    // Takes ownership of the tensor but keeps only a raw pointer to the backend, which must
    // therefore outlive every execution sharing these rows, clones included.
    ScaleBias(Backend* bn, Tensor* t) : backend(bn), tensor(t) {
    }
    ~ScaleBias() {
        // Runs before the unique_ptr member deletes the tensor, so the backend still sees a valid
        // one.
        backend->onReleaseBuffer(tensor.get(), Backend::STORAGE_STATIC);
    }
    Backend* backend;
    std::unique_ptr<Tensor> tensor;
};

// [2, P * 4] bytes: row 0 the P float scales, row 1 the P float biases.
std::shared_ptr<ScaleBias> _makeScaleBias(Backend* backend, const KVXGatedVector<float>& scale,
                                          const KVXGatedVector<float>& bias, int pack) {
    const int count = (int)scale.size();
    // Rounds up to whole blocks: 5 values with a pack of 4 give 8 floats per row, so the tensor is
    // 2 by 32 bytes. The zero fill below leaves the padding lanes with scale and bias 0. The bias
    // may not be longer than the scale, which the creator checks.
    const int padded = (count + pack - 1) / pack * pack;
    std::unique_ptr<Tensor> t(Tensor::createDevice<uint8_t>(std::vector<int>{2, padded * 4}));
    // An empty scale ends here too, so an op without usable scale values yields no execution.
    if (padded == 0 || !backend->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Error for alloc buffer for CPUScale\n");
        return nullptr;
    }
    auto rows = t->host<float>();
    ::memset(rows, 0, 2 * padded * sizeof(float));
    ::memcpy(rows, scale.data(), count * sizeof(float));
    if (!bias.empty()) {
        ::memcpy(rows + padded, bias.data(), bias.size() * sizeof(float));
    }
    return std::make_shared<ScaleBias>(backend, t.release());
}

// out = x * scale[c] + bias[c] over the blocks of a packed tensor; 8-bit
// tensors in 15-bit fixed point.
class CPUScale : public Execution {
public:
    CPUScale(Backend* backend, std::shared_ptr<ScaleBias> rows, KVXGatedVector<float> scale,
             KVXGatedVector<float> bias, bool int8)
        : Execution(backend), mRows(std::move(rows)), mScale(std::move(scale)), mBias(std::move(bias)),
          mInt8(int8) {
    }

    // Checks that every channel has a scale, records the layout for onExecute and, for 8-bit data,
    // prepares the fixed-point rows. More scale values than channels are accepted.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int channels = cpuChannels(inputs[0]);
        if (channels > (int)mScale.size()) {
            KVX_ERROR("Scale: %d channels but %d scale values\n", channels, (int)mScale.size());
            return ERROR_INVALID_VALUE;
        }
        // A packed tensor of one dimension holds no channel blocks: its elements are plain.
        mPacked = cpuHasChannelBlocks(inputs[0]);
        // Float rows are ready since creation; mPacked has to be set before this return because
        // the float paths read it as well.
        if (!mInt8) {
            return ERROR_NONE;
        }
        if (!cpuIsPacked(inputs[0])) {
            KVX_ERROR("Scale: 8-bit inputs must be in the packed layout\n");
            return ERROR_NOT_SUPPORTED;
        }
        auto in = TensorUtils::getQuantInfo(inputs[0]);
        auto out = TensorUtils::getQuantInfo(outputs[0]);
        mInputZero = (int8_t)(int)in[1];
        mOutputZero = (int8_t)(int)out[1];
        mOutputMin = (int)out[2];
        mOutputMax = (int)out[3];
        // An output step is out[0] wide, so the multiplier is in[0] * scale / out[0], held with 15
        // fraction bits. For an input scale of 0.5, an output scale of 0.25 and a channel scale of
        // 2 it is 4.0, stored as 4 * 32768 = 131072. The bias lacks the in[0] factor because it is
        // a real value and not in input steps: a bias of 1 is 4 output steps, also 131072.
        const float r = kvxInverseScale(out[0]);
        const float e = r * 32768.0f;
        const float f = e * in[0];
        const int padded = mRows->tensor->length(1) / 4;
        // The same buffer that held floats now holds int32 values. The originals stay in mScale
        // and mBias, so each resize derives the rows afresh and not from its own earlier result.
        auto rows = mRows->tensor->host<int32_t>();
        const int count = std::min<int>(cpuChannels(outputs[0]), (int)mScale.size());
        // Saturates before the cast, because converting an out-of-range float to int32_t is
        // undefined. 2147483647.0f is really 2^31 as a float, hence the >= test.
        auto toInt = [](float v) {
            const float rounded = roundf(v);
            return rounded >= 2147483647.0f ? INT32_MAX : (rounded <= -2147483648.0f ? INT32_MIN : (int32_t)rounded);
        };
        for (int c = 0; c < count; ++c) {
            // A missing bias counts as 0. The rows past `count` keep what they held, which is zero
            // in the padding.
            const float scale = f * mScale[c], bias = e * (c < (int)mBias.size() ? mBias[c] : 0.0f);
            // A NaN scale, bias or quantization scale has no 8-bit multiplier.
            if (scale != scale || bias != bias) {
                KVX_ERROR("Scale: channel %d's 8-bit scale or bias is not a number\n", c);
                return ERROR_INVALID_VALUE;
            }
            rows[c] = toInt(scale);
            rows[padded + c] = toInt(bias);
        }
        // The kernel reads four lanes per group, so the single multiplier is repeated to treat
        // neighbouring plain elements alike.
        for (int lane = 0; lane < 4; ++lane) {
            mPlainScale[lane] = rows[0];
            mPlainBias[lane] = rows[padded];
        }
        return ERROR_NONE;
    }

    // Relies on mPacked, the zero points and the rows left by the last onResize.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        const auto blocks = cpuChannelBlocks(input);
        const int batch = blocks.batch;
        const int channels = blocks.channels;
        const int64_t plane = blocks.area;
        const int64_t total = blocks.planes();
        const int threads = cpuThreads(backend());
        const int padded = mRows->tensor->length(1) / 4;
        auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
        if (mInt8 && !mPacked) {
            auto src = input->host<int8_t>();
            auto dst = outputs[0]->host<int8_t>();
            // Treats each run of four consecutive elements as one group of a single block, using
            // channel 0's values in all lanes.
            auto scale8 = [&](int8_t* d, const int8_t* x, size_t groups) {
                KVXScaleBiasInt8(d, x, mPlainBias, mPlainScale, 15, mOutputMin, mOutputMax, &mInputZero, &mOutputZero,
                                 groups, 1);
            };
            cpuPlainGroups(
                backend(), cpuElementCount(input),
                [&](int64_t first, size_t groups) { scale8(dst + first, src + first, groups); },
                [&](int64_t first, int rest) {
                    // The kernel reads and writes whole groups of four, so a shorter tail goes
                    // through stack buffers. With 2 bytes left, only those 2 are copied in and
                    // out, and nothing past the end of either tensor is touched.
                    int8_t in[4] = {0, 0, 0, 0}, out[4];
                    ::memcpy(in, src + first, (size_t)rest);
                    scale8(out, in, 1);
                    ::memcpy(dst + first, out, (size_t)rest);
                });
            return ERROR_NONE;
        }
        if (!mPacked) {
            // Plain layouts: channel planes (channel first) or the last axis.
            auto src = input->host<float>();
            auto dst = outputs[0]->host<float>();
            if (TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NHWC) {
                const int64_t count = TensorUtils::getRawSize(input);
                for (int64_t i = 0; i < count; ++i) {
                    // Channels are the innermost axis here, so the index repeats with every pixel:
                    // with 3 channels, element 7 belongs to channel 1.
                    const int c = (int)(i % channels);
                    dst[i] = src[i] * mScale[c] + (mBias.empty() ? 0.0f : mBias[c]);
                }
                return ERROR_NONE;
            }
            const int64_t planes = (int64_t)batch * channels;
            cpuEnqueue(
                backend(),
                [&](int t) {
                    // Thread t takes planes t, t + threads and so on, so no two threads write the
                    // same plane. Planes run through all channels of one batch before the next:
                    // with 3 channels, plane 5 is channel 2 of batch 1.
                    for (int64_t p = t; p < planes; p += threads) {
                        const int c = (int)(p % channels);
                        for (int64_t i = 0; i < plane; ++i) {
                            dst[p * plane + i] = src[p * plane + i] * mScale[c] + (mBias.empty() ? 0.0f : mBias[c]);
                        }
                    }
                },
                threads);
            return ERROR_NONE;
        }
        cpuEnqueue(
            backend(),
            [&](int t) {
                for (int64_t b = t; b < total; b += threads) {
                    // All batches of one channel block lie next to each other, so dividing by the
                    // batch count gives the block. With batch 2, b = 5 is block 2, whose scales
                    // start at lane 8.
                    const int64_t q = b / batch;
                    if (mInt8) {
                        auto rows = mRows->tensor->host<int32_t>();
                        // Both kernels take the bias row before the scale row; swapping them would
                        // still compile, as the types are equal.
                        KVXScaleBiasInt8(outputs[0]->host<int8_t>() + b * plane * 4,
                                         input->host<int8_t>() + b * plane * 4, rows + padded + 4 * q,
                                         rows + 4 * q, 15, mOutputMin, mOutputMax, &mInputZero, &mOutputZero,
                                         (size_t)plane, 1);
                    } else {
                        auto rows = mRows->tensor->host<float>();
                        core->scaleBiasC4()(outputs[0]->host<float>() + b * plane * 4,
                                          input->host<float>() + b * plane * 4, rows + padded + 4 * q,
                                          rows + 4 * q, (size_t)plane, 1);
                    }
                }
            },
            threads);
        return ERROR_NONE;
    }

    // The 8-bit form refuses, since its rows hold multipliers made for this execution's own
    // quantization. A null dst only asks whether cloning is possible. A float clone shares the
    // static rows, copies the vectors and needs its own onResize to learn its layout.
    bool onClone(Backend* bn, const Op* op, Execution** dst) override {
        if (mInt8) {
            return false;
        }
        if (dst == nullptr) {
            return true;
        }
        *dst = new CPUScale(bn, mRows, mScale, mBias, false);
        return true;
    }

private:
    std::shared_ptr<ScaleBias> mRows;
    KVXGatedVector<float> mScale, mBias;
    // Fixed at creation from the first input's type; it decides whether mRows is read as floats or
    // as int32 values.
    bool mInt8;
    bool mPacked = true;
    int8_t mInputZero = 0, mOutputZero = 0;
    int mOutputMin = -128, mOutputMax = 127;
    // Channel 0's fixed-point rows in every lane, for 8-bit elements without channel blocks.
    int32_t mPlainScale[4] = {0, 0, 0, 0}, mPlainBias[4] = {0, 0, 0, 0};
};

class CPUScaleCreator : public CPUBackend::Creator {
public:
    // Returns null when the scale is missing or empty, when a bias is present with a different
    // length, or when the static buffer can't be acquired. A missing bias is fine and acts as 0.
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = getOpParamAs<ScaleParam>(op);
        KVXGatedVector<float> scale, bias;
        // The table may be another member: read only slots that hold 4-byte vectors there.
        if (param != nullptr && paramSlotIsVector4(op, 1) && param->scaleData() != nullptr) {
            scale.assign(param->scaleData()->begin(), param->scaleData()->end());
        }
        if (param != nullptr && paramSlotIsVector4(op, 2) && param->biasData() != nullptr) {
            bias.assign(param->biasData()->begin(), param->biasData()->end());
        }
        if (!bias.empty() && bias.size() != scale.size()) {
            KVX_ERROR("Scale: %d scale values but %d bias values\n", (int)scale.size(), (int)bias.size());
            return nullptr;
        }
        // Must precede the moves below, which leave the local vectors without their values.
        auto rows = _makeScaleBias(backend, scale, bias, static_cast<CPUBackend*>(backend)->coreFunctions()->pack);
        if (rows == nullptr) {
            return nullptr;
        }
        return new CPUScale(backend, rows, std::move(scale), std::move(bias), cpuIsInt8(inputs[0]));
    }
};

} // namespace

void registerCPUScale() {
    // addCreator gets the address, so the creator has static storage and stays valid after this
    // function returns.
    static CPUScaleCreator creator;
    CPUBackend::addCreator(OpType_Scale, &creator, kCPUTakesFloatOr8Bit, kCPURunsInt8);
}

} // namespace VostraKVX
