/*
 * Computes a transposed convolution as a matrix product followed by an overlap-add.
 * CPUDeconvolution owns the weights and bias: constant ones are packed at construction, dynamic
 * float ones are repacked at the start of a run, and it hands {input, weight, bias} to
 * CPUDeconvolutionImpl. There the product of weights and input fills a column buffer with one
 * value per output lane, kernel position and input position. The post function then adds those
 * values into the output where the kernel patches land, applies bias and clamp, and quantizes if
 * the output is 8-bit. onResize has to come before onExecute, because it reserves the buffers and
 * builds the multiplier and the post closure.
 */
#include "backend/cpu/convolution/CPUDeconvolution.hpp"

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <VostraKVX/KVXDefine.h>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/convolution/ConvInt8Resource.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/convolution/DenseTiledConvInt8.hpp"
#include "backend/cpu/convolution/Int8GemmExecution.hpp"
#include "backend/cpu/convolution/StrassenMatrixMultiplier.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {
// Division rounded up, for non-negative a and positive b: updiv(6, 4) is 2. Multiplying the result
// by b gives the padded size, here 8.
inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}
// Either sign is enough: the backend's data type for the tensor, or an element size of one byte.
bool isInt8(const Tensor* t) {
    return CPUBackend::getDataType(t) == DataType_INT8 || t->getType().bytes() == 1;
}
} // namespace

// Returns a pointer into the op's own buffer, so it is valid only as long as that buffer. The
// constructors below dereference the convolution parameters without a null test, so an op has to
// pass this check before it reaches them.
const Convolution2DCommon* deconvolutionCommonOf(const Op* op, const char* what) {
    auto conv = op == nullptr ? nullptr : op->param_as_Convolution2DParam();
    if (conv == nullptr || conv->common() == nullptr) {
        KVX_ERROR("%s %s has no convolution parameters\n", what,
                  op != nullptr && op->name() != nullptr ? op->name()->c_str() : "");
        return nullptr;
    }
    auto c = conv->common();
    // Strides and dilations of at least 1 matter later: the clipping in
    // CPUDeconvolutionImpl::onResize divides by the dilation, and a zero would trap there.
    if (c->kernelX() < 1 || c->kernelY() < 1 || c->strideX() < 1 || c->strideY() < 1 || c->dilateX() < 1 ||
        c->dilateY() < 1 || c->outputCount() < 1) {
        // The op cannot be null here since its parameters were read, so only the name needs a
        // test.
        KVX_ERROR("%s %s: kernel %dx%d, stride %dx%d, dilation %dx%d or %d outputs not supported\n", what,
                  op->name() != nullptr ? op->name()->c_str() : "", c->kernelX(), c->kernelY(), c->strideX(),
                  c->strideY(), c->dilateX(), c->dilateY(), c->outputCount());
        return nullptr;
    }
    return c;
}

// The input's channel count is frozen here because the weights are laid out for it;
// CPUDeconvolution::onResize rejects inputs with another count.
DeconvolutionBase::DeconvolutionBase(const Tensor* input, const Op* op, Backend* backend)
    : CPUConvolutionBase(op->param_as_Convolution2DParam()->common(), backend) {
    mSrcCount = input->channel();
    mPostParameters = makePostParams();
}

// The padding depends on the input and output sizes as well as on the op, so it is worked out anew
// at each resize. It has to run before mPadX and mPadY are read.
ErrorCode DeconvolutionBase::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto pads = ConvolutionCommon::convolutionTransposePad(inputs[0], outputs[0], mCommon);
    mPadX = pads.first;
    mPadY = pads.second;
    return ERROR_NONE;
}

