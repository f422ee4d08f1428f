/*
 * Checks the CPU backend's uint8 quantized operators: add, logistic, softmax, average and max
 * pooling, and depthwise and ordinary convolution. A test fills an operator's parameter struct,
 * packs it into a one-operator model and runs it through the shared harness, which compares the
 * configurations with each other before the test compares the bytes with an expectation. Where the
 * output must match bit for bit, that expectation comes from plain loops that repeat the integer
 * steps; elsewhere it is a floating-point formula with a tolerance of 1. Further tests expect a
 * model to be refused with a given error code and log text, or read the session's work estimate.
 * Random inputs come from fixed seeds, so a failure repeats.
 */
#include <limits.h>
#include <math.h>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/FixedPointKernels.hpp"
#include "CPUTestHelpers.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/ModelBuilder.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// uint8 data in NCHW order (NHWC for channel-last nets) with its shape.
struct Bytes {
    // Callers keep data.size() equal to the product of dims. The reference loops index data by
    // hand from dims, so a mismatch would read the wrong element or run past the end.
    std::vector<int> dims;
    std::vector<uint8_t> data;
};

// The same n and seed give the same bytes on every run, because mt19937's sequence is fixed by the
// standard and the low 8 bits are taken directly instead of through a distribution, whose results
// may differ between libraries.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)(gen() & 255);
    return v;
}

// Channel-last bytes in channel-first order or back; other layouts are already in that order.
std::vector<uint8_t> relaid(const std::vector<uint8_t>& v, const std::vector<int>& dims, KVX_DATA_FORMAT format,
                            bool toChannelFirst) {
    // The bytes change order only for NHWC. NCHW and NC4HW4 tests state their data channel first,
    // so both directions return it unchanged.
    return format == KVX_DATA_FORMAT_NHWC ? kvxcputest::relaidChannels(v, dims, toChannelFirst) : v;
}

// The one-operator harness over uint8 inputs of `format` (operands in name
// order) and the output "y".
kvxtest::OpHarness uint8Harness(const kvxtest::OpPtr& op, const std::map<std::string, Bytes>& inputs,
                                KVX_DATA_FORMAT format) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, op.get()));
    kvxtest::OpHarness h(flatbuffers::GetRoot<Op>(builder.GetBufferPointer()));
    for (auto& in : inputs) {
        // The map iterates in key order, so "a" is added before "b" and they become tensors 0 and
        // 1 of a two-input operator. Renaming an operand can therefore swap the inputs, which
        // matters where their zero points and scales differ.
        h.input(in.first, in.second.dims, relaid(in.second.data, in.second.dims, format, true), format);
    }
    h.output("y");
    return h;
}

// Runs every configuration (all must agree) and returns the output in NCHW
// order, NHWC for channel-last nets; `sweep` ends with the allocation sweep.
Bytes runUint8(kvxtest::OpPtr op, const std::map<std::string, Bytes>& inputs, KVX_DATA_FORMAT format,
               bool sweep = true) {
    // The first run's output is kept as the reference and each later run is compared with it. If
    // the callback were never reached, the result would stay empty, which is why tests check the
    // size or the dims before they index the data.
    Bytes result;
    bool first = true;
    uint8Harness(op, inputs, format)
        .sweep(sweep)
        .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            // The harness returns values channel first, so they are turned back with the output's
            // own shape, which may differ from the input's after a pool or convolution.
            // Expectations can then be written in the order in which the test gave its input.
            Bytes out{outputs[0].shape, relaid(outputs[0].values<uint8_t>(), outputs[0].shape, format, false)};
            if (first) {
                result = std::move(out);
                first  = false;
                return;
            }
            EXPECT_EQ(result.dims, out.dims) << "the configurations differ";
            EXPECT_EQ(result.data, out.data) << "the configurations differ";
        });
    return result;
}

// Returns a newly owned object each time because the parameter structs hold their quantizations by
// unique_ptr. The encoded real value is scale * (byte - zero): quant(3, 0.02f) makes byte 103
// stand for 2.0.
std::unique_ptr<QuantizedParamT> quant(int zero, float scale) {
    std::unique_ptr<QuantizedParamT> q(new QuantizedParamT);
    q->zeroPoint = zero;
    q->scale = scale;
    return q;
}

// The lower bound is applied first, so hi wins if the bounds ever cross.
int32_t clampRange(int32_t v, int32_t lo, int32_t hi) {
    return std::min(std::max(v, lo), hi);
}

// The requantization of an accumulator written out step by step: shift
// before, doubling high multiply, rounding right shift, offset, clamp.
uint8_t requantize(int64_t acc, double r, int zero, int lo, int hi) {
    // The ratio r is split into a 32-bit multiplier m and a power of two e. A positive e is
    // applied as a left shift before the multiply and a negative one as a right shift after it, so
    // at most one of the two shifts does anything.
    int32_t m = 0;
    int e = 0;
    KVXQuantizeMultiplier(r, &m, &e);
    int64_t v = acc * (int64_t)1 << std::max(e, 0);
    // Saturates to 32 bits before the narrowing cast, so a large shifted accumulator ends at the
    // type's limit instead of wrapping to the other sign.
    v = std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX);
    int32_t x = KVXFixedSRDHM((int32_t)v, m);
    const int right = -std::min(e, 0);
    // Adding half of the divisor rounds to nearest with ties upward: for right = 3, x = 12 gives
    // (12 + 4) >> 3 = 2 and x = -12 gives (-12 + 4) >> 3 = -1. The sum is taken in 64 bits so that
    // it can't overflow, and the test for right > 0 avoids a shift by -1.
    if (right > 0) x = (int32_t)(((int64_t)x + (1ll << (right - 1))) >> right);
    // The activation range applies after the zero point is added, so lo and hi are in output byte
    // units, not real values. The second clamp keeps the cast to uint8_t from wrapping.
    return (uint8_t)clampRange(clampRange(x + zero, lo, hi), 0, 255);
}

