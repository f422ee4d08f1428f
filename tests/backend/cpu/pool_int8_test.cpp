// 8-bit pooling against its step-by-step formula: windows clipped to the
// input, averages over the inside positions rounded toward minus infinity.

#include <math.h>
#include <stdint.h>
#include <algorithm>
#include <memory>
#include <random>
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

// One square-kernel pooling: kernel, stride and pad apply to both axes. oh and ow are stated
// rather than derived and must agree with the other fields, as the tests shape the output and
// bound their loops with them.
struct Case {
    int channels, ih, iw, kernel, stride, pad, oh, ow;
    bool average;
};

// Runs the execution directly on random bytes and recomputes each output byte with plain loops.
// The comparison is exact, so the reference must follow the same integer arithmetic, down to how
// its average rounds.
TEST(PoolInt8, MaxAndAverageEqualTheirFormula) {
    Rig rig(1);
    std::mt19937 rng(4);
    const Case cases[] = {
        {4, 4, 4, 3, 1, 1, 4, 4, true},   // corner averages of 4, edges of 6
        {4, 4, 4, 3, 1, 1, 4, 4, false},
        {5, 5, 5, 7, 1, 0, 1, 1, true},   // a kernel past the input is clamped
        {20, 9, 7, 3, 2, 1, 5, 4, false}, // 16-channel blocks plus a partial one
        {20, 9, 7, 2, 2, 0, 4, 3, true},
        {4, 3, 3, 2, 1, 3, 6, 6, false},  // pads past the kernel: empty windows
        {4, 3, 3, 2, 1, 3, 6, 6, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels " << c.ih << "x" << c.iw << " kernel " << c.kernel
                                        << " stride " << c.stride << " pad " << c.pad
                                        << (c.average ? " average" : " max"));
        // The tensors are declared float, but both the input fill and the output check go through
        // host<int8_t>(). The 5.0f given here is also the value expected below for the average of
        // an empty window.
        auto x = rig.tensor({1, c.channels, c.ih, c.iw}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 5.0f);
        auto y = rig.tensor({1, c.channels, c.oh, c.ow}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true, 5.0f);
        const int quads = (c.channels + 3) / 4;
        for (int i = 0; i < quads * 4 * c.ih * c.iw; ++i) {
            x->host<int8_t>()[i] = (int8_t)(rng() % 256);
        }
        PoolingParamT param;
        param.kernelX = param.kernelY = c.kernel;
        param.strideX = param.strideY = c.stride;
        param.padX = param.padY = c.pad;
        param.type = c.average ? PoolType_AVEPOOL : PoolType_MAXPOOL;
        OpT record;
        record.type = OpType_Pooling;
        record.param.Set(param);
        // onCreate receives an Op that lives inside the builder's buffer. The builder is declared
        // before the execution, so it is destroyed after it and the pointer stays valid
        // throughout.
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(Op::Pack(builder, &record));
        std::unique_ptr<Execution> exe(
            rig.backend->onCreate({x}, {y}, flatbuffers::GetRoot<Op>(builder.GetBufferPointer())));
        ASSERT_NE(exe, nullptr);
        rig.backend->onResizeBegin();
        ASSERT_EQ(exe->onResize({x}, {y}), ERROR_NONE);
        rig.backend->onResizeEnd();
        ASSERT_EQ(exe->onExecute({x}, {y}), ERROR_NONE);
        // A kernel larger than the input is cut to its size: 7 on a 5x5 input becomes 5, so the
        // single window covers exactly the 25 cells.
        const int kx = std::min(c.kernel, c.iw), ky = std::min(c.kernel, c.ih);
        for (int ch = 0; ch < c.channels; ++ch) {
            // Four channels are interleaved per pixel: channel 5 starts one quad (ih * iw * 4
            // bytes) in, at lane 1, and its neighbouring pixels are 4 bytes apart.
            const int8_t* plane = x->host<int8_t>() + (size_t)(ch / 4) * c.ih * c.iw * 4 + ch % 4;
            for (int oy = 0; oy < c.oh; ++oy) {
                for (int ox = 0; ox < c.ow; ++ox) {
                    const int iy = oy * c.stride - c.pad, ix = ox * c.stride - c.pad;
                    int32_t sum = 0, count = 0, best = -128;
                    // The bounds clip the window to the input. With 3 rows, kernel 2 and pad 3,
                    // output row 0 spans rows -3 and -2, so the loop body does not run, count
                    // stays 0 and best stays -128.
                    for (int yy = std::max(0, iy); yy < std::min(c.ih, iy + ky); ++yy) {
                        for (int xx = std::max(0, ix); xx < std::min(c.iw, ix + kx); ++xx) {
                            const int v = plane[((size_t)yy * c.iw + xx) * 4];
                            sum += v;
                            best = std::max(best, v);
                            ++count;
                        }
                    }
                    int e = best;
                    if (c.average) {
                        // Fixed-point average: the sum times 2^24 / count, shifted down by 24
                        // bits, which rounds down. Sum -5 over 4 cells gives -5 * 4194304 >> 24 =
                        // -2. The reciprocal is itself cut to an integer, so 45 over 9 cells gives
                        // 45 * 1864135 >> 24 = 4, not 5. Multiplying as unsigned keeps negative
                        // sums clear of signed overflow.
                        e = count == 0 ? 5 : (int32_t)((uint32_t)sum * (uint32_t)(16777216 / count)) >> 24;
                    }
                    const int got = y->host<int8_t>()[((size_t)(ch / 4) * c.oh * c.ow + oy * c.ow + ox) * 4 + ch % 4];
                    ASSERT_EQ(got, e) << "channel " << ch << " at " << oy << "," << ox;
                }
            }
        }
    }
}

