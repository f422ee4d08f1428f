#ifndef VOSTRAKVX_CPUWHILE_HPP
#define VOSTRAKVX_CPUWHILE_HPP

#include <stdint.h>
#include <memory>
#include <string>
#include <vector>
#include "KVX_generated.h"
#include "backend/cpu/CPUMatMul.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "core/Backend.hpp"
#include "core/BufferAllocator.hpp"

namespace VostraKVX {

// Runs a While operator with a LoopParam: a few block steps repeated over views
// of the loop tensors whose offsets move with the iteration. A view moved by the
// iteration number alone must stay inside its tensor over every iteration, or
// the resize is refused. A view moved by an iteration table is bounded by its
// tensor before each block is touched: a destination outside is skipped, a copy
// source outside writes zeros, any other source outside skips the step.
class CPUWhile : public Execution {
public:
    CPUWhile(Backend* backend, const LoopParam* loop, const char* name = nullptr);
    ~CPUWhile() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    enum class Kind { NONE, COPY, UNARY, BINARY, MATMUL };

    // One operand of a step, decided at resize.
    struct Operand {
        Tensor* tensor = nullptr;
        int position = -1;      // in the loop tensor list
        Tensor* iter = nullptr; // int32 iteration table, or null: the iteration number
        int64_t offset = 0;
        int64_t step = 0;
        int32_t stride[3] = {0, 0, 0};
        int64_t count = 0; // elements of the tensor
        int64_t low = 0;   // block extent relative to its start
        int64_t high = 0;  // last element of the block relative to its start
    };
    struct Step {
        Kind kind = Kind::NONE;
        int32_t size[3] = {0, 0, 0};
        std::vector<Operand> operands;
        int fuse = -1;
        bool scratch = false; // computes into the fuse scratch first
        bool isFloat = true;
        UnaryFloatFn unary = nullptr;
        BinaryElementFn binary = nullptr;
        BinaryElementFn combine = nullptr;
        bool transposeA = false, transposeB = false, rowMajor = true;
    };

private:
    struct ThreadContext {
        std::vector<std::shared_ptr<CPUMatMul>> exes;
    };
    ErrorCode _prepareStep(const LoopCommand* command, Step& step);
    ErrorCode _prepareInit(const LoopCommand* command);
    ErrorCode _prepareFastCopy(const LoopCommand* command);
    ErrorCode _reserveScratch(MemChunk& chunk);
    ErrorCode _resizeProducts(int commandCount);
    void _executeCommand(int iteration, int tId);
    void _runFastCopy();
    bool _refuse(const char* what) const;
    // Every operand without an iteration table reaches only its tensor's elements.
    ErrorCode _checkFixedViews(const Step& step, int index) const;
    // Operand's iteration table from stack entry `iter` (none when negative).
    bool _readIterationTable(int iter, Operand& operand) const;

    const LoopParam* mLoop;
    std::string mName;
    std::vector<Tensor*> mStack;
    std::vector<ThreadContext> mContexts;
    std::vector<Step> mSteps;
    MemChunk mCacheChunk;
    MemChunk mFuseChunk;
    int mMaxCacheSize = 0;
    int mMaxFuseBufferSize = 0;
    int mThreads = 1;
    int mLoopNumber = 0;
    bool mFastCopy = false;
    bool mReady = false;
};

} // namespace VostraKVX

#endif
