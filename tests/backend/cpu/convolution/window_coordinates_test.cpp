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

// Builds a 2-D window from plain numbers. The scalar pads and the pads list are set separately:
// the list stays empty unless a case passes one, so a case chooses which of the two forms carries
// its padding.
Convolution2DCommonT window(int kernelX, int kernelY, int strideX, int strideY, int dilateX, int dilateY, int padX,
                            int padY, PadMode mode = PadMode_EXPLICIT, std::vector<int> pads = {}) {
    Convolution2DCommonT w;
    w.kernelX = kernelX, w.kernelY = kernelY, w.strideX = strideX, w.strideY = strideY;
    w.dilateX = dilateX, w.dilateY = dilateY, w.padX = padX, w.padY = padY;
    w.padMode = mode;
    w.pads = std::move(pads);
    return w;
}

// Each list holds one entry per spatial axis and all three lists share the same axis order. The
// pads are fixed at zero, so the padding of a case comes from its mode alone, SAME unless told
// otherwise.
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

// One case: what labels its failures, model is the serialized net, and message is a piece of the
// log to look for, not the whole line.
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
    // Names, shapes, types and formats of the inputs are read from the model itself, so one helper
    // can feed nets of different operators. The reader points into the bytes of r.model, which
    // must stay alive and unchanged while it is used.
    auto reader = flatbuffers::GetRoot<Net>(r.model.data());
    // The first operators are the inputs, in the order they are fed.
    for (auto op : *reader->oplist()) {
        // The walk ends at the first operator that is not an input; one placed after it would not
        // be fed.
        if (op->type() != OpType_Input) {
            break;
        }
        auto param = op->param_as_InputParam();
        std::vector<int> dims(param->dims()->begin(), param->dims()->end());
        // Starting from 1 gives an input without dimensions one value, and widening to size_t
        // keeps the product out of int arithmetic.
        size_t count = 1;
        for (int d : dims) {
            count *= (size_t)d;
        }
        const auto format = param->dataFormat();
        // Only uint8 gets bytes; an input of another type is fed floats. The constants 7 and 1.0
        // carry no meaning, since the run is expected to end in an error before values matter.
        if (param->dataType() == DataType_UINT8) {
            h.input(op->name()->str(), dims, std::vector<uint8_t>(count, 7), format);
        } else {
            h.input(op->name()->str(), dims, std::vector<float>(count, 1.0f), format);
        }
    }
    h.output("y");
    // The error code alone does not tell which operator refused, so the log written during the run
    // is kept and searched for the message.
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
    // Two taps dilated by 2^31 - 16 span (2 - 1) * (2^31 - 16) + 1 = 2^31 - 15 positions, which
    // still fits an int. The extent alone is therefore not what passes the limit; the positions
    // built on top of it are.
    const auto sameDilated = window(2, 2, 1, 1, kMax - 15, 1, 0, 0, PadMode_SAME);
    // A 1x1 kernel spans (1 - 1) * dilation + 1 = 1 position whatever the dilation, yet these
    // cases expect a refusal: the dilation counts even when it moves no tap.
    const auto validDilated = window(1, 1, 1, 1, kMax, kMax, 0, 0, PadMode_VALID);
    // Each message starts with the operator's own type name, so a refusal that blames another
    // operator fails the case.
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

