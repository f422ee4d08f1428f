/*
 * Runs depthwise transposed convolution on float tensors held in channel blocks of the kernel
 * table's pack. A resize finds which input pixels need clipping and builds one closure with the
 * whole geometry; a run only hands that closure to the thread pool, so a resize must come first.
 * One front end packs the model's weights once at construction, the other packs weight inputs on
 * each run. Both give the shared walk three tensors in a fixed order: input, packed weights,
 * padded bias.
 */
#include "backend/cpu/convolution/CPUDeconvolutionDepthwise.hpp"

#include <string.h>
#include <algorithm>
#include <VostraKVX/KVXDefine.h>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include "shape/WindowFit.hpp"

namespace VostraKVX {

namespace {
inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}
const char* nameOf(const Op* op) {
    return op != nullptr && op->name() != nullptr ? op->name()->c_str() : "";
}
bool fitsInt32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}
bool channelsAgree(const Tensor* input, const Tensor* output, int channels) {
    if (!packedChannels(input, output, "DeconvolutionDepthwise")) {
        return false;
    }
    // Batches must match too: the walk counts its planes from the input's batch and uses the same
    // plane index for the output.
    if (input->channel() != channels || output->channel() != channels || input->batch() != output->batch()) {
        KVX_ERROR("DeconvolutionDepthwise: input of %d and output of %d channels for %d depthwise channels\n",
                  input->channel(), output->channel(), channels);
        return false;
    }
    return true;
}
} // namespace

CPUDeconvolutionDepthwiseImpl::CPUDeconvolutionDepthwiseImpl(const Tensor* input, const Op* op, Backend* backend)
    : DeconvolutionBase(input, op, backend), mName(nameOf(op)) {
}

