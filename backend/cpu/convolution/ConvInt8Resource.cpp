/*
 * Turns the weight data of an 8-bit convolution into the tensors its kernels read, and rescales
 * them when the tensors' quantization is known. makeConvInt8Resource sizes the per-channel
 * tensors, has ConvolutionCommon fill them, checks the weight count and sums each kernel. A
 * ConvInt8QuantState then either shares those tensors, when the model's scales are final, or owns
 * a second pair that updateScales must fill before a kernel uses it. Tensors come from the
 * backend's static storage and have to be handed back to it explicitly, which is what the two
 * destructors do.
 */
#include "backend/cpu/convolution/ConvInt8Resource.hpp"

#include <math.h>
#include <stdint.h>
#include <string.h>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

namespace {

// Zero fill matters to the callers: channels added by rounding up to the pack keep scale, bias and
// zero point 0, and parameters the model does not supply stay 0. Null when the backend has no
// memory.
std::shared_ptr<Tensor> staticTensor(Backend* backend, int count, halide_type_t type) {
    std::shared_ptr<Tensor> t(Tensor::createDevice({count}, type));
    if (!backend->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC)) {
        return nullptr;
    }
    ::memset(t->host<void>(), 0, (size_t)count * type.bytes());
    return t;
}

void release(Backend* backend, std::shared_ptr<Tensor>& t) {
    // Only the last holder gives the memory back.
    if (t != nullptr && t.use_count() == 1) {
        backend->onReleaseBuffer(t.get(), Backend::STORAGE_STATIC);
    }
    t.reset();
}

} // namespace

// A state with final scales holds shares of the bias and scale tensors. It declares `resource` as
// its first member, so those shares are dropped before its hold on the resource, and release()
// finds a use count of 1 here.
ConvInt8Resource::~ConvInt8Resource() {
    if (backend == nullptr) {
        return;
    }
    release(backend, weightInt8);
    release(backend, biasInt32);
    release(backend, scaleFloat);
    release(backend, weightZeroPoints);
}

void ConvInt8Resource::replace(std::shared_ptr<Tensor>& slot, std::shared_ptr<Tensor> tensor) {
    release(backend, slot);
    slot = std::move(tensor);
}

