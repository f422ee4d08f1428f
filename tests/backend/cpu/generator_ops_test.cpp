/*
 * Tests operators that generate or count values: LinSpace, Range, OneHot, MatrixBandPart, the
 * random generators and Histogram. Small builders return a configured harness; a test then checks
 * it against a written-out tensor, or goes through eachRun when the outputs need a closer look.
 * Rig with onCreate or runDirect serves the cases about refused types and byte input. Many
 * expected floats are compared for equality, so they are computed with the same fused steps and in
 * the same order as the operator is expected to use.
 */
#include <math.h>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

using Outputs = std::vector<HostTensor>;
using Inspect = std::function<void(const Outputs&)>;

// Runs `h` under every configuration and hands each run's outputs to `inspect`.
void eachRun(const OpHarness& h, const Inspect& inspect) {
    // An ASSERT inside `inspect` leaves only that callback, so the remaining runs are still
    // inspected.
    h.forEachRun([&](const kvxtest::HarnessRun&, const Outputs& outputs) { inspect(outputs); });
}

OpHarness linSpace(float start, float stop, int num) {
    OpHarness h(OpType_LinSpace);
    h.input("start", {1}, std::vector<float>{start})
        .input("stop", {1}, std::vector<float>{stop})
        .constant("num", {1}, std::vector<int32_t>{num})
        .output("y");
    return h;
}

TEST(LinSpace, ExactEndsAndFusedInnerValues) {
    linSpace(0.0f, 1.0f, 5).check({HostTensor::of("y", {5}, std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1})});
    // With one value the result is the start; a step divided by num - 1 would divide by zero.
    linSpace(3.0f, 7.0f, 1).sweep(false).check({HostTensor::of("y", {1}, std::vector<float>{3})});
    // Inner values are start + step * i in one rounding; the last is stop exactly.
    eachRun(linSpace(0.1f, 0.7f, 7).sweep(false), [](const Outputs& outputs) {
        auto odd = outputs[0].values<float>();
        ASSERT_EQ(7u, odd.size());
        // The step is computed in float and divided by num - 1 = 6. Using double here would change
        // the last bits that the equality below compares.
        const float step = (0.7f - 0.1f) / 6.0f;
        for (int i = 1; i < 6; ++i) {
            EXPECT_EQ(fmaf(step, (float)i, 0.1f), odd[i]) << i;
        }
        // The end is compared on its own because start + 6 * step need not round to exactly 0.7f.
        EXPECT_EQ(0.7f, odd[6]);
    });
}

TEST(Range, IntWrapsAndFloatFollowsItsBlocks) {
    OpHarness ints(OpType_Range);
    ints.constant("start", {1}, std::vector<int32_t>{3})
        .constant("limit", {1}, std::vector<int32_t>{-5})
        .constant("delta", {1}, std::vector<int32_t>{-2})
        .output("y");
    // The limit is not part of the output: from 3 in steps of -2 the next value after -3 would be
    // -5 itself, so there are 4 values.
    ints.check({HostTensor::of("y", {4}, std::vector<int32_t>{3, 1, -1, -3})});
    // 20 values: two blocks of 8 (lanes 0-3 step by two additions of 4 delta,
    // lanes 4-7 add 4 delta once) then 4 values from one fused multiply-add.
    const float d = 0.1f, d4 = 4.0f * d;
    std::vector<float> expect(20);
    float lanes[4];
    for (int k = 0; k < 4; ++k) lanes[k] = fmaf((float)k, d, 0.0f);
    for (int blk = 0; blk < 2; ++blk) {
        if (blk == 1) {
            // The two additions are rounded separately and must not be merged into one of 8 * d,
            // which could differ in the last bit. Lane 0 goes from 0 over 0.4 to 0.8, the value of
            // element 8.
            for (auto& l : lanes) l = (l + d4) + d4;
        }
        for (int k = 0; k < 4; ++k) {
            // The lanes hold the first half of a block and the second half is derived from them,
            // so for block 1 elements 8 to 11 are the lanes and 12 to 15 the lanes plus 0.4.
            expect[blk * 8 + k] = lanes[k];
            expect[blk * 8 + 4 + k] = lanes[k] + d4;
        }
    }
    // The tail does not continue the lanes. It starts afresh from 16 * d, about 1.6, and then adds
    // d for each element, so its rounding errors build up separately.
    float v = fmaf(16.0f, d, 0.0f);
    for (int i = 16; i < 20; ++i, v += d) expect[i] = v;
    OpHarness floats(OpType_Range);
    floats.constant("start", {1}, std::vector<float>{0.0f})
        .constant("limit", {1}, std::vector<float>{2.0f})
        .constant("delta", {1}, std::vector<float>{d})
        .output("y");
    floats.check({HostTensor::of("y", {20}, expect)});
}

