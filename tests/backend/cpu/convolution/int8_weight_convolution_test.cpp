// The float convolution on weights kept int8: the input quantized with the
// model's scale and clamp, the integer sum of q x w, then sum x alpha + bias
// (in halves, as the execution adds it) clamped by the fused activation. The
// float steps are the execution's own, so results are equal bit for bit.

#include <float.h>
#include <math.h>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "../CPUTestHelpers.hpp"
#include "ExecutionRun.hpp"
#include "backend/cpu/convolution/ConvolutionFactory.hpp"
#include "backend/cpu/convolution/Int8WeightConvolution.hpp"
#include "core/AllocationGate.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Runs the convolution that ConvolutionFactory creates for a model with int8 weights and compares
// each output value with a scalar reference. A Case gives the shape and clamp, makeOp serializes
// it into a Model, and runCase fills the input, creates and runs the execution, then recomputes
// the output from the same input tensor. Two further tests look only at what the factory returns:
// another kind of execution for asymmetric levels, and none when allocation is refused. Input and
// output are laid out in blocks of four channels, so the index arithmetic must follow that layout.
struct Case {
    int batch, ic, oc, ih, iw, kernel, stride, dilate, pad, group;
    bool relu6;
    int minLevel, maxLevel; // the input clamp written into the model
};

// Owns the serialized bytes that op() points into, so the Model has to outlive each use of that
// pointer.
struct Model {
    flatbuffers::FlatBufferBuilder builder;
    // Valid only once the builder is finished, which makeOp does before it returns the Model.
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

// Takes one alpha per output channel. The asymmetric flag changes only how the scales are stored,
// so the same weights can be offered in both forms.
std::unique_ptr<Model> makeOp(const Case& k, const std::vector<int8_t>& w, const std::vector<float>& alpha,
                              const std::vector<float>& bias, float inputScale, bool asymmetric = false) {
    OpT op;
    op.type = OpType_Convolution;
    op.name = "kept";
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c = *conv.common;
    c.outputCount = k.oc;
    // Counted per group: 8 input channels in two groups give 4.
    c.inputCount = k.ic / k.group;
    c.group = k.group;
    c.kernelX = c.kernelY = k.kernel;
    c.strideX = c.strideY = k.stride;
    c.dilateX = c.dilateY = k.dilate;
    c.padX = c.padY = k.pad;
    c.relu6 = k.relu6;
    conv.quantizedWeights.reset(new WeightQuantParamT);
    auto& q = *conv.quantizedWeights;
    q.encoding = WeightEncoding_INT8;
    q.encodedWeights = w;
    q.keepInt8 = true;
    // The multiplier turns a float input into levels, and the two fields after it carry the lower
    // and upper clamp that runCase reads back through inputMin() and inputMax().
    q.scaleMultiplier = inputScale;
    q.minLevel = k.minLevel;
    q.reserved7 = k.maxLevel;
    if (asymmetric) {
        q.asymmetric = 1;
        // Two floats per channel, a minimum and then the scale, so 4 channels give 8 entries.
        for (float a : alpha) {
            q.scales.push_back(-0.5f);
            q.scales.push_back(a);
        }
    } else {
        q.scales = alpha;
    }
    conv.bias = bias;
    op.param.Set(conv);
    std::unique_ptr<Model> m(new Model);
    m->builder.Finish(Op::Pack(m->builder, &op));
    return m;
}

// Ties go away from zero, so 0.5 gives 1 and -0.5 gives -1; the input quantization under test is
// compared against this rule.
int roundHalfAway(float x) {
    return (int)(x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f));
}

