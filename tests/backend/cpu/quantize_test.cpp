// FloatToInt8, Int8ToFloat, DynamicQuant and Dequantize executions.

#include <math.h>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "support/ModelBuilder.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// A stage that is not reached keeps ERROR_NONE. If creation is refused, resize and execute still
// read ERROR_NONE, so a refusal has to be looked for in the code of the stage that gives it.
struct Run {
    ErrorCode create = ERROR_NONE, resize = ERROR_NONE, execute = ERROR_NONE;
};

// Takes one operator through creation, resize and execution on the rig's backend without a
// session. op points into the builder's buffer, so builder is declared before exe and is destroyed
// after it.
Run runOnce(Rig& rig, const OpT& record, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &record));
    auto op = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    Run run;
    std::unique_ptr<Execution> exe(rig.backend->onCreate(inputs, outputs, op));
    if (exe == nullptr) {
        run.create = ERROR_NOT_SUPPORTED;
        return run;
    }
    rig.backend->onResizeBegin();
    run.resize = exe->onResize(inputs, outputs);
    rig.backend->onResizeEnd();
    // Execution depends on the memory and state set up by onResize, so it is skipped when the
    // resize fails.
    if (run.resize == ERROR_NONE) {
        rig.backend->onExecuteBegin();
        run.execute = exe->onExecute(inputs, outputs);
        rig.backend->onExecuteEnd();
    }
    return run;
}

// zero and the clamp limits are narrowed to int8_t, so arguments have to lie within -128 to 127.
// An empty scales vector is allowed and is used to test the refusal.
OpT quantOp(OpType type, std::vector<float> scales, int zero, int clampMin = -128, int clampMax = 127) {
    Int8QuantParamT param;
    param.tensorScale = std::move(scales);
    param.zeroPoint = (int8_t)zero;
    param.clampMin = (int8_t)clampMin;
    param.clampMax = (int8_t)clampMax;
    OpT op;
    op.type = type;
    op.param.Set(param);
    return op;
}

// The parameter is the thread count that each test hands to its Rig.
class Quantize : public testing::TestWithParam<int> {};