// The bias is padded to whole blocks of pack lanes, so 6 outputs with a pack of 4 take 8 floats.
// With dynamic weights only the shape is made here, and CPUDeconvolution::onResize reserves the
// memory.
DeconvolutionBiasBase::DeconvolutionBiasBase(const Tensor* input, const Op* op, Backend* backend, bool dynamicWeight)
    : DeconvolutionBase(input, op, backend), mDynamicWeight(dynamicWeight) {
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int outputCount = mCommon->outputCount();
    mBias.reset(Tensor::createDevice<float>({updiv(outputCount, core->pack) * core->pack}));
    if (dynamicWeight) {
        return;
    }
    if (!backend->onAcquireBuffer(mBias.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Deconvolution: no memory for the bias of %d channels\n", outputCount);
        // Dropping the tensor keeps the destructor from releasing a buffer that was never
        // acquired.
        mBias.reset();
        constructedOk = false;
        return;
    }
    ::memset(mBias->host<float>(), 0, mBias->usize());
    auto bias = op->param_as_Convolution2DParam()->bias();
    // A missing or short bias leaves the remaining lanes at the zeros just written, padding lanes
    // included.
    if (bias != nullptr) {
        // Never more than the padded tensor holds.
        const int count = std::min<int>((int)bias->size(), outputCount);
        ::memcpy(mBias->host<float>(), bias->data(), (size_t)count * sizeof(float));
    }
}

DeconvolutionBiasBase::~DeconvolutionBiasBase() {
    // A dynamic bias is already given back at the end of each resize, so only the static one is
    // released here.
    if (!mDynamicWeight && mBias != nullptr) {
        backend()->onReleaseBuffer(mBias.get(), Backend::STORAGE_STATIC);
    }
}

// Leaves constructedOk false on failure, and mImpl may then be null, so the object must not be
// resized or run. Inputs of 8 bits take the integer path, which needs constant weights; other
// inputs take the float path.
CPUDeconvolution::CPUDeconvolution(const Tensor* input, const Op* op, Backend* backend, bool dynamicWeight)
    : DeconvolutionBiasBase(input, op, backend, dynamicWeight) {
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int pack = core->pack;
    mOutputCount = mCommon->outputCount();
    mKernelY = mCommon->kernelY();
    mKernelX = mCommon->kernelX();
    // H is the row count of the weight matrix: one row per kernel position and padded output lane.
    // A 3x3 kernel with 6 outputs and a pack of 4 gives 9 * 8 = 72 rows. The 64-bit product is
    // tested before it is narrowed to int, and the limit keeps the byte size of H * mSrcCount
    // floats within a 32-bit int.
    const int64_t H64 = (int64_t)mKernelY * mKernelX * updiv(mOutputCount, pack) * pack;
    if (mSrcCount < 1 || H64 * mSrcCount > INT32_MAX / 4) {
        KVX_ERROR("Deconvolution: %d input channels and %d outputs of %dx%d do not fit\n", mSrcCount, mOutputCount,
                  mKernelX, mKernelY);
        constructedOk = false;
        return;
    }
    const int H = (int)H64;
    if (isInt8(input)) {
        std::shared_ptr<ConvInt8Resource> resource;
        KVXGatedVector<int32_t> rowOffsets;
        if (dynamicWeight) {
            KVX_ERROR("Deconvolution: 8-bit inputs need the weights in the model\n");
            constructedOk = false;
            return;
        }
        // constructedOk may already be false from the bias allocation in the base class, in which
        // case no weights are packed.
        if (!constructedOk || !packInt8Weights(input, op, resource, rowOffsets)) {
            constructedOk = false;
            return;
        }
        mImpl.reset(new CPUDeconvolutionImpl(input, mWeight.get(), op, backend, true, resource, std::move(rowOffsets)));
        constructedOk = mImpl->constructedOk;
        return;
    }
    // Shape of the packed matrix: panels of hP rows, with the depth rounded up to a multiple of
    // lP. The multiplier's stride for the weights in CPUDeconvolutionImpl::onResize is computed
    // from the same terms and must stay in step with it.
    mWeight.reset(Tensor::createDevice<float>({updiv(H, hP), updiv(mSrcCount, lP) * lP, hP}));
    mTempWeight.reset(Tensor::createDevice<float>({H * mSrcCount}));
    if (!constructedOk) {
        return;
    }
    if (!dynamicWeight) {
        std::shared_ptr<ConvolutionCommon::Int8Common> quan;
        const float* weight = nullptr;
        int weightCount = 0;
        ConvolutionCommon::getConvParameters(&quan, backend, op, &weight, &weightCount);
        // packWeights reads exactly this many floats with no bounds test of its own, so a mismatch
        // has to stop here. The product is taken in 64 bits so that it cannot wrap into a false
        // match.
        if (weight == nullptr || (int64_t)weightCount != (int64_t)mSrcCount * mOutputCount * mKernelX * mKernelY) {
            KVX_ERROR("Deconvolution: %d weights for %d inputs, %d outputs and a %dx%d kernel\n", weightCount,
                      mSrcCount, mOutputCount, mKernelX, mKernelY);
            constructedOk = false;
            return;
        }
        if (!backend->onAcquireBuffer(mWeight.get(), Backend::STORAGE_STATIC)) {
            KVX_ERROR("Deconvolution: no memory for its weights\n");
            constructedOk = false;
            return;
        }
        // Set as soon as the buffer is held, so the destructor gives it back even if the next
        // allocation fails.
        mWeightStatic = true;
        if (!backend->onAcquireBuffer(mTempWeight.get(), Backend::STORAGE_STATIC)) {
            KVX_ERROR("Deconvolution: no memory for its weights\n");
            constructedOk = false;
            return;
        }
        packWeights(weight);
        // The intermediate layout is needed only while packing, and constant weights are packed
        // once.
        backend->onReleaseBuffer(mTempWeight.get(), Backend::STORAGE_STATIC);
    }
    mImpl.reset(new CPUDeconvolutionImpl(input, mWeight.get(), op, backend, false));
}

CPUDeconvolution::~CPUDeconvolution() {
    // True for constant weights, float or 8-bit. Dynamic weights are released in onResize and must
    // not be released again as static storage.
    if (mWeightStatic) {
        backend()->onReleaseBuffer(mWeight.get(), Backend::STORAGE_STATIC);
    }
}

// Reorders the weights into a plain rows x ic matrix, computes one zero point correction per row,
// then scatters the matrix into the GEMM's tiled layout in mWeight. The caller hands resource and
// rowOffsets on to CPUDeconvolutionImpl, and must not use them after a false return.
bool CPUDeconvolution::packInt8Weights(const Tensor* input, const Op* op, std::shared_ptr<ConvInt8Resource>& resource,
                                       KVXGatedVector<int32_t>& rowOffsets) {
    auto cpu = static_cast<CPUBackend*>(backend());
    const int pack = cpu->coreFunctions()->pack;
    int unit, srcUnit, dstXUnit;
    cpu->int8CoreFunctions()->gemmShape()(&unit, &srcUnit, &dstXUnit);
    resource = makeConvInt8Resource(cpu, op, pack);
    const int area = mKernelX * mKernelY, ic = mSrcCount, oc = mOutputCount;
    // The size test bounds the index into source in the loop below, whose largest value is ic * oc
    // * area - 1.
    if (resource == nullptr || resource->weightInt8 == nullptr ||
        TensorUtils::getRawSize(resource->weightInt8.get()) != (int64_t)ic * oc * area) {
        KVX_ERROR("Deconvolution: 8-bit weights do not fit %d inputs, %d outputs and a %dx%d kernel\n", ic, oc,
                  mKernelX, mKernelY);
        return false;
    }
    const int8_t* source = resource->weightInt8->host<int8_t>();
    const int rows = updiv(oc, pack) * pack * area;
    const int zero = (int)TensorUtils::getQuantInfo(input)[1];
    // src: ic-oc-kh-kw  rows: (oc/4, kh-kw, 4) x ic
    KVXGatedVector<int8_t> w((size_t)rows * ic, 0);
    rowOffsets.assign((size_t)rows, 0);
    for (int r = 0; r < rows; ++r) {
        // Splits a row into lane l, kernel position k and output channel o. With a pack of 4 and
        // an area of 9, row 41 gives l = 1, k = 10 % 9 = 1 and o = 1 * 4 + 1 = 5.
        // CPUDeconvolutionImpl's column buffer is indexed in this same order.
        const int l = r % pack, k = (r / pack) % area, o = (r / pack / area) * pack + l;
        // Lanes that pad the last output block have no source channel; their weights and offset
        // stay zero.
        if (o >= oc) {
            continue;
        }
        // The sum of w * (x - zero) equals the sum of w * x minus zero times the sum of w. A zero
        // point of 3 and weights adding up to 10 therefore give the row an offset of -30.
        int32_t sum = 0;
        for (int i = 0; i < ic; ++i) {
            w[(size_t)r * ic + i] = source[((size_t)i * oc + o) * area + k];
            sum += w[(size_t)r * ic + i];
        }
        // The input's zero point taken out of every row.
        rowOffsets[r] = -zero * sum;
    }
    mWeight.reset(
        Tensor::createDevice<int8_t>({updiv(rows, unit), int8DepthUnits(ic, 1, srcUnit, pack), unit, srcUnit}));
    if (!cpu->onAcquireBuffer(mWeight.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Memory not enough");
        return false;
    }
    mWeightStatic = true;
    scatterInt8Weights(mWeight.get(), w.data(), srcUnit, unit, ic, rows, 1, pack);
    return true;
}

// Expects source to hold ic * oc * area floats, and both mTempWeight and mWeight to have memory.
// The first pass groups output channels into blocks of pack for one input channel at a time; the
// second turns the resulting ic x H matrix into panels.
void CPUDeconvolution::packWeights(const float* source) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    const int pack = core->pack;
    const int area = mKernelX * mKernelY;
    // Floats per input channel after padding, equal to H in the constructor: 2 * 9 * 4 = 72 for 6
    // outputs, a 3x3 kernel and a pack of 4.
    const int slab = updiv(mOutputCount, pack) * area * pack;
    // Both plane strides equal the kernel area, since the channels' kernels lie back to back on
    // either side.
    const int32_t offsets[2] = {area, area};
    float* temp = mTempWeight->host<float>();
    // src: ic-oc-kh-kw  dst: ic-oc/4-kh-kw-4
    for (int i = 0; i < mSrcCount; ++i) {
        core->packC4()(temp + (size_t)i * slab, source + (size_t)i * mOutputCount * area, (size_t)area,
                     (size_t)mOutputCount, offsets);
    }
    // src: ic-H  dst: H/hP-ic-hP
    core->packMatMulB()(mWeight->host<float>(), temp, (size_t)slab, (size_t)mSrcCount, false);
}

// Checks the tensors against the packed weights, reserves memory for dynamic weights and leaves
// the planning to mImpl.
ErrorCode CPUDeconvolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (!packedChannels(inputs[0], outputs[0], "Deconvolution")) {
        return ERROR_INVALID_VALUE;
    }
    if (inputs[0]->channel() != mSrcCount || outputs[0]->channel() != mOutputCount) {
        KVX_ERROR("Deconvolution: input of %d and output of %d channels for weights of %d and %d\n",
                  inputs[0]->channel(), outputs[0]->channel(), mSrcCount, mOutputCount);
        return ERROR_INVALID_VALUE;
    }
    if (mDynamicWeight) {
        const int64_t want = (int64_t)mSrcCount * mOutputCount * mKernelX * mKernelY;
        // The exact element count protects packWeights, which reads that many floats at run time.
        // The bias input needs only its type checked, because onExecute limits how much it copies.
        if (inputs[1]->getType() != halide_type_of<float>() || TensorUtils::getRawSize(inputs[1]) != want ||
            (inputs.size() >= 3 && inputs[2]->getType() != halide_type_of<float>())) {
            KVX_ERROR("Deconvolution: weight input of %lld floats for %lld weights\n",
                      (long long)TensorUtils::getRawSize(inputs[1]), (long long)want);
            return ERROR_INVALID_VALUE;
        }
        auto bn = backend();
        bool ok = bn->onAcquireBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC);
        ok = bn->onAcquireBuffer(mTempWeight.get(), Backend::STORAGE_DYNAMIC) && ok;
        ok = bn->onAcquireBuffer(mBias.get(), Backend::STORAGE_DYNAMIC) && ok;
        if (!ok) {
            return ERROR_OUT_OF_MEMORY;
        }
    }
    // Kept for onExecute, which passes this list on instead of its own inputs. The input tensor
    // must therefore be the same object at resize and at run.
    mTempInputs = {inputs[0], mWeight.get(), mBias.get()};
    auto code = mImpl->onResize(mTempInputs, outputs);
    // These buffers are still written and read in onExecute; releasing them only lets later
    // reservations share the memory. It has to follow mImpl->onResize, or the column buffer could
    // be placed over the weights. It also happens when that call fails.
    if (mDynamicWeight) {
        backend()->onReleaseBuffer(mWeight.get(), Backend::STORAGE_DYNAMIC);
        backend()->onReleaseBuffer(mTempWeight.get(), Backend::STORAGE_DYNAMIC);
        backend()->onReleaseBuffer(mBias.get(), Backend::STORAGE_DYNAMIC);
    }
    return code;
}