// Zero points 0, scales s: the saturated sum; RELU at zero point 128 lifts to 128.
TEST(QuantizedAdd, EqualScalesAddAndReluClampsAtTheZeroPoint) {
    auto a = randomBytes(2 * 6 * 3 * 3, 1), c = randomBytes(2 * 6 * 3 * 3, 2);
    // Builds a fresh operator per call, since the parameters are moved into it. With one scale
    // throughout and input zero points of 0, the output before clamping is a + b + outZero.
    auto make = [&](FusedActivation act, int outZero) {
        QuantizedAddParamT param;
        param.activationType = act;
        param.input1QuantizedParam = quant(0, 0.5f);
        param.input2QuantizedParam = quant(0, 0.5f);
        param.outputQuantizedParam = quant(outZero, 0.5f);
        return kvxtest::makeOp(OpType_QuantizedAdd, {0, 1}, {2}, std::move(param), "y");
    };
    // Six channels don't fill a multiple of four, so the packed layout has a partly used second
    // group, and batch 2 checks the step from one image to the next.
    auto sum = runUint8(make(FusedActivation_NONE, 0), {{"a", {{2, 6, 3, 3}, a}}, {"b", {{2, 6, 3, 3}, c}}},
                        KVX_DATA_FORMAT_NC4HW4);
    ASSERT_EQ(a.size(), sum.data.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::min(a[i] + c[i], 255), sum.data[i]) << i;
    }
    // The sums 0, 20, 120 and 230 are lifted by 128 to 128, 148, 248 and 358, and the last
    // saturates at 255.
    auto relu = runUint8(make(FusedActivation_RELU, 128), {{"a", {{1, 4}, {0, 10, 100, 200}}}, {"b", {{1, 4}, {0, 10, 20, 30}}}},
                         KVX_DATA_FORMAT_NCHW, false);
    EXPECT_EQ((std::vector<uint8_t>{128, 148, 248, 255}), relu.data);
}

// An output scale so small that 6 / scale is beyond an int: the clamps end at the
// bytes' bounds instead of wrapping.
TEST(QuantizedAdd, TinyOutputScalesClampAtTheByteBounds) {
    // Real 0 still maps to byte 0 because all the zero points are 0. The smallest nonzero sum here
    // is 0.02, and 0.02 / 1e-30 is 2e28, so each of the other elements must end at 255.
    for (auto act : {FusedActivation_RELU6, FusedActivation_RELU1}) {
        QuantizedAddParamT param;
        param.activationType = act;
        param.input1QuantizedParam = quant(0, 0.02f);
        param.input2QuantizedParam = quant(0, 0.01f);
        param.outputQuantizedParam = quant(0, 1e-30f);
        auto out = runUint8(kvxtest::makeOp(OpType_QuantizedAdd, {0, 1}, {2}, std::move(param), "y"),
                            {{"a", {{4}, {0, 1, 0, 200}}}, {"b", {{4}, {0, 0, 3, 200}}}}, KVX_DATA_FORMAT_NCHW, false);
        EXPECT_EQ((std::vector<uint8_t>{0, 255, 255, 255}), out.data) << act;
    }
}

TEST(QuantizedAdd, UnequalScalesFollowTheFixedPointSteps) {
    // Input 1 twice input 2's scale: r1 = 0.5 and r2 = 0.25.
    QuantizedAddParamT param;
    param.input1QuantizedParam = quant(3, 0.02f);
    param.input2QuantizedParam = quant(250, 0.01f);
    param.outputQuantizedParam = quant(7, 0.05f);
    auto a = randomBytes(40, 3), c = randomBytes(40, 4);
    auto out = runUint8(kvxtest::makeOp(OpType_QuantizedAdd, {0, 1}, {2}, std::move(param), "y"),
                        {{"a", {{40}, a}}, {"b", {{40}, c}}}, KVX_DATA_FORMAT_NCHW, false);
    ASSERT_EQ(40u, out.data.size());
    for (int i = 0; i < 40; ++i) {
        // Decodes both inputs, adds them as real numbers and encodes the sum with the output's
        // scale and zero point: a = 103 and b = 250 give 2.0 / 0.05 + 7 = 47. The operator rounds
        // in several fixed-point steps where this rounds once, hence the tolerance of 1.
        const double exact = (0.02 * (a[i] - 3) + 0.01 * (c[i] - 250)) / 0.05 + 7;
        EXPECT_NEAR(clampRange((int)lround(exact), 0, 255), out.data[i], 1) << i;
    }
}

