#include <math.h>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "OneOpNet.hpp"
#include "OpRunHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

kvxtest::OpPtr intConst(kvxtest::NetBuilder& b, const std::string& name, std::vector<int> dims,
                        std::vector<int> values) {
    BlobT blob;
    blob.dims = std::move(dims);
    blob.dataType = DataType_INT32;
    blob.int32s = std::move(values);
    return kvxtest::makeOp(OpType_Const, {}, {b.tensor(name)}, std::move(blob), name);
}

kvxtest::OpPtr floatConst(kvxtest::NetBuilder& b, const std::string& name, std::vector<float> values) {
    const int count = (int)values.size();
    return kvxtest::makeConst(b.tensor(name), {count}, std::move(values), name);
}

RunResult linSpace(float start, float stop, int num) {
    kvxtest::NetBuilder b;
    b.add(intConst(b, "num", {1}, {num}));
    auto op = kvxtest::makeOp(OpType_LinSpace, {b.tensor("start"), b.tensor("stop"), b.tensor("num")}, {b.tensor("y")},
                              "y");
    std::vector<Feed> feeds{floatFeed("start", {1}, {start}), floatFeed("stop", {1}, {stop})};
    return runNet(oneOpNet(b, feeds, std::move(op), "y"), feeds, "y", 1);
}

TEST(LinSpace, ExactEndsAndFusedInnerValues) {
    auto five = linSpace(0.0f, 1.0f, 5);
    ASSERT_EQ(ERROR_NONE, five.code);
    EXPECT_EQ((std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}), five.floats);
    auto one = linSpace(3.0f, 7.0f, 1);
    EXPECT_EQ((std::vector<float>{3}), one.floats);
    // Inner values are start + step * i in one rounding; the last is stop exactly.
    auto odd = linSpace(0.1f, 0.7f, 7);
    ASSERT_EQ(7u, odd.floats.size());
    const float step = (0.7f - 0.1f) / 6.0f;
    for (int i = 1; i < 6; ++i) {
        EXPECT_EQ(fmaf(step, (float)i, 0.1f), odd.floats[i]) << i;
    }
    EXPECT_EQ(0.7f, odd.floats[6]);
}

TEST(Range, IntWrapsAndFloatFollowsItsBlocks) {
    {
        kvxtest::NetBuilder b;
        b.add(intConst(b, "start", {1}, {3}));
        b.add(intConst(b, "limit", {1}, {-5}));
        b.add(intConst(b, "delta", {1}, {-2}));
        auto op = kvxtest::makeOp(OpType_Range, {b.tensor("start"), b.tensor("limit"), b.tensor("delta")},
                                  {b.tensor("y")}, "y");
        auto r = runNet(oneOpNet(b, {}, std::move(op), "y"), {}, "y", 1);
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ((std::vector<int32_t>{3, 1, -1, -3}), r.ints);
    }
    // 20 values: two blocks of 8 (lanes 0-3 step by two additions of 4 delta,
    // lanes 4-7 add 4 delta once) then 4 values from one fused multiply-add.
    kvxtest::NetBuilder b;
    b.add(floatConst(b, "start", {0.0f}));
    b.add(floatConst(b, "limit", {2.0f}));
    b.add(floatConst(b, "delta", {0.1f}));
    auto op = kvxtest::makeOp(OpType_Range, {b.tensor("start"), b.tensor("limit"), b.tensor("delta")},
                              {b.tensor("y")}, "y");
    auto r = runNet(oneOpNet(b, {}, std::move(op), "y"), {}, "y", 1);
    ASSERT_EQ(ERROR_NONE, r.code);
    ASSERT_EQ(20u, r.floats.size());
    const float d = 0.1f, d4 = 4.0f * d;
    std::vector<float> expect(20);
    float lanes[4];
    for (int k = 0; k < 4; ++k) lanes[k] = fmaf((float)k, d, 0.0f);
    for (int blk = 0; blk < 2; ++blk) {
        if (blk == 1) {
            for (auto& l : lanes) l = (l + d4) + d4;
        }
        for (int k = 0; k < 4; ++k) {
            expect[blk * 8 + k] = lanes[k];
            expect[blk * 8 + 4 + k] = lanes[k] + d4;
        }
    }
    float v = fmaf(16.0f, d, 0.0f);
    for (int i = 16; i < 20; ++i, v += d) expect[i] = v;
    EXPECT_EQ(expect, r.floats);
}

