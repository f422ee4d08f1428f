// The 8-bit convolutions run as one-op models through the harness: every
// kernel configuration and thread count against an integer reference, then
// each allocation of a run failing in turn (scratch, tables and all) must end
// as out of memory with the host buffers' guards intact. Power-of-two scales
// keep every step exact, so the results are compared bit for bit.

#include <math.h>
#include <string.h>
#include <algorithm>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"

using namespace VostraKVX;

namespace {

// Draws weights, bias and input from a fixed seed, works out the expected output with plain nested
// loops, and hands the model and that output to an OpHarness. The quantized convolutions go
// through checkCase, where convParam adds to the common int8Param model whatever the chosen path
// needs. The kept-weight and transposed tests call int8Param themselves and carry their own
// reference loops. Model and reference must agree on scales, zero points and weight order, so a
// change to one side needs the matching change on the other.
const float kSx = 0.125f, kSw = 1.0f / 64, kSo = 0.25f;
// A level stands for (level - zero point) * scale: input level 5 is (5 - 3) * 0.125 = 0.25, and
// output level -2 is (-2 + 4) * 0.25 = 0.5.
const int kZx = 3, kZo = -4;

// The test table fills this by position, so the field order must stay in step with it. The path
// decides which extra fields convParam writes and how checkCase pairs input channels with weights.
struct Case {
    const char* name;
    int ic, oc, ih, iw, kernel, stride, pad;
    enum Path { DENSE, SPARSE, WINOGRAD, DEPTHWISE, ASYMMETRIC } path;
};

// Rounds by magnitude so that ties leave zero on both sides: 2.5 gives 3 and -2.5 gives -3, where
// a bare floorf(x + 0.5f) would give -2.
int roundHalfAway(float x) {
    return (int)(x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f));
}

// The Winograd attribute is a list of integers, so its float scales travel as their raw bits; a
// numeric cast would turn 0.125 into 0.
int32_t floatBits(float f) {
    int32_t b;
    ::memcpy(&b, &f, 4);
    return b;
}

// One F(2x2, 3x3) unit over the whole kernel: every position at the input's
// scale and zero point, the weights at kSw (multiples of 4 keep the
// transformed weights whole).
std::vector<int32_t> winogradAttribute(int oc) {
    // The 3, 3, 2, 2 fix a 3x3 kernel and a 2x2 unit, which has (2 + 3 - 1) squared = 16
    // transformed positions, hence the 16s below. With 7 output channels the record holds 6 + 16 +
    // 16 + 112 = 150 entries, and that length goes into the header in front of it.
    std::vector<int32_t> record = {0, 0, 3, 3, 2, 2};
    for (int p = 0; p < 16; ++p) {
        record.push_back(floatBits(kSx));
    }
    for (int p = 0; p < 16; ++p) {
        record.push_back(kZx);
    }
    // Weight scales are listed for each output channel at each position, unlike the input scales
    // and zero points, which have one entry per position.
    for (int p = 0; p < 16 * oc; ++p) {
        record.push_back(floatBits(kSw));
    }
    std::vector<int32_t> a = {0, 1, (int32_t)record.size()};
    a.insert(a.end(), record.begin(), record.end());
    return a;
}

// Int8 weights at per-channel `scales` between the scales above, a float bias.
Convolution2DParamT int8Param(int ic, int oc, int kernel, int stride, int pad, const std::vector<int8_t>& w,
                              const std::vector<float>& scales, const std::vector<float>& bias) {
    // Sets only what the tests share. The callers then override fields for their own case, such as
    // the group, the scale pairs or the clamp, so a default changed here reaches all three tests.
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c = *conv.common;
    c.outputCount = oc;
    c.inputCount = ic;
    c.kernelX = c.kernelY = kernel;
    c.strideX = c.strideY = stride;
    c.padX = c.padY = pad;
    conv.quantizedWeights.reset(new WeightQuantParamT);
    auto& q = *conv.quantizedWeights;
    q.encoding = WeightEncoding_INT8;
    q.encodedWeights = w;
    q.scaleMultiplier = 1.0f;
    q.inputScale = kSx;
    q.outputScale = kSo;
    q.scales = scales;
    conv.bias = bias;
    return conv;
}