TEST(QuantizedLogisticSoftmax, ZeroPointHalfAndUniformRows) {
    QuantizedLogisticParamT logistic;
    logistic.inputQuantizedParam = quant(100, 1.0f / 16);
    // Six channels in packed layout: every stored byte is computed, padding included.
    std::vector<uint8_t> values(6 * 2 * 2);
    // The bytes run from 70 to 139 in steps of 3 and reach the zero point 100 at i = 10, so the
    // exact check for 128 in the loop below is exercised.
    for (size_t i = 0; i < values.size(); ++i) values[i] = (uint8_t)(100 + (int)i * 3 - 30);
    auto out = runUint8(kvxtest::makeOp(OpType_QuantizedLogistic, {0}, {1}, std::move(logistic), "y"),
                        {{"x", {{1, 6, 2, 2}, values}}}, KVX_DATA_FORMAT_NC4HW4);
    ASSERT_EQ(values.size(), out.data.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // The output is in steps of 1/256 with zero point 0, so real 0 gives 256 * 0.5 = 128. The
        // formula approaches 256 for large inputs, which a byte can't hold, hence the cap at 255.
        const double expect = 256.0 / (1.0 + exp(-(values[i] - 100) / 16.0));
        EXPECT_NEAR(std::min(expect, 255.0), out.data[i], 1.0) << i;
        if (values[i] == 100) {
            EXPECT_EQ(128, out.data[i]);
        }
    }
    QuantizedSoftmaxParamT softmax;
    softmax.beta = 1.0f;
    softmax.inputScale = 0.1f;
    // Each row of 4 is normalized separately. Four equal values share 256 evenly as 64 each. In
    // the second row the distances from the maximum 40 are 40, 0, 0 and 20, which at scale 0.1
    // become exponents -4, 0, 0 and -2.
    auto rows = runUint8(kvxtest::makeOp(OpType_QuantizedSoftmax, {0}, {1}, std::move(softmax), "y"),
                         {{"x", {{2, 4}, {9, 9, 9, 9, 0, 40, 40, 20}}}}, KVX_DATA_FORMAT_NCHW);
    ASSERT_EQ(8u, rows.data.size());
    EXPECT_EQ((std::vector<uint8_t>{64, 64, 64, 64}), std::vector<uint8_t>(rows.data.begin(), rows.data.begin() + 4));
    // Softmax depends only on differences, so the maximum's own term is 1 and the two maxima
    // contribute the 2. The total is about 2.154, which gives roughly 2, 119, 119 and 16.
    const double e20 = exp(-2.0), e40 = exp(-4.0), total = e40 + 2 + e20;
    EXPECT_NEAR(256 * e40 / total, rows.data[4], 1);
    EXPECT_NEAR(256 / total, rows.data[5], 1);
    EXPECT_NEAR(256 * e20 / total, rows.data[7], 1);
}

TEST(QuantizedSoftmax, LongRowsStayDefined) {
    // 600 equal values: the sum passes 2^28 in Q12 and the last shift 31 bits.
    QuantizedSoftmaxParamT softmax;
    softmax.beta = 1.0f;
    softmax.inputScale = 0.1f;
    std::vector<uint8_t> row(600, 50);
    row[0] = 90;
    auto out = runUint8(kvxtest::makeOp(OpType_QuantizedSoftmax, {0}, {1}, std::move(softmax), "y"),
                        {{"x", {{1, 600}, row}}}, KVX_DATA_FORMAT_NCHW, false);
    ASSERT_EQ(600u, out.data.size());
    // The first element leads the other 599 by 40 steps of 0.1, so each of those weighs exp(-4).
    // The total is about 11.97, which puts the first output near 21 and the others near 0.
    const double total = 1.0 + 599 * exp(-4.0);
    EXPECT_NEAR(256 / total, out.data[0], 1);
    EXPECT_NEAR(256 * exp(-4.0) / total, out.data[1], 1);
}

// Rows run along the last axis whatever the rank: each shape gives what the
// same bytes give as the 2-D form [rows, last extent]. Ranks other than 2 and 4
// once took extent 1 as the row length, and [1, 3, 16] wrote 3 of its 48 bytes.
TEST(QuantizedSoftmax, RowsRunAlongTheLastAxisOfEveryRank) {
    struct Case {
        std::vector<int> dims;
        KVX_DATA_FORMAT format;
    } cases[] = {
        {{1, 3, 16}, KVX_DATA_FORMAT_NHWC}, {{2, 3, 5}, KVX_DATA_FORMAT_NCHW}, {{2, 1, 3, 5}, KVX_DATA_FORMAT_NHWC},
        {{1, 2, 1, 3, 5}, KVX_DATA_FORMAT_NCHW}, {{6}, KVX_DATA_FORMAT_NCHW},
    };
    auto softmaxOp = [] {
        QuantizedSoftmaxParamT softmax;
        softmax.beta = 1.0f;
        softmax.inputScale = 0.16f;
        return kvxtest::makeOp(OpType_QuantizedSoftmax, {0}, {1}, std::move(softmax), "y");
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dims));
        // The row length is the last extent, except that a shape of one dimension counts as rows
        // of a single element: {2, 3, 5} is compared with {6, 5}, but {6} with {6, 1}.
        const int depth = c.dims.size() > 1 ? c.dims.back() : 1;
        int count = 1;
        for (int d : c.dims) count *= d;
        // In stored order (channel last for NHWC): the rows of the 2-D form.
        auto x = randomBytes((size_t)count, (unsigned)count);
        // The 2-D run is the reference, and it gets the same bytes in the same order. The
        // comparison is exact because both go through the same operator, so only the split into
        // rows can make them differ.
        auto rows = runUint8(softmaxOp(), {{"x", {{count / depth, depth}, x}}}, KVX_DATA_FORMAT_NCHW, false);
        auto out = runUint8(softmaxOp(), {{"x", {c.dims, x}}}, c.format, false);
        ASSERT_EQ(c.dims, out.dims);
        EXPECT_EQ(rows.data, out.data);
    }
    // A packed input of 3 dimensions is converted to plain rows first: the plain model's bytes.
    const auto x = randomBytes(48, 3);
    EXPECT_EQ(runUint8(softmaxOp(), {{"x", {{1, 3, 16}, x}}}, KVX_DATA_FORMAT_NCHW, false).data,
              runUint8(softmaxOp(), {{"x", {{1, 3, 16}, x}}}, KVX_DATA_FORMAT_NC4HW4, false).data);
}

