/*
 * Runs a float transposed convolution by cutting its kernel into stride phases, so that one large
 * strided kernel becomes several small stride-1 kernels. The constructor collects the taps of each
 * phase and packs them, in Winograd form for square sub-kernels; onResize checks the channels and
 * plans scratch per thread. onExecute walks the input as 3 x 3 tiles, eP tiles to a group:
 * computeGroup turns a group into a private tile block on the thread pool, then addGroup folds
 * that block into the shared output on the calling thread. Bias and clamp come last, once the
 * overlapping tiles are summed.
 */
#include "backend/cpu/convolution/DeconvolutionWithStride.hpp"

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <VostraKVX/KVXDefine.h>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/convolution/WinogradGenerater.hpp"
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CopyKernels.hpp"
#include "backend/cpu/kernels/MatMulKernels.hpp"

namespace VostraKVX {

namespace {
// Division rounded up for a non-negative a: updiv(5, 4) is 2 and updiv(0, 4) is 0.
inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}
} // namespace

// Derives the phases and packs their weights once, so that a resize only has to plan scratch. A
// failure is reported through constructedOk, which the creator tests before it hands the object
// out.
DeconvolutionWithStride::DeconvolutionWithStride(const Tensor* input, const Op* op, Backend* backend)
    : DeconvolutionBiasBase(input, op, backend, false) {
    // When the base has already failed, mPhases stays empty and the destructor has nothing to
    // release.
    if (!constructedOk) {
        return;
    }
    const int kX = mCommon->kernelX(), kY = mCommon->kernelY();
    mOutputCount = mCommon->outputCount();
    mStrideX = mCommon->strideX();
    mStrideY = mCommon->strideY();
    int eP, lP, hP;
    KVXMatMulFloatShape(&eP, &lP, &hP);
    std::shared_ptr<ConvolutionCommon::Int8Common> quan;
    const float* weight = nullptr;
    int count = 0;
    ConvolutionCommon::getConvParameters(&quan, backend, op, &weight, &count);
    // The input channels follow from the weights only when they divide evenly.
    mInputCount = mSrcCount;
    // splitWeights indexes ic x oc x kY x kX floats straight from this pointer, so the count has
    // to match exactly. The product is formed in 64 bits to keep large shapes from wrapping.
    if (weight == nullptr || (int64_t)count != (int64_t)mInputCount * mOutputCount * kX * kY) {
        KVX_ERROR("Deconvolution: %d weights for %d inputs, %d outputs and a %dx%d kernel\n", count, mInputCount,
                  mOutputCount, kX, kY);
        constructedOk = false;
        return;
    }
    const int ocB = updiv(mOutputCount, hP), icB = updiv(mInputCount, lP);
    // Phase (jx, jy) owns the taps whose kernel column is jx and row is jy modulo the stride, so
    // the phases share no tap and together cover the kernel. The kX and kY bounds matter when a
    // stride exceeds the kernel on one axis: a phase past the kernel's end would have no taps.
    for (int jy = 0; jy < mStrideY && jy < kY; ++jy) {
        for (int jx = 0; jx < mStrideX && jx < kX; ++jx) {
            StridePhase phase;
            phase.offsetX = jx;
            phase.offsetY = jy;
            // Number of taps at jx, jx + stride and so on below kX. A 7 wide kernel with stride 2
            // gives 6 / 2 + 1 = 4 taps for jx = 0 (0, 2, 4, 6) and 5 / 2 + 1 = 3 for jx = 1 (1, 3,
            // 5).
            phase.kernelWidth = (kX - 1 - jx) / mStrideX + 1;
            phase.kernelHeight = (kY - 1 - jy) / mStrideY + 1;
            int positions = phase.kernelWidth * phase.kernelHeight;
            // The transform uses one matrix set for both axes, hence square sub-kernels only. The
            // 7 x 7, stride 2 case yields a 4 x 4 and a 3 x 3 phase for Winograd, and two phases
            // of 4 x 3 taps that are run directly.
            if (phase.kernelWidth == phase.kernelHeight) {
                // Three inputs spread by k taps reach 3 + k - 1 = k + 2 outputs, so the a x a
                // block holds the phase's full result for one tile.
                const int k = phase.kernelWidth, a = k + 2;
                phase.useWinograd = true;
                phase.tileWidth = phase.tileHeight = a;
                // This is Winograd in its transposed form: A lifts the 3 x 3 source to a x a and B
                // turns the products into the a x a output. The matrices belong to the generator,
                // which dies at the end of this block, so their values are copied into the phase.
                Math::WinogradGenerater generator(3, k, 0.5f, false);
                const float* A = generator.matrixA()->host<float>(); // a x 3
                const float* B = generator.matrixB()->host<float>(); // a x a
                const float* G = generator.matrixG()->host<float>(); // a x k
                // A and B are stored transposed for the matrix product kernels called in
                // computeGroup. G keeps its a x k order because splitWeights indexes it directly.
                phase.transposedA.resize((size_t)3 * a);
                phase.transposedB.resize((size_t)a * a);
                for (int r = 0; r < a; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        phase.transposedA[c * a + r] = A[r * 3 + c];
                    }
                    for (int c = 0; c < a; ++c) {
                        phase.transposedB[c * a + r] = B[r * a + c];
                    }
                }
                phase.matrixG.assign(G, G + (size_t)a * k);
                // A Winograd phase stores one weight matrix per transformed point instead of one
                // per tap.
                positions = a * a;
            }
            phase.weight.reset(Tensor::createDevice<float>({positions, ocB, icB, hP * lP}));
            if (!backend->onAcquireBuffer(phase.weight.get(), Backend::STORAGE_STATIC)) {
                KVX_ERROR("Not Enought Memory for DeconvolutionWithStride\n");
                constructedOk = false;
                return;
            }
            // The phase joins the list only after its buffer was acquired, so the destructor
            // releases exactly the buffers that were obtained.
            mPhases.push_back(std::move(phase));
        }
    }
    // Has to follow the loop: it writes into the buffers acquired there and reads each Winograd
    // phase's matrixG.
    splitWeights(weight);
}