// Weight zero points of the asymmetric case: (min, scale) pairs put channel c at c % 5 - 2.
int weightZero(const Case& k, int c) {
    // Used both to write the model and to compute the reference, which keeps the two in agreement.
    // Channels 0 to 6 get -2, -1, 0, 1, 2, -2, -1.
    return k.path == Case::ASYMMETRIC ? c % 5 - 2 : 0;
}

Convolution2DParamT convParam(const Case& k, const std::vector<int8_t>& w, const std::vector<float>& bias) {
    auto conv = int8Param(k.ic, k.oc, k.kernel, k.stride, k.pad, w, std::vector<float>(k.oc, kSw), bias);
    if (k.path == Case::ASYMMETRIC) {
        // zero point = round(-min / scale) - 128
        conv.quantizedWeights->asymmetric = 1;
        // The single scale per channel from int8Param has to go first, since the asymmetric form
        // holds two floats per channel. Channel 0 has zero point -2, so its min is -126 / 64 =
        // -1.96875, and reading it back gives round(126) - 128 = -2.
        conv.quantizedWeights->scales.clear();
        for (int c = 0; c < k.oc; ++c) {
            conv.quantizedWeights->scales.push_back(-(float)(weightZero(k, c) + 128) * kSw);
            conv.quantizedWeights->scales.push_back(kSw);
        }
    }
    if (k.path == Case::DEPTHWISE) {
        // One input channel per group and as many groups as outputs, matching the single kernel
        // per output that checkCase draws.
        conv.common->inputCount = 1;
        conv.common->group = k.oc;
    }
    if (k.path == Case::SPARSE) {
        // Counted from the final weights and not taken as a third of them, because a weight that
        // was kept may itself have been drawn as 0.
        const int nnz = (int)std::count_if(w.begin(), w.end(), [](int8_t v) { return v != 0; });
        conv.sparse.reset(new SparseParamT);
        const std::pair<const char*, int> args[] = {{"NNZElement", nnz}, {"blockNumber", nnz}, {"sparseBlockOC", 4}};
        for (auto& a : args) {
            conv.sparse->args.emplace_back(new AttributeT);
            conv.sparse->args.back()->key = a.first;
            conv.sparse->args.back()->intValue = a.second;
        }
    }
    if (k.path == Case::WINOGRAD) {
        // These zero points repeat what the harness is told through quantization(), so both places
        // must use kZx and kZo.
        conv.int8Weights.reset(new Int8QuantParamT);
        conv.int8Weights->winogradAttr = winogradAttribute(k.oc);
        conv.int8Weights->zeroPoint = (int8_t)kZx;
        conv.int8Weights->outputZeroPoint = (int8_t)kZo;
    }
    return conv;
}