// Splits the input into an interior, where the whole kernel fits, and four border strips, then
// stores the closure that onExecute runs. The closure keeps raw pointers to the weight and bias
// tensors, so they have to live until the next resize.
ErrorCode CPUDeconvolutionDepthwiseImpl::onResize(const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto input = inputs[0], output = outputs[0];
    const int pack = core->pack;
    const int iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
    const int kx = mCommon->kernelX(), ky = mCommon->kernelY();
    const int sx = mCommon->strideX(), sy = mCommon->strideY();
    const int dx = mCommon->dilateX(), dy = mCommon->dilateY();
    // Has to run before the pads are read below: mPadX and mPadY belong to the current shapes only
    // after it.
    DeconvolutionBase::onResize(inputs, outputs);
    const int px = mPadX, py = mPadY;
    // Every coordinate the walk forms (each input position's window over the
    // output, its clip bounds) and the weight offsets of the unit calls.
    if (!fitsInt32((int64_t)kx * ky * pack) || !KVXWindowsFit(iw, ow, kx, sx, dx, px) ||
        !KVXWindowsFit(ih, oh, ky, sy, dy, py)) {
        KVX_ERROR("DeconvolutionDepthwise %s: its windows reach past 32-bit coordinates\n", mName.c_str());
        return ERROR_INVALID_VALUE;
    }
    const int batch = input->batch();
    // A plane is one channel block of one batch entry, with a block's batch entries side by side.
    // Batch 2 and 3 blocks give 6 planes; plane 3 is block 3 / 2 = 1, batch entry 1.
    const int planes = batch * updiv(mCommon->outputCount(), pack);
    const ptrdiff_t srcRow = (ptrdiff_t)iw * pack, srcPlane = srcRow * ih;
    const ptrdiff_t dstRow = (ptrdiff_t)ow * pack, dstPlane = dstRow * oh;
    const ptrdiff_t weightBlock = (ptrdiff_t)pack * ky * kx;
    const size_t dilateXStep = (size_t)pack * dx, dilateYStep = (size_t)ow * pack * dy;
    // Input pixels whose window lies wholly inside the output.
    int left = iw, top = ih;
    // With padX 1 and strideX 2, column 0 starts at -1 and column 1 at 1, so left becomes 1. If no
    // column qualifies, left stays iw and the interior is empty.
    for (int x = 0; x < iw; ++x) {
        if ((int64_t)x * sx >= px) {
            left = x;
            break;
        }
    }
    for (int y = 0; y < ih; ++y) {
        if ((int64_t)y * sy >= py) {
            top = y;
            break;
        }
    }
    int right = iw, bottom = ih;
    // Stops at left, so the two side strips never share a column. With 4 columns, kernel 3,
    // strideX 2, padX 1 and output width 7, column 3 ends at 6 - 1 + 2 = 7 and is dropped; column
    // 2 ends at 5, so right is 3.
    while (right > left && (int64_t)(right - 1) * sx - px + (int64_t)(kx - 1) * dx >= ow) {
        --right;
    }
    while (bottom > top && (int64_t)(bottom - 1) * sy - py + (int64_t)(ky - 1) * dy >= oh) {
        --bottom;
    }
    // The closure steps by the same count that onExecute uses for its parts; if they differed,
    // planes would be skipped or run twice.
    mThreads = std::max(1, cpu->runtime()->threadNumber());
    const int threads = mThreads;
    auto post = mPostParameters;
    Tensor* weightTensor = inputs[1];
    Tensor* biasTensor = inputs[2];
    auto unit = core->deconvDepthwiseUnit();
    auto line = core->deconvDepthwiseLine();
    auto biasClamp = core->addBiasClamp();
    // Built from copies of locals, so a run uses the last resize's geometry; the weight and bias
    // hosts are looked up at run time.
    mExecutor = [=](const uint8_t* srcOrigin, uint8_t* dstOrigin, int part) {
        // One input pixel's window, clipped to the output; an empty one adds nothing.
        auto border = [&](const float* srcP, float* dstP, const float* weight, int y, int x) {
            const int oy0 = y * sy - py, ox0 = x * sx - px;
            // The first row that hits the output and the one past the last, both rounded up. With
            // oy0 = -3 and dy = 2, fy0 = (1 + 3) / 2 = 2, and tap 2 lands on row -3 + 4 = 1. A
            // window wholly above the output gets fy0 >= ky.
            const int fy0 = std::max(0, (dy - 1 - oy0) / dy), fy1 = std::min(ky, (oh + dy - 1 - oy0) / dy);
            const int fx0 = std::max(0, (dx - 1 - ox0) / dx), fx1 = std::min(kx, (ow + dx - 1 - ox0) / dx);
            if (fx1 <= fx0 || fy1 <= fy0) {
                return;
            }
            // The origin may be negative, and the skipped taps bring the offset back inside. With
            // ox0 and oy0 at -1, dilation 1, width 7 and pack 4 it is -28 - 4 + (1 + 7) * 4 = 0.
            const ptrdiff_t at = (ptrdiff_t)oy0 * dstRow + (ptrdiff_t)ox0 * pack +
                                 ((ptrdiff_t)fx0 * dx + (ptrdiff_t)dy * fy0 * ow) * pack;
            // The weight pointer skips the clipped taps, but its row step stays the full kx * pack
            // because the packed kernel keeps whole rows.
            unit(srcP + y * srcRow + x * pack, dstP + at, weight + ((ptrdiff_t)fx0 + (ptrdiff_t)kx * fy0) * pack,
                 (size_t)(fx1 - fx0), (size_t)(fy1 - fy0), (size_t)kx * pack, dilateXStep, dilateYStep);
        };
        const float* weightHost = weightTensor->host<float>();
        const float* biasHost = biasTensor->host<float>();
        // Each part owns whole planes, so overlapping windows are summed by one thread and need no
        // locking. The plane is cleared before the walk because the windows accumulate in it.
        for (int i = part; i < planes; i += threads) {
            const int block = i / batch;
            float* dstP = (float*)dstOrigin + i * dstPlane;
            const float* srcP = (const float*)srcOrigin + i * srcPlane;
            const float* weight = weightHost + block * weightBlock;
            ::memset(dstP, 0, (size_t)dstPlane * sizeof(float));
            // Overlapping windows add in this order, so the float sums are fixed
            // by it: rows above, rows below, then the middle rows' left and right.
            auto borders = [&](int y0, int y1, int x0, int x1) {
                for (int y = y0; y < y1; ++y) {
                    for (int x = x0; x < x1; ++x) {
                        border(srcP, dstP, weight, y, x);
                    }
                }
            };
            // The strips and the interior together cover every input pixel once. When left equals
            // right, the two side strips take the middle rows completely and the line kernel is
            // not called.
            borders(0, top, 0, iw);
            borders(bottom, ih, 0, iw);
            borders(top, bottom, 0, left);
            borders(top, bottom, right, iw);
            if (left < right) {
                for (int y = top; y < bottom; ++y) {
                    const float* s = srcP + y * srcRow + left * pack;
                    float* d = dstP + ((ptrdiff_t)y * sy - py) * dstRow + ((ptrdiff_t)left * sx - px) * pack;
                    line(s, d, weight, (size_t)(right - left), (size_t)sx * pack, (size_t)kx, (size_t)ky, dilateXStep,
                         dilateYStep);
                }
            }
            // Comes after all windows are summed, since clamping a partial sum would change the
            // result.
            biasClamp(dstP, dstP, biasHost + block * pack, (size_t)ow * oh, 0, 0, 1, post.data());
        }
    };
    return ERROR_NONE;
}

