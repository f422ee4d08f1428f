#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// PROD, SUM, MAXIMUM, SUB as binary operation codes.
const int kBinaryOf[4] = {2, 0, 9, 1};

// Folds two or more equal-size float inputs with one binary operation; a SUM
// with coefficients is the weighted sum.
class CPUEltwise : public Execution {
public:
    CPUEltwise(Backend* backend, int type, std::vector<float> coeff)
        : Execution(backend), mType(type), mCoeff(std::move(coeff)) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        const int64_t size = cpu->getTensorSize(outputs[0], false);
        for (auto input : inputs) {
            if (cpu->getTensorSize(input, false) < size) {
                KVX_ERROR("Eltwise: an input has fewer elements than the output\n");
                return ERROR_INVALID_VALUE;
            }
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        const int64_t size = cpu->getTensorSize(inputs[0], false);
        auto out = outputs[0]->host<float>();
        if (mCoeff.size() >= 2 && mCoeff[0] == 1.0f && mCoeff[1] == 0.0f) {
            ::memcpy(out, inputs[0]->host<float>(), size * sizeof(float));
            return ERROR_NONE;
        }
        if ((unsigned)mType > 3) {
            KVX_ERROR("Don't support %d type for eltwise", mType);
            return ERROR_INPUT_DATA;
        }
        auto proc = cpu->coreFunctions()->selectBinaryFloatFunction()(kBinaryOf[mType]);
        auto split = cpu->splitForThreads((int)size);
        const int64_t chunk = split.first;
        const int parts = split.second;
        const bool weighted = _weighted();
        cpuEnqueue(
            backend(),
            [&](int t) {
                const int64_t start = chunk * t;
                const int64_t length = t == parts - 1 ? size - start : chunk;
                if (length < 1) {
                    return;
                }
                float* o = out + start;
                if (weighted) {
                    for (int64_t i = 0; i < length; ++i) {
                        float sum = 0.0f;
                        for (size_t k = 0; k < inputs.size(); ++k) {
                            sum += mCoeff[k] * inputs[k]->host<float>()[start + i];
                        }
                        o[i] = sum;
                    }
                    return;
                }
                proc(o, inputs[0]->host<float>() + start, inputs[1]->host<float>() + start, (int)length, -1);
                for (size_t k = 2; k < inputs.size(); ++k) {
                    proc(o, o, inputs[k]->host<float>() + start, (int)length, -1);
                }
            },
            parts);
        return ERROR_NONE;
    }

private:
    // Coefficients other than all ones weigh the inputs of a SUM.
    bool _weighted() const {
        if (mCoeff.size() < 2) {
            return false;
        }
        for (float c : mCoeff) {
            if (c != 1.0f) {
                return true;
            }
        }
        return false;
    }

    int mType;
    std::vector<float> mCoeff;
};

class CPUEltwiseCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_EltwiseParam();
        const int type = param != nullptr ? (int)param->type() : 0;
        std::vector<float> coeff;
        if (param != nullptr && param->coeff() != nullptr) {
            coeff.assign(param->coeff()->begin(), param->coeff()->end());
        }
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        if (inputs.size() < 2) {
            KVX_ERROR("Eltwise %s needs two or more inputs\n", name);
            return nullptr;
        }
        bool ones = true;
        for (float c : coeff) {
            ones = ones && c == 1.0f;
        }
        const bool copy = coeff.size() >= 2 && coeff[0] == 1.0f && coeff[1] == 0.0f;
        if (coeff.size() >= 2 && !ones && !copy) {
            if (type != EltwiseType_SUM) {
                KVX_ERROR("Eltwise %s: coefficients weigh only a SUM\n", name);
                return nullptr;
            }
            if (coeff.size() < inputs.size()) {
                KVX_ERROR("Eltwise %s: %d coefficients for %d inputs\n", name, (int)coeff.size(), (int)inputs.size());
                return nullptr;
            }
        }
        return new CPUEltwise(backend, type, std::move(coeff));
    }
};

