/*
 * Runs convolutions in which each channel has a kernel of its own, over tensors packed in blocks
 * of channels. createConvolutionDepthwise picks between weights that arrive as an input, a special
 * 3x3 class and the general class, which packs its weights once. The first and the last both end
 * in CPUConvolutionDepthwiseImpl, which expects the input, the packed weights and the packed bias
 * in that order. Its onResize works out the geometry and builds a closure, and onExecute only runs
 * that closure on the thread pool, so a successful resize must come first. Clones share the packed
 * weights but build their own closure.
 */
#include "backend/cpu/convolution/CPUConvolutionDepthwise.hpp"

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/convolution/Depthwise3x3Convolution.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// The window geometry of one resize, after the single-column swap. Offsets
// and steps count floats.
struct DepthwiseGeometry {
    int iw, ih, ow, oh, kw, kh, sx, sy, dx, dy, px, py;
    // Half-open bounds of the interior, the outputs whose whole window lies inside the input;
    // right is at least left and bottom at least top, so an empty interior has equal bounds.
    int left, top, right, bottom;
    ptrdiff_t srcRow, dstRow, srcPlane, dstPlane, weightBlock, dilateXStep, dilateYStep;
    int pack;
};

// Every output of [left, right) x [top, bottom) through the unit kernel, its
// window clipped to the input; a window wholly outside gives zero.
void depthwiseConvolveRows(const DepthwiseGeometry& g, float* dstPlane, const float* srcPlane, const float* weight,
                           int left, int top, int right, int bottom,
                           decltype(DepthwiseKernelSet::depthwiseUnit) unit) {
    for (int y = top; y < bottom; ++y) {
        const int sy0 = y * g.sy - g.py;
        // Rounded-up division finds the first kernel row inside the input and the one after the
        // last. With sy0 = -3, a dilation of 2 and 5 input rows, the kernel rows fall on -3, -1,
        // 1, 3 and so on: fy0 is (1 + 3) / 2 = 2 and fy1 is at most (1 + 3 + 5) / 2 = 4.
        const int fy0 = std::max(0, (g.dy - 1 - sy0) / g.dy);
        const int fy1 = std::min(g.kh, (g.dy - 1 - sy0 + g.ih) / g.dy);
        for (int x = left; x < right; ++x) {
            const int sx0 = x * g.sx - g.px;
            const int fx0 = std::max(0, (g.dx - 1 - sx0) / g.dx);
            const int fx1 = std::min(g.kw, (g.dx - 1 - sx0 + g.iw) / g.dx);
            // A window past either edge can give fx1 below fx0, hence the floor at zero before the
            // casts to size_t.
            const int fw = std::max(0, fx1 - fx0), fh = std::max(0, fy1 - fy0);
            // An empty window keeps offset 0, so that no pointer is formed outside the input
            // plane.
            const ptrdiff_t srcOffset = (fw > 0 && fh > 0)
                                            ? (ptrdiff_t)sy0 * g.srcRow + (ptrdiff_t)sx0 * g.pack +
                                                  ((ptrdiff_t)fx0 * g.dx + (ptrdiff_t)g.iw * fy0 * g.dy) * g.pack
                                            : 0;
            // The weight pointer skips the clipped taps, but the step between weight rows stays
            // the full kernel width, since the weights are stored unclipped. The unit kernel is
            // given no bias; the caller adds it afterwards.
            unit(dstPlane + y * g.dstRow + x * g.pack, srcPlane + srcOffset, weight + (fx0 + g.kw * fy0) * g.pack,
                 (size_t)fw, (size_t)fh, (size_t)(g.kw * g.pack), (size_t)g.dilateXStep, (size_t)g.dilateYStep);
        }
    }
}

// Elements of a tensor as its shape says.
int64_t elementCount(const Tensor* t) {
    // Counted in 64 bits, so that a large shape can be compared with the needed weight count
    // without an int overflow. A tensor without dimensions counts as one element.
    int64_t n = 1;
    for (int i = 0; i < t->dimensions(); ++i) {
        n *= t->length(i);
    }
    return n;
}

} // namespace

