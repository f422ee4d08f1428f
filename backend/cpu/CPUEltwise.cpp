/*
 * Combines tensors of equal size element by element, in a float and an 8-bit form. The float
 * execution splits the elements into runs and, in each, either folds the inputs with a binary
 * kernel or adds them up with coefficients; its creator rejects coefficient sets that the loops
 * could not use. The 8-bit execution copies its scale factors into padded tensors at construction,
 * checks shapes, layout and factor counts at resize, and then runs one kernel over channel blocks
 * or over plain groups of four. For both, the creator's checks come first and the later methods
 * build on them.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "backend/cpu/CPUChannelBlocks.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include "core/GatedAllocator.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// PROD, SUM, MAXIMUM, SUB as binary operation codes.
const int kBinaryOf[4] = {2, 0, 9, 1};

// Folds two or more equal-size float inputs with one binary operation; a SUM
// with coefficients is the weighted sum.
class CPUEltwise : public Execution {
public:
    CPUEltwise(Backend* backend, int type, KVXGatedVector<float> coeff)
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
        // Coefficients that begin with 1 and 0 mean a copy of input 0, whatever the operation
        // type. The creator exempts the same pair from its checks, so the two tests have to stay
        // alike.
        if (mCoeff.size() >= 2 && mCoeff[0] == 1.0f && mCoeff[1] == 0.0f) {
            ::memcpy(out, inputs[0]->host<float>(), size * sizeof(float));
            return ERROR_NONE;
        }
        // The cast turns negative types into large numbers, so one comparison guards the
        // four-entry table on both ends.
        if ((unsigned)mType > 3) {
            KVX_ERROR("Don't support %d type for eltwise", mType);
            return ERROR_INPUT_DATA;
        }
        auto proc = cpu->coreFunctions()->selectBinaryFloatFunction()(kBinaryOf[mType]);
        const auto runs = cpuElementRuns(cpu, size);
        const bool weighted = _weighted();
        cpuEnqueue(
            backend(),
            [&](int t) {
                const int64_t start = runs.start(t);
                const int64_t length = runs.size(t);
                // A part may be left without elements, and then there is nothing to hand to the
                // kernel.
                if (length < 1) {
                    return;
                }
                float* o = out + start;
                // mCoeff[k] exists for each input because the creator refuses a weighted sum with
                // fewer coefficients than inputs. Coefficients 0.5 and 0.25 on values 4 and 8 give
                // 2 + 2 = 4.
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
                // The first two inputs start the result and each further one is folded into it
                // from the left. SUB over 10, 3 and 2 therefore gives (10 - 3) - 2 = 5.
                proc(o, inputs[0]->host<float>() + start, inputs[1]->host<float>() + start, (int)length, -1);
                for (size_t k = 2; k < inputs.size(); ++k) {
                    // Output and first operand are the same memory here, so the kernel has to
                    // tolerate working in place.
                    proc(o, o, inputs[k]->host<float>() + start, (int)length, -1);
                }
            },
            runs.parts);
        return ERROR_NONE;
    }

private:
    // Coefficients other than all ones weigh the inputs of a SUM.
    bool _weighted() const {
        // A single coefficient is ignored, as it is in the creator's checks.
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
    KVXGatedVector<float> mCoeff;
};

class CPUEltwiseCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_EltwiseParam();
        // A missing parameter selects type 0, the product, with no coefficients.
        const int type = param != nullptr ? (int)param->type() : 0;
        KVXGatedVector<float> coeff;
        if (param != nullptr && param->coeff() != nullptr) {
            coeff.assign(param->coeff()->begin(), param->coeff()->end());
        }
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        // onExecute reads inputs[0] and inputs[1] without checking the count, so fewer are refused
        // here.
        if (inputs.size() < 2) {
            KVX_ERROR("Eltwise %s needs two or more inputs\n", name);
            return nullptr;
        }
        // An empty list counts as all ones, which means a plain unweighted fold.
        bool ones = true;
        for (float c : coeff) {
            ones = ones && c == 1.0f;
        }
        const bool copy = coeff.size() >= 2 && coeff[0] == 1.0f && coeff[1] == 0.0f;
        if (coeff.size() >= 2 && !ones && !copy) {
            // The weighted loop can only add, so coefficients on any other operation would
            // silently change its meaning.
            if (type != EltwiseType_SUM) {
                KVX_ERROR("Eltwise %s: coefficients weigh only a SUM\n", name);
                return nullptr;
            }
            // Surplus coefficients are accepted and not read.
            if (coeff.size() < inputs.size()) {
                KVX_ERROR("Eltwise %s: %d coefficients for %d inputs\n", name, (int)coeff.size(), (int)inputs.size());
                return nullptr;
            }
        }
        return new CPUEltwise(backend, type, std::move(coeff));
    }
};

// Sum of two packed 8-bit tensors with per-channel factors, no zero points:
// sat8(trunc((x0 * f0[c] + x1 * f1[c]) * g[c])).
class CPUEltwiseInt8 : public Execution {
public:
    CPUEltwiseInt8(Backend* backend, const Op* op, const EltwiseInt8Param* param)
        : Execution(backend), mName(op->name() != nullptr ? op->name()->c_str() : "") {
        // Each call sets its count and may clear constructedOk, which the creator tests before it
        // hands the execution out.
        mInput0Scales = makeScaleTensor(param->input0Quant(), mInput0Count);
        mInput1Scales = makeScaleTensor(param->input1Quant(), mInput1Count);
        mOutputScales = makeScaleTensor(param->outputQuant(), mOutputCount);
    }

    ~CPUEltwiseInt8() override {
        // A pointer is non-null only if its buffer was acquired, so this also fits an object whose
        // construction failed halfway.
        for (auto* t : {&mInput0Scales, &mInput1Scales, &mOutputScales}) {
            if (*t != nullptr) {
                backend()->onReleaseBuffer(t->get(), Backend::STORAGE_STATIC);
            }
        }
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        // Shapes must match exactly, length by length; the kernels walk all three tensors with the
        // same offsets and do no broadcasting.
        for (auto t : {inputs[1], outputs[0]}) {
            bool same = t->dimensions() == input->dimensions();
            for (int i = 0; same && i < input->dimensions(); ++i) {
                same = t->length(i) == input->length(i);
            }
            if (!same) {
                KVX_ERROR("EltwiseInt8 %s: inputs and output differ in shape\n", mName.c_str());
                return ERROR_INVALID_VALUE;
            }
        }
        for (auto t : {inputs[0], inputs[1], outputs[0]}) {
            if (!cpuIsPacked(t) || !cpuIsInt8(t)) {
                KVX_ERROR("EltwiseInt8 %s: inputs and output must be packed 8-bit tensors\n", mName.c_str());
                return ERROR_INVALID_VALUE;
            }
        }
        // The counts are those of the factors given, not of the padded tensors. Six channels with
        // five factors are refused although eight floats are stored, because channel 5 would
        // otherwise be scaled by a padding zero.
        const int channels = cpuChannels(input);
        // The kernel reads the factors of whole channel blocks.
        if (mInput0Count < channels || mInput1Count < channels || mOutputCount < channels) {
            KVX_ERROR("EltwiseInt8 %s: %d channels need as many factors per tensor (%d, %d, %d given)\n",
                      mName.c_str(), channels, mInput0Count, mInput1Count, mOutputCount);
            return ERROR_INVALID_VALUE;
        }
        // Chooses between the two paths of onExecute: per-channel factors over blocks, or one set
        // of factors over a flat run of elements.
        mPlain = !cpuHasChannelBlocks(input);
        mBlocks = cpuChannelBlocks(input);
        mCount = cpuElementCount(input);
        if (mPlain) {
            // Every element is of channel 0: its factors in all four lanes.
            const Tensor* factors[3] = {mInput0Scales.get(), mInput1Scales.get(), mOutputScales.get()};
            for (int k = 0; k < 3; ++k) {
                for (int lane = 0; lane < 4; ++lane) {
                    mPlainFactors[k][lane] = factors[k]->host<float>()[0];
                }
            }
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // One call covers a number of four-lane groups with one set of four factors per tensor.
        // For values 3 and 4 with factors 0.5, 0.5 and 1, the sum 3.5 is truncated to 3; with an
        // output factor of 100 it would be 350 and saturate at 127.
        auto sum = static_cast<CPUBackend*>(backend())->int8CoreFunctions()->eltwiseSum();
        auto x0 = inputs[0]->host<int8_t>();
        auto x1 = inputs[1]->host<int8_t>();
        auto y = outputs[0]->host<int8_t>();
        if (mPlain) {
            const float* f0 = mPlainFactors[0];
            const float* f1 = mPlainFactors[1];
            const float* g = mPlainFactors[2];
            // Ten elements make two whole groups and a rest of two starting at element 8. Both
            // lambdas use the same factors because all lanes hold channel 0's.
            cpuPlainGroups(
                backend(), mCount,
                [&](int64_t first, size_t groups) { sum(y + first, x0 + first, x1 + first, f0, f1, g, groups); },
                [&](int64_t first, int rest) {
                    // The kernel handles four lanes at a time, so a shorter rest goes through
                    // local arrays. The zeros fill the unused lanes, and copying back just rest
                    // bytes leaves the memory after the last element untouched.
                    int8_t a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0}, c[4];
                    ::memcpy(a, x0 + first, (size_t)rest);
                    ::memcpy(b, x1 + first, (size_t)rest);
                    sum(c, a, b, f0, f1, g, 1);
                    ::memcpy(y + first, c, (size_t)rest);
                });
            return ERROR_NONE;
        }
        const int blocks = mBlocks.blocks;
        const int batch = mBlocks.batch;
        const int64_t area = mBlocks.area;
        // Has to come before the factor tensors are dereferenced: with no channels, onResize
        // accepts missing ones.
        if (blocks == 0 || batch == 0 || area == 0) {
            return ERROR_NONE;
        }
        const float* f0 = mInput0Scales->host<float>();
        const float* f1 = mInput1Scales->host<float>();
        const float* g = mOutputScales->host<float>();
        for (int b = 0; b < batch; ++b) {
            // Packed planes are block-major: block z of batch entry b is plane z * batch + b.
            cpuEnqueue(
                backend(),
                [&](int z) {
                    // With batch 2 and area 10, block 1 of entry 1 is plane 3 and starts at byte 3
                    // * 10 * 4 = 120. Different z give separate planes, so the tasks do not write
                    // over each other.
                    const int64_t at = ((int64_t)z * batch + b) * area * 4;
                    // Moving the factors by 4 * z selects those of channels 4z to 4z + 3.
                    sum(y + at, x0 + at, x1 + at, f0 + 4 * z, f1 + 4 * z, g + 4 * z, (size_t)area);
                },
                blocks, (int64_t)blocks * area * 4);
        }
        return ERROR_NONE;
    }

private:
    // tensorScale in a float tensor of 4 x ceil(n / 4) entries, the rest 0, so
    // the last channel block reads whole 4-lane factors.
    std::shared_ptr<Tensor> makeScaleTensor(const Int8QuantParam* quant, int& count) {
        // An absent or empty list is no construction error. It returns null with a count of 0, and
        // onResize refuses it once it knows that the tensor has channels.
        auto scales = quant != nullptr ? quant->tensorScale() : nullptr;
        const int n = scales != nullptr ? (int)scales->size() : 0;
        count = 0;
        if (n == 0) {
            return nullptr;
        }
        // Six factors give a tensor of 8, whose last two stay 0.
        std::shared_ptr<Tensor> t(Tensor::createDevice<float>({(n + 3) / 4 * 4}));
        if (!backend()->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC)) {
            KVX_ERROR("EltwiseInt8 %s: no memory for %d factors\n", mName.c_str(), n);
            // A constructor cannot return an error, so the failure is left in this flag for the
            // creator.
            constructedOk = false;
            return nullptr;
        }
        float* host = t->host<float>();
        ::memset(host, 0, (size_t)(n + 3) / 4 * 4 * sizeof(float));
        for (int i = 0; i < n; ++i) {
            host[i] = scales->Get(i);
        }
        // Set last, so a nonzero count implies a filled tensor.
        count = n;
        return t;
    }

    std::string mName;
    std::shared_ptr<Tensor> mInput0Scales, mInput1Scales, mOutputScales;
    int mInput0Count = 0, mInput1Count = 0, mOutputCount = 0;
    // Channel blocks, or (mPlain) mCount plain elements of one channel.
    CPUChannelBlocks mBlocks;
    bool mPlain = false;
    int64_t mCount = 0;
    // First index: input 0, input 1, output. Second index: the lane.
    float mPlainFactors[3][4] = {};
};

class CPUEltwiseInt8Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_EltwiseInt8Param();
        if (param == nullptr || inputs.size() < 2) {
            KVX_ERROR("EltwiseInt8 needs its parameter and two inputs\n");
            return nullptr;
        }
        auto exe = new CPUEltwiseInt8(backend, op, param);
        // Deleting the object runs its destructor, which gives back the factor tensors acquired
        // before the failure.
        if (!exe->constructedOk) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

} // namespace

void registerCPUEltwise() {
    // Static because its address is passed to the registry and must remain valid after this
    // function returns.
    static CPUEltwiseCreator creator;
    CPUBackend::addCreator(OpType_Eltwise, &creator, kCPUTakesFloat);
}

void registerCPUEltwiseInt8() {
    static CPUEltwiseInt8Creator creator;
    // Asks for 8-bit elements and the packed layout on all tensors, the same conditions onResize
    // tests again.
    CPUBackend::addCreator(OpType_EltwiseInt8, &creator, CPUElementTypes{kCPUInt8, kCPUInt8, kCPUInt8},
                           OpLayoutUse{kOpLayoutPacked, kOpLayoutPacked, kOpLayoutPacked});
}

} // namespace VostraKVX
