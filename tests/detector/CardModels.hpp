#ifndef KVX_TESTS_DETECTOR_CARDMODELS_HPP
#define KVX_TESTS_DETECTOR_CARDMODELS_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "support/ModelBuilder.hpp"

// A hand-built card network: three 1x1 stride-4 convolutions of the 320 x 320
// input give "hm", "cls" and "wh" on an 80 x 80 grid. hm follows the blue plane
// (a white pixel gives logit +8, black -8), cls and wh are their biases alone,
// so a white spot at the sampled pixel of a cell is a card with known corners.
namespace kvxtest {

struct CardModelParams {
    std::vector<float> classBias = {4, 0, 0, 0};
    // Corner k at ((x + 0.5 - wh[2k]) * 4, (y + 0.5 - wh[2k+1]) * 4) input pixels.
    std::vector<float> cornerOffsets = {10, 8, -10, 8, -10, -8, 10, -8};
};

inline OpPtr makePointConvolution(int input, int output, int channels, std::vector<float> weight,
                                  std::vector<float> bias, const char* name) {
    VostraKVX::Convolution2DParamT conv;
    conv.common.reset(new VostraKVX::Convolution2DCommonT);
    conv.common->kernelX = conv.common->kernelY = 1;
    conv.common->strideX = conv.common->strideY = 4;
    conv.common->outputCount = channels;
    conv.common->inputCount = 3;
    conv.common->pads = {0, 0, 0, 0};
    conv.weight = std::move(weight);
    conv.bias = std::move(bias);
    return makeOp(VostraKVX::OpType_Convolution, {input}, {output}, std::move(conv), name);
}

inline std::vector<uint8_t> buildCardModel(const CardModelParams& params = CardModelParams()) {
    NetBuilder b;
    const int input = b.tensor("input");
    b.add(makeInput(input, {1, 3, 320, 320}, "input", VostraKVX::KVX_DATA_FORMAT_NCHW));
    // Normalised blue: black (0 - 104.04) x 0.013569 = -1.4117, white 2.0484.
    const float gain = 16.0f / (2.0484f + 1.4117f);
    const float offset = -8.0f - gain * -1.4117f;
    b.add(makePointConvolution(input, b.tensor("hm"), 1, {gain, 0, 0}, {offset}, "hm"));
    b.add(makePointConvolution(input, b.tensor("cls"), 4, std::vector<float>(12, 0.0f), params.classBias, "cls"));
    b.add(makePointConvolution(input, b.tensor("wh"), 8, std::vector<float>(24, 0.0f), params.cornerOffsets, "wh"));
    b.output("hm").output("cls").output("wh");
    return b.finish();
}

// A 480 x 640 NV21 frame (no turn needed), black with a white 8 x 8 spot
// around the frame pixel that cell (x, y) samples (input pixel 4x, 4y at
// scale 2 is frame pixel 8x, 8y).
inline std::vector<uint8_t> spotFrame(const std::vector<std::pair<int, int>>& cells) {
    const int w = 480, h = 640;
    std::vector<uint8_t> frame((size_t)w * h * 3 / 2, 0);
    for (size_t i = (size_t)w * h; i < frame.size(); ++i) frame[i] = 128;
    for (auto cell : cells) {
        for (int y = 8 * cell.second - 3; y <= 8 * cell.second + 4; ++y) {
            for (int x = 8 * cell.first - 3; x <= 8 * cell.first + 4; ++x) {
                frame[(size_t)y * w + x] = 255;
            }
        }
    }
    return frame;
}

} // namespace kvxtest

#endif