// The draws come in a set order of weights, bias and input, so adding one in between changes the
// data of what follows.
void checkCase(const Case& k) {
    SCOPED_TRACE(k.name);
    std::mt19937 rng(29);
    // The integer division drops a last partial step: height 7 with pad 1, kernel 3 and stride 2
    // gives 6 / 2 + 1 = 4, and width 6 gives 5 / 2 + 1 = 3.
    const int oh = (k.ih + 2 * k.pad - k.kernel) / k.stride + 1, ow = (k.iw + 2 * k.pad - k.kernel) / k.stride + 1;
    const int kk = k.kernel * k.kernel;
    const bool depthwise = k.path == Case::DEPTHWISE;
    const int perOutput = depthwise ? 1 : k.ic;
    std::vector<int8_t> w((size_t)k.oc * perOutput * kk);
    for (size_t i = 0; i < w.size(); ++i) {
        // Multiples of 4 from -28 to 28, as winogradAttribute needs.
        w[i] = (int8_t)(4 * ((int)(rng() % 15) - 7));
        if (k.path == Case::SPARSE && i % 3 != 0) {
            w[i] = 0;
        }
    }
    std::vector<float> bias(k.oc);
    for (auto& b : bias) {
        // A whole number of kSx * kSw = 1/512 steps, the unit of the integer sum, so adding the
        // bias to the scaled sum loses nothing.
        b = (float)((int)(rng() % 2001) - 1000) * kSx * kSw;
    }
    // Inputs on whole steps of the input scale, near its zero point.
    std::vector<int> levels((size_t)k.ic * k.ih * k.iw);
    std::vector<float> x(levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
        // Levels run from -4 to 10, which is at most 7 steps from the zero point. Small steps hold
        // the sums of these cases well inside the 8-bit output range, so the rounding shows in the
        // results and is not hidden by saturation.
        levels[i] = kZx + (int)(rng() % 15) - 7;
        x[i] = (float)(levels[i] - kZx) * kSx;
    }
    std::vector<float> want((size_t)k.oc * oh * ow);
    for (int c = 0; c < k.oc; ++c) {
        for (int oy = 0; oy < oh; ++oy) {
            for (int ox = 0; ox < ow; ++ox) {
                int64_t acc = 0;
                for (int j = 0; j < perOutput; ++j) {
                    // A depthwise output reads only its own channel, and perOutput of 1 makes the
                    // weight index below collapse to c.
                    const int channel = depthwise ? c : j;
                    for (int ky = 0; ky < k.kernel; ++ky) {
                        for (int kx = 0; kx < k.kernel; ++kx) {
                            const int sy = oy * k.stride - k.pad + ky, sx = ox * k.stride - k.pad + kx;
                            // A pad holding level kZx contributes (kZx - kZx) * weight = 0, so
                            // skipping it is exact, also when the weights have a zero point of
                            // their own.
                            if (sy < 0 || sy >= k.ih || sx < 0 || sx >= k.iw) {
                                continue; // pads at the zero point
                            }
                            acc += (int64_t)(levels[((size_t)channel * k.ih + sy) * k.iw + sx] - kZx) *
                                   (w[((size_t)c * perOutput + j) * kk + ky * k.kernel + kx] - weightZero(k, c));
                        }
                    }
                }
                // A sum of 100 with no bias is 100 / 512 = 0.1953125. Divided by 0.25 and moved by
                // -4 it is -3.21875, which rounds to level -3 and comes back as (-3 + 4) * 0.25 =
                // 0.25.
                const float real = (float)((double)acc * kSx * kSw + bias[c]);
                const int level = std::max(-128, std::min(127, roundHalfAway(real / kSo + (float)kZo)));
                want[((size_t)c * oh + oy) * ow + ox] = (float)(level - kZo) * kSo;
            }
        }
    }
    // The op type has to follow the same depthwise test as the group set in convParam.
    kvxtest::OpHarness h(depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution, k.name);
    h.input("x", {1, k.ic, k.ih, k.iw}, x)
        .param(convParam(k, w, bias))
        .output("y")
        .quantization("x", kSx, (float)kZx)
        .quantization("y", kSo, (float)kZo);
    h.check({kvxtest::HostTensor::of("y", {1, k.oc, oh, ow}, want)});
}

// Shapes that reach each path's tails: channels off the tile units, a last
// tile short, pads, one output position split over the output channels.
TEST(Int8ConvolutionHarness, EveryPathSurvivesEachAllocationFailing) {
    // A Winograd entry must keep kernel 3, because winogradAttribute writes a 3x3 kernel whatever
    // the case says.
    const Case cases[] = {
        {"dense3x3", 5, 7, 6, 5, 3, 1, 1, Case::DENSE},
        {"denseStride2", 3, 10, 7, 6, 3, 2, 1, Case::DENSE},
        {"denseOnePosition", 8, 17, 1, 1, 1, 1, 0, Case::DENSE},
        {"sparse1x1", 12, 12, 5, 6, 1, 1, 0, Case::SPARSE},
        {"sparse3x3", 6, 9, 5, 4, 3, 1, 1, Case::SPARSE},
        {"winograd", 5, 7, 7, 6, 3, 1, 1, Case::WINOGRAD},
        {"depthwise3x3", 20, 20, 6, 7, 3, 1, 1, Case::DEPTHWISE},
        {"asymmetric3x3", 5, 7, 6, 5, 3, 1, 1, Case::ASYMMETRIC},
        {"asymmetricNoPad", 5, 7, 6, 5, 3, 1, 0, Case::ASYMMETRIC},
        {"asymmetric1x1", 8, 7, 6, 5, 1, 1, 0, Case::ASYMMETRIC},
        {"depthwise5x5Stride2", 20, 20, 9, 8, 5, 2, 2, Case::DEPTHWISE},
    };
    for (auto& k : cases) {
        checkCase(k);
    }
}

