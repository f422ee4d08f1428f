/*
 * Runs depthwise convolutions on the CPU backend and checks what they compute, which execution
 * class gets picked and which models are refused. A table of geometries drives the main check: one
 * geometry yields the op, the tensor shapes and a double-precision reference, and the packed
 * output is compared with that reference under a tolerance. Where the general path is expected,
 * the same output is also recomputed pixel by pixel with the backend's own kernels and compared
 * bit for bit. The raw output is handed back so that runs on several threads can be held against
 * the run on one. Further tests cover clones, weights given as inputs, and channel counts or
 * formats that disagree.
 */
#include <float.h>
#include <math.h>
#include <random>
#include <string.h>
#include <string>
#include <gtest/gtest.h>
#include "ExecutionRun.hpp"
#include "backend/cpu/convolution/CPUConvolutionDepthwise.hpp"
#include "backend/cpu/convolution/Depthwise3x3Convolution.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// The cases fill this by position, so the field order is part of the table: x comes before y for
// kernel, stride and dilation, while the pads run top, left, bottom, right. Reordering fields
// would silently change the cases.
struct Geometry {
    int batch, channels, ih, iw, kx, ky, sx, sy, dx, dy;
    int top, left, bottom, right;
    bool relu, relu6;
    int oh() const {
        // A dilated kernel spans (k - 1) * d + 1 rows, and the division drops a last partial step.
        // With 9 rows, pads of 1 and 1, a kernel of 3 and a stride of 2 this gives (9 + 2 - 3) / 2
        // + 1 = 5.
        return (ih + top + bottom - ((ky - 1) * dy + 1)) / sy + 1;
    }
    int ow() const {
        return (iw + left + right - ((kx - 1) * dx + 1)) / sx + 1;
    }
};

// Owns the serialized op. The pointer from op() points into the builder's buffer, so it is valid
// only while this object lives and after the builder was finished, which makeOp does before
// returning.
struct DepthwiseOp {
    flatbuffers::FlatBufferBuilder builder;
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

// weights / bias empty leave the vector out.
std::unique_ptr<DepthwiseOp> makeOp(const Geometry& g, const std::vector<float>& weight,
                                    const std::vector<float>& bias, int outputCount) {
    OpT op;
    op.type = OpType_ConvolutionDepthwise;
    op.name = "dw";
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c = *conv.common;
    c.kernelX = g.kx, c.kernelY = g.ky, c.strideX = g.sx, c.strideY = g.sy, c.dilateX = g.dx, c.dilateY = g.dy;
    // Taken from the caller and not from g.channels, so that a test can build an op whose counts
    // disagree with its tensors. Group equal to the output count is what makes the convolution
    // depthwise.
    c.outputCount = outputCount;
    c.group = outputCount;
    c.relu = g.relu, c.relu6 = g.relu6;
    c.pads = {g.top, g.left, g.bottom, g.right};
    conv.weight = weight;
    conv.bias = bias;
    op.param.Set(conv);
    std::unique_ptr<DepthwiseOp> result(new DepthwiseOp);
    result->builder.Finish(Op::Pack(result->builder, &op));
    return result;
}

// The plain depthwise correlation in double, with zero padding, bias and clamp;
// `scale` gets sum |w x| + |bias| per output for the tolerance.
void reference(const Geometry& g, const std::vector<float>& input, const std::vector<float>& weight,
               const std::vector<float>& bias, std::vector<double>& out, std::vector<double>& scale) {
    // Input, weights and result are plain arrays here: batch, channel, row, column for the planes,
    // and channel, row, column for the weights. Nothing is packed by four, so the packing of the
    // tested code is checked against an independent layout.
    const int oh = g.oh(), ow = g.ow();
    out.assign((size_t)g.batch * g.channels * oh * ow, 0.0);
    scale.assign(out.size(), 0.0);
    double lower = -DBL_MAX, upper = DBL_MAX;
    if (g.relu) {
        lower = 0.0;
    }
    // Comes after the relu test, so relu6 sets both bounds whether or not relu is set too.
    if (g.relu6) {
        lower = 0.0, upper = 6.0;
    }
    for (int n = 0; n < g.batch; ++n) {
        for (int c = 0; c < g.channels; ++c) {
            for (int y = 0; y < oh; ++y) {
                for (int x = 0; x < ow; ++x) {
                    // The magnitude adds absolute values, so it stays large when the terms cancel.
                    // Products of 0.5 and -0.5 with no bias sum to 0 but have magnitude 1, which
                    // still allows an error of about 1e-5.
                    double sum = bias[c], mag = fabs(bias[c]);
                    for (int fy = 0; fy < g.ky; ++fy) {
                        for (int fx = 0; fx < g.kx; ++fx) {
                            // Maps a kernel tap back to its input pixel. With stride 2 and a top
                            // pad of 1, output row 0 starts at input row -1, whose taps are
                            // skipped as zeros, and output row 1 starts at input row 1.
                            const int sy = y * g.sy - g.top + fy * g.dy, sx = x * g.sx - g.left + fx * g.dx;
                            if (sy < 0 || sy >= g.ih || sx < 0 || sx >= g.iw) {
                                continue;
                            }
                            double p = (double)weight[(c * g.ky + fy) * g.kx + fx] *
                                       input[(((size_t)n * g.channels + c) * g.ih + sy) * g.iw + sx];
                            sum += p;
                            mag += fabs(p);
                        }
                    }
                    const size_t at = (((size_t)n * g.channels + c) * oh + y) * ow + x;
                    out[at] = fmin(fmax(sum, lower), upper);
                    // Kept from before the clamp: rounding happens in the sum, so a clamped output
                    // has the same tolerance as an unclamped one.
                    scale[at] = mag;
                }
            }
        }
    }
}

// Advances the caller's generator, so the order of the calls decides which numbers end up in
// input, weights and bias. Equal seeds give equal data only while that order stays the same.
std::vector<float> randomFloats(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = dist(rng);
    }
    return v;
}

