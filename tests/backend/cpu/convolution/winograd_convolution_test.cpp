/*
 * Checks which kernels the Winograd convolution accepts, which unit it picks, and whether its
 * results match a direct convolution. Operators are packed into a flatbuffer that their owner
 * keeps alive, while a Rig supplies the runtime, backend and tensors. In the numeric tests, data
 * is written to the tensors in logical order, an execution is created with a forced unit and run,
 * and the output is read back in logical order. Fixed random seeds make the runs repeatable.
 */
#include <float.h>
#include <math.h>
#include <random>
#include <string>
#include <gtest/gtest.h>
#include "ExecutionRun.hpp"
#include "backend/cpu/convolution/WinogradConvolution.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Owns the finished buffer that both accessors point into, so their results are valid only while
// this object lives. Calling common() on the temporary from makeOp is fine within a single
// expression, but storing that pointer would leave it dangling.
struct ConvOp {
    flatbuffers::FlatBufferBuilder builder;
    const Convolution2DCommon* common() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer())->param_as_Convolution2DParam()->common();
    }
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

// One stride and one dilation serve both axes; only the kernel can be rectangular. The four pads
// are equal, so their order does not matter.
std::unique_ptr<ConvOp> makeOp(int kx, int ky, int sx, int dx, int pad, int oc, bool relu = false, bool relu6 = false) {
    OpT op;
    op.type = OpType_Convolution;
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c = *conv.common;
    c.kernelX = kx, c.kernelY = ky, c.strideX = sx, c.strideY = sx, c.dilateX = dx, c.dilateY = dx;
    c.outputCount = oc;
    c.relu = relu, c.relu6 = relu6;
    c.pads = {pad, pad, pad, pad};
    op.param.Set(conv);
    std::unique_ptr<ConvOp> result(new ConvOp);
    result->builder.Finish(Op::Pack(result->builder, &op));
    return result;
}

// The generator is taken by reference and moves on with each draw, so successive calls give
// different data. Adding or reordering calls changes the data of the later ones.
std::vector<float> randomFloats(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = dist(rng);
    }
    return v;
}

struct Shape {
    int batch, ic, oc, ih, iw, k, pad, unit;
    bool relu, relu6;
};

} // namespace

TEST(WinogradConvolution, CanUse) {
    EXPECT_TRUE(WinogradConvolutionBase::canUse(makeOp(3, 3, 1, 1, 1, 4)->common()));
    // The refusals that follow each break one condition: a 1x1 kernel, a kernel that is not
    // square, a stride of 2, then a dilation of 2.
    EXPECT_TRUE(WinogradConvolutionBase::canUse(makeOp(5, 5, 1, 1, 0, 4)->common()));
    EXPECT_FALSE(WinogradConvolutionBase::canUse(makeOp(1, 1, 1, 1, 0, 4)->common()));
    EXPECT_FALSE(WinogradConvolutionBase::canUse(makeOp(3, 5, 1, 1, 0, 4)->common()));
    EXPECT_FALSE(WinogradConvolutionBase::canUse(makeOp(3, 3, 2, 1, 0, 4)->common()));
    EXPECT_FALSE(WinogradConvolutionBase::canUse(makeOp(3, 3, 1, 2, 0, 4)->common()));
    // A parameter table with no field set is refused as well.
    flatbuffers::FlatBufferBuilder b;
    Convolution2DCommonT none;
    b.Finish(Convolution2DCommon::Pack(b, &none));
    EXPECT_FALSE(WinogradConvolutionBase::canUse(flatbuffers::GetRoot<Convolution2DCommon>(b.GetBufferPointer())));
}

