#ifndef VOSTRAKVX_CPUBINARYOP_HPP
#define VOSTRAKVX_CPUBINARYOP_HPP

#include <memory>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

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