// The execution class a case must get. kGeneral also switches on the bit-for-bit comparison with
// the unit kernel in checkCase.
enum Path { kWinograd3x3, kGeneral };

struct Case {
    const char* name;
    Geometry g;
    Path path;
};

// The table expects the Winograd path for undilated 3x3 kernels at stride 1 with at least two
// output rows; a single output row goes to the general one. In the 2^28 dilation case the output
// is (6 + 2^29 - (2^28 + 1)) / 2^28 + 1 = 2 columns wide, and both columns see input column 0,
// through the second tap and the first tap respectively. ClonesShareTheirWeights picks entries by
// index, so insert new cases with care.
const Case kCases[] = {
    {"3x3 stride 1, 3 channels", {1, 3, 7, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, false}, kWinograd3x3},
    {"3x3 stride 1, 10 channels, batch 2", {2, 10, 6, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, false}, kWinograd3x3},
    {"3x3 stride 1 wide, ReLU6", {1, 16, 5, 37, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}, kWinograd3x3},
    {"3x3 stride 1 no pads, odd width", {1, 5, 6, 7, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, true, false}, kWinograd3x3},
    {"3x3 stride 1 pads 2", {1, 4, 4, 4, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2, false, false}, kWinograd3x3},
    {"3x3 top pad 3 over a one-row input", {1, 4, 1, 4, 3, 3, 1, 1, 1, 1, 3, 1, 0, 1, false, false}, kWinograd3x3},
    {"3x3 two input rows", {1, 6, 2, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, false}, kWinograd3x3},
    {"3x3 stride 2, 10 channels", {1, 10, 9, 11, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false, false}, kGeneral},
    {"3x3 stride 2, batch 2, ReLU", {2, 5, 8, 8, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1, true, false}, kGeneral},
    {"5x5 stride 2, large pads", {1, 3, 7, 6, 5, 5, 2, 2, 1, 1, 4, 4, 4, 4, false, false}, kGeneral},
    {"3x3 dilation 2", {1, 8, 9, 10, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, false, false}, kGeneral},
    {"3x1 over a width-1 column", {1, 5, 9, 1, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, false, false}, kGeneral},
    {"3x3 stride 1, one output row", {1, 4, 1, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, false}, kGeneral},
    {"kernel beyond the padded input", {1, 4, 2, 3, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, false, false}, kGeneral},
    {"pads beyond the kernel", {1, 4, 3, 3, 3, 3, 1, 2, 1, 1, 5, 5, 5, 5, false, false}, kGeneral},
    {"7x7 wide line", {1, 4, 9, 40, 7, 7, 1, 1, 1, 1, 3, 3, 3, 3, false, false}, kGeneral},
    // Coordinates summing to about 5 x 2^28; a stride of 2^30 (one window) whose
    // step in floats passes an int.
    {"dilation, stride and pads of 2^28",
     {1, 4, 5, 6, 2, 1, 1 << 28, 1, 1 << 28, 1, 0, 1 << 28, 0, 1 << 28, false, false}, kGeneral},
    {"3x3 stride 2^30", {1, 4, 5, 6, 3, 3, 1 << 30, 1 << 30, 1, 1, 0, 0, 0, 0, false, false}, kGeneral},
};