TEST(Range, UnsignedInputGetsNoExecution) {
    Rig rig(1);
    auto start = rig.tensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint32_t>());
    auto out = rig.tensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint32_t>());
    OpBuffer op(OpType_Range);
    std::unique_ptr<Execution> e(rig.backend->onCreate({start, start, start}, {out}, op.op()));
    EXPECT_EQ(nullptr, e);
}

RunResult oneHot(std::vector<int> indexes, std::vector<int> dims, int depth, int axis, int threads = 1) {
    kvxtest::NetBuilder b;
    b.add(intConst(b, "depth", {1}, {depth}));
    b.add(floatConst(b, "on", {1.0f}));
    b.add(floatConst(b, "off", {-1.0f}));
    OneHotParamT param;
    param.axis = axis;
    auto op = kvxtest::makeOp(OpType_OneHot, {b.tensor("idx"), b.tensor("depth"), b.tensor("on"), b.tensor("off")},
                              {b.tensor("y")}, param, "y");
    std::vector<Feed> feeds{intFeed("idx", dims, indexes)};
    return runNet(oneOpNet(b, feeds, std::move(op), "y"), feeds, "y", threads);
}

TEST(OneHot, RowsOutOfRangeAreAllOff) {
    auto last = oneHot({0, 2, 5, -1}, {4}, 3, -1);
    ASSERT_EQ(ERROR_NONE, last.code);
    EXPECT_EQ((std::vector<int>{4, 3}), last.shape);
    EXPECT_EQ((std::vector<float>{1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1}), last.floats);
    // Axis 0 puts the depth first: output [d][i].
    auto first = oneHot({1, 0}, {2}, 2, 0);
    ASSERT_EQ(ERROR_NONE, first.code);
    EXPECT_EQ((std::vector<float>{-1, 1, 1, -1}), first.floats);
}

TEST(OneHot, OnValueOf64BitsIsNotSupported) {
    Rig rig(1);
    auto idx = rig.tensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    auto depth = rig.tensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    auto on = rig.tensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int64_t>());
    auto out = rig.tensor({2, 2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int64_t>());
    depth->host<int32_t>()[0] = 2;
    OpBuffer op(OpType_OneHot);
    // Refused at creation: the on value and the output are not 32-bit words.
    DirectRun run;
    EXPECT_EQ(kvxtest::captureLog([&] { run = runDirect(rig, op.op(), {idx, depth, on, on}, {out}); }),
              "Can't create OneHot : its input 2 is int64, a type its CPU execution does not take\n");
    EXPECT_EQ(run.execution, nullptr);
}

std::vector<float> bandPart(int rows, int cols, int lower, int upper, const std::vector<float>& x, int batch = 1) {
    kvxtest::NetBuilder b;
    b.add(intConst(b, "lo", {1}, {lower}));
    b.add(intConst(b, "up", {1}, {upper}));
    auto op = kvxtest::makeOp(OpType_MatrixBandPart, {b.tensor("x"), b.tensor("lo"), b.tensor("up")}, {b.tensor("y")},
                              "y");
    std::vector<Feed> feeds{floatFeed("x", {batch, rows, cols}, x)};
    auto r = runNet(oneOpNet(b, feeds, std::move(op), "y"), feeds, "y", 1);
    EXPECT_EQ(ERROR_NONE, r.code);
    return r.floats;
}