DeconvolutionWithStride::~DeconvolutionWithStride() {
    for (auto& phase : mPhases) {
        backend()->onReleaseBuffer(phase.weight.get(), Backend::STORAGE_STATIC);
    }
}

// Fills each phase's packed weights from the full kernel, which is laid out ic-oc-kY-kX. Direct
// phases store their taps as they are, Winograd phases store the transformed kernel.
void DeconvolutionWithStride::splitWeights(const float* weight) {
    int eP, lP, hP;
    KVXMatMulFloatShape(&eP, &lP, &hP);
    const int kX = mCommon->kernelX(), kY = mCommon->kernelY();
    const int ic = mInputCount, oc = mOutputCount;
    const int ocB = updiv(oc, hP), icB = updiv(ic, lP);
    for (auto& phase : mPhases) {
        const int kw = phase.kernelWidth, kh = phase.kernelHeight;
        const int a = phase.tileWidth;
        const int side = phase.useWinograd ? a : 0;
        const int positions = phase.useWinograd ? a * a : kw * kh;
        // The buffer is zeroed before filling because the channel counts are rounded up to hP and
        // lP; the surplus lanes have to read as zero weights in the matrix product.
        float* dst = phase.weight->host<float>();
        ::memset(dst, 0, phase.weight->usize());
        // The transform is accumulated in double and rounded to float once, when the packed value
        // is stored.
        KVXGatedVector<double> sub((size_t)kh * kw), mid, full((size_t)positions);
        for (int i = 0; i < ic; ++i) {
            for (int o = 0; o < oc; ++o) {
                const float* w = weight + ((size_t)i * oc + o) * kX * kY;
                for (int sy = 0; sy < kh; ++sy) {
                    for (int sx = 0; sx < kw; ++sx) {
                        // Picks every stride-th tap beginning at the phase offset. With stride 2
                        // and offset 1, sy = 2 reads kernel row 5.
                        sub[sy * kw + sx] = w[(phase.offsetY + sy * mStrideY) * kX + phase.offsetX + sx * mStrideX];
                    }
                }
                if (phase.useWinograd) {
                    // K' = G K G^T, a x a
                    const int k = kw;
                    const float* G = phase.matrixG.data();
                    // Cleared for each channel pair because the loop below adds into it; mid is G
                    // K, with side rows and k columns.
                    mid.assign((size_t)side * k, 0.0);
                    for (int r = 0; r < side; ++r)
                        for (int c = 0; c < k; ++c)
                            for (int t = 0; t < k; ++t)
                                mid[r * k + c] += G[r * k + t] * sub[t * k + c];
                    for (int r = 0; r < side; ++r)
                        for (int c = 0; c < side; ++c) {
                            double s = 0;
                            for (int t = 0; t < k; ++t) {
                                s += mid[r * k + t] * G[c * k + t];
                            }
                            full[r * side + c] = s;
                        }
                } else {
                    full = sub;
                }
                // dst: position-oc/hP-ic/lP-hP-lP
                for (int p = 0; p < positions; ++p) {
                    // The order is position, output block, input block, then hP x lP lanes. If hP
                    // is 8 and lP is 1, output channel 10 goes to block 1, lane 2. computeGroup
                    // steps through positions by the same block size, so both have to change
                    // together.
                    dst[(size_t)p * ocB * icB * hP * lP + (size_t)(o / hP) * icB * hP * lP + (i / lP) * hP * lP +
                        (o % hP) * lP + i % lP] = (float)full[p];
                }
            }
        }
    }
}

