/*
 * Turns a convolution's padding fields into the left and top pads at which windows start, and in
 * the full form the right and bottom ones as well. SAME derives them from the extents of both
 * tensors, so the output's shape must be set before the call. Other modes take the explicit list,
 * and without one the padX and padY fields. The full form builds on the leading pads of the first
 * function, so the two agree.
 */
#include "shape/ConvolutionPad.hpp"

#include <stdint.h>

namespace VostraKVX {

namespace {

// Pads are formed in 64 bits from model values; one past the int range can
// only come from windows the callers' checks (KVXWindowsFit) refuse, so it is
// held at the range's end rather than wrapped.
int saturated(int64_t value) {
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : (int)value;
}

} // namespace

std::pair<int, int> KVXConvolutionPad(const Tensor* input, const Tensor* output, const Convolution2DCommon* common) {
    if (common->padMode() == PadMode_SAME) {
        const int64_t iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
        // An input of width 5 with output 3, stride 2 and kernel 3 needs 2 * 2 + 2 - 5 + 1 = 2
        // extra columns, so the left pad is 1. An odd need leaves the smaller half on the left.
        const int64_t needX = (ow - 1) * common->strideX() + (common->kernelX() - 1LL) * common->dilateX() - iw + 1;
        const int64_t needY = (oh - 1) * common->strideY() + (common->kernelY() - 1LL) * common->dilateY() - ih + 1;
        return {saturated(needX / 2), saturated(needY / 2)};
    }
    auto pads = common->pads();
    if (pads != nullptr && pads->size() >= 2) {
        // The list starts with top, then left, while the result is (x, y), hence the swapped
        // indices.
        return {pads->Get(1), pads->Get(0)};
    }
    return {common->padX(), common->padY()};
}

std::array<int, 4> KVXConvolutionPadFull(const Tensor* input, const Tensor* output,
                                         const Convolution2DCommon* common) {
    auto pad = KVXConvolutionPad(input, output, common);
    const int64_t iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
    // Index of the last input column the last window reaches. With width 6, output 3, stride 2,
    // kernel 3 and left pad 0 it is 6, one past column 5, so the right pad is 1.
    const int64_t r = (ow - 1) * common->strideX() + (common->kernelX() - 1LL) * common->dilateX() - pad.first;
    const int64_t b = (oh - 1) * common->strideY() + (common->kernelY() - 1LL) * common->dilateY() - pad.second;
    return {pad.first, pad.second, r < iw ? 0 : saturated(r - iw + 1), b < ih ? 0 : saturated(b - ih + 1)};
}

std::pair<int, int> KVXConvolutionTransposePad(const Tensor* input, const Tensor* output,
                                               const Convolution2DCommon* common) {
    if (common->padMode() == PadMode_SAME) {
        const int64_t iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
        // Input and output swap roles against the forward rule: 3 positions at stride 2 with
        // kernel 3 cover 7 columns, and half of what exceeds the output is cut.
        return {saturated(((iw - 1) * common->strideX() + common->kernelX() - ow) / 2),
                saturated(((ih - 1) * common->strideY() + common->kernelY() - oh) / 2)};
    }
    auto pads = common->pads();
    if (pads != nullptr && pads->size() >= 2) {
        return {pads->Get(1), pads->Get(0)};
    }
    return {common->padX(), common->padY()};
}

} // namespace VostraKVX
