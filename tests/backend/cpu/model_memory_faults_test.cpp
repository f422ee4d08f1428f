// Faults a model and a call sequence could reach through the public interface:
// freed memory read or written, heap reads and writes past tensors, undefined
// arithmetic. Each model is the kept fuzz finding's; each test fails without its fix
// (under the sanitizers where the fault is only a stray access).
#include <gtest/gtest.h>

#include <math.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "fuzz/FindingModels.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

struct Run {
    std::unique_ptr<Interpreter> net;
    Session* session = nullptr;
    std::string printed;
};

Run open(const std::vector<uint8_t>& bytes, int threads = 1) {
    Run run;
    run.printed = kvxtest::captureLog([&] {
        run.net.reset(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        if (run.net != nullptr) {
            ScheduleConfig config;
            config.type      = FORWARD_CPU;
            config.numThread = threads;
            run.session      = run.net->createSession(config);
        }
    });
    return run;
}

// Resizes input `name`, then the session, fills the input with `values` (cycled)
// and runs; the first failing code.
ErrorCode resizeAndRun(Run& run, const std::vector<int>& dims, const std::vector<float>& values = {1.0f},
                       const char* name = "x") {
    auto x = run.net->getSessionInput(run.session, name);
    run.net->resizeTensor(x, dims);
    ErrorCode code = ERROR_NONE;
    run.printed += kvxtest::captureLog([&] {
        code = run.net->resizeSession(run.session);
        if (code != ERROR_NONE) {
            return;
        }
        std::unique_ptr<Tensor> host(new Tensor(x, Tensor::DIMENSION_NCHW, true));
        for (int i = 0; i < (int)(host->usize() / sizeof(float)); ++i) {
            host->host<float>()[i] = values[i % values.size()];
        }
        if (host->usize() > 0 && !x->copyFromHostTensor(host.get())) {
            code = ERROR_INVALID_VALUE;
            return;
        }
        code = run.net->runSession(run.session);
    });
    return code;
}

// A session the engine refuses: at creation, or at its first resize and run.
bool refused(Run& run) {
    if (run.session == nullptr) {
        return true;
    }
    ErrorCode code = ERROR_NONE;
    run.printed += kvxtest::captureLog([&] { code = run.net->runSession(run.session); });
    return code != ERROR_NONE;
}

std::vector<float> output(Run& run, const char* name = "y", std::vector<int>* shape = nullptr) {
    auto y = run.net->getSessionOutput(run.session, name);
    std::unique_ptr<Tensor> host(new Tensor(y, Tensor::DIMENSION_NCHW, true));
    if (shape != nullptr) {
        *shape = host->shape();
    }
    if (host->usize() == 0 || !y->copyToHostTensor(host.get())) {
        return {};
    }
    return std::vector<float>(host->host<float>(), host->host<float>() + host->usize() / sizeof(float));
}

} // namespace

// A reduction of an empty input gives zeros (ones for a product) without keeping
// the regions or memory of an earlier pass.
TEST(ModelMemoryFaults, ReductionOfAnEmptyInputKeepsNothingOfTheLastPass) {
    for (int threads : {1, 4}) {
        for (auto kind : {ReductionType_SUM, ReductionType_PROD}) {
            auto run = open(kvxfuzz::reductionNet({3, 4}, kind, 0, BinaryOpOperation_SUB, true), threads);
            ASSERT_NE(nullptr, run.session);
            ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {3, 4}, {-2.0f}));
            EXPECT_EQ(std::vector<float>(4, kind == ReductionType_SUM ? 6.0f : 8.0f), output(run));
            ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {0, 4})) << run.printed;
            EXPECT_EQ(std::vector<float>(4, kind == ReductionType_SUM ? 0.0f : 1.0f), output(run));
            ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {2, 4}, {-3.0f}));
            EXPECT_EQ(std::vector<float>(4, kind == ReductionType_SUM ? 6.0f : 9.0f), output(run));
        }
        // Empty, then grown: the reduced tensor is an ordinary one again.
        auto run = open(kvxfuzz::reductionNet({2, 4}, ReductionType_MAXIMUM, 1, BinaryOpOperation_SUB, false), threads);
        ASSERT_NE(nullptr, run.session);
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {2, 0})) << run.printed;
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 4}, {1.0f, 5.0f, 2.0f, 3.0f})) << run.printed;
        EXPECT_EQ((std::vector<float>{-4.0f, 0.0f, -3.0f, -2.0f}), output(run));
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 1}, {7.0f}));
        EXPECT_EQ(std::vector<float>{0.0f}, output(run));
    }
}

