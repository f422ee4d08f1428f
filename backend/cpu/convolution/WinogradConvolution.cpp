/*
 * Runs float convolutions with Winograd's method on channel-packed data. bestUnit estimates which
 * tile size beats the direct form; the constructor then transforms the weights once and picks the
 * kernels for that size. onResize fixes the tile grid, acquires the per-thread scratch and splits
 * tiles and output channel groups into parts, so it must run before onExecute and again when
 * shapes change. onExecute first has _tileTask take blocks of up to eP tiles through source
 * transform, matrix products and destination transform, then adds the bias and clamps in place.
 * Clones share the weights but get their own scratch.
 */
#include "backend/cpu/convolution/WinogradConvolution.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/WinogradGenerater.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Scratch and weight tensors are declared in bytes with the element size as their last dimension,
// so stride(0) is a byte offset whatever the element type.
const halide_type_t kByteType(halide_type_uint, 8, 1);

// A matMulBytes of 0 means the matrix multiply works on the same element size as the tensors.
inline int matBytesOf(const CPUKernelTable* core) {
    return core->matMulBytes != 0 ? core->matMulBytes : core->bytes;
}

} // namespace

// Padding is not tested here, because _tileTask fills window parts outside the image with zeros.
bool WinogradConvolutionBase::canUse(const Convolution2DCommon* common) {
    return common->kernelX() == common->kernelY() && common->kernelY() >= 2 && common->strideX() == 1 &&
           common->strideY() == 1 && common->dilateX() == 1 && common->dilateY() == 1;
}

// Returns the unit with the highest ratio of direct cost to Winograd cost, or 0 when no unit
// reaches a ratio of 1. For k = 3, unit 2 and 64 channels on both sides, a tile costs (96 + 32 *
// 64) * 64 + 128 * 64 = 145408 against 18 * 4 * 64 * 64 = 294912 for the direct form, a ratio of
// about 2.03.
WinogradChoice WinogradConvolutionBase::bestUnit(const Convolution2DCommon* common, const Tensor* input,
                                                 const Tensor* output, int threadNumber, Backend* backend,
                                                 const TileConfig& tile) {
    WinogradChoice choice;
    choice.tile = TileConfig{false, 1, 1, 1, 0.0f};
    choice.unit = 0;
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int hint = backend->ownerRuntime()->getHints().hint3Value;
    const int ow = output->width(), oh = output->height(), oc = output->channel();
    const int ic = input->channel();
    const int k = common->kernelY();
    const int threads = std::max(threadNumber, 1);
    const int tilesPerThread = (ow * oh + threads - 1) / threads;
    // The unit is bounded by the side of a square holding one thread's share of the output: 56 x
    // 56 pixels on 4 threads give 784 per thread, side 28, capped to 8. With a hint other than 3,
    // unit 2 is the sole candidate.
    int maxUnit = std::min((int)sqrtf((float)tilesPerThread), 8);
    if (maxUnit <= 2 || hint != 3) {
        maxUnit = 2;
    }
    const bool alpha8 = matBytesOf(core) > 3;
    const float plane = (float)oh * (float)ow;
    // The product is formed in double because the integer product of kernel, plane and channels
    // could overflow an int.
    const float originCost = (float)((double)k * k * plane * 2 * ic * oc);
    float bestRate = 0.0f;
    int best = 0;
    for (int unit = 2; unit <= maxUnit; ++unit) {
        const int alpha = unit + k - 1;
        // Alpha is limited to 4, 6 or 8, and 8 needs matrix elements wider than 3 bytes. For k = 3
        // this leaves units 2, 4 and 6. The test also keeps alpha a valid index into the 9 entries
        // of funcs.
        if (!(alpha == 4 || alpha == 6 || (alpha == 8 && alpha8))) {
            continue;
        }
        WinoDestTransformFn funcs[9];
        core->chooseWinoDestUnrollTransform()(funcs, 9, alpha, unit);
        if (funcs[alpha] == nullptr) {
            continue;
        }
        const float a = (float)alpha, u = (float)unit;
        const float tileCost = ((a + u) * u * 2.0f * a + 2.0f * a * a * (float)ic) * (float)oc + 2.0f * a * a * a * (float)ic;
        // Tile counts are rounded up, so a tile cut by the border is charged in full and small
        // outputs favour small units.
        const float cost = tileCost * (float)((oh + unit - 1) / unit) * (float)((ow + unit - 1) / unit);
        const float rate = originCost / cost;
        // The strict comparison keeps the smaller unit on a tie.
        if (rate > bestRate) {
            bestRate = rate;
            best = unit;
        }
    }
    choice.unit = bestRate >= 1.0f ? best : 0;
    return choice;
}

