/*
 * Runs an int8 convolution through float Winograd transforms and an int8 matrix tile. Construction
 * parses the model's attribute into units, each covering a rectangle of the kernel, and packs that
 * rectangle's transformed weights; the raw weights are then dropped from the shared resource.
 * onResize must follow, since it derives paddings, bias offsets and scratch sizes from the shapes.
 * onExecute dequantizes the input, lets runBlock process blocks of tiles for one unit after
 * another into a float sum, and requantizes that sum once at the end. Threads share the input, the
 * sum and the weights, while each part has its own slice of scratch.
 */
#include "backend/cpu/convolution/WinogradConvInt8.hpp"

#include <float.h>
#include <math.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/WinogradGenerater.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// The public constructor reads the attribute without testing these pointers, so a true result here
// is its precondition.
bool hasWinogradAttribute(const Convolution2DParam* conv) {
    return conv != nullptr && conv->int8Weights() != nullptr && conv->int8Weights()->winogradAttr() != nullptr;
}

namespace {

// Copies the bits instead of converting the number: 1065353216 gives 1.0f. memcpy keeps this
// within the aliasing rules.
inline float floatOfBits(int32_t bits) {
    float f;
    ::memcpy(&f, &bits, 4);
    return f;
}

// Division rounded up, for a >= 0 and b > 0: up(10, 4) is 3, up(8, 4) is 2 and up(0, 4) is 0.
inline int up(int a, int b) {
    return (a + b - 1) / b;
}

// Fixed entries of a unit record before its per-position values.
const int kRecordHead = 7;

} // namespace

// Shared by the parsing constructor, which passes no units, and by onClone, which passes finished
// ones. Copied units still point to the same weights, so a clone costs no second packing.
WinogradConvInt8::WinogradConvInt8(Backend* backend, const Convolution2DCommon* common,
                                   std::shared_ptr<ConvInt8Resource> resource, const KVXGatedVector<Unit>& units)
    : CPUConvolutionBase(common, backend), mResource(std::move(resource)), mUnits(units) {
    // The tile's sizes decide how weights are packed and how runBlock regroups its input. Units
    // handed over by a clone are already packed, so they must have been built for the same sizes.
    static_cast<CPUBackend*>(backend)->int8CoreFunctions()->gemmShape()(&mUnitN, &mSrcUnit, &mDstXUnit);
    mOutputCount = common->outputCount();
}

