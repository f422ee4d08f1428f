// The 8-bit transposed convolution against a quantized scatter reference:
// the integer sum of (x - zx) w over the windows each input spreads to, the
// real rescale with the float bias, the clamp, the zero point added, round half away.

#include <math.h>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "../CPUTestHelpers.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// One transposed convolution with square kernel and equal stride and pad on both axes. si and zx
// are the input's scale and zero point, so and zo the output's; floatOutput leaves the output
// unquantized, and so and zo then go unused in the expected value.
struct Case {
    int batch, ic, oc, ih, iw, kernel, stride, pad;
    float si, so;
    int zx, zo;
    bool relu6, floatOutput;
};

// Mirrors negative values before flooring, so 2.5 gives 3 and -2.5 gives -3; a plain floor(x +
// 0.5) would turn -2.5 into -2.
int32_t roundHalfAway(double x) {
    return (int32_t)(x < 0 ? -floor(-x + 0.5) : floor(x + 0.5));
}

// Serialises the operator and returns a copy of the bytes, because the builder's buffer ends with
// this function.
std::vector<uint8_t> deconvOp(const Case& c, const std::vector<int8_t>& w, const std::vector<float>& scales,
                              const std::vector<float>& bias) {
    OpT op;
    op.type = OpType_Deconvolution;
    op.name = "deconv8";
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& m = *conv.common;
    m.outputCount = c.oc;
    m.inputCount = c.ic;
    m.kernelX = m.kernelY = c.kernel;
    m.strideX = m.strideY = c.stride;
    m.padX = m.padY = c.pad;
    m.relu6 = c.relu6;
    conv.quantizedWeights.reset(new WeightQuantParamT);
    conv.quantizedWeights->encoding = WeightEncoding_INT8;
    conv.quantizedWeights->encodedWeights = w;
    conv.quantizedWeights->scaleMultiplier = 1.0f;
    conv.quantizedWeights->inputScale = c.si;
    conv.quantizedWeights->outputScale = c.so;
    conv.quantizedWeights->scales = scales;
    conv.bias = bias;
    op.param.Set(conv);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Fills random weights and input, runs the execution once, then recomputes each output element
// from the same data. It returns void so that the fatal assertions can be used.
void runCase(int threads, const Case& c, std::mt19937& rng) {
    Rig rig(threads);
    // Inverse of the convolution extent. The first case has 4 rows, kernel 4, stride 2 and pad 1:
    // 3 * 2 + 4 - 2 = 8 rows out.
    const int oh = (c.ih - 1) * c.stride + c.kernel - 2 * c.pad, ow = (c.iw - 1) * c.stride + c.kernel - 2 * c.pad;
    const int kk = c.kernel * c.kernel;
    std::uniform_int_distribution<int> byte(-128, 127), weight(-127, 127);
    std::vector<int8_t> w((size_t)c.ic * c.oc * kk); // ic-oc-kh-kw
    for (auto& v : w) {
        v = (int8_t)weight(rng);
    }
    // Powers of two keep every step exact.
    std::vector<float> scales(c.oc), bias(c.oc);
    for (int o = 0; o < c.oc; ++o) {
        // Scales cycle through 2^-7, 2^-8 and 2^-9, so mixing up channels changes the result. The
        // bias is a whole number from -1000 to 1000 times si * scale, which puts it on the same
        // grid as the integer sum.
        scales[o] = ldexpf(1.0f, -7 - (o % 3));
        bias[o] = (float)((int)(rng() % 2001) - 1000) * c.si * scales[o];
    }
    // Has to outlive the execution's use of op, which points into these bytes.
    auto bytes = deconvOp(c, w, scales, bias);
    auto op = flatbuffers::GetRoot<Op>(bytes.data());
    auto x = rig.tensor({c.batch, c.ic, c.ih, c.iw}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    Rig::quantize(x, c.si, (float)c.zx, -128, 127);
    auto y = rig.tensor({c.batch, c.oc, oh, ow}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), !c.floatOutput);
    if (!c.floatOutput) {
        Rig::quantize(y, c.so, (float)c.zo, -128, 127);
    }
    // Addresses the input in blocks of four channels, with the batch inside the block index. For
    // batch 2 and a 3x3 plane, channel 5 of batch 1 at row 2, column 0 is ((1 * 2 + 1) * 9 + 6) *
    // 4 + 1 = 133.
    auto xq = [&](int b, int ch, int yy, int xx) -> int8_t& {
        return x
            ->host<int8_t>()[(((size_t)(ch / 4) * c.batch + b) * c.ih * c.iw + (size_t)yy * c.iw + xx) * 4 + ch % 4];
    };
    // Also fills the lanes that round the channels up to a multiple of four. They get the zero
    // point, which stands for a real 0; with 5 channels, lanes 5 to 7 are such padding.
    for (int b = 0; b < c.batch; ++b)
        for (int ch = 0; ch < (c.ic + 3) / 4 * 4; ++ch)
            for (int yy = 0; yy < c.ih; ++yy)
                for (int xx = 0; xx < c.iw; ++xx)
                    xq(b, ch, yy, xx) = ch < c.ic ? (int8_t)byte(rng) : (int8_t)c.zx;
    std::unique_ptr<Execution> exe(rig.backend->onCreate({x}, {y}, op));
    ASSERT_NE(exe, nullptr);
    rig.backend->onResizeBegin();
    ASSERT_EQ(exe->onResize({x}, {y}), ERROR_NONE);
    rig.backend->onResizeEnd();
    rig.backend->onExecuteBegin();
    ASSERT_EQ(exe->onExecute({x}, {y}), ERROR_NONE);
    rig.backend->onExecuteEnd();
    std::vector<int64_t> acc((size_t)c.batch * c.oc * oh * ow, 0);
    for (int b = 0; b < c.batch; ++b)
        for (int i = 0; i < c.ic; ++i)
            for (int yy = 0; yy < c.ih; ++yy)
                for (int xx = 0; xx < c.iw; ++xx)
                    for (int o = 0; o < c.oc; ++o)
                        for (int k = 0; k < kk; ++k) {
                            // k runs over the kernel row by row. The pad crops the output, so with
                            // pad 1 the first kernel row of input row 0 lands at -1 and is
                            // skipped.
                            const int oy = yy * c.stride - c.pad + k / c.kernel;
                            const int ox = xx * c.stride - c.pad + k % c.kernel;
                            if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) {
                                continue;
                            }
                            acc[(((size_t)b * c.oc + o) * oh + oy) * ow + ox] +=
                                (int64_t)(xq(b, i, yy, xx) - c.zx) * w[((size_t)i * c.oc + o) * kk + k];
                        }
    for (int b = 0; b < c.batch; ++b)
        for (int o = 0; o < c.oc; ++o)
            for (int oy = 0; oy < oh; ++oy)
                for (int ox = 0; ox < ow; ++ox) {
                    double real =
                        (double)acc[(((size_t)b * c.oc + o) * oh + oy) * ow + ox] * c.si * scales[o] + bias[o];
                    if (c.relu6) {
                        real = std::min(std::max(real, 0.0), 6.0);
                    }
                    // Same four-channel layout as the input, with the output's extents.
                    const size_t at = ((((size_t)(o / 4) * c.batch + b) * oh + oy) * ow + ox) * 4 + o % 4;
                    if (c.floatOutput) {
                        ASSERT_NEAR(y->host<float>()[at], real, 1e-6 * (1 + fabs(real))) << o << " " << oy << "," << ox;
                        continue;
                    }
                    // The zero point is added before rounding, and the order matters: with so 0.5
                    // and zo -5, a real 1.25 becomes -2.5 and rounds to -3, whereas rounding 2.5
                    // first would give -2.
                    const int e = std::max(-128, std::min(127, roundHalfAway(real / c.so + c.zo)));
                    ASSERT_EQ(y->host<int8_t>()[at], e) << "channel " << o << " at " << b << "," << oy << "," << ox;
                }
}