// Folding runs every command of the constant operator under one memory plan. A
// depth of 42 (no multiple of 4) takes the product that plans scratch, which a
// later command's plan would free under it.
TEST(ModelMemoryFaults, AConstantIntoAConvolutionFoldsAtSessionCreation) {
    for (int channels : {40, 42}) {
        std::vector<float> constant, weights;
        auto bytes = kvxfuzz::constantConvolutionNet(&constant, &weights, channels);
        for (int threads : {1, 4}) {
            auto run = open(bytes, threads);
            ASSERT_NE(nullptr, run.session) << run.printed;
            ASSERT_EQ(ERROR_NONE, run.net->runSession(run.session));
            std::vector<int> shape;
            auto y = output(run, "y", &shape);
            ASSERT_EQ((std::vector<int>{1, 8, 4, 4}), shape);
            for (int o = 0; o < 8; ++o) {
                for (int p = 0; p < 16; ++p) {
                    double sum = 0.5;
                    for (int c = 0; c < channels; ++c) {
                        sum += (double)weights[o * channels + c] * constant[c * 16 + p];
                    }
                    EXPECT_NEAR(sum, y[o * 16 + p], 1e-4) << channels << " channels, " << o << " " << p;
                }
            }
        }
    }
}

// A static-shape net's declared outputs must be what its operators compute.
TEST(ModelMemoryFaults, StaticShapesThatDisagreeWithTheOperatorsAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool runs;
    };
    std::vector<Case> cases = {
        {"ReLU as declared", kvxfuzz::staticShapeNet(OpType_ReLU, {1, 2, 4, 4}), true},
        {"ReLU declared larger", kvxfuzz::staticShapeNet(OpType_ReLU, {1, 2, 8, 8}), false},
        {"ReLU declared smaller", kvxfuzz::staticShapeNet(OpType_ReLU, {1, 2, 2, 2}), false},
        {"PReLU declared smaller", kvxfuzz::staticShapeNet(OpType_PReLU, {1, 2, 4}), false},
        {"Softmax declared smaller", kvxfuzz::staticShapeNet(OpType_Softmax, {1, 1, 4, 4}), false},
        {"UnaryOp declared smaller", kvxfuzz::staticShapeNet(OpType_UnaryOp, {1, 2, 4, 2}), false},
        {"BinaryOp of two inputs", kvxfuzz::staticShapeNet(OpType_BinaryOp, {1, 2, 4, 4}, DataType_FLOAT,
                                                             DataType_FLOAT, 2),
         true},
        {"BinaryOp with one input", kvxfuzz::staticShapeNet(OpType_BinaryOp, {1, 2, 4, 4}), false},
        {"Interp of uint8 into int8", kvxfuzz::staticShapeNet(OpType_Interp, {1, 2, 8, 8}, DataType_UINT8,
                                                                DataType_INT8),
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int threads : {1, 4}) {
            auto run = open(c.bytes, threads);
            ASSERT_NE(nullptr, run.net);
            if (!c.runs) {
                EXPECT_TRUE(refused(run));
                EXPECT_NE(std::string::npos, run.printed.find("Static-shape net")) << run.printed;
                continue;
            }
            ASSERT_NE(nullptr, run.session) << run.printed;
            auto x = run.net->getSessionInput(run.session, "x");
            std::unique_ptr<Tensor> host(new Tensor(x, Tensor::DIMENSION_NCHW, true));
            for (int i = 0; i < 32; ++i) {
                host->host<float>()[i] = (float)(i - 16);
            }
            ASSERT_TRUE(x->copyFromHostTensor(host.get()));
            ASSERT_EQ(ERROR_NONE, run.net->runSession(run.session));
            auto y = output(run);
            ASSERT_EQ(32u, y.size());
            EXPECT_EQ(c.bytes == cases[0].bytes ? 0.0f : -32.0f, y[0]);
            EXPECT_EQ(c.bytes == cases[0].bytes ? 15.0f : 30.0f, y[31]);
        }
    }
}

