/*
 * Turns one geometry record into everything a convolution test needs. makeData draws reproducible
 * weights, bias and input; convParam and convNet put the weights and bias into a model, while
 * reference hands the same data to the plain computation. Both sides must get the same record and
 * data, or their results cannot be compared. The output size and group count come from shared
 * helpers, so a test can size its expected tensor the same way.
 */
#ifndef KVX_TESTS_CONVOLUTIONTESTSUPPORT_HPP
#define KVX_TESTS_CONVOLUTIONTESTSUPPORT_HPP

// Convolution fixtures: a geometry record, a one-convolution net built from it
// and its plain reference (support/ConvolutionReference.hpp).

#include <math.h>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ConvolutionReference.hpp"
#include "support/ModelBuilder.hpp"

namespace kvxconvtest {

using namespace VostraKVX;

// Tests fill this by position and leave off trailing fields, so the order matters and a new field
// belongs at the end with a default. Here kernelX comes before kernelY.
struct ConvCase {
    std::string name;
    int batch, channels, height, width;
    int outputs, kernelX, kernelY;
    int strideX = 1, strideY = 1, dilateX = 1, dilateY = 1;
    int padX = 0, padY = 0;
    int group = 1;
    int inputCount = 0;
    bool same = false;
    bool relu = false, relu6 = false;
};

// SAME ignores the pad and rounds in / stride up: 13 at stride 2 gives 7. Otherwise input 9,
// kernel 5, stride 2 and pad 2 give (9 + 4 - 5) / 2 + 1 = 5.
inline int outExtent(int in, int kernel, int stride, int dilate, int pad, bool same) {
    if (same) {
        return (in + stride - 1) / stride;
    }
    return (in + 2 * pad - ((kernel - 1) * dilate + 1)) / stride + 1;
}

// An inputCount that is set and differs from channels decides the groups: 8 channels with
// inputCount 2 make 4. Otherwise the group field holds.
inline int groupsOf(const ConvCase& c) {
    return c.inputCount > 0 && c.inputCount != c.channels ? c.channels / c.inputCount : c.group;
}

struct ConvData {
    std::vector<float> weight, bias, input;
};

inline ConvData makeData(const ConvCase& c, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    ConvData d;
    const int g = groupsOf(c);
    d.weight.resize((size_t)c.outputs * (c.channels / g) * c.kernelX * c.kernelY);
    d.bias.resize(c.outputs);
    d.input.resize((size_t)c.batch * c.channels * c.height * c.width);
    // One generator fills all three in this order, so a change to the weight size also changes the
    // bias and input drawn from the same seed.
    for (auto* v : {&d.weight, &d.bias, &d.input}) {
        for (auto& x : *v) {
            x = dist(gen);
        }
    }
    return d;
}

inline std::unique_ptr<Convolution2DParamT> convParam(const ConvCase& c, const ConvData& d) {
    std::unique_ptr<Convolution2DParamT> p(new Convolution2DParamT);
    p->common.reset(new Convolution2DCommonT);
    auto& m = *p->common;
    m.kernelX = c.kernelX;
    m.kernelY = c.kernelY;
    m.strideX = c.strideX;
    m.strideY = c.strideY;
    m.dilateX = c.dilateX;
    m.dilateY = c.dilateY;
    m.padX = c.padX;
    m.padY = c.padY;
    m.padMode = c.same ? PadMode_SAME : PadMode_EXPLICIT;
    m.group = c.group;
    m.outputCount = c.outputs;
    m.inputCount = c.inputCount;
    m.relu = c.relu;
    m.relu6 = c.relu6;
    p->weight = d.weight;
    p->bias = d.bias;
    return p;
}

// input [N, C, H, W] NCHW -> Convolution -> output "y".
inline std::vector<uint8_t> convNet(const ConvCase& c, const ConvData& d) {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {c.batch, c.channels, c.height, c.width}, "x", KVX_DATA_FORMAT_NCHW));
    auto p = convParam(c, d);
    b.add(kvxtest::makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, *p, "conv"));
    b.output("y");
    return b.finish();
}

// Output NCHW in double, and per element the sum of |w x| for the tolerance.
inline void reference(const ConvCase& c, const ConvData& d, std::vector<double>& out, std::vector<double>& mag) {
    kvxtest::ConvolutionGeometry g{c.batch, c.channels, c.outputs, c.height, c.width, c.kernelX, c.kernelY};
    g.strideX = c.strideX;
    g.strideY = c.strideY;
    g.dilateX = c.dilateX;
    g.dilateY = c.dilateY;
    g.group = groupsOf(c);
    g.oh = outExtent(c.height, c.kernelY, c.strideY, c.dilateY, c.padY, c.same);
    g.ow = outExtent(c.width, c.kernelX, c.strideX, c.dilateX, c.padX, c.same);
    g.padX = c.padX;
    g.padY = c.padY;
    if (c.same) {
        // Half of the total SAME padding, rounded down, goes in front. Width 8, kernel 3 and
        // stride 2 give 4 outputs and (6 + 2 - 8 + 1) / 2 = 0, leaving the one padded column on
        // the right.
        g.padX = ((g.ow - 1) * c.strideX + (c.kernelX - 1) * c.dilateX - c.width + 1) / 2;
        g.padY = ((g.oh - 1) * c.strideY + (c.kernelY - 1) * c.dilateY - c.height + 1) / 2;
    }
    // Infinite bounds leave the sum unclamped; relu6 alone also sets the lower bound to 0.
    const double lower = c.relu || c.relu6 ? 0.0 : -HUGE_VAL, upper = c.relu6 ? 6.0 : HUGE_VAL;
    kvxtest::convolutionReference(g, d.input, d.weight, d.bias, lower, upper, out, mag);
}

} // namespace kvxconvtest

#endif