// The transforms of the operators whose shape stage places no window: the
// column image's window, the filter gradient's windows of dy over x, the 3-D
// kernel's taps and the transposed form's slabs, checked in 64 bits.
TEST(ConvolutionWindows, TransformsRefuseWindowsPast32Bits) {
    // These messages and ERROR_NOT_SUPPORTED tell a refusal by a transform from one by a shape
    // stage, which gives ERROR_COMPUTE_SIZE. If a check moves between the stages, both the code
    // and the text expected here change.
    const std::string columns = "Can't lower Col2Im window: its windows reach past 32-bit coordinates";
    const std::string filter = "Conv2DBackPropFilter [window]: its windows reach past 32-bit coordinates";
    // The limits are met from several sides. Three taps dilated by 2^30 put the last one at 2 *
    // 2^30 = 2^31, one past INT_MAX; pads near -2^31 test the negative end. A kernel of 2048^3
    // taps is 2^33, while 1024 * 1024 * 2047 still fits an int, so that case gets past the tap
    // count and is refused for its slabs, roughly 2^(31 + 14 + 28) = 2^73 values.
    const Refusal cases[] = {
        {"col2im, SAME dilation", kvxfuzz::windowColumnsNet(window(2, 2, 1, 1, 1, kMax, 0, 0, PadMode_SAME)),
         ERROR_NOT_SUPPORTED, columns},
        {"col2im, pads of 2^31 - 1", kvxfuzz::windowColumnsNet(window(2, 2, 1, 1, 1, 1, kMax, kMax)),
         ERROR_NOT_SUPPORTED, columns},
        {"col2im, 3x3 dilated by 2^30", kvxfuzz::windowColumnsNet(window(3, 3, 1, 1, 1 << 30, 1 << 30, 0, 0)),
         ERROR_NOT_SUPPORTED, columns},
        {"filter gradient, SAME dilation",
         kvxfuzz::windowFilterGradientNet(window(2, 2, 1, 1, 1, kMax, 0, 0, PadMode_SAME)), ERROR_NOT_SUPPORTED,
         filter},
        {"filter gradient, SAME stride",
         kvxfuzz::windowFilterGradientNet(window(2, 2, kMax, kMax, 1, 1, 0, 0, PadMode_SAME)), ERROR_NOT_SUPPORTED,
         filter},
        {"filter gradient, pads of -2^31", kvxfuzz::windowFilterGradientNet(window(2, 2, 1, 1, 1, 1, INT_MIN, INT_MIN)),
         ERROR_NOT_SUPPORTED, filter},
        {"depthwise filter gradient, pads of 1 - 2^31",
         kvxfuzz::windowFilterGradientNet(window(2, 2, 1, 1, 1, 1, 0, 0, PadMode_EXPLICIT, std::vector<int>(4, -kMax)),
                                          4),
         ERROR_NOT_SUPPORTED, filter},
        {"3-D kernel of 2^33 taps",
         kvxfuzz::window3DNet(OpType_Convolution3D, window3D({2048, 2048, 2048}, {1, 1, 1}, {1, 1, 1})),
         ERROR_NOT_SUPPORTED, "Convolution3D [window]: a kernel of 2048 x 2048 x 2048 taps passes 32 bits"},
        {"3-D transposed kernel of 2^33 taps",
         kvxfuzz::window3DNet(OpType_ConvTranspose3D, window3D({2048, 2048, 2048}, {1, 1, 1}, {1, 1, 1})),
         ERROR_NOT_SUPPORTED, "ConvTranspose3D [window]: a kernel of 2048 x 2048 x 2048 taps passes 32 bits"},
        // 2^31 - 2^20 taps x 16384 outputs x an output of 2^28 values: past 64 bits.
        {"3-D transposed slabs past 2^63",
         kvxfuzz::window3DNet(OpType_ConvTranspose3D, window3D({1024, 1024, 2047}, {1, 128, 128}, {1, 1, 1}), 16384,
                              {1, 1, 1, 1, 1}),
         ERROR_NOT_SUPPORTED, "ConvTranspose3D [window]: its window slabs do not fit in one tensor"},
    };
    for (auto& c : cases) {
        expectRefused(c);
    }
}

