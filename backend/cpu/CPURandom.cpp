/*
 * Fills a float tensor with uniform or normally distributed values. The generator lives only for
 * one onExecute call, so repeated runs with the same settings and size give the same values.
 * settingsOf reads the generator choice and two numbers, which the uniform class takes as a range
 * and the normal class as mean and deviation.
 */
#include <math.h>
#include <random>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"

namespace VostraKVX {

namespace {

// Every run starts its generator afresh: seeds 0 and 0 take the minimal
// standard generator from 1, any other seeds the Mersenne Twister from 1. The
// seed values themselves never enter the state; stored models rely on the sequence.
struct RandomSettings {
    bool twister = false;
    float low = 0.0f;
    float high = 1.0f;
};

// Without parameters the defaults stand: the minimal generator with 0 and 1, which is the unit
// range for uniform values and the standard normal distribution otherwise.
RandomSettings settingsOf(const Op* op) {
    RandomSettings s;
    auto param = op->param_as_RandomUniformParam();
    if (param != nullptr) {
        s.twister = param->seed() != 0 || param->seed2() != 0;
        s.low = param->low();
        s.high = param->high();
    }
    return s;
}

const float kTwoPow31 = 4.656612873077392578125e-10f; // 2^-31
const float kTwoPow32 = 2.3283064365386962890625e-10f; // 2^-32
const float kTwoPow30 = 9.31322574615478515625e-10f; // 2^-30

class CPURandomUniform : public Execution {
public:
    CPURandomUniform(Backend* backend, const Op* op) : Execution(backend), mOp(op) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto s = settingsOf(mOp);
        auto dst = outputs[0]->host<float>();
        const int64_t n = cpuElementCount(outputs[0]);
        if (s.twister) {
            std::mt19937 gen(1);
            // Draws span 0 to 2^32 - 1. With low -1 and high 3, a draw of 2^31 becomes 4 * 0.5 - 1
            // = 1. The largest draws round up to 2^32 as floats, so high itself can occur.
            const float scale = (s.high - s.low) * kTwoPow32;
            for (int64_t i = 0; i < n; ++i) {
                dst[i] = fmaf(scale, (float)gen(), s.low);
            }
        } else {
            std::minstd_rand gen(1);
            const float scale = (s.high - s.low) * kTwoPow31;
            for (int64_t i = 0; i < n; ++i) {
                // This generator's smallest value is 1, so 1 is taken off to let the range begin
                // at low.
                dst[i] = fmaf(scale, (float)(gen() - 1), s.low);
            }
        }
        return ERROR_NONE;
    }

private:
    // Not owned, and read again on every run, so the op must outlive this object.
    const Op* mOp;
};

// Marsaglia's polar method; the spare of a pair serves the next element.
class CPURandomNormal : public Execution {
public:
    CPURandomNormal(Backend* backend, const Op* op) : Execution(backend), mOp(op) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto s = settingsOf(mOp);
        if (s.twister) {
            std::mt19937 gen(1);
            // Both lambdas map a draw onto the range from -1 to 1, as the polar method needs.
            fill(outputs[0], s, [&] { return fmaf(kTwoPow31, (float)gen(), -1.0f); }, false);
        } else {
            std::minstd_rand gen(1);
            fill(outputs[0], s, [&] { return fmaf((float)(gen() - 1), kTwoPow30, -1.0f); }, true);
        }
        return ERROR_NONE;
    }

private:
    template <typename Draw>
    static void fill(Tensor* output, const RandomSettings& s, Draw draw, bool fusedSquare) {
        auto dst = output->host<float>();
        const int64_t n = cpuElementCount(output);
        bool haveSpare = false;
        float spare = 0.0f;
        for (int64_t i = 0; i < n; ++i) {
            float value;
            if (haveSpare) {
                value = spare;
                haveSpare = false;
            } else {
                float u1, u2, sum;
                // Pairs are redrawn until they fall inside the unit circle; a sum of 0 is rejected
                // because of the logarithm and the division. For u1 = u2 = 0.5 the sum is 0.5, f
                // about 1.665 and both values about 0.833. The order of the draws fixes the
                // sequence.
                do {
                    u1 = draw();
                    u2 = draw();
                    sum = fusedSquare ? fmaf(u2, u2, u1 * u1) : u1 * u1 + u2 * u2;
                } while (sum > 1.0f || sum == 0.0f);
                const float f = sqrtf(-2.0f * logf(sum) / sum);
                value = u1 * f;
                spare = u2 * f;
                haveSpare = true;
            }
            // mean is low, standard deviation high
            dst[i] = fmaf(s.high, value, s.low);
        }
    }
    const Op* mOp;
};

class CPURandomCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // Float output only: the values are written as 32-bit floats.
        if (outputs[0]->getType().bits != 32) {
            return nullptr;
        }
        // Any other type gets the normal class; this creator is registered for these two types
        // only.
        if (op->type() == OpType_RandomUniform) {
            return new CPURandomUniform(backend, op);
        }
        return new CPURandomNormal(backend, op);
    }
};

} // namespace

void registerCPURandomUniform() {
    static CPURandomCreator creator;
    // An int32 shape in, floats out.
    CPUBackend::addCreator(OpType_RandomUniform, &creator, CPUElementTypes{kCPUInt32, kCPUInt32, kCPUFloat, kCPUFloat});
}

void registerCPURandomNormal() {
    static CPURandomCreator creator;
    CPUBackend::addCreator(OpType_RandomNormal, &creator, CPUElementTypes{kCPUInt32, kCPUInt32, kCPUFloat, kCPUFloat});
}

} // namespace VostraKVX