WinogradConvolutionBase* WinogradConvolutionBase::create(const Convolution2DCommon* common, const Tensor* input,
                                                         const Tensor* output, Backend* backend, const float* weight,
                                                         size_t weightSize, const float* bias, size_t biasSize,
                                                         WinogradChoice choice) {
    // A failed construction still yields a non-null object, so the caller has to check
    // constructedOk before using it.
    return new PackedWinogradConvolution(common, input, output, backend, weight, weightSize, bias, biasSize, choice);
}

PackedWinogradConvolution::PackedWinogradConvolution(const Convolution2DCommon* common, const Tensor* input,
                                                     const Tensor* output, Backend* backend, const float* weight,
                                                     size_t weightSize, const float* bias, size_t biasSize,
                                                     WinogradChoice choice)
    : WinogradConvolutionBase(common, backend) {
    auto cpu = static_cast<CPUBackend*>(backend);
    auto core = cpu->coreFunctions();
    mUnit = choice.unit;
    mResource.reset(new ConvolutionResource);
    mResource->backend = backend;
    mDestTransforms.reset(new std::vector<WinoDestTransformFn>(9, nullptr));
    const int k = common->kernelY();
    mOc = output->channel(), mIc = input->channel();
    // One channel count for the weights, the bias and the tensors.
    if (mUnit < 2 || k < 2 || weightSize != (size_t)mOc * mIc * k * k || biasSize != (size_t)mOc || weight == nullptr) {
        KVX_ERROR("Winograd convolution: %zu weights and %zu biases for %d x %d channels of %dx%d, unit %d\n",
                  weightSize,
               biasSize, mOc, mIc, k, k, mUnit);
        constructedOk = false;
        return;
    }
    if (!mResource->copyBias(bias, (int)biasSize)) {
        KVX_ERROR("Not Enough Memory\n");
        constructedOk = false;
        return;
    }
    // The weights are transformed with G at points 0, 1, -1, 2, -2 and so on, with the divisors
    // moved into G. The source and destination kernels taken from core must use the same points
    // and scaling, or the products do not transform back to a convolution.
    Math::WinogradGenerater generator(mUnit, k, 1.0f, true);
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    mAlpha = mUnit + k - 1;
    // This kernel may be null: _tileTask then uses the two-pass source transform, which is why the
    // check below leaves it out.
    mSourcePackTransform = core->chooseWinoSourcePackTransform()(mAlpha, mAlpha, eP, lP, core->pack);
    mSourceTransform = core->chooseWinoSourceTransform()(mAlpha, mAlpha);
    // The table is indexed by how many lines one call handles: entry mAlpha serves the first
    // destination pass, and the entries up to mUnit serve the second, where the bottom edge can
    // leave fewer rows.
    core->chooseWinoDestUnrollTransform()(mDestTransforms->data(), 9, mAlpha, mUnit);
    if (mSourceTransform == nullptr || (*mDestTransforms)[mAlpha] == nullptr) {
        KVX_ERROR("Winograd convolution: no transforms for alpha %d, unit %d\n", mAlpha, mUnit);
        constructedOk = false;
        return;
    }
    // Needs mAlpha, mIc and mOc, so it comes after they are set.
    _allocScratch(cpu->runtime()->threadNumber());
    mTransformA = generator.matrixA();
    mTransformB = generator.matrixB();
    std::unique_ptr<Tensor> view(
        Tensor::create({mOc, mIc, k, k}, halide_type_of<float>(), (void*)weight, Tensor::DIMENSION_NCHW));
    auto tw = generator.allocTransformWeight(view.get(), lP, hP, true);
    if (view == nullptr || tw == nullptr || tw->host<float>() == nullptr) {
        KVX_ERROR("Winograd convolution: no memory for the transformed weights\n");
        constructedOk = false;
        return;
    }
    auto shape = tw->shape();
    // The extra dimension turns the float shape into a byte shape, so stride(0) gives the bytes
    // between two positions that _tileTask steps by.
    shape.push_back(matBytesOf(core));
    mResource->weight.reset(Tensor::createDevice(shape, kByteType, Tensor::DIMENSION_NHWC));
    constructedOk = backend->onAcquireBuffer(mResource->weight.get(), Backend::STORAGE_STATIC);
    if (!constructedOk) {
        return;
    }
    // src: oc-ic-k-k  dst: alpha^2-oc/hP-ic/lP-lP-hP, the right operand per position.
    generator.transformWeight(tw.get(), view.get(), true);
    ::memcpy(mResource->weight->host<uint8_t>(), tw->host<uint8_t>(), tw->usize());
    mPostParameters = makePostParams();
}