// The generator is shared by reference, so each case continues the sequence of the one before and
// reordering the cases changes their data. A failed ASSERT leaves only this function, and the
// caller's loop goes on to the next case.
void runCase(int threads, const Case& k, std::mt19937& rng) {
    Rig rig(threads);
    // A dilated kernel spans (kernel - 1) * dilate + 1 inputs. With kernel 3 and dilation 2 that
    // is 5, so height 9 with pad 2 gives (9 + 4 - 4 - 1) / 1 + 1 = 9.
    const int oh = (k.ih + 2 * k.pad - (k.kernel - 1) * k.dilate - 1) / k.stride + 1;
    const int ow = (k.iw + 2 * k.pad - (k.kernel - 1) * k.dilate - 1) / k.stride + 1;
    // Weights hold only the input channels of their own group. With 8 inputs, 6 outputs and two
    // groups, outputs 0 to 2 read inputs 0 to 3, and outputs 3 to 5 read inputs 4 to 7.
    const int icg = k.ic / k.group, ocg = k.oc / k.group, kk = k.kernel * k.kernel;
    std::uniform_int_distribution<int> level(-127, 127);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::vector<int8_t> w((size_t)k.oc * icg * kk);
    for (auto& v : w) {
        v = (int8_t)level(rng);
    }
    std::vector<float> alpha(k.oc), bias(k.oc);
    for (int c = 0; c < k.oc; ++c) {
        alpha[c] = 0.0004f * (float)(c + 1) + 0.0001f * (float)(rng() % 7);
        bias[c] = value(rng);
    }
    const float inputScale = 40.0f; // |x| up to 4 reaches past the clamp
    auto model = makeOp(k, w, alpha, bias, inputScale);
    auto x = rig.tensor({k.batch, k.ic, k.ih, k.iw}, KVX_DATA_FORMAT_NC4HW4);
    auto y = rig.tensor({k.batch, k.oc, oh, ow}, KVX_DATA_FORMAT_NC4HW4);
    const size_t inputArea = (size_t)k.ih * k.iw;
    // Maps batch, channel and position to the blocked layout, where all batch items of one channel
    // block come before the next block. For one batch item of 6x5, channel 4 at position 7 is ((1
    // * 1 + 0) * 30 + 7) * 4 + 0 = 148.
    auto xAt = [&](int b, int c, size_t p) -> float& {
        return x->host<float>()[(((size_t)(c / 4) * k.batch + b) * inputArea + p) * 4 + c % 4];
    };
    for (int b = 0; b < k.batch; ++b) {
        for (int c = 0; c < k.ic; ++c) {
            for (size_t p = 0; p < inputArea; ++p) {
                xAt(b, c, p) = value(rng);
            }
        }
    }
    std::unique_ptr<Execution> exe(ConvolutionFactory::create({x}, {y}, model->op(), rig.backend.get()));
    ASSERT_NE(exe, nullptr);
    // Equal numbers alone would not show which execution ran, so the type is checked as well. The
    // grouped case is judged by its output only.
    if (k.group == 1) {
        auto kept = dynamic_cast<Int8WeightConvolution*>(exe.get());
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->inputMin(), (float)k.minLevel);
        EXPECT_EQ(kept->inputMax(), (float)k.maxLevel);
    }
    ASSERT_EQ(runExecution(rig, exe.get(), {x}, y), ERROR_NONE);
    // Without ReLU6 the bounds are the largest finite floats, so one clamp expression serves both
    // cases and leaves finite values as they are.
    const float lower = k.relu6 ? 0.0f : -FLT_MAX, upper = k.relu6 ? 6.0f : FLT_MAX;
    for (int b = 0; b < k.batch; ++b) {
        for (int c = 0; c < k.oc; ++c) {
            const int g = c / ocg;
            for (int oy = 0; oy < oh; ++oy) {
                for (int ox = 0; ox < ow; ++ox) {
                    // The largest case adds 180 products of at most 127 * 127, about 2.9 million,
                    // which fits in 32 bits and converts to float without rounding.
                    int32_t sum = 0;
                    for (int j = 0; j < icg; ++j) {
                        for (int ky = 0; ky < k.kernel; ++ky) {
                            for (int kx = 0; kx < k.kernel; ++kx) {
                                const int sy = oy * k.stride - k.pad + ky * k.dilate;
                                const int sx = ox * k.stride - k.pad + kx * k.dilate;
                                if (sy < 0 || sy >= k.ih || sx < 0 || sx >= k.iw) {
                                    continue; // pads read 0
                                }
                                // The input is read back from the tensor, so this must be the same
                                // data the execution saw. A value of 3.5 becomes 140 and is then
                                // cut to an upper clamp of 127.
                                int q = roundHalfAway(xAt(b, g * icg + j, (size_t)sy * k.iw + sx) * inputScale);
                                q = std::min(std::max(q, k.minLevel), k.maxLevel);
                                sum += q * w[((size_t)c * icg + j) * kk + ky * k.kernel + kx];
                            }
                        }
                    }
                    const float half = 0.5f * bias[c];
                    float e = (float)sum * alpha[c];
                    e = e + half;
                    e = e + half;
                    e = std::min(std::max(e, lower), upper);
                    // The same blocked index as xAt, with the output's height and width.
                    const float got =
                        y->host<float>()[((((size_t)(c / 4) * k.batch + b) * oh + oy) * ow + ox) * 4 + c % 4];
                    ASSERT_EQ(got, e) << "channel " << c << " at " << b << "," << oy << "," << ox;
                }
            }
        }
    }
}

