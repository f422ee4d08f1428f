/*
 * Turns convolution geometry into copy lists that gather input pixels into tiles, and provides the
 * base executions that hold the bias and launch the prepared work. The layout is computed first,
 * because the list builder takes its sizes, strides and padding from it. For a range of output
 * pixels, the builder then emits source addresses with matching copy records and reports whether
 * parts of the tile stay uncovered. Clones share one reference-counted resource instead of copying
 * the bias again.
 */
#include "backend/cpu/convolution/TiledConvolution.hpp"

#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/TransposeKernels.hpp"

namespace VostraKVX {

void computeIm2ColLayout(Im2ColLayout* layout, const Convolution2DCommon* common, const Tensor* input,
                         const Tensor* output, int padX, int padY, const CPUKernelTable* core,
                         const CPUInt8KernelTable* int8Core, int pack) {
    // A pack of 0 selects the core's own pack size.
    layout->pack = pack == 0 ? core->pack : pack;
    const int p = layout->pack;
    layout->dilateX = common->dilateX();
    layout->dilateY = common->dilateY();
    layout->strideX = common->strideX();
    layout->strideY = common->strideY();
    layout->kernelX = common->kernelX();
    layout->kernelY = common->kernelY();
    layout->padX = padX;
    layout->padY = padY;
    const int channels = input->channel();
    layout->inputBlocks = (channels + p - 1) / p;
    layout->inputWidth = input->width();
    layout->inputHeight = input->height();
    layout->outputWidth = output->width();
    layout->outputHeight = output->height();
    layout->blockStride = p * input->width() * input->height() * input->batch();
    layout->rowStride = p * input->width();
    layout->channels = channels;
    layout->depthUnits = 0;
    // For int8 kernels, depth is counted in groups of srcUnit, and channels is rounded up to the
    // padded count that the copy records use.
    if (int8Core != nullptr) {
        int unit, srcUnit, dstUnit;
        int8Core->gemmShape()(&unit, &srcUnit, &dstUnit);
        if (p < srcUnit) {
            // Several packs form one unit, grouped across the whole kernel window: p = 4, srcUnit
            // = 8, 3 blocks and a 1 x 1 kernel give j = 2 and (3 + 1) / 2 = 2 units.
            const int j = srcUnit / p;
            layout->depthUnits = (layout->inputBlocks * layout->kernelX * layout->kernelY + j - 1) / j;
            layout->channels = p * layout->inputBlocks;
        } else {
            // Here each kernel position is padded separately: 10 channels with srcUnit = 4 make 3
            // units, so channels becomes 12.
            const int units = (channels + srcUnit - 1) / srcUnit;
            layout->depthUnits = layout->kernelX * layout->kernelY * units;
            layout->channels = srcUnit * units;
        }
    }
    // A column of width 1 read as a row: long contiguous runs.
    if (layout->inputWidth == 1 && layout->outputWidth == 1 && layout->outputHeight >= 2 && layout->kernelX == 1 &&
        layout->padX == 0) {
        // Each x field takes its y value before that y field is reset, so the order within each
        // pair matters. The x axis had one column, a kernel of 1 and no padding, so nothing is
        // lost.
        layout->padX = layout->padY;
        layout->padY = 0;
        layout->dilateX = layout->dilateY;
        layout->dilateY = 1;
        layout->strideX = layout->strideY;
        layout->strideY = 1;
        layout->kernelX = layout->kernelY;
        layout->kernelY = 1;
        layout->inputWidth = layout->inputHeight;
        layout->inputHeight = 1;
        layout->outputWidth = layout->outputHeight;
        layout->outputHeight = 1;
    }
}

std::tuple<int, int, int> computeIm2ColCopyListSize(int eP, int outputWidth, int kernelSize, int threads) {
    // An empty output row still gets a list of one row's entries.
    const int width = outputWidth > 0 ? outputWidth : 1;
    // A tile can start in the middle of an output row, which adds one row to the rounded-up count.
    // With eP = 12 and width 5 the bound is 3 + 1 = 4 rows, reached when the tile splits as 1 + 5
    // + 5 + 1.
    const int entries = kernelSize * ((eP + width - 1) / width + 1);
    const int perThread = 24 * entries;
    return std::make_tuple(threads * perThread, perThread, entries);
}

namespace {
// Expects b > 0. For a <= 0 the result is not always the exact ceiling, but it never exceeds 0,
// which is enough for the clamps and empty ranges below.
inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}
} // namespace