// The unit choice's worked cases.
TEST(WinogradConvolution, BestUnit) {
    struct Case {
        int k, size, ic, oc, threads, hint, unit;
    };
    // A unit of 0 means that none is chosen. The largest picks make unit + k - 1 equal 8: 6 with a
    // 3x3 kernel, 4 with a 5x5 one. An 8x8 kernel would need 9 even at unit 2 and gets 0. The
    // first and fifth cases differ only in the hint, which lowers the unit from 6 to 2.
    const Case cases[] = {{3, 56, 64, 64, 4, 3, 6}, {3, 14, 256, 256, 4, 3, 4}, {3, 3, 64, 64, 1, 3, 2},
                          {3, 8, 3, 4, 1, 3, 0},    {3, 56, 64, 64, 4, 2, 2},   {5, 40, 64, 64, 1, 3, 4},
                          {8, 40, 64, 64, 1, 3, 0}, {9, 40, 64, 64, 1, 3, 0}};
    for (const Case& c : cases) {
        Rig rig(1);
        RuntimeHints hints;
        hints.hint3Value = c.hint;
        // The hint has to reach the runtime before bestUnit is asked, and a fresh Rig for each
        // case keeps it from leaking into the next.
        rig.runtime->setHints(hints);
        auto op = makeOp(c.k, c.k, 1, 1, 0, c.oc);
        // Without padding and at stride 1 the input must be k - 1 larger than the output: 58 for
        // an output of 56 and a 3x3 kernel.
        std::unique_ptr<Tensor> input(Tensor::createDevice<float>({1, c.ic, c.size + c.k - 1, c.size + c.k - 1}));
        std::unique_ptr<Tensor> output(Tensor::createDevice<float>({1, c.oc, c.size, c.size}));
        auto choice = WinogradConvolutionBase::bestUnit(op->common(), input.get(), output.get(), c.threads,
                                                        rig.backend.get(), TileConfig());
        EXPECT_EQ(choice.unit, c.unit) << "k " << c.k << ", " << c.size << " x " << c.size << ", ic " << c.ic
                                       << ", threads " << c.threads << ", hint " << c.hint;
        EXPECT_FALSE(choice.tile.parallelOverChannels);
        EXPECT_EQ(choice.tile.tileSize, 1);
    }
}

// Every unit against the direct convolution: edges cut by the unit, padding,
// channels off the pack, full and partial blocks, threads, clamps.
TEST(WinogradConvolution, EqualsTheDirectConvolution) {
    // The first shape gives a 9x9 output, four units of 2 and a remainder of 1 per axis; the fifth
    // gives a 1x1 output, smaller than its unit.
    const Shape shapes[] = {
        {1, 3, 5, 9, 9, 3, 1, 2, false, false},   {2, 10, 7, 11, 13, 3, 1, 2, true, false},
        {1, 8, 16, 14, 17, 3, 1, 4, false, false}, {1, 5, 10, 13, 13, 3, 2, 6, false, true},
        {1, 4, 4, 3, 3, 3, 0, 2, false, false},    {1, 6, 9, 20, 18, 5, 2, 2, false, false},
        {1, 4, 8, 16, 16, 5, 2, 4, false, false},  {1, 3, 4, 10, 12, 2, 0, 3, false, false},
        {2, 12, 12, 30, 30, 3, 1, 2, false, false},
        // Padding wider than a tile's window: whole windows lie in the padding.
        {1, 4, 4, 8, 8, 3, 9, 2, false, false},    {2, 5, 6, 3, 4, 3, 7, 2, false, false},
    };
    std::mt19937 rng(53);
    for (const Shape& s : shapes) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE("k " + std::to_string(s.k) + " unit " + std::to_string(s.unit) + " ic " +
                         std::to_string(s.ic) + " oc " + std::to_string(s.oc) + " threads " + std::to_string(threads));
            Rig rig(threads);
            const int oh = s.ih + 2 * s.pad - s.k + 1, ow = s.iw + 2 * s.pad - s.k + 1;
            auto op = makeOp(s.k, s.k, 1, 1, s.pad, s.oc, s.relu, s.relu6);
            auto input = rig.tensor({s.batch, s.ic, s.ih, s.iw}, KVX_DATA_FORMAT_NC4HW4);
            auto output = rig.tensor({s.batch, s.oc, oh, ow}, KVX_DATA_FORMAT_NC4HW4);
            // The generator lives outside the loops, so the runs with 1 and 4 threads get
            // different data and each is compared with its own reference.
            auto data = randomFloats((size_t)s.batch * s.ic * s.ih * s.iw, rng);
            auto weight = randomFloats((size_t)s.oc * s.ic * s.k * s.k, rng);
            auto bias = randomFloats(s.oc, rng);
            setLogical(input, data);
            WinogradChoice choice;
            // Setting the unit by hand bypasses bestUnit, so units it would not pick for such
            // small shapes are tested too.
            choice.unit = s.unit;
            std::unique_ptr<WinogradConvolutionBase> exe(WinogradConvolutionBase::create(
                op->common(), input, output, rig.backend.get(), weight.data(), weight.size(), bias.data(),
                bias.size(), choice));
            ASSERT_TRUE(exe->constructedOk);
            ASSERT_EQ(runExecution(rig, exe.get(), {input}, output), ERROR_NONE);
            auto actual = logical<float>(output);
            // Without a clamp the bounds are the whole double range, so one reference call serves
            // all three activations.
            const double lower = (s.relu || s.relu6) ? 0.0 : -DBL_MAX, upper = s.relu6 ? 6.0 : DBL_MAX;
            // Transforms of size 8, from unit 6 with k 3 or unit 4 with k 5, lose more precision
            // in float and get a bound 25 times wider.
            const double tolerance = s.unit + s.k - 1 == 8 ? 5e-4 : 2e-5;
            std::vector<double> expected, mag;
            denseReference({s.batch, s.ic, s.oc, s.ih, s.iw, s.k, 1, s.pad}, data, weight, bias, lower, upper,
                           expected, mag);
            for (size_t i = 0; i < expected.size(); ++i) {
                // The allowed error grows with the magnitude reported for that output; the added
                // 1e-3 keeps the bound above zero where the magnitude is zero, as for windows
                // lying in the padding with no bias.
                ASSERT_NEAR(actual[i], expected[i], tolerance * (mag[i] + 1e-3)) << "output " << i;
            }
        }
    }
}

