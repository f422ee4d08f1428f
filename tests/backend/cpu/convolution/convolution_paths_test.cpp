/*
 * Runs float convolutions through the CPU backend and compares them with a reference computed
 * apart from it. One table pairs each convolution shape with the implementation expected for it;
 * the first test asks the factory which class it builds for that shape, then runs the same shape
 * as a whole model at several thread counts. The second test feeds the factory operators whose
 * counts contradict each other and expects null. The third passes weights and bias as tensors
 * rather than as operator parameters. Data comes from seeded generation, so a case keeps its
 * numbers as long as its place in the table stays the same.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <flatbuffers/flatbuffers.h>
#include "../CPUTestHelpers.hpp"
#include "ConvolutionTestSupport.hpp"
#include "support/OpHarness.hpp"
#include "backend/cpu/convolution/ConvolutionFactory.hpp"
#include "backend/cpu/convolution/DenseTiledConvolution.hpp"
#include "backend/cpu/convolution/Strassen1x1Convolution.hpp"
#include "backend/cpu/convolution/WinogradConvolution.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxconvtest;

namespace {

// The implementations told apart by chosenPath, which maps the class of the created execution to
// one of these values.
enum class Path { Strassen1x1, Dense, Grouped, Winograd };

// A convolution shape together with the path the factory must choose for it. The path also sets
// the tolerance and decides whether thread counts are compared bit for bit.
struct PathCase {
    ConvCase conv;
    Path path;
};

// Gives the path as text so that a failed EXPECT_STREQ prints readable names. Winograd is the
// default branch, so a value added to Path without its own case would be reported as winograd.
const char* pathName(Path p) {
    switch (p) {
        case Path::Strassen1x1:
            return "1x1";
        case Path::Dense:
            return "dense";
        case Path::Grouped:
            return "grouped";
        default:
            return "winograd";
    }
}

// Builds the table anew on each call. Aggregate initialisation fills the leading fields in the
// order listed below, followed by the strides and then the dilations, x before y; pads,
// activation, group and inputCount are set by name afterwards. New cases are best appended, since
// the position determines the data seed.
std::vector<PathCase> pathCases() {
    std::vector<PathCase> all;
    auto add = [&](ConvCase c, Path p) { all.push_back({c, p}); };
    // name, N, C, H, W, O, kx, ky
    add({"1x1 channel split", 1, 10, 5, 7, 24, 1, 1}, Path::Strassen1x1);
    add({"1x1 plane split", 1, 5, 40, 30, 10, 1, 1}, Path::Strassen1x1);
    add({"1x1 deep", 1, 64, 12, 12, 33, 1, 1}, Path::Strassen1x1);
    // The same channel counts as the plane split case, but with stride 2: a 1x1 kernel alone is
    // not enough for the Strassen path.
    add({"1x1 stride 2", 1, 5, 9, 9, 10, 1, 1, 2, 2}, Path::Dense);
    add({"1x1 stride 4 to one channel", 1, 3, 320, 320, 1, 1, 1, 4, 4}, Path::Dense);
    {
        ConvCase c{"3x3 pad 1", 1, 3, 14, 14, 16, 3, 3};
        c.padX = c.padY = 1;
        add(c, Path::Winograd);
    }
    {
        ConvCase c{"3x3 small plane", 1, 40, 4, 3, 64, 3, 3};
        c.padX = c.padY = 1;
        add(c, Path::Winograd);
    }
    {
        ConvCase c{"3x3 stride 2, one tile over many channels", 1, 64, 8, 6, 128, 3, 3, 2, 2};
        c.padX = c.padY = 1;
        add(c, Path::Dense);
    }
    for (int size : {6, 30}) {
        ConvCase c{"3x3 Winograd " + std::to_string(size), 1, 8, size, size, 12, 3, 3};
        c.padX = c.padY = 1;
        add(c, Path::Winograd);
    }
    {
        ConvCase c{"5x5 same relu", 1, 5, 11, 9, 10, 5, 5};
        c.same = true;
        c.relu = true;
        add(c, Path::Winograd);
    }
    {
        ConvCase c{"3x3 stride 2 relu6", 2, 3, 13, 16, 8, 3, 3, 2, 2};
        c.padX = c.padY = 1;
        c.relu6 = true;
        add(c, Path::Dense);
    }
    {
        // A 3-tap kernel with dilation 2 spans 5 pixels. Pad 2 keeps the width at 11 + 4 - 5 + 1 =
        // 11, while pad 1 shrinks the height to 12 + 2 - 5 + 1 = 10, so swapped axes would show.
        ConvCase c{"dilation 2", 1, 4, 12, 11, 5, 3, 3, 1, 1, 2, 2};
        c.padX = 2;
        c.padY = 1;
        add(c, Path::Dense);
    }
    {
        ConvCase c{"width 1, 3x1 kernel", 1, 6, 17, 1, 7, 1, 3};
        add(c, Path::Dense);
    }
    // Dilation, stride and pad of 2^28: two windows with one tap each on the
    // input, their coordinates summing to about 5 x 2^28 on the way.
    {
        // The padded width is 6 + 2^29 and the kernel spans 2^28 + 1, which leaves room for two
        // windows. The first starts at -2^28 and its second tap lands on column 0; the second
        // starts at column 0 and its other tap falls far to the right.
        ConvCase c{"dilation, stride and pad of 2^28", 1, 3, 5, 6, 4, 2, 1, 1 << 28, 1, 1 << 28, 1};
        c.padX = 1 << 28;
        add(c, Path::Dense);
    }
    // At most 4 input channels: the window runs of the border columns and rows.
    {
        ConvCase c{"2 channels, 7x7 stride 2 pad 3, five groups", 1, 2, 19, 23, 20, 7, 7, 2, 2};
        c.padX = c.padY = 3;
        c.relu = true;
        add(c, Path::Dense);
    }
    {
        // Five taps with dilation 2 span 9 pixels, more than the 3 rows and 4 columns of input, so
        // each window reaches beyond the input in both directions. Pad 4 keeps the output at 3 by
        // 4.
        ConvCase c{"1 channel, 5x5 dilation 2 past a small input", 1, 1, 3, 4, 6, 5, 5, 1, 1, 2, 2};
        c.padX = c.padY = 4;
        add(c, Path::Dense);
    }
    {
        ConvCase c{"group 2", 1, 6, 8, 8, 10, 3, 3};
        c.group = 2;
        c.padX = c.padY = 1;
        add(c, Path::Grouped);
    }
    {
        // The group field is not set here. Eight channels with an inputCount of 4 mean two groups,
        // and that has to outweigh the 1x1 kernel when the path is chosen.
        ConvCase c{"inputCount below channels", 2, 8, 6, 5, 6, 1, 1};
        c.inputCount = 4;
        add(c, Path::Grouped);
    }
    {
        ConvCase c{"batch 2 1x1", 2, 3, 9, 10, 5, 1, 1};
        add(c, Path::Strassen1x1);
    }
    // Few columns: the threads share the output channels too.
    add({"1x1 few columns, many channels", 1, 16, 5, 6, 100, 1, 1}, Path::Strassen1x1);
    return all;
}

// Creates the execution for one case and identifies it by dynamic_cast, without resizing or
// running it. The checks are EXPECT rather than ASSERT because a fatal assertion needs a function
// returning void; a null or unknown execution is therefore recorded as a failure and still falls
// through to Dense.
Path chosenPath(const ConvCase& c, int threads) {
    kvxcputest::Rig rig(threads);
    auto d = makeData(c, 1);
    auto p = convParam(c, d);
    OpT op;
    op.type = OpType_Convolution;
    op.name = "conv";
    op.param.Set(*p);
    // The builder owns the bytes opPtr points into, so it has to stay alive until the factory call
    // is done.
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    auto opPtr = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    // The output tensor is shaped by hand, as no shape inference runs here. The extents must
    // follow the case's stride, dilation, pad and same setting.
    const int oh = outExtent(c.height, c.kernelY, c.strideY, c.dilateY, c.padY, c.same);
    const int ow = outExtent(c.width, c.kernelX, c.strideX, c.dilateX, c.padX, c.same);
    std::unique_ptr<Tensor> in(Tensor::createDevice<float>({c.batch, c.channels, c.height, c.width},
                                                           Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> out(Tensor::createDevice<float>({c.batch, c.outputs, oh, ow}, Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Execution> e(ConvolutionFactory::create({in.get()}, {out.get()}, opPtr, rig.backend.get()));
    EXPECT_NE(e, nullptr) << c.name;
    if (dynamic_cast<Strassen1x1Convolution*>(e.get()) != nullptr) {
        return Path::Strassen1x1;
    }
    if (dynamic_cast<GroupedConvolution*>(e.get()) != nullptr) {
        return Path::Grouped;
    }
    if (dynamic_cast<WinogradConvolutionBase*>(e.get()) != nullptr) {
        return Path::Winograd;
    }
    EXPECT_NE(dynamic_cast<DenseTiledConvolution*>(e.get()), nullptr) << c.name;
    return Path::Dense;
}

} // namespace

// For each case, checks the chosen path, then the values against the reference, then the equality
// of results between thread counts.
TEST(ConvolutionPaths, EveryPathMatchesTheDoubleReference) {
    unsigned seed = 5;
    for (auto& pc : pathCases()) {
        auto& c = pc.conv;
        EXPECT_STREQ(pathName(chosenPath(c, 4)), pathName(pc.path)) << c.name;
        // Winograd transforms round more on the way (more with the larger units
        // the generic tiles lead to); still relative to the sum of |w x|.
        const double relative = pc.path == Path::Winograd ? 5e-4 : 1e-5;
        auto d = makeData(c, seed++);
        // Shape inference wants the group spelled out; the factory takes it from inputCount.
        ConvCase spelled = c;
        spelled.group = groupsOf(c);
        auto model = convNet(spelled, d);
        std::vector<double> want, mag;
        reference(c, d, want, mag);
        // Every split of the work over threads gives the bits of one thread
        // (Winograd picks its tile size by the tiles per thread).
        // (the other paths' allocation sweeps run in their own tests)
        std::map<std::string, std::vector<float>> single; // by kernel choice
        // One thread comes first in the list because later runs are compared with its stored
        // result. Were it missing for a kernel choice, the map lookup would insert an empty vector
        // and the comparison would fail.
        kvxtest::OpHarness::ofModel(model)
            .input("x", {c.batch, c.channels, c.height, c.width}, d.input)
            .output("y")
            .threads({1, 3, 4, 8})
            .sweep(false)
            .forEachRun([&](const kvxtest::HarnessRun& run, const std::vector<kvxtest::HostTensor>& outputs) {
                const auto got = outputs[0].values<float>();
                // Guards the indexing below. A fatal failure inside the lambda leaves only the
                // lambda, so the remaining runs and cases still go on.
                ASSERT_EQ(got.size(), want.size()) << c.name;
                for (size_t i = 0; i < got.size(); ++i) {
                    // The bound grows with the magnitude of the summed terms, not of the result,
                    // so cancellation does not make it too strict. For mag 20 it is about 0.01 for
                    // Winograd and 0.0002 otherwise; the 1e-6 keeps it above zero where mag is 0.
                    ASSERT_NEAR(got[i], want[i], relative * mag[i] + 1e-6) << c.name << " at " << i;
                }
                if (run.threads == 1) {
                    single[run.kernels] = got;
                } else if (pc.path != Path::Winograd) {
                    EXPECT_EQ(got, single[run.kernels]) << c.name;
                }
            });
    }
}

TEST(ConvolutionPaths, FactoryRefusesWhatDisagrees) {
    kvxcputest::Rig rig(1);
    struct Bad {
        const char* what;
        int channels, inputCount, outputs, weights, biases;
    };
    // Each row breaks one relation. In the last, 12 weights over 4 outputs leave 3 per output
    // while the tensor has 4 channels; with inputCount 0, only the tensor can reveal that.
    const Bad cases[] = {
        {"fewer channels than inputCount", 3, 4, 4, 4 * 4, 4},
        {"channels not a multiple of inputCount", 6, 4, 4, 4 * 4, 4},
        {"short bias", 4, 0, 4, 16, 3},
        {"weights for other channels", 4, 0, 4, 12, 4},
    };
    for (auto& b : cases) {
        Convolution2DParamT p;
        p.common.reset(new Convolution2DCommonT);
        p.common->outputCount = b.outputs;
        p.common->inputCount = b.inputCount;
        p.weight.assign(b.weights, 0.5f);
        p.bias.assign(b.biases, 0.0f);
        OpT op;
        op.type = OpType_Convolution;
        op.name = "bad";
        op.param.Set(p);
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(Op::Pack(builder, &op));
        std::unique_ptr<Tensor> in(Tensor::createDevice<float>({1, b.channels, 4, 4}, Tensor::DIMENSION_NC4HW4));
        std::unique_ptr<Tensor> out(Tensor::createDevice<float>({1, b.outputs, 4, 4}, Tensor::DIMENSION_NC4HW4));
        // Assigned inside the lambda and deleted after the check, so an execution returned against
        // expectation is freed too. Deleting null does nothing.
        Execution* e = nullptr;
        kvxtest::captureLog([&] {
            e = ConvolutionFactory::create({in.get()}, {out.get()}, flatbuffers::GetRoot<Op>(builder.GetBufferPointer()),
                                           rig.backend.get());
        });
        EXPECT_EQ(e, nullptr) << b.what;
        delete e;
    }
}

// Weights and bias as inputs: lowered to an im2col view and a MatMul (with the
// window taken from the weights when outputCount is 0), or run on packed copies.
TEST(ConvolutionPaths, WeightInputsAreLoweredOrRunPacked) {
    // With countInOp false, the operator's outputCount and kernel size are overwritten so that
    // they no longer describe the weights.
    struct Case {
        ConvCase conv;
        bool countInOp;
    };
    std::vector<Case> cases;
    {
        ConvCase c{"batch 2 stride 2 relu6", 2, 3, 9, 8, 5, 3, 3, 2, 2};
        c.padX = c.padY = 1;
        c.relu6 = true;
        cases.push_back({c, false});
    }
    {
        ConvCase c{"one output pixel", 1, 4, 3, 3, 6, 3, 3};
        cases.push_back({c, true});
    }
    {
        ConvCase c{"relu with count", 1, 6, 7, 5, 9, 1, 3};
        c.padY = 1;
        c.relu = true;
        cases.push_back({c, true});
    }
    unsigned seed = 40;
    // Must be a reference: the sweep condition below compares the address of tc with that of the
    // first element, which a copy would never match.
    for (auto& tc : cases) {
        auto c = tc.conv;
        auto d = makeData(c, seed++);
        kvxtest::NetBuilder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {c.batch, c.channels, c.height, c.width}, "x", KVX_DATA_FORMAT_NCHW));
        b.add(kvxtest::makeConst(b.tensor("w"), {c.outputs, c.channels, c.kernelY, c.kernelX}, d.weight, "w"));
        b.add(kvxtest::makeConst(b.tensor("b"), {c.outputs}, d.bias, "b"));
        auto p = convParam(c, d);
        // Leaves the constant tensors as the sole source of weights and bias, while stride, pad
        // and activation still come from the operator.
        p->weight.clear();
        p->bias.clear();
        // For the first case the operator now claims a 1x1 kernel although the weights are 3x3.
        // The reference still uses the untouched case, so the values agree only if the window is
        // read from the weight shape.
        if (!tc.countInOp) {
            p->common->outputCount = 0;
            p->common->kernelX = p->common->kernelY = 1;
        }
        b.add(kvxtest::makeOp(OpType_Convolution, {b.tensor("x"), b.tensor("w"), b.tensor("b")}, {b.tensor("y")}, *p,
                              "conv"));
        b.output("y");
        auto model = b.finish();
        std::vector<double> want, mag;
        reference(c, d, want, mag);
        // Weights as operands: swept once, in the first case.
        kvxtest::OpHarness::ofModel(model)
            .input("x", {c.batch, c.channels, c.height, c.width}, d.input)
            .output("y")
            .sweep(&tc == &cases.front())
            .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                const auto got = outputs[0].values<float>();
                ASSERT_EQ(got.size(), want.size()) << c.name;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_NEAR(got[i], want[i], 1e-5 * mag[i] + 1e-6) << c.name << " at " << i;
                }
            });
    }
}