ErrorCode CPUDeconvolutionDepthwiseImpl::onExecute(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs) {
    auto runtime = static_cast<CPUBackend*>(backend())->runtime();
    const uint8_t* src = inputs[0]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    auto& executor = mExecutor;
    // The pool refers to the body: handing it over copies no closure.
    auto body = [&executor, src, dst](int part) { executor(src, dst, part); };
    ThreadPool::enqueue(cpuTaskOf(body, mThreads), runtime->taskIndex(), runtime->enqueueThreads());
    return ERROR_NONE;
}

// Each failure clears constructedOk and returns before mImpl is created. The creator deletes such
// an object, so the other methods use mImpl without a check.
CPUDeconvolutionDepthwise::CPUDeconvolutionDepthwise(const Tensor* input, const Op* op, Backend* backend)
    : DeconvolutionBiasBase(input, op, backend, false) {
    if (!constructedOk) {
        return;
    }
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int pack = core->pack;
    const int kx = mCommon->kernelX(), ky = mCommon->kernelY(), channels = mCommon->outputCount();
    // The packed weights are one tensor of int extent.
    const int64_t packed = (int64_t)kx * ky * pack * updiv(channels, pack);
    // A 3x3 kernel of 5 channels at pack 4 takes 9 * 4 * 2 = 72 floats.
    if (!fitsInt32(packed)) {
        KVX_ERROR("DeconvolutionDepthwise %s: a %dx%d kernel of %d channels passes 32 bits\n", nameOf(op), kx, ky,
                  channels);
        constructedOk = false;
        return;
    }
    const int area = kx * ky;
    std::shared_ptr<ConvolutionCommon::Int8Common> quan;
    const float* weight = nullptr;
    int weightCount = 0;
    ConvolutionCommon::getConvParameters(&quan, backend, op, &weight, &weightCount);
    // One channel count, the output count, for the weights, the bias and the planes.
    if (weight == nullptr || (int64_t)weightCount != (int64_t)area * channels) {
        KVX_ERROR("DeconvolutionDepthwise: %d weights for %d channels of %dx%d\n", weightCount, channels, kx, ky);
        constructedOk = false;
        return;
    }
    mWeight.reset(Tensor::createDevice<float>({(int)packed}));
    if (!backend->onAcquireBuffer(mWeight.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("DeconvolutionDepthwise: no memory for its weights\n");
        constructedOk = false;
        return;
    }
    mWeightStatic = true;
    // src: c-kh-kw  dst: c/4-kh-kw-4
    const int32_t offsets[2] = {area, area};
    // With pack 4 and a 3x3 kernel, channel 5 goes to lane 1 of block 1, which starts at float 36;
    // the walk finds it at block * weightBlock.
    core->packC4()(mWeight->host<float>(), weight, (size_t)area, (size_t)channels, offsets);
    mImpl.reset(new CPUDeconvolutionDepthwiseImpl(input, op, backend));
}

CPUDeconvolutionDepthwise::~CPUDeconvolutionDepthwise() {
    // Set only once the static buffer is acquired, so a constructor that stopped early releases
    // nothing here.
    if (mWeightStatic) {
        backend()->onReleaseBuffer(mWeight.get(), Backend::STORAGE_STATIC);
    }
}

ErrorCode CPUDeconvolutionDepthwise::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (!channelsAgree(inputs[0], outputs[0], mCommon->outputCount())) {
        return ERROR_INVALID_VALUE;
    }
    mTempInputs = {inputs[0], mWeight.get(), mBias.get()};
    return mImpl->onResize(mTempInputs, outputs);
}

ErrorCode CPUDeconvolutionDepthwise::onExecute(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
    // The source is read through the list stored at the last resize; the inputs given to this call
    // are not used.
    return mImpl->onExecute(mTempInputs, outputs);
}

MultiInputDeconvolutionDepthwise::MultiInputDeconvolutionDepthwise(const Tensor* input, const Op* op, Backend* backend)
    : CPUDeconvolutionDepthwiseImpl(input, op, backend) {
}

