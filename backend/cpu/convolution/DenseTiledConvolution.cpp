/*
 * Runs float convolution as a tiled matrix product: output positions are grouped into tiles of eP,
 * the input under their kernel windows is gathered into a packed tile, and that tile is multiplied
 * by weights packed in panels of hP outputs. Resize does the planning: it picks a way to split
 * work between threads, reserves scratch, and stores a task that execute merely launches. Shallow
 * inputs can bypass tiles and go to a line kernel. Constant weights are packed once and shared
 * with clones, while weights that arrive as an input are repacked at each execute before the
 * shared implementation runs.
 */
#include "backend/cpu/convolution/DenseTiledConvolution.hpp"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/DepthwiseVariants.hpp"
#include "backend/cpu/kernels/TransposeKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}
} // namespace

// Estimates the cost of two ways to share the work and picks the cheaper. Either threads take
// different tiles and do the full channel depth of each, or the tiles run one after another and
// threads share the channels inside each tile. The costs are relative numbers, used only for
// comparison.
TileConfig chooseTileSplit(const Convolution2DCommon* common, const Tensor* input, const Tensor* output, int threads,
                           Backend* backend) {
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const float P = (float)core->pack;
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int T = std::max(threads, 1);
    const int kx = common->kernelX(), ky = common->kernelY();
    const int batch = output->batch(), ow = output->width(), oh = output->height(), iw = input->width();
    const int ic = input->channel(), oc = output->channel();
    const float L = (float)ic * kx * ky;
    const float icBlocks = (float)updiv(ic, core->pack), ocBlocks = (float)updiv(oc, core->pack);
    const int padX = ConvolutionCommon::convolutionPad(input, output, common).first;
    int W = ow, Hh = oh, ks = kx * ky;
    // A one-pixel-wide column is costed as a single row of oh positions. Otherwise W would be 1
    // and the copy count below would charge eP separate rows for a tile.
    if (iw == 1 && ow == 1 && oh > 1 && kx == 1 && padX == 0) {
        W = oh;
        Hh = 1;
        ks = ky;
    }
    // Positions are counted across the batch, so a tile may span two images. Two 5x5 outputs give
    // 50 positions; with eP = 12 that makes 5 tiles, the last holding r = 2.
    const int plane = W * Hh * batch;
    const int tiles = updiv(plane, eP);
    const int r = plane % eP;
    float a = 1.0f, b = 1.0f;
    // a weighs the partial last tile relative to a full one: r = 2 of eP = 12 gives 4 * 2 / 12 =
    // 0.67, and r = 6 gives 2, dearer than a full tile. b is the cost of the last round of tiles.
    // When two or more tiles are left over after dividing by T, a full tile runs beside the
    // partial one, so the round costs at least 1.
    if (r != 0) {
        a = 4.0f * r / eP;
        b = (tiles % T) < 2 ? a : std::max(a, 1.0f);
    }
    // The busiest thread's load, in full tiles. With 5 tiles, T = 4 and a = b = 0.67 this is 0.67
    // + 4 / 4 = 1.67, while allTiles is 0.67 + 4 = 4.67.
    const float perThreadTiles = b + (float)((tiles - 1) / T);
    const float allTiles = a + (float)(tiles - 1);
    // Estimated copy runs per tile: one for each kernel position and each output row the tile
    // touches. A 3x3 kernel with eP = 12 and W = 5 gives 9 * 3 = 27.
    const float copies = (float)(ks * updiv(eP, W));
    const float ocBlocksPerThread = ceilf(ocBlocks / T);
    const float packPerThread = ceilf(copies * icBlocks / T);
    const float M = std::max(800.0f, 3000.0f * P);
    const float E = (float)eP;
    // Tile split: a thread's share of tiles, each paying for its copies and for all output blocks.
    // The max keeps the larger of the data-movement and arithmetic terms.
    const float costTiles = std::max(perThreadTiles * copies * 20 * 2 * E * ic, 0.0f) + perThreadTiles * copies * M +
                            perThreadTiles * std::max(20 * (ocBlocks * P * (2 * L + E) + 2 * E * L),
                                                      2 * L * P * ocBlocks * E);
    // Channel split: every tile counts, but packing and multiplication are charged only for one
    // thread's share of the blocks. The copies * M term is not divided by T.
    const float costChannels = std::max(allTiles * (40 * P + 2 * E * P) * packPerThread * 20, 0.0f) +
                               allTiles * copies * M +
                               allTiles * ocBlocksPerThread *
                                   std::max(20 * ((2 * L + E) * P + 2 * E * L), 2 * L * P * E);
    const float cost = std::min(costTiles, costChannels);
    // Written as a negated comparison so that a NaN cost is caught as well as an infinite one.
    if (!(cost < FLT_MAX)) {
        return TileConfig{false, 0, 0, 0, FLT_MAX};
    }
    // A tie goes to the tile split. The channel split also requires matMulBytes to be 0, however
    // cheap it looks.
    return TileConfig{costTiles > costChannels && core->matMulBytes == 0, eP, eP, 0, cost};
}