// Float in and out over weights kept as levels: the input quantized with the
// model's scale and clamp, sum x alpha + bias in two halves.
TEST(Int8ConvolutionHarness, KeptWeightsSurviveEachAllocationFailing) {
    struct Kept {
        const char* name;
        int ic, oc, ih, iw, kernel, stride, pad;
    };
    const Kept cases[] = {{"kept3x3", 5, 7, 6, 5, 3, 1, 1}, {"keptStride2", 9, 4, 7, 7, 3, 2, 0}};
    // This scale multiplies the input, where kSx divides it. An input of 2.0 becomes level 80,
    // while 4.0 becomes 160 and is cut to 110, and -3.0 becomes -120 and is cut to -100.
    const float inputScale = 40.0f;
    const int minLevel = -100, maxLevel = 110;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::mt19937 rng(31);
        const int oh = (k.ih + 2 * k.pad - k.kernel) / k.stride + 1, ow = (k.iw + 2 * k.pad - k.kernel) / k.stride + 1;
        const int kk = k.kernel * k.kernel;
        std::vector<int8_t> w((size_t)k.oc * k.ic * kk);
        for (auto& v : w) {
            v = (int8_t)((int)(rng() % 255) - 127);
        }
        std::vector<float> alpha(k.oc), bias(k.oc), x((size_t)k.ic * k.ih * k.iw);
        for (int c = 0; c < k.oc; ++c) {
            alpha[c] = 0.0004f * (float)(c + 1) + 0.0001f * (float)(rng() % 7);
            bias[c] = (float)((int)(rng() % 801) - 400) / 100.0f;
        }
        for (auto& v : x) {
            v = (float)((int)(rng() % 801) - 400) / 100.0f; // past the clamp at both ends
        }
        std::vector<float> want((size_t)k.oc * oh * ow);
        for (int c = 0; c < k.oc; ++c) {
            for (int oy = 0; oy < oh; ++oy) {
                for (int ox = 0; ox < ow; ++ox) {
                    // At most 81 products of 110 * 127 are added, about 1.13 million, so 32 bits
                    // suffice and the later conversion to float is exact.
                    int32_t sum = 0;
                    for (int j = 0; j < k.ic; ++j) {
                        for (int ky = 0; ky < k.kernel; ++ky) {
                            for (int kx = 0; kx < k.kernel; ++kx) {
                                const int sy = oy * k.stride - k.pad + ky, sx = ox * k.stride - k.pad + kx;
                                if (sy < 0 || sy >= k.ih || sx < 0 || sx >= k.iw) {
                                    continue; // pads read 0
                                }
                                int q = roundHalfAway(x[((size_t)j * k.ih + sy) * k.iw + sx] * inputScale);
                                q = std::min(std::max(q, minLevel), maxLevel);
                                sum += q * w[((size_t)c * k.ic + j) * kk + ky * k.kernel + kx];
                            }
                        }
                    }
                    // Each float addition rounds, so adding the whole bias once could differ in
                    // the last bit from adding two halves. Keep the order and the number of
                    // additions.
                    const float half = 0.5f * bias[c];
                    float e = (float)sum * alpha[c];
                    e = e + half;
                    e = e + half;
                    want[((size_t)c * oh + oy) * ow + ox] = e;
                }
            }
        }
        auto conv = int8Param(k.ic, k.oc, k.kernel, k.stride, k.pad, w, alpha, bias);
        auto& q = *conv.quantizedWeights;
        // Switches the shared model to the kept form: scaleMultiplier replaces the 1.0f from
        // int8Param, and the clamp goes in as minLevel and reserved7. No quantization() is given
        // to the harness, as input and output are float.
        q.keepInt8 = true;
        q.scaleMultiplier = inputScale;
        q.minLevel = minLevel;
        q.reserved7 = maxLevel;
        kvxtest::OpHarness h(OpType_Convolution, k.name);
        h.input("x", {1, k.ic, k.ih, k.iw}, x).param(std::move(conv)).output("y");
        h.check({kvxtest::HostTensor::of("y", {1, k.oc, oh, ow}, want)});
    }
}

