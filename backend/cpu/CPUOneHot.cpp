/*
 * Writes, for each index, depth values along a new axis, with the on value at the index's position
 * and the off value elsewhere. A run checks its inputs, splits the index shape at the axis into an
 * outer and an inner extent, and fills the output in memory order. Nothing is planned at resize;
 * the axis given to the constructor is the one state kept.
 */
#include <string.h>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Expands indexes into rows of on/off values along a new axis.
class CPUOneHot : public Execution {
public:
    CPUOneHot(Backend* backend, int axis) : Execution(backend), mAxis(axis) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 4) {
            KVX_ERROR("OneHot: needs indexes, depth, on value and off value\n");
            return ERROR_INVALID_VALUE;
        }
        auto indices = inputs[0];
        auto output = outputs[0];
        auto onType = inputs[2]->getType();
        if (onType.bits != 32 || onType.lanes != 1 ||
            (onType.code != halide_type_int && onType.code != halide_type_float)) {
            return ERROR_NOT_SUPPORTED;
        }
        for (int i = 1; i < 4; ++i) {
            if (cpuElementCount(inputs[i]) < 1 || inputs[i]->getType().bits != 32) {
                KVX_ERROR("OneHot: input %d is not a 32-bit scalar\n", i);
                return ERROR_INVALID_VALUE;
            }
        }
        if (indices->getType().bits != 32) {
            KVX_ERROR("OneHot: the indexes are not 32-bit integers\n");
            return ERROR_INVALID_VALUE;
        }
        int axis = mAxis;
        // Counted from the output, which has the extra axis: -1 with 3 output dimensions becomes
        // 2, the place after the last axis of a 2-dimensional index tensor.
        if (axis < 0) {
            axis += output->dimensions();
        }
        if (axis < 0 || axis > indices->dimensions()) {
            KVX_ERROR("OneHot: axis %d is outside the output's dimensions\n", mAxis);
            return ERROR_INVALID_VALUE;
        }
        const int depth = inputs[1]->host<int32_t>()[0];
        int64_t outer = 1;
        for (int i = 0; i < axis; ++i) {
            outer *= indices->length(i);
        }
        const int64_t count = cpuElementCount(indices);
        // An empty index tensor or a negative depth ends the run without writing; this also keeps
        // a zero divisor from the division below.
        if (depth < 0 || outer == 0 || count == 0) {
            return ERROR_NONE;
        }
        const int64_t inner = count / outer;
        if (outer * depth * inner > cpuElementCount(output)) {
            KVX_ERROR("OneHot: the output cannot hold %lld rows of depth %d\n", (long long)count, depth);
            return ERROR_INVALID_VALUE;
        }
        auto index = indices->host<int32_t>();
        // Both values are copied as raw 32-bit words, so one loop serves integers and floats.
        const uint32_t on = inputs[2]->host<uint32_t>()[0];
        const uint32_t off = inputs[3]->host<uint32_t>()[0];
        auto dst = output->host<uint32_t>();
        for (int64_t o = 0; o < outer; ++o) {
            for (int d = 0; d < depth; ++d) {
                for (int64_t i = 0; i < inner; ++i) {
                    // With indexes 2 and 0, depth 3 and the new axis last, outer is 2 and inner 1,
                    // giving off, off, on, then on, off, off. An index below 0 or not below depth
                    // matches no d, so its values are all off.
                    dst[(o * depth + d) * inner + i] = index[o * inner + i] == d ? on : off;
                }
            }
        }
        return ERROR_NONE;
    }

private:
    int mAxis;
};

class CPUOneHotCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_OneHotParam();
        // Without a parameter table the new axis goes last.
        return new CPUOneHot(backend, param != nullptr ? param->axis() : -1);
    }
};

} // namespace

void registerCPUOneHot() {
    static CPUOneHotCreator creator;
    // Int32 indexes and depth; the on and off values and the output are 32-bit words.
    CPUBackend::addCreator(OpType_OneHot, &creator, CPUElementTypes{kCPUInt32, kCPUFloatOrInt32, kCPUFloatOrInt32, kCPUFloatOrInt32},
                           kOpTakesPlainLayout);
}

} // namespace VostraKVX