TEST(ModelMemoryFaults, ATensorWithTwoProducersIsRefusedAtLoad) {
    for (bool argMaxAndConst : {true, false}) {
        auto bytes = kvxfuzz::twoProducersNet(argMaxAndConst);
        std::unique_ptr<Interpreter> net;
        auto text = kvxtest::captureLog(
            [&] { net.reset(Interpreter::createFromBuffer(bytes.data(), bytes.size())); });
        EXPECT_EQ(nullptr, net) << argMaxAndConst;
        EXPECT_NE(std::string::npos, text.find("which the 1 op writes too")) << text;
    }
}

TEST(ModelMemoryFaults, AnOperatorReadingWhatALaterOneWritesIsRefusedAtLoad) {
    auto bytes = kvxfuzz::consumerBeforeProducerNet();
    std::unique_ptr<Interpreter> net;
    auto text = kvxtest::captureLog([&] { net.reset(Interpreter::createFromBuffer(bytes.data(), bytes.size())); });
    EXPECT_EQ(nullptr, net);
    EXPECT_NE(std::string::npos, text.find("the 2 op reads tensor 2 before the 3 op writes it")) << text;
}

// Callers bound work by the estimate: a raster's counts the elements it moves.
TEST(ModelMemoryFaults, ARastersWorkEstimateCountsTheElementsItMoves) {
    auto run = open(kvxfuzz::repeatingRasterNet());
    ASSERT_NE(nullptr, run.session) << run.printed;
    float flops = 0.0f;
    ASSERT_TRUE(run.net->getSessionInfo(run.session, Interpreter::INFO_FLOPS, &flops));
    EXPECT_GT(flops, 2047.0f);
}

// Width and height need dimensions 2 and 3: lower ranks are refused, not written past.
TEST(ModelMemoryFaults, ResizesOfInputsWithoutWidthAndHeightAreRefused) {
    for (auto bytes : {kvxfuzz::interpNet({1024}), kvxfuzz::interpNet({4, 256}), kvxfuzz::resizeOfShapeNet()}) {
        auto run = open(bytes);
        ASSERT_NE(nullptr, run.net);
        EXPECT_TRUE(refused(run));
        EXPECT_NE(std::string::npos, run.printed.find("needs an input of 4 dimensions")) << run.printed;
    }
    // Resized to a lower rank later: refused the same way.
    auto run = open(kvxfuzz::interpNet({1, 2, 3, 3}));
    ASSERT_NE(nullptr, run.session);
    EXPECT_EQ(ERROR_COMPUTE_SIZE, resizeAndRun(run, {1024}));
}

// The index output of a pooling of plain-layout input is converted like its values.
TEST(ModelMemoryFaults, PoolingIndexesOfAPlainInputPointAtTheMaxima) {
    const int N = 2, C = 3, H = 200, W = 16, OH = 100, OW = 8;
    std::vector<float> x((size_t)N * C * H * W);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = (float)((i * 7919) % 1009);
    }
    for (int threads : {1, 4}) {
        auto run = open(kvxfuzz::poolingWithIndexNet(), threads);
        ASSERT_NE(nullptr, run.session) << run.printed;
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {N, C, H, W}, x));
        std::vector<int> shape;
        auto y = output(run, "y", &shape);
        ASSERT_EQ((std::vector<int>{N, C, OH, OW}), shape);
        auto i = run.net->getSessionOutput(run.session, "i");
        std::unique_ptr<Tensor> host(new Tensor(i, Tensor::DIMENSION_NCHW, true));
        ASSERT_TRUE(i->copyToHostTensor(host.get()));
        ASSERT_EQ(y.size() * 4, host->usize());
        auto index = host->host<int32_t>();
        for (int plane = 0; plane < N * C; ++plane) {
            for (int p = 0; p < OH * OW; ++p) {
                const int oy = p / OW, ox = p % OW;
                float best = -1.0f;
                for (int k = 0; k < 4; ++k) {
                    best = std::max(best, x[(size_t)plane * H * W + (2 * oy + k / 2) * W + 2 * ox + k % 2]);
                }
                const size_t at = (size_t)plane * OH * OW + p;
                ASSERT_EQ(best, y[at]);
                ASSERT_GE(index[at], 0);
                ASSERT_LT(index[at], H * W);
                ASSERT_EQ(best, x[(size_t)plane * H * W + index[at]]) << plane << " " << p;
            }
        }
    }
}