// The 8-bit transposed convolution: its GEMM rows (output channel, kernel
// position) over the input positions, scattered and requantized.
TEST(Int8ConvolutionHarness, TransposedGemmSurvivesEachAllocationFailing) {
    struct Deconv {
        const char* name;
        int ic, oc, ih, iw, kernel, stride, pad;
    };
    const Deconv cases[] = {{"deconvK4S2", 5, 7, 4, 5, 4, 2, 1}, {"deconvK2S3", 17, 6, 3, 3, 2, 3, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(37);
        // The inverse of the convolution size: height 4 with stride 2, kernel 4 and pad 1 gives 3
        // * 2 + 4 - 2 = 8.
        const int oh = (c.ih - 1) * c.stride + c.kernel - 2 * c.pad, ow = (c.iw - 1) * c.stride + c.kernel - 2 * c.pad;
        const int kk = c.kernel * c.kernel;
        std::vector<int8_t> w((size_t)c.ic * c.oc * kk); // ic-oc-kh-kw
        for (auto& v : w) {
            v = (int8_t)((int)(rng() % 255) - 127);
        }
        std::vector<float> scales(c.oc), bias(c.oc);
        for (int o = 0; o < c.oc; ++o) {
            // Scales of 1/128, 1/256 and 1/512 in turn differ between channels yet stay powers of
            // two, and the bias is a whole number of kSx * scale steps.
            scales[o] = ldexpf(1.0f, -7 - (o % 3));
            bias[o] = (float)((int)(rng() % 2001) - 1000) * kSx * scales[o];
        }
        std::vector<int> levels((size_t)c.ic * c.ih * c.iw);
        std::vector<float> x(levels.size());
        for (size_t i = 0; i < levels.size(); ++i) {
            levels[i] = (int)(rng() % 256) - 128;
            x[i] = (float)(levels[i] - kZx) * kSx;
            // Keeps the offset from the zero point within signed 8 bits. Level -126 would give
            // -129, so it is replaced by the zero point and a 0.0 input, while -125 gives exactly
            // -128 and stays.
            if (levels[i] - kZx > 127 || levels[i] - kZx < -128) {
                levels[i] = kZx;
                x[i] = 0.0f;
            }
        }
        // Starts at zero because not every position is reached: with stride 3 and kernel 2, output
        // rows 2 and 5 receive no input and end up as the requantized bias alone.
        std::vector<int64_t> acc((size_t)c.oc * oh * ow, 0);
        for (int i = 0; i < c.ic; ++i)
            for (int yy = 0; yy < c.ih; ++yy)
                for (int xx = 0; xx < c.iw; ++xx)
                    for (int o = 0; o < c.oc; ++o)
                        for (int k = 0; k < kk; ++k) {
                            // The flat kernel index splits into row and column: with kernel 4, k =
                            // 6 is row 1, column 2. For input row 1, stride 2 and pad 1, that
                            // lands on output row 2 - 1 + 1 = 2.
                            const int oy = yy * c.stride - c.pad + k / c.kernel;
                            const int ox = xx * c.stride - c.pad + k % c.kernel;
                            if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) {
                                continue;
                            }
                            // Weights are indexed by input channel first here, the reverse of the
                            // convolution loops above.
                            acc[((size_t)o * oh + oy) * ow + ox] +=
                                (int64_t)(levels[((size_t)i * c.ih + yy) * c.iw + xx] - kZx) *
                                w[((size_t)i * c.oc + o) * kk + k];
                        }
        std::vector<float> want(acc.size());
        for (size_t i = 0; i < acc.size(); ++i) {
            // Recovers the output channel from the flat index: with 8x10 outputs, index 170 falls
            // in channel 170 / 80 = 2.
            const int o = (int)(i / ((size_t)oh * ow));
            const double real = (double)acc[i] * kSx * scales[o] + bias[o];
            // Full-range weights and inputs can push results past 8 bits, so the clamp matters: a
            // real value of 40 gives 160 - 4 = 156, is cut to 127 and returns as 32.75.
            const int level = std::max(-128, std::min(127, roundHalfAway((float)(real / kSo + kZo))));
            want[i] = (float)(level - kZo) * kSo;
        }
        kvxtest::OpHarness h(OpType_Deconvolution, c.name);
        h.input("x", {1, c.ic, c.ih, c.iw}, x)
            .param(int8Param(c.ic, c.oc, c.kernel, c.stride, c.pad, w, scales, bias))
            .output("y")
            .quantization("x", kSx, (float)kZx)
            .quantization("y", kSo, (float)kZo);
        h.check({kvxtest::HostTensor::of("y", {1, c.oc, oh, ow}, want)});
    }
}

} // namespace
