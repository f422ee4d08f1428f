// Convolution-family windows whose coordinates pass 32 bits: refused, the
// operator named, by the stage that would first form them in an int; windows
// of large strides that fit still give exact values.

#include <limits.h>
#include <stdint.h>
#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "fuzz/FindingModels.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

Convolution2DCommonT window(int kernelX, int kernelY, int strideX, int strideY, int dilateX, int dilateY, int padX,
                            int padY, PadMode mode = PadMode_EXPLICIT, std::vector<int> pads = {}) {
    Convolution2DCommonT w;
    w.kernelX = kernelX, w.kernelY = kernelY, w.strideX = strideX, w.strideY = strideY;
    w.dilateX = dilateX, w.dilateY = dilateY, w.padX = padX, w.padY = padY;
    w.padMode = mode;
    w.pads = std::move(pads);
    return w;
}

Convolution3DCommonT window3D(std::vector<int> kernels, std::vector<int> strides, std::vector<int> dilates,
                              PadMode mode = PadMode_SAME) {
    Convolution3DCommonT w;
    w.kernels = std::move(kernels);
    w.strides = std::move(strides);
    w.dilates = std::move(dilates);
    w.pads = {0, 0, 0};
    w.padMode = mode;
    return w;
}

struct Refusal {
    const char* what;
    std::vector<uint8_t> model;
    ErrorCode code;
    std::string message;
};

// Every configuration refuses with the case's code and says why.
void expectRefused(const Refusal& r) {
    SCOPED_TRACE(r.what);
    auto h = kvxtest::OpHarness::ofModel(r.model);
    auto reader = flatbuffers::GetRoot<Net>(r.model.data());
    // The first operators are the inputs, in the order they are fed.
    for (auto op : *reader->oplist()) {
        if (op->type() != OpType_Input) {
            break;
        }
        auto param = op->param_as_InputParam();
        std::vector<int> dims(param->dims()->begin(), param->dims()->end());
        size_t count = 1;
        for (int d : dims) {
            count *= (size_t)d;
        }
        const auto format = param->dataFormat();
        if (param->dataType() == DataType_UINT8) {
            h.input(op->name()->str(), dims, std::vector<uint8_t>(count, 7), format);
        } else {
            h.input(op->name()->str(), dims, std::vector<float>(count, 1.0f), format);
        }
    }
    h.output("y");
    auto log = kvxtest::captureLog([&] { h.expectError(r.code); });
    EXPECT_NE(log.find(r.message), std::string::npos) << log;
}

const int kMax = INT_MAX;

} // namespace

// Kernels, dilations, strides and pads whose windows reach past 32 bits, the
// SAME pads included: the convolution and deconvolution shape stages refuse
// them before any execution or transform forms a coordinate in an int.
TEST(ConvolutionWindows, ShapeStagesRefuseWindowsPast32Bits) {
    const std::string past = ": its windows reach past 32-bit coordinates";
    const auto sameDilated = window(2, 2, 1, 1, kMax - 15, 1, 0, 0, PadMode_SAME);
    const auto validDilated = window(1, 1, 1, 1, kMax, kMax, 0, 0, PadMode_VALID);
    const Refusal cases[] = {
        {"dense tiled, SAME pads of half the dilation", kvxfuzz::windowConvolutionNet(OpType_Convolution, sameDilated),
         ERROR_COMPUTE_SIZE, "Convolution window" + past},
        {"depthwise, SAME", kvxfuzz::windowConvolutionNet(OpType_ConvolutionDepthwise, sameDilated),
         ERROR_COMPUTE_SIZE, "ConvolutionDepthwise window" + past},
        {"depthwise, a 1x1 kernel dilated by 2^31 - 1",
         kvxfuzz::windowConvolutionNet(OpType_ConvolutionDepthwise, validDilated), ERROR_COMPUTE_SIZE,
         "ConvolutionDepthwise window" + past},
        {"8-bit tiled", kvxfuzz::windowConvolutionNet(OpType_ConvInt8, validDilated), ERROR_COMPUTE_SIZE,
         "ConvInt8 window" + past},
        {"uint8", kvxfuzz::windowConvolutionNet(OpType_TfQuantizedConv2D, validDilated), ERROR_COMPUTE_SIZE,
         "TfQuantizedConv2D window" + past},
        {"uint8 depthwise, SAME", kvxfuzz::windowConvolutionNet(OpType_QuantizedDepthwiseConv2D, sameDilated),
         ERROR_COMPUTE_SIZE, "QuantizedDepthwiseConv2D window" + past},
        {"deconvolution, SAME",
         kvxfuzz::windowConvolutionNet(OpType_Deconvolution, window(2, 2, 1, 1, 1, kMax, 0, 0, PadMode_SAME)),
         ERROR_COMPUTE_SIZE, "Deconvolution window" + past},
        {"deconvolution, a 1x1 kernel dilated by 2^31 - 1",
         kvxfuzz::windowConvolutionNet(OpType_Deconvolution, validDilated), ERROR_COMPUTE_SIZE,
         "Deconvolution window" + past},
        {"3-D, SAME", kvxfuzz::window3DNet(OpType_Convolution3D, window3D({2, 2, 2}, {1, 1, 1}, {1, kMax, 1})),
         ERROR_COMPUTE_SIZE, "Convolution3D window" + past},
        {"3-D transposed, SAME",
         kvxfuzz::window3DNet(OpType_ConvTranspose3D, window3D({2, 2, 2}, {1, 1, 1}, {1, kMax, 1})),
         ERROR_COMPUTE_SIZE, "ConvTranspose3D window" + past},
    };
    for (auto& c : cases) {
        expectRefused(c);
    }
}