TEST(ModelMemoryFaults, SoftmaxOfARankOnePackedInputReadsOnlyItsValues) {
    for (int n : {1, 5, 13}) {
        auto run = open(kvxfuzz::softmaxRankOneNet(n));
        ASSERT_NE(nullptr, run.session);
        std::vector<float> x(n);
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            x[i] = 0.25f * i;
        }
        for (int i = 0; i < n; ++i) {
            sum += exp((double)x[i] - x[n - 1]);
        }
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {n}, x));
        auto y = output(run);
        ASSERT_EQ((size_t)n, y.size());
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(exp((double)x[i] - x[n - 1]) / sum, y[i], 2e-5) << i;
        }
    }
}

// Packed weights follow the channels of creation; a resize cannot change them.
TEST(ModelMemoryFaults, AConvolutionResizedToOtherChannelsIsRefused) {
    auto declared = open(kvxfuzz::groupedConvolutionNet(8));
    EXPECT_TRUE(refused(declared));
    for (int threads : {1, 4}) {
        auto run = open(kvxfuzz::groupedConvolutionNet(4), threads);
        ASSERT_NE(nullptr, run.session);
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 4, 5, 5}, {1.0f}));
        // The centre sums 2 channels x 9 positions x 0.5.
        EXPECT_EQ(9.0f, output(run)[12]);
        EXPECT_NE(ERROR_NONE, resizeAndRun(run, {1, 8, 5, 5}));
        EXPECT_NE(std::string::npos, run.printed.find("weights are packed for 4 -> 4 channels")) << run.printed;
    }
    // Ungrouped: every path (1x1, tiled, Winograd) keeps the channels of its creation.
    for (int stride : {1, 2}) {
        auto run = open(kvxfuzz::strideConvolutionNet(stride));
        ASSERT_NE(nullptr, run.session);
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 3, 6, 6}, {1.0f}));
        EXPECT_NE(ERROR_NONE, resizeAndRun(run, {1, 6, 6, 6}));
        EXPECT_NE(std::string::npos, run.printed.find("weights are packed for 3 -> 2 channels")) << run.printed;
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 3, 9, 9}, {1.0f}));
    }
}

TEST(ModelMemoryFaults, AMatMulBiasShorterThanItsColumnsIsRefusedOnEveryPath) {
    struct Case {
        int e, h, bias;
        bool runs;
    };
    for (auto c : {Case{1, 1281, 1, false}, Case{3, 7, 1, false}, Case{1, 9, 9, true},
                   Case{3, 1, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.e) + " x " + std::to_string(c.h) + " bias " + std::to_string(c.bias));
        auto run = open(kvxfuzz::matMulBiasNet(c.e, c.h, c.bias));
        ASSERT_NE(nullptr, run.net);
        if (!c.runs) {
            EXPECT_TRUE(refused(run));
            EXPECT_NE(std::string::npos, run.printed.find("shorter than its")) << run.printed;
            continue;
        }
        ASSERT_NE(nullptr, run.session) << run.printed;
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {c.e, 4}, {1.0f}, "a"));
        EXPECT_EQ(std::vector<float>((size_t)c.e * c.h, 3.0f), output(run));
    }
}

// Each sample count is bounded before it becomes an int: a reversed region of huge
// extent takes no samples, a huge forward one is refused.
TEST(ModelMemoryFaults, RegionsReachingFarPastTheMapAreBoundedBeforeTheyAreCounted) {
    {
        auto run = open(kvxfuzz::roiAlignNet({0.0f, 1e21f, 1.0f, 2.0f, 2.0f}));
        ASSERT_NE(nullptr, run.session) << run.printed;
        ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 4, 5, 5}));
        EXPECT_EQ(std::vector<float>(16, 0.0f), output(run));
    }
    auto run = open(kvxfuzz::roiAlignNet({0.0f, 1.0f, 1.0f, 1e21f, 2.0f}));
    ASSERT_NE(nullptr, run.net);
    EXPECT_TRUE(refused(run));
    EXPECT_NE(std::string::npos, run.printed.find("needs more samples")) << run.printed;
}

TEST(ModelMemoryFaults, AParameterTypeWithoutItsTableIsNoParameter) {
    auto run = open(kvxfuzz::layerNormWithoutTableNet());
    ASSERT_NE(nullptr, run.net);
    if (run.session != nullptr) {
        (void)resizeAndRun(run, {2, 3});
    }
}

