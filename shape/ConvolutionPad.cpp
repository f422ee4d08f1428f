#include "shape/ConvolutionPad.hpp"

namespace VostraKVX {

std::pair<int, int> KVXConvolutionPad(const Tensor* input, const Tensor* output, const Convolution2DCommon* common) {
    if (common->padMode() == PadMode_SAME) {
        const int iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
        int padNeededWidth = (ow - 1) * common->strideX() + (common->kernelX() - 1) * common->dilateX() - iw + 1;
        int padNeededHeight = (oh - 1) * common->strideY() + (common->kernelY() - 1) * common->dilateY() - ih + 1;
        return {padNeededWidth / 2, padNeededHeight / 2};
    }
    auto pads = common->pads();
    if (pads != nullptr && pads->size() >= 2) {
        return {pads->Get(1), pads->Get(0)};
    }
    return {common->padX(), common->padY()};
}

std::array<int, 4> KVXConvolutionPadFull(const Tensor* input, const Tensor* output,
                                         const Convolution2DCommon* common) {
    auto pad = KVXConvolutionPad(input, output, common);
    const int iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
    int r = (ow - 1) * common->strideX() + (common->kernelX() - 1) * common->dilateX() - pad.first;
    int b = (oh - 1) * common->strideY() + (common->kernelY() - 1) * common->dilateY() - pad.second;
    return {pad.first, pad.second, r < iw ? 0 : r - iw + 1, b < ih ? 0 : b - ih + 1};
}

std::pair<int, int> KVXConvolutionTransposePad(const Tensor* input, const Tensor* output,
                                               const Convolution2DCommon* common) {
    if (common->padMode() == PadMode_SAME) {
        const int iw = input->width(), ih = input->height(), ow = output->width(), oh = output->height();
        return {((iw - 1) * common->strideX() + common->kernelX() - ow) / 2,
                ((ih - 1) * common->strideY() + common->kernelY() - oh) / 2};
    }
    auto pads = common->pads();
    if (pads != nullptr && pads->size() >= 2) {
        return {pads->Get(1), pads->Get(0)};
    }
    return {common->padX(), common->padY()};
}

} // namespace VostraKVX
