/*
 * Runs element-wise binary operations on the CPU, as a quantized 8-bit execution or as one for
 * float and int32 data. The creator checks the tensor types and looks up the kernel for the
 * operation. onResize then settles the broadcast flag, the element count and the fused ReLU, and
 * onExecute cuts the output into runs and hands them to the threads. onResize has to succeed
 * first, because onExecute takes all three from members it sets. The 8-bit execution shares
 * cpuBinaryBroadcast.
 */
#include "backend/cpu/CPUBinaryOp.hpp"

#include <stdio.h>
#include "backend/cpu/CPUBinaryOpInt8.hpp"
#include "backend/cpu/CPUReLU.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

CPUBinaryOp::CPUBinaryOp(Backend* backend, BinaryElementFn proc, int activationType)
    : Execution(backend), mProc(proc), mActivationType(activationType) {
}

bool cpuBinaryBroadcast(CPUBackend* cpu, const std::vector<Tensor*>& inputs, const Tensor* output, const char* what,
                        int* flag, int64_t* total) {
    const int64_t size0 = TensorUtils::getRawSize(inputs[0]);
    const int64_t size1 = TensorUtils::getRawSize(inputs[1]);
    *flag = size0 == size1 ? -1 : (size0 == 1 ? 0 : 1);
    *total = cpu->getTensorSize(output, false);
    // The inputs are read as far as the output is written.
    const int64_t full0 = *flag == 0 ? 1 : cpu->getTensorSize(inputs[0], false);
    const int64_t full1 = *flag == 1 ? 1 : cpu->getTensorSize(inputs[1], false);
    // Inputs of 4 and 4 elements against an output of 8 give flag -1, and 4 < 8 refuses them. The
    // input named by the flag is exempt, since its pointer stays at the start. The INT32_MAX bound
    // is what lets CPUBinaryOp::onResize narrow the count to int.
    if (*total < 0 || *total > INT32_MAX || (*flag != 0 && full0 < *total) || (*flag != 1 && full1 < *total)) {
        KVX_ERROR("%s: inputs of %lld and %lld elements do not fill an output of %lld\n", what, (long long)full0,
                  (long long)full1, (long long)*total);
        return false;
    }
    return true;
}

ErrorCode CPUBinaryOp::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    int64_t total = 0;
    if (!cpuBinaryBroadcast(static_cast<CPUBackend*>(backend()), inputs, outputs[0], "BinaryOp", &mBroadcastFlag,
                            &total)) {
        return ERROR_INVALID_VALUE;
    }
    mTotalSize = (int)total;
    // The ReLU takes the output tensor as both its input and its output, so it works in place.
    // Integer outputs get no such execution; onExecute clamps them itself.
    if (mActivationType == 1 && outputs[0]->getType().code == halide_type_float) {
        mActivation.reset(new CPUReLU(backend(), 0.0f));
        // Without its slopes or tail buffers the fused ReLU would run on null memory.
        const ErrorCode code = mActivation->constructedOk ? mActivation->onResize(outputs, outputs)
                                                          : ERROR_OUT_OF_MEMORY;
        if (code != ERROR_NONE) {
            // Dropping the unusable ReLU keeps the null test in onExecute from running it.
            mActivation.reset();
            KVX_ERROR("BinaryOp: no memory for the fused ReLU\n");
            return code;
        }
    }
    return ERROR_NONE;
}

