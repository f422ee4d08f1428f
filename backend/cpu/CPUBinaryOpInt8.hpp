#ifndef VOSTRAKVX_CPUBINARYOPINT8_HPP
#define VOSTRAKVX_CPUBINARYOPINT8_HPP

#include <stdint.h>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"

namespace VostraKVX {

// A binary operation on three 8-bit quantized tensors; activationType 1 fuses
// a ReLU (results at least the output zero point).
class CPUBinaryOpInt8 : public Execution {
public:
    CPUBinaryOpInt8(Backend* backend, BinaryInt8Fn proc, int activationType);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    BinaryInt8Fn mProc;
    int mBroadcastFlag = -1;
    int64_t mTotalSize = 0;
    int mActivationType = 0;
    int mMinValue = -127;
    std::vector<int64_t> mFixedInputScales;
    std::vector<float> mKernelScales;
    std::vector<int64_t> mInputZeroPoints;
    std::vector<int64_t> mOutputZeroPoint;
    std::vector<float> mInputScales;
    std::vector<float> mOutputScale;
};

} // namespace VostraKVX

#endif
