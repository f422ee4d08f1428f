/*
 * Applies one element-wise function to a tensor, split over threads in runs of elements. The
 * creator picks a kernel once from the input's type, copies the model's lookup table if there is
 * one, and refuses the operator when it ends up with neither. onResize caches the scales and zero
 * points an 8-bit kernel needs, so it has to run before onExecute, which hands their addresses to
 * that kernel. The registration at the end ties the creator to the operator type, along with the
 * test for operations that may stay on 8-bit levels.
 */
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "backend/cpu/kernels/UnaryKernels.hpp"
#include "core/TensorUtils.hpp"
#include "core/GatedAllocator.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Entries of an 8-bit lookup table: input bytes -127..127.
const int kTableSize = 255;

// One element-wise function of the input: a float, int32 or 8-bit kernel, or
// a byte lookup table.
class CPUUnaryOp : public Execution {
public:
    CPUUnaryOp(Backend* backend, UnaryFloatFn floatKernel, UnaryInt32Fn intKernel, UnaryInt8Fn int8Kernel,
               KVXGatedVector<int8_t> table)
        : Execution(backend), mFloatKernel(floatKernel), mIntKernel(intKernel), mInt8Kernel(int8Kernel),
          mLookupTable(std::move(table)) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Float and int32 kernels run without these values. When a table and an 8-bit kernel are
        // both present they are still read, although onExecute then takes the table.
        if (mInt8Kernel != nullptr) {
            auto in = TensorUtils::getQuantInfo(inputs[0]);
            auto out = TensorUtils::getQuantInfo(outputs[0]);
            mInputScale = in[0];
            mOutputScaleInverse = kvxInverseScale(out[0]);
            mInputZero = (int64_t)in[1];
            mOutputZero = (int64_t)out[1];
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        const int64_t n = cpu->getTensorSize(inputs[0], false);
        const auto runs = cpuElementRuns(cpu, n);
        auto type = outputs[0]->getType();
        // Byte width of one element, used to turn element starts into addresses. Float takes the
        // width of the active kernel table, which can differ from the declared type; other types
        // round their bits up, so 32 bits give 4.
        const int64_t width = type.code == halide_type_float ? cpu->coreFunctions()->bytes : (type.bits + 7) / 8;
        auto src = inputs[0]->host<uint8_t>();
        auto dst = outputs[0]->host<uint8_t>();
        // The kernel gets pointers into this object, so these members must not change while the
        // tasks run.
        UnaryInt8Parameters params = {&mInputScale, &mOutputScaleInverse, &mInputZero, &mOutputZero};
        // The lambda captures locals such as runs and params by reference, so the tasks have to
        // finish before this function returns.
        cpuEnqueue(
            backend(),
            [&](int t) {
                const int64_t start = runs.start(t);
                const int64_t size = runs.size(t);
                if (size <= 0) {
                    return;
                }
                // The order of these tests matters: for an 8-bit input the creator can set both a
                // table and a kernel, and the table wins. The float kernel comes last, as the case
                // left over.
                if (!mLookupTable.empty()) {
                    auto s = (const int8_t*)src + start;
                    auto d = (int8_t*)dst + start;
                    // Entry 0 belongs to -127, so input -127 reads index 0, input 0 reads index
                    // 127 and input 127 reads index 254, the last one.
                    for (int64_t i = 0; i < size; ++i) {
                        // -128 has no entry of its own: it reads -127's.
                        d[i] = mLookupTable[std::max<int>(s[i], -127) + 127];
                    }
                } else if (mInt8Kernel != nullptr) {
                    mInt8Kernel((int8_t*)dst + start, (const int8_t*)src + start, (size_t)size, &params);
                } else if (mIntKernel != nullptr) {
                    mIntKernel((int32_t*)(dst + start * width), (const int32_t*)(src + start * width),
                               (size_t)size);
                } else {
                    mFloatKernel((float*)(dst + start * width), (const float*)(src + start * width), (size_t)size);
                }
            },
            runs.parts);
        return ERROR_NONE;
    }

private:
    UnaryFloatFn mFloatKernel;
    UnaryInt32Fn mIntKernel;
    UnaryInt8Fn mInt8Kernel;
    // Empty unless the model carries a table; onExecute tests just that to choose its path.
    KVXGatedVector<int8_t> mLookupTable;
    float mInputScale = 0.0f;
    float mOutputScaleInverse = 0.0f;
    int64_t mInputZero = 0;
    int64_t mOutputZero = 0;
};

class CPUUnaryOpCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_UnaryOpParam();
        const int code = param != nullptr ? param->opType() : 0;
        KVXGatedVector<int8_t> table;
        if (param != nullptr && param->tableInt8() != nullptr) {
            auto stored = param->tableInt8();
            // A shorter table would be read past its end by high inputs, so it is refused. A
            // longer one is cut to its first 255 entries.
            if ((int)stored->size() < kTableSize) {
                KVX_ERROR("UnaryOp %s: its 8-bit table has %d entries, needs %d\n",
                       op->name() != nullptr ? op->name()->c_str() : "", (int)stored->size(), kTableSize);
                return nullptr;
            }
            table.assign(stored->begin(), stored->begin() + kTableSize);
        }
        auto cpu = static_cast<CPUBackend*>(backend);
        auto core = cpu->coreFunctions();
        auto type = inputs[0]->getType();
        UnaryFloatFn floatKernel = nullptr;
        UnaryInt32Fn intKernel = nullptr;
        UnaryInt8Fn int8Kernel = nullptr;
        // These cases exclude each other, so at most one kernel is set. A type that fits none of
        // them leaves the table as the last way to run.
        if (cpuIsInt8(inputs[0])) {
            int8Kernel = core->selectUnaryInt8Function()(code);
        } else if (type.code == halide_type_float && type.bits == 32) {
            floatKernel = core->selectUnaryFloatFunction()(code, cpu->precisionMode());
        } else if (type.code == halide_type_int && type.bits == 32) {
            intKernel = KVXSelectUnaryInt32Function(code);
        }
        if (floatKernel == nullptr && intKernel == nullptr && int8Kernel == nullptr && table.empty()) {
            KVX_ERROR("ERROR: Unary Op can not execute\n");
            return nullptr;
        }
        return new CPUUnaryOp(backend, floatKernel, intKernel, int8Kernel, std::move(table));
    }
};

} // namespace

// On 8-bit levels: a model's lookup table, or the operations that keep the
// zero point (absolute value, negation, sign).
static bool unaryOnLevels(const Op* op, const std::vector<Tensor*>&, const std::vector<Tensor*>&) {
    auto unary = op->param_as_UnaryOpParam();
    if (unary != nullptr && unary->tableInt8() != nullptr) {
        return true;
    }
    int type = unary != nullptr ? (int)unary->opType() : (int)UnaryOpOperation_ABS;
    return type == UnaryOpOperation_ABS || type == UnaryOpOperation_NEG || type == UnaryOpOperation_SIGN;
}

void registerCPUUnaryOp() {
    // Static because its address is handed to the backend, and it then stays valid until the
    // program ends.
    static CPUUnaryOpCreator creator;
    CPUBackend::addCreator(OpType_UnaryOp, &creator, kCPUTakesFloatInt32Or8Bit, OpQuantUse{false, true, unaryOnLevels, -1});
}

} // namespace VostraKVX