// Needs count >= 1 and a non-empty output. Returns the number of entries written and whether the
// tile has positions that no entry fills, such as padding.
std::pair<int, bool> fillIm2ColCopyList(const float** sources, int32_t* entries, int start, int count,
                                        const Im2ColLayout* L, const uint8_t* inputBase, int bytes) {
    const int OW = L->outputWidth, OH = L->outputHeight, W = L->inputWidth, H = L->inputHeight;
    const int unitBytes = bytes * L->pack;
    const int oyBegin = start / OW, oyEnd = (start + count - 1) / OW;
    int oxBegin = start % OW;
    int remain = count, eStart = 0, number = 0;
    bool needZero = false;
    for (int oyb = oyBegin; oyb <= oyEnd; ++oyb) {
        // Each pass handles the part of the tile inside one output row. With OW = 5, start = 7 and
        // count = 6, the first pass takes 3 pixels from column 2 and the second takes 3 from
        // column 0.
        const int step = std::min(OW - oxBegin, remain);
        // Output rows are numbered across the batch, so one tile can run from one image into the
        // next.
        const int oy = oyb % OH, b = oyb / OH;
        const int sy = oy * L->strideY - L->padY;
        // Kernel rows above or below the image are left out. With padY = 1, dilateY = 1 and oy =
        // 0, sy is -1 and kyStart becomes 1.
        const int kyStart = std::max(0, updiv(-sy, L->dilateY));
        const int kyEnd = std::min(L->kernelY, updiv(H - sy, L->dilateY));
        if (kyEnd - kyStart < L->kernelY) {
            needZero = true;
        }
        for (int ky = kyStart; ky < kyEnd; ++ky) {
            const int64_t rowPixel = ((int64_t)b * H + sy + (int64_t)ky * L->dilateY) * W;
            for (int kx = 0; kx < L->kernelX; ++kx) {
                // The range [sta, end) holds the output pixels whose sample for this kx lies
                // inside the input row. With W = OW = 5, padX = 1, stride and dilation 1 and
                // oxBegin = 0, kx = 0 gives [1, 5) and kx = 2 gives [0, 4).
                const int end =
                    std::min(step, (W - oxBegin * L->strideX - L->dilateX * kx + L->padX + L->strideX - 1) / L->strideX);
                const int sta = std::max(0, updiv(L->padX - oxBegin * L->strideX - L->dilateX * kx, L->strideX));
                if (end - sta < step) {
                    needZero = true;
                }
                if (end > sta) {
                    const int64_t pixel = rowPixel + (int64_t)(oxBegin + sta) * L->strideX + L->dilateX * kx - L->padX;
                    sources[number] = (const float*)(inputBase + pixel * unitBytes);
                    int32_t* e = entries + 4 * number;
                    // A record holds the pixel count, the channels to copy, the first pixel within
                    // the tile and the depth offset of this kernel position. With kernelX = 3 and
                    // 8 channels, ky = 1 and kx = 2 give offset 40.
                    e[0] = end - sta;
                    e[1] = L->channels;
                    e[2] = eStart + sta;
                    e[3] = (ky * L->kernelX + kx) * L->channels;
                    ++number;
                }
            }
        }
        // Only the first output row can start partway in.
        oxBegin = 0;
        remain -= step;
        eStart += step;
    }
    return {number, needZero};
}

void packWeightsTransposed(float* dst, const float* src, int inputChannels, int outputChannels, int kernelSize,
                           const CPUKernelTable* core) {
    const int block = inputChannels * kernelSize;
    // src: oc-ic-k  dst: oc-k-ic
    for (int o = 0; o < outputChannels; ++o) {
        // The values are moved as 32-bit words, so the float bits stay unchanged.
        int32_t dims[4] = {inputChannels, kernelSize, kernelSize, inputChannels};
        KVXTranspose32((int32_t*)(dst + (size_t)o * block), (const int32_t*)(src + (size_t)o * block), dims);
    }
}

TiledConvolutionBase::TiledConvolutionBase(Backend* backend, const float* bias, int biasCount)
    : Execution(backend), mResource(std::make_shared<ConvolutionResource>()) {
    mResource->backend = backend;
    // A failed bias copy is kept in constructedOk, which onClone checks before sharing the
    // resource.
    constructedOk = mResource->copyBias(bias, biasCount);
}

TiledConvolutionBase::TiledConvolutionBase(std::shared_ptr<ConvolutionResource> resource, Backend* backend)
    : Execution(backend), mResource(std::move(resource)) {
}

bool TiledConvolutionBase::onClone(Backend* bn, const Op* op, Execution** dst) {
    if (!constructedOk) {
        return false;
    }
    // A null dst only asks whether cloning is possible.
    if (dst == nullptr) {
        return true;
    }
    *dst = new TiledConvolutionBase(mResource, bn);
    return true;
}

TiledConvolutionImplBase::TiledConvolutionImplBase(const Convolution2DCommon* common, Backend* backend)
    : CPUConvolutionBase(common, backend), mTileBuffer(new Tensor(4, Tensor::DIMENSION_NCHW)) {
}

// The cast is unchecked, so this execution must be created with a CPU backend.
CPUBackend* TiledConvolutionImplBase::cpuBackend() const {
    return static_cast<CPUBackend*>(backend());
}

// The tensors are not read here, so mTask must already hold what it works on. Without a task the
// call does nothing and still reports success.
ErrorCode TiledConvolutionImplBase::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (mTask) {
        enqueue(mTask, mTaskCount);
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