TEST(ModelMemoryFaults, ConvolutionWindowsBeyond32BitCoordinatesAreRefused) {
    for (int stride : {2147483647, 2147483640}) {
        auto run = open(kvxfuzz::strideConvolutionNet(stride));
        ASSERT_NE(nullptr, run.net);
        EXPECT_TRUE(refused(run));
        EXPECT_NE(std::string::npos, run.printed.find("reach past 32-bit coordinates")) << run.printed;
    }
    // A large stride that fits still runs: one window per axis.
    auto run = open(kvxfuzz::strideConvolutionNet(1 << 20));
    ASSERT_NE(nullptr, run.session) << run.printed;
    ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 3, 6, 6}, {1.0f}));
    EXPECT_EQ(std::vector<float>(2, 27 * 0.25f), output(run));
}

// The dense weights are counted against the kernel before their memory is taken.
TEST(ModelMemoryFaults, ADenseWeightCountOtherThanTheKernelsIsRefused) {
    for (int count : {2147483647, 7, 9}) {
        auto run = open(kvxfuzz::denseIndexConvolutionNet(count));
        ASSERT_NE(nullptr, run.net);
        EXPECT_TRUE(refused(run));
        EXPECT_NE(std::string::npos, run.printed.find("its kernel needs 8")) << run.printed;
    }
    auto run = open(kvxfuzz::denseIndexConvolutionNet(8));
    ASSERT_NE(nullptr, run.session) << run.printed;
    ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 4, 2, 2}, {2.0f}));
    // Weight 0 (output 0, input 0) is 1, every other weight 0.
    EXPECT_EQ((std::vector<float>{2, 2, 2, 2, 0, 0, 0, 0}), output(run));
}

// Executions are created only for the element types their creators declare.
TEST(ModelMemoryFaults, TensorsOfTypesAnExecutionDoesNotTakeAreRefused) {
    struct Case {
        OpType op;
        DataType type;
        const char* name;
    };
    const Case cases[] = {
        {OpType_ConvolutionDepthwise, DataType_INT8, "int8"},   {OpType_ConvolutionDepthwise, DataType_UINT8, "uint8"},
        {OpType_ConvolutionDepthwise, DataType_INT16, "int16"}, {OpType_Pooling, DataType_BFLOAT16, "bfloat16"},
        {OpType_Pooling, DataType_INT16, "int16"},              {OpType_MatMul, DataType_UINT8, "uint8"},
        {OpType_ReLU6, DataType_UINT16, "uint16"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(EnumNameOpType(c.op)) + " of " + c.name);
        auto run = open(kvxfuzz::typedInputNet(c.op, c.type));
        ASSERT_NE(nullptr, run.net) << run.printed;
        EXPECT_TRUE(refused(run));
        EXPECT_NE(std::string::npos,
                  run.printed.find(std::string(" is ") + c.name + ", a type its CPU execution does not take"))
            << run.printed;
    }
    // The same operators on float tensors run.
    for (auto op : {OpType_ConvolutionDepthwise, OpType_Pooling, OpType_MatMul, OpType_ReLU6}) {
        auto run = open(kvxfuzz::typedInputNet(op, DataType_FLOAT));
        EXPECT_FALSE(refused(run)) << EnumNameOpType(op) << run.printed;
    }
}

