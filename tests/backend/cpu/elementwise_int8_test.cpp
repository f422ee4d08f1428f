/*
 * Tests 8-bit elementwise operators and softmax, mostly by driving a single execution directly on
 * a backend. A helper packs an op record, creates the execution, resizes it one or more times and
 * runs it; the tests fill the stored bytes, call the helper and recompute the expected bytes in
 * plain code. Packed tensors are indexed by channel block, then batch entry, then pixel, then
 * lane, and the tests rely on that order throughout. The last test instead sends a whole model
 * through the interpreter harness.
 */
#include <math.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/ModelBuilder.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Packs an op record, creates its execution on the rig's backend and runs it once.
ErrorCode runOnce(Rig& rig, const OpT& record, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                  int resizes = 1) {
    // The builder owns the bytes that op points into, so it has to stay alive while the execution
    // is created and used.
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &record));
    auto op = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    std::unique_ptr<Execution> exe(rig.backend->onCreate(inputs, outputs, op));
    // A failed creation has its own code. A test that expects ERROR_INVALID_VALUE therefore also
    // shows that the execution was constructed and refused later, in resize or execute.
    if (exe == nullptr || !exe->constructedOk) {
        return ERROR_NOT_SUPPORTED;
    }
    ErrorCode code = ERROR_NONE;
    // Passing 2 resizes shows that onResize can be repeated without applying a conversion twice.
    // The first failure ends the loop, but onResizeEnd still pairs with onResizeBegin, and nothing
    // is executed after a failure.
    for (int i = 0; i < resizes && code == ERROR_NONE; ++i) {
        rig.backend->onResizeBegin();
        code = exe->onResize(inputs, outputs);
        rig.backend->onResizeEnd();
    }
    if (code != ERROR_NONE) {
        return code;
    }
    rig.backend->onExecuteBegin();
    code = exe->onExecute(inputs, outputs);
    rig.backend->onExecuteEnd();
    return code;
}

// The parameter goes to the Rig constructor and takes the values given at the suite's
// instantiation below.
class ElementwiseInt8 : public testing::TestWithParam<int> {};