// Shares the transformed weights, matrices and kernel table through shared pointers instead of
// computing them again. Scratch is sized for the new backend, and the tile grid stays at zero
// until onResize runs on the clone.
PackedWinogradConvolution::PackedWinogradConvolution(const PackedWinogradConvolution& from,
                                                     const Convolution2DCommon* common, Backend* backend)
    : WinogradConvolutionBase(common, backend) {
    mResource = from.mResource;
    mTransformA = from.mTransformA;
    mTransformB = from.mTransformB;
    mDestTransforms = from.mDestTransforms;
    mSourceTransform = from.mSourceTransform;
    mSourcePackTransform = from.mSourcePackTransform;
    mPostParameters = from.mPostParameters;
    mUnit = from.mUnit, mAlpha = from.mAlpha, mIc = from.mIc, mOc = from.mOc;
    _allocScratch(static_cast<CPUBackend*>(backend)->runtime()->threadNumber());
}

// Describes the three scratch tensors without acquiring memory, which onResize does. Channel
// counts are rounded up to whole packs: 6 channels with a pack of 4 take 2 groups.
void PackedWinogradConvolution::_allocScratch(int threads) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int pack = core->pack, bytes = core->bytes;
    const int ic4 = (mIc + pack - 1) / pack, oc4 = (mOc + pack - 1) / pack;
    const int a2 = mAlpha * mAlpha;
    // One block's transformed sources (ic4 groups) are followed by its products (oc4 groups), for
    // a2 positions of up to eP tiles.
    mTileBuffer.reset(Tensor::createDevice({threads, eP, ic4 + oc4, a2 * pack, bytes}, kByteType,
                                           Tensor::DIMENSION_NHWC));
    // The leading 1 is a single window, s0 in _tileTask; the other eP * ic4 windows form s1 and
    // hold the first pass of a whole block.
    mTransformBuffer.reset(Tensor::createDevice({threads, 1 + eP * ic4, a2, pack, bytes}, kByteType,
                                                Tensor::DIMENSION_NHWC));
    // Room for mAlpha packed left operands, since the fused path packs a full line of positions
    // before multiplying.
    mGemmBuffer.reset(Tensor::createDevice({threads, mAlpha, ic4 * pack * eP, bytes}, kByteType,
                                           Tensor::DIMENSION_NHWC));
}

