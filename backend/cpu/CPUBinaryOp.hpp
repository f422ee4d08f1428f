#ifndef VOSTRAKVX_CPUBINARYOP_HPP
#define VOSTRAKVX_CPUBINARYOP_HPP

#include <memory>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// The broadcast plan of a binary operation: *flag names the input that repeats
// its single element (0 or 1; -1 when the raw sizes match) and *total is the
// output's element count. Refused, with a message led by `what`, when the count
// passes 32 bits or an input read along the output holds fewer elements.
bool cpuBinaryBroadcast(CPUBackend* cpu, const std::vector<Tensor*>& inputs, const Tensor* output, const char* what,
                        int* flag, int64_t* total);

// One element-wise operation of two float or int32 inputs of equal element
// count, or of one single element with any other; activationType 1 fuses a ReLU.
class CPUBinaryOp : public Execution {
public:
    CPUBinaryOp(Backend* backend, BinaryElementFn proc, int activationType);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    BinaryElementFn mProc;
    int mBroadcastFlag = -1;
    int mTotalSize = 0;
    int mActivationType = 0;
    std::shared_ptr<Execution> mActivation;
};

} // namespace VostraKVX

#endif
