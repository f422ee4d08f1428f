/*
 * Tests 2-D pooling on float and 8-bit tensors against references that walk each window cell by
 * cell, and against small results worked out by hand. The table of float cases runs as one-op
 * models through OpHarness; the other tests build an op in a flatbuffer and use it straight on a
 * Rig, which also reaches the index output of max pooling. Both references share one Window
 * description, whose mode picks the divisor of an average and must be worked out from count type
 * and padding before the call. The last test covers ops that must be rejected when created.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Kernel, stride and leading pad per axis, in input cells. mode matters only for averages; a max
// ignores it.
struct Window {
    int kX, kY, sX, sY, pX, pY;
    int mode; // divisor rule of average pooling: 1 padding counts, 2 inside cells only
};

// Plain pooling of NCHW planes. Max reads every window position, a border one
// at the nearest edge row or column; average sums the inside positions.
std::vector<double> reference(const std::vector<float>& x, int planes, int H, int W, int OH, int OW, bool avg,
                              const Window& w) {
    std::vector<double> y((size_t)planes * OH * OW);
    for (int p = 0; p < planes; ++p) {
        for (int oy = 0; oy < OH; ++oy) {
            for (int ox = 0; ox < OW; ++ox) {
                const int ix = ox * w.sX - w.pX, iy = oy * w.sY - w.pY;
                double sum = 0.0, best = -INFINITY;
                int cells = 0;
                for (int yy = iy; yy < iy + w.kY; ++yy) {
                    for (int xx = ix; xx < ix + w.kX; ++xx) {
                        // Clamping lets a max see a real cell even in a window made of padding:
                        // with pad 3 and kernel 2 the first window spans -3 and -2, and both read
                        // column 0. The sum below uses the unclamped position and skips it when
                        // outside.
                        const int cy = std::min(std::max(yy, 0), H - 1), cx = std::min(std::max(xx, 0), W - 1);
                        best = std::max(best, (double)x[((size_t)p * H + cy) * W + cx]);
                        if (yy < 0 || yy >= H || xx < 0 || xx >= W) {
                            continue;
                        }
                        sum += x[((size_t)p * H + yy) * W + xx];
                        ++cells;
                    }
                }
                double value = best;
                if (avg) {
                    // Mode 1 counts padding but cuts the window where the far padding ends: W = 5,
                    // pad 1 and kernel 3 at ix = 4 count min(7, 6) - 4 = 2 columns. A 3x3 corner
                    // window with pad 1 divides by 9 in mode 1 and by 4 in mode 2.
                    const long d = w.mode == 1 ? (long)(std::min(ix + w.kX, W + w.pX) - ix) *
                                                     (std::min(iy + w.kY, H + w.pY) - iy)
                                               : cells;
                    // A window without inside cells has divisor 0 in mode 2; it yields 0 instead
                    // of a division by zero.
                    value = d > 0 ? sum / d : 0.0;
                }
                y[((size_t)p * OH + oy) * OW + ox] = value;
            }
        }
    }
    return y;
}

// One row of the table below. k, s and pad hold for both axes, padList passes the pads as a list
// as well, and a countType of 0 leaves the divisor rule to the padding.
struct PoolCase {
    const char* what;
    PoolType type;
    PadMode padType;
    int k, s, pad;
    bool global, padList;
    int countType;
    int H, W;
};

TEST(PoolingThroughInterpreter, MatchesAPlainReference) {
    const PoolCase cases[] = {
        {"max 3x3 s2 pad 1", PoolType_MAXPOOL, PadMode_EXPLICIT, 3, 2, 1, false, false, 0, 7, 9},
        {"avg corners, padding counted", PoolType_AVEPOOL, PadMode_EXPLICIT, 3, 1, 1, false, false, 0, 5, 6},
        {"avg corners, pad list: inside cells", PoolType_AVEPOOL, PadMode_EXPLICIT, 3, 1, 1, false, true, 0, 5, 6},
        {"avg count type 2", PoolType_AVEPOOL, PadMode_EXPLICIT, 3, 2, 1, false, false, 2, 6, 5},
        {"avg same", PoolType_AVEPOOL, PadMode_SAME, 3, 2, 0, false, false, 0, 5, 7},
        {"max same", PoolType_MAXPOOL, PadMode_SAME, 2, 3, 0, false, false, 0, 7, 7},
        {"avg valid", PoolType_AVEPOOL, PadMode_VALID, 2, 2, 0, false, false, 0, 5, 5},
        {"max global", PoolType_MAXPOOL, PadMode_EXPLICIT, 2, 2, 0, true, false, 0, 7, 5},
        {"avg global", PoolType_AVEPOOL, PadMode_EXPLICIT, 2, 2, 0, true, false, 0, 7, 5},
        {"max padding-only windows", PoolType_MAXPOOL, PadMode_EXPLICIT, 2, 2, 3, false, false, 0, 4, 4},
        {"avg padding-only windows", PoolType_AVEPOOL, PadMode_EXPLICIT, 2, 2, 3, false, true, 0, 4, 4},
    };
    const int N = 2, C = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PoolingParamT p;
        p.type     = c.type;
        p.padType  = c.padType;
        p.kernelX  = p.kernelY = c.k;
        p.strideX  = p.strideY = c.s;
        p.padX     = p.padY = c.pad;
        p.isGlobal = c.global;
        p.countType = (int8_t)c.countType;
        if (c.padList) {
            p.pads = {c.pad, c.pad, c.pad, c.pad};
        }
        auto x = pseudoRandom((size_t)N * C * c.H * c.W, 11, 8.0f);
        kvxtest::OpHarness h(OpType_Pooling);
        // The allocation sweep once for max and once for average pooling.
        h.input("x", {N, C, c.H, c.W}, x).param(p).output("y").sweep(&c - cases < 2);
        h.forEachRun([&](const kvxtest::HarnessRun& run, const std::vector<kvxtest::HostTensor>& outputs) {
            SCOPED_TRACE(::testing::Message() << run.threads << " threads, kernels " << run.kernels);
            const auto& shape = outputs[0].shape;
            auto y            = outputs[0].values<float>();
            ASSERT_EQ(4u, shape.size());
            const int OH = shape[2], OW = shape[3];
            Window w{c.k, c.k, c.s, c.s, c.pad, c.pad, 1};
            if (c.global) {
                // A global pooling is one window the size of the input; the case's kernel and
                // stride of 2 play no part. The window lies wholly inside, so for 7x5 either
                // divisor rule gives 35.
                w = Window{c.W, c.H, c.W, c.H, 0, 0, 1};
                ASSERT_EQ(1, OH);
                ASSERT_EQ(1, OW);
            } else if (c.padType == PadMode_SAME) {
                // The leading pad is half of what the windows need beyond the input, rounded down,
                // so an odd cell goes to the far side: 7 cells, kernel 2, stride 3 and 3 outputs
                // need 1 more, giving a leading pad of 0.
                w.pX = std::max(0, (OW - 1) * c.s + c.k - c.W) / 2;
                w.pY = std::max(0, (OH - 1) * c.s + c.k - c.H) / 2;
            }
            const int padType = c.padType != PadMode_EXPLICIT ? (int)c.padType : (c.padList ? 1 : 0);
            // A nonzero count type wins. Otherwise a nonzero pad type, which a pad list also
            // produces on the line above, means inside cells only, and zero means padding counts.
            w.mode            = c.countType != 0 ? c.countType : (padType != 0 ? 2 : 1);
            auto expected     = reference(x, N * C, c.H, c.W, OH, OW, c.type == PoolType_AVEPOOL, w);
            ASSERT_EQ(expected.size(), y.size());
            for (size_t i = 0; i < y.size(); ++i) {
                // Infinity minus infinity is NaN, which no tolerance accepts, so infinite values
                // are compared for equality.
                if (std::isinf(expected[i])) {
                    ASSERT_EQ(expected[i], y[i]) << "element " << i;
                } else {
                    ASSERT_NEAR(expected[i], y[i], 1e-5) << "element " << i;
                }
            }
        });
    }
}

// Max pooling with padding along the width only. On a 2x4 input it gives (2 - 2) + 1 = 1 row and
// (4 + 2 * 2 - 2) + 1 = 7 columns, the output shape used by the index test.
flatbuffers::Offset<void> maxPool2x2(flatbuffers::FlatBufferBuilder& b) {
    PoolingParamBuilder p(b);
    p.add_kernelX(2);
    p.add_kernelY(2);
    p.add_strideX(1);
    p.add_strideY(1);
    p.add_padX(2);
    p.add_padY(0);
    p.add_type(PoolType_MAXPOOL);
    return p.Finish().Union();
}

flatbuffers::Offset<void> avgPool3x3(flatbuffers::FlatBufferBuilder& b) {
    PoolingParamBuilder p(b);
    p.add_kernelX(3);
    p.add_kernelY(3);
    p.add_strideX(1);
    p.add_strideY(1);
    p.add_padX(1);
    p.add_padY(1);
    p.add_type(PoolType_AVEPOOL);
    return p.Finish().Union();
}

// Covers max pooling with a second output holding the position of each maximum, counted as row * 4
// + column inside the channel's plane. Window columns start at -2 to 4, so the first and the last
// window lie wholly in the padding.
TEST(CPUPooling, MaxWithIndexAndValuesBelowTwoToTheTwentyFour) {
    // One row [5, 7, 7, 2] and a second of large negatives; a 2x2 window with
    // pad 2 on the left: the first two outputs see only padding.
    for (int threads : {1, 3}) {
        Rig rig(threads);
        auto in    = rig.tensor({1, 6, 2, 4}, KVX_DATA_FORMAT_NC4HW4);
        auto out   = rig.tensor({1, 6, 1, 7}, KVX_DATA_FORMAT_NC4HW4);
        auto index = rig.tensor({1, 6, 1, 7}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int32_t>());
        std::vector<float> x;
        for (int c = 0; c < 6; ++c) {
            for (float v : {5.0f, 7.0f, 7.0f, 2.0f}) {
                x.push_back(v - 1e8f * (float)(c % 2));
            }
            for (int i = 0; i < 4; ++i) {
                // Floats of this size are 2 apart, so steps of 4 stay exact and distinct:
                // -30000000, -30000004, -30000008, -30000012.
                x.push_back(-3e7f - (float)i * 4.0f);
            }
        }
        setLogical(in, x);
        OpBuffer op(OpType_Pooling, "p", OpParameter_PoolingParam, maxPool2x2);
        auto run = runDirect(rig, op.op(), {in}, {out, index});
        ASSERT_NE(nullptr, run.execution);
        ASSERT_EQ(ERROR_NONE, run.execute);
        auto values  = logical<float>(out);
        auto indices = logical<int32_t>(index);
        // Even channels: row 0 wins; odd channels: row 1 (all below -2^24) wins.
        // A window wholly in the padding gives -2^24 at index 0.
        const float none = -16777216.0f;
        const std::vector<float> even{none, 5, 7, 7, 7, 2, none};
        const std::vector<float> odd{none, -3e7f, -3e7f, -3e7f - 4, -3e7f - 8, -3e7f - 12, none};
        // In the window over columns 1 and 2 both cells of row 0 hold 7, and the index of the
        // first, 1, is expected. In odd channels the winners sit in row 1, hence indices from 4
        // up.
        const std::vector<int32_t> evenAt{0, 0, 1, 1, 2, 3, 0};
        const std::vector<int32_t> oddAt{0, 4, 4, 5, 6, 7, 0};
        for (int c = 0; c < 6; ++c) {
            EXPECT_EQ(c % 2 ? odd : even, std::vector<float>(values.begin() + c * 7, values.begin() + c * 7 + 7));
            EXPECT_EQ(c % 2 ? oddAt : evenAt,
                      std::vector<int32_t>(indices.begin() + c * 7, indices.begin() + c * 7 + 7));
        }
        // Plain max pooling gives the same values except where a window lies
        // wholly in the padding: there it reads the nearest edge column.
        auto plain = rig.tensor({1, 6, 1, 7}, KVX_DATA_FORMAT_NC4HW4);
        auto second = runDirect(rig, op.op(), {in}, {plain});
        ASSERT_EQ(ERROR_NONE, second.execute);
        auto clamped = logical<float>(plain);
        for (int c = 0; c < 6; ++c) {
            auto expect  = c % 2 ? odd : even;
            // The first window, columns -2 and -1, clamps to column 0 and the last, columns 4 and
            // 5, to column 3. The larger of the two rows is then 5 and 2 in even channels, -3e7
            // and -3e7 - 12 in odd ones.
            expect.front() = c % 2 ? -3e7f : 5.0f;
            expect.back()  = c % 2 ? -3e7f - 12 : 2.0f;
            EXPECT_EQ(expect, std::vector<float>(clamped.begin() + c * 7, clamped.begin() + c * 7 + 7));
        }
    }
}

flatbuffers::Offset<void> pool3x1(flatbuffers::FlatBufferBuilder& b, PoolType type) {
    PoolingParamBuilder p(b);
    p.add_kernelX(3);
    p.add_kernelY(1);
    p.add_strideX(1);
    p.add_strideY(1);
    p.add_type(type);
    return p.Finish().Union();
}

// Three cells in a row make one window per channel, on tensors whose element type is int8_t. The
// fourth channel is all -128, so a maximum that started from a higher value would not return it.
TEST(CPUPooling, Int8AverageTruncatesAndMaxStartsAtTheLowestValue) {
    Rig rig(1);
    auto in = rig.tensor({1, 4, 1, 3}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    setLogical(in, std::vector<int8_t>{1, 2, 2, 1, 2, 2, -1, -2, -2, -128, -128, -128});
    OpBuffer avgOp(OpType_Pooling, "a", OpParameter_PoolingParam,
                   [](flatbuffers::FlatBufferBuilder& b) { return pool3x1(b, PoolType_AVEPOOL); });
    OpBuffer maxOp(OpType_Pooling, "m", OpParameter_PoolingParam,
                   [](flatbuffers::FlatBufferBuilder& b) { return pool3x1(b, PoolType_MAXPOOL); });
    auto avg = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    auto max = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    ASSERT_EQ(ERROR_NONE, runDirect(rig, avgOp.op(), {in}, {avg}).execute);
    ASSERT_EQ(ERROR_NONE, runDirect(rig, maxOp.op(), {in}, {max}).execute);
    // The sums are 5, 5, -5 and -384 over 3 cells. Truncation toward zero makes 1.67 into 1 and
    // -1.67 into -1; rounding down would give -2 for the third channel.
    EXPECT_EQ((std::vector<int8_t>{1, 1, -1, -128}), logical<int8_t>(avg));
    EXPECT_EQ((std::vector<int8_t>{2, 2, -1, -128}), logical<int8_t>(max));
}

// 8-bit planes of 4-lane pixels from the rules: max over every window position
// from -128 with border coordinates clamped; average of the inside positions
// times the float reciprocal of the divisor, truncated toward zero.
std::vector<int8_t> referenceInt8(const std::vector<int8_t>& x, int C, int H, int W, int OH, int OW, bool avg,
                                  const Window& w) {
    std::vector<int8_t> y((size_t)C * OH * OW);
    for (int c = 0; c < C; ++c) {
        for (int oy = 0; oy < OH; ++oy) {
            for (int ox = 0; ox < OW; ++ox) {
                const int ix = ox * w.sX - w.pX, iy = oy * w.sY - w.pY;
                int sum = 0, cells = 0, best = -128;
                for (int yy = iy; yy < iy + w.kY; ++yy) {
                    for (int xx = ix; xx < ix + w.kX; ++xx) {
                        const int cy = std::min(std::max(yy, 0), H - 1), cx = std::min(std::max(xx, 0), W - 1);
                        best = std::max(best, (int)x[((size_t)c * H + cy) * W + cx]);
                        if (yy >= 0 && yy < H && xx >= 0 && xx < W) {
                            sum += x[((size_t)c * H + yy) * W + xx];
                            ++cells;
                        }
                    }
                }
                int value = best;
                if (avg) {
                    // A window wholly inside has kX * kY cells under either rule; the choice of
                    // rule matters only at the border.
                    const bool inside = ix >= 0 && iy >= 0 && ix + w.kX <= W && iy + w.kY <= H;
                    const long d = inside ? (long)w.kX * w.kY
                                   : w.mode == 1 ? (long)(std::min(ix + w.kX, W + w.pX) - ix) *
                                                       (std::min(iy + w.kY, H + w.pY) - iy)
                                                 : cells;
                    // The sum is multiplied by the rounded reciprocal, not divided, since
                    // truncation can turn a last-bit difference into a whole step. Sum -5 with d =
                    // 3 gives about -1.67, hence -1. A divisor of 0 gives 0.
                    value = d > 0 ? (int)((float)sum * (1.0f / (float)d)) : 0;
                }
                y[((size_t)c * OH + oy) * OW + ox] = (int8_t)value;
            }
        }
    }
    return y;
}

TEST(CPUPooling, Int8PlanesMatchTheRulesAtEveryBorder) {
    struct Case {
        int H, W, k, s, pad, countType;
        bool padList;
    } cases[] = {
        {4, 4, 2, 1, 3, 0, false}, // windows wholly in the padding, padding counted
        {4, 4, 2, 1, 3, 0, true},  // the same, inside cells only
        {5, 7, 3, 2, 1, 0, false},
        {5, 7, 3, 2, 1, 2, false},
        {1, 1, 3, 1, 2, 0, false}, // one pixel
        {3, 6, 5, 3, 5, 1, false}, // windows straddling both edges
    };
    std::mt19937 gen(5);
    for (const auto& c : cases) {
        for (bool avg : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.H << "x" << c.W << " k " << c.k << " s " << c.s << " pad " << c.pad
                                              << " count " << c.countType << (c.padList ? " pads" : "")
                                              << (avg ? " average" : " max"));
            // The output size rounds down: 5x7 with kernel 3, stride 2 and pad 1 gives (5 + 2 - 3)
            // / 2 + 1 = 3 rows and 4 columns.
            const int OH = (c.H + 2 * c.pad - c.k) / c.s + 1, OW = (c.W + 2 * c.pad - c.k) / c.s + 1;
            const int C = 8;
            Rig rig(2);
            auto in  = rig.tensor({1, C, c.H, c.W}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
            auto out = rig.tensor({1, C, OH, OW}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
            std::vector<int8_t> x((size_t)C * c.H * c.W);
            for (auto& v : x) {
                v = (int8_t)(gen() % 256);
            }
            setLogical(in, x);
            PoolingParamT param;
            param.kernelX = param.kernelY = c.k;
            param.strideX = param.strideY = c.s;
            param.padX = param.padY = c.pad;
            param.countType = (int8_t)c.countType;
            if (c.padList) {
                param.pads = {c.pad, c.pad, c.pad, c.pad};
            }
            param.type = avg ? PoolType_AVEPOOL : PoolType_MAXPOOL;
            OpT record;
            record.type = OpType_Pooling;
            record.name = "q";
            record.param.Set(param);
            flatbuffers::FlatBufferBuilder builder;
            builder.Finish(Op::Pack(builder, &record));
            auto run = runDirect(rig, flatbuffers::GetRoot<Op>(builder.GetBufferPointer()), {in}, {out});
            ASSERT_NE(nullptr, run.execution);
            ASSERT_EQ(ERROR_NONE, run.execute);
            Window w{c.k, c.k, c.s, c.s, c.pad, c.pad, 1};
            w.mode = c.countType != 0 ? c.countType : (c.padList ? 2 : 1);
            EXPECT_EQ(referenceInt8(x, C, c.H, c.W, OH, OW, avg, w), logical<int8_t>(out));
        }
    }
}

// Two ops that onCreate must turn down with a null execution: a pooling without parameters, and an
// average pooling asked for an index output. The refusal has to come at creation, as no resize or
// run follows here.
TEST(CPUPooling, RefusedAtCreation) {
    Rig rig(1);
    auto in  = rig.tensor({1, 4, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
    auto out = rig.tensor({1, 4, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
    auto idx = rig.tensor({1, 4, 4, 4}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int32_t>());
    OpBuffer bare(OpType_Pooling, "bare");
    OpBuffer avg(OpType_Pooling, "avg", OpParameter_PoolingParam, avgPool3x3);
    for (auto c : {std::make_pair(bare.op(), std::vector<Tensor*>{out}),
                   std::make_pair(avg.op(), std::vector<Tensor*>{out, idx})}) {
        std::unique_ptr<Execution> exec;
        auto printed = kvxtest::captureLog([&]() { exec.reset(rig.backend->onCreate({in}, c.second, c.first)); });
        EXPECT_EQ(nullptr, exec);
        // The printed message must contain the op's own name, bare or avg, not just a general
        // error.
        EXPECT_NE(std::string::npos, printed.find(c.first->name()->c_str()));
    }
}

} // namespace