TEST(Range, UnsignedInputGetsNoExecution) {
    Rig rig(1);
    auto start = rig.tensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint32_t>());
    auto out = rig.tensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint32_t>());
    OpBuffer op(OpType_Range);
    // One tensor stands for start, limit and delta, as the test is about the element type;
    // creation itself must return null.
    std::unique_ptr<Execution> e(rig.backend->onCreate({start, start, start}, {out}, op.op()));
    EXPECT_EQ(nullptr, e);
}

// The off value is -1 and not 0, so an element that was written as off differs from memory that
// merely holds zeros.
OpHarness oneHot(std::vector<int> indexes, std::vector<int> dims, int depth, int axis) {
    OneHotParamT param;
    param.axis = axis;
    OpHarness h(OpType_OneHot);
    h.param(std::move(param))
        .input("idx", dims, indexes)
        .constant("depth", {1}, std::vector<int32_t>{depth})
        .constant("on", {1}, std::vector<float>{1.0f})
        .constant("off", {1}, std::vector<float>{-1.0f})
        .output("y");
    return h;
}

TEST(OneHot, RowsOutOfRangeAreAllOff) {
    // Each index gives a row of depth 3. Index 2 sets the last column, while 5 and -1 match no
    // column and leave their rows at -1 throughout.
    oneHot({0, 2, 5, -1}, {4}, 3, -1)
        .check({HostTensor::of("y", {4, 3}, std::vector<float>{1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1})});
    // Axis 0 puts the depth first: output [d][i].
    oneHot({1, 0}, {2}, 2, 0).sweep(false).check({HostTensor::of("y", {2, 2}, std::vector<float>{-1, 1, 1, -1})});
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
    // The `on` tensor is passed for both the on and the off value. The whole log is compared, so
    // exactly this one line must be written.
    EXPECT_EQ(kvxtest::captureLog([&] { run = runDirect(rig, op.op(), {idx, depth, on, on}, {out}); }),
              "Can't create OneHot : its input 2 is int64, a type its CPU execution does not take\n");
    EXPECT_EQ(run.execution, nullptr);
}

// `lower` and `upper` are the numbers of diagonals kept below and above the main one, and -1 keeps
// that whole side: 0 and -1 leave the upper triangle, 0 and 0 the main diagonal.
OpHarness bandPart(int rows, int cols, int lower, int upper, const std::vector<float>& x, int batch = 1) {
    OpHarness h(OpType_MatrixBandPart);
    h.input("x", {batch, rows, cols}, x)
        .constant("lo", {1}, std::vector<int32_t>{lower})
        .constant("up", {1}, std::vector<int32_t>{upper})
        .output("y");
    return h;
}

TEST(MatrixBandPart, KeepsTrianglesAndBands) {
    std::vector<float> x9{1, 2, 3, 4, 5, 6, 7, 8, 9};
    bandPart(3, 3, 0, -1, x9).check({HostTensor::of("y", {1, 3, 3}, std::vector<float>{1, 2, 3, 0, 5, 6, 0, 0, 9})});
    bandPart(3, 3, 0, 0, x9).sweep(false).check(
        {HostTensor::of("y", {1, 3, 3}, std::vector<float>{1, 0, 0, 0, 5, 0, 0, 0, 9})});
    // Two 4x4 matrices, the three central diagonals; a NaN outside the band stays NaN.
    std::vector<float> x32(32, 1.0f);
    // This is row 0, column 3 of the second matrix, three diagonals above the main one. The
    // expected NaN is what a multiplication by 0 gives; storing a plain 0 outside the band would
    // fail the test.
    x32[16 + 3] = NAN;
    eachRun(bandPart(4, 4, 1, 1, x32, 2).sweep(false), [](const Outputs& outputs) {
        auto y = outputs[0].values<float>();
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
    });
}