TEST(QuantizedPool, AverageCornersAndMaxWindows) {
    QuantizedAvgPoolParamT avg;
    avg.kernelX = avg.kernelY = 3;
    avg.strideX = avg.strideY = 1;
    avg.padType = PadMode_SAME;
    avg.outputActivationMin = 0;
    avg.outputActivationMax = 255;
    auto x = randomBytes(2 * 5 * 4 * 4, 5);
    auto out = runUint8(kvxtest::makeOp(OpType_QuantizedAvgPool, {0}, {1}, std::move(avg), "y"),
                        {{"x", {{2, 5, 4, 4}, x}}}, KVX_DATA_FORMAT_NC4HW4);
    ASSERT_EQ(x.size(), out.data.size());
    for (int n = 0; n < 2; ++n) {
        for (int c = 0; c < 5; ++c) {
            for (int y = 0; y < 4; ++y) {
                for (int xx = 0; xx < 4; ++xx) {
                    // Only pixels inside the image enter the sum and the divisor, so a corner
                    // averages 4 values, an edge 6 and an inner pixel 9. Counting the padding as
                    // well would darken the border.
                    int sum = 0, count = 0;
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int r = y + dy, s = xx + dx;
                            if (r >= 0 && r < 4 && s >= 0 && s < 4) {
                                sum += x[((n * 5 + c) * 4 + r) * 4 + s];
                                ++count;
                            }
                        }
                    }
                    // Adding count / 2 before the integer division rounds to nearest with halves
                    // up: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
                    ASSERT_EQ((sum + count / 2) / count, out.data[((n * 5 + c) * 4 + y) * 4 + xx])
                        << n << " " << c << " " << y << " " << xx;
                }
            }
        }
    }
    QuantizedMaxPoolParamT mx;
    mx.kernelX = mx.kernelY = 3;
    mx.strideX = mx.strideY = 1;
    mx.padType = PadMode_SAME;
    auto m = randomBytes(4 * 4 * 3, 6);
    auto maxed = runUint8(kvxtest::makeOp(OpType_QuantizedMaxPool, {0}, {1}, std::move(mx), "y"),
                          {{"x", {{1, 4, 4, 3}, m}}}, KVX_DATA_FORMAT_NHWC);
    ASSERT_EQ(m.size(), maxed.data.size());
    // Output (0, 0) of channel c is the maximum of rows 0-1 and columns 0-1.
    for (int c = 0; c < 3; ++c) {
        // In channel-last order a step right is 3 bytes and a step down is 4 * 3 = 12. With a pad
        // of 1, the window of output (0, 0) covers offsets 0, 3, 12 and 15 for each channel.
        const int best = std::max({m[c], m[3 + c], m[12 + c], m[15 + c]});
        EXPECT_EQ(best, maxed.data[c]) << c;
    }
}

struct DepthwiseCase {
    int channels, inH, inW, kernel, stride, dilate;
    PadMode pad;
    FusedActivation act;
};

