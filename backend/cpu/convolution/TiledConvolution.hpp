#ifndef VOSTRAKVX_TILEDCONVOLUTION_HPP
#define VOSTRAKVX_TILEDCONVOLUTION_HPP

#include <stdint.h>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"

namespace VostraKVX {

struct CPUKernelTable;
struct CPUInt8KernelTable;
class CPUBackend;

// How the im2col gather reads the input of one convolution at the current shapes.
struct Im2ColLayout {
    int32_t padX = 0, padY = 0;
    int32_t dilateX = 1, dilateY = 1;
    int32_t strideX = 1, strideY = 1;
    int32_t kernelX = 1, kernelY = 1;
    int32_t inputBlocks = 0;
    int32_t depthUnits = 0;
    int32_t inputWidth = 0, inputHeight = 0;
    int32_t outputWidth = 0, outputHeight = 0;
    int32_t blockStride = 0;
    int32_t rowStride = 0;
    int32_t pack = 4;
    int32_t channels = 0;
};

void computeIm2ColLayout(Im2ColLayout* layout, const Convolution2DCommon* common, const Tensor* input,
                         const Tensor* output, int padX, int padY, const CPUKernelTable* core,
                         const CPUInt8KernelTable* int8Core = nullptr, int pack = 0);
// (total bytes, bytes per thread, entries per thread)
std::tuple<int, int, int> computeIm2ColCopyListSize(int eP, int outputWidth, int kernelSize, int threads);
// Entries of one tile: source addresses and {count, channels, column, depthOffset}.
// Returns (entry count, needZero: some window position lies in the pad).
std::pair<int, bool> fillIm2ColCopyList(const float** sources, int32_t* entries, int start, int count,
                                        const Im2ColLayout* layout, const uint8_t* inputBase, int bytes);
// Per output channel: [ic][kernelSize] becomes [kernelSize][ic] (the depth order).
void packWeightsTransposed(float* dst, const float* src, int inputChannels, int outputChannels, int kernelSize,
                           const CPUKernelTable* core);

// The outer execution: owns the packed weights and bias.
class TiledConvolutionBase : public Execution {
public:
    TiledConvolutionBase(Backend* backend, const float* bias, int biasCount);
    TiledConvolutionBase(std::shared_ptr<ConvolutionResource> resource, Backend* backend);
    ~TiledConvolutionBase() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        return ERROR_NO_EXECUTION;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        return ERROR_NO_EXECUTION;
    }
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

protected:
    std::vector<Tensor*> mInputs;
    std::shared_ptr<ConvolutionResource> mResource;
};

// The inner computation: layout, per-thread tile buffers and one pool task.
class TiledConvolutionImplBase : public CPUConvolutionBase {
public:
    TiledConvolutionImplBase(const Convolution2DCommon* common, Backend* backend);
    ~TiledConvolutionImplBase() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    virtual void packParameters(int* eP, int* lP, int* hP, const CPUKernelTable* core) = 0;

protected:
    CPUBackend* cpuBackend() const;
    // Runs `count` parts of `body` on the pool; the pool refers to `body`, nothing is copied.
    template <typename F>
    void enqueue(const F& body, int count) const {
        auto runtime = cpuBackend()->runtime();
        ThreadPool::enqueue(cpuTaskOf(body, count), runtime->taskIndex(), runtime->enqueueThreads());
    }
    // Sets mTask to `body`, its captures held in gated memory; out of memory names the convolution.
    template <typename F>
    ErrorCode setTask(F&& body) {
        mTask = nullptr;
        mTaskState.reset();
        return kvxResizeGated("Convolution", [&]() {
            mTask = cpuGatedClosure<void(int)>(std::forward<F>(body), &mTaskState);
            return ERROR_NONE;
        });
    }

    std::unique_ptr<Tensor> mTileBuffer;
    Im2ColLayout mIm2ColLayout;
    int32_t mTaskCount = 0;
    std::function<void(int)> mTask;
    std::shared_ptr<void> mTaskState;
};

} // namespace VostraKVX

#endif