// Dynamic weights and bias may hold new values on each run, so they are packed again before mImpl
// reads them.
ErrorCode CPUDeconvolution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (mDynamicWeight) {
        packWeights(inputs[1]->host<float>());
        ::memset(mBias->host<float>(), 0, mBias->usize());
        // With two inputs the bias stays at the zeros just written.
        if (inputs.size() >= 3) {
            // Sized by the padded bias tensor: a longer bias input cannot overflow it.
            const int64_t count = std::min<int64_t>(TensorUtils::getRawSize(inputs[2]), mOutputCount);
            ::memcpy(mBias->host<float>(), inputs[2]->host<float>(), (size_t)count * sizeof(float));
        }
    }
    return mImpl->onExecute(mTempInputs, outputs);
}

// The float path needs no setup here. The 8-bit path builds its GEMM on a copy of the op without
// activation, because the GEMM yields partial sums: contributions of -3 and 5 should add up to 2,
// but clamping each at zero first would give 5.
CPUDeconvolutionImpl::CPUDeconvolutionImpl(const Tensor* input, Tensor* weight, const Op* op, Backend* backend,
                                           bool int8, std::shared_ptr<ConvInt8Resource> resource,
                                           KVXGatedVector<int32_t> rowOffsets)
    : DeconvolutionBase(input, op, backend), mInt8Resource(resource), mInt8(int8) {
    if (!int8) {
        return;
    }
    // The serialized op is read-only, so it is unpacked to an object, changed and packed again.
    std::unique_ptr<OpT> plain(op->UnPack());
    auto conv = plain->param.AsConvolution2DParam();
    conv->common->relu = false;
    conv->common->relu6 = false;
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(Op::Pack(builder, plain.get()));
    // The builder is local and frees its buffer on return. The bytes are copied into a member so
    // that the op pointer given to the GEMM stays valid, and that member must not be resized
    // afterwards.
    mUnclampedOp.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    auto int8Table = static_cast<CPUBackend*>(backend)->int8CoreFunctions();
    auto kernel = int8Table->gemmTile();
    auto quant = op->param_as_Convolution2DParam()->int8Weights();
    // The fast tile may be absent from the table, so the op's flag alone does not select it.
    if (quant != nullptr && quant->reserved4() == 1 && int8Table->gemmTileFast() != nullptr) {
        kernel = int8Table->gemmTileFast();
    }
    mInt8Gemm = std::make_shared<Int8GemmExecution>(backend, resource, flatbuffers::GetRoot<Op>(mUnclampedOp.data()),
                                                    kernel, std::move(rowOffsets));
    constructedOk = mInt8Gemm->constructedOk;
}