// Per element sat8(trunc((x0 f0[c] + x1 f1[c]) g[c])): the tensors' zero
// points take no part, the padded lanes of the last block have factors 0, and
// each batch entry's block z uses block z's factors (planes block-major).
TEST_P(ElementwiseInt8, EltwiseInt8SumsWithPerChannelFactorsAndNoZeroPoints) {
    Rig rig(GetParam());
    const int batch = 2, area = 4;
    auto a = rig.tensor({batch, 6, 2, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 2.0f);
    auto b = rig.tensor({batch, 6, 2, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, -1.0f);
    auto y = rig.tensor({batch, 6, 2, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 3.0f);
    // Six channels fill two blocks of four lanes, so 2 * 2 * 4 * 4 = 64 bytes are stored, the two
    // padded lanes of the second block included. The loop writes non-zero bytes there too, so an
    // expected 0 in those lanes is a real check.
    const int bytes = 2 * batch * area * 4;
    for (int i = 0; i < bytes; ++i) {
        a->host<int8_t>()[i] = (int8_t)(i * 5 - 60);
        b->host<int8_t>()[i] = (int8_t)(40 - i * 3);
    }
    // 2.9 and -2.9 output units in channel 0 of batch entry 1, pixel 0.
    const int probe = (0 * batch + 1) * area * 4;
    // probe is 16. With factors 0.1 and 1 in channel 0, 29 gives 2.9; adding 4 to the index moves
    // one pixel on in the same channel, where -29 gives -2.9. Zeros in b keep the second operand
    // out of the sum.
    a->host<int8_t>()[probe] = 29;
    b->host<int8_t>()[probe] = 0;
    a->host<int8_t>()[probe + 4] = -29;
    b->host<int8_t>()[probe + 4] = 0;
    EltwiseInt8ParamT param;
    param.input0Quant.reset(new Int8QuantParamT);
    param.input1Quant.reset(new Int8QuantParamT);
    param.outputQuant.reset(new Int8QuantParamT);
    // One factor for each of the six real channels; the padded lanes have no entry.
    param.input0Quant->tensorScale = {0.1f, 1.0f, 0.25f, 2.0f, 1.5f, 0.75f};
    param.input1Quant->tensorScale = {1.0f, 0.5f, 1.0f, 0.25f, 2.0f, 1.0f};
    param.outputQuant->tensorScale = {1.0f, 2.0f, 0.5f, 1.0f, 0.25f, 1.0f};
    OpT op;
    op.type = OpType_EltwiseInt8;
    op.param.Set(param);
    ASSERT_EQ(ERROR_NONE, runOnce(rig, op, {a, b}, {y}));
    for (int q = 0; q < 2; ++q) {
        for (int n = 0; n < batch; ++n) {
            for (int p = 0; p < area; ++p) {
                for (int l = 0; l < 4; ++l) {
                    // Block-major position and its channel. For block 1, batch entry 0, pixel 0,
                    // lane 0 this is byte 32 and channel 4: a holds 100, b holds -56, and (100 *
                    // 1.5 - 56 * 2) * 0.25 = 9.5, expected as 9.
                    const int i = ((q * batch + n) * area + p) * 4 + l, c = 4 * q + l;
                    int e = 0;
                    if (c < 6) {
                        const float p0 = a->host<int8_t>()[i] * param.input0Quant->tensorScale[c];
                        const float p1 = b->host<int8_t>()[i] * param.input1Quant->tensorScale[c];
                        const float v = (p0 + p1) * param.outputQuant->tensorScale[c];
                        // Truncation comes before the clamp, and the clamp uses the full range
                        // down to -128.
                        e = (int)std::max(-128.0f, std::min(127.0f, truncf(v)));
                    }
                    ASSERT_EQ(e, y->host<int8_t>()[i]) << "block " << q << " batch " << n << " pixel " << p
                                                        << " lane " << l;
                }
            }
        }
    }
    // Fixed numbers beside the formula: rounding to nearest would give 3 and -3, rounding down 2
    // and -3, so the pair pins truncation toward zero.
    EXPECT_EQ(2, y->host<int8_t>()[probe]);
    EXPECT_EQ(-2, y->host<int8_t>()[probe + 4]);
    // Fewer factors than channels are refused.
    param.outputQuant->tensorScale = {1.0f};
    // The record has to be given the changed parameters again before it is packed. One output
    // factor now stands against six channels.
    op.param.Set(param);
    // The refusal is expected to log, so the text is captured; here it is dropped without being
    // checked.
    kvxtest::startLogCapture();
    EXPECT_EQ(ERROR_INVALID_VALUE, runOnce(rig, op, {a, b}, {y}));
    kvxtest::takeLogCapture();
}

// Operands that would make the sum read or write past a tensor are refused.
TEST_P(ElementwiseInt8, EltwiseInt8RefusesMismatchedOperands) {
    Rig rig(GetParam());
    EltwiseInt8ParamT param;
    // Eight factors for eight channels, so a refusal below cannot come from too few factors.
    for (auto* q : {&param.input0Quant, &param.input1Quant, &param.outputQuant}) {
        q->reset(new Int8QuantParamT);
        (*q)->tensorScale = {1, 1, 1, 1, 1, 1, 1, 1};
    }
    OpT op;
    op.type = OpType_EltwiseInt8;
    op.param.Set(param);
    auto packed = [&](std::vector<int> shape) {
        return rig.tensor(shape, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    };
    // The first operand stays the same; each case departs from it in the second operand or the
    // output, by shape or by layout.
    auto a = packed({1, 8, 3, 3});
    struct Case {
        const char* what;
        Tensor* second;
        Tensor* output;
    } cases[] = {
        {"smaller second input", packed({1, 8, 2, 3}), packed({1, 8, 3, 3})},
        {"smaller output", packed({1, 8, 3, 3}), packed({1, 4, 3, 3})},
        {"larger batch of the output", packed({1, 8, 3, 3}), packed({2, 8, 3, 3})},
        {"plain layout", rig.tensor({1, 8, 3, 3}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true),
         packed({1, 8, 3, 3})},
        {"plain output", packed({1, 8, 3, 3}),
         rig.tensor({1, 8, 3, 3}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true)},
    };
    for (auto& c : cases) {
        kvxtest::startLogCapture();
        // The message must name the operator as well, so a refusal from elsewhere with the same
        // code would not pass.
        EXPECT_EQ(ERROR_INVALID_VALUE, runOnce(rig, op, {a, c.second}, {c.output})) << c.what;
        auto log = kvxtest::takeLogCapture();
        EXPECT_NE(log.find("EltwiseInt8"), std::string::npos) << c.what;
    }
}

TEST_P(ElementwiseInt8, ReluRequantizesAndPreluScalesSlopesOnce) {
    Rig rig(GetParam());
    auto x = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 0.0f);
    // Runs from -120 to 125 without wrapping. Four channels fill one block exactly, so there are
    // no padded lanes and i % 4 is the channel.
    for (int i = 0; i < 36; ++i) x->host<int8_t>()[i] = (int8_t)(i * 7 - 120);
    auto same = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 0.0f);
    OpT relu;
    relu.type = OpType_ReLU;
    ASSERT_EQ(ERROR_NONE, runOnce(rig, relu, {x}, {same}));
    // Input and output share their quantization here, so ReLU is a plain maximum on the stored
    // bytes.
    for (int i = 0; i < 36; ++i) ASSERT_EQ(std::max<int8_t>(x->host<int8_t>()[i], 0), same->host<int8_t>()[i]);
    // Output scale 2 and zero point -10: max(real, 0) / 2 - 10.
    auto other = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, -10.0f);
    Rig::quantize(other, 2.0f, -10.0f);
    ASSERT_EQ(ERROR_NONE, runOnce(rig, relu, {x}, {other}));
    for (int i = 0; i < 36; ++i) {
        // Negative inputs land on the output's zero point, -10. An input of 6 gives 6 / 2 - 10 =
        // -7, and 125 gives 62.5, rounded away from zero to 63, so 53.
        const float real = std::max<float>(x->host<int8_t>()[i], 0.0f);
        ASSERT_EQ((int8_t)std::min(127.0f, roundf(real / 2.0f) - 10.0f), other->host<int8_t>()[i]) << i;
    }

    // PReLU with input scale 0.5 and output scale 0.25: stored slopes twice the model's, after any resizes.
    Rig::quantize(x, 0.5f, 0.0f);
    auto out = rig.tensor({1, 4, 3, 3}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 0.0f);
    Rig::quantize(out, 0.25f, 0.0f);
    PReluParamT prelu;
    prelu.slopeCount = 4;
    prelu.slope = {0.5f, 0.25f, -0.5f, 0.125f};
    OpT op;
    op.type = OpType_PReLU;
    op.param.Set(prelu);
    // Two resizes on purpose: if the slopes were rescaled at each one, the factor would be 4
    // instead of 2, and -113 in channel 1 would give -113 instead of -57.
    ASSERT_EQ(ERROR_NONE, runOnce(rig, op, {x}, {out}, 2));
    for (int i = 0; i < 36; ++i) {
        const int v = x->host<int8_t>()[i];
        int e = v;
        if (v < 0) {
            // The 2 is input scale over output scale, 0.5 / 0.25. In channel 1, -113 * 0.25 * 2 =
            // -56.5 rounds away from zero to -57; in channel 2 the negative slope turns -106 into
            // 106.
            e = std::max(-127, std::min(127, (int)roundf((float)v * prelu.slope[i % 4] * 2.0f)));
        }
        ASSERT_EQ(e, out->host<int8_t>()[i]) << i;
    }
}

TEST_P(ElementwiseInt8, ScaleInFixedPointAndUnaryAbs) {
    Rig rig(GetParam());
    auto x = rig.tensor({2, 5, 2, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 0.0f);
    auto y = rig.tensor({2, 5, 2, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 0.0f);
    // Five channels need two blocks: 2 blocks, 2 batch entries, 4 pixels and 4 lanes make 64
    // bytes. The fill wraps past 127 and starts at -128, the one value the clamp below changes.
    const size_t stored = 2 * 2 * 4 * 4;
    for (size_t i = 0; i < stored; ++i) x->host<int8_t>()[i] = (int8_t)(i * 11 - 128);
    ScaleParamT scale;
    scale.scaleData = {1, 1, 1, 1, 1};
    scale.biasData = {0, 0, 0, 0, 0};
    OpT op;
    op.type = OpType_Scale;
    op.param.Set(scale);
    ASSERT_EQ(ERROR_NONE, runOnce(rig, op, {x}, {y}, 2));
    {
        // A scale that is not a number has no 8-bit multiplier: refused, where it
        // was once converted to an int.
        ScaleParamT nan = scale;
        // A single bad entry among five good ones must be enough for the refusal.
        nan.scaleData[3] = NAN;
        OpT bad;
        bad.type = OpType_Scale;
        bad.param.Set(nan);
        kvxtest::startLogCapture();
        // This run is handed the same y that the first run filled. The loop below reads y
        // afterwards, so it also shows that the refused run left those results alone.
        EXPECT_EQ(ERROR_INVALID_VALUE, runOnce(rig, bad, {x}, {y}, 2));
        EXPECT_NE(std::string::npos, kvxtest::takeLogCapture().find("is not a number"));
    }
    // Identity scale: every real channel equals its input (clamped to the bounds).
    for (int q = 0; q < 2; ++q)
        for (int n = 0; n < 2; ++n)
            for (int p = 0; p < 4; ++p)
                for (int l = 0; l < 4; ++l) {
                    // Lanes 5 to 7 are padding and are not compared.
                    if (4 * q + l >= 5) continue;
                    const size_t i = ((q * 2 + n) * 4 + p) * 4 + l;
                    // The lower bound is -127, so the first byte, -128, comes out as -127.
                    ASSERT_EQ(std::max<int8_t>(-127, x->host<int8_t>()[i]), y->host<int8_t>()[i]) << i;
                }
    // opType keeps its default; the expectation below is the absolute value.
    UnaryOpParamT abs;
    OpT unary;
    unary.type = OpType_UnaryOp;
    unary.param.Set(abs);
    ASSERT_EQ(ERROR_NONE, runOnce(rig, unary, {x}, {y}));
    for (size_t i = 0; i < stored; ++i) {
        // The absolute value is taken as an int, because 128 does not fit in 8 bits; -128 then
        // saturates to 127. Padded lanes are compared here too.
        ASSERT_EQ((int8_t)std::min(127, std::abs((int)x->host<int8_t>()[i])), y->host<int8_t>()[i]) << i;
    }
}

// 8-bit softmax in both forms and line by line: dequantized, computed in float,
// quantized with the output's parameters.
TEST_P(ElementwiseInt8, SoftmaxOfQuantizedInputs) {
    // Softmax runs along dimension 1, so the last dimension is the distance between neighbours of
    // a line: 8, 3 and 1, where 1 makes the lines contiguous.
    for (auto shape : std::vector<std::vector<int>>{{2, 3, 8}, {2, 5, 3}, {3, 6, 1}}) {
        Rig rig(GetParam());
        auto x = rig.tensor(shape, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true, 0.0f);
        Rig::quantize(x, 0.1f, 0.0f);
        auto y = rig.tensor(shape, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true, 0.0f);
        // The codes -128 to 127 stand for 0 to 255/256, so a probability of exactly 1 has no code
        // of its own.
        Rig::quantize(y, 1.0f / 256.0f, -128.0f, -128.0f, 127.0f);
        const int outer = shape[0], len = shape[1], inner = shape[2];
        const int n = outer * len * inner;
        // Codes from -100 to 99, real values from -10 to 9.9 at scale 0.1.
        for (int i = 0; i < n; ++i) x->host<int8_t>()[i] = (int8_t)((i * 37) % 200 - 100);
        AxisParamT axis;
        axis.axis = 1;
        OpT op;
        op.type = OpType_Softmax;
        op.param.Set(axis);
        ASSERT_EQ(ERROR_NONE, runOnce(rig, op, {x}, {y}));
        for (int o = 0; o < outer; ++o) {
            for (int k = 0; k < inner; ++k) {
                // Subtracting the line's maximum makes the largest exponent 0, so the sum is at
                // least 1 and nothing overflows; the quotient is unchanged by it.
                double m = -1e9, sum = 0;
                for (int j = 0; j < len; ++j) m = std::max(m, 0.1 * x->host<int8_t>()[(o * len + j) * inner + k]);
                for (int j = 0; j < len; ++j) sum += exp(0.1 * x->host<int8_t>()[(o * len + j) * inner + k] - m);
                for (int j = 0; j < len; ++j) {
                    const int i = (o * len + j) * inner + k;
                    const double e = exp(0.1 * x->host<int8_t>()[i] - m) / sum;
                    const double got = (y->host<int8_t>()[i] + 128) / 256.0;
                    // The expectation is capped at the largest value the output can hold, and one
                    // output step is allowed for the rounding of float and 8-bit arithmetic.
                    ASSERT_NEAR(std::min(e, 255.0 / 256.0), got, 1.0 / 256.0 + 1e-6)
                        << testing::PrintToString(shape) << " " << i;
                }
            }
        }
    }
}

// Packing pads dimension 1 only: a packed tensor of one dimension is stored
// plain, one element per position, all of channel 0. The executions that walk
// channel blocks once walked it as four lanes per element (four times its
// memory, lanes 1 to 3 with other channels' factors); each must give what the
// same values give as the one channel of a packed [1, 1, 1, n] tensor.
TEST_P(ElementwiseInt8, PackedRankOneInputsWalkAsPlainElementsOfOneChannel) {
    EltwiseInt8ParamT sum;
    for (auto* q : {&sum.input0Quant, &sum.input1Quant, &sum.outputQuant}) {
        q->reset(new Int8QuantParamT);
    }
    // A single factor per operand, since both forms of the tensor have one channel. The three
    // differ, so mixing them up would show.
    sum.input0Quant->tensorScale = {0.75f};
    sum.input1Quant->tensorScale = {1.25f};
    sum.outputQuant->tensorScale = {2.0f};
    // Two slopes: one would make it a leaky ReLU; the one channel takes the first.
    PReluParamT prelu;
    prelu.slopeCount = 2;
    prelu.slope = {-0.5f, 3.0f};
    ScaleParamT scale;
    scale.scaleData = {1.5f};
    scale.biasData = {-2.0f};
    // int8 chooses the storage of the tensors, not the op: the two PReLU cases carry the same
    // parameters and differ only there.
    struct Case {
        const char* what;
        OpT op;
        bool int8, twoInputs;
    } cases[] = {
        {"EltwiseInt8", OpT(), true, true},
        {"PReLU int8", OpT(), true, false},
        {"PReLU float", OpT(), false, false},
        {"Scale int8", OpT(), true, false},
    };
    cases[0].op.type = OpType_EltwiseInt8;
    cases[0].op.param.Set(sum);
    cases[1].op.type = cases[2].op.type = OpType_PReLU;
    cases[1].op.param.Set(prelu);
    cases[2].op.param.Set(prelu);
    cases[3].op.type = OpType_Scale;
    cases[3].op.param.Set(scale);
    for (auto& c : cases) {
        // A tail of 3, whole groups only, and enough elements to split over the threads.
        for (int n : {7, 8, 16389}) {
            SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(n));
            Rig rig(GetParam());
            // The scale is set only for 8-bit cases; the float case is left without quantization.
            auto make = [&](std::vector<int> shape, float zero) {
                auto t = rig.tensor(shape, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), c.int8, zero);
                if (c.int8) {
                    Rig::quantize(t, 0.5f, zero);
                }
                return t;
            };
            // Entries 0 and 1 are inputs and entry 2 is the output, in both arrays. Cases with one
            // input leave entry 1 unused.
            Tensor* plain[3] = {make({n}, 0.0f), make({n}, 0.0f), make({n}, 0.0f)};
            // The reference form: n pixels of one channel, so element i sits in lane 0 at index 4
            // * i, while the plain form has it at index i.
            Tensor* blocks[3] = {make({1, 1, 1, n}, 0.0f), make({1, 1, 1, n}, 0.0f), make({1, 1, 1, n}, 0.0f)};
            for (int k = 0; k < 2; ++k) {
                for (int i = 0; i < n; ++i) {
                    // Values from -127 to 127, with a different stride and start for the second
                    // input so that swapped operands would not match.
                    const int v = (i * (k == 0 ? 37 : 11) + 5 * k) % 255 - 127;
                    if (c.int8) {
                        plain[k]->host<int8_t>()[i] = blocks[k]->host<int8_t>()[4 * i] = (int8_t)v;
                    } else {
                        plain[k]->host<float>()[i] = blocks[k]->host<float>()[4 * i] = (float)v * 0.25f;
                    }
                }
            }
            auto operands = [&](Tensor* const* t) {
                return c.twoInputs ? std::vector<Tensor*>{t[0], t[1]} : std::vector<Tensor*>{t[0]};
            };
            // The packed form runs first and serves as the reference; the plain form then runs
            // with a repeated resize and must reproduce it.
            ASSERT_EQ(ERROR_NONE, runOnce(rig, c.op, operands(blocks), {blocks[2]}));
            ASSERT_EQ(ERROR_NONE, runOnce(rig, c.op, operands(plain), {plain[2]}, 2));
            for (int i = 0; i < n; ++i) {
                if (c.int8) {
                    ASSERT_EQ(blocks[2]->host<int8_t>()[4 * i], plain[2]->host<int8_t>()[i]) << i;
                } else {
                    // Exact even for floats, as both forms apply the same slope to the same
                    // values.
                    ASSERT_EQ(blocks[2]->host<float>()[4 * i], plain[2]->host<float>()[i]) << i;
                }
            }
        }
    }
}

// Each TEST_P above runs twice, once with 1 and once with 4, so results must not depend on how the
// work is split.
INSTANTIATE_TEST_SUITE_P(Threads, ElementwiseInt8, testing::Values(1, 4));

// The kept findings' model, float [n] packed -> 8-bit -> sum with itself -> float:
// [8] once gave -1 0 0 0 0 0 0 0, [262144] read past the memory pool.
TEST(ElementwiseInt8Model, SumOfAPackedRankOneInputCoversEveryElement) {
    for (int n : {8, 262144}) {
        SCOPED_TRACE(n);
        std::vector<float> x((size_t)n), y((size_t)n);
        for (int i = 0; i < n; ++i) {
            // Spans -1.5 to 149.5, enough for the doubled code to pass 127 at the top; the lower
            // clamp is not reached.
            x[i] = (float)(i % 7 - 3) * 0.5f + (float)(i % 5) * 37.0f;
            // Multiplier 0.5 rounded half away from zero, the sum saturated, back at scale 0.5.
            const int q = std::max(-128, std::min(127, (int)roundf(x[i] * 0.5f)));
            // Element 0 is -1.5: the code is -1, the sum -2, the result -1. Element 4 is 148.5:
            // the code is 74, the sum 148 saturates to 127, the result 63.5.
            y[i] = (float)std::max(-128, std::min(127, 2 * q)) * 0.5f;
        }
        // The sweep is asked for only with 8 elements; the large size gets the check without it.
        kvxtest::OpHarness::ofModel(kvxfuzz::eltwiseInt8SumNet(n))
            .input("x", {n}, x, KVX_DATA_FORMAT_NC4HW4)
            .output("y")
            .sweep(n == 8)
            .check({kvxtest::HostTensor::of("y", {n}, y)});
    }
}

} // namespace