// Rejects shapes the packed weights cannot serve, then sizes the scratch for the current thread
// count.
ErrorCode DeconvolutionWithStride::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    DeconvolutionBase::onResize(inputs, outputs);
    if (!packedChannels(inputs[0], outputs[0], "Deconvolution")) {
        return ERROR_INVALID_VALUE;
    }
    // The weights were packed for fixed channel counts, so a resize may change batch, height and
    // width but not the channels.
    if (inputs[0]->channel() != mInputCount || outputs[0]->channel() != mOutputCount) {
        KVX_ERROR("Deconvolution: input of %d and output of %d channels for weights of %d and %d\n",
                  inputs[0]->channel(), outputs[0]->channel(), mInputCount, mOutputCount);
        return ERROR_INVALID_VALUE;
    }
    int eP, lP, hP;
    KVXMatMulFloatShape(&eP, &lP, &hP);
    auto cpu = static_cast<CPUBackend*>(backend());
    // Kept for onExecute, which must not run more parts at once than there are scratch slots.
    mThreads = std::max(1, cpu->runtime()->threadNumber());
    const int icUp4 = updiv(mInputCount, 4) * 4, ocUp4 = updiv(mOutputCount, 4) * 4, ocC4 = ocUp4 / 4;
    // Extent of what one 3-row tile produces: the last row starts 2 strides down and then spans
    // the kernel. Stride 2 and kernel 7 give 4 + 6 + 1 = 11 rows, and the 4-tap phase with a = 6
    // ends at row 5 * 2 + 0 = 10, just inside.
    mOutH = 2 * mStrideY + mCommon->dilateY() * (mCommon->kernelY() - 1) + 1;
    mOutW = 2 * mStrideX + mCommon->dilateX() * (mCommon->kernelX() - 1) + 1;
    return kvxResizeGated("Deconvolution", [&]() { return planScratch(eP, icUp4, ocUp4, ocC4); });
}