TEST_P(Quantize, FloatToInt8WithOneScaleAndWithChannelScales) {
    Rig rig(GetParam());
    struct Row {
        // The third input gives -100 * 2 = -200, below either limit, so its result is clampMin
        // itself and shows that the lower clamp is taken from the parameter.
        int clampMin;
        int8_t last;
    } rows[] = {{-128, -128}, {-127, -127}};
    for (auto& r : rows) {
        auto x = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
        auto y = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
        const float in[4] = {0.25f, 63.75f, -100.0f, 0.0f};
        ::memcpy(x->host<float>(), in, sizeof(in));
        auto run = runOnce(rig, quantOp(OpType_FloatToInt8, {2.0f}, 0, r.clampMin), {x}, {y});
        ASSERT_EQ(run.execute, ERROR_NONE);
        auto q = y->host<int8_t>();
        // 0.25 * 2 = 0.5 rounds away from zero to 1; rounding half to even would give 0.
        EXPECT_EQ(q[0], 1);
        EXPECT_EQ(q[1], 127); // 127.5 rounds to 128, which saturates
        EXPECT_EQ(q[2], r.last);
    }
    // 6 channel scales over 2 batch items and 2 pixels: lanes past channel 6
    // have scale 0 and quantize to the rounded zero point.
    auto x = rig.tensor({2, 6, 1, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto y = rig.tensor({2, 6, 1, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    const std::vector<float> scales = {1, 2, 3, 4, 0.5f, 0.25f};
    // Six channels take two blocks of four lanes, so 2 blocks * 2 batch items * 2 pixels * 4 lanes
    // = 32 floats. The loop fills the padding lanes too, because their results are checked as
    // well.
    for (int i = 0; i < 32; ++i) {
        x->host<float>()[i] = (float)i - 10.5f;
    }
    ASSERT_EQ(runOnce(rig, quantOp(OpType_FloatToInt8, scales, 3, -120, 120), {x}, {y}).execute, ERROR_NONE);
    // Layout: block, batch, pixel, lane.
    for (int block = 0; block < 2; ++block) {
        for (int b = 0; b < 2; ++b) {
            for (int p = 0; p < 2; ++p) {
                for (int l = 0; l < 4; ++l) {
                    // For block 1, batch 0, pixel 1, lane 1 the index is ((2 + 0) * 2 + 1) * 4 + 1
                    // = 21 and the channel is 5. The input 10.5 times 0.25 plus 3 is 5.625, which
                    // becomes 6.
                    const int i = ((block * 2 + b) * 2 + p) * 4 + l;
                    const int c = block * 4 + l;
                    const float s = c < 6 ? scales[c] : 0.0f;
                    const float v = x->host<float>()[i] * s + 3.0f;
                    // Halves round away from zero: negative values are rounded by magnitude and
                    // negated again. The clamp comes last, after the zero point has been added.
                    const int q = std::max(-120, std::min(120, (int)(v < 0 ? -floorf(-v + 0.5f) : floorf(v + 0.5f))));
                    ASSERT_EQ(y->host<int8_t>()[i], q) << i;
                }
            }
        }
    }
}

TEST_P(Quantize, Int8ToFloatAndTheTensorQuantizationFallback) {
    Rig rig(GetParam());
    auto q = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    auto f = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
    const int8_t in[4] = {5, 3, -1, 127};
    ::memcpy(q->host<int8_t>(), in, 4);
    // The zero point is taken off before scaling: (5 - 3) * 0.5 = 1, (-1 - 3) * 0.5 = -2 and (127
    // - 3) * 0.5 = 62.
    ASSERT_EQ(runOnce(rig, quantOp(OpType_Int8ToFloat, {0.5f}, 3), {q}, {f}).execute, ERROR_NONE);
    EXPECT_EQ(f->host<float>()[0], 1.0f);
    EXPECT_EQ(f->host<float>()[2], -2.0f);
    EXPECT_EQ(f->host<float>()[3], 62.0f);

    // Without an Int8QuantParam: the input tensor's own quantization, also
    // for a count that is not a multiple of 4.
    auto a = rig.tensor({7}, KVX_DATA_FORMAT_NCHW);
    auto b = rig.tensor({7}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true);
    // A tensor's own scale is the size of one step, so quantizing divides by it: 0.5 here means
    // times 2 in the loop below. The scale in an Int8QuantParam for FloatToInt8 is the multiplier
    // itself.
    Rig::quantize(a, 0.5f, 1.0f, -128, 127);
    // a is filled with floats below, so its type is set to FLOAT after the quantization has been
    // attached.
    TensorUtils::getDescribe(a)->dataType = DataType_FLOAT;
    for (int i = 0; i < 7; ++i) {
        a->host<float>()[i] = (float)i * 1.25f - 3.0f;
    }
    OpT plain;
    plain.type = OpType_FloatToInt8;
    ASSERT_EQ(runOnce(rig, plain, {a}, {b}).execute, ERROR_NONE);
    for (int i = 0; i < 7; ++i) {
        // For i = 1 the input is -1.75, so v = -3.5 + 1 = -2.5 and the expected level is -3, again
        // with halves away from zero.
        const float v = a->host<float>()[i] * 2.0f + 1.0f;
        EXPECT_EQ(b->host<int8_t>()[i], (int)(v < 0 ? -floorf(-v + 0.5f) : floorf(v + 0.5f))) << i;
    }
    // A failed conversion fails the run: no quantization on the input.
    auto bare = rig.tensor({4}, KVX_DATA_FORMAT_NCHW);
    auto out = rig.tensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true);
    EXPECT_NE(runOnce(rig, plain, {bare}, {out}).execute, ERROR_NONE);
}

TEST_P(Quantize, RefusesTooFewChannelScalesAndMissingScales) {
    Rig rig(GetParam());
    auto x = rig.tensor({1, 8, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
    auto y = rig.tensor({1, 8, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    // Three scales for eight channels can only be judged against the input's shape, so the error
    // comes from resize. An empty list is refused without looking at the shape, when the execution
    // is created.
    EXPECT_EQ(runOnce(rig, quantOp(OpType_FloatToInt8, {1, 2, 3}, 0), {x}, {y}).resize, ERROR_INVALID_VALUE);
    EXPECT_EQ(runOnce(rig, quantOp(OpType_FloatToInt8, {}, 0), {x}, {y}).create, ERROR_NOT_SUPPORTED);
}

TEST_P(Quantize, DynamicQuantOnItsOwnRangeWithoutReadingPastTheCount) {
    Rig rig(GetParam());
    // The range always includes 0 and is spread over 255 steps. For {-1, 0, 3} the scale is 4 /
    // 255 and the zero point -128 + 63.75 = -64.25, rounded to -64. Then 3 / scale = 191.25 gives
    // 191 - 64 = 127, and -1 gives -64 - 64 = -128. If all values are 0, a range of 1 is used,
    // which avoids a zero scale.
    struct Row {
        std::vector<float> values;
        float scale, zero;
        std::vector<int8_t> expected;
    } rows[] = {
        {{-1, 0, 3}, 4 * 0.003921569f, -64, {-128, -64, 127}},
        // One value only: range |v|, which maps back to v.
        {{2.5f, 2.5f, 2.5f, 2.5f, 2.5f}, 2.5f * 0.003921569f, -128, {127, 127, 127, 127, 127}},
        {{-2, -2}, 2 * 0.003921569f, 127, {-128, -128}},
        {{0, 0, 0}, 0.003921569f, -128, {-128, -128, -128}},
    };
    for (auto& r : rows) {
        const int n = (int)r.values.size();
        auto x = rig.tensor({n}, KVX_DATA_FORMAT_NCHW);
        // y has one element more than x. It is set to 55 before the run and must still be 55
        // afterwards, which catches a kernel that writes whole vectors past the count.
        auto y = rig.tensor({n + 1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>());
        auto s = rig.tensor({1}, KVX_DATA_FORMAT_NCHW);
        auto z = rig.tensor({1}, KVX_DATA_FORMAT_NCHW);
        ::memcpy(x->host<float>(), r.values.data(), sizeof(float) * n);
        y->host<int8_t>()[n] = 55;
        x->setLength(0, n);
        OpT op;
        op.type = OpType_DynamicQuant;
        // The outputs have a fixed order: levels, scale, zero point. The zero point comes back in
        // a float tensor although it is a whole number.
        ASSERT_EQ(runOnce(rig, op, {x}, {y, s, z}).execute, ERROR_NONE);
        EXPECT_FLOAT_EQ(s->host<float>()[0], r.scale);
        EXPECT_EQ(z->host<float>()[0], r.zero);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(y->host<int8_t>()[i], r.expected[i]) << i;
        }
        EXPECT_EQ(y->host<int8_t>()[n], 55) << "written past the count";
    }
}

// zeroPointScale selects where the range comes from: false means the two extra inputs with minimum
// and maximum, true means zero and scale from the parameter. The parameter object is filled in
// both cases.
OpT dequantizeOp(DataType type, QuantizeMode mode, bool zeroPointScale = false, int zero = 0, float scale = 0) {
    DequantizeParamT param;
    param.type = type;
    param.mode = mode;
    param.modelFormat = zeroPointScale ? QuantizedModelFormat_ZERO_POINT_SCALE : QuantizedModelFormat_MIN_MAX;
    param.inputQuantizedParam.reset(new QuantizedParamT);
    param.inputQuantizedParam->zeroPoint = zero;
    param.inputQuantizedParam->scale = scale;
    OpT op;
    op.type = OpType_Dequantize;
    op.param.Set(param);
    return op;
}

TEST_P(Quantize, DequantizeEveryMode) {
    Rig rig(GetParam());
    // Signed levels are shifted first in MIN_COMBINED, so -100 becomes -100 + 128 = 28. SCALED
    // uses the larger step of the two sides: for -4 to 2 in 32 bits it is 4 / 2^31, and 2^30 of
    // those make 2. MIN_FIRST rounds the minimum to whole steps: for 0.3 to 25.8 the step is 0.1,
    // so level 10 gives 0.3 + 1.0 = 1.3.
    struct Row {
        DataType type;
        QuantizeMode mode;
        float lo, hi;
        halide_type_t element;
        int q;
        float expected;
    } rows[] = {
        {DataType_QUINT8, QuantizeMode_MIN_COMBINED, 0, 255, halide_type_of<uint8_t>(), 200, 200.0f},
        {DataType_QINT8, QuantizeMode_MIN_COMBINED, 0, 255, halide_type_of<int8_t>(), -100, 28.0f},
        {DataType_QINT8, QuantizeMode_SCALED, -1, 2, halide_type_of<int8_t>(), 127, 2.0f},
        {DataType_QUINT8, QuantizeMode_SCALED, 0, 255, halide_type_of<uint8_t>(), 51, 51.0f * (255.0f * 0.003921569f)},
        {DataType_QINT16, QuantizeMode_MIN_COMBINED, -1, 1, halide_type_of<int16_t>(), 0,
         fmaf(32768.0f, (float)(2.0 / 65535.0), -1.0f)},
        {DataType_QINT32, QuantizeMode_SCALED, -4, 2, halide_type_of<int32_t>(), 1 << 30, 2.0f},
        // MIN_FIRST with max = min keeps min unrounded.
        {DataType_QUINT8, QuantizeMode_MIN_FIRST, 0.3f, 0.3f, halide_type_of<uint8_t>(), 9, 0.3f},
        {DataType_QUINT8, QuantizeMode_MIN_FIRST, 0.3f, 25.8f, halide_type_of<uint8_t>(), 10,
         fmaf(10.0f, 0.1f, roundf(0.3f / 0.1f) * 0.1f)},
    };
    for (auto& r : rows) {
        auto q = rig.tensor({1}, KVX_DATA_FORMAT_NCHW, r.element);
        auto lo = rig.tensor({1}, KVX_DATA_FORMAT_NCHW);
        auto hi = rig.tensor({1}, KVX_DATA_FORMAT_NCHW);
        auto y = rig.tensor({1}, KVX_DATA_FORMAT_NCHW);
        // q is kept as an int for every element type, and only as many bytes as the element has
        // are copied into the tensor.
        const int bytes = r.element.bytes();
        ::memcpy(q->host<void>(), &r.q, bytes); // little endian: the low bytes
        lo->host<float>()[0] = r.lo;
        hi->host<float>()[0] = r.hi;
        ASSERT_EQ(runOnce(rig, dequantizeOp(r.type, r.mode), {q, lo, hi}, {y}).execute, ERROR_NONE);
        EXPECT_FLOAT_EQ(y->host<float>()[0], r.expected) << "type " << r.type << " mode " << r.mode;
    }
    // Zero point and scale from the parameter.
    auto q = rig.tensor({3}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>());
    auto y = rig.tensor({3}, KVX_DATA_FORMAT_NCHW);
    const int8_t values[3] = {-128, 4, 127};
    ::memcpy(q->host<int8_t>(), values, 3);
    // Only q is passed, as no minimum or maximum is needed in this format. With zero point 4 and
    // scale 0.5 the results are (-128 - 4) * 0.5 = -66, 0 and (127 - 4) * 0.5 = 61.5.
    ASSERT_EQ(runOnce(rig, dequantizeOp(DataType_QINT8, QuantizeMode_MIN_COMBINED, true, 4, 0.5f), {q}, {y}).execute,
              ERROR_NONE);
    EXPECT_EQ(y->host<float>()[0], -66.0f);
    EXPECT_EQ(y->host<float>()[1], 0.0f);
    EXPECT_EQ(y->host<float>()[2], 61.5f);
    // An unknown mode is refused, not reported as success without output;
    // an unquantized type gets no execution.
    auto lo = rig.tensor({1}, KVX_DATA_FORMAT_NCHW), hi = rig.tensor({1}, KVX_DATA_FORMAT_NCHW);
    // The type is fine here, so creation succeeds and the mode is turned down at resize. The
    // unquantized type in the next check is already turned down at creation.
    EXPECT_EQ(runOnce(rig, dequantizeOp(DataType_QINT8, (QuantizeMode)5), {q, lo, hi}, {y}).resize,
              ERROR_NOT_SUPPORTED);
    EXPECT_EQ(runOnce(rig, dequantizeOp(DataType_INT8, QuantizeMode_MIN_COMBINED), {q, lo, hi}, {y}).create,
              ERROR_NOT_SUPPORTED);
    // Levels wider than the input's elements would be read past its end.
    for (auto type : {DataType_QUINT16, DataType_QINT16, DataType_QINT32, DataType_QUINT8}) {
        SCOPED_TRACE(EnumNameDataType(type));
        std::string log = kvxtest::captureLog([&] {
            EXPECT_EQ(runOnce(rig, dequantizeOp(type, QuantizeMode_MIN_COMBINED), {q, lo, hi}, {y}).create,
                      ERROR_NOT_SUPPORTED);
        });
        EXPECT_NE(log.find("Dequantize : its input holds 8-bit elements"), std::string::npos) << log;
    }
}

// x -> FloatToInt8 (channel scales) -> Int8ToFloat (scale 1) -> y, through a
// session: inputs of every rank and layout reach the executions in packed
// blocks or, below two dimensions, as plain elements.
TEST_P(Quantize, ChannelScalesOverInputsOfEveryRankAndLayout) {
    struct Row {
        std::vector<int> dims;
        KVX_DATA_FORMAT format;
    } rows[] = {
        {{4096}, KVX_DATA_FORMAT_NC4HW4}, {{9}, KVX_DATA_FORMAT_NCHW},      {{5, 7}, KVX_DATA_FORMAT_NCHW},
        {{5, 7}, KVX_DATA_FORMAT_NC4HW4}, {{3, 6, 5}, KVX_DATA_FORMAT_NCHW}, {{2, 7, 3, 2}, KVX_DATA_FORMAT_NCHW},
        {{3}, KVX_DATA_FORMAT_NC4HW4},
    };
    // Seven scales cover the largest channel count among the rows; {3, 6, 5} uses the first six,
    // and inputs below two dimensions use only the first.
    const std::vector<float> scales = {1.0f, 2.0f, 3.0f, 0.5f, 0.25f, 4.0f, 1.5f};
    for (auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.dims) + " format " + std::to_string((int)r.format));
        size_t count = 1;
        for (int d : r.dims) {
            count *= (size_t)d;
        }
        std::vector<float> values(count);
        for (size_t i = 0; i < count; ++i) {
            values[i] = (float)((int)(i % 23) - 11) * 0.75f;
        }
        kvxtest::NetBuilder b;
        const int x = b.tensor("x"), q = b.tensor("q"), y = b.tensor("y");
        Int8QuantParamT to;
        to.tensorScale = scales;
        to.zeroPoint = 2;
        Int8QuantParamT back;
        // Scale 1 and zero point 0 turn each level into the same number as a float, so y shows the
        // contents of q directly.
        back.tensorScale = {1.0f};
        back.zeroPoint = 0;
        b.add(kvxtest::makeOp(OpType_FloatToInt8, {x}, {q}, to, "quant"));
        b.add(kvxtest::makeOp(OpType_Int8ToFloat, {q}, {y}, back, "dequant"));
        InputParamT input;
        input.dims = r.dims;
        input.dataType = DataType_FLOAT;
        input.dataFormat = r.format;
        b.add(kvxtest::makeOp(OpType_Input, {}, {x}, std::move(input), "x"));
        b.output("y");
        // The channel of element i: axis 1 (plain NCHW order), none below two dimensions.
        size_t inner = 1;
        for (size_t d = 2; d < r.dims.size(); ++d) {
            inner *= (size_t)r.dims[d];
        }
        std::vector<float> levels(count);
        for (size_t i = 0; i < count; ++i) {
            // For {2, 7, 3, 2} inner is 6, so element 50 lies in channel 50 / 6 % 7 = 1. Its value
            // is (4 - 11) * 0.75 = -5.25, times 2 plus 2 is -8.5, and the level is -9.
            const size_t c = r.dims.size() < 2 ? 0 : i / inner % (size_t)r.dims[1];
            const float v = values[i] * scales[c] + 2.0f;
            const float rounded = v < 0 ? -floorf(-v + 0.5f) : floorf(v + 0.5f);
            levels[i] = std::max(-128.0f, std::min(127.0f, rounded));
        }
        // The allocation sweep over the small four-dimension row.
        auto h = kvxtest::OpHarness::ofModel(b.finish());
        h.input("x", r.dims, values).output("y").threads({GetParam()}).sweep(r.dims.size() == 4);
        h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            // The output must come back in the declared shape and in plain element order, whatever
            // packing was used between the two operators.
            ASSERT_EQ(r.dims, outputs[0].shape);
            const auto y = outputs[0].values<float>();
            ASSERT_EQ(count, y.size());
            for (size_t i = 0; i < count; ++i) {
                ASSERT_EQ(levels[i], y[i]) << i; // as numbers: level 0 may be -0 or +0
            }
        });
    }
}

// The dynamic quantization and a dequantization through sessions, where every
// allocation of theirs is failed in turn as well.
TEST(QuantizeThroughInterpreter, DynamicQuantAndDequantize) {
    // Values and results match the first row of the direct DynamicQuant test, so a difference here
    // points to the session path and not to the arithmetic.
    kvxtest::OpHarness dynamic(OpType_DynamicQuant);
    dynamic.input("x", {3}, std::vector<float>{-1, 0, 3}).output("y").output("scale").output("zero");
    dynamic.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
        ASSERT_EQ(3u, outputs.size());
        EXPECT_EQ((std::vector<int8_t>{-128, -64, 127}), outputs[0].values<int8_t>());
        ASSERT_EQ(1u, outputs[1].values<float>().size());
        EXPECT_FLOAT_EQ(4 * 0.003921569f, outputs[1].values<float>()[0]);
        EXPECT_EQ((std::vector<float>{-64}), outputs[2].values<float>());
    });
    auto op = dequantizeOp(DataType_QUINT8, QuantizeMode_MIN_COMBINED);
    // The harness is built from a pointer into the builder's buffer, so the builder stays in scope
    // until the check is done.
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    kvxtest::OpHarness dequantize(flatbuffers::GetRoot<Op>(builder.GetBufferPointer()));
    dequantize.input("q", {4}, std::vector<uint8_t>{0, 1, 200, 255})
        .input("lo", {1}, std::vector<float>{0})
        .input("hi", {1}, std::vector<float>{255})
        .output("y");
    // A range of 0 to 255 over 255 steps has a step of 1, so each unsigned level comes back as its
    // own value.
    dequantize.check({kvxtest::HostTensor::of("y", {4}, std::vector<float>{0, 1, 200, 255})});
}

// Each parameterized test runs once on a single thread and once with four, with the same expected
// results.
INSTANTIATE_TEST_SUITE_P(Threads, Quantize, testing::Values(1, 4));

} // namespace