// The output's bytes, lanes included; checked against the reference.
std::vector<float> checkCase(const Case& c, int threads, unsigned seed) {
    // A fresh generator per call: the same seed reproduces the same data for another thread count,
    // which the exact comparison between runs depends on.
    std::mt19937 rng(seed);
    const Geometry& g = c.g;
    SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
    Rig rig(threads);
    auto inputData = randomFloats((size_t)g.batch * g.channels * g.ih * g.iw, rng);
    auto weight = randomFloats((size_t)g.channels * g.kx * g.ky, rng);
    auto bias = randomFloats(g.channels, rng);
    auto op = makeOp(g, weight, bias, g.channels);
    auto input = rig.tensor({g.batch, g.channels, g.ih, g.iw}, KVX_DATA_FORMAT_NC4HW4);
    auto output = rig.tensor({g.batch, g.channels, g.oh(), g.ow()}, KVX_DATA_FORMAT_NC4HW4);
    setLogical(input, inputData);
    // Sentinels in the packed lanes must not leak into the result.
    std::unique_ptr<Execution> exe(createConvolutionDepthwise({input}, {output}, op->op(), rig.backend.get()));
    // The function returns a value, so gtest's ASSERT macros, which return void, cannot be used.
    // The failure is recorded by hand and an empty vector returned.
    if (exe == nullptr || !exe->constructedOk) {
        ADD_FAILURE() << "no execution";
        return {};
    }
    // Right numbers alone would not show which implementation ran, so the class is checked as
    // well.
    if (c.path == kWinograd3x3) {
        EXPECT_NE(dynamic_cast<Depthwise3x3Convolution*>(exe.get()), nullptr);
    } else {
        EXPECT_NE(dynamic_cast<CPUConvolutionDepthwise*>(exe.get()), nullptr);
    }
    if (runExecution(rig, exe.get(), {input}, output) != ERROR_NONE) {
        ADD_FAILURE() << "the run failed";
        return {};
    }
    std::vector<double> expected, scale;
    reference(g, inputData, weight, bias, expected, scale);
    auto actual = logical<float>(output);
    for (size_t i = 0; i < expected.size(); ++i) {
        // The 1e-3 keeps the tolerance above zero, at 1e-8, for outputs whose terms are all close
        // to zero.
        EXPECT_NEAR(actual[i], expected[i], 1e-5 * (scale[i] + 1e-3)) << "output " << i;
    }
    // The lanes past the channel count stay zero.
    const int oc4 = (g.channels + 3) / 4 * 4;
    // Pixels in one plane of one block. The packed output is ordered block, batch, row, column,
    // lane, which the index computations below rely on.
    const size_t plane = (size_t)g.oh() * g.ow();
    auto host = output->host<float>();
    if (c.path == kGeneral) {
        // Bit for bit what the unit kernel gives with every window clipped to
        // the input, then bias and clamp: the interior and the border rows
        // sum the same taps in the same order.
        auto core = rig.backend->coreFunctions();
        const int ow = g.ow(), oh = g.oh(), blocks = oc4 / 4;
        // src: c-kh-kw  dst: c/4-kh-kw-4
        std::vector<float> packed((size_t)blocks * g.ky * g.kx * 4, 0.0f), bias4((size_t)oc4, 0.0f);
        for (int ch = 0; ch < g.channels; ++ch) {
            for (int k = 0; k < g.kx * g.ky; ++k) {
                // Interleaves four channels per tap. For a 3x3 kernel, channel 5 and tap 2 go to
                // (1 * 9 + 2) * 4 + 1 = 45. Lanes past the last channel keep the zeros from the
                // allocation, in the weights and in the bias.
                packed[((size_t)(ch / 4) * g.kx * g.ky + k) * 4 + ch % 4] = weight[(size_t)ch * g.kx * g.ky + k];
            }
            bias4[ch] = bias[ch];
        }
        // The last two entries are the clamp bounds, wide open without an activation. They must
        // match the bounds used in reference().
        const float post[4] = {1.0f, 1.0f, g.relu || g.relu6 ? 0.0f : -FLT_MAX, g.relu6 ? 6.0f : FLT_MAX};
        const float* in = input->host<float>();
        for (int i = 0; i < blocks * g.batch; ++i) {
            // Batches lie inside a block, so planes of the same block share weights and bias. With
            // 10 channels and batch 2 there are 6 planes, and planes 2 and 3 both use block 1.
            const int block = i / g.batch;
            const float* w = packed.data() + (size_t)block * g.kx * g.ky * 4;
            for (int y = 0; y < oh; ++y) {
                for (int x = 0; x < ow; ++x) {
                    // Finds the half-open ranges of taps that fall inside the input. In the 5x5
                    // case with pads of 4, output row 0 keeps just tap 4, so fy0 = 4 and fy1 = 5.
                    // Starting fy1 at fy0 keeps the counts from going negative when no tap is
                    // inside.
                    int fy0 = 0, fy1 = 0, fx0 = 0, fx1 = 0;
                    for (fy0 = 0; fy0 < g.ky && y * g.sy - g.top + fy0 * g.dy < 0; ++fy0) {
                    }
                    for (fy1 = fy0; fy1 < g.ky && y * g.sy - g.top + fy1 * g.dy < g.ih; ++fy1) {
                    }
                    for (fx0 = 0; fx0 < g.kx && x * g.sx - g.left + fx0 * g.dx < 0; ++fx0) {
                    }
                    for (fx1 = fx0; fx1 < g.kx && x * g.sx - g.left + fx1 * g.dx < g.iw; ++fx1) {
                    }
                    const int sy = y * g.sy - g.top + fy0 * g.dy, sx = x * g.sx - g.left + fx0 * g.dx;
                    // With pads beyond the kernel a window can miss the input: a top pad of 5 and
                    // 3 taps give fy0 = fy1 = 3 and row -2. Such coordinates must not form a
                    // pointer, so the start of the input stands in, and a count of zero goes to
                    // the kernel.
                    const float* src = fy1 > fy0 && fx1 > fx0
                                           ? in + (((size_t)i * g.ih + sy) * g.iw + sx) * 4
                                           : in;
                    float expect[4];
                    // Steps are in floats, four per pixel. The weight row step remains the full
                    // kernel width even for a clipped window, because the taps cut off still lie
                    // between the rows in memory.
                    core->depthwiseUnit()(expect, src, w + ((size_t)fy0 * g.kx + fx0) * 4, (size_t)(fx1 - fx0),
                                          (size_t)(fy1 - fy0), (size_t)g.kx * 4, (size_t)g.dx * 4,
                                          (size_t)g.iw * 4 * g.dy);
                    core->addBiasClamp()(expect, expect, bias4.data() + 4 * block, 1, 0, 0, 1, post);
                    const float* got = host + ((size_t)i * plane + (size_t)y * ow + x) * 4;
                    for (int lane = 0; lane < 4; ++lane) {
                        // Comparing the bit patterns also tells 0.0 from -0.0, which a float
                        // comparison takes as equal.
                        uint32_t a, b;
                        memcpy(&a, &got[lane], 4);
                        memcpy(&b, &expect[lane], 4);
                        EXPECT_EQ(a, b) << "plane " << i << " y " << y << " x " << x << " lane " << lane << ": "
                                        << got[lane] << " against " << expect[lane];
                    }
                }
            }
        }
    }
    if (!g.relu && !g.relu6) {
        // Visits the unused lanes of the last block: with 10 channels these are c2 = 10 and 11,
        // lanes 2 and 3 of block 2.
        for (int c2 = g.channels; c2 < oc4; ++c2) {
            for (int n = 0; n < g.batch; ++n) {
                for (size_t p = 0; p < plane; ++p) {
                    EXPECT_EQ(host[(((size_t)(c2 / 4) * g.batch + n) * plane + p) * 4 + c2 % 4], 0.0f);
                }
            }
        }
    }
    // Copied out because the rig is local to this call. The unused lanes are included, so they too
    // must agree between thread counts.
    return std::vector<float>(host, host + (size_t)oc4 / 4 * g.batch * plane * 4);
}

} // namespace