TEST(QuantizedDepthwiseConv2D, BorderAndInnerPixelsMatchTheReference) {
    // The channel counts 6 and 5 leave a packed group partly filled, while 4 and 8 fill theirs.
    // The sizes, strides and dilation vary how much of the output needs clipped windows.
    const std::vector<DepthwiseCase> cases = {
        {6, 5, 5, 3, 1, 1, PadMode_SAME, FusedActivation_NONE},   // pads 1, inner 1..3, two idle lanes
        {4, 3, 3, 3, 1, 1, PadMode_VALID, FusedActivation_RELU6}, // one pixel through the line kernel
        {8, 7, 9, 3, 2, 1, PadMode_SAME, FusedActivation_RELU},
        {5, 9, 8, 3, 1, 2, PadMode_SAME, FusedActivation_RELU1},  // dilated window centred
    };
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const auto& c = cases[ci];
        TfQuantizedConv2DParamT param;
        param.common.reset(new Convolution2DCommonT);
        param.common->kernelX = param.common->kernelY = c.kernel;
        param.common->strideX = param.common->strideY = c.stride;
        param.common->dilateX = param.common->dilateY = c.dilate;
        param.common->padMode = c.pad;
        param.common->outputCount = c.channels;
        param.activationType = c.act;
        const int taps = c.kernel * c.kernel;
        param.weight = randomBytes((size_t)taps * c.channels, 10 + ci);
        for (int k = 0; k < c.channels; ++k) param.bias.push_back((k * 37) % 200 - 100);
        param.filterQuantizedParam = quant(120, 0.02f);
        param.inputQuantizedParam = quant(130, 0.05f);
        param.outputQuantizedParam = quant(110, 0.1f);
        // The reference below needs the weights and the bias after param has been moved into the
        // operator, so both are copied first.
        const auto weights = param.weight;
        const auto bias = param.bias;
        auto x = randomBytes((size_t)c.channels * c.inH * c.inW, 20 + ci);
        // The allocation sweep runs for the first case only. The other cases still run and compare
        // every configuration.
        auto out = runUint8(kvxtest::makeOp(OpType_QuantizedDepthwiseConv2D, {0}, {1}, std::move(param), "y"),
                            {{"x", {{1, c.channels, c.inH, c.inW}, x}}}, KVX_DATA_FORMAT_NC4HW4, ci == 0);
        ASSERT_EQ(4u, out.dims.size()) << ci;
        const int oh = out.dims[2], ow = out.dims[3];
        // A dilated kernel covers (kernel - 1) * dilate + 1 pixels, so kernel 3 with dilation 2
        // spans 5. The total padding is what the output size needs beyond the input, and half of
        // it, rounded down, goes before the first pixel: 9 rows to 9 at stride 1 need 8 + 5 - 9 =
        // 4, so padY is 2.
        const int span = (c.kernel - 1) * c.dilate + 1;
        const int padY = std::max(0, (oh - 1) * c.stride + span - c.inH) / 2;
        const int padX = std::max(0, (ow - 1) * c.stride + span - c.inW) / 2;
        int lo = 0, hi = 255;
        // Activation limits in output bytes, for scale 0.1 and zero point 110: real 6 is 60 steps,
        // so RELU6 spans 110 to 170, and RELU1's -1 and 1 are 10 steps to either side, 100 to 120.
        // Changing the output quantization above means changing these numbers too.
        if (c.act == FusedActivation_RELU6) { lo = 110; hi = std::min(110 + 60, 255); }
        if (c.act == FusedActivation_RELU) { lo = 110; }
        if (c.act == FusedActivation_RELU1) { lo = 100; hi = 120; }
        // The ratio from accumulator units to output units, 0.02 * 0.05 / 0.1 = 0.01. The product
        // is formed in float before it is widened; since the bytes are compared exactly, a
        // slightly different ratio could move a value across a rounding boundary.
        const double r = (double)(0.02f * 0.05f) / 0.1f;
        for (int ch = 0; ch < c.channels; ++ch) {
            for (int y = 0; y < oh; ++y) {
                for (int xx = 0; xx < ow; ++xx) {
                    int64_t acc = bias[ch];
                    for (int ky = 0; ky < c.kernel; ++ky) {
                        for (int kx = 0; kx < c.kernel; ++kx) {
                            const int iy = y * c.stride - padY + ky * c.dilate, ix = xx * c.stride - padX + kx * c.dilate;
                            // Skipping a tap outside the image equals reading padding that holds
                            // the input zero point: its factor would be 130 - 130 = 0.
                            if (iy < 0 || iy >= c.inH || ix < 0 || ix >= c.inW) continue;
                            // The input is indexed channel, row, column, while the weights are
                            // indexed kernel row, kernel column, channel, so neighbouring
                            // channels' weights lie next to each other.
                            acc += (int64_t)(x[(ch * c.inH + iy) * c.inW + ix] - 130) *
                                   (weights[(ky * c.kernel + kx) * c.channels + ch] - 120);
                        }
                    }
                    ASSERT_EQ(requantize(acc, r, 110, lo, hi), out.data[(ch * oh + y) * ow + xx])
                        << "case " << ci << " channel " << ch << " at " << y << "," << xx;
                }
            }
        }
    }
}

struct ConvCase {
    int ic, oc, inH, inW, kernel, stride;
    PadMode pad;
    int explicitPad;
    FusedActivation act;
};