class DeconvolutionInt8 : public testing::TestWithParam<int> {};

// Channels off every tile UNIT (4, 8) and depth unit, strides below and above the kernel, pads.
TEST_P(DeconvolutionInt8, EqualsTheQuantizedScatter) {
    // Shared by the cases, so each one's data depends on those before it; both thread counts start
    // from the same seed and see identical data.
    std::mt19937 rng(17);
    // In the third case stride 3 exceeds kernel 2, so output columns 2, 5 and 8 receive no input
    // at all and must hold just the bias, clamped and quantized.
    const Case cases[] = {
        {1, 5, 7, 4, 5, 4, 2, 1, 0.25f, 0.5f, 3, -5, false, false},
        {2, 17, 9, 3, 3, 3, 2, 0, 0.125f, 1.0f, -10, 7, false, false},
        {1, 3, 13, 5, 4, 2, 3, 0, 0.5f, 0.25f, 0, 0, true, false},
        {1, 8, 6, 6, 7, 6, 2, 2, 0.25f, 1.0f, 2, 0, false, true},
    };
    for (auto& c : cases) {
        // A fatal assertion in runCase ends only that call and the loop continues, so the trace
        // tells which case failed.
        SCOPED_TRACE(testing::Message() << "ic " << c.ic << " oc " << c.oc << " kernel " << c.kernel << " stride "
                                        << c.stride);
        runCase(GetParam(), c, rng);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DeconvolutionInt8, testing::Values(1, 4));

} // namespace