// Thread counts that split planes into bands of rows give the bits of one.
TEST(DepthwiseConvolution, EveryPathEqualsTheReference) {
    unsigned seed = 31;
    for (const Case& c : kCases) {
        // Each case gets its own data, while its runs on 1, 3, 4 and 8 threads share one seed and
        // must match without a tolerance.
        ++seed;
        const auto single = checkCase(c, 1, seed);
        for (int threads : {3, 4, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            EXPECT_EQ(checkCase(c, threads, seed), single);
        }
    }
}

// A clone shares the packed weights and computes the same.
TEST(DepthwiseConvolution, ClonesShareTheirWeights) {
    std::mt19937 rng(37);
    // One case for each path: entry 1 expects Winograd and entry 7 the general execution. Both
    // have 3x3 kernels, which the 9 weights per channel below assume.
    for (const Case* c : {&kCases[1], &kCases[7]}) {
        const Geometry& g = c->g;
        Rig rig(1);
        auto data = randomFloats((size_t)g.batch * g.channels * g.ih * g.iw, rng);
        auto op = makeOp(g, randomFloats((size_t)g.channels * 9, rng), randomFloats(g.channels, rng), g.channels);
        auto input = rig.tensor({g.batch, g.channels, g.ih, g.iw}, KVX_DATA_FORMAT_NC4HW4);
        auto out1 = rig.tensor({g.batch, g.channels, g.oh(), g.ow()}, KVX_DATA_FORMAT_NC4HW4);
        auto out2 = rig.tensor({g.batch, g.channels, g.oh(), g.ow()}, KVX_DATA_FORMAT_NC4HW4);
        setLogical(input, data);
        std::unique_ptr<Execution> exe(createConvolutionDepthwise({input}, {out1}, op->op(), rig.backend.get()));
        // With no place for a result this merely asks whether cloning is possible.
        ASSERT_TRUE(exe->onClone(rig.backend.get(), op->op(), nullptr));
        Execution* copy = nullptr;
        // No op to copy for: refused, as the dense convolutions always did.
        EXPECT_FALSE(exe->onClone(rig.backend.get(), nullptr, &copy));
        EXPECT_EQ(nullptr, copy);
        ASSERT_TRUE(exe->onClone(rig.backend.get(), op->op(), &copy));
        std::unique_ptr<Execution> clone(copy);
        // The original goes before its clone runs, so the clone must keep the packed weights alive
        // by itself. A newly created execution then supplies the values to compare with.
        exe.reset();
        ASSERT_EQ(runExecution(rig, clone.get(), {input}, out2), ERROR_NONE);
        std::unique_ptr<Execution> again(createConvolutionDepthwise({input}, {out1}, op->op(), rig.backend.get()));
        ASSERT_EQ(runExecution(rig, again.get(), {input}, out1), ERROR_NONE);
        EXPECT_EQ(logical<float>(out1), logical<float>(out2));
    }
}

// Weights and bias as inputs; a bias input shorter than the channels fills
// only what it holds.
TEST(DepthwiseConvolution, MultiInputWeights) {
    std::mt19937 rng(41);
    const Geometry g = {1, 6, 7, 8, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1, false, false};
    // -1 stands for no bias input, 6 covers all the channels, and 3 leaves the last three without
    // a value.
    for (int biasCount : {-1, 6, 3}) {
        SCOPED_TRACE(biasCount);
        Rig rig(2);
        auto data = randomFloats((size_t)g.channels * g.ih * g.iw, rng);
        auto weight = randomFloats((size_t)g.channels * 9, rng);
        auto bias = randomFloats(g.channels, rng);
        auto op = makeOp(g, {}, {}, g.channels);
        auto input = rig.tensor({1, g.channels, g.ih, g.iw}, KVX_DATA_FORMAT_NC4HW4);
        auto weightTensor = rig.tensor({g.channels, 1, 3, 3}, KVX_DATA_FORMAT_NCHW);
        ::memcpy(weightTensor->host<float>(), weight.data(), weight.size() * sizeof(float));
        std::vector<Tensor*> inputs = {input, weightTensor};
        if (biasCount > 0) {
            auto biasTensor = rig.tensor({biasCount}, KVX_DATA_FORMAT_NCHW);
            ::memcpy(biasTensor->host<float>(), bias.data(), biasCount * sizeof(float));
            inputs.push_back(biasTensor);
        }
        // Brings the expected bias in line with what was passed: a count of 3 zeroes channels 3 to
        // 5, and -1 becomes 0 and zeroes all six.
        for (int c = std::max(biasCount, 0); c < g.channels; ++c) {
            bias[c] = 0.0f;
        }
        auto output = rig.tensor({1, g.channels, g.oh(), g.ow()}, KVX_DATA_FORMAT_NC4HW4);
        setLogical(input, data);
        std::unique_ptr<Execution> exe(createConvolutionDepthwise(inputs, {output}, op->op(), rig.backend.get()));
        ASSERT_NE(dynamic_cast<MultiInputConvolutionDepthwise*>(exe.get()), nullptr);
        ASSERT_EQ(runExecution(rig, exe.get(), inputs, output), ERROR_NONE);
        std::vector<double> expected, scale;
        reference(g, data, weight, bias, expected, scale);
        auto actual = logical<float>(output);
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_NEAR(actual[i], expected[i], 1e-5 * (scale[i] + 1e-3)) << "output " << i;
        }
    }
}