TEST(TfQuantizedConv2D, MatchesTheUint8Reference) {
    const std::vector<ConvCase> cases = {
        {5, 6, 5, 5, 3, 1, PadMode_SAME, 0, FusedActivation_NONE},      // corner taps, padded depth and quads
        {16, 4, 1, 5, 1, 1, PadMode_SAME, 0, FusedActivation_RELU6},    // 1x1 fast form, a partial tile
        {3, 2, 6, 7, 3, 2, PadMode_EXPLICIT, 1, FusedActivation_RELU},  // the model's pads
        {4, 5, 4, 4, 1, 2, PadMode_VALID, 0, FusedActivation_NONE},
    };
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const auto& c = cases[ci];
        TfQuantizedConv2DParamT param;
        param.common.reset(new Convolution2DCommonT);
        param.common->kernelX = param.common->kernelY = c.kernel;
        param.common->strideX = param.common->strideY = c.stride;
        param.common->padMode = c.pad;
        param.common->padX = param.common->padY = c.explicitPad;
        param.common->outputCount = c.oc;
        param.activationType = c.act;
        const int taps = c.kernel * c.kernel;
        auto w = randomBytes((size_t)taps * c.ic * c.oc, 40 + ci);
        w[0] = 0; // stored as -127: counts as 1 - 128
        param.weight = w;
        // The last case leaves the bias empty, and the reference then starts its accumulator at 0.
        if (ci != 3) {
            for (int k = 0; k < c.oc; ++k) param.bias.push_back(k * 211 - 300);
        }
        param.filterQuantizedParam = quant(125, 0.01f);
        param.inputQuantizedParam = quant(140, 0.04f);
        param.outputQuantizedParam = quant(100, 0.05f);
        const auto bias = param.bias;
        auto x = randomBytes((size_t)c.ic * c.inH * c.inW, 60 + ci);
        auto out = runUint8(kvxtest::makeOp(OpType_TfQuantizedConv2D, {0}, {1}, std::move(param), "y"),
                            {{"x", {{1, c.ic, c.inH, c.inW}, x}}}, KVX_DATA_FORMAT_NC4HW4, ci == 0);
        ASSERT_EQ(4u, out.dims.size()) << ci;
        ASSERT_EQ(c.oc, out.dims[1]);
        const int oh = out.dims[2], ow = out.dims[3];
        // The leading pad follows from the output size the run reported: kernel 3 over 5 pixels to
        // 5 gives (3 + 4 - 5) / 2 = 1. The explicit case replaces this with the model's own pad,
        // and the VALID case adds 1 before halving: kernel 1, stride 2 and 4 pixels to 2 give (1 +
        // 2 - 4 + 1) / 2 = 0.
        int padX = (c.kernel + c.stride * (ow - 1) - c.inW) / 2, padY = (c.kernel + c.stride * (oh - 1) - c.inH) / 2;
        if (c.pad == PadMode_EXPLICIT) padX = padY = c.explicitPad;
        if (c.pad == PadMode_VALID) {
            padX = (c.kernel + c.stride * (ow - 1) - c.inW + 1) / 2;
            padY = (c.kernel + c.stride * (oh - 1) - c.inH + 1) / 2;
        }
        int lo = 0, hi = 255;
        // At scale 0.05, real 6 is 120 steps above the zero point 100, hence 220. The table has no
        // RELU1 case; adding one needs its own range here, or the reference would clamp to 0 and
        // 255.
        if (c.act == FusedActivation_RELU6) { lo = 100; hi = 220; }
        if (c.act == FusedActivation_RELU) { lo = 100; }
        const double r = (double)(0.01f * 0.04f) / 0.05;
        for (int o = 0; o < c.oc; ++o) {
            for (int y = 0; y < oh; ++y) {
                for (int xx = 0; xx < ow; ++xx) {
                    int64_t acc = bias.empty() ? 0 : bias[o];
                    for (int ky = 0; ky < c.kernel; ++ky) {
                        for (int kx = 0; kx < c.kernel; ++kx) {
                            const int iy = y * c.stride - padY + ky, ix = xx * c.stride - padX + kx;
                            if (iy < 0 || iy >= c.inH || ix < 0 || ix >= c.inW) continue;
                            for (int i = 0; i < c.ic; ++i) {
                                // Weights are laid out kernel row, kernel column, input channel,
                                // output channel. A weight byte of 0 counts as 1, so its factor is
                                // 1 - 125 = -124 instead of -125; random weights may contain
                                // further zeros, so the substitution applies to each one read.
                                int wv = w[((ky * c.kernel + kx) * c.ic + i) * c.oc + o];
                                wv = wv == 0 ? 1 : wv;
                                acc += (int64_t)(x[(i * c.inH + iy) * c.inW + ix] - 140) * (wv - 125);
                            }
                        }
                    }
                    ASSERT_EQ(requantize(acc, r, 100, lo, hi), out.data[(o * oh + y) * ow + xx])
                        << "case " << ci << " channel " << o << " at " << y << "," << xx;
                }
            }
        }
    }
}


// A one-operator uint8 net (as runUint8 builds it) that every configuration must
// refuse with `code`; what it printed.
std::string refusedUint8(const kvxtest::OpPtr& op, const std::map<std::string, Bytes>& inputs,
                         KVX_DATA_FORMAT format, ErrorCode code) {
    // Capture starts before the harness is built, so messages from building and from running the
    // model both land in the text, and taking it afterwards hands that text to the caller.
    kvxtest::startLogCapture();
    uint8Harness(op, inputs, format).expectError(code);
    return kvxtest::takeLogCapture();
}