ErrorCode PackedWinogradConvolution::onResize(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto input = inputs[0];
    auto output = outputs[0];
    if (!packedChannels(input, output, "Winograd convolution")) {
        return ERROR_INVALID_VALUE;
    }
    // Weights and scratch were sized for mIc and mOc, so other channel counts cannot be served by
    // this object.
    if (input->channel() != mIc || output->channel() != mOc || input->batch() != output->batch()) {
        KVX_ERROR("Winograd convolution: input of %d and output of %d channels for weights of %d -> %d\n",
               input->channel(), output->channel(), mIc, mOc);
        return ERROR_INVALID_VALUE;
    }
    const int threads = cpu->runtime()->threadNumber();
    // The thread count may differ from the one at construction, so the outer dimension is set
    // again and the strides are then recomputed, because _tileTask finds its slice through
    // stride(0).
    for (auto t : {mTileBuffer.get(), mGemmBuffer.get(), mTransformBuffer.get()}) {
        t->setLength(0, threads);
    }
    TensorUtils::setLinearLayout(mTileBuffer.get());
    TensorUtils::setLinearLayout(mGemmBuffer.get());
    TensorUtils::setLinearLayout(mTransformBuffer.get());
    // All three are acquired before the first release, so they cannot be given the same memory
    // although one task uses them together.
    bool ok = backend()->onAcquireBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC);
    ok = ok && backend()->onAcquireBuffer(mGemmBuffer.get(), Backend::STORAGE_DYNAMIC);
    ok = ok && backend()->onAcquireBuffer(mTransformBuffer.get(), Backend::STORAGE_DYNAMIC);
    backend()->onReleaseBuffer(mTileBuffer.get(), Backend::STORAGE_DYNAMIC);
    backend()->onReleaseBuffer(mTransformBuffer.get(), Backend::STORAGE_DYNAMIC);
    backend()->onReleaseBuffer(mGemmBuffer.get(), Backend::STORAGE_DYNAMIC);
    if (!ok) {
        return ERROR_OUT_OF_MEMORY;
    }
    // Matrix A has alpha rows and unit columns, so both sizes can be read back from it.
    mUnit = mTransformA->length(1);
    mAlpha = mTransformA->length(0);
    mBatch = input->batch(), mIw = input->width(), mIh = input->height();
    mOw = output->width(), mOh = output->height();
    // Rounded up so the last tile may be partial: width 7 with unit 4 gives 2 tiles, the second
    // with 3 valid columns.
    mWUnit = (mOw + mUnit - 1) / mUnit;
    mHUnit = (mOh + mUnit - 1) / mUnit;
    mTiles = mWUnit * mHUnit * mBatch;
    auto code = kvxResizeGated("Winograd convolution", [&]() {
        // Entry 0 stays 0 and the split is written from entry 1 on, so part p owns the range from
        // ends[p] up to but excluding ends[p + 1].
        mTileEnds.assign(threads + 1, 0);
        mBiasEnds.assign(threads + 1, 0);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    cpu->runtime()->divideByGroupWeights(mTiles, mTileEnds.data() + 1);
    mTileTaskParts = threads;
    const int oc4 = (mOc + core->pack - 1) / core->pack;
    cpu->runtime()->divideByGroupWeights(oc4, mBiasEnds.data() + 1);
    mBiasTaskParts = threads;
    return ERROR_NONE;
}

// Handles one part's tiles. Parts can run at the same time because each writes to its own scratch
// slice and to the output pixels of its own tiles; an empty range returns at once.
void PackedWinogradConvolution::_tileTask(int part, const float* input, float* output) const {
    const int start = mTileEnds[part], end = mTileEnds[part + 1];
    if (start >= end) {
        return;
    }
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int pack = core->pack, bytes = core->bytes;
    const int ic = mIc, oc = mOc, ic4 = (ic + pack - 1) / pack, oc4 = (oc + pack - 1) / pack;
    const int alpha = mAlpha, unit = mUnit, a2 = alpha * alpha;
    const int iw = mIw, ih = mIh, ow = mOw, oh = mOh, batch = mBatch, wUnit = mWUnit, hUnit = mHUnit;
    const int padX = mPadX, padY = mPadY;
    float* tb = (float*)(mTileBuffer->host<uint8_t>() + (size_t)part * mTileBuffer->stride(0));
    float* s0 = (float*)(mTransformBuffer->host<uint8_t>() + (size_t)part * mTransformBuffer->stride(0));
    float* s1 = s0 + a2 * pack;
    float* g = (float*)(mGemmBuffer->host<uint8_t>() + (size_t)part * mGemmBuffer->stride(0));
    const uint8_t* weight = mResource->weight->host<uint8_t>();
    const size_t positionBytes = (size_t)mResource->weight->stride(0);
    // Size of the short last block, 0 if there is none: 50 tiles with eP = 16 make three full
    // blocks and xR = 2.
    const int xR = (end - start) % eP;
    // The fourth entry is the byte distance between output channel groups in M. A full block uses
    // eP tiles there and a short one xR, matching the [oc4][xC][pack] layout read by the
    // destination transform.
    const size_t parameter[6] = {(size_t)xR * bytes, (size_t)ic, (size_t)oc, (size_t)eP * pack * bytes, 0, 0};
    const size_t parameterRemain[6] = {(size_t)xR * bytes, (size_t)ic, (size_t)oc, (size_t)xR * pack * bytes, 0, 0};
    const size_t inPlane = (size_t)iw * ih * batch * pack, outPlane = (size_t)ow * oh * batch * pack;
    const auto& dest = *mDestTransforms;

    for (int x = start; x < end; x += eP) {
        const int xC = std::min(eP, end - x);
        // The fused path writes the packed operand directly and skips packMatMulA, so it needs a
        // full block, the combined kernel and matrix elements of the tensor's own type.
        const bool fused = xC == eP && mSourcePackTransform != nullptr && core->matMulBytes == 0;
        // Walks the block's tiles in order: slot s, tile (n, ty, tx).
        auto forEachTile = [&](auto&& body) {
            int remaining = xC, s = 0;
            for (int oyb = x / wUnit; remaining > 0; ++oyb) {
                // Just the first row can start in its middle. With wUnit = 5, x = 8 and xC = 4,
                // the walk visits columns 3 and 4 of row 1, then columns 0 and 1 of row 2.
                const int ox = oyb == x / wUnit ? x % wUnit : 0;
                const int step = std::min(wUnit - ox, remaining);
                // Tile rows are numbered through all batches, so dividing by hUnit separates the
                // batch from the row inside it.
                const int n = oyb / hUnit, ty = oyb % hUnit;
                for (int i = 0; i < step; ++i, ++s) {
                    body(s, n, ty, ox + i);
                }
                remaining -= step;
            }
        };
        // Source transform.
        forEachTile([&](int s, int n, int ty, int tx) {
            const int srcY = ty * unit - padY, srcX = tx * unit - padX;
            // A window wholly in the padding has no rows or columns to copy (end clamped to start).
            const int sy = std::max(srcY, 0) - srcY, ey = std::max(std::min(srcY + alpha, ih) - srcY, sy);
            // The range is relative to the window. With unit 2, alpha 4, padX 1 and iw 7, tile 0
            // starts at -1 and copies columns 1 to 3, while tile 3 starts at 5 and copies columns
            // 0 and 1.
            const int sx = std::max(srcX, 0) - srcX, ex = std::max(std::min(srcX + alpha, iw) - srcX, sx);
            const bool whole = ey - sy == alpha && ex - sx == alpha;
            for (int z = 0; z < ic4; ++z) {
                const float* origin = input + z * inPlane;
                // Signed, because a window in the padding starts at a negative coordinate. The
                // rows of batch n follow those of batch n - 1 within one channel plane.
                const ptrdiff_t windowOffset = ((ptrdiff_t)(n * ih + srcY) * iw + srcX) * pack;
                const float* source;
                size_t lineStride;
                // A window fully inside the image is read in place; otherwise it is rebuilt in s0,
                // which must be cleared first because it still holds earlier data.
                if (whole) {
                    source = origin + windowOffset;
                    lineStride = (size_t)iw * pack;
                } else {
                    ::memset(s0, 0, (size_t)a2 * pack * sizeof(float));
                    for (int r = sy; r < ey; ++r) {
                        ::memcpy(s0 + (r * alpha + sx) * pack, origin + windowOffset + ((ptrdiff_t)r * iw + sx) * pack,
                                 (size_t)(ex - sx) * pack * sizeof(float));
                    }
                    source = s0;
                    lineStride = (size_t)alpha * pack;
                }
                if (fused) {
                    // Transforms one axis for slot s; mSourcePackTransform does the other axis
                    // once all tiles of the block are in s1.
                    mSourceTransform(source, s1 + ((size_t)z * a2 * eP + s) * pack, lineStride, (size_t)eP * pack,
                                     pack, (size_t)eP * pack * alpha);
                } else {
                    mSourceTransform(source, s1, lineStride, pack, pack, (size_t)alpha * pack);
                    // The second pass spreads the positions ic4 * xC * pack apart, so all tiles
                    // and channels of one position lie together as a matrix operand.
                    mSourceTransform(s1, tb + ((size_t)z * xC + s) * pack, (size_t)alpha * pack,
                                     (size_t)ic4 * xC * pack, pack, (size_t)alpha * ic4 * xC * pack);
                }
            }
        });
        // Position-wise products: M is [alpha^2][oc4][xC][pack].
        float* m = tb + (size_t)a2 * ic4 * xC * pack;
        if (fused) {
            for (int j = 0; j < alpha; ++j) {
                for (int z = 0; z < ic4; ++z) {
                    // Gathers line j of all channel groups and leaves alpha packed operands in g,
                    // one for each r, which are multiplied with the weights of position r * alpha
                    // + j.
                    mSourcePackTransform(s1 + ((size_t)z * a2 * eP + (size_t)j * alpha * eP) * pack,
                                         g + (size_t)z * eP * pack, (size_t)eP * pack * ic4);
                }
                for (int r = 0; r < alpha; ++r) {
                    const int p = r * alpha + j;
                    core->matMulTile()(m + (size_t)p * oc4 * eP * pack, g + (size_t)r * ic4 * pack * eP,
                                     (const float*)(weight + p * positionBytes), parameter, nullptr, nullptr);
                }
            }
        } else {
            for (int p = 0; p < a2; ++p) {
                const float* sources[1] = {tb + (size_t)p * ic4 * xC * pack};
                const int32_t info[4] = {1, xC, xC, 1};
                const int32_t el[4] = {xC, ic, 0, 0};
                // Packs one source of xC tiles by ic channels. The product is taken at once, so
                // the next position can overwrite g.
                core->packMatMulA()(g, sources, info, el);
                const float* wp = (const float*)(weight + p * positionBytes);
                if (xC == eP) {
                    core->matMulTile()(m + (size_t)p * oc4 * xC * pack, g, wp, parameter, nullptr, nullptr);
                } else {
                    // Just the last block can be short, so xC equals the xR that parameterRemain
                    // was built with.
                    core->matMulRemain()(m + (size_t)p * oc4 * xC * pack, g, wp, (size_t)xC, parameterRemain, nullptr,
                                       nullptr);
                }
            }
        }
        // Destination transform; tiles cut by the right edge go through S1.
        forEachTile([&](int s, int n, int ty, int tx) {
            const int dstY = ty * unit, dstX = tx * unit;
            // Counts the rows and columns inside the output: oh = 7 with unit 4 gives vr = 3 for
            // the second tile row. Both are at least 1 because the grid is rounded up.
            const int vr = std::min(dstY + unit, oh) - dstY, vc = std::min(dstX + unit, ow) - dstX;
            for (int z = 0; z < oc4; ++z) {
                float* out = output + z * outPlane + ((size_t)(n * oh + dstY) * ow + dstX) * pack;
                // The first pass turns alpha lines of alpha values into alpha lines of unit values
                // in s0, undoing the vertical axis. By now the source data in s0 and s1 has been
                // used up, so both are free again.
                dest[alpha](m + ((size_t)z * xC + s) * pack, s0, 0, 0, (size_t)oc4 * xC * pack, (size_t)unit * pack,
                            (size_t)alpha * oc4 * xC * pack, pack);
                if (vc == unit) {
                    // Picking entry vr limits the rows written, but a row still gets unit columns,
                    // so direct output is possible just for tiles of full width.
                    dest[vr](s0, out, 0, 0, pack, (size_t)ow * pack, (size_t)unit * pack, pack);
                } else {
                    // Writing a cut tile straight to the output would run into the start of the
                    // next image row, which may belong to another part. It goes to s1 and vc
                    // columns are copied out.
                    dest[vr](s0, s1, 0, 0, pack, (size_t)unit * pack, (size_t)unit * pack, pack);
                    for (int r = 0; r < vr; ++r) {
                        ::memcpy(out + (size_t)r * ow * pack, s1 + (size_t)r * unit * pack,
                                 (size_t)vc * pack * sizeof(float));
                    }
                }
            }
        });
    }
}

// The second task set works on whole channel groups, not tiles, and reads what the first wrote, so
// it relies on the first enqueue having finished its parts.
ErrorCode PackedWinogradConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto runtime = cpu->runtime();
    const float* input = inputs[0]->host<float>();
    float* output = outputs[0]->host<float>();
    ThreadPool::enqueue(
        cpuTaskOf([this, input, output](int part) { _tileTask(part, input, output); }, mTileTaskParts),
        runtime->taskIndex(), runtime->enqueueThreads());
    const size_t plane = (size_t)mOw * mOh * mBatch * core->pack;
    const float* bias = mResource->bias->host<float>();
    const float* post = mPostParameters.data();
    auto biasClamp = core->addBiasClamp();
    const int pack = core->pack;
    const size_t width = (size_t)mOw * mOh * mBatch;
    const KVXGatedVector<int>& ends = mBiasEnds;
    ThreadPool::enqueue(cpuTaskOf(
                            [&ends, output, plane, bias, post, biasClamp, pack, width](int part) {
                                for (int dz = ends[part]; dz < ends[part + 1]; ++dz) {
                                    float* c = output + dz * plane;
                                    // Source and destination are the same plane. One call covers a
                                    // channel group across all batches, treated as a single line
                                    // of width pixels.
                                    biasClamp(c, c, bias + dz * pack, width, 0, 0, 1, post);
                                }
                            },
                            mBiasTaskParts),
                        runtime->taskIndex(), runtime->enqueueThreads());
    return ERROR_NONE;
}

// When cloneTarget gives no parameters there is nothing to build, and its result is passed on.
bool PackedWinogradConvolution::onClone(Backend* backend, const Op* op, Execution** dst) {
    bool result;
    auto common = cloneTarget(constructedOk, op, dst, &result);
    if (common == nullptr) {
        return result;
    }
    *dst = new PackedWinogradConvolution(*this, common, backend);
    return true;
}

} // namespace VostraKVX
