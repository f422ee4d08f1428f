/*
 * Checks interpolation against plain scalar arithmetic on two routes. One-op models go through
 * interpHarness, which names a coordinate mode and leaves scales and offsets to be derived. Direct
 * runs go through InterpOp, which hands the execution those four numbers itself. Both routes
 * describe the expected sampling with a Mapping, from which referenceAt or int8Reference computes
 * one output element. Nearest results are compared exactly, as are the 8-bit ones, so the
 * references must repeat the kernels' rounding steps and not just their mathematics.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <algorithm>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUInterp.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// An output index maps to the source position index * scale + offset on its axis. The brace
// initialisers below depend on this order, width before height and scales before offsets: {0.5f,
// 1, -0.25f, 0} halves the column step, shifts columns by -0.25 and leaves rows alone.
struct Mapping {
    float wS, hS, wO, hO;
};

// Keys cubic weight (a = -0.75) of distance d.
double keys(double d) {
    // The weight is symmetric, so callers may pass signed distances. Nothing handles distances
    // above 2, because the four-tap loop in referenceAt cannot produce one.
    d = fabs(d);
    if (d <= 1.0) {
        // Gives 1 at distance 0 and 0 at distance 1, so a sample hit exactly is returned
        // unchanged.
        return (1.25 * d - 2.25) * d * d + 1.0;
    }
    // Meets the inner piece at 0 for distance 1 and ends at 0 for distance 2. Halfway between
    // samples the weights are 0.59375 twice and -0.09375 twice, which add up to 1.
    return ((-0.75 * d + 3.75) * d - 6.0) * d + 3.0;
}

// Plain interpolation of one NCHW plane element, from the execution's mapping.
double referenceAt(const std::vector<float>& x, int H, int W, size_t plane, int mode, const Mapping& m, int oy,
                   int ox) {
    // Callers ask for neighbours such as x0 - 1 or y0 + 1 without checking them; clampIndex brings
    // these back into the plane, which repeats the border pixels.
    auto at = [&](int y, int c) { return (double)x[plane + (size_t)clampIndex(y, H) * W + clampIndex(c, W)]; };
    // Types 1 and 4 both take a single pixel by floor, but 4 first adds 0.499. With scale 0.75,
    // output 1 lies at 0.75: type 1 picks pixel 0, while type 4 floors 1.249 and picks pixel 1.
    if (mode == 1 || mode == 4) {
        const bool round = mode == 4;
        const float fx   = round ? fmaf((float)ox, m.wS, m.wO + 0.499f) : fmaf((float)ox, m.wS, m.wO);
        // The two axes add 0.499 in a different order: columns fold it into the offset before the
        // fused step, rows add the offset afterwards. Near a whole number the two can round
        // differently, and nearest output is compared with no tolerance, so keep them distinct.
        const float fy   = round ? fmaf((float)oy, m.hS, 0.499f) + m.hO : fmaf((float)oy, m.hS, m.hO);
        return at((int)floorf(fy), (int)floorf(fx));
    }
    // The position is rounded to float before it is widened, so the fractions below start from a
    // single-precision coordinate.
    const double fx = fmaf((float)ox, m.wS, m.wO), fy = fmaf((float)oy, m.hS, m.hO);
    // Floor, not a cast, matters for negative positions: -0.25 gives x0 = -1 and tx = 0.75,
    // whereas truncation would give 0 and a negative fraction.
    const int x0 = (int)floor(fx), y0 = (int)floor(fy);
    const double tx = fx - x0, ty = fy - y0;
    if (mode == 2) {
        return (1 - ty) * ((1 - tx) * at(y0, x0) + tx * at(y0, x0 + 1)) +
               ty * ((1 - tx) * at(y0 + 1, x0) + tx * at(y0 + 1, x0 + 1));
    }
    double sum = 0.0;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            // Taps 0 to 3 sit at offsets -1 to 2 from the floor position. With tx = 0.25 the
            // column distances are 1.25, 0.25, -0.75 and -1.75.
            sum += keys(ty - (j - 1)) * keys(tx - (i - 1)) * at(y0 - 1 + j, x0 - 1 + i);
        }
    }
    return sum;
}

std::vector<double> reference(const std::vector<float>& x, int N, int C, int H, int W, int OH, int OW, int mode,
                              const Mapping& m) {
    std::vector<double> y((size_t)N * C * OH * OW);
    // Batch and channel are flattened into one plane index, which works because planes are
    // contiguous in NCHW and are resampled independently.
    for (int p = 0; p < N * C; ++p) {
        for (int oy = 0; oy < OH; ++oy) {
            for (int ox = 0; ox < OW; ++ox) {
                y[((size_t)p * OH + oy) * OW + ox] = referenceAt(x, H, W, (size_t)p * H * W, mode, m, oy, ox);
            }
        }
    }
    return y;
}

// An Interp operator with output sizes in its table, or scales as a constant input.
kvxtest::OpHarness interpHarness(int resizeType, int coordinateMode, const std::vector<int>& shape,
                                 const std::vector<float>& x, int outH, int outW,
                                 const std::vector<float>* scales = nullptr) {
    InterpParamT p;
    p.resizeType     = resizeType;
    p.coordinateMode = (CoordinateTransformationMode)coordinateMode;
    kvxtest::OpHarness h(OpType_Interp);
    h.input("x", shape, x);
    // With scales given, outH and outW are ignored and the table's size fields are not set, so the
    // output shape has to come from the constant.
    if (scales != nullptr) {
        h.constant("s", {(int)scales->size()}, *scales);
    } else {
        p.outputHeight = outH;
        p.outputWidth  = outW;
    }
    h.param(p).output("y");
    return h;
}

struct ModeCase {
    const char* what;
    int resizeType, coordinateMode;
    int H, W, OH, OW;
};

TEST(InterpThroughInterpreter, EveryModeMatchesAPlainReference) {
    const ModeCase cases[] = {
        {"nearest asymmetric up", 1, 4, 3, 5, 7, 11},
        {"nearest half pixel down", 1, 2, 9, 8, 4, 3},
        {"nearest round align", 4, 1, 4, 6, 7, 9},
        {"bilinear half pixel up", 2, 2, 3, 4, 7, 9},
        {"bilinear align corners", 2, 1, 5, 5, 9, 3},
        {"bilinear pytorch to one row", 2, 3, 4, 5, 1, 10},
        {"bilinear tensorflow half pixel", 2, 5, 3, 3, 6, 6},
        {"cubic half pixel up", 3, 2, 4, 5, 9, 7},
        {"cubic asymmetric down", 3, 4, 9, 7, 4, 3},
    };
    const int N = 2, C = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto x = pseudoRandom((size_t)N * C * c.H * c.W, 7, 4.0f);
        std::vector<std::vector<float>> results;
        // The allocation sweep once per resize type.
        const bool first =
            std::find_if(cases, &c, [&](const ModeCase& e) { return e.resizeType == c.resizeType; }) == &c;
        // The outputs are stored and compared after the runs. A fatal assertion inside the
        // callback would leave only the lambda, not the test.
        interpHarness(c.resizeType, c.coordinateMode, {N, C, c.H, c.W}, x, c.OH, c.OW)
            .sweep(first)
            .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                EXPECT_EQ((std::vector<int>{N, C, c.OH, c.OW}), outputs[0].shape);
                results.push_back(outputs[0].values<float>());
            });
        // Without this, a harness that made no runs would let the comparison loop pass with
        // nothing checked.
        ASSERT_FALSE(results.empty());
        // The mapping the coordinate rule gives (folded by the geometry).
        auto map = [&](int in, int out, float& s, float& o) {
            const float r = (float)in / (float)out;
            switch (c.coordinateMode) {
                case 1:
                    // Aligned corners map last to last: 5 to 9 gives 4 / 8 = 0.5, so output 8
                    // reads input 4. A single output would divide by zero and uses scale 0
                    // instead.
                    s = out == 1 ? 0.0f : (float)(in - 1) / (float)(out - 1), o = 0.0f;
                    break;
                case 2:
                    // Pixel centres are aligned: 9 to 4 gives scale 2.25 and offset 0.625.
                    s = r, o = fmaf(r, 0.5f, -0.5f);
                    break;
                case 3:
                    // Same as mode 2 except for a single output, which reads position 0. The case
                    // with one output row takes that branch for its height only; its width, 5 to
                    // 10, gets 0.5 and -0.25.
                    s = out > 1 ? r : 0.0f, o = out > 1 ? fmaf(r, 0.5f, -0.5f) : 0.0f;
                    break;
                case 5:
                    // Keeps the half step on the output side only, so 3 to 6 starts at 0.25 rather
                    // than -0.25.
                    s = r, o = r * 0.5f;
                    break;
                default:
                    s = r, o = 0.0f;
                    break;
            }
        };
        Mapping m;
        map(c.W, c.OW, m.wS, m.wO);
        map(c.H, c.OH, m.hS, m.hO);
        auto expected = reference(x, N, C, c.H, c.W, c.OH, c.OW, c.resizeType, m);
        // Nearest output is a copied input value and must match exactly. The weighted types get
        // 2e-5 * 4.0, an absolute bound of 8e-5.
        const double tolerance = c.resizeType == 1 || c.resizeType == 4 ? 0.0 : 2e-5;
        for (const auto& y : results) {
            ASSERT_EQ(expected.size(), y.size());
            for (size_t i = 0; i < y.size(); ++i) {
                ASSERT_NEAR(expected[i], y[i], tolerance * 4.0) << "element " << i;
            }
        }
    }
}

TEST(InterpThroughInterpreter, CardNetworkFormNearestTwiceByScaleInput) {
    // The card network's upsampling: scales {1, 1, 2, 2} as a constant input.
    const std::vector<float> scales{1, 1, 2, 2};
    // Ten channels do not fill whole groups of four, so a partly used last block is covered in the
    // packed layout.
    const int N = 1, C = 10, H = 5, W = 6;
    auto x = pseudoRandom((size_t)N * C * H * W, 3);
    std::vector<float> y((size_t)N * C * 4 * H * W);
    for (int p = 0; p < N * C; ++p) {
        for (int oy = 0; oy < 2 * H; ++oy) {
            for (int ox = 0; ox < 2 * W; ++ox) {
                // Integer division repeats each source pixel in a 2 by 2 square: output rows 8 and
                // 9 both read row 4, the last one.
                y[((size_t)p * 2 * H + oy) * 2 * W + ox] = x[((size_t)p * H + oy / 2) * W + ox / 2];
            }
        }
    }
    interpHarness(1, 4, {N, C, H, W}, x, 0, 0, &scales)
        .check({kvxtest::HostTensor::of("y", {N, C, 2 * H, 2 * W}, y)});
}

// One Interp op buffer with the execution's own numbers.
struct InterpOp {
    // Owns the serialized bytes. The pointer from op() points into them, so this object has to
    // outlive any use of that pointer.
    flatbuffers::FlatBufferBuilder builder;
    InterpOp(int resizeType, Mapping m) {
        InterpParamBuilder p(builder);
        p.add_resizeType(resizeType);
        p.add_widthScale(m.wS);
        p.add_heightScale(m.hS);
        p.add_widthOffset(m.wO);
        p.add_heightOffset(m.hO);
        // The parameter table is finished before OpBuilder starts, since FlatBuffers does not
        // allow one table to be built inside another.
        auto param = p.Finish();
        OpBuilder op(builder);
        op.add_type(OpType_Interp);
        // The union's type tag is stored apart from its offset and has to agree with the table
        // passed to add_param.
        op.add_param_type(OpParameter_InterpParam);
        op.add_param(param.Union());
        builder.Finish(op.Finish());
    }
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

TEST(CPUInterp, ColumnRulesAtTheEdges) {
    Rig rig(1);
    // Every row follows from scale, offset and border clamping. Type 4 at 0.75 floors 0.499,
    // 1.249, 1.999 and 2.749 to 0, 1, 1, 2, and the 2 clamps to 1. The bilinear case samples
    // -0.25, 0.25, 0.75 and 1.25, whose outer two fall on the repeated borders. The height scale
    // of 1 with offset 0 keeps the single row out of the result.
    struct Case {
        const char* what;
        int type;
        Mapping m;
        int inW, outW;
        std::vector<float> row; // the output row of a 1-row input holding 0, 1, 2, ...
    } cases[] = {
        {"nearest 0.5", 1, {0.5f, 1, 0, 0}, 2, 4, {0, 0, 1, 1}},
        {"nearest round 0.5", 4, {0.5f, 1, 0, 0}, 2, 4, {0, 0, 1, 1}},
        {"nearest round 0.75", 4, {0.75f, 1, 0, 0}, 2, 4, {0, 1, 1, 1}},
        {"bilinear left of the first pixel", 2, {0.5f, 1, -0.25f, 0}, 2, 4, {0, 0.25f, 0.75f, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in  = rig.tensor({1, 1, 1, c.inW}, KVX_DATA_FORMAT_NC4HW4);
        auto out = rig.tensor({1, 1, 1, c.outW}, KVX_DATA_FORMAT_NC4HW4);
        std::vector<float> values(c.inW);
        for (int i = 0; i < c.inW; ++i) {
            values[i] = (float)i;
        }
        setLogical(in, values);
        InterpOp op(c.type, c.m);
        auto run = runDirect(rig, op.op(), {in}, {out});
        ASSERT_NE(nullptr, run.execution);
        ASSERT_EQ(ERROR_NONE, run.execute);
        // Exact equality works because the expected fractions are quarters, which binary floats
        // hold without rounding.
        EXPECT_EQ(c.row, logical<float>(out));
    }
}

TEST(CPUInterp, UnsupportedTypeLeavesTheOutputAndRefusals) {
    Rig rig(1);
    {
        auto in  = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
        auto out = rig.tensor({1, 4, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
        // The output is filled beforehand so that a write made despite the refusal would show; 64
        // is 4 channels of 4 by 4.
        setLogical(out, std::vector<float>(64, 9.0f));
        InterpOp op(5, {0.5f, 0.5f, 0, 0});
        auto run = runDirect(rig, op.op(), {in}, {out});
        EXPECT_EQ(ERROR_NOT_SUPPORTED, run.execute);
        EXPECT_EQ(std::vector<float>(64, 9.0f), logical<float>(out));
    }
    {
        // An 8-bit input with a float output has no work tensors: refused at resize.
        auto in  = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
        auto out = rig.tensor({1, 4, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
        InterpOp op(1, {0.5f, 0.5f, 0, 0});
        // Declared outside the lambda so that the run's result codes survive the log capture.
        DirectRun run;
        auto printed = kvxtest::captureLog([&]() { run = runDirect(rig, op.op(), {in}, {out}); });
        EXPECT_EQ(ERROR_NOT_SUPPORTED, run.resize);
        EXPECT_NE(std::string::npos, printed.find("8-bit"));
    }
    {
        // An op without a parameter table is refused at creation already: onCreate gives null and
        // the log names InterpParam.
        OpBuffer bare(OpType_Interp, "bare");
        auto in  = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
        auto out = rig.tensor({1, 4, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
        std::unique_ptr<Execution> exec;
        auto printed = kvxtest::captureLog([&]() { exec.reset(rig.backend->onCreate({in}, {out}, bare.op())); });
        EXPECT_EQ(nullptr, exec);
        EXPECT_NE(std::string::npos, printed.find("InterpParam"));
    }
}

// The 8-bit modes, element by element as the kernels define them.
int8_t int8Reference(const std::vector<int8_t>& x, int H, int W, size_t plane, int type, const Mapping& m, int oy,
                     int ox) {
    auto at = [&](int y, int c) { return (int32_t)x[plane + (size_t)clampIndex(y, H) * W + clampIndex(c, W)]; };
    if (type == 1 || type == 4) {
        // Every int8 value is exact in float, so the nearest rules can be borrowed from
        // referenceAt and the cast back loses nothing.
        std::vector<float> f(x.begin(), x.end());
        return (int8_t)referenceAt(f, H, W, plane, type, m, oy, ox);
    }
    const float fx = fmaf((float)ox, m.wS, m.wO), fy = fmaf((float)oy, m.hS, m.hO);
    const int x0 = (int)floorf(fx), y0 = (int)floorf(fy);
    const float tx = fx - floorf(fx), ty = fy - floorf(fy);
    // Weights are in units of 1/128 and each is rounded on its own, so a pair may not add up to
    // 128. A fraction of 0.25 gives 32 and 96, but 1/256 gives 1 and 128, a total of 129.
    const int32_t wx1 = (int32_t)roundf(tx * 128), wx0 = (int32_t)roundf((1 - tx) * 128);
    const int32_t wy1 = (int32_t)roundf(ty * 128), wy0 = (int32_t)roundf((1 - ty) * 128);
    const int32_t r0 = at(y0, x0) * wx0 + at(y0, x0 + 1) * wx1;
    const int32_t r1 = at(y0 + 1, x0) * wx0 + at(y0 + 1, x0 + 1) * wx1;
    // Two weights of scale 128 make 2^14. The shift rounds down and not to nearest, so a midpoint
    // of 1.5 gives 1 and -1.5 gives -2.
    const int32_t v  = (r0 * wy0 + r1 * wy1) >> 14;
    // The clamp is needed because weight pairs can add up to 129: 127 * 129 * 129 >> 14 is 128,
    // which would wrap in int8.
    return (int8_t)(v < -128 ? -128 : (v > 127 ? 127 : v));
}

TEST(CPUInterp, Int8NearestAndBilinearAgainstTheIntegerRules) {
    const int N = 2, C = 6, H = 3, W = 5, OH = 7, OW = 8;
    for (int type : {1, 2, 4}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " threads " << threads);
            Rig rig(threads);
            auto in  = rig.tensor({N, C, H, W}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
            auto out = rig.tensor({N, C, OH, OW}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
            std::vector<int8_t> x((size_t)N * C * H * W);
            for (size_t i = 0; i < x.size(); ++i) {
                // The multiplier shares no factor with 255, so the 180 inputs are all different
                // and lie between -127 and 127.
                x[i] = (int8_t)((int)(i * 37 % 255) - 127);
            }
            setLogical(in, x);
            // The half-pixel mapping is used for the nearest types too. Columns then start at
            // -0.1875, so type 1 floors to -1 and relies on border clamping.
            Mapping m{(float)W / OW, (float)H / OH, fmaf((float)W / OW, 0.5f, -0.5f),
                      fmaf((float)H / OH, 0.5f, -0.5f)};
            InterpOp op(type, m);
            auto run = runDirect(rig, op.op(), {in}, {out});
            ASSERT_NE(nullptr, run.execution);
            ASSERT_EQ(ERROR_NONE, run.resize);
            ASSERT_EQ(ERROR_NONE, run.execute);
            auto y = logical<int8_t>(out);
            for (int p = 0; p < N * C; ++p) {
                for (int oy = 0; oy < OH; ++oy) {
                    for (int ox = 0; ox < OW; ++ox) {
                        ASSERT_EQ(int8Reference(x, H, W, (size_t)p * H * W, type, m, oy, ox),
                                  y[((size_t)p * OH + oy) * OW + ox])
                            << p << " " << oy << " " << ox;
                    }
                }
            }
        }
    }
}

TEST(CPUInterp, Int8CubicUsesZeroPointsAndClamp) {
    Rig rig(1);
    const int C = 5;
    auto in  = rig.tensor({1, C, 2, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 5.0f);
    auto out = rig.tensor({1, C, 3, 3}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 2.0f);
    Rig::quantize(out, 1.0f, 2.0f, -20.0f, 40.0f);
    // A constant input equal to its zero point is 0 in real terms: the output
    // is the output's zero point. A constant above it is that offset plus the
    // output's zero point, clamped to the output's bounds.
    for (int value : {5, 60}) {
        setLogical(in, std::vector<int8_t>((size_t)C * 4, (int8_t)value));
        // Positions -0.2, 0.4 and 1.0 make the four taps reach past the 2 by 2 plane. Cubic
        // weights add up to 1, so a constant input stays constant wherever it is sampled.
        InterpOp op(3, {0.6f, 0.6f, -0.2f, -0.2f});
        auto run = runDirect(rig, op.op(), {in}, {out});
        ASSERT_EQ(ERROR_NONE, run.execute);
        // Input 60 is 55 above its zero point; adding the output's 2 gives 57, which the upper
        // bound cuts to 40.
        const int expected = value == 5 ? 2 : 40;
        EXPECT_EQ(std::vector<int8_t>((size_t)C * 9, (int8_t)expected), logical<int8_t>(out)) << value;
    }
}

// The 8-bit executions as one-op models: exact against the integer rules, and
// every allocation of a session failing in turn ends as out of memory.
TEST(InterpThroughInterpreter, Int8ModelsMatchTheIntegerRulesAndSurviveEachAllocationFailing) {
    const float scale = 0.25f;
    const int N = 1, C = 6, H = 3, W = 5, OH = 7, OW = 8;
    std::vector<int8_t> q((size_t)N * C * H * W);
    std::vector<float> x(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
        q[i] = (int8_t)((int)(i * 37 % 255) - 127);
        // The scale is a power of two, so q * 0.25 is exact and quantizing it again returns q.
        x[i] = q[i] * scale;
    }
    const struct {
        int resizeType, coordinateMode;
    } cases[] = {{1, 4}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.resizeType);
        // Coordinate mode 4 has no offset; mode 2 adds the half-pixel offsets below. Both have to
        // repeat what the model derives from its sizes.
        Mapping m{(float)W / OW, (float)H / OH, 0.0f, 0.0f};
        if (c.coordinateMode == 2) {
            m.wO = fmaf(m.wS, 0.5f, -0.5f);
            m.hO = fmaf(m.hS, 0.5f, -0.5f);
        }
        std::vector<float> want((size_t)N * C * OH * OW);
        for (int p = 0; p < N * C; ++p) {
            for (int oy = 0; oy < OH; ++oy) {
                for (int ox = 0; ox < OW; ++ox) {
                    want[((size_t)p * OH + oy) * OW + ox] =
                        int8Reference(q, H, W, (size_t)p * H * W, c.resizeType, m, oy, ox) * scale;
                }
            }
        }
        auto h = interpHarness(c.resizeType, c.coordinateMode, {N, C, H, W}, x, OH, OW);
        // Input and output share one scale and a zero point of 0, so the raw integer results of
        // int8Reference only need multiplying by the scale to become the expected floats.
        h.quantization("x", scale, 0.0f).quantization("y", scale, 0.0f);
        h.check({kvxtest::HostTensor::of("y", {N, C, OH, OW}, want)});
    }
}

} // namespace