ErrorCode MultiInputDeconvolutionDepthwise::onResize(const std::vector<Tensor*>& inputs,
                                                     const std::vector<Tensor*>& outputs) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    const int pack = core->pack;
    const int channels = inputs[0]->channel();
    const int kx = mCommon->kernelX(), ky = mCommon->kernelY();
    if (!channelsAgree(inputs[0], outputs[0], mCommon->outputCount())) {
        return ERROR_INVALID_VALUE;
    }
    // The size must be exact because packing later reads channels * kx * ky floats from this
    // input: 45 for 5 channels of 3x3.
    if (inputs[1]->getType() != halide_type_of<float>() ||
        TensorUtils::getRawSize(inputs[1]) != (int64_t)channels * kx * ky ||
        (inputs.size() >= 3 && inputs[2]->getType() != halide_type_of<float>())) {
        KVX_ERROR("DeconvolutionDepthwise: weight input of %lld floats for %d channels of %dx%d\n",
                  (long long)TensorUtils::getRawSize(inputs[1]), channels, kx, ky);
        return ERROR_INVALID_VALUE;
    }
    mChannels = channels;
    const int blocks = updiv(channels, pack);
    mWeight.reset(Tensor::createDevice<float>({blocks, ky, kx, pack}));
    mBias.reset(Tensor::createDevice<float>({blocks, pack}));
    mTempInputs = {inputs[0], mWeight.get(), mBias.get()};
    if (!backend()->onAcquireBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC)) {
        return ERROR_OUT_OF_MEMORY;
    }
    if (!backend()->onAcquireBuffer(mBias.get(), Backend::STORAGE_DYNAMIC)) {
        // The weight buffer is already held, so this early return has to give it back itself.
        backend()->onReleaseBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_OUT_OF_MEMORY;
    }
    // Both buffers are given back only after the base has planned with them. Nothing can be kept
    // in them from then on, which is why onExecute fills them again each time.
    auto code = CPUDeconvolutionDepthwiseImpl::onResize(mTempInputs, outputs);
    backend()->onReleaseBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC);
    backend()->onReleaseBuffer(mBias.get(), Backend::STORAGE_DYNAMIC);
    return code;
}

// Packs bias and weights before the shared walk reads them. Without a third input the cleared bias
// stays zero, and a short one leaves zeros in the remaining lanes.
ErrorCode MultiInputDeconvolutionDepthwise::onExecute(const std::vector<Tensor*>& inputs,
                                                      const std::vector<Tensor*>& outputs) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    ::memset(mBias->host<float>(), 0, mBias->usize());
    if (inputs.size() >= 3) {
        // Never more than the padded bias holds.
        const int64_t count = std::min<int64_t>(TensorUtils::getRawSize(inputs[2]), mChannels);
        ::memcpy(mBias->host<float>(), inputs[2]->host<float>(), (size_t)count * sizeof(float));
    }
    ::memset(mWeight->host<float>(), 0, mWeight->usize());
    // The buffer was cleared first, so lanes past the last channel stay zero: 5 channels at pack 4
    // leave 3 of 8 lanes.
    const int area = mWeight->length(1) * mWeight->length(2);
    // src: c-kh-kw  dst: c/4-kh-kw-4
    const int32_t offsets[2] = {area, area};
    core->packC4()(mWeight->host<float>(), inputs[1]->host<float>(), (size_t)area, (size_t)mChannels, offsets);
    return CPUDeconvolutionDepthwiseImpl::onExecute(mTempInputs, outputs);
}

namespace {

class CPUDeconvolutionDepthwiseCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        if (deconvolutionCommonOf(op, "DeconvolutionDepthwise") == nullptr) {
            return nullptr;
        }
        if (inputs[0]->getType() != halide_type_of<float>() || CPUBackend::getDataType(inputs[0]) == DataType_INT8) {
            KVX_ERROR("DeconvolutionDepthwise: only float inputs are run\n");
            return nullptr;
        }
        Execution* exe = nullptr;
        // A lone input means the weights are in the model; with two or more they arrive as tensors
        // and may change between runs.
        if (inputs.size() < 2) {
            exe = new CPUDeconvolutionDepthwise(inputs[0], op, backend);
        } else {
            exe = new MultiInputDeconvolutionDepthwise(inputs[0], op, backend);
        }
        if (!exe->constructedOk) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

} // namespace

void registerCPUDeconvolutionDepthwise() {
    // Static so that the pointer handed to the registry stays valid after this function returns.
    static CPUDeconvolutionDepthwiseCreator creator;
    CPUBackend::addCreator(OpType_DeconvolutionDepthwise, &creator, CPUElementTypes{kCPUFloat, kCPUFloatOrInt32, kCPUFloat});
}

} // namespace VostraKVX
