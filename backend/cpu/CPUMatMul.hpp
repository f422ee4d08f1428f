#ifndef VOSTRAKVX_CPUMATMUL_HPP
#define VOSTRAKVX_CPUMATMUL_HPP

#include <functional>
#include <utility>
#include <vector>
#include "core/Backend.hpp"
#include "core/BufferAllocator.hpp"

namespace VostraKVX {

// C = A x B (+ bias) for one pair of matrices. rowMajorOutput true writes C as
// e rows of h; false as h rows of e (the product transposed).
class CPUMatMul : public Execution {
public:
    CPUMatMul(Backend* backend, bool transposeA, bool transposeB, bool rowMajorOutput, bool multiThread);
    ~CPUMatMul() override = default;
    // Reads only shapes and the input count; inputs {A, B} or {A, B, bias}.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    // Runs the plan of the last onResize on raw addresses.
    void execute(const float* A, const float* B, float* C, const float* bias);

private:
    typedef std::function<void(int, const float*, const float*, const float*, float*)> PreStep;
    void releaseScratch(std::initializer_list<MemChunk*> chunks);

    bool mTransposeA;
    bool mTransposeB;
    bool mRowMajorOutput;
    bool mMultiThread;
    std::vector<std::pair<PreStep, int>> mPreFunctions;
    bool mUseBiasDirect = false;
    MemChunk mTempA, mTempB, mTempC, mTempBias;
    int mE = 0, mL = 0, mH = 0;
    int mThreads = 1;
    std::vector<float> mPostParameters;
};

} // namespace VostraKVX

#endif