DenseTiledConvolutionImpl::DenseTiledConvolutionImpl(const Convolution2DCommon* common, Backend* backend)
    : TiledConvolutionImplBase(common, backend) {
}

void DenseTiledConvolutionImpl::packParameters(int* eP, int* lP, int* hP, const CPUKernelTable* core) {
    core->matMulShape()(eP, lP, hP);
}

// Plans everything for the current shapes and stores the task that execute launches. Inputs are
// the source, the packed weights and optionally the bias. The task keeps raw tensor pointers and
// pointers to members, so these must stay alive and a change of tensors or shapes needs another
// resize. Host addresses are looked up when the task runs, not here.
ErrorCode DenseTiledConvolutionImpl::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = cpuBackend();
    auto core = cpu->coreFunctions();
    int eP, lP, hP;
    packParameters(&eP, &lP, &hP, core);
    const int bytes = core->bytes, pack = core->pack;
    const int T = cpu->runtime()->threadNumber();
    auto input = inputs[0];
    auto output = outputs[0];
    const int ic = input->channel(), oc = output->channel(), batch = output->batch();
    const int L = ic * mCommon->kernelX() * mCommon->kernelY();
    // Depth rounded up to whole groups of lP, the depth that tile and weight panels really occupy:
    // L = 27 with lP = 4 takes 28.
    const int lRound = updiv(L, lP) * lP;
    // The line kernel path hard-codes 4-channel pixels, float data and weight panels of 8 outputs
    // without depth grouping, and it reads inputs[2] unconditionally. These conditions guarantee
    // exactly that, so loosen them only together with resizeSmallDepth.
    if (core->smallDepthConvLine() != nullptr && ic <= pack && pack == 4 && bytes == 4 && lP == 1 && hP == 8 &&
        inputs.size() > 2 && inputs[2] != nullptr) {
        return resizeSmallDepth(inputs, outputs);
    }
    computeIm2ColLayout(&mIm2ColLayout, mCommon, input, output, mPadX, mPadY, core);
    const Im2ColLayout layout = mIm2ColLayout;

    // Bytes of one packed tile. The buffer holds T such slices so that in the tile split each
    // thread packs into its own; the channel split uses only the first.
    const int sliceBytes = bytes * lRound * eP;
    mTileBuffer->buffer().type = halide_type_t(halide_type_uint, 8, 1);
    mTileBuffer->buffer().dimensions = 2;
    mTileBuffer->setLength(0, T);
    mTileBuffer->setLength(1, sliceBytes);
    TensorUtils::setLinearLayout(mTileBuffer.get());
    mTileConfig = chooseTileSplit(mCommon, input, output, T, cpu);

    // The tile buffer and the copy lists are held at the same time so that they get separate
    // memory. Both are given back before resize ends, which lets later requests reuse the space,
    // so nothing in them may be expected to survive between executions.
    if (!cpu->onAcquireBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC)) {
        return ERROR_OUT_OF_MEMORY;
    }
    auto listSize = computeIm2ColCopyListSize(eP, layout.outputWidth, layout.kernelX * layout.kernelY, T);
    mCopyListBytes = std::get<1>(listSize);
    mCopyListEntries = std::get<2>(listSize);
    auto allocator = cpu->dynamicAllocators()->current;
    mCopyLists = allocator->alloc((size_t)std::get<0>(listSize));
    if (mCopyLists.invalid()) {
        cpu->onReleaseBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_OUT_OF_MEMORY;
    }
    cpu->onReleaseBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC);
    allocator->free(mCopyLists);

    mPost = makePostParams();
    const int plane = layout.outputWidth * layout.outputHeight * batch;
    const int tiles = updiv(plane, eP);
    // Shared arguments of the multiply kernels. The third is the number of output channels to
    // produce and the fourth the byte distance between output channel blocks: 50 positions with
    // pack 4 and 4-byte values give 800.
    const size_t parameters[6] = {(size_t)(eP * bytes), (size_t)L, (size_t)oc, (size_t)plane * pack * bytes, 0, 0};
    const int inputPlane = layout.inputWidth * layout.inputHeight * batch;
    const bool hasBias = inputs.size() > 2 && inputs[2] != nullptr;
    Tensor* weightTensor = inputs[1];
    Tensor* biasTensor = hasBias ? inputs[2] : nullptr;
    Tensor* tileBuffer = mTileBuffer.get();
    MemChunk* lists = &mCopyLists;
    const int listBytes = mCopyListBytes, listEntries = mCopyListEntries;
    const float* post = hasBias ? mPost.data() : nullptr;
    const int strideX = layout.strideX;
    mTaskCount = T;
    auto code = kvxResizeGated("Convolution", [&]() {
        // T + 1 bounds with a leading 0: the divider fills the entries from index 1, and thread t
        // works on [mEnds[t], mEnds[t + 1]).
        mEnds.assign((size_t)T + 1, 0);
        mPackEnds.assign((size_t)T + 1, 0);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }

    if (mTileConfig.parallelOverChannels) {
        // The unit of work must cover whole output blocks and whole weight panels, or two threads
        // would share one. With pack 4 and hP 8 a unit is 8 channels; 20 channels make 3 units,
        // the last with 4.
        const int block = std::max(pack, hP);
        const int blocks = updiv(oc, block);
        cpu->runtime()->divideByGroupWeights(blocks, mEnds.data() + 1);
        const int inputBlocks = layout.inputBlocks;
        // Runs once on the calling thread, which is why the thread index is ignored. For each tile
        // it builds the copy list, then fans out packing, then fans out multiplication. Both
        // stages share the single tile A and capture loop locals by reference, so this relies on
        // enqueue returning only after a stage has finished.
        return setTask([=](int) {
            const uint8_t* inputBase = input->host<uint8_t>();
            uint8_t* buffer = tileBuffer->host<uint8_t>();
            float* A = (float*)buffer;
            auto sources = (const float**)lists->ptr();
            // A list starts with room for listEntries source pointers at 8 bytes each, followed by
            // four int32 values per entry.
            auto entries = (int32_t*)(lists->ptr() + (size_t)8 * listEntries);
            const float* weight = weightTensor->host<float>();
            const float* bias = biasTensor == nullptr ? nullptr : biasTensor->host<float>();
            float* out = output->host<float>();
            for (int k = 0; k < tiles; ++k) {
                const int start = k * eP, n = std::min(eP, plane - start);
                auto filled = fillIm2ColCopyList(sources, entries, start, n, &layout, inputBase, bytes);
                // Clears the tile when the fill reports a need for it, and whenever lP is above 1,
                // because the depth rounded up to lRound has places that no input channel fills.
                if (filled.second || lP != 1) {
                    ::memset(A, 0, (size_t)sliceBytes);
                }
                // A packing unit is one channel block of one copy entry, numbered with the block
                // running fastest: with 3 input blocks, unit 7 is entry 2, block 1. The bounds are
                // recomputed for each tile because the entry count varies.
                const int units = filled.first * inputBlocks;
                cpu->runtime()->divideByGroupWeights(units, mPackEnds.data() + 1);
                enqueue(
                    [&](int t) {
                        for (int u = mPackEnds[t]; u < mPackEnds[t + 1]; ++u) {
                            const int entry = u / inputBlocks, c = u % inputBlocks;
                            const float* src = sources[entry] + (size_t)c * inputPlane * pack;
                            const int32_t* e = entries + 4 * entry;
                            // The entry is narrowed to a single channel block, so the last block
                            // may have fewer than pack channels: ic = 6 with pack 4 gives 4, then
                            // 2. The destination moves by c * pack depth rows of eP values to
                            // match.
                            int32_t el[4] = {e[0], std::min(pack, ic - c * pack), e[2], e[3]};
                            int32_t info[4] = {1, inputPlane, eP, strideX};
                            core->packMatMulA()(A + (size_t)c * pack * eP, &src, info, el);
                        }
                    },
                    T);
                enqueue(
                    [&](int t) {
                        // Each thread changes the channel count in its own copy, since parameters
                        // is shared by all threads.
                        size_t p[6];
                        ::memcpy(p, parameters, sizeof(p));
                        for (int i = mEnds[t]; i < mEnds[t + 1]; ++i) {
                            const int ocStart = i * block;
                            p[2] = (size_t)std::min(block, oc - ocStart);
                            // Output is addressed by channel block, then position; weights by
                            // panel of hP * lRound floats. For ocStart = 8, hP = 8 and lRound = 27
                            // the weights start at float 216.
                            float* C = out + ((size_t)(ocStart / pack) * plane + start) * pack;
                            const float* B = weight + (size_t)(ocStart / hP) * hP * lRound;
                            const float* b = bias == nullptr ? nullptr : bias + ocStart;
                            if (n == eP) {
                                core->matMulTile()(C, A, B, p, post, b);
                            } else {
                                core->matMulRemain()(C, A, B, n, p, post, b);
                            }
                        }
                    },
                    T);
            }
        });
    }
    // Tile split: each thread has its own tile slice and copy list and writes a separate range of
    // positions for all output channels, so threads need no ordering between them.
    cpu->runtime()->divideByGroupWeights(tiles, mEnds.data() + 1);
    return setTask([=](int t) {
        const uint8_t* inputBase = input->host<uint8_t>();
        float* A = (float*)(tileBuffer->host<uint8_t>() + (size_t)t * sliceBytes);
        uint8_t* list = lists->ptr() + (size_t)t * listBytes;
        auto sources = (const float**)list;
        auto entries = (int32_t*)(list + (size_t)8 * listEntries);
        const float* weight = weightTensor->host<float>();
        const float* bias = biasTensor == nullptr ? nullptr : biasTensor->host<float>();
        float* out = output->host<float>();
        for (int k = mEnds[t]; k < mEnds[t + 1]; ++k) {
            const int start = k * eP, n = std::min(eP, plane - start);
            auto filled = fillIm2ColCopyList(sources, entries, start, n, &layout, inputBase, bytes);
            if (filled.second || lP != 1) {
                ::memset(A, 0, (size_t)sliceBytes);
            }
            // A tile whose windows hold no input yields no entries. Packing is skipped, but the
            // multiplication still runs because the output positions have to be written.
            if (filled.first > 0) {
                int32_t info[4] = {filled.first, inputPlane, eP, strideX};
                core->packMatMulA()(A, sources, info, entries);
            }
            float* C = out + (size_t)start * pack;
            if (n == eP) {
                core->matMulTile()(C, A, weight, parameters, post, bias);
            } else {
                // The last tile may hold fewer than eP positions, here n, and goes to the
                // remainder kernel. The tile keeps its eP-wide layout.
                core->matMulRemain()(C, A, weight, n, parameters, post, bias);
            }
        }
    });
}