TEST(MatrixBandPart, KeepsTrianglesAndBands) {
    std::vector<float> x9{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ((std::vector<float>{1, 2, 3, 0, 5, 6, 0, 0, 9}), bandPart(3, 3, 0, -1, x9));
    EXPECT_EQ((std::vector<float>{1, 0, 0, 0, 5, 0, 0, 0, 9}), bandPart(3, 3, 0, 0, x9));
    // Two 4x4 matrices, the three central diagonals; a NaN outside the band stays NaN.
    std::vector<float> x32(32, 1.0f);
    x32[16 + 3] = NAN;
    auto y = bandPart(4, 4, 1, 1, x32, 2);
    ASSERT_EQ(32u, y.size());
    for (int m = 0; m < 2; ++m) {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                const float v = y[m * 16 + r * 4 + c];
                if (m == 1 && r == 0 && c == 3) {
                    EXPECT_TRUE(isnan(v));
                } else {
                    EXPECT_EQ(abs(r - c) <= 1 ? 1.0f : 0.0f, v) << m << r << c;
                }
            }
        }
    }
}

RunResult random(OpType type, int seed, int seed2, float low, float high, int count) {
    kvxtest::NetBuilder b;
    b.add(intConst(b, "shape", {1}, {count}));
    RandomUniformParamT param;
    param.seed = seed;
    param.seed2 = seed2;
    param.low = low;
    param.high = high;
    auto op = kvxtest::makeOp(type, {b.tensor("shape")}, {b.tensor("y")}, param, "y");
    // runNet runs twice and requires identical outputs.
    return runNet(oneOpNet(b, {}, std::move(op), "y"), {}, "y", 1);
}

TEST(Random, SequencesAreFixedBySeedChoiceOnly) {
    auto standard = random(OpType_RandomUniform, 0, 0, 0.0f, 1.0f, 5);
    ASSERT_EQ(ERROR_NONE, standard.code);
    ASSERT_EQ(5u, standard.floats.size());
    EXPECT_EQ(48270.0f * 4.656612873077392578125e-10f, standard.floats[0]);
    EXPECT_NEAR(2.2477e-05, standard.floats[0], 1e-9);
    auto twister = random(OpType_RandomUniform, 5, 0, -2.0f, 2.0f, 5);
    ASSERT_EQ(ERROR_NONE, twister.code);
    std::mt19937 gen(1);
    EXPECT_EQ(fmaf(4.0f * 2.3283064365386962890625e-10f, (float)gen(), -2.0f), twister.floats[0]);
    EXPECT_EQ(twister.floats, random(OpType_RandomUniform, 7, 9, -2.0f, 2.0f, 5).floats);
    for (float v : twister.floats) {
        EXPECT_TRUE(v >= -2.0f && v < 2.0f) << v;
    }
}

TEST(Random, NormalPairsAndDegenerateDeviation) {
    // High is the deviation: 0 gives the mean everywhere.
    auto flat = random(OpType_RandomNormal, 0, 0, 3.5f, 0.0f, 7);
    ASSERT_EQ(ERROR_NONE, flat.code);
    EXPECT_EQ(std::vector<float>(7, 3.5f), flat.floats);
    // An odd count takes the first value of the last pair only: a prefix of the even run.
    auto odd = random(OpType_RandomNormal, 1, 0, 0.0f, 1.0f, 5);
    auto even = random(OpType_RandomNormal, 1, 0, 0.0f, 1.0f, 6);
    ASSERT_EQ(5u, odd.floats.size());
    ASSERT_EQ(6u, even.floats.size());
    EXPECT_EQ(odd.floats, std::vector<float>(even.floats.begin(), even.floats.begin() + 5));
    // The polar method by hand for the first pair of the minimal standard generator.
    std::minstd_rand gen(1);
    float u1, u2, s;
    do {
        u1 = fmaf((float)(gen() - 1), 9.31322574615478515625e-10f, -1.0f);
        u2 = fmaf((float)(gen() - 1), 9.31322574615478515625e-10f, -1.0f);
        s = fmaf(u2, u2, u1 * u1);
    } while (s > 1.0f || s == 0.0f);
    const float f = sqrtf(-2.0f * logf(s) / s);
    auto standard = random(OpType_RandomNormal, 0, 0, 1.0f, 2.0f, 2);
    ASSERT_EQ(2u, standard.floats.size());
    EXPECT_EQ(fmaf(2.0f, u1 * f, 1.0f), standard.floats[0]);
    EXPECT_EQ(fmaf(2.0f, u2 * f, 1.0f), standard.floats[1]);
}

