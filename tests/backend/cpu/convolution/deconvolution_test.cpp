// Transposed convolutions through the interpreter against the plain scatter.

#include <map>
#include <string>
#include <gtest/gtest.h>
#include "DeconvolutionReference.hpp"
#include <VostraKVX/Interpreter.hpp>
#include "support/OpHarness.hpp"

namespace {

using namespace VostraKVX;
using namespace kvxdeconvtest;

// weightInputs: 0 weights in the model, 1 weights as input, 2 weights and bias;
// a bias input longer than the channels repeats its values after them.
kvxtest::OpHarness deconvHarness(const DeconvCase& c, const DeconvData& d, int weightInputs, int biasLength) {
    const OpType type = c.depthwise ? OpType_DeconvolutionDepthwise : OpType_Deconvolution;
    kvxtest::OpHarness h(type, c.name);
    h.input("x", {c.batch, c.ic, c.ih, c.iw}, d.input);
    if (weightInputs >= 1) {
        h.constant("w", {c.ic, c.weightOutputs(), c.kernelY, c.kernelX}, d.weight);
    }
    if (weightInputs >= 2) {
        std::vector<float> bias(biasLength);
        for (int i = 0; i < biasLength; ++i) {
            bias[i] = d.bias[i % c.oc];
        }
        h.constant("b", {biasLength}, bias);
    }
    h.param(std::move(*deconvParam(c, weightInputs == 0 ? &d : nullptr)));
    h.output("y");
    return h;
}

void expectReference(const DeconvCase& c, int weightInputs = 0, int biasLength = 0, unsigned seed = 7) {
    SCOPED_TRACE(c.name);
    auto d = makeDeconvData(c, seed);
    auto want = deconvReference(c, d, weightInputs != 1);
    deconvHarness(c, d, weightInputs, biasLength == 0 ? c.oc : biasLength)
        .check({kvxtest::HostTensor::of("y", {c.batch, c.oc, c.oh(), c.ow()}, toFloat(want))},
               1e-4); // Winograd phases round differently
}

TEST(Deconvolution, EqualsTheScatterReference) {
    const DeconvCase cases[] = {
        // name, batch, ic, oc, ih, iw, kernelY, kernelX, strideY, strideX, dilateY, dilateX, padY, padX, ...
        {"k4s2", 1, 3, 5, 5, 6, 4, 4, 2, 2, 1, 1, 1, 1},
        {"k6s2", 1, 4, 8, 7, 5, 6, 6, 2, 2, 1, 1, 2, 2},
        {"k7s2", 2, 5, 3, 4, 7, 7, 7, 2, 2, 1, 1, 3, 3},
        {"k1x6s2", 1, 2, 6, 3, 4, 1, 6, 2, 2},
        {"stride3k2", 1, 3, 4, 4, 4, 2, 2, 3, 3},
        {"largePads", 1, 4, 4, 6, 6, 3, 3, 2, 2, 1, 1, 4, 3},
        {"dilated", 2, 6, 9, 5, 4, 3, 2, 1, 2, 2, 3, 1, 0},
        {"outPads", 1, 3, 3, 4, 5, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
        {"relu6", 1, 8, 4, 6, 6, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, false, false, true},
        {"relu", 1, 4, 7, 3, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, false, true},
        {"wide", 1, 17, 13, 9, 11, 3, 3, 2, 2, 1, 1, 1, 1},
        // Strided phases: more tiles than 12 per part, pads past one tile's extent, mixed strides.
        {"k6s2ManyTiles", 1, 5, 6, 20, 23, 6, 6, 2, 2, 1, 1, 2, 1},
        {"k9s3Pads", 2, 3, 7, 10, 5, 9, 9, 3, 3, 1, 1, 16, 4},
        {"k8x5s2x1", 1, 6, 5, 5, 4, 8, 5, 2, 1, 1, 1, 1, 2},
    };
    for (auto& c : cases) {
        expectReference(c);
    }
}

TEST(Deconvolution, FourThreadsGiveTheBitsOfOne) {
    // Tiles overlap in the output: the strided form adds them in one order for any thread count.
    const DeconvCase cases[] = {{"strided", 1, 5, 6, 20, 23, 6, 6, 2, 2, 1, 1, 2, 1},
                                {"column buffer", 2, 6, 9, 9, 8, 3, 3, 2, 2, 1, 1, 1, 1}};
    for (auto& c : cases) {
        auto d = makeDeconvData(c, 5);
        std::map<std::string, std::vector<float>> single;
        int compared = 0;
        deconvHarness(c, d, 0, c.oc).forEachRun([&](const kvxtest::HarnessRun& run,
                                                     const std::vector<kvxtest::HostTensor>& outputs) {
            auto values = outputs[0].values<float>();
            if (run.threads == 1) {
                single[run.kernels] = values;
            } else if (single.count(run.kernels) != 0) {
                EXPECT_EQ(values, single[run.kernels]) << c.name << " " << run.threads << " threads, " << run.kernels;
                ++compared;
            }
        });
        EXPECT_GT(compared, 0) << c.name;
    }
}

TEST(Deconvolution, TakesWeightsAndBiasAsInputs) {
    const DeconvCase c = {"dynamic", 2, 3, 6, 4, 5, 3, 3, 2, 2, 1, 1, 1, 1};
    expectReference(c, 1); // no bias input: zero bias
    expectReference(c, 2);
    // Only the channels' values are copied: a longer input cannot overflow the padded bias.
    expectReference(c, 2, 3 * c.oc);
}

// Weights (as input or in the model) that do not fit the channels and kernel:
// no execution, and a failed run rather than reads past them.
TEST(Deconvolution, RefusesWeightsThatDoNotFitTheirChannels) {
    struct Case {
        DeconvCase c;
        bool inModel;
    };
    Case cases[] = {{{"input weights", 1, 4, 4, 4, 4, 3, 3}, false},
                    {{"model weights, column buffer", 1, 4, 4, 4, 4, 3, 3}, true},
                    {{"model weights, strided", 1, 4, 4, 4, 4, 6, 6, 2, 2}, true},
                    {{"depthwise input weights", 1, 4, 4, 4, 4, 3, 3}, false},
                    {{"depthwise model weights", 1, 4, 4, 4, 4, 3, 3}, true}};
    cases[3].c.depthwise = cases[4].c.depthwise = true;
    for (auto& k : cases) {
        auto& c = k.c;
        auto d = makeDeconvData(c, 3);
        d.weight.resize(d.weight.size() - 3);
        kvxtest::OpHarness h(c.depthwise ? OpType_DeconvolutionDepthwise : OpType_Deconvolution, c.name);
        h.input("x", {1, 4, 4, 4}, d.input);
        if (!k.inModel) {
            h.constant("w", {(int)d.weight.size()}, d.weight);
        }
        h.param(std::move(*deconvParam(c, k.inModel ? &d : nullptr))).output("y");
        auto model = h.model();
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
        ASSERT_NE(net, nullptr);
        ScheduleConfig config;
        auto session = net->createSession(config);
        EXPECT_TRUE(session == nullptr || net->runSession(session) != ERROR_NONE) << c.name;
    }
}

TEST(DeconvolutionDepthwise, EqualsTheScatterReference) {
    const DeconvCase cases[] = {
        {"k3s1p1", 1, 4, 4, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1},
        {"strideAboveKernel", 2, 6, 6, 4, 5, 2, 2, 3, 3},
        {"largePads", 1, 5, 5, 5, 6, 3, 3, 2, 2, 1, 1, 4, 3},
        {"dilatedOutPads", 1, 3, 3, 6, 4, 3, 2, 2, 1, 2, 2, 1, 1, 1, 1},
        {"relu6", 1, 9, 9, 7, 7, 4, 4, 2, 2, 1, 1, 1, 1, 0, 0, false, false, true},
    };
    for (auto c : cases) {
        c.depthwise = true;
        expectReference(c);
    }
}

TEST(DeconvolutionDepthwise, TakesWeightsAndBiasAsInputs) {
    DeconvCase c = {"dynamic", 1, 7, 7, 5, 4, 3, 3, 2, 2, 1, 1, 1, 1};
    c.depthwise = true;
    expectReference(c, 1);
    expectReference(c, 2);
    expectReference(c, 2, 3 * c.oc);
}

} // namespace
