/*
 * Holds what the CPU convolutions have in common: storing a padded bias, finding the pads for the
 * current shapes and turning the activation into clamp bounds. The pads are valid only after
 * onResize has run for those shapes. A separate test reads the model's sparse description to judge
 * whether enough weights are zero.
 */
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"

#include <float.h>
#include <stdio.h>
#include <string.h>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

bool ConvolutionResource::copyBias(const float* src, int count) {
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int pack = core->pack, bytes = core->bytes;
    // Rounds up to whole packs: 10 values with a pack of 4 take 12 places, the last 2 zeroed
    // below.
    const int padded = (count + pack - 1) / pack * pack;
    bias.reset(Tensor::createDevice({padded * bytes}, halide_type_t(halide_type_uint, 8, 1)));
    if (count < 0 || !backend->onAcquireBuffer(bias.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Error for alloc memory for Alloc Bias\n");
        return false;
    }
    auto dst = bias->host<uint8_t>();
    if (count > 0 && src != nullptr) {
        ::memcpy(dst, src, (size_t)count * bytes);
    } else if (count > 0) {
        ::memset(dst, 0, (size_t)count * bytes);
    }
    ::memset(dst + (size_t)count * bytes, 0, (size_t)(padded - count) * bytes);
    return true;
}

CPUConvolutionBase::CPUConvolutionBase(const Convolution2DCommon* common, Backend* backend)
    : Execution(backend), mCommon(common) {
    mTileConfig = TileConfig{false, 1, 1, 1, 0.0f};
}

ErrorCode CPUConvolutionBase::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto pads = ConvolutionCommon::convolutionPad(inputs[0], outputs[0], mCommon);
    mPadX = pads.first;
    mPadY = pads.second;
    return ERROR_NONE;
}

std::vector<float> CPUConvolutionBase::makePostParams() const {
    std::vector<float> post = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
    if (mCommon->relu()) {
        post[2] = 0.0f;
    }
    // Tested after relu, so the upper bound of 6 holds even when both are set.
    if (mCommon->relu6()) {
        post[2] = 0.0f;
        post[3] = 6.0f;
    }
    return post;
}

int compareArgumentKey(const char* key, const Attribute* entry) {
    return ::strcmp(key, entry->key() == nullptr ? "" : entry->key()->c_str());
}

bool isSparseEnough(const Convolution2DParam* conv) {
    auto common = conv == nullptr ? nullptr : conv->common();
    auto sparse = conv == nullptr ? nullptr : conv->sparse();
    if (common == nullptr || sparse == nullptr || sparse->args() == nullptr) {
        return false;
    }
    auto args = sparse->args();
    // The binary search relies on the attributes being sorted by key in strcmp order; in another
    // order an existing entry can be missed.
    int lo = 0, hi = (int)args->size() - 1;
    const Attribute* found = nullptr;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int order = compareArgumentKey("NNZElement", args->Get(mid));
        if (order == 0) {
            found = args->Get(mid);
            break;
        }
        if (order < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    if (found == nullptr) {
        return false;
    }
    const int32_t total = (int32_t)((uint32_t)common->outputCount() * (uint32_t)common->inputCount() *
                                    (uint32_t)common->kernelY() * (uint32_t)common->kernelX());
    const int64_t zeros = (int64_t)total - (int64_t)found->intValue();
    // For 32 outputs, 16 inputs and a 3x3 kernel there are 4608 weights and the limit is 921.6:
    // 3686 nonzero weights leave 922 zeros and pass, 3687 leave 921 and fail.
    return (float)total * 0.2f <= (float)zeros;
}

} // namespace VostraKVX