// Every buffer has a leading dimension of T, or 2T for the transformed sources, so that concurrent
// parts write to separate slices.
ErrorCode DeconvolutionWithStride::planScratch(int eP, int icUp4, int ocUp4, int ocC4) {
    auto cpu = static_cast<CPUBackend*>(backend());
    const int T = mThreads;
    mSourceTiles.reset(Tensor::createDevice<float>({T, 3, 3, eP * icUp4}));
    mPackBuffer.reset(Tensor::createDevice<float>({T, eP * icUp4}));
    mTileOutput.reset(Tensor::createDevice<float>({T, mOutH, mOutW, eP * ocUp4}));
    mTransformedSources.clear();
    KVXGatedVector<Tensor*> planned = {mSourceTiles.get(), mPackBuffer.get(), mTileOutput.get()};
    for (auto& phase : mPhases) {
        if (phase.useWinograd) {
            const int a = phase.tileWidth;
            phase.phaseOutput.reset(Tensor::createDevice<float>({T, a * a, ocC4, eP * 4}));
            phase.transformedOutput.reset(Tensor::createDevice<float>({T, a * a, ocC4, eP * 4}));
            planned.push_back(phase.transformedOutput.get());
            // Phases with equal tile width need the same transformed source, so only the first one
            // computes it. A 6 x 6 kernel with stride 2 has four 3 x 3 phases and transforms each
            // group once, not four times. This relies on computeGroup visiting mPhases in the same
            // order.
            phase.transformsSource = mTransformedSources.find(a) == mTransformedSources.end();
            if (phase.transformsSource) {
                // The first T slices hold the finished transform, the second T the
                // half-transformed intermediate.
                mTransformedSources[a].reset(Tensor::createDevice<float>({2 * T, a, a, eP * icUp4}));
                planned.push_back(mTransformedSources[a].get());
            }
        } else {
            phase.phaseOutput.reset(
                Tensor::createDevice<float>({T, ocC4 * phase.kernelHeight * phase.kernelWidth, eP, 4}));
        }
        planned.push_back(phase.phaseOutput.get());
    }
    bool ok = true;
    // All buffers are held together before the first is given back below, since one group uses
    // them at the same time and they must not overlap one another.
    for (auto t : planned) {
        ok = cpu->onAcquireBuffer(t, Backend::STORAGE_DYNAMIC) && ok;
    }
    if (!ok) {
        return ERROR_OUT_OF_MEMORY;
    }
    for (auto t : planned) {
        cpu->onReleaseBuffer(t, Backend::STORAGE_DYNAMIC);
    }
    return ERROR_NONE;
}