std::shared_ptr<ConvInt8Resource> makeConvInt8Resource(Backend* backend, const Op* op, int pack) {
    auto conv = op->param_as_Convolution2DParam();
    if (conv == nullptr || conv->common() == nullptr) {
        KVX_ERROR("8-bit convolution %s has no parameters\n", op->name() != nullptr ? op->name()->c_str() : "");
        return nullptr;
    }
    auto common = conv->common();
    const int outputCount = common->outputCount();
    // Rounds up to whole packs: 20 channels with a pack of 16 give 32.
    const int outputUp = (std::max(outputCount, 0) + pack - 1) / pack * pack;
    int count = outputUp;
    auto quan = conv->quantizedWeights();
    if (quan != nullptr && quan->scales() != nullptr && quan->encodedWeights() != nullptr) {
        // Symmetric scales are later copied whole, so the tensors must hold the stored count when
        // it is the larger one. Asymmetric weights store a minimum and a scale per channel: 20
        // channels have 40 values, which round up to 48 and win over 32.
        const int quantCount = ((int)quan->scales()->size() + pack - 1) / pack * pack;
        if (quantCount < outputUp) {
            KVX_PRINT("quantCount < outputUp4, check if need.\n");
        } else {
            count = quantCount;
        }
    }
    std::shared_ptr<ConvInt8Resource> resource(new ConvInt8Resource);
    resource->backend = backend;
    resource->biasInt32 = staticTensor(backend, count, halide_type_of<int32_t>());
    resource->scaleFloat = staticTensor(backend, count, halide_type_of<float>());
    resource->weightZeroPoints = staticTensor(backend, count, halide_type_of<int32_t>());
    // An early return from here on destroys the resource, whose destructor gives back whatever was
    // already acquired.
    if (resource->biasInt32 == nullptr || resource->scaleFloat == nullptr || resource->weightZeroPoints == nullptr) {
        return nullptr;
    }
    auto int8 = conv->int8Weights();
    if (int8 != nullptr) {
        resource->weightBits = int8->nbits();
    }
    std::shared_ptr<ConvolutionCommon::Int8Common> quanCommon;
    const int8_t* weight = nullptr;
    int weightSize = 0;
    float* scale = resource->scaleFloat->host<float>();
    int32_t* bias = resource->biasInt32->host<int32_t>();
    int32_t* zeroPoints = resource->weightZeroPoints->host<int32_t>();
    if (!ConvolutionCommon::getConvInt8Parameters(op, quanCommon, backend, weight, weightSize, scale, bias,
                                                  zeroPoints)) {
        return nullptr;
    }
    // Whole kernels of at least the window for every output channel: the
    // kernel sums and the packers read them.
    const int64_t kxky = (int64_t)common->kernelX() * common->kernelY();
    // Weights per output channel. For 8 outputs of 3x3 windows, 576 weights give 72, which is 8
    // whole windows; 575 would give 71 and be refused.
    const int64_t kernel = outputCount > 0 ? (int64_t)weightSize / outputCount : 0;
    if (outputCount < 1 || kxky < 1 || kernel < kxky || kernel % kxky != 0 ||
        kernel * outputCount != (int64_t)weightSize) {
        KVX_ERROR("8-bit convolution %s: %d weights do not fit %d output channels of %dx%d windows\n",
                  op->name() != nullptr ? op->name()->c_str() : "", weightSize, outputCount, common->kernelX(),
                  common->kernelY());
        return nullptr;
    }
    resource->fixedScales = !(conv->bias() != nullptr && quan != nullptr && quan->scales() != nullptr);
    // Without a decoded block the flag starts true, but the zero points then keep their zero fill,
    // so the test after the sums clears it.
    resource->asymmetricWeights = quanCommon != nullptr ? quanCommon->asymmetricScales : true;
    resource->weightInt8 = staticTensor(backend, weightSize, halide_type_of<int8_t>());
    if (resource->weightInt8 == nullptr) {
        return nullptr;
    }
    // Sized to whole packs, with 0 for the padding channels, since updateScales walks the full
    // length of this vector.
    resource->weightKernelSums.assign(outputUp, 0);
    bool anyZeroPoint = false;
    for (int c = 0; c < outputCount; ++c) {
        // Zero points come from the model's minimums and scales: the sum must fit
        // the 32 bits the kernels add it in.
        int64_t sum = 0;
        for (int64_t k = 0; k < kernel; ++k) {
            sum += (int64_t)weight[c * kernel + k] - zeroPoints[c];
        }
        if (sum < INT32_MIN || sum > INT32_MAX) {
            KVX_ERROR("Convolution %s: the weights of channel %d less their zero point %d pass 32 bits\n",
                      op->name() != nullptr ? op->name()->c_str() : "", c, zeroPoints[c]);
            return nullptr;
        }
        resource->weightKernelSums[c] = (int32_t)sum;
        anyZeroPoint = anyZeroPoint || zeroPoints[c] != 0;
    }
    // Weights stored as asymmetric whose zero points all came out 0 count as symmetric from here
    // on, which leaves the int8-only executions open to them.
    if (!anyZeroPoint) {
        resource->asymmetricWeights = false;
    }
    if (int8 != nullptr) {
        resource->inputZeroPoint = int8->zeroPoint();
        resource->outputZeroPoint = int8->outputZeroPoint();
        resource->clampMin = int8->clampMin();
        resource->clampMax = int8->clampMax();
    }
    if (quan != nullptr) {
        resource->inputScale = quan->inputScale();
        resource->outputScale = quan->outputScale();
    }
    ::memcpy(resource->weightInt8->host<int8_t>(), weight, (size_t)weightSize);
    resource->relu = common->relu() || common->relu6();
    // Float output has no levels: zero point 0 and scale 1 make the output terms drop out of the
    // rescaling.
    if (int8 != nullptr && int8->outputDataType() == DataType_FLOAT) {
        resource->outputZeroPoint = 0;
        resource->outputScale = 1.0f;
    }
    return resource;
}