// Parses and checks the units. Failure is reported through constructedOk, which the creator has to
// test; the raw weights leave the resource only once every unit has been built.
WinogradConvInt8::WinogradConvInt8(Backend* backend, const Convolution2DParam* conv,
                                   std::shared_ptr<ConvInt8Resource> resource)
    : WinogradConvInt8(backend, conv->common(), std::move(resource), KVXGatedVector<Unit>()) {
    auto common = conv->common();
    const int oc = common->outputCount();
    const int kh = common->kernelY(), kw = common->kernelX();
    const int64_t weights = mResource->weightInt8 != nullptr ? mResource->weightInt8->usize() : 0;
    // The input channel count is not stored, so it follows from the weight count: 9216 weights for
    // 32 outputs and a 3x3 kernel give 9216 / 288 = 32. Missing weights or an empty kernel give 0,
    // which is rejected below.
    const int ic = oc > 0 && kh * kw > 0 ? (int)(weights / ((int64_t)oc * kh * kw)) : 0;
    mInputChannels = ic;
    auto attr = conv->int8Weights()->winogradAttr();
    const int size = (int)attr->size();
    if (size < 2 || attr->Get(0) != 0) {
        KVX_ERROR("ConvInt8 winograd attr proto version must be 1\n");
        constructedOk = false;
        return;
    }
    if (ic < 1) {
        KVX_ERROR("ConvInt8 winograd: no weights for %d output channels\n", oc);
        constructedOk = false;
        return;
    }
    // Layout of the attribute: a version, the unit count, then one record after another starting
    // at index 2.
    const int count = attr->Get(1);
    int at = 2;
    for (int u = 0; u < count; ++u) {
        // The record must lie inside the attribute, with every value its unit reads.
        if (at + kRecordHead > size) {
            KVX_ERROR("ConvInt8 winograd: unit %d lies past the attribute's %d values\n", u, size);
            constructedOk = false;
            return;
        }
        // A record holds n, the number of values after it, then offsetY, offsetX, kernelY,
        // kernelX, unitY and unitX, then alpha^2 input scales, alpha^2 integer zero points and
        // alpha^2 * oc weight scales.
        const int32_t* r = attr->data() + at;
        const int n = r[0];
        Unit unit = {r[1], r[2], r[3], r[4], r[5], r[6], nullptr};
        // The record's values are the model's: sums are taken in 64 bits.
        if ((int64_t)unit.kernelY + unit.unitY != (int64_t)unit.kernelX + unit.unitX) {
            KVX_ERROR("ConvInt8 winograd only support ky==kx && unitY==unitX\n");
            constructedOk = false;
            return;
        }
        // Side of the square window a tile reads to yield unitY rows: a kernel of 3 with a unit of
        // 2 needs 4. With the kernel at least 2, the unit stays below alpha and so within the
        // 9-entry transform tables.
        const int64_t alphaWide = (int64_t)unit.kernelY + unit.unitY - 1;
        // Only these have source and destination transforms in both directions.
        if (unit.kernelY < 2 || unit.kernelX < 2 || unit.unitY < 1 || unit.unitX < 1 ||
            (alphaWide != 4 && alphaWide != 6 && alphaWide != 8)) {
            KVX_ERROR("ConvInt8 winograd: unit %d of kernel %dx%d and tile %dx%d has no transforms\n", u,
                      unit.kernelY, unit.kernelX, unit.unitY, unit.unitX);
            constructedOk = false;
            return;
        }
        const int alpha = (int)alphaWide;
        // For alpha 4 and 8 output channels this is 7 + 32 + 128 = 167, so n must be at least 166,
        // as n does not count itself. The same test keeps the record inside the attribute and the
        // sub-kernel inside the full kernel, which bounds the reads in makeUnitWeights.
        const int64_t needed = kRecordHead + 2 * (int64_t)alpha * alpha + (int64_t)alpha * alpha * oc;
        if (n < 0 || (int64_t)n + 1 < needed || (int64_t)at + n + 1 > size || unit.offsetY < 0 || unit.offsetX < 0 ||
            (int64_t)unit.offsetY + unit.kernelY > kh || (int64_t)unit.offsetX + unit.kernelX > kw) {
            KVX_ERROR("ConvInt8 winograd: unit %d does not fit its %d values or the %dx%d kernel\n", u, n, kh, kw);
            constructedOk = false;
            return;
        }
        // Every scale divides: each must be finite and not 0; zero points are 8-bit.
        const float* scales = (const float*)(const void*)(r + kRecordHead);
        bool valid = true;
        for (int64_t i = 0; i < needed - kRecordHead; ++i) {
            // The middle alpha^2 values are integers and are read through r; those on both sides
            // are floats and are read through scales.
            if (i >= alpha * alpha && i < 2 * alpha * alpha) {
                valid = valid && r[kRecordHead + i] >= -128 && r[kRecordHead + i] <= 127;
            } else {
                valid = valid && std::isfinite(scales[i]) && scales[i] != 0.0f;
            }
        }
        if (!valid) {
            KVX_ERROR("ConvInt8 winograd: unit %d has a scale that is 0 or not finite, or a zero point past 8 bits\n",
                      u);
            constructedOk = false;
            return;
        }
        auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
        unit.source = core->chooseWinoSourceTransform()(alpha, alpha);
        // Entries are indexed by how many lines one call handles. runBlock uses entry alpha of
        // destY and entries 1 to unitY of destX, as a tile at the bottom edge may have fewer valid
        // rows, so exactly these are checked.
        core->chooseWinoDestUnrollTransform()(unit.destY, 9, alpha, unit.unitY);
        core->chooseWinoDestUnrollTransform()(unit.destX, 9, alpha, unit.unitX);
        bool transforms = unit.source != nullptr && unit.destY[alpha] != nullptr;
        for (int j = 1; j <= unit.unitY; ++j) {
            transforms = transforms && unit.destX[j] != nullptr;
        }
        if (!transforms) {
            KVX_ERROR("ConvInt8 winograd: unit %d of kernel %dx%d and tile %dx%d has no transforms\n", u,
                      unit.kernelY, unit.kernelX, unit.unitY, unit.unitX);
            constructedOk = false;
            return;
        }
        // Points at the sub-kernel's top left weight in the first kernel. makeUnitWeights steps by
        // the full kernel's size to reach the same corner for other channels.
        const int8_t* subKernel = mResource->weightInt8->host<int8_t>() + unit.offsetY * kw + unit.offsetX;
        unit.weights = makeUnitWeights(subKernel, r, oc, ic, kh, kw);
        // No weights, no unit: the execution cannot run.
        if (unit.weights == nullptr) {
            constructedOk = false;
            return;
        }
        mUnits.push_back(unit);
        // Moves by the record's own length, not by the length needed, so extra values at its end
        // are skipped.
        at += n + 1;
    }
    if (mUnits.empty()) {
        KVX_ERROR("ConvInt8 winograd: no units\n");
        constructedOk = false;
        return;
    }
    // Every unit has its own weights now.
    mResource->replace(mResource->weightInt8, nullptr);
}