ErrorCode CPUBinaryOp::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    const auto runs = cpuElementRuns(cpu, mTotalSize);
    auto inType = inputs[0]->getType();
    auto outType = outputs[0]->getType();
    // Float elements are as wide as the active core functions store them, which need not be the 4
    // bytes the tensor type suggests. Input and output widths are kept apart because the types can
    // differ: with 2-byte floats and an int32 result, a run starting at element 8 begins at byte
    // 16 of the input and byte 32 of the output.
    const int inBytes = inType.code == halide_type_float ? cpu->coreFunctions()->bytes : (inType.bits + 7) / 8;
    const int outBytes = outType.code == halide_type_float ? cpu->coreFunctions()->bytes : (outType.bits + 7) / 8;
    auto a0 = inputs[0]->host<uint8_t>();
    auto b0 = inputs[1]->host<uint8_t>();
    auto out0 = outputs[0]->host<uint8_t>();
    const bool clampInt = mActivationType == 1 && outType.code == halide_type_int;
    const int flag = mBroadcastFlag;
    const int total = mTotalSize;
    auto proc = mProc;
    cpuEnqueue(
        backend(),
        [=](int t) {
            const int64_t start = runs.start(t);
            const int64_t size = runs.size(t);
            if (size < 1) {
                return;
            }
            // The repeated input keeps its base address in every run, as all runs read the same
            // element; the other pointers move to the start of the run.
            auto a = flag == 0 ? a0 : a0 + start * inBytes;
            auto b = flag == 1 ? b0 : b0 + start * inBytes;
            auto out = out0 + start * outBytes;
            proc(out, a, b, (int)size, flag);
            // The integer ReLU turns -3, 0, 7 into 0, 0, 7. It stays within the run this task has
            // just written, so it needs no second pass over the output.
            if (clampInt) {
                auto values = (int32_t*)out;
                for (int64_t i = 0; i < size; ++i) {
                    if (values[i] < 0) {
                        values[i] = 0;
                    }
                }
            }
        },
        runs.parts, total);
    // The float ReLU covers the whole output as an execution of its own, so it has to follow the
    // kernel tasks.
    if (mActivationType == 1 && outType.code == halide_type_float && mActivation != nullptr) {
        mActivation->onExecute(outputs, outputs);
    }
    return ERROR_NONE;
}

namespace {

class CPUBinaryOpCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        int opType = 0, activationType = 0;
        if (auto param = op->param_as_BinaryOpParam()) {
            opType = param->opType();
            activationType = param->activationType();
        }
        // All three tensors must be 8-bit to get here. A mix, such as 8-bit inputs with a float
        // output, falls through to the 32-bit test below and is refused there.
        if (cpuIsInt8(inputs[0]) && cpuIsInt8(inputs[1]) && cpuIsInt8(outputs[0])) {
            // 8 bits by width alone carry no scales to compute with.
            for (auto t : {inputs[0], inputs[1], outputs[0]}) {
                if (TensorUtils::getDescribe(t)->quantization == nullptr) {
                    KVX_ERROR("CpuBinary: 8-bit operation %d on a tensor without quantization\n", opType);
                    return nullptr;
                }
            }
            auto proc = selectBinaryInt8Function(opType);
            if (proc == nullptr) {
                KVX_ERROR("CpuBinary: 8-bit binary operation %d is not supported\n", opType);
                return nullptr;
            }
            return new CPUBinaryOpInt8(backend, proc, activationType);
        }
        auto type = inputs[0]->getType();
        if (type.bits != 32 || (type.code != halide_type_float && type.code != halide_type_int)) {
            KVX_ERROR("CpuBinary: unsupported data type (bits: %d, code: %d)\n", type.bits, type.code);
            return nullptr;
        }
        BinaryElementFn proc = nullptr;
        if (type.code == halide_type_float) {
            // The float kernel comes from the backend's own table, so it matches the element width
            // onExecute reads from the same core functions.
            proc = static_cast<CPUBackend*>(backend)->coreFunctions()->selectBinaryFloatFunction()(opType);
        } else {
            proc = selectBinaryInt32Function(opType);
        }
        if (proc == nullptr) {
            return nullptr;
        }
        return new CPUBinaryOp(backend, proc, activationType);
    }
};

} // namespace

void registerCPUBinaryOp() {
    // Registration passes the creator's address, so the object is static and outlives this call.
    static CPUBinaryOpCreator creator;
    CPUBackend::addCreator(OpType_BinaryOp, &creator, kCPUTakesFloatInt32Or8Bit, kCPURunsInt8);
}

} // namespace VostraKVX