// Zero points outside the bytes reached signed overflow (negating -2^31, offset and
// clamp sums): every quantization of every uint8 operator is refused, naming it.
TEST(QuantizedZeroPoints, ValuesOutsideTheBytesAreRefused) {
    struct Case {
        const char* what;
        std::function<kvxtest::OpPtr(int zero)> make;
        int inputs;
        // The convolutions refuse at creation (their zero points are folded
        // into the weights there), the others at resize.
        ErrorCode code;
    };
    // Returns a factory that puts the tested zero point into one quantization, 0 for the filter, 1
    // for the input and 2 for the output, and valid values into the other two. A refusal can then
    // be traced to the one named in the log.
    auto conv = [](OpType type, int which) {
        return [type, which](int zero) {
            TfQuantizedConv2DParamT param;
            param.common.reset(new Convolution2DCommonT);
            param.common->kernelX = param.common->kernelY = 1;
            param.common->strideX = param.common->strideY = 1;
            param.common->outputCount = 4;
            // A 1x1 convolution from 4 channels to 4 needs 16 weights, the depthwise form one per
            // channel. The count has to fit so that the zero point is the only thing wrong with
            // the model.
            param.weight.assign(4 * (type == OpType_TfQuantizedConv2D ? 4 : 1), 3);
            param.filterQuantizedParam = quant(which == 0 ? zero : 120, 0.02f);
            param.inputQuantizedParam = quant(which == 1 ? zero : 130, 0.05f);
            param.outputQuantizedParam = quant(which == 2 ? zero : 110, 0.1f);
            param.activationType = FusedActivation_RELU6;
            return kvxtest::makeOp(type, {0}, {1}, std::move(param), "y");
        };
    };
    auto add = [](int which) {
        return [which](int zero) {
            QuantizedAddParamT param;
            param.activationType = FusedActivation_RELU1;
            param.input1QuantizedParam = quant(which == 0 ? zero : 3, 0.02f);
            param.input2QuantizedParam = quant(which == 1 ? zero : 250, 0.01f);
            param.outputQuantizedParam = quant(which == 2 ? zero : 7, 0.05f);
            return kvxtest::makeOp(OpType_QuantizedAdd, {0, 1}, {2}, std::move(param), "y");
        };
    };
    const std::vector<Case> cases = {
        {"input 1", add(0), 2, ERROR_INVALID_VALUE},
        {"input 2", add(1), 2, ERROR_INVALID_VALUE},
        {"output", add(2), 2, ERROR_INVALID_VALUE},
        {"filter", conv(OpType_TfQuantizedConv2D, 0), 1, ERROR_NOT_SUPPORTED},
        {"input", conv(OpType_TfQuantizedConv2D, 1), 1, ERROR_NOT_SUPPORTED},
        {"output", conv(OpType_TfQuantizedConv2D, 2), 1, ERROR_NOT_SUPPORTED},
        {"filter", conv(OpType_QuantizedDepthwiseConv2D, 0), 1, ERROR_NOT_SUPPORTED},
        {"input", conv(OpType_QuantizedDepthwiseConv2D, 1), 1, ERROR_NOT_SUPPORTED},
        {"output", conv(OpType_QuantizedDepthwiseConv2D, 2), 1, ERROR_NOT_SUPPORTED},
        {"input",
         [](int zero) {
             QuantizedLogisticParamT logistic;
             logistic.inputQuantizedParam = quant(zero, 1.0f / 16);
             return kvxtest::makeOp(OpType_QuantizedLogistic, {0}, {1}, std::move(logistic), "y");
         },
         1, ERROR_INVALID_VALUE},
    };
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        // The values just past either end of 0 to 255 test the boundary itself, and the int limits
        // test that the check does no overflowing arithmetic of its own.
        for (int zero : {INT_MIN, -1, 256, INT_MAX}) {
            SCOPED_TRACE(std::to_string(ci) + " zero point " + std::to_string(zero));
            std::map<std::string, Bytes> inputs = {{"a", {{1, 4, 2, 2}, randomBytes(16, 7)}}};
            if (cases[ci].inputs == 2) {
                inputs["b"] = {{1, 4, 2, 2}, randomBytes(16, 8)};
            }
            auto text = refusedUint8(cases[ci].make(zero), inputs, KVX_DATA_FORMAT_NC4HW4, cases[ci].code);
            // The log has to name both the quantization and the value, for example "the input 1
            // zero point -1", so a refusal for some other reason doesn't pass the test.
            EXPECT_NE(std::string::npos,
                      text.find(std::string("the ") + cases[ci].what + " zero point " + std::to_string(zero)))
                << text;
        }
    }
    // The bytes' own ends stay accepted.
    for (int zero : {0, 255}) {
        // Uses the add operator's output zero point, and only the number of bytes is checked: the
        // point is that the model runs at all.
        auto out = runUint8(add(2)(zero), {{"a", {{4}, {0, 1, 254, 255}}}, {"b", {{4}, {250, 250, 250, 250}}}},
                            KVX_DATA_FORMAT_NCHW, false);
        EXPECT_EQ(4u, out.data.size()) << zero;
    }
}


// The session's work estimate (MFLOPS) of a one-operator uint8 net.
float estimateOf(kvxtest::OpPtr op, const std::map<std::string, Bytes>& inputs, KVX_DATA_FORMAT format) {
    return kvxcputest::estimatedMegaFlops(uint8Harness(op, inputs, format).model());
}

struct HugeWindowCase {
    int kernelX, kernelY, strideX, strideY;
    PadMode pad;
    int padX, padY;
};

