// Transposed convolutions through the interpreter against the plain scatter.

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <gtest/gtest.h>
#include "DeconvolutionReference.hpp"
#include <VostraKVX/Interpreter.hpp>
#include "backend/cpu/kernels/DepthwiseVariants.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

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
        // Dilation and pads of 2^28: the middle tap of each window lands on the
        // output, its coordinates summing to about 5 x 2^28 on the way.
        {"dilationAndPadsOf2^28", 1, 4, 4, 5, 6, 1, 3, 1, 1, 1, 1 << 28, 0, 1 << 28},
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
        {"dilationAndPadsOf2^28", 1, 4, 4, 5, 6, 1, 3, 1, 1, 1, 1 << 28, 0, 1 << 28},
    };
    for (auto c : cases) {
        c.depthwise = true;
        expectReference(c);
    }
}

// The depthwise scatter in float, input pixel after input pixel in the
// execution's order: those whose window an output edge cuts first (the rows
// above the interior, the rows below it, then the middle rows' left columns and
// their right columns), then the interior row by row. Each tap adds its product
// (fused where the kernels fuse); then bias and clamp. Overlapping windows make
// the order visible in the bits.
std::vector<float> depthwiseScatterInOrder(const DeconvCase& c, const DeconvData& d, bool fused) {
    const int oh = c.oh(), ow = c.ow();
    auto firstInside = [](int n, int stride, int pad) {
        for (int i = 0; i < n; ++i) {
            if ((int64_t)i * stride >= pad) {
                return i;
            }
        }
        return n;
    };
    auto endInside = [](int n, int first, int stride, int pad, int kernel, int dilate, int out) {
        int end = n;
        while (end > first && (int64_t)(end - 1) * stride - pad + (int64_t)(kernel - 1) * dilate >= out) {
            --end;
        }
        return end;
    };
    const int left = firstInside(c.iw, c.strideX, c.padX), top = firstInside(c.ih, c.strideY, c.padY);
    const int right = endInside(c.iw, left, c.strideX, c.padX, c.kernelX, c.dilateX, ow);
    const int bottom = endInside(c.ih, top, c.strideY, c.padY, c.kernelY, c.dilateY, oh);
    std::vector<std::pair<int, int>> order; // (y, x)
    auto walk = [&](int y0, int y1, int x0, int x1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                order.emplace_back(y, x);
            }
        }
    };
    walk(0, top, 0, c.iw);
    walk(bottom, c.ih, 0, c.iw);
    walk(top, bottom, 0, left);
    walk(top, bottom, right, c.iw);
    walk(top, bottom, left, right);
    const float lower = c.relu || c.relu6 ? 0.0f : -FLT_MAX, upper = c.relu6 ? 6.0f : FLT_MAX;
    std::vector<float> out((size_t)c.batch * c.oc * oh * ow, 0.0f);
    for (int n = 0; n < c.batch; ++n) {
        for (int ch = 0; ch < c.oc; ++ch) {
            float* plane = out.data() + ((size_t)n * c.oc + ch) * oh * ow;
            const float* in = d.input.data() + ((size_t)n * c.ic + ch) * c.ih * c.iw;
            const float* w = d.weight.data() + (size_t)ch * c.kernelY * c.kernelX;
            for (auto& at : order) {
                const float v = in[at.first * c.iw + at.second];
                for (int ky = 0; ky < c.kernelY; ++ky) {
                    for (int kx = 0; kx < c.kernelX; ++kx) {
                        const int oy = at.first * c.strideY - c.padY + ky * c.dilateY;
                        const int ox = at.second * c.strideX - c.padX + kx * c.dilateX;
                        if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) {
                            continue;
                        }
                        float& o = plane[oy * ow + ox];
                        const float k = w[ky * c.kernelX + kx];
                        o = fused ? fmaf(k, v, o) : o + k * v;
                    }
                }
            }
            for (int i = 0; i < oh * ow; ++i) {
                plane[i] = std::min(std::max(plane[i] + d.bias[ch], lower), upper);
            }
        }
    }
    return out;
}