RunResult histogram(const Feed& x, int bins, int minValue, int maxValue, int channel) {
    kvxtest::NetBuilder b;
    ArgMaxParamT param;
    param.withValues = bins;
    param.topK = maxValue;
    param.axis = channel;
    param.uniformThreshold = minValue;
    auto op = kvxtest::makeOp(OpType_Histogram, {b.tensor(x.name)}, {b.tensor("y")}, param, "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", 1);
}

TEST(Histogram, BinsEndsAndChannels) {
    struct Case {
        Feed x;
        int bins, minValue, maxValue, channel;
        std::vector<float> expect;
    };
    const std::vector<Case> cases = {
        // max falls into the last bin; out-of-range values are not counted
        {floatFeed("x", {6}, {0, 1, 2.5f, 4, -0.5f, 4.5f}), 4, 0, 4, -1, {1, 1, 1, 1}},
        {intFeed("x", {5}, {0, 1, 2, 3, 4}), 2, 0, 4, -1, {2, 3}},
        // min > max counts nothing
        {floatFeed("x", {3}, {1, 2, 3}), 2, 3, 1, -1, {0, 0}},
        // a channel past the last extent counts the last channel
        {floatFeed("x", {3, 2}, {0, 3, 0, 3, 0, 1}), 2, 0, 3, 9, {1, 2}},
        {floatFeed("x", {3, 2}, {0, 3, 0, 3, 0, 1}), 2, 0, 3, 0, {3, 0}},
        // a range of one value counts it into the first bin
        {intFeed("x", {4}, {2, 2, 3, 1}), 3, 2, 2, -1, {2, 0, 0}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto r = histogram(cases[i].x, cases[i].bins, cases[i].minValue, cases[i].maxValue, cases[i].channel);
        ASSERT_EQ(ERROR_NONE, r.code) << i;
        EXPECT_EQ(cases[i].expect, r.floats) << "case " << i;
    }
}

TEST(Histogram, BytesAreClampedToTheirRangeAndOtherTypesRefused) {
    Rig rig(1);
    auto bytes = rig.tensor({6}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint8_t>());
    const uint8_t values[6] = {0, 0, 255, 128, 3, 200};
    ::memcpy(bytes->host<uint8_t>(), values, 6);
    auto out = rig.tensor({2}, KVX_DATA_FORMAT_NCHW);
    // min -5 counts from 0 and max 300 up to 255; several values share a bin.
    OpBuffer wide(OpType_Histogram, "h", OpParameter_ArgMaxParam, [](flatbuffers::FlatBufferBuilder& f) {
        return CreateArgMaxParam(f, 2, 300, -1, -5).Union();
    });
    auto run = runDirect(rig, wide.op(), {bytes}, {out});
    ASSERT_EQ(ERROR_NONE, run.execute);
    // alpha = 2 / 305: 0..147 in bin 0, 148..255 in bin 1
    EXPECT_EQ(4.0f, out->host<float>()[0]);
    EXPECT_EQ(2.0f, out->host<float>()[1]);
    auto halves = rig.tensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int16_t>());
    DirectRun refused;
    EXPECT_EQ(kvxtest::captureLog([&] { refused = runDirect(rig, wide.op(), {halves}, {out}); }),
              "Can't create Histogram h: its input 0 is int16, a type its CPU execution does not take\n");
    EXPECT_EQ(refused.execution, nullptr);
}

} // namespace
