// Quantize and dequantize executions: FloatToInt8, Int8ToFloat (with the
// op's per-channel scales, or the tensor's own quantization), DynamicQuant
// and Dequantize.

#include <math.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include "backend/cpu/CPUCast.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

// Gives an empty string for a null op or an op without a name, so the result can go straight into
// a %s message.
const char* nameOf(const Op* op) {
    return op != nullptr && op->name() != nullptr ? op->name()->c_str() : "";
}

// FloatToInt8 / Int8ToFloat without per-channel scales: the input's quantization.
class CPUQuantizationCast : public Execution {
public:
    CPUQuantizationCast(Backend* backend, int target) : Execution(backend), mTarget(target) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // A failed conversion fails the run: the output was not written.
        return CPUCast::castByQuantization(inputs[0], outputs[0], static_cast<CPUBackend*>(backend()),
                                           mTarget == DataType_INT8 ? 1 : 0);
    }

private:
    // Compared only with DataType_INT8: that value passes direction 1 to the cast, anything else
    // passes 0.
    int mTarget;
};

// The op's channel scales, padded to whole blocks of 4 in static storage.
class CPUChannelQuantBase : public Execution {
public:
    // Reads scale 0 unconditionally, so the caller must have ruled out a null or empty scale list,
    // as CPUChannelQuantCreator does. A failed allocation is reported through constructedOk, which
    // the creator checks before it hands the object out.
    CPUChannelQuantBase(Backend* backend, const Int8QuantParam* param) : Execution(backend) {
        auto scales = param->tensorScale();
        const int count = (int)scales->size();
        // Rounds up to whole blocks: 5 scales give (5 + 3) / 4 * 4 = 8 floats, 1 scale gives 4.
        // The lanes past the last scale keep the zeros written below.
        const int n = (count + 3) / 4 * 4;
        mScales.reset(Tensor::createDevice<float>({n}));
        if (!backend->onAcquireBuffer(mScales.get(), Backend::STORAGE_STATIC)) {
            // Dropping the tensor keeps the destructor from releasing a buffer that was not
            // acquired.
            mScales.reset();
            constructedOk = false;
            return;
        }
        auto dst = mScales->host<float>();
        ::memset(dst, 0, sizeof(float) * n);
        // One scale stands for the whole tensor. It is copied into all four lanes, which fits
        // because n is 4 when count is 1.
        mSingleScale = count == 1;
        for (int i = 0; i < (mSingleScale ? 4 : count); ++i) {
            dst[i] = scales->Get(mSingleScale ? 0 : i);
        }
        // Filled even when there are many scales, since the input's shape is not known yet and a
        // plain input needs channel 0's scale in all lanes.
        for (auto& lane : mFirstScale) {
            lane = scales->Get(0);
        }
        mZeroPoint = param->zeroPoint();
    }
    // Pairs with the static acquire in the constructor; the pointer is null only when that acquire
    // failed.
    ~CPUChannelQuantBase() override {
        if (mScales != nullptr) {
            backend()->onReleaseBuffer(mScales.get(), Backend::STORAGE_STATIC);
        }
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Every channel block reads 4 scales: there must be one per channel.
        const int quads = (cpuChannels(inputs[0]) + 3) / 4;
        // A single scale skips the check, because forEachBlock then stays on the first four lanes
        // whatever the number of channels.
        if (!mSingleScale && mScales->length(0) < 4 * quads) {
            KVX_ERROR("Quantization of %d channels has %d scales\n", cpuChannels(inputs[0]), mScales->length(0));
            return ERROR_INVALID_VALUE;
        }
        return ERROR_NONE;
    }

protected:
    // Runs fn(first, count, scales) over runs of elements whose 4 lanes take
    // scales[0..3]; count is a multiple of 4 except in a run of plain elements.
    template <typename Fn>
    void forEachBlock(const Tensor* input, Fn fn) {
        // Chooses how scales map to memory. In a plain run, neighbouring elements belong to the
        // same channel; in packed data, four neighbours are four different channels.
        if (input->dimensions() < 2) {
            // Fewer than two dimensions: one channel of plain elements, no
            // channel blocks; split over the threads in whole blocks.
            const int64_t count = cpuElementCount(input);
            const int64_t blocks = count / 4;
            // Never more parts than whole blocks, and at least one, so an input of fewer than 4
            // elements still gets a task for its tail.
            const int parts = (int)std::max<int64_t>(1, std::min<int64_t>(cpuThreads(backend()), blocks));
            cpuEnqueue(
                backend(),
                [&](int t) {
                    const int64_t begin = blocks * t / parts * 4;
                    // The last part runs to count and so takes the elements past the last whole
                    // block. With 10 elements and 4 threads there are 2 blocks and 2 parts: part 0
                    // covers 0 to 3, part 1 covers 4 to 9, which is one block and a tail of 2.
                    const int64_t end = t == parts - 1 ? count : blocks * (t + 1) / parts * 4;
                    // Uses mFirstScale because mScales would apply the scales of channels 0 to 3
                    // to elements of one channel.
                    fn(begin, end - begin, mFirstScale);
                },
                parts, count);
            return;
        }
        int quads = (cpuChannels(input) + 3) / 4;
        // Counts the positions in one channel block of one batch item. For a channel-first shape
        // {2, 8, 5, 6} the area is 30, so each plane holds 120 elements and there are 2 * 2
        // planes.
        int64_t area = 1;
        for (int i = 2; i < input->dimensions(); ++i) {
            area *= input->length(i);
        }
        // This dimension type lists channels last, so the spatial sizes are dimensions 1 up to the
        // one before last. The product is started again rather than corrected.
        if (input->getDimensionType() == Tensor::DIMENSION_NHWC) {
            area = 1;
            for (int i = 1; i < input->dimensions() - 1; ++i) {
                area *= input->length(i);
            }
        }
        const int batch = input->length(0);
        // With one scale the blocks need not be told apart, so all blocks' worth of elements are
        // merged into one run per batch item. Setting quads to 1 also keeps t / batch at 0 below,
        // so the four filled lanes are the only ones read.
        if (mSingleScale) {
            area *= quads;
            quads = 1;
        }
        // Planes are ordered by channel block first, then batch item. With batch 2 and 3 blocks,
        // task 5 is block 2 of item 1 and takes the scales from lane 8 on.
        const float* scales = mScales->host<float>();
        // Plane t is channel block t / batch of batch item t mod batch.
        cpuEnqueue(
            backend(), [&](int t) { fn((int64_t)t * area * 4, area * 4, scales + 4 * (t / batch)); }, batch * quads);
    }

