/*
 * Pools uint8 tensors by average and by maximum. The average operator validates its tensors and
 * derives pads in onResize, and onExecute only hands the stored extents to a kernel, so a
 * successful resize must come first. The maximum operator stores nothing but its window: it
 * validates, derives pads and loops over the pixels within onExecute. The two work on opposite
 * layouts, packed for the average and channel-last for the maximum, and each registration names
 * the layout its checks demand.
 */
#include <stdint.h>
#include <algorithm>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUQuantizedUint8.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/FixedPointKernels.hpp"
#include "shape/PoolPad.hpp"
#include "shape/WindowFit.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// The zero defaults matter: a window left unfilled has a kernel and stride of 0, which validWindow
// refuses before anything divides by or loops over them.
struct PoolWindow {
    int kernelX = 0, kernelY = 0, padX = 0, padY = 0, strideX = 0, strideY = 0, padType = 0;
};

// A template because the two operators' parameter tables are separate types with the same
// accessors. Null parameters give the all-zero window, so the refusal comes at resize or
// execution, not at creation.
template <typename Param>
PoolWindow windowOf(const Param* p) {
    PoolWindow w;
    if (p != nullptr) {
        w.kernelX = p->kernelX();
        w.kernelY = p->kernelY();
        w.padX = p->padX();
        w.padY = p->padY();
        w.strideX = p->strideX();
        w.strideY = p->strideY();
        w.padType = p->padType();
    }
    return w;
}

// SAME centres the windows, VALID has none, otherwise the model's pads.
void padsOf(const PoolWindow& w, int inH, int inW, int outH, int outW, int* padX, int* padY) {
    // KVXPoolPad takes widths before heights while padsOf takes heights first, so the arguments
    // swap here; the returned pair is x, then y.
    const auto pad = KVXPoolPad(w.padType, inW, inH, outW, outH, w.kernelX, w.kernelY, w.strideX, w.strideY, w.padX,
                                w.padY);
    *padX = pad.first;
    *padY = pad.second;
}

// Negative pads are refused only when the model's own pads are in force, as the other two modes
// derive theirs.
bool validWindow(const PoolWindow& w, const char* name) {
    const bool explicitPads = w.padType != PadMode_SAME && w.padType != PadMode_VALID;
    if (w.kernelX <= 0 || w.kernelY <= 0 || w.strideX <= 0 || w.strideY <= 0 ||
        (explicitPads && (w.padX < 0 || w.padY < 0))) {
        KVX_ERROR("%s: kernel %d x %d, stride %d x %d and pads %d, %d must be positive\n", name, w.kernelX,
                  w.kernelY, w.strideX, w.strideY, w.padX, w.padY);
        return false;
    }
    return true;
}

// {N, H, W, C} of a tensor read by its dimension type.
std::vector<int32_t> dimsOf(const Tensor* t) {
    if (t->getDimensionType() == Tensor::DIMENSION_NHWC) {
        return {t->length(0), t->length(1), t->length(2), t->length(3)};
    }
    // Any other dimension type is read with channels second: lengths {1, 8, 5, 7} give {1, 5, 7,
    // 8}.
    return {t->length(0), t->length(2), t->length(3), t->length(1)};
}

// Average of each window's covered elements on packed uint8 data.
class CPUQuantizedAvgPool : public Execution {
public:
    CPUQuantizedAvgPool(Backend* backend, const Op* op, const QuantizedAvgPoolParam* p)
        : Execution(backend), mOp(op), mWindow(windowOf(p)) {
        if (p != nullptr) {
            mActivationMin = p->outputActivationMin();
            mActivationMax = p->outputActivationMax();
        }
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto output = outputs[0];
        if (input->dimensions() != 4 || output->dimensions() != 4 || !uint8Elements(input) ||
            !uint8Elements(output) || !cpuIsPacked(input) || !cpuIsPacked(output) ||
            !validWindow(mWindow, "QuantizedAvgPool")) {
            KVX_ERROR("QuantizedAvgPool: needs 4-dimensional packed uint8 input and output and a valid window\n");
            return ERROR_INVALID_VALUE;
        }
        // The channel extent sits at index 1 of the packed input and moves to the end, the order
        // both extent vectors share.
        mInputDims = {input->length(0), input->length(2), input->length(3), input->length(1)};
        mOutputDims = dimsOf(output);
        // Channels are compared as blocks of four, the unit of packed data: 5 and 8 channels both
        // make 2 blocks and pass, while 8 and 9 make 2 and 3 and are refused.
        if (mOutputDims[0] != mInputDims[0] || (mOutputDims[3] + 3) / 4 != (mInputDims[3] + 3) / 4) {
            KVX_ERROR("QuantizedAvgPool: output batch and channels differ from the input's\n");
            return ERROR_INVALID_VALUE;
        }
        // The pads depend on the output extents, so they follow the shape checks, and the fit test
        // below needs them in turn.
        padsOf(mWindow, mInputDims[1], mInputDims[2], mOutputDims[1], mOutputDims[2], &mPadX, &mPadY);
        // The kernel forms window coordinates in 32 bits.
        if (!KVXWindowsFit(mOutputDims[1], mInputDims[1], mWindow.kernelY, mWindow.strideY, 1, mPadY) ||
            !KVXWindowsFit(mOutputDims[2], mInputDims[2], mWindow.kernelX, mWindow.strideX, 1, mPadX)) {
            KVXRefuseWindows(mOp);
            return ERROR_INVALID_VALUE;
        }
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        KVXQuantizedAvgPoolUint8(inputs[0]->host<uint8_t>(), &mInputDims, mWindow.strideX, mWindow.strideY, mPadX,
                                 mPadY, mWindow.kernelX, mWindow.kernelY, mActivationMin, mActivationMax,
                                 outputs[0]->host<uint8_t>(), &mOutputDims);
        return ERROR_NONE;
    }

private:
    // Not owned; it is kept for KVXRefuseWindows, so the op must outlive this execution.
    const Op* mOp;
    PoolWindow mWindow;
    // The activation bounds stay 0 only when the parameters are absent, and the window check then
    // fails the resize.
    int mActivationMin = 0, mActivationMax = 0, mPadX = 0, mPadY = 0;
    std::vector<int32_t> mInputDims, mOutputDims;
};