// A window far larger than the input stepped through every row it covered (a
// kernel 2^26 + 1 rows tall took half a minute on a 3 x 3 input): clipped to the
// input it gives the same maxima at once, and its estimate still counts the window.
TEST(QuantizedMaxPool, WindowsFarLargerThanTheInputAreClippedToIt) {
    const std::vector<HugeWindowCase> cases = {
        {2, (1 << 26) + 1, 1, 1, PadMode_SAME, 0, 0},
        {(1 << 26) + 1, 2, 1, 1, PadMode_SAME, 0, 0},
        {2147483647, 3, 2, 1, PadMode_SAME, 0, 0},
        {2, 1 << 28, 1, 1, PadMode_EXPLICIT, 1, 1}, // the model's pads, a window reaching far below
    };
    const int H = 3, W = 3, C = 5;
    auto x = randomBytes((size_t)H * W * C, 9);
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const auto& c = cases[ci];
        // Builds the same operator afresh for the run and for the estimate, since each call hands
        // its operator over.
        auto make = [&] {
            QuantizedMaxPoolParamT mx;
            mx.kernelX = c.kernelX;
            mx.kernelY = c.kernelY;
            mx.strideX = c.strideX;
            mx.strideY = c.strideY;
            mx.padType = c.pad;
            mx.padX = c.padX;
            mx.padY = c.padY;
            return kvxtest::makeOp(OpType_QuantizedMaxPool, {0}, {1}, std::move(mx), "y");
        };
        auto out = runUint8(make(), {{"x", {{1, H, W, C}, x}}}, KVX_DATA_FORMAT_NHWC, false);
        ASSERT_EQ(4u, out.dims.size()) << ci;
        const int OH = out.dims[1], OW = out.dims[2];
        // The pads are computed in 64 bits because kernelX = 2147483647 plus a stride step no
        // longer fits an int. For the kernel of 2^26 + 1 rows and 3 output rows, padY is (67108865
        // + 2 - 3) / 2 = 33554432.
        int64_t padX = c.padX, padY = c.padY;
        if (c.pad == PadMode_SAME) {
            padX = std::max<int64_t>(0, (int64_t)c.kernelX + (int64_t)c.strideX * (OW - 1) - W) / 2;
            padY = std::max<int64_t>(0, (int64_t)c.kernelY + (int64_t)c.strideY * (OH - 1) - H) / 2;
        } else if (c.pad == PadMode_VALID) {
            padX = padY = 0;
        }
        for (int y = 0; y < OH; ++y) {
            for (int xx = 0; xx < OW; ++xx) {
                for (int ch = 0; ch < C; ++ch) {
                    // Every input pixel inside the window, from the window's definition.
                    int best = 0;
                    for (int r = 0; r < H; ++r) {
                        for (int s = 0; s < W; ++s) {
                            // m and k are the input pixel's position within the window, counted
                            // from the window's first row and column. Looping over the 9 input
                            // pixels and testing that position keeps the reference fast whatever
                            // the kernel size. Starting the maximum at 0 can't distort it, as no
                            // byte is lower.
                            const int64_t m = r - ((int64_t)y * c.strideY - padY);
                            const int64_t k = s - ((int64_t)xx * c.strideX - padX);
                            if (m >= 0 && m < c.kernelY && k >= 0 && k < c.kernelX) {
                                best = std::max<int>(best, x[(r * W + s) * C + ch]);
                            }
                        }
                    }
                    ASSERT_EQ(best, out.data[((size_t)y * OW + xx) * C + ch])
                        << "case " << ci << " at " << y << "," << xx << " channel " << ch;
                }
            }
        }
        // Past the fuzz driver's bound of 64 MFLOPS: the window's work is counted.
        EXPECT_GT(estimateOf(make(), {{"x", {{1, H, W, C}, x}}}, KVX_DATA_FORMAT_NHWC), 1000.0f) << ci;
    }
    // The kept finding, 2 x (2^26 + 1) on 3 x 3 x 2.
    EXPECT_GT(kvxcputest::estimatedMegaFlops(kvxfuzz::uint8MaxPoolNet(2, (1 << 26) + 1)), 1000.0f);
}

// The average pool's estimate counts its window as well.
TEST(QuantizedAvgPool, TheEstimateCountsTheWindow) {
    QuantizedAvgPoolParamT avg;
    avg.kernelX = 3;
    avg.kernelY = 1 << 24;
    avg.strideX = avg.strideY = 1;
    avg.padType = PadMode_SAME;
    avg.outputActivationMax = 255;
    const float flops = estimateOf(kvxtest::makeOp(OpType_QuantizedAvgPool, {0}, {1}, std::move(avg), "y"),
                                   {{"x", {{1, 4, 3, 3}, randomBytes(36, 3)}}}, KVX_DATA_FORMAT_NC4HW4);
    // 4 channels, 9 output pixels and a window 3 wide and 2^24 high. The factor 16 is 2^24 / 2^20,
    // so the estimate counts in units of 2^20 and should be 1728.
    EXPECT_NEAR(4.0 * 9 * 3 * 16, flops, 1.0);
}

// Explicit pads of 2^31 - 1 (the one output of an explicit window) put its
// clip bounds past 32 bits: the resize refuses, naming the operator.
TEST(QuantizedAvgPool, WindowsPast32BitCoordinatesAreRefused) {
    QuantizedAvgPoolParamT avg;
    avg.kernelX = avg.kernelY = 2;
    avg.strideX = avg.strideY = 1;
    avg.padX = avg.padY = INT_MAX;
    avg.outputActivationMax = 255;
    // The model comes from the shared fuzz builder, so its input is declared here by hand. The
    // shape 1 x 4 x 5 x 6 needs exactly the 120 bytes given.
    auto h = kvxtest::OpHarness::ofModel(kvxfuzz::windowQuantizedAvgPoolNet(avg));
    h.input("x", {1, 4, 5, 6}, randomBytes(120, 4), KVX_DATA_FORMAT_NC4HW4).output("y");
    auto log = kvxtest::captureLog([&] { h.expectError(ERROR_INVALID_VALUE); });
    EXPECT_NE(log.find("QuantizedAvgPool window: its windows reach past 32-bit coordinates"), std::string::npos)
        << log;
}

} // namespace