// Sum of two packed 8-bit tensors with per-channel factors:
// sat8(trunc(((x0 - z0) * f0 + (x1 - z1) * f1) * g) + zo).
class CPUEltwiseInt8 : public Execution {
public:
    CPUEltwiseInt8(Backend* backend, std::vector<float> f0, std::vector<float> f1, std::vector<float> g)
        : Execution(backend), mInput0Scales(std::move(f0)), mInput1Scales(std::move(f1)), mOutputScales(std::move(g)) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        const int channels = cpuChannels(input);
        const size_t padded = (size_t)(channels + 3) / 4 * 4;
        if (mInput0Scales.size() < (size_t)channels || mInput1Scales.size() < (size_t)channels ||
            mOutputScales.size() < (size_t)channels) {
            KVX_ERROR("EltwiseInt8: %d channels need as many factors per tensor\n", channels);
            return ERROR_INVALID_VALUE;
        }
        for (auto* v : {&mInput0Scales, &mInput1Scales, &mOutputScales}) {
            v->resize(std::max(v->size(), padded), 0.0f);
        }
        mZero0 = (int)TensorUtils::getQuantInfo(inputs[0])[1];
        mZero1 = (int)TensorUtils::getQuantInfo(inputs[1])[1];
        mZeroOut = (int)TensorUtils::getQuantInfo(outputs[0])[1];
        mChannels = channels;
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        const int batch = input->dimensions() > 0 ? input->length(0) : 1;
        int64_t area = 1;
        for (int i = 2; i < input->dimensions(); ++i) {
            area *= input->length(i);
        }
        const int blocks = (mChannels + 3) / 4;
        auto x0 = inputs[0]->host<int8_t>();
        auto x1 = inputs[1]->host<int8_t>();
        auto y = outputs[0]->host<int8_t>();
        const int64_t total = (int64_t)blocks * batch;
        const int threads = cpuThreads(backend());
        cpuEnqueue(
            backend(),
            [&](int t) {
                for (int64_t b = t; b < total; b += threads) {
                    const int q = (int)(b / batch);
                    for (int64_t i = 0; i < area * 4; ++i) {
                        const int c = 4 * q + (int)(i % 4);
                        const int64_t at = b * area * 4 + i;
                        const float v = ((float)(x0[at] - mZero0) * mInput0Scales[c] +
                                         (float)(x1[at] - mZero1) * mInput1Scales[c]) *
                                        mOutputScales[c];
                        const float clipped = std::min(127.0f, std::max(-128.0f, v));
                        const int r = (int)clipped + mZeroOut;
                        y[at] = (int8_t)std::min(127, std::max(-128, r));
                    }
                }
            },
            threads);
        return ERROR_NONE;
    }

private:
    std::vector<float> mInput0Scales, mInput1Scales, mOutputScales;
    int mZero0 = 0, mZero1 = 0, mZeroOut = 0, mChannels = 0;
};

std::vector<float> _factors(const Int8QuantParam* q) {
    std::vector<float> v;
    if (q != nullptr && q->tensorScale() != nullptr) {
        v.assign(q->tensorScale()->begin(), q->tensorScale()->end());
    }
    return v;
}

class CPUEltwiseInt8Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_EltwiseInt8Param();
        if (param == nullptr || inputs.size() < 2) {
            KVX_ERROR("EltwiseInt8 needs its parameter and two inputs\n");
            return nullptr;
        }
        return new CPUEltwiseInt8(backend, _factors(param->input0Quant()), _factors(param->input1Quant()),
                                  _factors(param->outputQuant()));
    }
};

} // namespace

void registerCPUEltwise() {
    static CPUEltwiseCreator creator;
    CPUBackend::addCreator(OpType_Eltwise, &creator, kCPUTakesFloat);
}

void registerCPUEltwiseInt8() {
    static CPUEltwiseInt8Creator creator;
    CPUBackend::addCreator(OpType_EltwiseInt8, &creator, CPUElementTypes{kCPUInt8, kCPUInt8, kCPUInt8});
}

} // namespace VostraKVX