// Maximum of each window on channel-last uint8 data; a window wholly outside
// the input gives 0.
class CPUQuantizedMaxPool : public Execution {
public:
    CPUQuantizedMaxPool(Backend* backend, const QuantizedMaxPoolParam* p) : Execution(backend), mWindow(windowOf(p)) {
    }
    // Refusals return before the output is touched. Equal batch and channel counts let one N and
    // one C index both tensors.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto output = outputs[0];
        if (input->dimensions() != 4 || output->dimensions() != 4 || !uint8Elements(input) ||
            !uint8Elements(output) || cpuIsPacked(input) || cpuIsPacked(output) ||
            !validWindow(mWindow, "QuantizedMaxPool")) {
            KVX_ERROR("QuantizedMaxPool: needs 4-dimensional channel-last uint8 input and output\n");
            return ERROR_INVALID_VALUE;
        }
        auto in = dimsOf(input);
        auto out = dimsOf(output);
        const int N = in[0], H = in[1], W = in[2], C = in[3];
        const int OH = out[1], OW = out[2];
        if (out[0] != N || out[3] != C) {
            KVX_ERROR("QuantizedMaxPool: output batch and channels differ from the input's\n");
            return ERROR_INVALID_VALUE;
        }
        int padX = 0, padY = 0;
        padsOf(mWindow, H, W, OH, OW, &padX, &padY);
        auto src = input->host<uint8_t>();
        auto dst = output->host<uint8_t>();
        // Each window is clipped to the input first: a kernel far taller than the
        // input must not step through every row it covers.
        auto clip = [](int64_t start, int kernel, int extent, int* lo, int* hi) {
            *lo = (int)std::max<int64_t>(start, 0);
            *hi = (int)std::min<int64_t>(start + kernel, extent);
        };
        for (int n = 0; n < N; ++n) {
            for (int y = 0; y < OH; ++y) {
                int r0 = 0, r1 = 0;
                // The start is computed in 64 bits because index times stride can pass an int.
                // With stride 2, pad 1, kernel 3 and 5 rows, y = 0 starts at -1 and covers rows 0
                // to 1, and y = 2 starts at 3 and covers rows 3 to 4. A window outside the input
                // gets r1 <= r0, so its loop never runs.
                clip((int64_t)y * mWindow.strideY - padY, mWindow.kernelY, H, &r0, &r1);
                for (int x = 0; x < OW; ++x) {
                    int s0 = 0, s1 = 0;
                    clip((int64_t)x * mWindow.strideX - padX, mWindow.kernelX, W, &s0, &s1);
                    // This pointer shadows the extents vector of the same name; the size_t cast
                    // keeps the whole offset from being formed in int.
                    uint8_t* out = dst + (((size_t)n * OH + y) * OW + x) * C;
                    // Zero is the lowest uint8 value, so starting from it cannot change a maximum.
                    std::fill(out, out + C, (uint8_t)0);
                    for (int r = r0; r < r1; ++r) {
                        for (int s = s0; s < s1; ++s) {
                            const uint8_t* in = src + (((size_t)n * H + r) * W + s) * C;
                            for (int c = 0; c < C; ++c) {
                                out[c] = std::max(out[c], in[c]);
                            }
                        }
                    }
                }
            }
        }
        return ERROR_NONE;
    }

private:
    PoolWindow mWindow;
};

class CPUQuantizedAvgPoolCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // The op goes along with its parameters because the resize needs it to report windows that
        // do not fit.
        return new CPUQuantizedAvgPool(backend, op, op->param_as_QuantizedAvgPoolParam());
    }
};

class CPUQuantizedMaxPoolCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUQuantizedMaxPool(backend, op->param_as_QuantizedMaxPoolParam());
    }
};

} // namespace

void registerCPUQuantizedAvgPool() {
    // Static, because addCreator gets its address and the object has to outlive this call.
    static CPUQuantizedAvgPoolCreator creator;
    CPUBackend::addCreator(OpType_QuantizedAvgPool, &creator, kCPUTakesUInt8, kOpTakesPackedData);
}

void registerCPUQuantizedMaxPool() {
    static CPUQuantizedMaxPoolCreator creator;
    // Plain layout is required since the loops step C bytes from pixel to pixel.
    CPUBackend::addCreator(OpType_QuantizedMaxPool, &creator, kCPUTakesUInt8, kOpTakesPlainLayout);
}

} // namespace VostraKVX