TEST(WinogradConvolution, ClonesShareTheirWeights) {
    std::mt19937 rng(59);
    Rig rig(2);
    auto op = makeOp(3, 3, 1, 1, 1, 6);
    auto input = rig.tensor({1, 5, 10, 10}, KVX_DATA_FORMAT_NC4HW4);
    auto out1 = rig.tensor({1, 6, 10, 10}, KVX_DATA_FORMAT_NC4HW4);
    auto out2 = rig.tensor({1, 6, 10, 10}, KVX_DATA_FORMAT_NC4HW4);
    setLogical(input, randomFloats(500, rng));
    auto weight = randomFloats(6 * 5 * 9, rng);
    auto bias = randomFloats(6, rng);
    WinogradChoice choice;
    choice.unit = 4;
    std::unique_ptr<Execution> exe(WinogradConvolutionBase::create(op->common(), input, out1, rig.backend.get(),
                                                                   weight.data(), weight.size(), bias.data(),
                                                                   bias.size(), choice));
    Execution* copy = nullptr;
    ASSERT_TRUE(exe->onClone(rig.backend.get(), op->op(), &copy));
    // onClone hands back a raw pointer, and the test takes ownership of it here.
    std::unique_ptr<Execution> clone(copy);
    ASSERT_EQ(runExecution(rig, exe.get(), {input}, out1), ERROR_NONE);
    // The original is destroyed before the clone runs, so the clone must keep the shared weights
    // alive by itself. The outputs are compared exactly because both runs use the same input,
    // weights and unit.
    exe.reset();
    ASSERT_EQ(runExecution(rig, clone.get(), {input}, out2), ERROR_NONE);
    EXPECT_EQ(logical<float>(out1), logical<float>(out2));
    // Weights that do not match the channels are refused.
    std::unique_ptr<Execution> bad;
    // One weight short of 6 * 5 * 9 = 270. The failure is reported through constructedOk on an
    // object that is still returned, so callers must test that flag before running it.
    kvxtest::captureLog([&]() {
        bad.reset(WinogradConvolutionBase::create(op->common(), input, out1, rig.backend.get(), weight.data(),
                                                  weight.size() - 1, bias.data(), bias.size(), choice));
    });
    EXPECT_FALSE(bad->constructedOk);
}