// Computes the contributions of up to eP tiles into slot t of mTileOutput and leaves the real
// output untouched. Parts running at the same time need different t.
void DeconvolutionWithStride::computeGroup(int t, int g, const float* input, int batch, int ih, int iw) {
    int eP, lP, hP;
    KVXMatMulFloatShape(&eP, &lP, &hP);
    const int ic = mInputCount, oc = mOutputCount;
    const int icC4 = updiv(ic, 4), ocC4 = updiv(oc, 4), ocUp4 = ocC4 * 4, icUp4 = icC4 * 4;
    const int tilesX = (iw + 2) / 3, tilesY = (ih + 2) / 3, tiles = batch * tilesX * tilesY;
    // The last group may be short. The kernels still process eP columns, and addGroup reads back
    // only the first count of them.
    const int count = std::min(eP, tiles - g * eP);
    const int position = eP * icUp4, outPosition = eP * ocUp4;
    float* src = mSourceTiles->host<float>() + (size_t)t * 9 * position;
    float* packed = mPackBuffer->host<float>() + (size_t)t * position;
    float* tileOut = mTileOutput->host<float>() + (size_t)t * mOutH * mOutW * outPosition;
    const size_t inputPlane = (size_t)batch * ih * iw * 4;
    // Gather: position p = 3 dy + dx of tile q, its channel blocks eP x 4 apart.
    for (int q = 0; q < count; ++q) {
        // Tiles are numbered along x, then y, then batch. With 3 x 3 tiles per image, n = 10 is
        // batch 1, tile column 1, row 0, so x0 = 3 and y0 = 0.
        const int n = g * eP + q;
        const int x0 = 3 * (n % tilesX), y0 = 3 * ((n / tilesX) % tilesY), b = n / tilesX / tilesY;
        for (int dy = 0; dy < 3; ++dy) {
            for (int dx = 0; dx < 3; ++dx) {
                float* dst = src + (dy * 3 + dx) * position + q * 4;
                const int y = y0 + dy, x = x0 + dx;
                // Tiles at the right and bottom edge can reach past the image. Those positions are
                // zeroed so that they add nothing, as the slot may still hold an earlier group's
                // values.
                if (y < ih && x < iw) {
                    KVXCopyC4WithStrideFloat(input + ((size_t)b * ih * iw + (size_t)y * iw + x) * 4, dst, inputPlane,
                                             (size_t)eP * 4, (size_t)icC4);
                } else {
                    for (int c = 0; c < icC4; ++c) {
                        ::memset(dst + (size_t)c * eP * 4, 0, 4 * sizeof(float));
                    }
                }
            }
        }
    }
    ::memset(tileOut, 0, (size_t)mOutH * mOutW * outPosition * sizeof(float));
    const int32_t info[4] = {1, eP, eP, 1};
    const int32_t el[4] = {eP, ic, 0, 0};
    // One output channel block is eP x 4 floats, that is eP x 16 bytes, the spacing that addBlock
    // and addGroup count on.
    const size_t parameter[6] = {(size_t)eP * 4, (size_t)ic, (size_t)oc, (size_t)eP * 16, 0, 0};
    const size_t weightPosition = (size_t)updiv(oc, hP) * updiv(ic, lP) * hP * lP;
    // Adds one output position for all eP tiles and all channel blocks in one call; the layouts
    // match, so both strides are 4 floats.
    auto addBlock = [&](const float* from, int row, int col) {
        KVXAddC4WithStrideFloat(from, tileOut + ((size_t)row * mOutW + col) * outPosition, 4, 4, (size_t)eP * ocC4);
    };
    for (auto& phase : mPhases) {
        const float* weight = phase.weight->host<float>();
        const int jx = phase.offsetX, jy = phase.offsetY;
        if (!phase.useWinograd) {
            const int kw = phase.kernelWidth, kh = phase.kernelHeight;
            float* products = phase.phaseOutput->host<float>() + (size_t)t * kw * kh * outPosition;
            for (int dy = 0; dy < 3; ++dy) {
                for (int dx = 0; dx < 3; ++dx) {
                    // Direct phases pack a source position once and reuse it for each of their
                    // taps.
                    const float* sources[1] = {src + (dy * 3 + dx) * position};
                    KVXPackMatMulFloatA(packed, sources, info, el);
                    for (int tap = 0; tap < kw * kh; ++tap) {
                        KVXMatMulFloatTile12x8(products + (size_t)tap * outPosition, packed,
                                               weight + tap * weightPosition, parameter, nullptr, nullptr);
                    }
                    for (int sy = 0; sy < kh; ++sy) {
                        for (int sx = 0; sx < kw; ++sx) {
                            // Source row dy and tap sy meet at dy + sy in the phase's own grid,
                            // which the stride spreads out. With stride 2 and jy = 1, dy = 2 and
                            // sy = 2 land on row 9, the same as source offset 4 plus kernel row 5.
                            addBlock(products + (size_t)(sy * kw + sx) * outPosition, (dy + sy) * mStrideY + jy,
                                     (dx + sx) * mStrideX + jx);
                        }
                    }
                }
            }
            continue;
        }
        const int a = phase.tileWidth;
        float* sourceSlices = mTransformedSources[a]->host<float>();
        float* transformedTile = sourceSlices + (size_t)t * a * a * position;
        float* middle = sourceSlices + (size_t)(mThreads + t) * a * a * position;
        // Later phases of this tile width read the transformedTile left here by the first one.
        if (phase.transformsSource) {
            // X = A D A^T for every channel block and tile.
            KVXMatrixProdLeftFloat(src, phase.transposedA.data(), middle, 3, a, 3, (size_t)eP * icC4);
            KVXMatrixProdRightFloat(middle, phase.transposedA.data(), transformedTile, a, a, 3, (size_t)eP * icC4);
        }
        float* products = phase.phaseOutput->host<float>() + (size_t)t * a * a * outPosition;
        float* outMiddle = phase.transformedOutput->host<float>() + (size_t)t * a * a * outPosition;
        // One matrix product per transformed point: a 3 x 3 sub-kernel takes 25 of them, where the
        // direct path would take 9 * 9 = 81.
        for (int p = 0; p < a * a; ++p) {
            const float* sources[1] = {transformedTile + (size_t)p * position};
            KVXPackMatMulFloatA(packed, sources, info, el);
            KVXMatMulFloatTile12x8(products + (size_t)p * outPosition, packed, weight + p * weightPosition, parameter,
                                   nullptr, nullptr);
        }
        // Y = B M B^T
        KVXMatrixProdLeftFloat(products, phase.transposedB.data(), outMiddle, a, a, a, (size_t)eP * ocC4);
        // The products are no longer needed once outMiddle is filled, so their buffer takes the
        // final a x a result.
        KVXMatrixProdRightFloat(outMiddle, phase.transposedB.data(), products, a, a, a, (size_t)eP * ocC4);
        for (int y = 0; y < a; ++y) {
            for (int x = 0; x < a; ++x) {
                addBlock(products + (size_t)(y * a + x) * outPosition, y * mStrideY + jy, x * mStrideX + jx);
            }
        }
    }
}