    // Holds a multiple of 4 floats in static storage, owned from constructor to destructor; null
    // only after a failed allocation.
    std::shared_ptr<Tensor> mScales;
    // Channel 0's scale in every lane: the one channel of a plain input.
    float mFirstScale[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool mSingleScale = false;
    // One zero point serves all channels, unlike the scales.
    int mZeroPoint = 0;
};

class CPUFloatToInt8 : public CPUChannelQuantBase {
public:
    CPUFloatToInt8(Backend* backend, const Int8QuantParam* param) : CPUChannelQuantBase(backend, param) {
        mClampMin = param->clampMin();
        mClampMax = param->clampMax();
    }
    // Each run goes through the kernel in blocks of 4, with the op's own clamp bounds. The lambdas
    // refer to locals of this call, so the work must be finished when forEachBlock returns.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto quantize = static_cast<CPUBackend*>(backend())->int8CoreFunctions()->quantize();
        auto src = inputs[0]->host<float>();
        auto dst = outputs[0]->host<int8_t>();
        const float zero = (float)mZeroPoint;
        forEachBlock(inputs[0], [&](int64_t first, int64_t count, const float* scales) {
            const int64_t blocks = count / 4, tail = count % 4;
            quantize(src + first, dst + first, (size_t)blocks, scales, mClampMin, mClampMax, &zero, 1);
            // The kernel is called for whole blocks only. The tail therefore passes through padded
            // buffers of 4, so nothing is read past src or written past dst: for a run of 6,
            // elements 4 and 5 are copied in and just 2 bytes are copied out. Only the last part
            // of a plain input can have a tail.
            if (tail > 0) {
                float in[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                int8_t out[4];
                ::memcpy(in, src + first + 4 * blocks, sizeof(float) * tail);
                quantize(in, out, 1, scales, mClampMin, mClampMax, &zero, 1);
                ::memcpy(dst + first + 4 * blocks, out, (size_t)tail);
            }
        });
        return ERROR_NONE;
    }

private:
    int mClampMin = -128;
    int mClampMax = 127;
};

class CPUInt8ToFloat : public CPUChannelQuantBase {
public:
    using CPUChannelQuantBase::CPUChannelQuantBase;
    // Mirrors CPUFloatToInt8 with the same run splitting, but the zero point goes in as an integer
    // and no clamp is needed for float results.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto dequantize = static_cast<CPUBackend*>(backend())->int8CoreFunctions()->dequantize();
        auto src = inputs[0]->host<int8_t>();
        auto dst = outputs[0]->host<float>();
        forEachBlock(inputs[0], [&](int64_t first, int64_t count, const float* scales) {
            const int64_t blocks = count / 4, tail = count % 4;
            dequantize(dst + first, src + first, scales, (size_t)blocks, mZeroPoint);
            // Same detour as in the quantizer: a full block is converted in local buffers and only
            // the tail's floats are copied back.
            if (tail > 0) {
                int8_t in[4] = {0, 0, 0, 0};
                float out[4];
                ::memcpy(in, src + first + 4 * blocks, (size_t)tail);
                dequantize(out, in, scales, 1, mZeroPoint);
                ::memcpy(dst + first + 4 * blocks, out, sizeof(float) * tail);
            }
        });
        return ERROR_NONE;
    }
};