// Strides of 2^30 place one window per axis, at the origin: their row and plane
// steps pass an int but are never taken. Each gives the values of that window.
TEST(ConvolutionWindows, StridesBeyondTheInputGiveTheFirstWindow) {
    // 2^30 is the largest power of two an int holds, so the stride itself is valid; a step of that
    // many rows over 6 columns is already 6 * 2^30 values, about three times INT_MAX.
    const int S = 1 << 30;
    std::vector<float> x(4 * 5 * 6); // [1, 4, 5, 6]: x[c][y][x] = 100c + 10y + x + 1
    for (int c = 0; c < 4; ++c) {
        for (int y = 0; y < 5; ++y) {
            for (int i = 0; i < 6; ++i) {
                // The decimal digits encode the position, so each value is distinct and a wrong
                // tap shows in the result: x[2][3][4] is 235. Such small integers are exact in a
                // float.
                x[(c * 5 + y) * 6 + i] = (float)(100 * c + 10 * y + i + 1);
            }
        }
    }
    auto at = [&](int c, int y, int i) { return x[(c * 5 + y) * 6 + i]; };
    // Copies the window before setting outputs and groups, so the argument stays as given. Im2Col
    // and the filter gradient pass empty weights.
    auto param = [](const Convolution2DCommonT& w, int outputs, int group, std::vector<float> weight) {
        Convolution2DParamT p;
        p.common.reset(new Convolution2DCommonT(w));
        p.common->outputCount = outputs;
        p.common->group = group;
        p.weight = std::move(weight);
        return p;
    };
    {
        SCOPED_TRACE("Im2Col, SAME");
        // SAME gives one window per axis here, and a 3x3 kernel inside a 5x6 input needs no
        // padding, so the window starts at the origin. Its 4 * 3 * 3 = 36 values form one column,
        // channels outermost.
        std::vector<float> columns; // row (c, ky, kx)
        for (int c = 0; c < 4; ++c) {
            for (int ky = 0; ky < 3; ++ky) {
                for (int kx = 0; kx < 3; ++kx) {
                    columns.push_back(at(c, ky, kx));
                }
            }
        }
        kvxtest::OpHarness h(OpType_Im2Col);
        h.input("x", {1, 4, 5, 6}, x).param(param(window(3, 3, S, S, 1, 1, 0, 0, PadMode_SAME), 4, 1, {}));
        h.output("y").check({kvxtest::HostTensor::of("y", {36, 1}, columns)});
    }
    {
        SCOPED_TRACE("Dilation2D");
        std::vector<float> filter(16), grey(4);
        for (int c = 0; c < 4; ++c) {
            // Grey dilation takes the maximum of input plus filter over the taps, each channel by
            // itself; the start value lies below any sum here. Channel 1 adds 1, 4, 2, 0 to 101,
            // 102, 111, 112 and gives 113 from its third tap, so ignoring the filter would give a
            // wrong answer.
            float best = -1e30f;
            for (int k = 0; k < 4; ++k) {
                filter[c * 4 + k] = (float)((c + 3 * k) % 5);
                best = std::max(best, at(c, k / 2, k % 2) + filter[c * 4 + k]);
            }
            grey[c] = best;
        }
        kvxtest::OpHarness h(OpType_Dilation2D);
        h.input("x", {1, 4, 5, 6}, x).param(param(window(2, 2, S, S, 1, 1, 0, 0), 4, 1, filter));
        h.output("y").check({kvxtest::HostTensor::of("y", {1, 4, 1, 1}, grey)});
    }
    // Four groups make each output see one input channel, one group makes each see all four.
    for (int group : {4, 1}) {
        SCOPED_TRACE("Conv2DBackPropFilter of " + std::to_string(group) + " groups");
        const std::vector<float> dy = {1.0f, -2.0f, 3.0f, 0.5f};
        const int perGroup = 4 / group;
        std::vector<float> gradient; // [o][c of its group][ky][kx]
        for (int o = 0; o < 4; ++o) {
            for (int c = 0; c < perGroup; ++c) {
                for (int k = 0; k < 4; ++k) {
                    // With a single window the gradient is a plain product, with no sum over
                    // positions. The division and multiplication round o down to the first channel
                    // of its group: o itself for four groups, 0 for one. This works because inputs
                    // and outputs both number 4. For four groups, o = 1 and k = 3 give 112 * -2 =
                    // -224.
                    gradient.push_back(at(o / perGroup * perGroup + c, k / 2, k % 2) * dy[o]);
                }
            }
        }
        kvxtest::OpHarness h(OpType_Conv2DBackPropFilter);
        h.input("x", {1, 4, 5, 6}, x).input("dy", {1, 4, 1, 1}, dy);
        h.param(param(window(2, 2, S, S, 1, 1, 0, 0), 4, group, {}));
        h.output("y").check({kvxtest::HostTensor::of("y", {4, perGroup, 2, 2}, gradient)});
    }
    {
        SCOPED_TRACE("Convolution3D, SAME");
        std::vector<float> volume(2 * 3 * 5 * 6); // [1, 2, 3, 5, 6]: 1000c + 100z + 10y + x
        float sum = 0.0f;
        for (size_t i = 0; i < volume.size(); ++i) {
            // Unpacks the flat index: 90 = 3 * 5 * 6 values per channel, 30 = 5 * 6 per depth
            // slice, 6 per row.
            const int c = (int)(i / 90), z = (int)(i / 30 % 3), y = (int)(i / 6 % 5), v = (int)(i % 6);
            volume[i] = (float)(1000 * c + 100 * z + 10 * y + v);
            // Keeps the 2x2x2 corner at the origin in both channels, 16 taps in all. Channel 0
            // adds 444 and channel 1 adds 8444, so sum is 8888.
            if (z < 2 && y < 2 && v < 2) {
                sum += volume[i];
            }
        }
        auto h = kvxtest::OpHarness::ofModel(
            kvxfuzz::window3DNet(OpType_Convolution3D, window3D({2, 2, 2}, {S, S, S}, {1, 1, 1})));
        h.input("x", {1, 2, 3, 5, 6}, volume).output("y");
        // Both outputs expect 0.5 * 8888 = 4444, so the taps of the two input channels weigh the
        // same in each.
        h.check({kvxtest::HostTensor::of("y", {1, 2, 1, 1, 1}, std::vector<float>(2, 0.5f * sum))});
    }
}