// The parameter is the number of threads given to the Rig.
class Int8WeightConv : public testing::TestWithParam<int> {};

TEST_P(Int8WeightConv, EqualsTheQuantizedSumTimesAlphaPlusBias) {
    std::mt19937 rng(23);
    const Case cases[] = {
        {1, 5, 7, 6, 5, 1, 1, 1, 0, 1, false, -127, 127},  // 1x1, 7 biases: the last block half empty
        {2, 3, 10, 9, 8, 3, 2, 1, 1, 1, false, -128, 127}, // two batch items, pads read 0
        {1, 20, 9, 7, 7, 3, 1, 2, 2, 1, true, -127, 127},  // dilation, ReLU6 clamps to [0, 6]
        {1, 8, 6, 5, 5, 3, 1, 1, 1, 2, false, -100, 100},  // two groups
        {1, 17, 33, 1, 1, 1, 1, 1, 0, 1, false, -127, 127}, // one position
        // No range in the model: the input quantizes into [0, 0] and the output
        // is the bias, clamped by the activation.
        {1, 6, 5, 4, 4, 3, 1, 1, 1, 1, true, 0, 0},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "ic " << k.ic << " oc " << k.oc << " kernel " << k.kernel << " group "
                                        << k.group << " clamp " << k.minLevel << ".." << k.maxLevel);
        runCase(GetParam(), k, rng);
    }
}

// Asymmetric levels have no int8 form here: they are widened to float.
TEST(Int8WeightConv, AsymmetricLevelsAreWidened) {
    Rig rig(1);
    const Case k = {1, 4, 4, 3, 3, 1, 1, 1, 0, 1, false, -127, 127};
    // 4 outputs by 4 inputs with a 1x1 kernel make 16 weights.
    std::vector<int8_t> w(16, 3);
    auto model = makeOp(k, w, std::vector<float>(4, 0.01f), std::vector<float>(4, 0.0f), 40.0f, true);
    auto x = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4);
    auto y = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4);
    std::unique_ptr<Execution> exe(ConvolutionFactory::create({x}, {y}, model->op(), rig.backend.get()));
    // An execution must still be created; only its type differs from the kept form.
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(dynamic_cast<Int8WeightConvolution*>(exe.get()), nullptr);
}

// Kept weights that cannot be loaded (no memory) make no execution: widened,
// they would skip the input's quantization and clamp.
TEST(Int8WeightConv, WeightsWithoutMemoryMakeNoExecution) {
    Rig rig(1);
    const Case k = {1, 4, 4, 3, 3, 1, 1, 1, 0, 1, false, -127, 127};
    auto model = makeOp(k, std::vector<int8_t>(16, 3), std::vector<float>(4, 0.01f), std::vector<float>(4, 0.0f),
                        40.0f);
    auto x = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4);
    auto y = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4);
    std::unique_ptr<Execution> exe;
    auto log = kvxtest::captureLog([&] {
        // The gate answers false for every size, so the model, the rig and the tensors are made
        // before it is set. Only the factory call runs under it.
        KVXSetAllocationGate([](size_t) { return false; });
        exe.reset(ConvolutionFactory::create({x}, {y}, model->op(), rig.backend.get()));
        // The gate must be cleared before anything else allocates, or the rest of the test program
        // would run under it as well.
        KVXSetAllocationGate(nullptr);
    });
    EXPECT_EQ(exe, nullptr);
    // Ties the null result to the memory failure, as a null for another reason would not log this.
    // The name in the message is the one makeOp gives the op.
    EXPECT_NE(log.find("Memory not Enough, can't extract WEXA Convolution: kept \n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Threads, Int8WeightConv, testing::Values(1, 4));

} // namespace