// Adds slot t's tile block into the output. Called from one thread only, because blocks of
// neighbouring tiles overlap.
void DeconvolutionWithStride::addGroup(int t, int g, float* output, int batch, int ih, int iw, int oh, int ow) {
    int eP, lP, hP;
    KVXMatMulFloatShape(&eP, &lP, &hP);
    const int ocC4 = updiv(mOutputCount, 4), outPosition = eP * ocC4 * 4;
    const int tilesX = (iw + 2) / 3, tilesY = (ih + 2) / 3, tiles = batch * tilesX * tilesY;
    const int count = std::min(eP, tiles - g * eP);
    const float* tileOut = mTileOutput->host<float>() + (size_t)t * mOutH * mOutW * outPosition;
    const size_t outputPlane = (size_t)batch * oh * ow * 4;
    for (int q = 0; q < count; ++q) {
        const int n = g * eP + q;
        const int b = n / tilesX / tilesY;
        // Tiles start 3 strides apart, shifted back by the padding. With stride 2, kernel 7 and
        // padding 3, tile 0 covers rows -3 to 7 and tile 1 rows 3 to 13, so rows 3 to 7 receive
        // both.
        const int ox0 = 3 * (n % tilesX) * mStrideX - mPadX, oy0 = 3 * ((n / tilesX) % tilesY) * mStrideY - mPadY;
        // The bounds drop the rows that fall into the padding or past the output; for tile 0 in
        // that example y starts at 3.
        for (int y = std::max(0, -oy0); y < std::min(oh - oy0, mOutH); ++y) {
            for (int x = std::max(0, -ox0); x < std::min(ow - ox0, mOutW); ++x) {
                KVXAddC4WithStrideFloat(tileOut + ((size_t)y * mOutW + x) * outPosition + q * 4,
                                        output + ((size_t)b * oh * ow + (size_t)(oy0 + y) * ow + ox0 + x) * 4,
                                        (size_t)eP * 4, outputPlane, (size_t)ocC4);
            }
        }
    }
}