// Dequantizes the sub-kernel, transforms it in float and quantizes the result again with the
// record's scale for each position and output channel. Also prepares the factors that turn the
// tile's integer sums back into floats. Returns null when the temporary tensors cannot be had.
std::shared_ptr<WinogradUnitWeights> WinogradConvInt8::makeUnitWeights(const int8_t* subKernel,
                                                                        const int32_t* record, int oc, int ic,
                                                                        int kernelHeight, int kernelWidth) const {
    const int kernelY = record[3], kernelX = record[4], unitY = record[5], unitX = record[6];
    const int alpha = kernelY + unitY - 1, A = alpha * alpha;
    const float* inputScale = (const float*)(const void*)(record + kRecordHead);
    const int32_t* inputZero = record + kRecordHead + A;
    const float* weightScale = (const float*)(const void*)(record + kRecordHead + 2 * A);
    const int groups = up(oc, mUnitN), steps = up(ic, mSrcUnit);
    // Output channels are padded for both the groups of 4 and the tile's groups: 10 channels with
    // a tile unit of 8 give max(12, 16) = 16. runBlock and onResize compute the same value, and
    // the three must stay equal.
    const int ocP = std::max(up(oc, 4) * 4, groups * mUnitN);
    auto w = std::make_shared<WinogradUnitWeights>();
    // Zero filling matters: cells for padded input or output channels are not written below and
    // must add nothing to the products.
    w->weightInt8.assign((size_t)A * groups * steps * mUnitN * mSrcUnit, 0);
    w->biasCorrection.assign((size_t)A * ocP, 0.0f);
    w->scale.assign((size_t)A * ocP, 0.0f);
    w->inputScaleReciprocal.resize(A);
    w->inputZeroPoints.resize(A);
    for (int p = 0; p < A; ++p) {
        w->inputScaleReciprocal[p] = 1.0f / inputScale[p];
        w->inputZeroPoints[p] = (float)inputZero[p];
    }
    // Wf [oc][ic][kernelY][kernelX] dequantized, Wt [A][oc][ic][1][1].
    std::unique_ptr<Tensor> wf(Tensor::create<float>({oc, ic, kernelY, kernelX}));
    std::unique_ptr<Tensor> wt(
        Tensor::create({A, oc, ic, 1, 1}, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NHWC));
    if (wf == nullptr || wt == nullptr || wf->host<float>() == nullptr || wt->host<float>() == nullptr) {
        KVX_ERROR("Memory not enough");
        return nullptr;
    }
    const float* scaleFloat = mResource->scaleFloat->host<float>();
    for (int o = 0; o < oc; ++o) {
        for (int i = 0; i < ic; ++i) {
            for (int r = 0; r < kernelY; ++r) {
                for (int c = 0; c < kernelX; ++c) {
                    wf->host<float>()[((o * ic + i) * kernelY + r) * kernelX + c] =
                        scaleFloat[o] *
                        (float)subKernel[((size_t)o * ic + i) * kernelHeight * kernelWidth + r * kernelWidth + c];
                }
            }
        }
    }
    // The generator needs the same unit and kernel sizes as the transforms picked in the
    // constructor, or the products would not transform back to the convolution.
    Math::WinogradGenerater generator({unitY, unitX}, {kernelY, kernelX}, 1.0f, true);
    generator.transformWeight(wt.get(), wf.get(), true);
    const float* t = wt->host<float>();
    for (int p = 0; p < A; ++p) {
        for (int o = 0; o < oc; ++o) {
            const float ws = weightScale[p * oc + o];
            const float inv = 1.0f / ws;
            float sum = 0.0f;
            for (int i = 0; i < ic; ++i) {
                const float v = t[((size_t)p * oc + o) * ic + i] * inv;
                const int8_t q = kvxQuantizeWeightNudged(v);
                // Places the weight in the layout [p][group][step][output lane][input lane]. With
                // 2 groups, 2 steps, a 4 x 16 tile and p = 0, output 5 and input 18 land at ((1 *
                // 2 + 1) * 4 + 1) * 16 + 2 = 210.
                const size_t cell = ((((size_t)p * groups + o / mUnitN) * steps + i / mSrcUnit) * mUnitN +
                                     o % mUnitN) * mSrcUnit + i % mSrcUnit;
                w->weightInt8[cell] = q;
                // Uses the quantized weight, not v, so that the correction cancels exactly what
                // the input's zero point adds to the integer product.
                sum = sum - (float)(inputZero[p] * (int32_t)q);
            }
            // With input scale 0.5, weight scale 0.25, zero point 3 and quantized weights summing
            // to 10, the correction is -30 * 0.125 = -3.75 and the product scale is 0.125.
            w->biasCorrection[(size_t)p * ocP + o] = sum * ws * inputScale[p];
            w->scale[(size_t)p * ocP + o] = inputScale[p] * ws;
        }
    }
    return w;
}