// The harness runs each session twice and requires identical outputs.
OpHarness random(OpType type, int seed, int seed2, float low, float high, int count) {
    RandomUniformParamT param;
    param.seed = seed;
    param.seed2 = seed2;
    // The two fields serve both generators: for the uniform one they are the bounds, for the
    // normal one `low` is the mean and `high` the deviation.
    param.low = low;
    param.high = high;
    OpHarness h(type);
    h.param(std::move(param)).constant("shape", {1}, std::vector<int32_t>{count}).output("y");
    return h;
}

// The values of the first run (every run must give them).
std::vector<float> randomValues(const OpHarness& h) {
    std::vector<std::vector<float>> runs;
    eachRun(h, [&](const Outputs& outputs) { runs.push_back(outputs[0].values<float>()); });
    for (auto& r : runs) {
        EXPECT_EQ(runs[0], r) << "configurations disagree";
    }
    // If nothing ran the result is empty, which the size assertions of the callers then report.
    return runs.empty() ? std::vector<float>() : runs[0];
}

TEST(Random, SequencesAreFixedBySeedChoiceOnly) {
    auto standard = randomValues(random(OpType_RandomUniform, 0, 0, 0.0f, 1.0f, 5));
    ASSERT_EQ(5u, standard.size());
    // With both seeds 0 the minimal standard generator starts from 1 and first yields 48271. One
    // is subtracted to begin at 0, and the factor is 2^-31.
    EXPECT_EQ(48270.0f * 4.656612873077392578125e-10f, standard[0]);
    EXPECT_NEAR(2.2477e-05, standard[0], 1e-9);
    auto twister = randomValues(random(OpType_RandomUniform, 5, 0, -2.0f, 2.0f, 5).sweep(false));
    ASSERT_EQ(5u, twister.size());
    std::mt19937 gen(1);
    // Nonzero seeds select the Mersenne Twister, started from 1 whatever the seeds are. Its first
    // word 1791095845 scaled by 4 * 2^-32 and moved by -2 gives about -0.332.
    EXPECT_EQ(fmaf(4.0f * 2.3283064365386962890625e-10f, (float)gen(), -2.0f), twister[0]);
    // Seeds 7 and 9 must give the very sequence that 5 and 0 gave.
    EXPECT_EQ(twister, randomValues(random(OpType_RandomUniform, 7, 9, -2.0f, 2.0f, 5).sweep(false)));
    for (float v : twister) {
        EXPECT_TRUE(v >= -2.0f && v < 2.0f) << v;
    }
}

TEST(Random, NormalPairsAndDegenerateDeviation) {
    // High is the deviation: 0 gives the mean everywhere.
    random(OpType_RandomNormal, 0, 0, 3.5f, 0.0f, 7).check({HostTensor::of("y", {7}, std::vector<float>(7, 3.5f))});
    // An odd count takes the first value of the last pair only: a prefix of the even run.
    auto odd = randomValues(random(OpType_RandomNormal, 1, 0, 0.0f, 1.0f, 5).sweep(false));
    auto even = randomValues(random(OpType_RandomNormal, 1, 0, 0.0f, 1.0f, 6).sweep(false));
    ASSERT_EQ(5u, odd.size());
    ASSERT_EQ(6u, even.size());
    EXPECT_EQ(odd, std::vector<float>(even.begin(), even.begin() + 5));
    // The polar method by hand for the first pair of the minimal standard generator.
    std::minstd_rand gen(1);
    float u1, u2, s;
    // Draws points in the square from -1 to 1 until one falls inside the unit circle. The origin
    // is rejected too, because the logarithm and the division by s below need s above 0. The two
    // draws are separate statements, which fixes that u1 comes before u2.
    do {
        u1 = fmaf((float)(gen() - 1), 9.31322574615478515625e-10f, -1.0f);
        u2 = fmaf((float)(gen() - 1), 9.31322574615478515625e-10f, -1.0f);
        // u1 * u1 is rounded first and u2 * u2 is fused onto it; swapping the two could change the
        // last bit of s.
        s = fmaf(u2, u2, u1 * u1);
    } while (s > 1.0f || s == 0.0f);
    // One accepted point gives two values, u1 * f and u2 * f, which are then scaled by the
    // deviation 2 and moved by the mean 1.
    const float f = sqrtf(-2.0f * logf(s) / s);
    random(OpType_RandomNormal, 0, 0, 1.0f, 2.0f, 2)
        .sweep(false)
        .check({HostTensor::of("y", {2}, std::vector<float>{fmaf(2.0f, u1 * f, 1.0f), fmaf(2.0f, u2 * f, 1.0f)})});
}

