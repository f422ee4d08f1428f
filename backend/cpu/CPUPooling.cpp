/*
 * Pools float or 8-bit tensors plane by plane, taking the maximum or average of each window, with
 * an optional index output for float maxima. The creator picks one plane kernel by element type
 * and pooling type: the 8-bit kernels are defined here, the float ones come from the backend's
 * function table. onResize resolves the window geometry, checks its limits and stores a closure
 * that pools one thread's share of the planes. onExecute merely hands that closure to the backend,
 * so a successful onResize has to come first.
 */
#include <stdio.h>
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUInterp.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"
#include "shape/PoolPad.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Handles one plane; widths, heights, strides and pads are in pixels, not bytes. The pad and count
// types matter to averages, and the max kernel ignores them.
typedef void (*PoolInt8Kernel)(const int8_t* src, int inW, int inH, int8_t* dst, int outW, int outH, int kernelX,
                               int kernelY, int strideX, int strideY, int padX, int padY, int padType,
                               int countType);
// Takes the same arguments plus a second destination for the indices, whose planes advance by the
// same byte step as the value planes.
typedef void (*PoolIndexKernel)(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                                int kernelY, int strideX, int strideY, int padX, int padY, int padType,
                                int countType, int32_t* indexDst);

// The plane kernel of one execution: float, 8-bit, or float with an index output.
struct PoolKernels {
    // The creator sets one of these three. The closure in CPUPooling tests the index kernel, then
    // the 8-bit one, and otherwise calls the float one.
    CPUKernelTable::PoolFn floatKernel = nullptr;
    PoolInt8Kernel int8Kernel          = nullptr;
    PoolIndexKernel indexKernel        = nullptr;
};

namespace {

// 8-bit planes of 4-lane pixels: the float kernels' windows and rules on int8
// lanes. Interior outputs read their window directly; border outputs go
// through the helpers below.

// Max of one border window from -128, coordinates clamped to the nearest edge.
void poolMaxInt8C4Border(const int8_t* src, int inW, int inH, int8_t* out, int ix, int iy, int kernelX,
                         int kernelY) {
    int8_t m[4] = {-128, -128, -128, -128};
    // An input without pixels has no edge to clamp to, so the result stays at -128.
    if (inW > 0 && inH > 0) {
        int x0, x1, y0, y1;
        KVXPoolClampedSpan(ix, kernelX, inW, x0, x1);
        KVXPoolClampedSpan(iy, kernelY, inH, y0, y1);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const int8_t* p = src + 4 * ((size_t)y * inW + x);
                for (int k = 0; k < 4; ++k) {
                    m[k] = std::max(m[k], p[k]);
                }
            }
        }
    }
    std::copy(m, m + 4, out);
}

// Average of one border window: the inside values over the count rule's divisor.
void poolAvgInt8C4Border(const int8_t* src, int inW, int inH, int8_t* out, int ix, int iy, int kernelX,
                         int kernelY, int padX, int padY, int mode) {
    // Clips the window to the input. For a window wholly outside, the end does not pass the start,
    // the loops do not run and the sums stay 0.
    const int x0 = std::max(0, ix), x1 = std::min(inW, ix + kernelX);
    const int y0 = std::max(0, iy), y1 = std::min(inH, iy + kernelY);
    int32_t s[4] = {0, 0, 0, 0};
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            for (int k = 0; k < 4; ++k) {
                s[k] += src[4 * ((size_t)y * inW + x) + k];
            }
        }
    }
    // The divisor depends on the count mode and can differ from the number of values summed. If a
    // corner window sums to 10 and the divisor is 4, the result is 2.5, stored as 2; -10 gives -2,
    // since the conversion cuts toward zero.
    const int64_t d = KVXPoolBorderDivisor(ix, iy, kernelX, kernelY, inW, inH, padX, padY, mode);
    const float inv = d > 0 ? 1.0f / (float)d : 0.0f;
    for (int k = 0; k < 4; ++k) {
        // Divisors of at least the inside count keep the quotient within int8.
        out[k] = d > 0 ? (int8_t)(int32_t)((float)s[k] * inv) : 0;
    }
}