// Operators whose executions walk height and width planes refuse inputs of fewer
// than 4 dimensions in their shape stage, at creation and after a resize; given 4
// they run. Smaller ranks once got hidden extents the kernels walked past (a
// depthwise deconvolution read and wrote past its tensors, a grouped convolution
// divided by an output width of 0).
TEST(ModelMemoryFaults, PlaneOperatorsRefuseInputsOfFewerThanFourDimensions) {
    const OpType types[] = {OpType_Convolution,    OpType_ConvolutionDepthwise, OpType_Deconvolution,
                            OpType_DeconvolutionDepthwise, OpType_Pooling,  OpType_ROIAlign,
                            OpType_ROIPooling,     OpType_GridSample};
    for (auto type : types) {
        SCOPED_TRACE(EnumNameOpType(type));
        for (auto dims : std::vector<std::vector<int>>{{8}, {1, 8}, {1, 8, 5}}) {
            SCOPED_TRACE(dims.size());
            auto run = open(kvxfuzz::planeOperatorNet(type, dims));
            ASSERT_NE(nullptr, run.net) << run.printed;
            EXPECT_TRUE(refused(run));
            EXPECT_NE(std::string::npos, run.printed.find(" of 4 ")) << run.printed;
        }
        auto run = open(kvxfuzz::planeOperatorNet(type, {1, 8, 5, 5}));
        ASSERT_NE(nullptr, run.session) << run.printed;
        EXPECT_EQ(ERROR_NONE, resizeAndRun(run, {1, 8, 5, 5})) << run.printed;
        for (auto dims : std::vector<std::vector<int>>{{5}, {2, 8}, {1, 8, 7}}) {
            EXPECT_EQ(ERROR_COMPUTE_SIZE, resizeAndRun(run, dims)) << dims.size();
        }
        EXPECT_EQ(ERROR_NONE, resizeAndRun(run, {1, 8, 3, 4})) << run.printed;
        // Empty planes have nothing to walk: refused or run, never divided by.
        for (auto dims : std::vector<std::vector<int>>{{1, 8, 0, 5}, {1, 8, 5, 0}, {0, 8, 5, 5}}) {
            (void)resizeAndRun(run, dims);
        }
        EXPECT_EQ(ERROR_NONE, resizeAndRun(run, {1, 8, 5, 5})) << run.printed;
    }
}

// ... and of more than 4: a fifth extent reached the output, which no kernel
// wrote past its first four (half of it left unwritten, or the previous run's
// bytes after a resize). Refused at creation and after a resize; the session
// runs again at 4.
TEST(ModelMemoryFaults, PlaneOperatorsRefuseInputsOfMoreThanFourDimensions) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>(std::vector<int>)> make;
    };
    std::vector<Case> cases;
    for (auto type : {OpType_Convolution, OpType_ConvolutionDepthwise, OpType_Deconvolution,
                      OpType_DeconvolutionDepthwise, OpType_Pooling, OpType_ROIAlign, OpType_ROIPooling}) {
        cases.push_back({EnumNameOpType(type), [type](std::vector<int> d) { return kvxfuzz::planeOperatorNet(type, d); }});
    }
    for (auto type : {OpType_Interp, OpType_Resize}) {
        cases.push_back({EnumNameOpType(type), [type](std::vector<int> d) { return kvxfuzz::resampleNet(type, d); }});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto dims : std::vector<std::vector<int>>{{1, 8, 5, 5, 2}, {2, 8, 3, 5, 1}, {1, 8, 5, 5, 2, 2}}) {
            SCOPED_TRACE(dims.size());
            auto run = open(c.make(dims));
            ASSERT_NE(nullptr, run.net) << run.printed;
            EXPECT_TRUE(refused(run));
            EXPECT_NE(std::string::npos, run.printed.find(" of 4 dimensions")) << run.printed;
        }
        auto run = open(c.make({1, 8, 5, 5}), 4);
        ASSERT_NE(nullptr, run.session) << run.printed;
        EXPECT_EQ(ERROR_NONE, resizeAndRun(run, {1, 8, 5, 5})) << run.printed;
        EXPECT_EQ(ERROR_COMPUTE_SIZE, resizeAndRun(run, {1, 8, 5, 5, 2}));
        EXPECT_EQ(ERROR_COMPUTE_SIZE, resizeAndRun(run, {1, 8, 5, 5, 1}));
        EXPECT_EQ(ERROR_NONE, resizeAndRun(run, {1, 8, 5, 5})) << run.printed;
    }
}

// Scattering one element into a tensor array of 4 M elements: the others stay
// zero and the session is made of a few regions, not one per element.
TEST(ModelMemoryFaults, ScatterIntoAHugeTensorArrayKeepsTheOthersInRuns) {
    const int size = 1 << 22;
    auto run = open(kvxfuzz::largeTensorArrayScatterNet(size));
    ASSERT_NE(nullptr, run.session) << run.printed;
    ASSERT_EQ(ERROR_NONE, resizeAndRun(run, {1, 1}, {3.5f})) << run.printed;
    std::vector<int> shape;
    auto y = output(run, "y", &shape);
    ASSERT_EQ((size_t)size, y.size());
    EXPECT_EQ(3.5f, y[size / 2]);
    EXPECT_EQ(0.0f, y[0]);
    EXPECT_EQ(0.0f, y[size / 2 - 1]);
    EXPECT_EQ(0.0f, y[size / 2 + 1]);
    EXPECT_EQ(0.0f, y[size - 1]);
}