CPUDeconvolutionImpl::~CPUDeconvolutionImpl() = default;

// Reserves the column buffer, plans the product that fills it and builds the closure that folds it
// into the output. The weight in inputs[1] must already be in the layout CPUDeconvolution packs.
ErrorCode CPUDeconvolutionImpl::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    DeconvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    const int pack = core->pack;
    auto input = inputs[0], weight = inputs[1], bias = inputs[2], output = outputs[0];
    const int oc = output->channel();
    const int ocC4 = updiv(oc, pack);
    // The post function reads pack bias values for each output block, so the bias must cover the
    // padded channel count.
    if (ocC4 * pack != bias->length(0)) {
        return ERROR_INPUT_DATA;
    }
    const int kernelY = mCommon->kernelY(), kernelX = mCommon->kernelX();
    const int strideY = mCommon->strideY(), strideX = mCommon->strideX();
    const int dilateY = mCommon->dilateY(), dilateX = mCommon->dilateX();
    const int padY = mPadY, padX = mPadX;
    const int iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
    const int batch = output->batch();
    // The input positions of the whole batch form one side of the product. The other side is
    // kernelCount blocks of pack rows, for instance 2 * 9 = 18 blocks for 6 outputs, a 3x3 kernel
    // and a pack of 4.
    const int plane = ih * iw * batch;
    const int kernelCount = ocC4 * kernelX * kernelY;
    // Cleared up front so that an early return below leaves no closure over the previous resize's
    // buffers.
    mPostFunction = nullptr;
    mPostState.reset();

    // Read as scale, zero point, minimum and maximum. They take effect only when the output is
    // 8-bit.
    auto quant = TensorUtils::getQuantInfo(output);
    const float outScale = kvxInverseScale(quant[0]);
    const float outZero = quant[1];
    int outMin = (int)quant[2];
    const int outMax = (int)quant[3];
    const bool int8Output = isInt8(output);
    if (mInt8) {
        // The GEMM's rows as channels over the input's positions: kernelCount blocks of plane x 4.
        mColBuffer.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
        mColBuffer->setLength(0, batch);
        mColBuffer->setLength(1, kernelCount * pack);
        mColBuffer->setLength(2, ih);
        mColBuffer->setLength(3, iw);
        TensorUtils::getDescribe(mColBuffer.get())->format = KVX_DATA_FORMAT_NC4HW4;
        TensorUtils::setLinearLayout(mColBuffer.get());
        if (!cpu->onAcquireBuffer(mColBuffer.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Kept in members because onExecute runs the GEMM on these same lists.
        mGemmInputs = {input, weight};
        mGemmOutputs = {mColBuffer.get()};
        auto code = mInt8Gemm->onResize(mGemmInputs, mGemmOutputs);
        if (code != ERROR_NONE) {
            return code;
        }
        // The activation was removed from the GEMM's op, so it is applied in the final
        // quantization. Real zero maps to the zero point: with a zero point of -10, the minimum
        // rises from -128 to -10.
        if (mInt8Resource->relu) {
            outMin = (int)outZero;
        }
    } else {
        int eP, lP, hP;
        core->matMulShape()(&eP, &lP, &hP);
        mColBuffer.reset(Tensor::createDevice<float>({kernelCount, plane, pack}));
        if (!cpu->onAcquireBuffer(mColBuffer.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        mMatMul = std::make_shared<StrassenMatrixMultiplier>(cpu, true, 5);
        // The weight stride passed below is the size of one panel of mWeight: for l = 3, lP = 2
        // and hP = 8 it is 2 * 2 * 8 = 32 floats.
        const int l = mSrcCount;
        // A: the input as ic/4 lines of plane x 4; C: the column buffer as kernelCount lines.
        auto code = mMatMul->encodeMatrices(plane, l, kernelCount * pack, plane * pack, lP * updiv(l, lP) * hP,
                                            plane * pack, MemChunk(), MemChunk(), MemChunk(), false, MemChunk(), {});
        if (code != ERROR_NONE) {
            return code;
        }
    }
    // Drops a scratch tensor left from an earlier resize whose output was 8-bit.
    mScratch.reset();
    if (int8Output) {
        // Overlapping contributions are summed in float and rounded once at the end, so an 8-bit
        // output needs a float copy of its full padded size.
        mScratch.reset(Tensor::createDevice<float>({ocC4 * batch * oh * ow * pack}));
        if (!cpu->onAcquireBuffer(mScratch.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
    }
    const int threads = std::max(1, cpu->runtime()->threadNumber());
    // Local copies let the closure capture the buffers by value and share ownership of them. The
    // post parameters are captured as a bare pointer, so mPostParameters must not reallocate while
    // the closure is in use.
    auto colBuffer = mColBuffer;
    const float* post = mPostParameters.data();
    Tensor* biasTensor = bias;
    auto addC4 = core->addC4WithStride();
    auto biasClamp = core->addBiasClamp();
    auto quantize = cpu->int8CoreFunctions()->quantize();
    auto scratch = mScratch;
    // Host pointers are fetched inside the body, when it runs, and not at resize. Part p takes
    // output blocks p, p + threads and so on: with 5 blocks and 2 threads, part 0 takes 0, 2, 4
    // and part 1 takes 1, 3. No two parts write the same block, so no lock is needed.
    auto body = [=](uint8_t* outputHost, int part) {
        const float* col = colBuffer->host<float>();
        const float* biasHost = biasTensor->host<float>();
        const size_t planeOut = (size_t)ow * oh * batch * pack;
        float* base = int8Output ? scratch->host<float>() : (float*)outputHost;
        for (int z = part; z < ocC4; z += threads) {
            // The block is cleared first because addC4 accumulates. Output positions that no
            // kernel element reaches end up with just the clamped bias.
            float* destZ = base + z * planeOut;
            ::memset(destZ, 0, planeOut * sizeof(float));
            for (int b = 0; b < batch; ++b) {
                for (int y = 0; y < ih; ++y) {
                    // Output row on which kernel row 0 lands for this input row; negative when the
                    // padding crops it.
                    const int sy = y * strideY - padY;
                    // First kernel row inside the output, that is -sy / dilateY rounded up. For sy
                    // = -3 and a dilation of 2 it is (2 - 1 + 3) / 2 = 2, which lands on row 1.
                    const int fy0 = std::max(0, (dilateY - 1 - sy) / dilateY);
                    // End of the kernel rows inside the output, exclusive. For oh = 5, sy = 2 and
                    // a dilation of 2 it is (5 + 1 - 2) / 2 = 2: rows 2 and 4 are kept and row 6
                    // is cut.
                    const int fy1 = std::min(kernelY, (oh + dilateY - 1 - sy) / dilateY);
                    if (fy0 >= fy1) {
                        continue;
                    }
                    for (int x = 0; x < iw; ++x) {
                        const int sx = x * strideX - padX;
                        // The same clipping along the width. With a stride of 2, a padding of 1
                        // and no dilation, x = 0 gives sx = -1 and fx0 = 1, so kernel column 0 is
                        // dropped.
                        const int fx0 = std::max(0, (dilateX - 1 - sx) / dilateX);
                        const int fx1 = std::min(kernelX, (ow + dilateX - 1 - sx) / dilateX);
                        if (fx0 >= fx1) {
                            continue;
                        }
                        for (int fy = fy0; fy < fy1; ++fy) {
                            // The column block is z * kernelY * kernelX + fy * kernelX + fx0, for
                            // instance 9 + 6 + 1 = 16 for z = 1, fy = 2 and fx0 = 1 in a 3x3
                            // kernel. Within the block, the input position selects the group of
                            // pack lanes.
                            const float* src =
                                col + ((size_t)z * kernelX * kernelY * plane + (b * ih * iw + y * iw + x) +
                                       (size_t)fy * kernelX * plane + (size_t)fx0 * plane) *
                                          pack;
                            // sx alone may be negative; the offset is in range only once fx0 *
                            // dilateX is added, which the clipping ensures.
                            float* dst =
                                destZ +
                                ((size_t)b * ow * oh + (size_t)(sy + fy * dilateY) * ow + sx + fx0 * dilateX) * pack;
                            // Adds one kernel row in a single call. Neighbouring kernel columns
                            // are plane * pack floats apart in the source but dilateX * pack apart
                            // in the output: 48 and 8 for a plane of 12, a pack of 4 and a
                            // dilation of 2.
                            addC4(src, dst, (size_t)plane * pack, (size_t)dilateX * pack, (size_t)(fx1 - fx0));
                        }
                    }
                }
            }
            // Runs after the block's last contribution, so the bias counts once per output value
            // and the clamp sees the full sum.
            biasClamp(destZ, destZ, biasHost + z * pack, (size_t)oh * batch * ow, 0, 0, 1, post);
            // The destination advances by planeOut bytes per block, since an 8-bit element takes
            // one byte, while the count passed is in groups of pack.
            if (int8Output) {
                quantize(destZ, (int8_t*)outputHost + z * planeOut, (size_t)ow * oh * batch, &outScale, outMin, outMax,
                         &outZero, 0);
            }
        }
    };
    auto code = kvxResizeGated("Deconvolution", [&]() {
        mPostFunction = cpuGatedClosure<void(uint8_t*, int)>(std::move(body), &mPostState);
        return ERROR_NONE;
    });
    // Must equal the step captured by the body. Running fewer parts would leave output blocks
    // unwritten.
    mPostThreads = threads;
    // Released only after both buffers are reserved, because the post function reads the column
    // buffer while it writes the scratch, so the two must not overlap.
    cpu->onReleaseBuffer(mColBuffer.get(), Backend::STORAGE_DYNAMIC);
    if (mScratch != nullptr) {
        cpu->onReleaseBuffer(mScratch.get(), Backend::STORAGE_DYNAMIC);
    }
    return code;
}

// The product has to be complete before the post function starts, as each part reads column values
// from the whole input plane.
ErrorCode CPUDeconvolutionImpl::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto runtime = static_cast<CPUBackend*>(backend())->runtime();
    if (mInt8) {
        // The operands of the resize: this execution's inputs are the same tensors every run.
        auto code = mInt8Gemm->onExecute(mGemmInputs, mGemmOutputs);
        if (code != ERROR_NONE) {
            return code;
        }
    } else {
        // The bias in inputs[2] takes no part in the product; added here it would be counted once
        // for each overlapping contribution.
        mMatMul->execute(inputs[0]->host<uint8_t>(), inputs[1]->host<uint8_t>(), nullptr, mColBuffer->host<uint8_t>());
    }
    uint8_t* out = outputs[0]->host<uint8_t>();
    auto& post = mPostFunction;
    // The task refers to the member closure and copies the output pointer, so the same closure
    // serves whatever host memory the output has in this run.
    ThreadPool::enqueue(cpuTaskOf([&post, out](int part) { post(out, part); }, mPostThreads), runtime->taskIndex(),
                        runtime->enqueueThreads());
    return ERROR_NONE;
}

} // namespace VostraKVX