// One channel count for planes, bias and weights: what disagrees is refused.
TEST(DepthwiseConvolution, DisagreeingChannelCountsAreRefused) {
    const Geometry g = {1, 8, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, false};
    Rig rig(1);
    auto input = rig.tensor({1, 8, 6, 6}, KVX_DATA_FORMAT_NC4HW4);
    auto output = rig.tensor({1, 8, 6, 6}, KVX_DATA_FORMAT_NC4HW4);
    struct Bad {
        int weights, biases, outputCount;
    };
    // Eight channels of 3x3 need 72 weights and 8 biases. The rows break this by a short bias, a
    // wrong output count, one missing weight, an op that is consistent for 4 channels but not with
    // the 8-channel tensors, no weights, and no bias.
    for (Bad b : {Bad{72, 4, 8}, Bad{72, 8, 4}, Bad{71, 8, 8}, Bad{36, 4, 4}, Bad{0, 8, 8}, Bad{72, 0, 8}}) {
        auto op = makeOp(g, std::vector<float>(b.weights, 1.0f), std::vector<float>(b.biases, 0.0f), b.outputCount);
        Execution* exe = nullptr;
        auto text = kvxtest::captureLog(
            [&]() { exe = createConvolutionDepthwise({input}, {output}, op->op(), rig.backend.get()); });
        EXPECT_EQ(exe, nullptr) << b.weights << " weights, " << b.biases << " biases, " << b.outputCount;
        // The log must name the operator, by its type and the name makeOp gave it.
        EXPECT_NE(text.find("ConvolutionDepthwise dw"), std::string::npos) << text;
        // Does nothing for the expected null, and frees the execution if one was created after
        // all.
        delete exe;
    }
    // Tensors that are not packed channel blocks would be read past their end.
    {
        // Weights, bias and output count all agree here, leaving the planar input as the reason
        // for the refusal.
        auto op = makeOp(g, std::vector<float>(72, 1.0f), std::vector<float>(8, 0.0f), 8);
        auto planar = rig.tensor({1, 8, 6, 6}, KVX_DATA_FORMAT_NCHW);
        Execution* exe = nullptr;
        auto text = kvxtest::captureLog(
            [&]() { exe = createConvolutionDepthwise({planar}, {output}, op->op(), rig.backend.get()); });
        EXPECT_EQ(exe, nullptr);
        EXPECT_NE(text.find("NC4HW4"), std::string::npos) << text;
    }
    // A later resize to other channel counts is refused too.
    for (Geometry g2 : {Geometry{1, 8, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, false},
                        Geometry{1, 8, 6, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false, false}}) {
        // The two geometries differ in stride, 1 and 2, so that by the table above both execution
        // classes are covered; the outputs are 6x6 and 3x3.
        auto op = makeOp(g2, std::vector<float>(72, 1.0f), std::vector<float>(8, 0.0f), 8);
        auto out2 = rig.tensor({1, 8, g2.oh(), g2.ow()}, KVX_DATA_FORMAT_NC4HW4);
        std::unique_ptr<Execution> exe(createConvolutionDepthwise({input}, {out2}, op->op(), rig.backend.get()));
        ASSERT_NE(exe, nullptr);
        // Input and output agree on 12 channels and differ just from the 8 the execution was
        // created with. Creation has already succeeded, so the run itself has to report the error.
        auto wide = rig.tensor({1, 12, 6, 6}, KVX_DATA_FORMAT_NC4HW4);
        auto wideOut = rig.tensor({1, 12, g2.oh(), g2.ow()}, KVX_DATA_FORMAT_NC4HW4);
        kvxtest::captureLog([&]() { EXPECT_EQ(runExecution(rig, exe.get(), {wide}, wideOut), ERROR_INVALID_VALUE); });
    }
}
