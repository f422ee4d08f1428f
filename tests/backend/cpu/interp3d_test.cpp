/*
 * Checks nearest resizing of volumes along two routes: an Interp model with five-dimensional input
 * run through the harness, and an Interp3D operator executed directly. The routes state scale in
 * opposite ways. The harness passes output-over-input factors as a constant input, where 2 doubles
 * an axis, while the direct operator holds input steps per output element, where 0.5 doubles it. A
 * bilinear request on five dimensions has to end in an error with a logged message.
 */
#include <gtest/gtest.h>
#include <math.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUInterp.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// An Interp over a five-dimension input with its scales as a constant input.
kvxtest::OpHarness interp5DHarness(int resizeType, int mode, const std::vector<int>& shape,
                                   const std::vector<float>& x, const std::vector<float>& scales, int threads) {
    InterpParamT p;
    p.resizeType     = resizeType;
    p.coordinateMode = (CoordinateTransformationMode)mode;
    kvxtest::OpHarness h(OpType_Interp);
    h.input("x", shape, x).constant("s", {(int)scales.size()}, scales).param(p).output("y").threads({threads});
    return h;
}

// The parameter is the thread count handed to the harness.
class Interp3DThroughInterpreter : public testing::TestWithParam<int> {};

TEST_P(Interp3DThroughInterpreter, FiveDimensionNearestOnEveryAxis) {
    const int N = 2, C = 5, D = 2, H = 3, W = 2;
    auto x = pseudoRandom((size_t)N * C * D * H * W, 5);
    std::vector<float> y((size_t)N * C * 4 * 6 * 6);
    for (int p = 0; p < N * C; ++p) {
        for (int z = 0; z < 4; ++z) {
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < 6; ++c) {
                    // Integer division undoes the scales 2, 2 and 3, so output (3, 5, 4) reads
                    // input (1, 2, 1). Batch and channel are folded into p because neither is
                    // resized.
                    y[(((size_t)p * 4 + z) * 6 + r) * 6 + c] = x[(((size_t)p * D + z / 2) * H + r / 2) * W + c / 3];
                }
            }
        }
    }
    interp5DHarness(1, 4, {N, C, D, H, W}, x, {1, 1, 2, 2, 3}, GetParam())
        .check({kvxtest::HostTensor::of("y", {N, C, 4, 6, 6}, y)});
}

TEST_P(Interp3DThroughInterpreter, BilinearIsReportedNotSkipped) {
    const int N = 1, C = 2, D = 2, H = 2, W = 2;
    kvxtest::startLogCapture();
    // The 16 values fill the 1x2x2x2x2 input, so the resize type is the only thing to object to.
    interp5DHarness(2, 4, {N, C, D, H, W}, pseudoRandom(16, 1), {1, 1, 2, 2, 2}, GetParam())
        .expectError(ERROR_NOT_SUPPORTED);
    const std::string printed = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, printed.find("bilinear interpolation is not supported"));
}

INSTANTIATE_TEST_SUITE_P(Threads, Interp3DThroughInterpreter, testing::Values(1, 4));

// Owns the serialized operator. The pointer from op() leads into the builder's buffer, so this
// object must outlive every use of it.
struct Interp3DOp {
    flatbuffers::FlatBufferBuilder builder;
    Interp3DOp(int resizeType, float dS, float hS, float wS) {
        InterpParamBuilder p(builder);
        p.add_resizeType(resizeType);
        p.add_depthScale(dS);
        p.add_heightScale(hS);
        p.add_widthScale(wS);
        // The parameter table is finished before the operator's is started, as FlatBuffers does
        // not allow one table to be built inside another.
        auto param = p.Finish();
        OpBuilder op(builder);
        op.add_type(OpType_Interp3D);
        op.add_param_type(OpParameter_InterpParam);
        op.add_param(param.Union());
        builder.Finish(op.Finish());
    }
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

TEST(CPUInterp3D, RoundedSlicesAndInt8Regrouping) {
    Rig rig(2);
    // Depth 2 -> 4 by 0.5: slices 0, 0, 1, 1 plain and rounded.
    for (int type : {1, 4}) {
        auto in  = rig.tensor({1, 1, 2, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
        auto out = rig.tensor({1, 1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
        setLogical(in, std::vector<float>{3, 8});
        // Output slice z reads from 0.5 * z, that is 0, 0.5, 1 and 1.5.
        Interp3DOp op(type, 0.5f, 1, 1);
        auto run = runDirect(rig, op.op(), {in}, {out});
        ASSERT_EQ(ERROR_NONE, run.execute) << type;
        EXPECT_EQ((std::vector<float>{3, 3, 8, 8}), logical<float>(out)) << type;
    }
    // 8-bit, 5 channels, depth 3, height 4, width 2, batch 2, shrunk on every axis.
    const int N = 2, C = 5, D = 3, H = 4, W = 2;
    auto in  = rig.tensor({N, C, D, H, W}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    auto out = rig.tensor({N, C, 2, 2, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    std::vector<int8_t> x((size_t)N * C * D * H * W);
    for (size_t i = 0; i < x.size(); ++i) {
        // Values run from -100 to 99 and repeat after 200 of the 240 elements, covering both signs
        // within the 8-bit range.
        x[i] = (int8_t)(i % 200 - 100);
    }
    setLogical(in, x);
    // The steps reduce depth 3 to 2, height 4 to 2 and width 2 to 1.
    Interp3DOp op(1, 1.5f, 2.0f, 2.0f);
    auto run = runDirect(rig, op.op(), {in}, {out});
    ASSERT_EQ(ERROR_NONE, run.resize);
    ASSERT_EQ(ERROR_NONE, run.execute);
    auto y = logical<int8_t>(out);
    for (int p = 0; p < N * C; ++p) {
        for (int z = 0; z < 2; ++z) {
            for (int r = 0; r < 2; ++r) {
                // Depth slices 0 and floor(1.5) = 1 are read, and slice 2 is skipped. Rows 0 and 2
                // are used, with column 0 as the only column, which is why neither index has a
                // column term.
                const int sz = (int)floorf(1.5f * z);
                EXPECT_EQ(x[(((size_t)p * D + sz) * H + 2 * r) * W], y[((size_t)p * 2 + z) * 2 + r]) << p;
            }
        }
    }
}

} // namespace