// Aims at four or more pieces per thread, so that uneven pieces can be balanced. With 4 threads
// and 3 planes, wanted is (16 + 2) / 3 = 6 bands, 18 pieces in all; 16 planes or more are not
// split. The row count caps the result, so each band has at least one row.
int depthwiseBandsPerPlane(int planes, int rows, int threads) {
    if (threads <= 1 || planes >= 4 * threads || rows < 2) {
        return 1;
    }
    const int wanted = (4 * threads + planes - 1) / std::max(planes, 1);
    return std::min(wanted, rows);
}

bool depthwiseChannelsAgree(const Tensor* input, const Tensor* output, int channels, const char* name) {
    if (!packedChannels(input, output, "ConvolutionDepthwise")) {
        return false;
    }
    // The batches must match as well, because the executor uses one plane index for both input and
    // output.
    if (input->channel() != channels || output->channel() != channels || input->batch() != output->batch()) {
        KVX_ERROR("ConvolutionDepthwise %s: input of %d channels and output of %d channels for %d depthwise "
               "channels\n",
               name, input->channel(), output->channel(), channels);
        return false;
    }
    return true;
}

CPUConvolutionDepthwiseImpl::CPUConvolutionDepthwiseImpl(const Convolution2DCommon* common, Backend* backend)
    : CPUConvolutionBase(common, backend) {
}

