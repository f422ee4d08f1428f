#include <math.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// A scalar input must hold at least one element of 4 bytes.
bool hasScalar(const Tensor* t) {
    return t != nullptr && t->host<void>() != nullptr && t->getType().bits == 32 && cpuElementCount(t) >= 1;
}

// Evenly spaced values from start to stop; each inner value is one fused
// multiply-add, so no rounding accumulates.
class CPULinSpace : public Execution {
public:
    explicit CPULinSpace(Backend* backend) : Execution(backend) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 3 || !hasScalar(inputs[0]) || !hasScalar(inputs[1]) || !hasScalar(inputs[2])) {
            KVX_ERROR("LinSpace: needs scalar start, stop and count\n");
            return ERROR_INVALID_VALUE;
        }
        const float start = inputs[0]->host<float>()[0];
        const float stop = inputs[1]->host<float>()[0];
        // The output holds what shape inference gave it; never write past it.
        const int64_t num = std::min<int64_t>(inputs[2]->host<int32_t>()[0], cpuElementCount(outputs[0]));
        auto dst = outputs[0]->host<float>();
        if (num < 1) {
            return ERROR_NONE;
        }
        dst[0] = start;
        if (num == 1) {
            return ERROR_NONE;
        }
        const float step = (stop - start) / (float)(num - 1);
        for (int64_t i = 1; i < num - 1; ++i) {
            dst[i] = fmaf(step, (float)i, start);
        }
        dst[num - 1] = stop;
        return ERROR_NONE;
    }
};

// start + i * delta for the output's extent; the float form rounds as its
// blocks of 8 add up (see onExecute).
template <typename T>
class CPURange : public Execution {
public:
    explicit CPURange(Backend* backend) : Execution(backend) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 3 || !hasScalar(inputs[0]) || !hasScalar(inputs[2])) {
            KVX_ERROR("Range: needs scalar start and delta\n");
            return ERROR_INVALID_VALUE;
        }
        const int64_t n = outputs[0]->dimensions() > 0 ? outputs[0]->length(0) : 0;
        if (n <= 0) {
            return ERROR_NONE;
        }
        fill(outputs[0]->host<T>(), n, inputs[0]->host<T>()[0], inputs[2]->host<T>()[0]);
        return ERROR_NONE;
    }

private:
    static void fill(int32_t* dst, int64_t n, int32_t start, int32_t delta) {
        // Wrapping 32-bit arithmetic, delta added once per element.
        uint32_t v = (uint32_t)start;
        for (int64_t i = 0; i < n; ++i) {
            dst[i] = (int32_t)v;
            v += (uint32_t)delta;
        }
    }
    static void fill(float* dst, int64_t n, float start, float delta) {
        const float delta4 = 4.0f * delta;
        float lanes[4];
        for (int k = 0; k < 4; ++k) {
            lanes[k] = fmaf((float)k, delta, start);
        }
        const int64_t blocks = n / 8;
        for (int64_t b = 0; b < blocks; ++b) {
            if (b > 0) {
                for (int k = 0; k < 4; ++k) {
                    lanes[k] = (lanes[k] + delta4) + delta4;
                }
            }
            for (int k = 0; k < 4; ++k) {
                dst[b * 8 + k] = lanes[k];
                dst[b * 8 + 4 + k] = lanes[k] + delta4;
            }
        }
        float v = fmaf((float)(blocks * 8), delta, start);
        for (int64_t i = blocks * 8; i < n; ++i) {
            dst[i] = v;
            v += delta;
        }
    }
};

class CPULinSpaceCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPULinSpace(backend);
    }
};

class CPURangeCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto type = inputs[0]->getType();
        // The output must be 32-bit like the inputs, or the writes would miss its memory.
        if (type.bits != 32 || outputs[0]->getType().bits != 32) {
            return nullptr;
        }
        if (type.code == halide_type_int) {
            return new CPURange<int32_t>(backend);
        }
        if (type.code == halide_type_float) {
            return new CPURange<float>(backend);
        }
        return nullptr;
    }
};

} // namespace

void registerCPULinSpace() {
    static CPULinSpaceCreator creator;
    // Float start and stop, an int32 count.
    CPUBackend::addCreator(OpType_LinSpace, &creator, CPUElementTypes{kCPUFloat, kCPUFloatOrInt32, kCPUFloat});
}

void registerCPURange() {
    static CPURangeCreator creator;
    CPUBackend::addCreator(OpType_Range, &creator, kCPUTakesFloatOrInt32);
}

} // namespace VostraKVX