TEST(DeconvolutionDepthwise, AddsItsPixelsInTheBorderThenInteriorOrder) {
    const DeconvCase cases[] = {
        {"k3s1p1", 1, 5, 5, 4, 6, 3, 3, 1, 1, 1, 1, 1, 1},
        {"k3s1p1Tall", 2, 3, 3, 7, 3, 3, 3, 1, 1, 1, 1, 1, 1},
        {"k4s2p1", 1, 6, 6, 5, 5, 4, 4, 2, 2, 1, 1, 1, 1},
        {"dilatedOutPadsRelu6", 1, 4, 4, 6, 5, 3, 3, 1, 1, 2, 2, 2, 1, 1, 1, false, false, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.depthwise = true;
        auto d = makeDeconvData(c, 11);
        const std::vector<int> shape = {c.batch, c.oc, c.oh(), c.ow()};
        const std::vector<float> plain = depthwiseScatterInOrder(c, d, false);
        const std::vector<float> fused = depthwiseScatterInOrder(c, d, true);
        deconvHarness(c, d, 0, c.oc).sweep(false).forEachRun(
            [&](const kvxtest::HarnessRun& run, const std::vector<kvxtest::HostTensor>& outputs) {
                const auto& variant = KVXDepthwiseFamily().select(run.features);
                // Every variant but the vector layer's fuses its multiply-adds.
                const bool fuses = strcmp(variant.name, KVX_VECTOR_LAYER_VARIANT) != 0;
                ASSERT_EQ(outputs[0].shape, shape);
                const auto got = outputs[0].values<float>();
                const auto& want = fuses ? fused : plain;
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * sizeof(float)))
                    << variant.name << ", " << run.threads << " threads";
            });
    }
}

// Kernels and dilations near 2^31 under SAME padding: their window bounds and
// kernel area are refused, the operator named, before any is formed in 32 bits
// (windows by the shape stage, a kernel area past 32 bits at creation).
TEST(DeconvolutionDepthwise, WindowsBeyond32BitCoordinatesAreRefused) {
    const struct {
        int rows, kernelY, dilateX;
        const char* message;
    } cases[] = {
        {3, 2, 2147483632, "DeconvolutionDepthwise deconv: its windows reach past 32-bit coordinates"},
        {3, 2, 2147483647, "DeconvolutionDepthwise deconv: its windows reach past 32-bit coordinates"},
        {9, 2147483632, 3, "DeconvolutionDepthwise deconv: its windows reach past 32-bit coordinates"},
        {9, 1 << 29, 3, "DeconvolutionDepthwise deconv: a 4x536870912 kernel of 5 channels passes 32 bits"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto bytes = kvxfuzz::wideDepthwiseDeconvolutionNet(c.rows, c.kernelY, c.dilateX);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        ErrorCode code = ERROR_NONE;
        auto log = kvxtest::captureLog([&] {
            ScheduleConfig config;
            auto session = net->createSession(config);
            code = session == nullptr ? ERROR_INVALID_VALUE : net->runSession(session);
        });
        EXPECT_NE(code, ERROR_NONE);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // A large dilation that fits runs: only the kernel's first column lands in
    // the output, at every fourth column; rows 3y and 3y + 1 get it.
    auto h = kvxtest::OpHarness::ofModel(kvxfuzz::wideDepthwiseDeconvolutionNet(3, 2, 1 << 20));
    h.input("x", {2, 5, 3, 17}, std::vector<float>(2 * 5 * 3 * 17, 1.0f)).output("y");
    std::vector<float> want(2 * 5 * 9 * 68);
    for (size_t i = 0; i < want.size(); ++i) {
        const int ox = (int)(i % 68), oy = (int)(i / 68 % 9);
        want[i] = ox % 4 == 0 && oy % 3 != 2 ? 0.25f : 0.0f;
    }
    h.check({kvxtest::HostTensor::of("y", {2, 5, 9, 68}, want)});
}

TEST(DeconvolutionDepthwise, TakesWeightsAndBiasAsInputs) {
    DeconvCase c = {"dynamic", 1, 7, 7, 5, 4, 3, 3, 2, 2, 1, 1, 1, 1};
    c.depthwise = true;
    expectReference(c, 1);
    expectReference(c, 2);
    expectReference(c, 2, 3 * c.oc);
}

} // namespace
