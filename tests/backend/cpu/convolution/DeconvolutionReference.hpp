/*
 * Describes a transposed convolution, draws its data from a seed, fills the operator's parameters
 * and computes the expected output by brute force. The record's own oh, ow and weightOutputs size
 * the buffers and drive the reference loops, so data and reference must come from the same record.
 * The reference works in double, and toFloat narrows its result for comparison.
 */
#ifndef KVX_TESTS_CONVOLUTION_DECONVOLUTIONREFERENCE_HPP
#define KVX_TESTS_CONVOLUTION_DECONVOLUTIONREFERENCE_HPP

// A transposed convolution case and its plain scatter reference:
// out[n][o][y*s - p + k*d] += in[n][i][y][x] * w, then bias and clamp.

#include <math.h>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "KVX_generated.h"

namespace kvxdeconvtest {

using namespace VostraKVX;

// In this record Y comes before X in each pair, which matters when it is filled by position.
struct DeconvCase {
    std::string name;
    int batch, ic, oc, ih, iw;
    int kernelY, kernelX;
    int strideY = 1, strideX = 1, dilateY = 1, dilateX = 1;
    int padY = 0, padX = 0;
    int outPadY = 0, outPadX = 0;
    // Needs ic equal to oc, because input channel i then writes output channel i and takes its
    // bias.
    bool depthwise = false;
    bool relu = false, relu6 = false;

    int oh() const {
        // Input 3, stride 2, kernel 3, pad 1 and outPad 1 give 4 + 2 + 1 - 2 + 1 = 6.
        return strideY * (ih - 1) + dilateY * (kernelY - 1) + 1 - 2 * padY + outPadY;
    }
    int ow() const {
        return strideX * (iw - 1) + dilateX * (kernelX - 1) + 1 - 2 * padX + outPadX;
    }
    // Weights per input channel: every output channel, or its own one.
    int weightOutputs() const {
        return depthwise ? 1 : oc;
    }
};

struct DeconvData {
    std::vector<float> input, weight, bias;
};

inline DeconvData makeDeconvData(const DeconvCase& c, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    DeconvData d;
    d.input.resize((size_t)c.batch * c.ic * c.ih * c.iw);
    d.weight.resize((size_t)c.ic * c.weightOutputs() * c.kernelY * c.kernelX);
    d.bias.resize(c.oc);
    for (auto* v : {&d.input, &d.weight, &d.bias}) {
        for (auto& x : *v) {
            x = dist(gen);
        }
    }
    return d;
}

// With d null the parameters carry the geometry only, and weight and bias stay empty.
inline std::unique_ptr<Convolution2DParamT> deconvParam(const DeconvCase& c, const DeconvData* d) {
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
    // Left empty when both are zero; otherwise the height's value goes first.
    if (c.outPadX != 0 || c.outPadY != 0) {
        m.outPads = {c.outPadY, c.outPadX};
    }
    m.outputCount = c.oc;
    m.inputCount = c.ic;
    m.group = c.depthwise ? c.oc : 1;
    m.relu = c.relu;
    m.relu6 = c.relu6;
    if (d != nullptr) {
        p->weight = d->weight;
        p->bias = d->bias;
    }
    return p;
}

// NCHW output in double.
inline std::vector<double> deconvReference(const DeconvCase& c, const DeconvData& d, bool withBias = true) {
    const int oh = c.oh(), ow = c.ow();
    std::vector<double> out((size_t)c.batch * c.oc * oh * ow, 0.0);
    const int wo = c.weightOutputs();
    for (int n = 0; n < c.batch; ++n)
        for (int i = 0; i < c.ic; ++i)
            for (int y = 0; y < c.ih; ++y)
                for (int x = 0; x < c.iw; ++x)
                    for (int j = 0; j < wo; ++j)
                        for (int ky = 0; ky < c.kernelY; ++ky)
                            for (int kx = 0; kx < c.kernelX; ++kx) {
                                const int o = c.depthwise ? i : j;
                                const int oy = y * c.strideY - c.padY + ky * c.dilateY;
                                const int ox = x * c.strideX - c.padX + kx * c.dilateX;
                                // Padding crops the result here: contributions that land outside
                                // the output are dropped.
                                if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) {
                                    continue;
                                }
                                // Weights are ordered by input channel first, then output channel,
                                // ky and kx.
                                const double w = d.weight[(((size_t)i * wo + j) * c.kernelY + ky) * c.kernelX + kx];
                                out[(((size_t)n * c.oc + o) * oh + oy) * ow + ox] +=
                                    w * d.input[(((size_t)n * c.ic + i) * c.ih + y) * c.iw + x];
                            }
    // Bias and clamp wait until the whole scatter is done, because several inputs add to one
    // output. Clamping partial sums would change results: -2 + 3 is 1, but clamping -2 to 0 first
    // would give 3.
    for (size_t at = 0; at < out.size(); ++at) {
        // Recovers the channel from the flat index: with oh * ow = 4 and oc = 3, index 17 gives 17
        // / 4 = 4, and 4 % 3 = 1.
        const int o = (int)(at / ((size_t)oh * ow) % c.oc);
        double v = out[at] + (withBias ? d.bias[o] : 0.0);
        if (c.relu || c.relu6) {
            v = std::max(v, 0.0);
        }
        if (c.relu6) {
            v = std::min(v, 6.0);
        }
        out[at] = v;
    }
    return out;
}

inline std::vector<float> toFloat(const std::vector<double>& v) {
    return std::vector<float>(v.begin(), v.end());
}

} // namespace kvxdeconvtest

#endif