// Quant must be constructible from a backend and an Int8QuantParam and must expose constructedOk,
// as the classes derived from CPUChannelQuantBase do.
template <typename Quant>
class CPUChannelQuantCreator : public CPUBackend::Creator {
public:
    explicit CPUChannelQuantCreator(int fallback) : mFallback(fallback) {
    }
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_Int8QuantParam();
        // Without the op's parameter there are no channel scales to use, so the conversion falls
        // back to the quantization attached to the tensor.
        if (param == nullptr) {
            return new CPUQuantizationCast(backend, mFallback);
        }
        // Must come before the construction below, which reads the first scale without a check.
        if (param->tensorScale() == nullptr || param->tensorScale()->size() == 0) {
            KVX_ERROR("Quantization %s has no tensor scales\n", nameOf(op));
            return nullptr;
        }
        auto execution = new Quant(backend, param);
        // The object exists even when its buffer could not be acquired, so it has to be deleted
        // here before null is returned.
        if (!execution->constructedOk) {
            delete execution;
            return nullptr;
        }
        return execution;
    }

private:
    // The target type handed to CPUQuantizationCast; the per-channel path does not use it.
    int mFallback;
};

// Quantizes with a scale and zero point from the tensor's own range.
class CPUDynamicQuant : public Execution {
public:
    using Execution::Execution;
    // Finds the range, derives a multiplier and zero point from it, quantizes the whole tensor
    // with that pair, then writes the scale and zero point to outputs 1 and 2 so that a reader can
    // undo the conversion.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        const int64_t count = cpu->getTensorSize(inputs[0], false);
        auto src = inputs[0]->host<float>();
        // These values stay in place for an empty tensor, whose range then becomes 1 below, so
        // outputs 1 and 2 are still written.
        float lo = 0.0f, hi = 0.0f;
        if (count > 0) {
            cpu->coreFunctions()->findMinMax()(src, &lo, &hi, (size_t)count);
        }
        float range = hi - lo;
        // A constant tensor has no range: its one value still maps back to itself.
        if (!(range > 0.0f)) {
            // Keeps the divisions below away from zero. A constant 5 gives range 5, multiplier 51
            // and zero point -128; a constant -5 gives the same multiplier with zero point 127; a
            // constant 0 uses range 1.
            range = fabsf(lo) > 0.0f ? fabsf(lo) : 1.0f;
        }
        // The level that stands for 0.0, clamped to 0..255 and then moved to the signed range. For
        // lo = -1 and hi = 3 the range is 4, -1 * -255 / 4 is 63.75, which rounds to 64 and gives
        // -64.
        const float zero = std::min(std::max(roundf(lo * -255.0f / range), 0.0f), 255.0f) - 128.0f;
        const float multiplier = 255.0f / range;
        auto quantize = cpu->int8CoreFunctions()->quantize();
        auto dst = outputs[0]->host<int8_t>();
        const int64_t blocks = count / 4, tail = count % 4;
        // One multiplier serves all elements, so a pointer to a single float is passed with a last
        // argument of 0, where the per-channel quantizer passes four lanes and 1.
        quantize(src, dst, (size_t)blocks, &multiplier, -128, 127, &zero, 0);
        if (tail > 0) {
            float in[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            int8_t out[4];
            ::memcpy(in, src + 4 * blocks, sizeof(float) * tail);
            quantize(in, out, 1, &multiplier, -128, 127, &zero, 0);
            ::memcpy(dst + 4 * blocks, out, (size_t)tail);
        }
        // The factor is 1 / 255 as a float, so this scale is the inverse of the multiplier used
        // above: a range of 4 gives about 0.0157.
        outputs[1]->host<float>()[0] = range * 0.003921569f;
        // Written as a float and already shifted by -128, so it matches the signed levels in
        // output 0.
        outputs[2]->host<float>()[0] = zero;
        return ERROR_NONE;
    }
};

class CPUDynamicQuantCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // onExecute writes outputs 1 and 2 without looking at the count, so fewer than three
        // outputs must be refused here.
        if (outputs.size() < 3) {
            KVX_ERROR("DynamicQuant %s needs 3 outputs\n", nameOf(op));
            return nullptr;
        }
        return new CPUDynamicQuant(backend);
    }
};

// Quantized integers of type T back to floats.
template <typename T>
class CPUDequantize : public Execution {
public:
    // halfRange and range describe the integer type: the shift that brings its lowest level to 0,
    // and its highest level minus its lowest. scaledFactor turns the two bounds into a step and is
    // called in SCALED mode only.
    CPUDequantize(Backend* backend, const DequantizeParam* param, float halfRange, double range,
                  float (*scaledFactor)(float, float))
        : Execution(backend), mHalfRange(halfRange), mRange(range), mScaledFactor(scaledFactor) {
        mMode = param->mode();
        // Chooses between two independent formulas: a zero point and scale from the parameter, or
        // bounds read from inputs 1 and 2 at run time.
        mZeroPointScale = param->modelFormat() == QuantizedModelFormat_ZERO_POINT_SCALE;
        if (auto q = param->inputQuantizedParam()) {
            mZeroPoint = q->zeroPoint();
            mScale = q->scale();
        }
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The zero point form needs neither the bound inputs nor a valid mode, so both checks
        // apply to the other form only.
        if (!mZeroPointScale) {
            if (inputs.size() < 3) {
                KVX_ERROR("Dequantize needs its minimum and maximum inputs\n");
                return ERROR_INVALID_VALUE;
            }
            // Relies on the order of the enum values. Inside this interval, onExecute treats
            // SCALED and MIN_FIRST specially and gives any other mode the plain minimum formula.
            if (mMode < QuantizeMode_MIN_COMBINED || mMode > QuantizeMode_SCALED) {
                KVX_ERROR("Dequantize mode %d is not supported\n", mMode);
                return ERROR_NOT_SUPPORTED;
            }
        }
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto src = inputs[0]->host<T>();
        auto dst = outputs[0]->host<float>();
        if (mZeroPointScale) {
            const int64_t count = inputs[0]->size() / (int64_t)sizeof(T);
            for (int64_t i = 0; i < count; ++i) {
                // The subtraction is done in 64 bits, so an int32 level far from the zero point
                // cannot overflow. With scale 0.5 and zero point 128, level 130 becomes 1.0.
                dst[i] = mScale * (float)((int64_t)src[i] - mZeroPoint);
            }
            return ERROR_NONE;
        }
        const float lo = inputs[1]->host<float>()[0], hi = inputs[2]->host<float>()[0];
        const int64_t count = cpuElementCount(inputs[0]);
        // The distance between neighbouring levels. For uint8 with bounds -1 and 3 it is 4 / 255,
        // about 0.0157.
        const float d = (float)((double)(hi - lo) * (1.0 / mRange));
        // Symmetric form: level 0 maps to 0.0 and neither the minimum nor the half range takes
        // part.
        if (mMode == QuantizeMode_SCALED) {
            const float factor = mScaledFactor(lo, hi);
            for (int64_t i = 0; i < count; ++i) {
                dst[i] = factor * (float)src[i];
            }
            return ERROR_NONE;
        }
        float m = lo;
        // Moves the minimum to a whole number of steps, so that one level lands on 0.0. With
        // bounds -1 and 3 on uint8, lo / d is -63.75, so m becomes -64 steps and level 64 yields
        // 0. Equal bounds make d zero, hence the guard on the division.
        if (mMode == QuantizeMode_MIN_FIRST && hi != lo) {
            m = roundf(lo / d) * d;
        }
        for (int64_t i = 0; i < count; ++i) {
            // Adding the half range makes the lowest level 0. For int8, level -128 gives the
            // minimum itself, and 127 gives 255 steps above it.
            dst[i] = fmaf((float)src[i] + mHalfRange, d, m);
        }
        return ERROR_NONE;
    }

private:
    float mHalfRange;
    // Kept as a double because the int32 value 4294967295 has no exact float form.
    double mRange;
    float (*mScaledFactor)(float, float);
    int mMode = 0;
    bool mZeroPointScale = false;
    int mZeroPoint = 0;
    float mScale = 0.0f;
};

// With fmaxf, a NaN in one argument gives way to the other argument.
float larger(float a, float b) {
    return fmaxf(a, b);
}

class CPUDequantizeCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_DequantizeParam();
        if (param == nullptr) {
            return nullptr;
        }
        // The levels are read with the width of the parameter's type.
        halide_type_t levels;
        // Any type without a case here is refused. The switch further down repeats the same five
        // types, so a new type has to be added to both.
        switch (param->type()) {
            case DataType_QUINT8: levels = halide_type_of<uint8_t>(); break;
            case DataType_QUINT16: levels = halide_type_of<uint16_t>(); break;
            case DataType_QINT8: levels = halide_type_of<int8_t>(); break;
            case DataType_QINT16: levels = halide_type_of<int16_t>(); break;
            case DataType_QINT32: levels = halide_type_of<int32_t>(); break;
            default: return nullptr;
        }
        auto in = inputs[0]->getType();
        // The execution reads the buffer through host<T>, so a different width would misread the
        // levels or run past the end, and a different code would change their sign or meaning.
        if (in.code != levels.code || in.bits != levels.bits) {
            KVX_ERROR("Dequantize %s: its input holds %d-bit elements, its type %s %d-bit ones\n", nameOf(op),
                      (int)in.bits, EnumNameDataType(param->type()), (int)levels.bits);
            return nullptr;
        }
        switch (param->type()) {
            case DataType_QUINT8:
                return new CPUDequantize<uint8_t>(backend, param, 0.0f, 255.0,
                                                  [](float, float hi) { return hi * 0.003921569f; });
            case DataType_QUINT16:
                return new CPUDequantize<uint16_t>(backend, param, 0.0f, 65535.0,
                                                   [](float, float hi) { return hi * (1.0f / 65535.0f); });
            case DataType_QINT8:
                // The negative side has 128 levels and the positive side 127, so each bound is
                // divided by its own count and the larger step wins, which lets both bounds fit.
                // Bounds -2 and 1 give 2 / 128 = 0.015625 against about 0.0079, and level -128
                // then maps to -2.
                return new CPUDequantize<int8_t>(backend, param, 128.0f, 255.0, [](float lo, float hi) {
                    return larger(lo * (-1.0f / 128.0f), hi * (1.0f / 127.0f));
                });
            case DataType_QINT16:
                return new CPUDequantize<int16_t>(backend, param, 32768.0f, 65535.0, [](float lo, float hi) {
                    return larger(lo * (-1.0f / 32768.0f), hi * (1.0f / 32767.0f));
                });
            case DataType_QINT32:
                return new CPUDequantize<int32_t>(backend, param, 2147483648.0f, 4294967295.0,
                                                  [](float lo, float hi) {
                                                      // Both sides use 2 to the power -31, since
                                                      // 2147483647 would round to 2147483648 as a float
                                                      // anyway.
                                                      return larger(lo * -ldexpf(1.0f, -31), hi * ldexpf(1.0f, -31));
                                                  });
            default:
                return nullptr;
        }
    }
};

} // namespace

void registerCPUFloatToInt8() {
    // addCreator is given the creator's address, so the object is static and outlives this call.
    // DataType_INT8 makes the fallback cast run in direction 1.
    static CPUChannelQuantCreator<CPUFloatToInt8> creator(DataType_INT8);
    CPUBackend::addCreator(OpType_FloatToInt8, &creator, CPUElementTypes{kCPUFloat, kCPUFloat, kCPUFloat, kCPUInt8});
}

void registerCPUInt8ToFloat() {
    // DataType_FLOAT differs from DataType_INT8, so the fallback cast runs in direction 0.
    static CPUChannelQuantCreator<CPUInt8ToFloat> creator(DataType_FLOAT);
    CPUBackend::addCreator(OpType_Int8ToFloat, &creator, CPUElementTypes{kCPUInt8, kCPUInt8, kCPUInt8, kCPUFloat});
}

void registerCPUDynamicQuant() {
    // Registered for plain layout: onExecute walks the elements in memory order with one
    // multiplier and knows no channel blocks.
    static CPUDynamicQuantCreator creator;
    // Floats to 8-bit levels, with a float scale and zero point.
    CPUBackend::addCreator(OpType_DynamicQuant, &creator, CPUElementTypes{kCPUFloat, kCPUFloat, kCPUFloat, kCPUInt8},
                           kOpTakesPlainLayout);
}

void registerCPUDequantize() {
    static CPUDequantizeCreator creator;
    // Levels of the parameter's type (checked by the creator) with float bounds, to floats.
    CPUBackend::addCreator(OpType_Dequantize, &creator, CPUElementTypes{kCPUUInt8 | kCPUUInt16 | kCPUInt8 | kCPUInt16 | kCPUInt32, kCPUFloat, kCPUFloat, kCPUFloat},
                           kOpTakesPlainLayout);
}

} // namespace VostraKVX