void poolMaxInt8C4(const int8_t* src, int inW, int inH, int8_t* dst, int outW, int outH, int kernelX,
                   int kernelY, int strideX, int strideY, int padX, int padY, int, int) {
    // Tells which outputs have a window wholly inside the input; those skip all clamping.
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    for (int oy = 0; oy < outH; ++oy) {
        for (int ox = 0; ox < outW; ++ox) {
            // The window's top left pixel, negative at the padded border: with stride 2 and pad 1,
            // output 0 starts at -1 and output 1 at 1.
            const int ix = ox * strideX - padX, iy = oy * strideY - padY;
            int8_t* out = dst + 4 * ((size_t)oy * outW + ox);
            if (!area.inside(ox, oy)) {
                poolMaxInt8C4Border(src, inW, inH, out, ix, iy, kernelX, kernelY);
                continue;
            }
            // Starting from the lowest int8 value lets any input replace it, so no first-element
            // case is needed.
            int8_t m[4] = {-128, -128, -128, -128};
            for (int y = iy; y < iy + kernelY; ++y) {
                const int8_t* row = src + 4 * ((size_t)y * inW + ix);
                for (int x = 0; x < kernelX; ++x) {
                    for (int k = 0; k < 4; ++k) {
                        m[k] = std::max(m[k], row[4 * x + k]);
                    }
                }
            }
            std::copy(m, m + 4, out);
        }
    }
}

void poolAvgInt8C4(const int8_t* src, int inW, int inH, int8_t* dst, int outW, int outH, int kernelX,
                   int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType) {
    // A count type other than zero decides the border divisor by itself; zero falls back to the
    // pad type, where pad type 0 gives mode 1 and others give mode 2. The mode reaches border
    // windows only, as interior ones have no padding to count.
    const int mode = countType != 0 ? countType : (padType != 0 ? 2 : 1);
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    // An interior window holds kernelX * kernelY real pixels, so one reciprocal serves them all.
    // The product is taken in 64 bits before it becomes a float.
    const float inv = 1.0f / (float)((int64_t)kernelX * kernelY);
    for (int oy = 0; oy < outH; ++oy) {
        for (int ox = 0; ox < outW; ++ox) {
            const int ix = ox * strideX - padX, iy = oy * strideY - padY;
            int8_t* out = dst + 4 * ((size_t)oy * outW + ox);
            if (!area.inside(ox, oy)) {
                poolAvgInt8C4Border(src, inW, inH, out, ix, iy, kernelX, kernelY, padX, padY, mode);
                continue;
            }
            int32_t s[4] = {0, 0, 0, 0};
            for (int y = iy; y < iy + kernelY; ++y) {
                const int8_t* row = src + 4 * ((size_t)y * inW + ix);
                for (int x = 0; x < kernelX; ++x) {
                    for (int k = 0; k < 4; ++k) {
                        s[k] += row[4 * x + k];
                    }
                }
            }
            for (int k = 0; k < 4; ++k) {
                // The cast drops the fraction instead of rounding: a 3x3 sum of 50 is about 5.56
                // and is stored as 5, and -50 as -5.
                out[k] = (int8_t)(int32_t)((float)s[k] * inv);
            }
        }
    }
}