// The inputs must be the data, the packed weights and the packed bias. The closure keeps pointers
// to the last two tensors and reads their host addresses only when it runs, so they must outlive
// it, but their contents may change between runs.
ErrorCode CPUConvolutionDepthwiseImpl::onResize(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs) {
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto input = inputs[0];
    auto output = outputs[0];
    // Taken from the output itself, so the check below only compares input with output. Whether
    // the weights fit that count is for the callers to check.
    const int channels = output->channel();
    if (!depthwiseChannelsAgree(input, output, channels, "")) {
        return ERROR_INVALID_VALUE;
    }
    DepthwiseGeometry g;
    g.pack = core->pack;
    g.iw = input->width(), g.ih = input->height(), g.ow = output->width(), g.oh = output->height();
    g.kw = mCommon->kernelX(), g.kh = mCommon->kernelY();
    g.sx = mCommon->strideX(), g.sy = mCommon->strideY();
    g.dx = mCommon->dilateX(), g.dy = mCommon->dilateY();
    g.px = mPadX, g.py = mPadY;
    if (g.kw < 1 || g.kh < 1 || g.sx < 1 || g.sy < 1 || g.dx < 1 || g.dy < 1) {
        KVX_ERROR("ConvolutionDepthwise: kernel %dx%d, stride %dx%d, dilation %dx%d not supported\n", g.kw, g.kh, g.sx,
               g.sy, g.dx, g.dy);
        return ERROR_NOT_SUPPORTED;
    }
    // A one-pixel-wide column runs along its height on the line kernel.
    if (g.iw == 1 && g.ow == 1 && g.oh >= 2 && g.kw == 1) {
        // The swap needs no copying: with a width of 1, pixel y lies at y * pack whether the plane
        // is read as a column or as a row, and the same goes for the weights of a one-wide kernel.
        // A 1x64 column thus becomes one row of 64 pixels, which the line kernel can take in a
        // single call. Each pair of height and width values has to move together, pads included.
        g.iw = g.ih, g.ih = 1;
        g.ow = g.oh, g.oh = 1;
        g.kw = g.kh, g.kh = 1;
        g.sx = g.sy, g.sy = 1;
        g.dx = g.dy, g.dy = 1;
        std::swap(g.px, g.py);
    }
    g.srcRow = (ptrdiff_t)g.iw * g.pack;
    g.dstRow = (ptrdiff_t)g.ow * g.pack;
    g.srcPlane = g.srcRow * g.ih;
    g.dstPlane = g.dstRow * g.oh;
    g.weightBlock = (ptrdiff_t)g.kw * g.kh * g.pack;
    g.dilateXStep = (ptrdiff_t)g.dx * g.pack;
    g.dilateYStep = (ptrdiff_t)g.iw * g.pack * g.dy;

    // The interior: windows that need no clipping.
    g.left = g.ow;
    for (int x = 0; x < g.ow; ++x) {
        if ((int64_t)x * g.sx >= g.px) {
            g.left = x;
            break;
        }
    }
    g.top = g.oh;
    for (int y = 0; y < g.oh; ++y) {
        if ((int64_t)y * g.sy >= g.py) {
            g.top = y;
            break;
        }
    }
    g.right = g.ow;
    // Drops columns from the right while the last tap of their window falls outside. For 8 input
    // and 8 output columns, a kernel of 3, stride 1 and pad 1, column 7 reaches 7 - 1 + 2 = 8 and
    // is dropped, while column 6 reaches 7 and stays, so the interior is [1, 7). The 64-bit
    // products keep large strides and dilations from overflowing.
    while (g.right > g.left && (int64_t)(g.right - 1) * g.sx - g.px + (int64_t)(g.kw - 1) * g.dx >= g.iw) {
        --g.right;
    }
    g.bottom = g.oh;
    while (g.bottom > g.top && (int64_t)(g.bottom - 1) * g.sy - g.py + (int64_t)(g.kh - 1) * g.dy >= g.ih) {
        --g.bottom;
    }

    const int batch = input->batch();
    // A plane is one block of channels of one batch entry. Ten channels with a pack of 4 make 3
    // blocks, so a batch of 2 has 6 planes, with the batch entries of one block next to each
    // other.
    const int planes = batch * ((channels + g.pack - 1) / g.pack);
    auto runtime = cpu->runtime();
    const int threads = runtime->threadNumber();
    // Few planes for the threads: each plane is split into bands of rows too.
    const int bands = depthwiseBandsPerPlane(planes, g.oh, threads);
    // The former closure goes before anything new is built, so a failure from here on leaves no
    // executor made for the old shapes.
    mExecutor = nullptr;
    mExecutorState.reset();
    KVXGatedVector<int> divides;
    auto code = kvxResizeGated("ConvolutionDepthwise", [&]() {
        divides.assign((size_t)threads + 1, 0);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    // Entry 0 stays zero as the start of the first part, and the division is written from entry 1
    // on. Part p then owns the pieces from divides[p] up to, but not including, divides[p + 1].
    runtime->divideByGroupWeights(planes * bands, divides.data() + 1);
    mTaskCount = threads;

    auto post = makePostParams();
    const Tensor* weightTensor = inputs[1];
    const Tensor* biasTensor = inputs[2];
    auto unitKernel = core->depthwiseUnit();
    auto lineKernel = core->depthwiseKernels->depthwiseLineBiasClamp;
    auto biasKernel = core->addBiasClamp();
    // The closure owns its tables (moved in); its captures live in gated memory.
    auto executor = [g, divides = std::move(divides), batch, bands, post = std::move(post), weightTensor, biasTensor,
                     unitKernel, lineKernel, biasKernel](const uint8_t* srcOrigin, uint8_t* dstOrigin, int part) {
        const float* weightHost = weightTensor->host<float>();
        const float* biasHost = biasTensor->host<float>();
        for (int piece = divides[part]; piece < divides[part + 1]; ++piece) {
            // A piece number holds the plane and the band together: with 6 bands, piece 15 is band
            // 3 of plane 2.
            const int i = piece / bands, band = piece % bands;
            // Multiplying before dividing spreads the remainder and leaves no gap: 10 rows in 3
            // bands become [0, 3), [3, 6) and [6, 10).
            const int y0 = (int)((int64_t)g.oh * band / bands), y1 = (int)((int64_t)g.oh * (band + 1) / bands);
            // Batch entries of the same block follow one another, so they share the weights and
            // bias of that block.
            const int block = i / batch;
            const float* srcPlane = (const float*)srcOrigin + i * g.srcPlane;
            float* dstPlane = (float*)dstOrigin + i * g.dstPlane;
            const float* weight = weightHost + block * g.weightBlock;
            const float* bias = biasHost + block * g.pack;
            // Bias and clamp of the outputs [x0, x1) of rows [r0, r1), after their sums.
            auto biasRows = [&](int x0, int r0, int x1, int r1) {
                if (x0 >= x1 || r0 >= r1) {
                    return;
                }
                // Full-width rows lie one after another in memory, so a single call covers them
                // all; a narrower range has to skip the rest of each row.
                if (x0 == 0 && x1 == g.ow) {
                    float* d = dstPlane + r0 * g.dstRow;
                    biasKernel(d, d, bias, (size_t)g.ow * (r1 - r0), 0, 0, 1, post.data());
                    return;
                }
                for (int y = r0; y < r1; ++y) {
                    float* d = dstPlane + y * g.dstRow + x0 * g.pack;
                    biasKernel(d, d, bias, (size_t)(x1 - x0), 0, 0, 1, post.data());
                }
            };
            // A top or bottom border row: its windows between left and right are
            // clipped by the same kernel rows, so the line kernel takes them
            // with those rows (same sums in the same order as the unit kernel).
            auto borderRows = [&](int r0, int r1) {
                for (int y = r0; y < r1; ++y) {
                    const int sy0 = y * g.sy - g.py;
                    const int fy0 = std::max(0, (g.dy - 1 - sy0) / g.dy);
                    const int fy1 = std::min(g.kh, (g.dy - 1 - sy0 + g.ih) / g.dy);
                    // Without a kernel row inside the input, or without interior columns, the line
                    // kernel has nothing to take. The unit kernel then does the whole row, which
                    // also writes the zeros for windows wholly outside, and the bias follows.
                    if (fy1 <= fy0 || g.left >= g.right) {
                        depthwiseConvolveRows(g, dstPlane, srcPlane, weight, 0, y, g.ow, y + 1, unitKernel);
                        biasRows(0, y, g.ow, y + 1);
                        continue;
                    }
                    depthwiseConvolveRows(g, dstPlane, srcPlane, weight, 0, y, g.left, y + 1, unitKernel);
                    depthwiseConvolveRows(g, dstPlane, srcPlane, weight, g.right, y, g.ow, y + 1, unitKernel);
                    // The source starts at the first kernel row that lies inside the input and the
                    // weights skip the same fy0 rows. Only one output row is asked for, so both
                    // row steps can be 0.
                    lineKernel(dstPlane + y * g.dstRow + g.left * g.pack,
                               srcPlane + ((ptrdiff_t)sy0 + (ptrdiff_t)fy0 * g.dy) * g.srcRow +
                                   ((ptrdiff_t)g.left * g.sx - g.px) * g.pack,
                               weight + (ptrdiff_t)fy0 * g.kw * g.pack, (size_t)(g.right - g.left),
                               (size_t)g.sx * g.pack, (size_t)g.kw, (size_t)(fy1 - fy0), (size_t)g.dilateXStep,
                               (size_t)g.dilateYStep, 1, 0, 0, bias, post.data());
                    // Only the side columns still need their bias; the line kernel has already
                    // added it to the columns between them.
                    biasRows(0, y, g.left, y + 1);
                    biasRows(g.right, y, g.ow, y + 1);
                }
            };
            // The band's rows of the top and bottom borders, then of the middle.
            const int top = std::min(std::max(g.top, y0), y1), bottom = std::max(std::min(g.bottom, y1), top);
            // The clamping above gives each row of the band to exactly one of the three ranges.
            // With an interior of [1, 9) and a band of [0, 5), row 0 is border and rows 1 to 4 are
            // middle. A band wholly inside a border gets top equal to bottom, and so no middle.
            borderRows(y0, top);
            borderRows(bottom, y1);
            // In the middle rows only the side columns have clipped windows. When the interior has
            // no columns, left equals right and these two calls together cover the full width.
            depthwiseConvolveRows(g, dstPlane, srcPlane, weight, 0, top, g.left, bottom, unitKernel);
            depthwiseConvolveRows(g, dstPlane, srcPlane, weight, g.right, top, g.ow, bottom, unitKernel);
            if (g.left < g.right && top < bottom) {
                // The interior adds its bias as it stores.
                lineKernel(dstPlane + top * g.dstRow + g.left * g.pack,
                           srcPlane + ((ptrdiff_t)top * g.sy - g.py) * g.srcRow +
                               ((ptrdiff_t)g.left * g.sx - g.px) * g.pack,
                           weight, (size_t)(g.right - g.left), (size_t)g.sx * g.pack, (size_t)g.kw, (size_t)g.kh,
                           (size_t)g.dilateXStep, (size_t)g.dilateYStep, (size_t)(bottom - top),
                           (size_t)(g.srcRow * g.sy), (size_t)g.dstRow, bias, post.data());
                biasRows(0, top, g.left, bottom);
                biasRows(g.right, top, g.ow, bottom);
            } else {
                // The line kernel did not run, so the full width of the middle rows still lacks
                // its bias; with no middle rows this does nothing.
                biasRows(0, top, g.ow, bottom);
            }
        }
    };
    return kvxResizeGated("ConvolutionDepthwise", [&]() {
        mExecutor =
            cpuGatedClosure<void(const uint8_t*, uint8_t*, int)>(std::move(executor), &mExecutorState);
        return ERROR_NONE;
    });
}

// Runs as many parts as the resize divided the work into, because each part number indexes the
// divides table; with fewer threads available, the pool gives several parts to one thread. The
// lambda may hold the executor by reference, as enqueue returns only after all parts have
// finished.
ErrorCode CPUConvolutionDepthwiseImpl::onExecute(const std::vector<Tensor*>& inputs,
                                                 const std::vector<Tensor*>& outputs) {
    auto runtime = static_cast<CPUBackend*>(backend())->runtime();
    const uint8_t* src = inputs[0]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    auto& executor = mExecutor;
    ThreadPool::enqueue(cpuTaskOf([&executor, src, dst](int part) { executor(src, dst, part); }, mTaskCount),
                        runtime->taskIndex(), runtime->enqueueThreads());
    return ERROR_NONE;
}

CPUConvolutionDepthwise::CPUConvolutionDepthwise(const Convolution2DCommon* common, Backend* backend,
                                                 const float* weight, size_t weightCount, const float* bias,
                                                 size_t biasCount)
    : CPUConvolutionBase(common, backend) {
    mImpl.reset(new CPUConvolutionDepthwiseImpl(common, backend));
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int pack = core->pack, bytes = core->bytes;
    // The bias length sets the channel count, and the weight count is then checked against it, so
    // both must describe the same channels.
    const int channels = (int)biasCount;
    mChannels = channels;
    const int area = common->kernelX() * common->kernelY();
    mResource.reset(new ConvolutionResource);
    mResource->backend = backend;
    // Whole blocks are reserved: 10 channels of a 3x3 kernel with a pack of 4 and 4 bytes per
    // value take 9 * 3 * 4 * 4 = 432 bytes, though only 90 weights are given.
    const int64_t weightBytes = (int64_t)area * ((channels + pack - 1) / pack) * pack * bytes;
    mResource->weight.reset(Tensor::createDevice({(int)weightBytes}, halide_type_t(halide_type_uint, 8, 1)));
    // The size tests come first in the condition, so no buffer is acquired for a refused size.
    // Failure shows only in constructedOk, which has to be tested after construction.
    if (weightBytes <= 0 || weightBytes > INT32_MAX || (size_t)channels * area != weightCount ||
        !backend->onAcquireBuffer(mResource->weight.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Error for alloc memory for CPUConvolutionDepthwise\n");
        constructedOk = false;
        return;
    }
    if (!mResource->copyBias(bias, channels)) {
        constructedOk = false;
        return;
    }
    // src: c-kh-kw  dst: c/4-kh-kw-4
    const int32_t offsets[2] = {area, area};
    core->packC4()(mResource->weight->host<float>(), weight, (size_t)area, (size_t)channels, offsets);
}

// Used for cloning: the packed weights and bias are shared, while the inner execution is new
// because its pads and closure depend on the clone's own shapes and backend.
CPUConvolutionDepthwise::CPUConvolutionDepthwise(std::shared_ptr<ConvolutionResource> resource, int channels,
                                                 const Convolution2DCommon* common, Backend* backend)
    : CPUConvolutionBase(common, backend), mResource(resource), mChannels(channels) {
    mImpl.reset(new CPUConvolutionDepthwiseImpl(common, backend));
}

ErrorCode CPUConvolutionDepthwise::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Compares with the channel count the weights were packed for, which the inner resize does not
    // know. Without it, a tensor with more channels would make the closure read past the packed
    // weights.
    if (!depthwiseChannelsAgree(inputs[0], outputs[0], mChannels, "")) {
        return ERROR_INVALID_VALUE;
    }
    mTempInputs = {inputs[0], mResource->weight.get(), mResource->bias.get()};
    return mImpl->onResize(mTempInputs, outputs);
}

ErrorCode CPUConvolutionDepthwise::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
    // The input tensor remembered at resize is used, not the argument, so a run must be given the
    // same tensors as the last resize.
    return mImpl->onExecute(mTempInputs, outputs);
}

bool CPUConvolutionDepthwise::onClone(Backend* backend, const Op* op, Execution** dst) {
    bool result;
    auto common = cloneTarget(constructedOk, op, dst, &result);
    // A null return means there is nothing to build here, and the result filled in by cloneTarget
    // is passed on as it is.
    if (common == nullptr) {
        return result;
    }
    *dst = new CPUConvolutionDepthwise(mResource, mChannels, common, backend);
    return true;
}

MultiInputConvolutionDepthwise::MultiInputConvolutionDepthwise(const Convolution2DCommon* common, Backend* backend)
    : CPUConvolutionDepthwiseImpl(common, backend) {
}

// Here the weights are only known at run time, so resize just reserves room for their packed form
// and prepares the closure over those tensors. The weight input may hold more values than needed
// but not fewer.
ErrorCode MultiInputConvolutionDepthwise::onResize(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    const int pack = core->pack, bytes = core->bytes;
    const int channels = inputs[0]->channel();
    const int kernelX = mCommon->kernelX(), kernelY = mCommon->kernelY();
    if (kernelX < 1 || kernelY < 1 || inputs[1]->getType() != halide_type_of<float>() ||
        elementCount(inputs[1]) < (int64_t)channels * kernelX * kernelY ||
        (inputs.size() >= 3 && inputs[2]->getType() != halide_type_of<float>())) {
        KVX_ERROR("ConvolutionDepthwise: weight input of %lld floats for %d channels of %dx%d\n",
               (long long)elementCount(inputs[1]), channels, kernelX, kernelY);
        return ERROR_INVALID_VALUE;
    }
    mChannels = channels;
    mKernelArea = kernelX * kernelY;
    const int blocks = (channels + pack - 1) / pack;
    const halide_type_t byteType(halide_type_uint, 8, 1);
    mWeight.reset(Tensor::createDevice({blocks, kernelY, kernelX, pack * bytes}, byteType));
    mBias.reset(Tensor::createDevice({blocks * pack * bytes}, byteType));
    mTempInputs = {inputs[0], mWeight.get(), mBias.get()};
    if (!backend()->onAcquireBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC)) {
        return ERROR_OUT_OF_MEMORY;
    }
    if (!backend()->onAcquireBuffer(mBias.get(), Backend::STORAGE_DYNAMIC)) {
        // The weight buffer is already held at this point and must be given back before leaving.
        backend()->onReleaseBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_OUT_OF_MEMORY;
    }
    // Both buffers stay acquired during the inner resize, so that memory it asks for cannot
    // overlap them. They are released afterwards whether or not it succeeded, and onExecute fills
    // them anew on each run.
    auto code = CPUConvolutionDepthwiseImpl::onResize(mTempInputs, outputs);
    backend()->onReleaseBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC);
    backend()->onReleaseBuffer(mBias.get(), Backend::STORAGE_DYNAMIC);
    return code;
}

