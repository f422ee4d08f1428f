#ifndef KVX_TESTS_CONVOLUTIONTESTSUPPORT_HPP
#define KVX_TESTS_CONVOLUTIONTESTSUPPORT_HPP

// Convolution fixtures: a geometry record, a one-convolution net built from it
// and a plain double-precision reference.

#include <math.h>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ModelBuilder.hpp"

namespace kvxconvtest {

using namespace VostraKVX;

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

inline int outExtent(int in, int kernel, int stride, int dilate, int pad, bool same) {
    if (same) {
        return (in + stride - 1) / stride;
    }
    return (in + 2 * pad - ((kernel - 1) * dilate + 1)) / stride + 1;
}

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
    const int g = groupsOf(c), icg = c.channels / g, ocg = c.outputs / g;
    const int oh = outExtent(c.height, c.kernelY, c.strideY, c.dilateY, c.padY, c.same);
    const int ow = outExtent(c.width, c.kernelX, c.strideX, c.dilateX, c.padX, c.same);
    int padX = c.padX, padY = c.padY;
    if (c.same) {
        padX = ((ow - 1) * c.strideX + (c.kernelX - 1) * c.dilateX - c.width + 1) / 2;
        padY = ((oh - 1) * c.strideY + (c.kernelY - 1) * c.dilateY - c.height + 1) / 2;
    }
    out.assign((size_t)c.batch * c.outputs * oh * ow, 0.0);
    mag.assign(out.size(), 0.0);
    for (int n = 0; n < c.batch; ++n)
        for (int o = 0; o < c.outputs; ++o)
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    double sum = d.bias[o], m = fabs(d.bias[o]);
                    const int gi = o / ocg;
                    for (int ci = 0; ci < icg; ++ci)
                        for (int ky = 0; ky < c.kernelY; ++ky)
                            for (int kx = 0; kx < c.kernelX; ++kx) {
                                int iy = y * c.strideY + ky * c.dilateY - padY;
                                int ix = x * c.strideX + kx * c.dilateX - padX;
                                if (iy < 0 || iy >= c.height || ix < 0 || ix >= c.width) {
                                    continue;
                                }
                                double w = d.weight[(((size_t)o * icg + ci) * c.kernelY + ky) * c.kernelX + kx];
                                double v = d.input[(((size_t)n * c.channels + gi * icg + ci) * c.height + iy) *
                                                       c.width + ix];
                                sum += w * v;
                                m += fabs(w * v);
                            }
                    if (c.relu || c.relu6) {
                        sum = std::max(sum, 0.0);
                    }
                    if (c.relu6) {
                        sum = std::min(sum, 6.0);
                    }
                    size_t at = (((size_t)n * c.outputs + o) * oh + y) * ow + x;
                    out[at] = sum;
                    mag[at] = m;
                }
}

// Runs a net with one input "x" and returns output `name` as NCHW floats.
inline bool runNet(const std::vector<uint8_t>& model, int threads, const std::vector<int>& inputShape,
                   const std::vector<float>& input, const std::string& name, std::vector<float>& result,
                   std::vector<int>* shape = nullptr) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    if (net == nullptr) {
        return false;
    }
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = threads;
    auto session = net->createSession(config);
    if (session == nullptr) {
        return false;
    }
    auto x = net->getSessionInput(session, "x");
    std::unique_ptr<Tensor> host(Tensor::create<float>(inputShape, (void*)input.data(), Tensor::DIMENSION_NCHW));
    if (x == nullptr || !x->copyFromHostTensor(host.get())) {
        return false;
    }
    if (net->runSession(session) != ERROR_NONE) {
        return false;
    }
    auto y = net->getSessionOutput(session, name.c_str());
    if (y == nullptr) {
        return false;
    }
    std::unique_ptr<Tensor> out(new Tensor(y, Tensor::DIMENSION_NCHW));
    if (!y->copyToHostTensor(out.get())) {
        return false;
    }
    result.assign(out->host<float>(), out->host<float>() + out->usize() / sizeof(float));
    if (shape != nullptr) {
        *shape = out->shape();
    }
    return true;
}

} // namespace kvxconvtest

#endif