TEST(Histogram, BinsEndsAndChannels) {
    struct Case {
        std::vector<int> shape;
        std::vector<float> floats;
        std::vector<int32_t> ints; // the input when not empty
        // A channel of -1 counts the whole input; another number picks one position of the last
        // axis.
        int bins, minValue, maxValue, channel;
        std::vector<float> expect;
    };
    // A value's bin is (value - min) * bins / (max - min), rounded down. For the int32 case that
    // is value / 2: 0 and 1 go to bin 0, 2 and 3 to bin 1, and the maximum 4 would be bin 2 but
    // joins the last one.
    const std::vector<Case> cases = {
        // max falls into the last bin; out-of-range values are not counted
        {{6}, {0, 1, 2.5f, 4, -0.5f, 4.5f}, {}, 4, 0, 4, -1, {1, 1, 1, 1}},
        {{5}, {}, {0, 1, 2, 3, 4}, 2, 0, 4, -1, {2, 3}},
        // min > max counts nothing
        {{3}, {1, 2, 3}, {}, 2, 3, 1, -1, {0, 0}},
        // a channel past the last extent counts the last channel
        {{3, 2}, {0, 3, 0, 3, 0, 1}, {}, 2, 0, 3, 9, {1, 2}},
        {{3, 2}, {0, 3, 0, 3, 0, 1}, {}, 2, 0, 3, 0, {3, 0}},
        // a range of one value counts it into the first bin
        {{4}, {}, {2, 2, 3, 1}, 3, 2, 2, -1, {2, 0, 0}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case& c = cases[i];
        ArgMaxParamT param;
        // Histogram borrows the ArgMax parameter, whose field names do not fit: withValues holds
        // the number of bins, topK the maximum, axis the channel and uniformThreshold the minimum.
        param.withValues = c.bins;
        param.topK = c.maxValue;
        param.axis = c.channel;
        param.uniformThreshold = c.minValue;
        OpHarness h(OpType_Histogram);
        h.param(std::move(param));
        if (c.ints.empty()) {
            h.input("x", c.shape, c.floats);
        } else {
            h.input("x", c.shape, c.ints);
        }
        // The float and the int32 input each sweep once.
        h.output("y").sweep(i < 2);
        h.check({HostTensor::of("y", {c.bins}, c.expect)});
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
        // The same borrowed fields in order: 2 bins, maximum 300, channel -1 for the whole input,
        // minimum -5.
        return CreateArgMaxParam(f, 2, 300, -1, -5).Union();
    });
    auto run = runDirect(rig, wide.op(), {bytes}, {out});
    ASSERT_EQ(ERROR_NONE, run.execute);
    // alpha = 2 / 305: 0..147 in bin 0, 148..255 in bin 1
    EXPECT_EQ(4.0f, out->host<float>()[0]);
    // 200 and 255 land here: (255 + 5) * 2 / 305 is about 1.7. The other four bytes, 0, 0, 128 and
    // 3, make up bin 0.
    EXPECT_EQ(2.0f, out->host<float>()[1]);
    auto halves = rig.tensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int16_t>());
    DirectRun refused;
    // The operator is the one that just ran on bytes, so the int16 input is what gets it refused,
    // and this happens at creation.
    EXPECT_EQ(kvxtest::captureLog([&] { refused = runDirect(rig, wide.op(), {halves}, {out}); }),
              "Can't create Histogram h: its input 0 is int16, a type its CPU execution does not take\n");
    EXPECT_EQ(refused.execution, nullptr);
}

} // namespace