ErrorCode DeconvolutionWithStride::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    int eP, lP, hP;
    KVXMatMulFloatShape(&eP, &lP, &hP);
    auto input = inputs[0], output = outputs[0];
    const int batch = input->batch(), ih = input->height(), iw = input->width();
    const int oh = output->height(), ow = output->width();
    const int ocC4 = updiv(mOutputCount, 4);
    const int tiles = batch * ((ih + 2) / 3) * ((iw + 2) / 3);
    const int groups = updiv(tiles, eP);
    // With no tiles, parts is 0 and the loop below is never entered, so its zero step does no
    // harm.
    const int parts = std::min(groups, mThreads);
    ::memset(mSourceTiles->host<float>(), 0, mSourceTiles->usize());
    float* out = output->host<float>();
    ::memset(out, 0, (size_t)ocC4 * batch * oh * ow * 4 * sizeof(float));
    const float* in = input->host<float>();
    auto runtime = static_cast<CPUBackend*>(backend())->runtime();
    // Waves of one group per part; neighbouring tiles overlap in the output, so
    // the calling thread adds each wave's blocks in group order: the sums are
    // the same for every thread count.
    for (int first = 0; first < groups; first += parts) {
        const int n = std::min(parts, groups - first);
        // The pool refers to the body: handing it over copies no closure.
        auto body = [&](int t) { computeGroup(t, first + t, in, batch, ih, iw); };
        ThreadPool::enqueue(cpuTaskOf(body, n), runtime->taskIndex(), runtime->enqueueThreads());
        // Slot t is overwritten by the next wave, so its block has to be added before the loop
        // moves on.
        for (int t = 0; t < n; ++t) {
            addGroup(t, first + t, out, batch, ih, iw, oh, ow);
        }
    }
    // Bias and clamp apply to finished sums: doing them per tile would add the bias repeatedly
    // where tiles overlap and clamp partial values.
    const size_t plane = (size_t)4 * batch * oh * ow;
    KVXAddBiasClampC4Float(out, out, mBias->host<float>(), (size_t)ow * oh * batch, plane, plane, (size_t)ocC4,
                           mPostParameters.data());
    return ERROR_NONE;
}

namespace {

class CPUDeconvolutionCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto common = deconvolutionCommonOf(op, "Deconvolution");
        if (common == nullptr) {
            return nullptr;
        }
        // The element type must be float here, but a float tensor can still be marked as 8-bit
        // data; the int8 test below catches that.
        if (inputs[0]->getType() != halide_type_of<float>()) {
            KVX_ERROR("Deconvolution %s: only float inputs are run\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        const int kX = common->kernelX(), kY = common->kernelY(), sX = common->strideX(), sY = common->strideY();
        Execution* exe = nullptr;
        const bool int8 = CPUBackend::getDataType(inputs[0]) == DataType_INT8 || inputs[0]->getType().bytes() == 1;
        // The phase split needs constant weights, a stride above 1 and no dilation, since it picks
        // taps directly by stride. The quotients are integer divisions: kernel 6 with stride 2
        // gives 3 and qualifies, kernel 5 gives 2 and goes to CPUDeconvolution.
        if (backend->type() == FORWARD_CPU && !int8 && inputs.size() == 1 && (sX > 1 || sY > 1) &&
            common->dilateX() == 1 && common->dilateY() == 1 && (kX / sX > 2 || kY / sY > 2)) {
            exe = new DeconvolutionWithStride(inputs[0], op, backend);
        } else {
            exe = new CPUDeconvolution(inputs[0], op, backend, inputs.size() >= 2);
        }
        // A constructor cannot return an error, so a half-built execution is deleted here and the
        // caller receives null.
        if (!exe->constructedOk) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

} // namespace

void registerCPUDeconvolution() {
    // Static because its address is handed to the registry and has to outlive this call.
    static CPUDeconvolutionCreator creator;
    // 8-bit inputs run on weights kept as levels; weights and bias as inputs are floats.
    CPUBackend::addCreator(OpType_Deconvolution, &creator, CPUElementTypes{kCPUFloatOr8Bit, kCPUFloat, kCPUFloat},
                           OpQuantUse{false, true, cpuCarriesNoFloatWeights, -1});
}

} // namespace VostraKVX