namespace {
// Outputs 0..count-1 at o * stride - pad see window positions [f0, f1) of
// `kernel` (dilated) inside [0, size); consecutive outputs alike form one run.
void windowRuns(std::vector<DenseTiledConvolutionImpl::WindowRun>& runs, int count, int size, int kernel,
                int stride, int dilate, int pad, bool merge) {
    // Both bounds are ceilings of a distance divided by the dilation. For count 5, size 5, kernel
    // 3, stride 1 and pad 1, output 0 starts at -1 and sees [1, 3), outputs 1 to 3 see [0, 3), and
    // output 4 starts at 3 and sees [0, 2), giving three runs. The outer max makes a window wholly
    // outside the input empty rather than negative.
    runs.clear();
    for (int o = 0; o < count; ++o) {
        const int at = o * stride - pad;
        const int f0 = at >= 0 ? 0 : std::min(kernel, (-at + dilate - 1) / dilate);
        const int f1 = std::max(f0, at >= size ? 0 : std::min(kernel, (size - at + dilate - 1) / dilate));
        if (merge && !runs.empty() && runs.back().f0 == f0 && runs.back().f1 == f1) {
            ++runs.back().count;
        } else {
            runs.push_back({o, 1, f0, f1});
        }
    }
}
} // namespace

// Plans the shallow-input path, which reads the input directly and so needs neither tile buffer
// nor copy lists. Work is divided by output rows over the batch, and each row is cut into column
// runs that share the same window clipping.
ErrorCode DenseTiledConvolutionImpl::resizeSmallDepth(const std::vector<Tensor*>& inputs,
                                                      const std::vector<Tensor*>& outputs) {
    auto cpu = cpuBackend();
    auto core = cpu->coreFunctions();
    const int T = cpu->runtime()->threadNumber();
    auto input = inputs[0];
    auto output = outputs[0];
    const int ic = input->channel(), oc = output->channel(), batch = output->batch();
    const int iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
    const int kx = mCommon->kernelX(), ky = mCommon->kernelY();
    const int sx = mCommon->strideX(), sy = mCommon->strideY(), dx = mCommon->dilateX(), dy = mCommon->dilateY();
    windowRuns(mColumnRuns, ow, iw, kx, sx, dx, mPadX, true);
    // Rows are not merged, so that mRowParts can be indexed directly by the output row.
    windowRuns(mRowParts, oh, ih, ky, sy, dy, mPadY, false);
    // Clears any channel split left from an earlier resize; execute must send this task to the
    // pool.
    mTileConfig = TileConfig{false, 0, 0, 0, 0.0f};
    mPost = makePostParams();
    mTaskCount = T;
    auto code = kvxResizeGated("Convolution", [&]() {
        mEnds.assign((size_t)T + 1, 0);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    cpu->runtime()->divideByGroupWeights(batch * oh, mEnds.data() + 1);
    const int L = ic * kx * ky;
    // Strides here count floats, not bytes, hence the factor 4 for a pixel and 8 for a weight
    // panel. The zeros and null pointers are placeholders that the task fills in its own copy.
    SmallDepthConvParam base = {0, (size_t)sx * 4, 0, 0, (size_t)kx, (size_t)dx * 4, (size_t)dy * iw * 4, (size_t)ic,
                                (size_t)updiv(oc, 4), (size_t)ow * oh * batch * 4, (size_t)L * 8, nullptr, nullptr};
    Tensor* weightTensor = inputs[1];
    Tensor* biasTensor = inputs[2];
    const float* post = mPost.data();
    const int padX = mPadX, padY = mPadY;
    auto kernel = core->smallDepthConvLine();
    return setTask([=](int t) {
        const float* in = input->host<float>();
        const float* weight = weightTensor->host<float>();
        float* out = output->host<float>();
        SmallDepthConvParam p = base;
        p.bias = biasTensor->host<float>();
        p.post = post;
        for (int r = mEnds[t]; r < mEnds[t + 1]; ++r) {
            const int b = r / oh, y = r % oh;
            const WindowRun& row = mRowParts[y];
            // First input row the clipped window really reads: y = 0 with padY = 1 has f0 = 1,
            // giving row 0 instead of -1.
            const int iy = y * sy - padY + row.f0 * dy;
            for (const WindowRun& run : mColumnRuns) {
                p.width = (size_t)run.count;
                p.fw = (size_t)(run.f1 - run.f0);
                p.fh = (size_t)(row.f1 - row.f0);
                // An empty window reads nothing: keep the pointer inside the input.
                const bool reads = p.fw > 0 && p.fh > 0;
                const size_t pixel =
                    reads ? ((size_t)b * ih + iy) * iw + (size_t)(run.start * sx - padX + run.f0 * dx) : 0;
                // The weight pointer skips the clipped kernel positions: with f0 = 1 in both
                // directions, kx = 3 and ic = 3 it moves by (3 + 1) * 3 * 8 = 96 floats. The
                // kernel is called for empty windows too, with zero window sizes.
                kernel(out + (((size_t)b * oh + y) * ow + run.start) * 4, in + pixel * 4,
                       weight + (reads ? (size_t)(row.f0 * kx + run.f0) * ic * 8 : 0), &p);
            }
        }
    });
}

ErrorCode DenseTiledConvolutionImpl::onExecute(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
    // Without a task from a resize there is nothing to run, and this counts as success.
    if (!mTask) {
        return ERROR_NONE;
    }
    if (mTileConfig.parallelOverChannels) {
        // Its stages fan out over the pool themselves.
        mTask(0);
        return ERROR_NONE;
    }
    enqueue(mTask, mTaskCount);
    return ERROR_NONE;
}

// Packs constant weights once into static storage. The output channel count is taken from biasSize
// and the input channel count is derived from the weight count, so both sizes must be exact. On
// failure constructedOk is false and mImpl stays unset, so the object must not be resized or
// executed.
DenseTiledConvolution::DenseTiledConvolution(const Convolution2DCommon* common, Backend* backend, const float* weight,
                                             size_t weightSize, const float* bias, size_t biasSize)
    : TiledConvolutionBase(backend, bias, (int)biasSize) {
    if (!constructedOk) {
        return;
    }
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int kernelSize = common->kernelX() * common->kernelY();
    const size_t oc = biasSize;
    // The order matters: the zero checks come first and protect the modulo from dividing by zero.
    if (oc == 0 || kernelSize <= 0 || weight == nullptr || weightSize % (oc * kernelSize) != 0 ||
        weightSize == 0) {
        KVX_ERROR("Convolution weights (%zu) do not fit %zu output channels of a %dx%d kernel\n", weightSize, oc,
                  common->kernelX(), common->kernelY());
        constructedOk = false;
        return;
    }
    // For example, 1728 weights with 64 outputs and a 3x3 kernel give 1728 / 64 / 9 = 3 input
    // channels.
    const int ic = (int)(weightSize / oc / kernelSize);
    const int L = ic * kernelSize;
    const int outputBlocks = updiv((int)oc, hP), depthBlocks = updiv(L, lP);
    mResource->weight.reset(Tensor::createDevice<float>({outputBlocks, depthBlocks, hP * lP}));
    if (!backend->onAcquireBuffer(mResource->weight.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Not Enough Memory\n");
        constructedOk = false;
        return;
    }
    mResource->outputBlocks = outputBlocks;
    mResource->depthBlocks = depthBlocks;
    mResource->depthPack = lP;
    mResource->outputPack = hP;
    std::vector<float> transposed(weightSize);
    packWeightsTransposed(transposed.data(), weight, ic, (int)oc, kernelSize, core);
    // src: oc-(k-ic)  dst: oc/8-(k-ic)-8
    core->packMatMulB()(mResource->weight->host<float>(), transposed.data(), oc, L, true);
    mImpl = std::make_shared<DenseTiledConvolutionImpl>(common, backend);
}

// Shares the already packed weights and bias, but creates its own implementation, because scratch,
// thread bounds and task belong to one execution.
DenseTiledConvolution::DenseTiledConvolution(std::shared_ptr<ConvolutionResource> resource,
                                             const Convolution2DCommon* common, Backend* backend)
    : TiledConvolutionBase(std::move(resource), backend) {
    mImpl = std::make_shared<DenseTiledConvolutionImpl>(common, backend);
}

ErrorCode DenseTiledConvolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Replaces the caller's inputs with the source plus the packed weights and bias. Execute
    // passes this stored list and ignores its own inputs argument.
    mInputs = {inputs[0], mResource->weight.get(), mResource->bias.get()};
    return mImpl->onResize(mInputs, outputs);
}

ErrorCode DenseTiledConvolution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    return mImpl->onExecute(mInputs, outputs);
}

bool DenseTiledConvolution::onClone(Backend* bn, const Op* op, Execution** dst) {
    bool result;
    auto common = cloneTarget(constructedOk, op, dst, &result);
    // A null result means there is no clone to build and the answer to return is already in
    // result.
    if (common == nullptr) {
        return result;
    }
    auto clone = new DenseTiledConvolution(mResource, common, bn);
    // Only a starting value: the clone's own resize chooses the split again.
    clone->mImpl->setTileConfig(mImpl->tileConfig());
    *dst = clone;
    return true;
}

MultiInputTiledConvolution::MultiInputTiledConvolution(const Convolution2DCommon* common, Backend* backend)
    : Execution(backend), mImpl(std::make_shared<DenseTiledConvolutionImpl>(common, backend)) {
}

// Checks the weight input, laid out as output channels, input channels, then kernel dimensions,
// and reserves memory for its packed form. The order of acquire and release around the
// implementation's resize decides which buffers may share memory.
ErrorCode MultiInputTiledConvolution::onResize(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    auto weight = inputs[1];
    if (weight->dimensions() < 2 || weight->length(0) != outputs[0]->channel()) {
        KVX_ERROR("Convolution weight input of %d output channels does not fit output of %d\n",
                  weight->dimensions() > 0 ? weight->length(0) : 0, outputs[0]->channel());
        return ERROR_INVALID_VALUE;
    }
    mInputChannels = weight->length(1);
    // Stays 1 for a two-dimensional weight, which is then treated as a 1x1 kernel.
    mKernelSize = 1;
    for (int i = 2; i < weight->dimensions(); ++i) {
        mKernelSize *= weight->length(i);
    }
    mOutputCount = outputs[0]->channel();
    if (mInputChannels != inputs[0]->channel()) {
        KVX_ERROR("Convolution weight input of %d input channels does not fit input of %d\n", mInputChannels,
                  inputs[0]->channel());
        return ERROR_INVALID_VALUE;
    }
    const int L = mInputChannels * mKernelSize;
    mPackedWeight.reset(Tensor::createDevice<float>({updiv(mOutputCount, hP), updiv(L, lP), hP * lP}));
    mTransposedWeight.reset(Tensor::createDevice<float>({L * mOutputCount}));
    if (!cpu->onAcquireBuffer(mPackedWeight.get(), Backend::STORAGE_DYNAMIC) ||
        !cpu->onAcquireBuffer(mTransposedWeight.get(), Backend::STORAGE_DYNAMIC)) {
        return ERROR_OUT_OF_MEMORY;
    }
    mPaddedBias.reset();
    const int pack = core->pack;
    // A bias is used in place only if it fills whole blocks of pack and covers the outputs. For 6
    // outputs and pack 4, a bias of 8 floats passes, while one of 6 is copied into a padded tensor
    // of 8. A missing bias also gets the padded tensor, so the implementation always receives
    // three inputs.
    if (inputs.size() > 2 && (int)(inputs[2]->usize() / sizeof(float)) % pack == 0 && (int)(inputs[2]->usize() / sizeof(float)) >= mOutputCount) {
        mImplInputs = {inputs[0], mPackedWeight.get(), inputs[2]};
    } else {
        mPaddedBias.reset(Tensor::createDevice<float>({updiv(mOutputCount, pack) * pack}));
        if (!cpu->onAcquireBuffer(mPaddedBias.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        mImplInputs = {inputs[0], mPackedWeight.get(), mPaddedBias.get()};
    }
    // The transposed weights are needed only until packing ends, before the implementation runs,
    // so its scratch may reuse their memory. The packed weights and padded bias are read while it
    // runs and are therefore released only after its resize.
    cpu->onReleaseBuffer(mTransposedWeight.get(), Backend::STORAGE_DYNAMIC);
    auto code = mImpl->onResize(mImplInputs, outputs);
    cpu->onReleaseBuffer(mPackedWeight.get(), Backend::STORAGE_DYNAMIC);
    if (mPaddedBias != nullptr) {
        cpu->onReleaseBuffer(mPaddedBias.get(), Backend::STORAGE_DYNAMIC);
    }
    return code;
}

ErrorCode MultiInputTiledConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    // The padded bias lives in reusable memory, so it is cleared and refilled on each run.
    // Channels beyond the supplied bias, or all of them if there is none, get zero.
    if (mPaddedBias != nullptr) {
        auto dst = mPaddedBias->host<float>();
        ::memset(dst, 0, (size_t)(mPaddedBias->usize() / sizeof(float)) * sizeof(float));
        if (inputs.size() > 2) {
            ::memcpy(dst, inputs[2]->host<float>(),
                     sizeof(float) * (size_t)std::min((int)(inputs[2]->usize() / sizeof(float)), mOutputCount));
        }
    }
    // Weights may differ from run to run and the packed copy does not persist, so both packing
    // steps are repeated each time, transposition first because the panel packing reads its
    // result.
    packWeightsTransposed(mTransposedWeight->host<float>(), inputs[1]->host<float>(), mInputChannels, mOutputCount,
                          mKernelSize, core);
    core->packMatMulB()(mPackedWeight->host<float>(), mTransposedWeight->host<float>(), mOutputCount,
                      mInputChannels * mKernelSize, true);
    return mImpl->onExecute(mImplInputs, outputs);
}

} // namespace VostraKVX
