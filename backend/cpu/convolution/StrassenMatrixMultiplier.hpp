#ifndef VOSTRAKVX_STRASSENMATRIXMULTIPLIER_HPP
#define VOSTRAKVX_STRASSENMATRIXMULTIPLIER_HPP

#include <stdint.h>
#include <functional>
#include <utility>
#include <vector>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/Tensor.hpp>
#include "core/BufferAllocator.hpp"

namespace VostraKVX {

class Backend;

// C = A x B (+ bias, clamp) on the packed layouts of the float matrix kernels,
// planned at resize into an ordered task list (recursing into the seven
// half-size products while the cost test says it pays) and replayed at run.
class StrassenMatrixMultiplier {
public:
    // An operand or sub-block: line y is at mStack[stackIndex] + offsetBytes + y * lineStrideBytes.
    struct MatrixInfo {
        int32_t stackIndex = -1;
        int32_t offsetBytes = 0;
        int32_t lineStrideBytes = 0;
    };

    StrassenMatrixMultiplier(Backend* backend, bool multithread, int maxDepth, int weightBits = 32);
    virtual ~StrassenMatrixMultiplier() = default;

    ErrorCode encode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     const std::vector<float>& postParameters = {}, int l = 0, int h = 0);
    ErrorCode encodeMatrices(int e, int l, int h, int aStride, int bStride, int cStride, MemChunk A, MemChunk B,
                             MemChunk C, bool hasBias, MemChunk bias, const std::vector<float>& postParameters);
    // Null addresses keep the planned ones.
    void execute(const uint8_t* A = nullptr, const uint8_t* B = nullptr, const uint8_t* bias = nullptr,
                 uint8_t* C = nullptr);

    // How many plain products the last plan made and how deep it recursed.
    inline int plannedDepth() const {
        return mPlannedDepth;
    }
    inline size_t taskCount() const {
        return mFunctions.size();
    }

private:
    ErrorCode planRecursive(int e, int l, int h, MatrixInfo A, MatrixInfo B, MatrixInfo C, MatrixInfo bias,
                            int depth, const std::vector<float>& post);
    ErrorCode planBasic(int e, int l, int h, MatrixInfo A, MatrixInfo B, MatrixInfo C, MatrixInfo bias,
                        const std::vector<float>& post);
    ErrorCode planTrivial(int e, int l, int h, MatrixInfo A, MatrixInfo B, MatrixInfo C, MatrixInfo bias,
                          const std::vector<float>& post);
    // A task over `lines` lines: C = A (op) B, each `width` vectors of 4 floats.
    void planLines(MatrixInfo C, MatrixInfo A, MatrixInfo B, int width, int lines, bool subtract);
    void planBiasClamp(MatrixInfo C, MatrixInfo bias, int width, int lines, const std::vector<float>& post);
    uint8_t* address(const MatrixInfo& info) const;
    int threads() const;
    BufferAllocator* allocator() const;

    std::vector<std::pair<std::function<void(int)>, int>> mFunctions;
    int mMaxDepth;
    bool mSupportMultiThread;
    Backend* mBackend;
    std::vector<MemChunk> mStack;
    int mWeightBits;
    float mWeightBytes;
    int mPlannedDepth = 0;
    bool mHasBias = false;
};

} // namespace VostraKVX

#endif