TEST(PoolInt8, AverageRoundsTowardMinusInfinity) {
    Rig rig(1);
    auto x = rig.tensor({1, 4, 1, 2}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    auto y = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    // Two pixels of four lanes: lane 0 holds -1 and -2, mean -1.5, and lane 1 holds 3 and 4, mean
    // 3.5. Rounding down gives -2 and 3, whereas truncation would turn the first into -1.
    const int8_t in[8] = {-1, 3, 0, 0, -2, 4, 0, 0};
    ::memcpy(x->host<int8_t>(), in, 8);
    PoolingParamT param;
    param.kernelX = 2;
    param.kernelY = 1;
    param.strideX = param.strideY = 1;
    param.type = PoolType_AVEPOOL;
    OpT record;
    record.type = OpType_PoolInt8;
    record.param.Set(param);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &record));
    std::unique_ptr<Execution> exe(
        rig.backend->onCreate({x}, {y}, flatbuffers::GetRoot<Op>(builder.GetBufferPointer())));
    ASSERT_NE(exe, nullptr);
    // Its scratch is the backend's, planned between the resize's begin and end.
    rig.backend->onResizeBegin();
    ASSERT_EQ(exe->onResize({x}, {y}), ERROR_NONE);
    rig.backend->onResizeEnd();
    ASSERT_EQ(exe->onExecute({x}, {y}), ERROR_NONE);
    EXPECT_EQ(y->host<int8_t>()[0], -2);
    EXPECT_EQ(y->host<int8_t>()[1], 3);
}