// Pools every channel-block plane of an NC4HW4 tensor with one plane kernel.
class CPUPooling : public Execution {
public:
    // Copies what it needs from the parameters, so param is not read after construction. The bytes
    // argument is the size of one lane value and must match the chosen kernel, because plane
    // offsets are computed from it.
    CPUPooling(Backend* backend, const PoolingParam* param, PoolKernels kernels, int bytes, const char* name)
        : Execution(backend), mKernels(kernels), mBytes(bytes), mName(name) {
        mStrideX = param->strideX(), mStrideY = param->strideY();
        mPadX = param->padX(), mPadY = param->padY();
        mKernelX = param->kernelX(), mKernelY = param->kernelY();
        mGlobal  = param->isGlobal();
        mPadMode = param->padType();
        // Explicit pads given as a list average border windows over their inside cells.
        mPadType   = (mPadMode == PadMode_EXPLICIT && param->pads() != nullptr) ? 1 : (int)mPadMode;
        mCountType = param->countType();
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto backend = static_cast<CPUBackend*>(this->backend());
        auto input   = inputs[0];
        auto output  = outputs[0];
        const int inW = input->width(), inH = input->height();
        const int outW = output->width(), outH = output->height();
        int strideX = mStrideX, strideY = mStrideY, padX = mPadX, padY = mPadY;
        int kernelX = mKernelX, kernelY = mKernelY;
        // Global pooling replaces the model's window by the whole plane. This has to precede the
        // pad computation, which takes the final kernel and stride.
        if (mGlobal) {
            kernelX = strideX = inW;
            kernelY = strideY = inH;
            padX = padY = 0;
        }
        std::tie(padX, padY) =
            KVXPoolPad(mPadMode, inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
        // Window coordinates are computed in 32 bits by the kernels.
        const int64_t limit = std::numeric_limits<int32_t>::max();
        // An upper bound on how far a window coordinate gets from zero, formed in 64 bits so the
        // check itself cannot overflow. With outW 4, stride 2, pad 1 and kernel 3 it is 3 * 2 + 1
        // + 3 = 10. Absolute values keep a negative pad or kernel from hiding a large reach.
        const int64_t reachX = (int64_t)std::max(outW - 1, 0) * strideX + std::abs((int64_t)padX) + std::abs((int64_t)kernelX);
        const int64_t reachY = (int64_t)std::max(outH - 1, 0) * strideY + std::abs((int64_t)padY) + std::abs((int64_t)kernelY);
        if (strideX < 1 || strideY < 1 || reachX + inW >= limit || reachY + inH >= limit) {
            KVX_ERROR("Pooling \"%s\": strides must be positive and windows within 32-bit coordinates\n",
                      mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        // The average kernels divide by the window's area in 32 bits.
        if (kernelX < 1 || kernelY < 1 || (int64_t)kernelX * kernelY >= limit) {
            KVX_ERROR("Pooling \"%s\": kernel %d x %d must be positive with an area within 32 bits\n", mName.c_str(),
                   kernelX, kernelY);
            return ERROR_INVALID_VALUE;
        }
        // The planes are counted on the input and written on the output: both need a
        // channel dimension (packed memory has none below two) and the same planes.
        if (input->dimensions() < 2 || output->dimensions() < 2 || output->batch() != input->batch() ||
            output->channel() != input->channel()) {
            KVX_ERROR("Pooling \"%s\": input and output need a channel dimension and the same planes\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        const int pack     = backend->coreFunctions()->pack;
        // Channels are rounded up to whole blocks and multiplied by the batch: 10 channels at a
        // pack of 4 are 3 blocks, so batch 2 gives 6 planes.
        const int planes   = (input->channel() + pack - 1) / pack * input->batch();
        // Plane sizes are in bytes, since the closure steps through byte pointers and casts them
        // afterwards.
        const size_t inPlane  = (size_t)inW * inH * pack * mBytes;
        const size_t outPlane = (size_t)outW * outH * pack * mBytes;
        const int threads     = backend->runtime()->threadNumber();
        const int padType = mPadType, countType = mCountType;
        // Has to equal the step captured by the closure: running fewer tasks than that would leave
        // planes unpooled.
        mThreads          = threads;
        const auto kernels = mKernels;
        // Task t takes planes t, t + threads and so on; with 6 planes and 4 threads, task 0 pools
        // planes 0 and 4. No plane belongs to two tasks, so the writes need no lock. The closure
        // holds copies of the geometry and tensor pointers but asks for the host addresses when it
        // runs, so it depends on the tensors of this resize.
        mFunction          = [=](int t) {
            for (int p = t; p < planes; p += threads) {
                const uint8_t* src = input->host<uint8_t>() + p * inPlane;
                uint8_t* dst       = output->host<uint8_t>() + p * outPlane;
                if (kernels.indexKernel != nullptr) {
                    kernels.indexKernel((const float*)src, inW, inH, (float*)dst, outW, outH, kernelX, kernelY,
                                        strideX, strideY, padX, padY, padType, countType,
                                        (int32_t*)(outputs[1]->host<uint8_t>() + p * outPlane));
                } else if (kernels.int8Kernel != nullptr) {
                    kernels.int8Kernel((const int8_t*)src, inW, inH, (int8_t*)dst, outW, outH, kernelX, kernelY,
                                       strideX, strideY, padX, padY, padType, countType);
                } else {
                    kernels.floatKernel((const float*)src, inW, inH, (float*)dst, outW, outH, kernelX, kernelY,
                                        strideX, strideY, padX, padY, padType, countType);
                }
            }
        };
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto backend = static_cast<CPUBackend*>(this->backend());
        // Empty until an onResize has passed all its checks.
        if (!mFunction) {
            return ERROR_INVALID_VALUE;
        }
        // Stops before any host memory is touched when the backend's plan did not succeed.
        if (backend->planStatus() != ERROR_NONE) {
            return ERROR_OUT_OF_MEMORY;
        }
        cpuEnqueue(backend, mFunction, mThreads);
        return ERROR_NONE;
    }

private:
    PoolKernels mKernels;
    int mBytes;
    std::string mName;
    int mStrideX, mStrideY, mPadX, mPadY, mKernelX, mKernelY, mPadType, mCountType;
    PadMode mPadMode;
    bool mGlobal;
    int mThreads = 1;
    std::function<void(int)> mFunction;
};

class CPUPoolingCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        auto param       = op->param_as_PoolingParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            KVX_ERROR("Pooling \"%s\" has no PoolingParam or no input and output, can't run it\n", name);
            return nullptr;
        }
        auto cpu          = static_cast<CPUBackend*>(backend);
        auto core         = cpu->coreFunctions();
        const auto type   = inputs[0]->getType();
        // Only signed single-lane 8-bit input takes the 8-bit kernels; other types go to the float
        // table.
        const bool int8   = type.code == halide_type_int && type.bits == 8 && type.lanes == 1;
        const bool avg    = param->type() == PoolType_AVEPOOL;
        // Neither the 8-bit nor the average kernels have an index destination, so a second output
        // would stay unwritten.
        if (outputs.size() > 1 && (int8 || avg)) {
            KVX_ERROR("Pooling \"%s\": only float max pooling writes an index output\n", name);
            return nullptr;
        }
        PoolKernels kernels;
        if (int8) {
            kernels.int8Kernel = avg ? poolAvgInt8C4 : poolMaxInt8C4;
            return new CPUPooling(backend, param, kernels, 1, name);
        }
        // Types other than average fall through to a max kernel, with indices when a second output
        // exists.
        if (avg) {
            kernels.floatKernel = core->poolAvg();
        } else if (outputs.size() > 1) {
            kernels.indexKernel = core->poolMaxWithIndex();
        } else {
            kernels.floatKernel = core->poolMax();
        }
        return new CPUPooling(backend, param, kernels, core->bytes, name);
    }
};

} // namespace

// Outputs of 8-bit levels go to PoolInt8, which pools maxima and averages only.
static bool poolsMaxOrAverage(const Op* op, const std::vector<Tensor*>&, const std::vector<Tensor*>&) {
    auto pool = op->param_as_PoolingParam();
    // An operator without parameters gives false. The type test matters because PoolInt8 treats
    // anything but average as a maximum.
    return pool != nullptr && (pool->type() == PoolType_MAXPOOL || pool->type() == PoolType_AVEPOOL);
}

// The creator is static because the registry stores its address. The predicate is passed along so
// that the hand-over to PoolInt8 is limited to the types it can pool.
void registerCPUPooling() {
    static CPUPoolingCreator creator;
    CPUBackend::addCreator(OpType_Pooling, &creator, CPUElementTypes{kCPUFloatOr8Bit, kCPUFloatOr8Bit, kCPUInt32},
                           OpQuantUse{true, true, poolsMaxOrAverage, OpType_PoolInt8});
}

} // namespace VostraKVX