ErrorCode MultiInputConvolutionDepthwise::onExecute(const std::vector<Tensor*>& inputs,
                                                    const std::vector<Tensor*>& outputs) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    // src: c-kh-kw  dst: c/4-kh-kw-4
    const int32_t offsets[2] = {mKernelArea, mKernelArea};
    core->packC4()(mWeight->host<float>(), inputs[1]->host<float>(), (size_t)mKernelArea, (size_t)mChannels,
                 offsets);
    ::memset(mBias->host<uint8_t>(), 0, mBias->usize());
    if (inputs.size() >= 3) {
        // Never more than the bias input holds.
        const int64_t count = std::min<int64_t>(mChannels, elementCount(inputs[2]));
        ::memcpy(mBias->host<uint8_t>(), inputs[2]->host<uint8_t>(), (size_t)count * core->bytes);
    }
    return CPUConvolutionDepthwiseImpl::onExecute(mTempInputs, outputs);
}

// Checks the model's parameters before choosing a class and returns null after a message when they
// do not fit. With two or more inputs the weights come from the graph, so the stored ones are not
// looked at.
Execution* createConvolutionDepthwise(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                      const Op* op, Backend* backend) {
    auto conv = op->param_as_Convolution2DParam();
    const char* name = op->name() != nullptr ? op->name()->c_str() : "";
    if (conv == nullptr || conv->common() == nullptr) {
        KVX_ERROR("ConvolutionDepthwise %s has no convolution parameters\n", name);
        return nullptr;
    }
    auto common = conv->common();
    if (inputs.size() >= 2) {
        return new MultiInputConvolutionDepthwise(common, backend);
    }
    std::shared_ptr<ConvolutionCommon::Int8Common> quan;
    const float* weight = nullptr;
    size_t weightCount = 0;
    if (conv->quantizedWeights() != nullptr) {
        quan = ConvolutionCommon::load(op, backend, true, false);
        if (quan == nullptr) {
            KVX_ERROR("Memory not Enough, can't extract WEXA ConvolutionDepthwise: %s \n", name);
            return nullptr;
        }
        // The weight pointer leads into the buffer owned by quan, which is declared at function
        // level so that it lives until the constructors below have run.
        weight = quan->weightFloat.get();
        weightCount = (size_t)quan->weightFloat.size();
    }
    // The plain weights of the model serve only when the quantized ones are absent or empty.
    if ((weight == nullptr || weightCount == 0) && conv->weight() != nullptr) {
        weight = conv->weight()->data();
        weightCount = conv->weight()->size();
    }
    const float* bias = conv->bias() != nullptr ? conv->bias()->data() : nullptr;
    const size_t biasCount = conv->bias() != nullptr ? conv->bias()->size() : 0;
    const int channels = common->outputCount();
    const int64_t area = (int64_t)common->kernelX() * common->kernelY();
    // One channel count for the planes, the bias and the weights.
    if (weight == nullptr || bias == nullptr || channels <= 0 || (size_t)channels != biasCount || area <= 0 ||
        (int64_t)weightCount != area * channels) {
        KVX_ERROR("ConvolutionDepthwise %s: %d output channels, %zu biases and %zu weights of %dx%d disagree\n", name,
               channels, biasCount, weightCount, common->kernelX(), common->kernelY());
        return nullptr;
    }
    if (!depthwiseChannelsAgree(inputs[0], outputs[0], channels, name)) {
        return nullptr;
    }
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    auto pads = ConvolutionCommon::convolutionPad(inputs[0], outputs[0], common);
    // The special class is chosen only if all of these hold: a 3x3 kernel, unit stride and
    // dilation, an output of at least 2x2, no negative pad and a kernel table that offers the
    // multiply function. Any other case goes to the general class.
    if (common->kernelX() == 3 && common->kernelY() == 3 && common->strideX() == 1 && common->strideY() == 1 &&
        common->dilateX() == 1 && common->dilateY() == 1 && outputs[0]->width() >= 2 && outputs[0]->height() >= 2 &&
        pads.first >= 0 && pads.second >= 0 && core->depthwise3x3WinoMultiply() != nullptr) {
        return new Depthwise3x3Convolution(common, backend, weight, weightCount, bias, biasCount);
    }
    return new CPUConvolutionDepthwise(common, backend, weight, weightCount, bias, biasCount);
}

namespace {

class CPUConvolutionDepthwiseCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return createConvolutionDepthwise(inputs, outputs, op, backend);
    }
};

} // namespace

void registerCPUConvolutionDepthwise() {
    // Static, so that the address handed to addCreator stays valid after this function returns.
    static CPUConvolutionDepthwiseCreator creator;
    // Outputs of 8-bit levels go to DepthwiseConvInt8, which needs the weights as levels.
    CPUBackend::addCreator(OpType_ConvolutionDepthwise, &creator, kCPUTakesFloat,
                           OpQuantUse{false, true, cpuCarriesNoFloatWeights, OpType_DepthwiseConvInt8});
}

} // namespace VostraKVX