// Pooling on 8-bit tensors as one-op models: exact against the formula of the
// stored values, and every allocation of a session failing in turn ends as out
// of memory with the guards intact.
TEST(PoolInt8, ModelsMatchTheFormulaAndSurviveEachAllocationFailing) {
    const float scale = 0.25f;
    const int zero = 3;
    const Case cases[] = {
        {20, 9, 7, 3, 2, 1, 5, 4, false},
        {6, 5, 6, 3, 1, 1, 5, 6, true},
    };
    std::mt19937 rng(9);
    for (auto& c : cases) {
        SCOPED_TRACE(c.average ? "average" : "max");
        std::vector<int> q((size_t)c.channels * c.ih * c.iw);
        std::vector<float> x(q.size());
        for (size_t i = 0; i < q.size(); ++i) {
            // q stays within -127 to 127, and x is its real value: q = 7 becomes (7 - 3) * 0.25 =
            // 1.0. With a scale of 0.25 each such value is exact in float, so no rounding error
            // enters the input.
            q[i] = (int)(rng() % 255) - 127;
            x[i] = (float)(q[i] - zero) * scale;
        }
        std::vector<float> want((size_t)c.channels * c.oh * c.ow);
        for (int ch = 0; ch < c.channels; ++ch) {
            for (int oy = 0; oy < c.oh; ++oy) {
                for (int ox = 0; ox < c.ow; ++ox) {
                    const int iy = oy * c.stride - c.pad, ix = ox * c.stride - c.pad;
                    int32_t sum = 0, count = 0, best = -128;
                    for (int yy = std::max(0, iy); yy < std::min(c.ih, iy + c.kernel); ++yy) {
                        for (int xx = std::max(0, ix); xx < std::min(c.iw, ix + c.kernel); ++xx) {
                            const int v = q[((size_t)ch * c.ih + yy) * c.iw + xx];
                            sum += v;
                            best = std::max(best, v);
                            ++count;
                        }
                    }
                    // An empty window needs no guard: with kernel 3 and pad 1 each window holds at
                    // least one cell, so count is not 0. Input and output share scale and zero
                    // point, so the result needs no rescaling before it is turned back into a real
                    // value.
                    const int e =
                        c.average ? (int32_t)((uint32_t)sum * (uint32_t)(16777216 / count)) >> 24 : best;
                    want[((size_t)ch * c.oh + oy) * c.ow + ox] = (float)(e - zero) * scale;
                }
            }
        }
        PoolingParamT param;
        param.kernelX = param.kernelY = c.kernel;
        param.strideX = param.strideY = c.stride;
        param.padX = param.padY = c.pad;
        param.type = c.average ? PoolType_AVEPOOL : PoolType_MAXPOOL;
        kvxtest::OpHarness h(OpType_Pooling);
        h.input("x", {1, c.channels, c.ih, c.iw}, x)
            .param(param)
            .output("y")
            .quantization("x", scale, (float)zero)
            .quantization("y", scale, (float)zero);
        h.check({kvxtest::HostTensor::of("y", {1, c.channels, c.oh, c.ow}, want)});
    }
}

// A stride of 2^31 - 1 places a second window, or a SAME window's clip bound,
// past 32-bit coordinates: the resize refuses, naming the operator (the walk
// once read far outside the input). A stride of 2^30 without rounding up gives
// the one window at the origin.
TEST(PoolInt8, WindowsPast32BitCoordinatesAreRefused) {
    auto pool = [](int stride, PadMode mode, int pad) {
        PoolingParamT p;
        p.kernelX = p.kernelY = 2;
        p.strideX = p.strideY = stride;
        p.padType = mode;
        p.padX = p.padY = pad;
        return p;
    };
    std::vector<float> x(4 * 5 * 6);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = (float)((int)(i * 37 % 101) - 50);
    }
    for (auto mode : {PadMode_EXPLICIT, PadMode_SAME}) {
        SCOPED_TRACE(mode == PadMode_SAME ? "SAME" : "explicit");
        // The explicit case takes pad 1, so a window one stride along would start at 2147483647 -
        // 1 and end at 2147483648, one past the int range.
        auto h = kvxtest::OpHarness::ofModel(
            kvxfuzz::windowPoolInt8Net(pool(INT32_MAX, mode, mode == PadMode_SAME ? 0 : 1)));
        h.input("x", {1, 4, 5, 6}, x).output("y");
        auto log = kvxtest::captureLog([&] { h.expectError(ERROR_INVALID_VALUE); });
        EXPECT_NE(log.find("PoolInt8 window: its windows reach past 32-bit coordinates"), std::string::npos) << log;
    }
    std::vector<int8_t> best(4, -128);
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < 4; ++k) {
            // The single window covers rows 0 and 1 and columns 0 and 1 of each channel; k / 2 is
            // the row and k % 2 the column. The inputs are whole numbers from -50 to 50, so the
            // cast loses nothing.
            best[c] = std::max(best[c], (int8_t)x[(c * 5 + k / 2) * 6 + k % 2]);
        }
    }
    auto one = pool(1 << 30, PadMode_EXPLICIT, 0);
    one.ceilMode = false;
    auto h = kvxtest::OpHarness::ofModel(kvxfuzz::windowPoolInt8Net(one));
    h.input("x", {1, 4, 5, 6}, x).output("y").check({kvxtest::HostTensor::of("y", {1, 4, 1, 1}, best)});
}

} // namespace