bool WinogradConvInt8::onClone(Backend* bn, const Op* op, Execution** dst) {
    bool result;
    auto common = cloneTarget(constructedOk, op, dst, &result);
    if (common == nullptr) {
        return result;
    }
    // The input channel count is copied by hand because the raw weights it was derived from are
    // gone by now.
    auto clone = new WinogradConvInt8(bn, common, mResource, mUnits);
    clone->mInputChannels = mInputChannels;
    return cloneHandOver(clone, dst);
}

ErrorCode WinogradConvInt8::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    auto output = outputs[0];
    // The packed weights fix both channel counts; another shape would index past them or mix up
    // channels.
    if (input->channel() != mInputChannels || output->channel() != mOutputCount) {
        KVX_ERROR("ConvInt8 winograd: weights for %d -> %d channels do not fit %d -> %d\n", mInputChannels,
                  mOutputCount, input->channel(), output->channel());
        return ERROR_INVALID_VALUE;
    }
    // Comes before the loop over the units, which reads mPadY and mPadX.
    CPUConvolutionBase::onResize(inputs, outputs);
    // The tensors' quantization, or the model's without it.
    auto inQuant = TensorUtils::getQuantInfo(input);
    auto outQuant = TensorUtils::getQuantInfo(output);
    // The input's descriptor decides for both tensors, so the input and output scales come from
    // the same source.
    if (TensorUtils::getDescribe(input)->quantization == nullptr) {
        inQuant = {mResource->inputScale, (float)mResource->inputZeroPoint, (float)mResource->clampMin,
                   (float)mResource->clampMax};
        outQuant = {mResource->outputScale, (float)mResource->outputZeroPoint, (float)mResource->clampMin,
                    (float)mResource->clampMax};
    }
    if (inQuant[0] == 0.0f || outQuant[0] == 0.0f) {
        KVX_ERROR("ConvInt8 winograd: no input or output scale\n");
        return ERROR_INVALID_VALUE;
    }
    mInputScale = inQuant[0];
    mInputZero = inQuant[1];
    mOutputScale = outQuant[0];
    mOutputMax = (int)outQuant[3];
    // The output zero point stands for real 0, so with relu it becomes the lower clamp: a zero
    // point of -10 turns everything below -10 into -10.
    mOutputMin = mResource->relu ? (int)outQuant[1] : (int)outQuant[2];
    mBatch = input->batch();
    mIW = input->width();
    mIH = input->height();
    mOW = output->width();
    mOH = output->height();
    const int ic4 = up(mInputChannels, 4), oc4 = up(mOutputCount, 4);
    const int64_t inputFloats = (int64_t)ic4 * 4 * mBatch * mIW * mIH;
    const int64_t outputFloats = (int64_t)oc4 * 4 * mBatch * mOW * mOH;
    if (inputFloats > INT32_MAX || outputFloats > INT32_MAX) {
        KVX_ERROR("ConvInt8 winograd: %lld input and %lld output values\n", (long long)inputFloats,
                  (long long)outputFloats);
        return ERROR_INVALID_VALUE;
    }
    mInputFloats = (size_t)inputFloats;
    // The bias in output units; int32 biases of the int8 parameters count in
    // input scale x weight scale, float ones come as their bits.
    auto code = kvxResizeGated("ConvInt8 winograd", [&]() {
        mOutputOffsets.assign((size_t)oc4 * 4, 0.0f);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    const int32_t* bias = mResource->biasInt32->host<int32_t>();
    const float* scale = mResource->scaleFloat->host<float>();
    for (int c = 0; c < mOutputCount; ++c) {
        // With fixed scales, a bias of 200, input scale 0.5 and weight scale 0.02 give a real bias
        // of 2. An output scale of 0.1 and zero point 3 then make the offset 20 + 3 = 23, so the
        // final quantize adds bias and zero point in one step.
        const float real = mResource->fixedScales ? (float)bias[c] * mInputScale * scale[c] : floatOfBits(bias[c]);
        mOutputOffsets[c] = real / mOutputScale + outQuant[1];
    }
    int tiles = 0, alphaMax = 0;
    for (auto& u : mUnits) {
        // A sub-kernel's offset first uses up the padding, then shifts the view into the input.
        // Padding 1 with offset 0 leaves padY 1 and dy 0; padding 1 with offset 3 gives padY 0 and
        // dy 2. At most one of the two is nonzero.
        u.dy = std::max(u.offsetY - mPadY, 0);
        u.dx = std::max(u.offsetX - mPadX, 0);
        u.padY = std::max(mPadY - u.offsetY, 0);
        u.padX = std::max(mPadX - u.offsetX, 0);
        // The units run one after another in the same scratch, so it is sized by the largest tile
        // count and the largest alpha among them.
        tiles = std::max(tiles, up(mOW, u.unitX) * up(mOH, u.unitY) * mBatch);
        alphaMax = std::max(alphaMax, u.kernelY + u.unitY - 1);
    }
    const int A = alphaMax * alphaMax;
    const int groups = up(mOutputCount, mUnitN);
    const int ocP = std::max(oc4 * 4, groups * mUnitN);
    mParts = std::max(1, std::min(up(tiles, mDstXUnit), std::max(cpuThreads(backend()), 1)));
    // Per part: the transformed input [A][ic4][X][4], the products [A][ocP/4][X][4],
    // a window and two transform areas of alpha x alpha x 4.
    mTransformFloats = (size_t)A * ic4 * mDstXUnit * 4;
    // For alpha 4, 16 input and 16 output channels and tiles of 4 columns, this is 1024
    // transformed floats, 1024 products and 128 for the two small areas, 2176 per part.
    mScratchFloats = mTransformFloats + (size_t)A * ocP * mDstXUnit + 2 * (size_t)A * 4;
    mScratchBytes = (size_t)ic4 * mDstXUnit * 4 + (size_t)up(mInputChannels, mSrcUnit) * mSrcUnit * mDstXUnit;
    code = kvxResizeGated("ConvInt8 winograd", [&]() {
        // The zeros serve runBlock both as input sums, one per tile column, and as weight terms,
        // one per output channel, so they must cover the larger count.
        mZeros.assign((size_t)std::max(ocP, mDstXUnit), 0.0f);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    // Sizes follow the tensors and the units: backend scratch, a size past a
    // tensor's refused as an error code.
    const char* name = "ConvInt8 winograd";
    auto cpu = backend();
    int64_t scratchBytes = (int64_t)mScratchFloats * 4, scratchInt8 = (int64_t)mScratchBytes;
    if (!checkedScale(scratchBytes, mParts) || !checkedScale(scratchInt8, mParts)) {
        // A size that overflows becomes the largest value, so the planning below turns it down
        // instead of receiving a wrapped number.
        scratchBytes = scratchInt8 = INT64_MAX;
    }
    if (!cpuPlanScratch(cpu, mInputFloat, inputFloats * 4, name, "the float input") ||
        !cpuPlanScratch(cpu, mSum, outputFloats * 4, name, "the float sums") ||
        !cpuPlanScratch(cpu, mScratch, scratchBytes, name, "the tile transforms") ||
        !cpuPlanScratch(cpu, mScratchInt8, scratchInt8, name, "the 8-bit tiles")) {
        return ERROR_OUT_OF_MEMORY;
    }
    // Released only after all four are planned, so they do not overlap each other. The memory may
    // then be reused elsewhere, so nothing in it may be expected to last between executions.
    cpuReleaseScratch(cpu, {mInputFloat.get(), mSum.get(), mScratch.get(), mScratchInt8.get()});
    // The full float range means no clamping of the products: they are intermediate values, and
    // the real limits apply only to the finished sum.
    mFloatMinMax[0] = -FLT_MAX;
    mFloatMinMax[1] = FLT_MAX;
    return ERROR_NONE;
}

// Handles tiles firstTile to firstTile + count - 1 of one unit, with count at most mDstXUnit.
// Calls running at the same time need different parts, as the part selects the scratch, and
// different tiles, as those select the region of mSum that is written.
void WinogradConvInt8::runBlock(const Unit& u, int part, int firstTile, int count, bool accumulate) const {
    auto int8 = static_cast<CPUBackend*>(backend())->int8CoreFunctions();
    const auto& w = *u.weights;
    const int alpha = u.kernelY + u.unitY - 1, A = alpha * alpha;
    const int ic4 = up(mInputChannels, 4), oc4 = up(mOutputCount, 4);
    const int X = mDstXUnit;
    const int groups = up(mOutputCount, mUnitN), steps = up(mInputChannels, mSrcUnit);
    const int ocP = std::max(oc4 * 4, groups * mUnitN);
    const int wUnit = up(mOW, u.unitX), hUnit = up(mOH, u.unitY);
    const int viewH = mIH - u.dy, viewW = mIW - u.dx;
    float* scratch = mScratch->host<float>() + mScratchFloats * part;
    float* transformed = scratch;                                 // [A][ic4][X][4]
    float* products = transformed + (size_t)A * ic4 * X * 4;      // [A][oc4][X][4]
    float* window = products + (size_t)A * ocP * X;               // [alpha][alpha][4]
    float* rows = window + (size_t)A * 4;                         // [alpha][alpha][4]
    int8_t* quantized = mScratchInt8->host<int8_t>() + mScratchBytes * part; // [ic4][X][4]
    int8_t* tileInput = quantized + (size_t)ic4 * X * 4;          // [steps][X][SRC_UNIT]
    const size_t inPlane = (size_t)mIW * mIH, outPlane = (size_t)mOW * mOH;
    // Source transform along the columns into `rows` (transposed), then along
    // the rows into position p = y * alpha + x of [A][ic4][X][4].
    for (int x = 0; x < count; ++x) {
        const int tile = firstTile + x;
        // Tiles run along the width, then the height, then the batch. With 3 x 2 tiles per image,
        // tile 10 is image 1, row 1, column 1.
        const int b = tile / (wUnit * hUnit), rest = tile % (wUnit * hUnit);
        const int ty = rest / wUnit, tx = rest % wUnit;
        // Windows advance by the unit but span alpha, so neighbours overlap by kernel - 1 lines.
        // With unit 2 and padding 1, the first window starts at -1 and the second at 1.
        const int sy0 = ty * u.unitY - u.padY, sx0 = tx * u.unitX - u.padX;
        const bool inside = sy0 >= 0 && sx0 >= 0 && sy0 + alpha <= viewH && sx0 + alpha <= viewW;
        for (int z = 0; z < ic4; ++z) {
            const float* plane = mInputFloat->host<float>() + ((size_t)z * mBatch + b) * inPlane * 4;
            const float* src;
            size_t lineStride;
            if (inside) {
                // A window wholly inside the view is read in place; only those crossing an edge
                // are copied.
                src = plane + ((size_t)(sy0 + u.dy) * mIW + sx0 + u.dx) * 4;
                lineStride = (size_t)mIW * 4;
            } else {
                for (int r = 0; r < alpha; ++r) {
                    const int sy = sy0 + r;
                    for (int c = 0; c < alpha; ++c) {
                        const int sx = sx0 + c;
                        float* d = window + (r * alpha + c) * 4;
                        if (sy < 0 || sy >= viewH || sx < 0 || sx >= viewW) {
                            // The input is already dequantized, so padding is a plain 0 whatever
                            // the input's zero point is.
                            d[0] = d[1] = d[2] = d[3] = 0.0f;
                        } else {
                            ::memcpy(d, plane + ((size_t)(sy + u.dy) * mIW + sx + u.dx) * 4, 16);
                        }
                    }
                }
                src = window;
                lineStride = (size_t)alpha * 4;
            }
            u.source(src, rows, lineStride, 4, 4, (size_t)alpha * 4);
            u.source(rows, transformed + ((size_t)z * X + x) * 4, (size_t)alpha * 4, (size_t)ic4 * X * 4, 4,
                     (size_t)alpha * ic4 * X * 4);
        }
    }
    // Per position: quantize, regroup for the tile, multiply into float products.
    QuantPostParams post;
    post.int8Output = 0;
    post.floatMinMax = mFloatMinMax;
    // The input's zero point is already handled by the correction passed as post.bias, so the
    // tile's own sum terms are fed zeros.
    post.inputSums = mZeros.data();
    post.weightBiasTerms = mZeros.data();
    post.weightBlocks = 1;
    const size_t weightStride = (size_t)groups * steps * mUnitN * mSrcUnit;
    for (int p = 0; p < A; ++p) {
        // Position p has its own scale and zero point: with scale 0.5 and zero point 3, a value of
        // 4.0 becomes 8 + 3 = 11. All X columns are converted, even when count is smaller.
        int8->quantize()(transformed + (size_t)p * ic4 * X * 4, quantized, (size_t)ic4 * X,
                         &w.inputScaleReciprocal[p], -127, 127, &w.inputZeroPoints[p], 0);
        // src: ic4-X-4  dst: steps-X-SRC_UNIT
        for (int s = 0; s < steps; ++s) {
            for (int x = 0; x < count; ++x) {
                int8_t* dst = tileInput + ((size_t)s * X + x) * mSrcUnit;
                for (int k = 0; k < mSrcUnit; ++k) {
                    const int i = s * mSrcUnit + k;
                    // Turns groups of 4 channels into groups of mSrcUnit. With 20 channels and a
                    // source unit of 16, channel 18 comes from group 4, lane 2, and goes to step
                    // 1, lane 2; lanes 20 to 31 have no source and get 0.
                    dst[k] = i < ic4 * 4 ? quantized[((size_t)(i / 4) * X + x) * 4 + i % 4] : 0;
                }
            }
        }
        post.scale = w.scale.data() + (size_t)p * ocP;
        post.bias = w.biasCorrection.data() + (size_t)p * ocP;
        // int8Output is 0, so the destination receives floats despite the cast, and the stride
        // between groups of 4 channels is given in bytes.
        int8->gemmTile()((int8_t*)(products + (size_t)p * ocP * X), tileInput, w.weightInt8.data() + p * weightStride,
                         steps, (size_t)X * 4 * sizeof(float), oc4, &post, count);
    }
    // Output transform along the rows (entry alpha of destY) into `rows`
    // [x][y][4], then along the columns for the valid rows into `window`; the
    // valid part is written or added.
    float* sum = mSum->host<float>();
    for (int x = 0; x < count; ++x) {
        const int tile = firstTile + x;
        const int b = tile / (wUnit * hUnit), rest = tile % (wUnit * hUnit);
        const int ty = rest / wUnit, tx = rest % wUnit;
        // Tiles at the lower and right edges may reach past the output. With height 5 and unit 2,
        // the third tile row has one valid row.
        const int validY = std::min(u.unitY, mOH - ty * u.unitY), validX = std::min(u.unitX, mOW - tx * u.unitX);
        for (int z = 0; z < oc4; ++z) {
            u.destY[alpha](products + ((size_t)z * X + x) * 4, rows, 0, 0, (size_t)ocP * X, (size_t)u.unitY * 4,
                           (size_t)alpha * ocP * X, 4);
            u.destX[validY](rows, window, 0, 0, 4, (size_t)u.unitX * 4, (size_t)u.unitY * 4, 4);
            float* plane = sum + ((size_t)z * mBatch + b) * outPlane * 4;
            for (int i = 0; i < validY; ++i) {
                float* o = plane + ((size_t)(ty * u.unitY + i) * mOW + tx * u.unitX) * 4;
                const float* t = window + (size_t)i * u.unitX * 4;
                // The first unit overwrites, so mSum needs no clearing; later units add to it.
                if (accumulate) {
                    for (int l = 0; l < validX * 4; ++l) {
                        o[l] = o[l] + t[l];
                    }
                } else {
                    ::memcpy(o, t, sizeof(float) * 4 * validX);
                }
            }
        }
    }
}

ErrorCode WinogradConvInt8::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto int8 = static_cast<CPUBackend*>(backend())->int8CoreFunctions();
    const float inputScales[4] = {mInputScale, mInputScale, mInputScale, mInputScale};
    // The scale is repeated for the 4 lanes of a group, and the length counts groups, hence the
    // division by 4.
    int8->dequantize()(mInputFloat->host<float>(), inputs[0]->host<int8_t>(), inputScales, mInputFloats / 4,
                       (ssize_t)mInputZero);
    // The transformed columns past a block's last tile are quantized unread:
    // zeros, not whatever the shared scratch held.
    for (int part = 0; part < mParts; ++part) {
        ::memset(mScratch->host<float>() + mScratchFloats * part, 0, mTransformFloats * sizeof(float));
    }
    // Units go in sequence and only their blocks are spread over threads, because unit 0 must have
    // written all of mSum before another unit adds to it.
    for (size_t n = 0; n < mUnits.size(); ++n) {
        const Unit& u = mUnits[n];
        const int tiles = up(mOW, u.unitX) * up(mOH, u.unitY) * mBatch;
        const int blocks = up(tiles, mDstXUnit);
        const int parts = std::min(blocks, mParts);
        cpuEnqueue(
            backend(),
            [&](int t) {
                // Blocks are dealt out in turn: with 10 blocks and 4 parts, part 1 takes blocks 1,
                // 5 and 9.
                for (int block = t; block < blocks; block += parts) {
                    const int first = block * mDstXUnit;
                    // The last block may be short: 18 tiles in blocks of 4 make 5 blocks, the last
                    // starting at tile 16 with 2 tiles.
                    runBlock(u, t, first, std::min(mDstXUnit, tiles - first), n > 0);
                }
            },
            parts);
    }
    // Requantize: clamp(round(sum / outputScale + offset[c])).
    const size_t plane = (size_t)mOW * mOH * mBatch;
    const float inverse = 1.0f / mOutputScale;
    for (int z = 0; z < up(mOutputCount, 4); ++z) {
        // One scale serves all channels, while each group of 4 takes its own 4 offsets, which
        // already contain the bias and the output zero point.
        int8->quantize()(mSum->host<float>() + (size_t)z * plane * 4,
                         outputs[0]->host<int8_t>() + (size_t)z * plane * 4, plane, &inverse, mOutputMin, mOutputMax,
                         mOutputOffsets.data() + 4 * z, 2);
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