// `valid` stays false when a tensor cannot be acquired, so it has to be checked after
// construction.
ConvInt8QuantState::ConvInt8QuantState(std::shared_ptr<ConvInt8Resource> res, Backend* backend)
    : resource(std::move(res)), mBackend(backend) {
    const int count = resource->biasInt32->length(0);
    mBiasFloat = staticTensor(backend, count, halide_type_of<float>());
    if (mBiasFloat == nullptr) {
        KVX_ERROR("mBiasFloat buffer allocated error!\n");
        return;
    }
    if (resource->fixedScales) {
        biasInt32 = resource->biasInt32;
        scaleFloat = resource->scaleFloat;
        inputScale = resource->inputScale;
        outputScale = resource->outputScale;
        inputZeroPoint = resource->inputZeroPoint;
        outputZeroPoint = resource->outputZeroPoint;
        clampMin = resource->clampMin;
        clampMax = resource->clampMax;
        const int32_t* bias = biasInt32->host<int32_t>();
        const float* scale = scaleFloat->host<float>();
        float* dst = mBiasFloat->host<float>();
        for (int c = 0; c < count; ++c) {
            // A scale of 0 on either side selects the second form, which also keeps a zero output
            // scale out of the division.
            dst[c] = (inputScale != 0.0f && outputScale != 0.0f) ? inputScale * (float)bias[c] * scale[c] / outputScale
                                                                  : scale[c] * (float)bias[c];
        }
        valid = true;
        return;
    }
    // Separate tensors, because the resource's weight scales and float bias must survive unchanged
    // for the next rescaling. They hold zeros until updateScales succeeds.
    biasInt32 = staticTensor(backend, count, halide_type_of<int32_t>());
    scaleFloat = staticTensor(backend, count, halide_type_of<float>());
    mOwnsTensors = true;
    valid = biasInt32 != nullptr && scaleFloat != nullptr;
}

ConvInt8QuantState::~ConvInt8QuantState() {
    for (auto* t : {&biasInt32, &scaleFloat}) {
        if (mOwnsTensors && *t != nullptr) {
            mBackend->onReleaseBuffer(t->get(), Backend::STORAGE_STATIC);
        }
    }
    if (mBiasFloat != nullptr) {
        mBackend->onReleaseBuffer(mBiasFloat.get(), Backend::STORAGE_STATIC);
    }
}

// Always starts from the resource's values, never from the previous result, so it can run again at
// each resize. Both vectors need four entries.
void ConvInt8QuantState::updateScales(const std::vector<float>& inputQuant, const std::vector<float>& outputQuant) {
    if (resource->fixedScales) {
        return;
    }
    clampMin = (int8_t)(int)outputQuant[2];
    clampMax = (int8_t)(int)outputQuant[3];
    inputScale = resource->inputScale;
    outputScale = resource->outputScale;
    inputZeroPoint = resource->inputZeroPoint;
    outputZeroPoint = resource->outputZeroPoint;
    // The tensors' scales are taken as a pair: if one of them is 0, the model's own scales and
    // zero points stand for both.
    if (inputQuant[0] != 0.0f && outputQuant[0] != 0.0f) {
        inputScale = inputQuant[0];
        outputScale = outputQuant[0];
        inputZeroPoint = (int)inputQuant[1];
        outputZeroPoint = (int)outputQuant[1];
    }
    // Nothing to rescale with: the tensors keep their former contents, though the clamp has
    // already changed.
    if (inputScale == 0.0f || outputScale == 0.0f) {
        return;
    }
    const float ratio = inputScale / outputScale;
    const float* weightScale = resource->scaleFloat->host<float>();
    const int32_t* biasBits = resource->biasInt32->host<int32_t>();
    float* scale = scaleFloat->host<float>();
    int32_t* bias = biasInt32->host<int32_t>();
    float* biasFloat = mBiasFloat->host<float>();
    for (size_t c = 0; c < resource->weightKernelSums.size(); ++c) {
        float ws = weightScale[c];
        // Padding channels have scale 0, and the divisions below need a divisor other than 0.
        if (fabs((double)ws) < 1e-6) {
            ws = 1e-6f;
        }
        const float s = ws * ratio;
        scale[c] = s;
        float realBias;
        ::memcpy(&realBias, biasBits + c, 4);
        // Folds both zero points and the real bias into one term added to sum(x * w). With ws
        // 0.25, input scale 0.5 and output scale 0.25, s is 0.5; output zero 3, bias 1, input zero
        // 2 and kernel sum 5 give 6 + 8 - 10 = 4, and the float bias becomes 0.5 * 4 = 2.
        const float b = truncf((float)outputZeroPoint / s) + truncf(realBias / (inputScale * ws)) -
                        (float)inputZeroPoint * (float)resource->weightKernelSums[c];
        // Scales replaced by 1e-6 can push the bias past 32 bits: saturate.
        bias[c] = !(b == b) ? 0 : (b >= 2147483648.0f ? INT32_MAX : (b <= -2147483648.0f ? INT32_MIN : (int32_t)b));
        biasFloat[c] = s * truncf(b);
    }
}

} // namespace VostraKVX
